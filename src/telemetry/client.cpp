/*
 * Collects events in memory and posts them to the web service in batches. Error and crash reports
 * are turned into properties and handed to Track, so the consent check, the event list and the
 * scrubbing in SanitizeProps apply to them as to plain events. Start runs the timers on its
 * caller's thread and calls Flush, which takes events off the queue and records the batches that
 * were answered. mu_ guards the queue and that record and is released before a request; wakeMu_
 * guards only the wake flag, and the two are never held together.
 */
#include "telemetry/client.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>

#include "base/ids.h"
#include "base/strings.h"
#include "site/client.h"
#include "site/paths.h"
#include "telemetry/scrub.h"

namespace velmora::telemetry {

using base::Json;

namespace {

// At this limit Track drops the oldest event for each new one, so memory stays bounded while
// nothing can be sent.
constexpr size_t kMaxQueue = 64;
constexpr size_t kWakeAt = 8;
constexpr size_t kBatchSize = 20;
constexpr size_t kRecentBatches = 5;
constexpr size_t kMaxKeyBytes = 40;
constexpr std::streamsize kMaxCrashLog = 16384;

#if defined(__x86_64__)
constexpr const char* kArch = "amd64";
#elif defined(__aarch64__)
constexpr const char* kArch = "arm64";
#elif defined(__i386__)
constexpr const char* kArch = "386";
#else
constexpr const char* kArch = "unknown";
#endif

std::string Trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

bool IsAllowed(std::string_view event) {
  const auto& list = AllowedEvents();
  return std::find(list.begin(), list.end(), event) != list.end();
}

// RFC 3339 in local time to the second ("Z" when local time is UTC).
std::string LocalRFC3339(base::SysTime t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  // tm_gmtoff counts seconds east of UTC. The sign is taken off before the division: -12600 gives
  // '-', 3 hours and 30 minutes, so the text ends in -03:30.
  long off = tm.tm_gmtoff;
  if (off == 0) return out + "Z";
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  int hours = static_cast<int>((off / 3600) % 100);
  int minutes = static_cast<int>((off % 3600) / 60);
  char zone[32];
  std::snprintf(zone, sizeof zone, "%c%02d:%02d", sign, hours, minutes);
  return out + zone;
}

}  // namespace

const std::vector<std::string>& AllowedEvents() {
  static const std::vector<std::string> list = [] {
    std::vector<std::string> v = {"client_launch",         "client_heartbeat",      "client_tab_view",
                                  "client_feature_used",   "client_generate_done",  "client_update_checked",
                                  "client_update_applied", "client_error",          "client_crash"};
    std::sort(v.begin(), v.end());
    return v;
  }();
  return list;
}

const std::vector<std::string>& BlockedKeywords() {
  static const std::vector<std::string> list = {"password", "passwd", "token",  "secret",  "cookie",
                                                "auth",     "prompt", "blackbox", "email", "phone",
                                                "apikey",   "api_key", "path",  "dir",     "credential"};
  return list;
}

// Matches anywhere in the key, not by whole word: "redirectUrl" contains "dir" and is dropped
// without notice, so check a new property name against the list.
bool IsSensitivePropKey(std::string_view key) {
  std::string k = base::ToLower(base::TrimSpace(key));
  for (const std::string& w : BlockedKeywords()) {
    if (k.find(w) != std::string::npos) return true;
  }
  return false;
}

Json SanitizeProps(std::string_view event, const Json& props, const std::string& version) {
  std::map<std::string, Json> out = {{"appVersion", version}, {"os", "linux"}, {"arch", kArch}};
  const bool errorEvent = event == "client_error" || event == "client_crash";
  if (props.is_object()) {
    for (auto it = props.begin(); it != props.end(); ++it) {
      std::string key = Trimmed(it.key());
      if (key.empty() || key.size() > kMaxKeyBytes || IsSensitivePropKey(key)) continue;
      const Json& v = it.value();
      if (v.is_boolean() || v.is_number()) {
        out[key] = v;
        continue;
      }
      if (!v.is_string()) continue;  // objects, lists and nulls never leave
      std::string s = Trimmed(v.get_ref<const std::string&>());
      // Text of error events is scrubbed before it is cut, because a cut through a token could
      // leave a piece too short for the patterns to recognise. The stack has its own scrubber,
      // which keeps its lines apart. Names are compared case-sensitively, so "Stack" gets the
      // general limit of 80.
      if (!errorEvent) {
        s = base::TruncateRunes(s, 80);
      } else if (key == "stack") {
        s = base::TruncateRunes(SanitizeStack(s), 600);
      } else if (key == "message") {
        s = base::TruncateRunes(SanitizeErrorText(s), 220);
      } else if (key == "route" || key == "location") {
        s = base::TruncateRunes(SanitizeErrorText(s), 120);
      } else {
        s = base::TruncateRunes(SanitizeErrorText(s), 80);
      }
      out[key] = std::move(s);
    }
  }
  Json j = Json::object();
  for (auto& [k, v] : out) j[k] = std::move(v);
  return j;
}

Json ToJson(const EventPayload& e) {
  Json j = Json::object();
  j["event"] = e.event;
  j["channel"] = e.channel;
  j["deviceType"] = e.deviceType;
  if (e.props.is_object() && !e.props.empty()) j["props"] = e.props;
  return j;
}

Json ToJson(const SentBatch& b) {
  Json events = Json::array();
  for (const EventPayload& e : b.events) events.push_back(ToJson(e));
  return Json{{"sentAt", b.sentAt}, {"eventCount", b.eventCount}, {"events", std::move(events)}};
}

Json ToJson(const InspectSnapshot& s) {
  Json j = Json::object();
  j["enabled"] = s.enabled;
  if (!s.sessionId.empty()) j["sessionId"] = s.sessionId;
  j["allowedEvents"] = s.allowedEvents;
  j["blockedKeywords"] = s.blockedKeywords;
  Json batches = Json::array();
  for (const SentBatch& b : s.recentBatches) batches.push_back(ToJson(b));
  j["recentBatches"] = std::move(batches);
  return j;
}

Client::Client(std::string version, Env env, LoopTimings timings)
    : version_(Trimmed(base::TrimPrefix(base::TrimSpace(version), "v"))),
      sessionId_("ds_" + base::RandomHex(8)),
      env_(std::move(env)),
      timings_(timings) {
  // Must come before the site configuration below, which shares this HTTP client.
  if (!env_.http) env_.http = netutil::NewClient(std::chrono::seconds(10));
  // The service client brings the base-address and token handling; the request itself is made
  // here, because any answer at all counts as delivered.
  site::ClientConfig cfg;
  cfg.version = version_;
  cfg.base = [f = env_.siteBase] { return f ? f() : std::string(); };
  cfg.token = [f = env_.token]() -> base::Result<std::string> { return f ? f() : std::string(); };
  cfg.http = env_.http;
  site_ = std::make_unique<site::Client>(std::move(cfg));
}

// Defined here because the header only forward-declares site::Client, and unique_ptr needs the
// complete type to delete it.
Client::~Client() = default;

bool Client::Enabled() const { return !env_.enabled || env_.enabled(); }

base::SysTime Client::Now() const { return env_.now ? env_.now() : std::chrono::system_clock::now(); }

size_t Client::QueuedForTest() const {
  std::lock_guard<std::mutex> l(mu_);
  return queue_.size();
}

// The flag is set under the lock the loop waits with, so a wake-up that comes while the loop is
// busy is kept until its next wait. Several wake-ups before then count as one.
void Client::Wake() {
  {
    std::lock_guard<std::mutex> l(wakeMu_);
    wakePending_ = true;
  }
  wakeCv_.notify_one();
}

void Client::Track(std::string_view event, const Json& props) {
  if (!Enabled()) return;
  std::string name = Trimmed(event);
  if (!IsAllowed(name)) return;
  EventPayload e;
  e.event = name;
  e.props = SanitizeProps(name, props, version_);
  size_t queued;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (queue_.size() >= kMaxQueue) queue_.pop_front();
    queue_.push_back(std::move(e));
    queued = queue_.size();
  }
  // Tested with >= so that each further event wakes the loop again if an earlier flush left the
  // queue long.
  if (queued >= kWakeAt) Wake();
}

bool Client::ReportError(const ErrorReport& in) {
  if (!Enabled()) return false;
  ErrorReport r = in;
  // The defaults come first because later steps read them: an unknown severity is derived from the
  // category, and category and source are part of the fingerprint. A blank category therefore
  // groups with an explicit "runtime_error".
  if (base::TrimSpace(r.Category).empty()) r.Category = "runtime_error";
  if (base::TrimSpace(r.Source).empty()) r.Source = "backend";
  r.Severity = NormalizeSeverity(r.Severity, r.Category);
  r.Domain = SanitizeDomain(r.Domain);
  const std::string fp = ErrorFingerprint(r);
  // Admitting a report uses up a place under the hourly cap, so the consent check has to come
  // before this.
  ErrorGate::Verdict v = errors_.Admit(fp, r.Severity, Now());
  if (!v.send) return false;

  Json props = {{"fingerprint", fp}, {"category", r.Category}, {"severity", r.Severity},
                {"source", r.Source},    {"count", v.count},       {"message", r.Message}};
  if (!base::TrimSpace(r.Route).empty()) props["route"] = r.Route;
  if (!base::TrimSpace(r.Location).empty()) props["location"] = r.Location;
  if (!r.Domain.empty()) props["domain"] = r.Domain;
  if (r.Status > 0) props["status"] = r.Status;
  if (!base::TrimSpace(r.Stack).empty()) props["stack"] = r.Stack;
  Track("client_error", props);
  return true;
}

bool Client::ReportPreviousCrash(const std::string& path) {
  if (base::TrimSpace(path).empty()) return false;
  std::string text;
  {
    std::ifstream f(path, std::ios::binary);
    if (!f) return false;
    text.resize(kMaxCrashLog);
    f.read(text.data(), kMaxCrashLog);
    // A log shorter than the buffer ends the read with the stream in a failed state, but gcount
    // still holds the bytes read: a 300-byte log leaves 300.
    text.resize(static_cast<size_t>(f.gcount()));
  }
  // Deleted whatever the consent, so that one crash is reported at most once.
  std::error_code ec;
  std::filesystem::remove(path, ec);

  text = Trimmed(text);
  if (text.empty() || !Enabled()) return false;
  std::string normal = base::ReplaceAll(text, "\r\n", "\n");
  // The first line serves as the message; without a line break find gives npos and the whole text
  // is taken.
  std::string message = Trimmed(std::string_view(normal).substr(0, normal.find('\n')));

  ErrorReport r;
  r.Category = std::string(kCrashCategory);
  r.Severity = "critical";
  r.Source = "crash";
  r.Message = message;
  r.Stack = text;
  // Goes straight to Track, past the ErrorGate, so repeat suppression and hourly caps do not apply
  // and the count is fixed at 1.
  Track("client_crash", Json{{"fingerprint", ErrorFingerprint(r)},
                             {"category", r.Category},
                             {"severity", "critical"},
                             {"source", "crash"},
                             {"count", 1},
                             {"message", message},
                             {"stack", text}});
  return true;
}

void Client::Flush(const base::Context& ctx) {
  if (!Enabled()) {
    std::lock_guard<std::mutex> l(mu_);
    queue_.clear();
    return;
  }
  // Address, install id and token are read once, so all batches of this flush carry the same
  // identity. With no address it returns before anything is taken off the queue.
  const std::string base = site_->Base();
  if (base.empty()) return;
  const std::string anonId = env_.anonId ? Trimmed(env_.anonId()) : std::string();
  const std::string token = site_->Token();

  // Each round takes its batch under the lock and sends it without, so Track can go on queueing
  // meanwhile; events added during a request are picked up by a later round. With 45 queued events
  // the batches hold 20, 20 and 5.
  for (;;) {
    std::vector<EventPayload> batch;
    {
      std::lock_guard<std::mutex> l(mu_);
      if (queue_.empty()) return;
      size_t n = std::min(kBatchSize, queue_.size());
      for (size_t i = 0; i < n; ++i) {
        batch.push_back(std::move(queue_.front()));
        queue_.pop_front();
      }
    }
    Json events = Json::array();
    for (const EventPayload& e : batch) events.push_back(ToJson(e));
    Json body = Json::object();
    body["anonymousId"] = anonId;
    body["sessionId"] = sessionId_;
    if (!token.empty() && !anonId.empty()) body["linkAnon"] = true;
    body["events"] = std::move(events);

    netutil::Request req;
    req.method = "POST";
    req.url = base + std::string(site::paths::kAnalyticsEvents);
    req.body = base::Marshal(body);
    // The sign-in token goes to the service's own address only: no redirect is followed.
    req.follow_redirects = false;
    req.headers = {{"Content-Type", "application/json"}, {"User-Agent", "velmora-client/" + version_}};
    if (!token.empty()) req.headers.emplace_back("Authorization", "Bearer " + token);
    auto resp = env_.http->Do(ctx, std::move(req));
    if (!resp) return;  // the batch in flight is lost; the rest waits for the next flush

    std::lock_guard<std::mutex> l(mu_);
    SentBatch sent;
    sent.sentAt = LocalRFC3339(Now());
    sent.eventCount = static_cast<int>(batch.size());
    sent.events = std::move(batch);
    recent_.push_back(std::move(sent));
    while (recent_.size() > kRecentBatches) recent_.pop_front();
  }
}

void Client::Start(const base::Context& ctx) {
  using Clock = base::Clock;
  const auto begin = Clock::now();
  auto launchAt = begin + timings_.launchDelay;
  bool launched = false;
  auto nextFlush = begin + timings_.flushEvery;
  auto nextBeat = begin + timings_.heartbeatEvery;
  // Only whether a token exists is reported, not the token. The key must avoid the blocked
  // keywords: a name such as "hasToken" would be filtered out.
  auto loggedIn = [this] { return Json{{"loggedIn", !site_->Token().empty()}}; };

  // Each pass handles at most one due timer and then starts over, so the context and the clock are
  // looked at again after a flush that may have taken long.
  while (!ctx.Done()) {
    auto now = Clock::now();
    if (!launched && now >= launchAt) {
      // Only once per process: a launch missed while telemetry was off is not sent later.
      launched = true;
      if (Enabled()) {
        Track("client_launch", loggedIn());
        Flush(ctx);
      }
      continue;
    }
    if (now >= nextBeat) {
      // Counted from now, not from the missed due time, so a loop held up for several periods
      // queues one heartbeat instead of a burst.
      nextBeat = now + timings_.heartbeatEvery;
      if (Enabled()) Track("client_heartbeat", loggedIn());
      continue;
    }
    if (now >= nextFlush) {
      nextFlush = now + timings_.flushEvery;
      Flush(ctx);
      continue;
    }
    // Waits for the next timer or a wake-up, looking at the context at least every 100 ms.
    auto until = std::min({nextFlush, nextBeat, now + std::chrono::milliseconds(100)});
    // Once launched, launchAt lies in the past; including it then would end every wait at once and
    // make the loop spin.
    if (!launched) until = std::min(until, launchAt);
    bool woken;
    {
      std::unique_lock<std::mutex> l(wakeMu_);
      // The predicate covers both spurious wake-ups and a Wake that came before the wait. The flag
      // is read and cleared under the same lock, so a later Wake stays pending for the next pass.
      wakeCv_.wait_until(l, until, [this] { return wakePending_; });
      woken = wakePending_;
      wakePending_ = false;
    }
    if (woken && !ctx.Done()) Flush(ctx);
  }
  // The loop ends only when ctx is done, so the last flush needs a fresh context with its own time
  // limit.
  auto [last, cancel] = base::WithTimeout(base::Context::Background(), timings_.finalFlush);
  Flush(last);
  cancel();
}

InspectSnapshot Client::Snapshot() const {
  InspectSnapshot s;
  s.enabled = Enabled();
  if (s.enabled) s.sessionId = sessionId_;
  s.allowedEvents = AllowedEvents();
  s.blockedKeywords = BlockedKeywords();
  std::lock_guard<std::mutex> l(mu_);
  s.recentBatches.assign(recent_.begin(), recent_.end());
  return s;
}

}  // namespace velmora::telemetry
