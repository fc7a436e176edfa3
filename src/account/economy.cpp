// The balance, the daily check-in and the creator level of the signed-in user.
#include "account/manager.h"
#include "site/paths.h"

namespace velmora::account {

using base::Json;
using namespace std::chrono_literals;

bool hasNonEmptyJSONObject(std::string_view raw) {
  if (raw.empty()) return false;
  auto j = base::ParseJSON(raw);
  return j && j->is_object() && !j->empty();
}

Json Manager::Balance(const base::Context& ctx) {
  auto site = env_.site ? env_.site() : nullptr;
  if (!site || Token().empty()) return Json{{"loggedIn", false}};
  auto [ectx, cancel] = base::WithTimeout(ctx, 8s);
  auto raw = site->Get(ectx, site::paths::kEconomy);
  cancel();
  if (raw) {
    auto parsed = base::ParseJSON(*raw);
    Json economy = parsed ? *parsed : Json(nullptr);
    if (env_.kvSet) env_.kvSet("balance_cache", economy);
    return Json{{"loggedIn", true}, {"economy", economy}};
  }
  const auto* ae = raw.error().As<site::APIError>();
  // A 401 is the one failure here that signs the user out. dropRejectedToken also empties
  // balance_cache, so a later sign-in is not shown the old balance.
  if (ae && ae->Status == 401) {
    dropRejectedToken();
    return Json{{"loggedIn", false}, {"expired", true}, {"error", kMsgTokenRejected}};
  }
  // A token that lacks the permission still counts as signed in; this flag lets the caller tell
  // that case from an outage.
  bool scopeDenied = ae && (ae->Status == 403 || ae->Code == "token_scope_denied");
  std::string code = ae ? ae->Code : std::string();
  Json cached = env_.kvGet ? env_.kvGet("balance_cache") : Json(nullptr);
  // dropRejectedToken overwrites the entry with an empty object, so an empty object has to count
  // as no cache and leads to the unavailable answer.
  if (cached.is_object() && !cached.empty()) {
    return Json{{"loggedIn", true}, {"offline", true}, {"scopeDenied", scopeDenied}, {"code", code},
                {"economy", cached}, {"error", raw.error().message()}};
  }
  return Json{{"loggedIn", true}, {"unavailable", true}, {"scopeDenied", scopeDenied}, {"code", code},
              {"error", raw.error().message()}};
}

base::Result<Json> Manager::Checkin(const base::Context& ctx) {
  auto site = env_.site ? env_.site() : nullptr;
  if (!site || Token().empty()) return base::Fail(site::ErrLoginRequired());
  // One check-in for the whole process; a second one is refused instead of queued.
  if (checkinBusy_.exchange(true)) {
    return base::Fail(base::Error("正在签到，请稍候", base::ErrorKind::kExists, "checkin_in_progress"));
  }
  // Frees the flag on every way out from here on, failures included. It is declared after the
  // exchange has been won, because a refused call that cleared the flag would let a second
  // check-in run beside the first.
  struct Release {
    std::atomic<bool>& b;
    ~Release() { b.store(false); }
  } release{checkinBusy_};
  auto [cctx, cancel] = base::WithTimeout(ctx, 10s);
  Json empty = Json::object();
  auto raw = site->Send(cctx, "POST", site::paths::kWalletCheckin, &empty);
  cancel();
  if (!raw) return base::Fail(raw.error());
  // Sent before the body is read, so a check-in that succeeded with an unreadable answer still
  // asks for a balance refresh.
  emit("balance", Json{{"refresh", true}});
  auto parsed = base::ParseJSON(*raw);
  if (parsed && parsed->is_object()) return *parsed;
  return Json::object();
}

base::Result<Json> Manager::Level(const base::Context& ctx) {
  auto site = env_.site ? env_.site() : nullptr;
  if (!site || Token().empty()) return Json{{"loggedIn", false}, {"available", false}};
  auto raw = site->Get(ctx, site::paths::kMeLevel);
  if (!raw) {
    const auto* ae = raw.error().As<site::APIError>();
    // 403 and 404 are answered as a level that is unavailable; other failures go to the caller as
    // errors.
    if (ae && (ae->Status == 403 || ae->Status == 404)) return Json{{"loggedIn", true}, {"available", false}};
    return base::Fail(raw.error());
  }
  auto parsed = base::ParseJSON(*raw);
  if (!parsed || !parsed->is_object()) return Json{{"loggedIn", true}, {"available", false}};
  Json j = *parsed;
  // Written after the copy, so these three keys replace any of the same name in the service's
  // answer.
  j["loggedIn"] = true;
  j["available"] = true;
  j["siteBase"] = site->Base();
  return j;
}

}  // namespace velmora::account
