// The telemetry client: anonymous usage events and scrubbed error and crash reports, sent to the
// companion web service in batches, and only while the user's consent holds. Nothing is written
// to disk; the queue (64 events) and the record of sent batches (5) live in memory.
//
// Track, ReportError and ReportPreviousCrash never touch the network: they queue. Requests are
// made by Flush, which the background loop (Start) and the shut-down call, so a slow or absent
// service never holds up a caller.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "base/timeutil.h"
#include "netutil/http.h"
#include "telemetry/error_report.h"

namespace velmora::site {
class Client;
}

namespace velmora::telemetry {

// One queued event.
struct EventPayload {
  std::string event;
  std::string channel = "desktop_client";
  std::string deviceType = "desktop";
  base::Json props = base::Json::object();  // sorted keys; left out of the JSON when empty
};

// One batch as it went out (kept for the inspection view).
struct SentBatch {
  std::string sentAt;  // RFC 3339, local time, whole seconds
  int eventCount = 0;
  std::vector<EventPayload> events;
};

// What the user is shown about telemetry.
struct InspectSnapshot {
  bool enabled = false;
  std::string sessionId;  // only while enabled
  std::vector<std::string> allowedEvents;
  std::vector<std::string> blockedKeywords;
  std::vector<SentBatch> recentBatches;
};

base::Json ToJson(const EventPayload& e);
base::Json ToJson(const SentBatch& b);
base::Json ToJson(const InspectSnapshot& s);

// The only events ever queued, sorted.
const std::vector<std::string>& AllowedEvents();
// Property keys containing one of these (trimmed, lower-cased) are dropped, in this order.
const std::vector<std::string>& BlockedKeywords();
bool IsSensitivePropKey(std::string_view key);
// The properties an event carries: appVersion, os and arch, then the caller's scalar properties
// under safe keys (a caller's appVersion/os/arch wins). Strings are trimmed and cut to 80
// characters; for client_error and client_crash also scrubbed (stack 600, message 220, route and
// location 120).
base::Json SanitizeProps(std::string_view event, const base::Json& props, const std::string& version);

// How the client reaches its settings and the service; every callback is asked afresh on each use.
struct Env {
  // The consent gate: consent recorded and telemetryDisabled off. Absent: enabled.
  std::function<bool()> enabled;
  std::function<std::string()> siteBase;  // the service's base address
  std::function<std::string()> anonId;    // the anonymous install id (created on first use)
  std::function<std::string()> token;     // the sign-in token, empty when signed out
  // Default: a 10-second client on the shared transport.
  std::shared_ptr<netutil::Client> http;
  // Default: the system clock.
  std::function<base::SysTime()> now;
};

// The background loop's pace.
struct LoopTimings {
  base::Duration launchDelay = std::chrono::seconds(6);
  base::Duration flushEvery = std::chrono::seconds(30);
  base::Duration heartbeatEvery = std::chrono::hours(6);
  base::Duration finalFlush = std::chrono::seconds(2);
};

class Client {
 public:
  // version: the program version ("v" prefix dropped). Draws this process's session id.
  Client(std::string version, Env env, LoopTimings timings = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const std::string& Version() const { return version_; }
  const std::string& SessionID() const { return sessionId_; }
  bool Enabled() const;

  // Queues an allowed event with filtered properties (props: a JSON object; anything else counts
  // as none). At 8 queued events the loop is woken.
  void Track(std::string_view event, const base::Json& props = base::Json::object());
  // Queues a client_error event unless telemetry is off, the same error went out in the last 10
  // minutes, or its severity's hourly cap is reached. True when queued.
  bool ReportError(const ErrorReport& report);
  // Reads (at most 16 KiB) and deletes the previous run's crash log, and queues one client_crash
  // event from it when telemetry is on. True when queued.
  bool ReportPreviousCrash(const std::string& path);

  // Sends what is queued, in batches of 20, within ctx. Disabled: empties the queue. No service
  // address: keeps it. A transport failure loses the batch in flight and keeps the rest.
  void Flush(const base::Context& ctx);
  // The loop: launch event after 6 s, heartbeat every 6 h, a flush every 30 s or when woken.
  // Returns when ctx ends, after a last flush bounded by its own 2 seconds.
  void Start(const base::Context& ctx);

  InspectSnapshot Snapshot() const;
  size_t QueuedForTest() const;

 private:
  base::SysTime Now() const;
  void Wake();

  const std::string version_;
  const std::string sessionId_;
  Env env_;
  const LoopTimings timings_;
  std::unique_ptr<site::Client> site_;

  mutable std::mutex mu_;  // queue_ and recent_; never held during a request or a callback
  std::deque<EventPayload> queue_;
  std::deque<SentBatch> recent_;

  std::mutex wakeMu_;
  std::condition_variable wakeCv_;
  bool wakePending_ = false;

  ErrorGate errors_;
};

}  // namespace velmora::telemetry
