/*
 * Runs the device-code sign-in and keeps the token and user that come out of it. LoginStart
 * fetches a device code and starts pollLogin in a background task, which calls tryExchangeDevice
 * until the service grants a token, an error comes back or the attempt ends. Sign-in state changes
 * under mu_, where a snapshot is taken, and the snapshot is emitted once the lock is released.
 * After each unlocked stretch the task compares deviceCode_ with its own code to learn whether its
 * attempt is still the current one. The token has its own mutex, which may be taken while mu_ is
 * held but not the other way round.
 */
#include "account/manager.h"

#include <algorithm>

#include "account/device.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/task.h"
#include "base/timeutil.h"
#include "netutil/url.h"
#include "site/paths.h"

namespace velmora::account {

using base::Json;
using namespace std::chrono_literals;

// One sign-in attempt: its context (cancelled by a new start, cancel, success or its deadline),
// its device code and the one-slot wake-up of its poll task.
struct Manager::Attempt {
  base::Context ctx = base::Context::Background();
  base::CancelFunc cancel;
  std::string code;
  std::atomic<bool> nudge{false};
};

namespace {

// The User record's own keys, as the service sent them.
Json userRecord(const Json& u) {
  Json out = Json::object();
  if (!u.is_object()) return out;
  for (const char* k : {"id", "username", "displayName", "avatarUrl", "role"}) {
    auto it = u.find(k);
    // A missing key still appears in the result: {"id": 7, "username": "a"} gains empty strings
    // for displayName, avatarUrl and role, and a missing id becomes null. Input that is not an
    // object gives {} without any keys.
    out[k] = it != u.end() ? *it : (std::string_view(k) == "id" ? Json(nullptr) : Json(""));
  }
  return out;
}

}  // namespace

Manager::Manager(AccountEnv env) : env_(std::move(env)) {}

Manager::~Manager() {
  std::lock_guard<std::mutex> l(mu_);
  if (attempt_ && attempt_->cancel) attempt_->cancel();
}

void Manager::emit(const std::string& type, const Json& data) {
  if (env_.emit) env_.emit(type, data);
}

std::string Manager::Token() {
  std::lock_guard<std::mutex> l(tokMu_);
  if (!tokLoaded_) {
    // Read once: a locked keyring may prompt, and that must never happen under the sign-in lock
    // more than this once.
    tokLoaded_ = true;
    if (env_.loadToken) {
      auto t = env_.loadToken();
      // A failed read leaves the token empty and is not repeated, because tokLoaded_ is already
      // set; from then on only setToken changes the value.
      if (t) token_ = std::string(base::TrimSpace(*t));
    }
  }
  return token_;
}

std::string Manager::cachedToken() {
  std::lock_guard<std::mutex> l(tokMu_);
  return token_;
}

bool Manager::LoggedIn() { return env_.site && env_.site() && !Token().empty(); }

void Manager::setToken(std::optional<std::string> tok) {
  std::lock_guard<std::mutex> l(tokMu_);
  // Marks the token as loaded, so that a later Token() does not replace this value with what the
  // secret store holds.
  tokLoaded_ = true;
  token_ = tok ? *tok : std::string();
}

Json Manager::snapshotLocked() {
  Json j = Json::object();
  j["active"] = active_;
  j["checking"] = checking_;
  j["status"] = status_;
  j["userCode"] = userCode_;
  j["verificationUrl"] = verifyURL_;
  j["error"] = errMsg_;
  // During "syncing" the service has granted a token that setToken has not yet put in memory, so
  // the status has to count as well. cachedToken takes tokMu_ while mu_ is held, which fixes the
  // lock order.
  j["loggedIn"] = !cachedToken().empty() || status_ == "syncing" || status_ == "ok";
  j["intervalSec"] = intervalSec_;
  j["pollCount"] = pollCount_;
  auto now = std::chrono::system_clock::now();
  if (expiresAt_ != SysTime{}) {
    j["expiresAt"] = base::FormatRFC3339Nano(expiresAt_);
    // Clamped at zero: a deadline that passed 3 seconds ago reads 0, not -3.
    j["expiresIn"] = std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(expiresAt_ - now).count());
  }
  if (nextCheckAt_ != SysTime{} && active_) j["nextCheckAt"] = base::FormatRFC3339Nano(nextCheckAt_);
  if (!user_.is_null()) j["user"] = user_;
  return j;
}

Json Manager::Snapshot() {
  (void)Token();
  std::lock_guard<std::mutex> l(mu_);
  return snapshotLocked();
}

// The caller holds mu_. Clearing deviceCode_ matters as much as the cancel: a poll task that wakes
// up finds a foreign code and ends without reporting a timeout. The token is left alone.
void Manager::resetLocked() {
  if (attempt_ && attempt_->cancel) attempt_->cancel();
  active_ = false;
  checking_ = false;
  deviceCode_.clear();
  userCode_.clear();
  verifyURL_.clear();
  status_ = "idle";
  errMsg_.clear();
  nextCheckAt_ = {};
  expiresAt_ = {};
  user_ = nullptr;
}

base::Result<Json> Manager::LoginStart(const base::Context& ctx) {
  auto site = env_.site ? env_.site() : nullptr;
  if (!site) return base::Fail(site::ErrLoginRequired());
  auto d = VTRY(StartDevice(*site, ctx));
  (void)Token();
  int64_t interval = d.interval > 0 ? d.interval : 3;
  int64_t expiresIn = d.expiresIn > 0 ? d.expiresIn : 300;
  // The first exchange comes after at most 2 seconds: an interval of 5 gives 2, an interval of 1
  // gives 1. Later waits use the full interval.
  base::Duration first = std::min<base::Duration>(std::chrono::seconds(interval), 2s);

  auto a = std::make_shared<Attempt>();
  a->code = d.deviceCode;
  auto [actx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(expiresIn));
  a->ctx = actx;
  a->cancel = cancel;
  Json snap;
  {
    std::lock_guard<std::mutex> l(mu_);
    // The old attempt is cancelled under the same lock that installs the new device code, so its
    // poll task cannot write its timeout over the new state.
    if (attempt_ && attempt_->cancel) attempt_->cancel();
    auto now = std::chrono::system_clock::now();
    active_ = true;
    checking_ = false;
    deviceCode_ = d.deviceCode;
    userCode_ = d.userCode;
    verifyURL_ = d.verificationUrl;
    status_ = "pending";
    errMsg_.clear();
    intervalSec_ = interval;
    pollCount_ = 0;
    // The zero value means that no exchange has been answered yet, which lets a nudge trigger the
    // first one at once.
    lastPollAt_ = {};
    nextCheckAt_ = now + std::chrono::duration_cast<std::chrono::system_clock::duration>(first);
    expiresAt_ = now + std::chrono::seconds(expiresIn);
    user_ = nullptr;
    attempt_ = a;
    snap = snapshotLocked();
  }
  if (!d.verificationUrl.empty() && env_.openURL) env_.openURL(d.verificationUrl);
  emit("account", snap);
  // A task that has not started does not keep the Manager alive, but once running it holds a
  // strong reference until pollLogin returns. The Manager must be owned by a shared_ptr, or the
  // weak pointer is empty and polling never begins.
  std::weak_ptr<Manager> weak = weak_from_this();
  base::Go(
      [weak, a, first] {
        if (auto self = weak.lock()) self->pollLogin(a, first);
      },
      "login-poll");
  return snap;
}

// Each pass looks at the context first, then at a nudge, then at the due time. due follows
// base::Clock, while nextCheckAt_ is the same moment on the system clock, kept for the snapshot.
void Manager::pollLogin(std::shared_ptr<Attempt> a, base::Duration first) {
  auto due = base::Clock::now() + first;
  while (true) {
    if (a->ctx.Done()) {
      Json snap;
      {
        std::lock_guard<std::mutex> l(mu_);
        // The context also ends on cancel, replacement and success. Those change the code or the
        // status first, so only an attempt that is still current and pending is reported as timed
        // out.
        if (deviceCode_ == a->code && status_ == "pending") {
          active_ = false;
          checking_ = false;
          status_ = "error";
          errMsg_ = kMsgLoginTimeout;
          nextCheckAt_ = {};
          snap = snapshotLocked();
        }
      }
      if (!snap.is_null()) emit("account", snap);
      return;
    }
    bool exchange = false;
    // Taking the flag clears it, so several nudges between two passes count as one.
    if (a->nudge.exchange(false)) {
      Json snap;
      {
        std::lock_guard<std::mutex> l(mu_);
        if (!active_ || deviceCode_ != a->code) return;
        if (lastPollAt_ != base::Clock::time_point{}) {
          // A nudge may not break the spacing between exchanges. With an interval of 5 seconds and
          // the last answer 2 seconds ago, 5 + 0.45 - 2 leaves 3.45 seconds, and the exchange
          // moves to that time instead of running now.
          auto remaining = std::chrono::seconds(intervalSec_) + kPollSlack - (base::Clock::now() - lastPollAt_);
          if (remaining > base::Duration::zero()) {
            nextCheckAt_ = std::chrono::system_clock::now() +
                           std::chrono::duration_cast<std::chrono::system_clock::duration>(remaining);
            snap = snapshotLocked();
            due = base::Clock::now() + remaining;
          }
        }
      }
      if (!snap.is_null()) {
        emit("account", snap);
        continue;
      }
      exchange = true;
    } else if (base::Clock::now() >= due) {
      exchange = true;
    }
    if (!exchange) {
      auto left = due - base::Clock::now();
      // A nudge only sets a flag and does not wake this wait, so the wait is cut into slices of at
      // most 20 ms.
      a->ctx.WaitFor(std::min<base::Duration>(left, 20ms));
      continue;
    }
    auto [done, wait] = tryExchangeDevice(a);
    if (done) return;
    due = base::Clock::now() + std::max(wait, base::Duration::zero());
  }
}

std::pair<bool, base::Duration> Manager::tryExchangeDevice(const std::shared_ptr<Attempt>& a) {
  Json snap;
  {
    std::lock_guard<std::mutex> l(mu_);
    // Reporting done here is what ends the poll task of a replaced or cancelled attempt.
    if (!active_ || deviceCode_ != a->code) return {true, {}};
    if (checking_) return {false, std::chrono::seconds(intervalSec_) + kPollSlack};
    // Claims the exchange before the lock is released for the network call; the check above turns
    // away a second caller until the flag is cleared.
    checking_ = true;
    nextCheckAt_ = {};
    snap = snapshotLocked();
  }
  emit("account", snap);
  auto site = env_.site ? env_.site() : nullptr;
  std::string state;
  base::Result<PollResult> res = site ? PollDevice(*site, a->ctx, a->code, &state)
                                      : base::Result<PollResult>(base::Fail(site::ErrLoginRequired()));
  // Taken after the answer, so the spacing to the next exchange does not include the time the
  // request took.
  auto now = base::Clock::now();
  if (!res) {
    snap = nullptr;
    {
      std::lock_guard<std::mutex> l(mu_);
      if (a->ctx.Done()) {
        if (deviceCode_ == a->code) checking_ = false;
        return {true, {}};
      }
      if (deviceCode_ == a->code) {
        // An error result ends the attempt: returning true stops pollLogin, and signing in then
        // takes a new LoginStart.
        active_ = false;
        checking_ = false;
        status_ = "error";
        errMsg_ = res.error().message();
        nextCheckAt_ = {};
        snap = snapshotLocked();
      }
    }
    if (!snap.is_null()) emit("account", snap);
    return {true, {}};
  }
  if (!res->token) {
    snap = nullptr;
    // Stays zero if the attempt was replaced during the request; pollLogin then makes its next
    // pass at once and ends there.
    base::Duration wait{};
    {
      std::lock_guard<std::mutex> l(mu_);
      if (deviceCode_ == a->code && active_) {
        checking_ = false;
        ++pollCount_;
        lastPollAt_ = now;
        // The longer spacing holds for the rest of the attempt: an interval of 3 becomes 8, so the
        // next wait is 8.45 seconds. LoginStart sets the interval anew.
        if (res->state == "slow_down") intervalSec_ += 5;
        wait = std::chrono::seconds(intervalSec_) + kPollSlack;
        nextCheckAt_ = std::chrono::system_clock::now() +
                       std::chrono::duration_cast<std::chrono::system_clock::duration>(wait);
        snap = snapshotLocked();
      }
    }
    if (!snap.is_null()) emit("account", snap);
    return {false, wait};
  }
  Json user = userRecord(res->token->user);
  snap = nullptr;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (deviceCode_ == a->code) {
      checking_ = false;
      status_ = "syncing";
      user_ = user;
      nextCheckAt_ = {};
      snap = snapshotLocked();
    }
  }
  if (!snap.is_null()) emit("account", snap);
  if (env_.showMain) env_.showMain();
  base::Status stored = env_.saveToken ? env_.saveToken(res->token->token) : base::Status{};
  // Saving comes before setToken, so a failed save leaves the token in memory as it was. The
  // status must leave "syncing" too, since snapshots count that as signed in.
  if (!stored) {
    snap = nullptr;
    {
      std::lock_guard<std::mutex> l(mu_);
      if (deviceCode_ == a->code) {
        active_ = false;
        checking_ = false;
        status_ = "error";
        errMsg_ = "保存令牌到系统凭据库失败：" + stored.error().message();
        snap = snapshotLocked();
      }
    }
    if (!snap.is_null()) emit("account", snap);
    return {true, {}};
  }
  // The token is in memory and the community cache dropped before the "ok" event goes out, so a
  // listener that reacts by calling Account or Balance already finds the new token.
  setToken(res->token->token);
  if (env_.kvSet) env_.kvSet("account_user", user);
  if (env_.invalidateCommunityCache) env_.invalidateCommunityCache();
  snap = nullptr;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (deviceCode_ == a->code) {
      if (a->cancel) a->cancel();
      active_ = false;
      checking_ = false;
      status_ = "ok";
      errMsg_.clear();
      nextCheckAt_ = {};
      user_ = user;
      snap = snapshotLocked();
    }
  }
  if (!snap.is_null()) emit("account", snap);
  if (env_.afterSignIn) base::Go(env_.afterSignIn, "after-sign-in");
  return {true, {}};
}

// The nudge only sets a flag, so this answer usually shows the state before the exchange; the
// outcome follows as "account" events.
Json Manager::LoginStatus(bool check) {
  if (check) NudgeLoginPoll();
  return Snapshot();
}

void Manager::NudgeLoginPoll() {
  std::shared_ptr<Attempt> a;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (!active_) return;
    // The shared pointer keeps the attempt alive after the lock is released. If it is replaced
    // meanwhile, the nudge lands on the old attempt and does nothing.
    a = attempt_;
  }
  if (a) a->nudge.store(true);
}

Json Manager::LoginCancel() {
  (void)Token();
  Json snap;
  {
    std::lock_guard<std::mutex> l(mu_);
    // Only the attempt is reset. Someone who was already signed in keeps the token, and the answer
    // still says loggedIn.
    resetLocked();
    snap = snapshotLocked();
  }
  emit("account", snap);
  return snap;
}

void Manager::dropRejectedToken() {
  if (env_.deleteToken) (void)env_.deleteToken();
  setToken(std::nullopt);
  if (env_.invalidateCommunityCache) env_.invalidateCommunityCache();
  if (env_.kvSet) {
    // Empty objects stand for "nothing stored"; Balance tests for them before it serves a cached
    // answer.
    env_.kvSet("account_user", Json::object());
    env_.kvSet("balance_cache", Json::object());
  }
}

void Manager::Logout(const base::Context& ctx) {
  {
    std::lock_guard<std::mutex> l(mu_);
    resetLocked();
  }
  auto site = env_.site ? env_.site() : nullptr;
  if (site && !Token().empty()) {
    // Revocation is a courtesy to the service: the local sign-out completes whatever it answers.
    auto raw = site->Get(ctx, site::paths::kAuthTokens);
    auto parsed = raw ? base::ParseJSON(*raw) : base::Result<Json>(base::Fail("no answer"));
    if (parsed && parsed->is_object() && (*parsed)["items"].is_array()) {
      for (const auto& it : (*parsed)["items"]) {
        // Only the entry marked as current is revoked, so sign-ins on other devices stay. Of
        // {"id": "a", "current": true} and {"id": "b", "current": false}, just "a" gets a request.
        if (!it.is_object() || it.value("current", Json(false)) != Json(true)) continue;
        auto id = it.find("id");
        if (id == it.end() || !id->is_string() || id->get<std::string>().empty()) continue;
        Json empty = Json::object();
        std::string path = std::string(site::paths::kAuthTokens) + "/" + netutil::PathEscape(id->get<std::string>()) +
                           "/revoke";
        (void)site->Send(ctx, "POST", path, &empty);
      }
    }
  }
  // Comes after the requests above, which are made only while a token is held.
  dropRejectedToken();
  emit("account", Json{{"loggedIn", false}});
}

// Account passes each of its answers through here, so these three keys are present whether the
// user is signed in, signed out or offline.
Json Manager::commonKeys(Json j) {
  auto [name, detected] = env_.skillAuth ? env_.skillAuth() : std::pair<std::string, bool>{};
  j["skillDetected"] = detected;
  j["skillUsername"] = name;
  auto site = env_.site ? env_.site() : nullptr;
  j["siteBase"] = site ? site->Base() : std::string();
  return j;
}

Json Manager::Account(const base::Context& ctx) {
  auto site = env_.site ? env_.site() : nullptr;
  if (!site || Token().empty()) return commonKeys(Json{{"loggedIn", false}});
  auto [mctx, cancel] = base::WithTimeout(ctx, 8s);
  auto me = Me(*site, mctx);
  cancel();
  if (me) {
    if (env_.kvSet) env_.kvSet("account_user", *me);
    return commonKeys(Json{{"loggedIn", true}, {"user", *me}});
  }
  const auto* ae = me.error().As<site::APIError>();
  // Only a 401 signs the user out. A timeout or a server error keeps the token and answers with
  // the user record saved by the last successful call or sign-in.
  if (ae && ae->Status == 401) {
    dropRejectedToken();
    return commonKeys(Json{{"loggedIn", false}, {"expired", true}, {"error", kMsgTokenRejected}});
  }
  Json stored = env_.kvGet ? env_.kvGet("account_user") : Json(nullptr);
  return commonKeys(Json{{"loggedIn", true}, {"offline", true}, {"user", stored}, {"error", me.error().message()}});
}

void Manager::HandleDeepLink(std::string_view raw) {
  ParsedDeepLink p = parseDeepLink(raw);
  // A link without a recognised action is dropped before the window is brought forward.
  if (p.action.empty()) return;
  if (env_.showMain) env_.showMain();
  if (p.action == "auth") {
    NudgeLoginPoll();
    return;
  }
  if (!p.intent) return;
  {
    std::lock_guard<std::mutex> l(dlMu_);
    // There is one slot, so a newer link replaces one not yet taken. The event below serves a
    // listener that is already there, the slot one that asks later.
    pendingDL_ = *p.intent;
  }
  emit("deeplink", p.intent->ToJson());
}

Json Manager::TakePendingDeepLink() {
  std::optional<DeepLinkIntent> in;
  {
    std::lock_guard<std::mutex> l(dlMu_);
    // The swap empties the slot under the lock, so an intent is handed out once even if two
    // callers ask together.
    in.swap(pendingDL_);
  }
  return Json{{"pending", in ? in->ToJson() : Json(nullptr)}};
}

}  // namespace velmora::account
