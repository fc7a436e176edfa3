/*
 * Serves the three extension submission routes, the first locally and the other two by relaying to
 * the web service through s.Site. Inspecting checks no login and hands the repository address to
 * plugins::InspectSubmission, together with a chat callback when the plugin runtime offers one.
 * Creating fails without a login, while listing then answers an empty list with loggedIn false.
 * Both add siteBase to what the service returned.
 */
#include "server/h_extension_submissions.h"

#include "base/strings.h"
#include "netutil/url.h"
#include "plugins/runtime.h"
#include "plugins/submissions.h"
#include "server/server.h"
#include "site/client.h"

namespace velmora::server {

namespace {

struct InspectBody {
  std::string repoUrl, channel;
};
// The unnamed pointer only selects the overload for this body type. The table is a function
// static, built on first use and shared by later requests.
const base::FieldTable<InspectBody>& JsonTable(const InspectBody*) {
  static const base::FieldTable<InspectBody> t("server.extensionInspectBody", {
      base::Field("repoUrl", &InspectBody::repoUrl),
      base::Field("channel", &InspectBody::channel),
  });
  return t;
}

// Empty when there is no site client, so the signed-out listing can still fill its siteBase key.
std::string siteBase(Server& s) { return s.Site ? s.Site->Base() : ""; }

}  // namespace

HandlerResult extensionSubmissionInspect(Server& s, http::ResponseWriter&, http::Request& r) {
  InspectBody body;
  VTRY(decodeInto(r, body));
  plugins::AskAI ask;
  if (s.Plugins && s.Plugins->Env.executeChat) {
    // The function is copied into the callback, so ask does not reach through s.Plugins when it is
    // called. Without a runtime or chat function, ask stays unset.
    auto chat = s.Plugins->Env.executeChat;
    ask = [chat](const base::Context& ctx, const std::string& system, const std::string& user) -> base::Result<std::string> {
      Json req{{"scene", "chat"}, {"capability", "text"}, {"system", system},
               {"messages", Json::array({Json{{"role", "user"}, {"content", user}}})}, {"jsonMode", true}};
      auto ans = VTRY(chat(ctx, req));
      if (auto* t = base::FindKey(ans, "text"); t && t->is_string()) return t->get<std::string>();
      return base::Fail(base::Error("AI 没有返回文本"));
    };
  }
  auto out = plugins::InspectSubmission(r.Context(), {}, body.repoUrl, body.channel, ask);
  if (!out) return base::Fail(apiError(400, "", out.error()));
  return base::EncodeJSON(*out);
}

HandlerResult extensionSubmissionCreate(Server& s, http::ResponseWriter&, http::Request& r) {
  // Checked before the body is read, so a signed-out caller gets the login error even when the
  // body is malformed.
  if (!s.Site || !s.Site->LoggedIn()) return base::Fail(site::ErrLoginRequired());
  plugins::SubmissionRequest req;
  VTRY(decodeInto(r, req));
  Json body = plugins::SubmissionBody(req);
  Json out;
  VTRY(s.Site->Do(r.Context(), "POST", "/api/extensions/submissions", &body, &out));
  // siteBase is added as a key below, which needs an object; an answer of another shape is dropped
  // for a plain ok.
  if (!out.is_object()) out = Json{{"ok", true}};
  out["siteBase"] = siteBase(s);
  return out;
}

HandlerResult extensionSubmissionMine(Server& s, http::ResponseWriter&, http::Request& r) {
  if (!s.Site || !s.Site->LoggedIn()) {
    return Json{{"ok", true}, {"loggedIn", false}, {"items", Json::array()}, {"siteBase", siteBase(s)}};
  }
  std::string query;
  // Only these two keys are passed on, and blank ones are left out: channel=x with limit=20 gives
  // "?channel=x&limit=20", a blank channel gives "?limit=20".
  for (const char* key : {"channel", "limit"}) {
    std::string v(base::TrimSpace(r.Query(key)));
    if (v.empty()) continue;
    query.append(query.empty() ? "?" : "&").append(key).append(1, '=').append(netutil::QueryEscape(v));
  }
  Json out;
  VTRY(s.Site->Do(r.Context(), "GET", "/api/extensions/submissions/mine" + query, nullptr, &out));
  if (!out.is_object()) out = Json{{"ok", true}, {"items", Json::array()}};
  out["loggedIn"] = true;
  out["siteBase"] = siteBase(s);
  return out;
}

}  // namespace velmora::server
