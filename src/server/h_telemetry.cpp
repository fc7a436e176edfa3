/*
 * Receives usage events and error reports from the front end, and shows what the telemetry client
 * holds. Both handlers work without a client: events are then accepted and dropped, and the
 * inspect answer is built from the static lists and the settings. Consent is read from the
 * settings for display and is not changed here.
 */
#include "server/h_telemetry.h"

#include <cmath>
#include <limits>

#include "base/strings.h"
#include "settings/settings.h"
#include "telemetry/client.h"

namespace velmora::server {

using base::Json;

namespace {

// The privacy notice version that PATCH /api/settings records on acceptance.
constexpr const char* kCurrentConsentVersion = "2026-11";

// A missing key and a value of another type both give an empty string, so a badly typed property
// never fails the report.
std::string StringProp(const Json& props, const char* key) {
  auto it = props.find(key);
  return it != props.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The integer part of a numeric status; anything else (a text "500" too) is 0.
int StatusProp(const Json& props) {
  auto it = props.find("status");
  if (it == props.end() || !it->is_number()) return 0;
  double v = it->get<double>();
  // Checked before the cast, since converting an out-of-range double to int is undefined. 404.9
  // becomes 404, while 1e12 becomes 0.
  if (!std::isfinite(v) || std::fabs(v) > std::numeric_limits<int>::max()) return 0;
  return static_cast<int>(std::trunc(v));
}

}  // namespace

// props stays raw Json, so decoding lets other kinds through and the handler checks for an object
// itself.
struct TelemetryEventRequest {
  std::string event;
  Json props;
};

const base::FieldTable<TelemetryEventRequest>& JsonTable(const TelemetryEventRequest*) {
  static const base::FieldTable<TelemetryEventRequest> t("server.telemetryEventRequest", {
      base::Field("event", &TelemetryEventRequest::event),
      base::Field("props", &TelemetryEventRequest::props),
  });
  return t;
}

HandlerResult telemetryEvent(Server& s, http::ResponseWriter&, http::Request& r) {
  TelemetryEventRequest req;
  VTRY(decodeInto(r, req));
  // Null passes and becomes an empty object; an array or a text is refused. This comes before the
  // client test, so a malformed request fails even without telemetry.
  if (!req.props.is_null() && !req.props.is_object()) {
    return base::Fail(requestFormatError(base::MismatchError("props", base::JsonKind::kObject, req.props)));
  }
  const std::string& event = req.event;
  Json props = req.props.is_object() ? std::move(req.props) : Json::object();
  if (!s.Telemetry) return okResult();
  std::string name(base::TrimSpace(event));
  if (name == "client_tab_view" || name == "client_feature_used") {
    s.Telemetry->Track(name, props);
  } else if (name == "client_error") {
    // Only the properties named here are copied into the report; others in props go no further.
    // Event names matching neither branch are ignored but still answered as ok.
    telemetry::ErrorReport rep;
    rep.Source = "frontend";
    rep.Category = StringProp(props, "category");
    rep.Severity = StringProp(props, "severity");
    rep.Route = StringProp(props, "route");
    rep.Location = StringProp(props, "location");
    rep.Domain = StringProp(props, "domain");
    rep.Status = StatusProp(props);
    rep.Message = StringProp(props, "message");
    rep.Stack = StringProp(props, "stack");
    s.Telemetry->ReportError(rep);
  }
  return okResult();
}

HandlerResult telemetryInspect(Server& s, http::ResponseWriter&, http::Request&) {
  settings::Settings cur = settings::Get();
  telemetry::InspectSnapshot snap;
  if (s.Telemetry) {
    snap = s.Telemetry->Snapshot();
  } else {
    snap.allowedEvents = telemetry::AllowedEvents();
    snap.blockedKeywords = telemetry::BlockedKeywords();
  }
  // Any non-blank version counts as consent, even an older one; the answer carries both versions
  // so that the caller can compare them.
  const bool hasConsent = !base::TrimSpace(cur.privacyConsentVersion).empty();
  Json batches = Json::array();
  for (const telemetry::SentBatch& b : snap.recentBatches) batches.push_back(telemetry::ToJson(b));
  Json j = Json::object();
  j["ok"] = true;
  j["enabled"] = snap.enabled;
  j["hasConsent"] = hasConsent;
  j["privacyConsentVersion"] = cur.privacyConsentVersion;
  j["privacyConsentAt"] = cur.privacyConsentAt;
  j["currentConsentVersion"] = kCurrentConsentVersion;
  j["telemetryDisabled"] = cur.telemetryDisabled;
  // Shown, never created here.
  j["anonymousId"] = hasConsent && !cur.telemetryDisabled ? std::string(base::TrimSpace(cur.telemetryId)) : std::string();
  j["sessionId"] = snap.enabled ? snap.sessionId : std::string();
  j["allowedEvents"] = snap.allowedEvents;
  j["blockedKeywords"] = snap.blockedKeywords;
  j["recentBatches"] = std::move(batches);
  return j;
}

}  // namespace velmora::server
