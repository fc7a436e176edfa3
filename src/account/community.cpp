/*
 * Turns community requests into calls to the site client and its raw replies into JSON for the
 * caller. A method checks its arguments, then the login where one is needed, builds the path and
 * passes the reply through one of three shapes: the bare value, an object with siteBase added, or
 * the value wrapped under data beside siteBase. Reading works, inspirations and comments goes
 * through getOptionalAuth and needs no login; the other calls start from requireLogin. Both
 * helpers also refuse a null site, so the client may be dereferenced once they succeed.
 */
#include "account/community.h"

#include <algorithm>

#include "base/strings.h"
#include "netutil/url.h"
#include "site/paths.h"

namespace velmora::account {

using base::Json;

namespace {

base::Error badRequest(std::string msg) { return base::Error(std::move(msg), base::ErrorKind::kInvalidArgument); }

// Trimmed before escaping, so blanks around an id do not end up in the path. Callers refuse blank
// ids beforehand, as an empty segment would address a different route.
std::string seg(std::string_view id) { return netutil::PathEscape(base::TrimSpace(id)); }

// A reply that does not parse becomes null instead of an error, so callers report success for it.
Json rawJSON(std::string_view raw) {
  auto j = base::ParseJSON(raw);
  return j ? *j : Json(nullptr);
}

}  // namespace

// Anything but an object, an array or unparsable text included, is replaced by an empty object, as
// siteBase needs an object to go into. A siteBase in the reply itself is overwritten.
Json objectAnswer(const site::Client& c, std::string_view raw) {
  auto j = base::ParseJSON(raw);
  Json out = j && j->is_object() ? *j : Json::object();
  out["siteBase"] = c.Base();
  return out;
}

// Keeps a reply of any type intact by nesting it: [1,2] becomes {"data":[1,2],"siteBase":...},
// where objectAnswer would drop the array.
Json wrappedAnswer(const site::Client& c, std::string_view raw) {
  return Json{{"data", rawJSON(raw)}, {"siteBase", c.Base()}};
}

// Sorts by key alone, and stably, so repeated keys keep the order of their values: b=2, a=1, b=1
// becomes a=1&b=2&b=1. The caller adds the question mark.
std::string reencodeQuery(const QueryPairs& q) {
  QueryPairs sorted = q;
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [k, v] : sorted) {
    if (!out.empty()) out += "&";
    out += netutil::QueryEscape(k) + "=" + netutil::QueryEscape(v);
  }
  return out;
}

// A missing client counts as not logged in, so this has to run before a method touches site.
base::Status Community::requireLogin() const {
  if (!site || !loggedIn) return base::Fail(site::ErrLoginRequired());
  return {};
}

// Logged-in users go through Send and others through GetPublic, so the same page can be read
// either way. A missing client is reported as a bad request here, not as a missing login, because
// no login is required.
base::Result<std::string> Community::getOptionalAuth(const base::Context& ctx, const std::string& path) const {
  if (!site) return base::Fail(badRequest("未初始化网站客户端"));
  if (loggedIn) return site->Send(ctx, "GET", path);
  return site->GetPublic(ctx, path);
}

base::Result<Json> Community::Collections(const base::Context& ctx) const {
  VTRY(requireLogin());
  auto raw = VTRY(site->Get(ctx, site::paths::kMeCollectionItems));
  return wrappedAnswer(*site, raw);
}

// The body is passed on as received, without checking its fields.
base::Result<Json> Community::CollectionsToggle(const base::Context& ctx, const Json& body) const {
  VTRY(requireLogin());
  return rawJSON(VTRY(site->Send(ctx, "POST", site::paths::kCollectionsToggle, &body)));
}

base::Result<Json> Community::Like(const base::Context& ctx, const Json& body) const {
  VTRY(requireLogin());
  return rawJSON(VTRY(site->Send(ctx, "POST", site::paths::kInteractionsLike, &body)));
}

// Fetches one page of 24 generations; an empty cursor asks for the first page. Any failure of that
// call, not just an unknown route, leads to the second request, which carries no cursor and so
// returns the same entries whichever page was asked for.
base::Result<Json> Community::History(const base::Context& ctx, const std::string& cursor) const {
  VTRY(requireLogin());
  std::string path = std::string(site::paths::kMeGenerations) + "?limit=24";
  if (!cursor.empty()) path += "&cursor=" + netutil::QueryEscape(cursor);
  auto raw = site->Get(ctx, path);
  if (!raw) {
    // Older services only know the studio history.
    auto old = site->Get(ctx, std::string(site::paths::kStudioHistory) + "?limit=40");
    // When both requests fail, the first error is returned, since it concerns the route that was
    // meant.
    if (!old) return base::Fail(raw.error());
    raw = std::move(old);
  }
  return wrappedAnswer(*site, *raw);
}

base::Result<Json> Community::WorkDetail(const base::Context& ctx, std::string_view id) const {
  if (base::TrimSpace(id).empty()) return base::Fail(badRequest(kMsgMissingWorkID));
  auto raw = VTRY(getOptionalAuth(ctx, std::string(site::paths::kWorks) + "/" + seg(id)));
  return objectAnswer(*site, raw);
}

// The id travels in the JSON body, so it is trimmed but not escaped for a path. A blank id is
// refused before the login check, so that error comes first even for a logged-out user.
base::Result<Json> Community::WorkUnlock(const base::Context& ctx, std::string_view id) const {
  if (base::TrimSpace(id).empty()) return base::Fail(badRequest(kMsgMissingWorkID));
  VTRY(requireLogin());
  Json body{{"targetType", "work"}, {"targetId", std::string(base::TrimSpace(id))}};
  auto raw = VTRY(site->Send(ctx, "POST", site::paths::kUnlocks, &body));
  return objectAnswer(*site, raw);
}

// The caller's pairs are forwarded without filtering; with none, the path carries no question
// mark.
base::Result<Json> Community::InspirationsFeed(const base::Context& ctx, const QueryPairs& q) const {
  std::string path = std::string(site::paths::kInspirations) + "/feed";
  if (!q.empty()) path.append(1, '?').append(reencodeQuery(q));
  auto raw = VTRY(getOptionalAuth(ctx, path));
  return objectAnswer(*site, raw);
}

base::Result<Json> Community::InspirationDetail(const base::Context& ctx, std::string_view id) const {
  // An empty id would name the list itself; refuse it as the work routes do.
  if (base::TrimSpace(id).empty()) return base::Fail(badRequest(kMsgMissingInspirationID));
  auto raw = VTRY(getOptionalAuth(ctx, std::string(site::paths::kInspirations) + "/" + seg(id)));
  return objectAnswer(*site, raw);
}

// Here the id is part of the path, unlike in WorkUnlock, and the POST carries an empty JSON object
// as its body.
base::Result<Json> Community::InspirationUnlock(const base::Context& ctx, std::string_view id) const {
  if (base::TrimSpace(id).empty()) return base::Fail(badRequest(kMsgMissingInspirationID));
  VTRY(requireLogin());
  Json empty = Json::object();
  auto raw = VTRY(site->Send(ctx, "POST", std::string(site::paths::kInspirations) + "/" + seg(id) + "/unlock", &empty));
  return objectAnswer(*site, raw);
}

base::Result<Json> Community::Comments(const base::Context& ctx, std::string_view id, const QueryPairs& q) const {
  if (base::TrimSpace(id).empty()) return base::Fail(badRequest(kMsgMissingInspirationID));
  std::string path = std::string(site::paths::kInspirations) + "/" + seg(id) + "/comments";
  if (!q.empty()) path.append(1, '?').append(reencodeQuery(q));
  auto raw = VTRY(getOptionalAuth(ctx, path));
  return objectAnswer(*site, raw);
}

// Checks run in the order id, text, login, so a logged-out user with blank text is told about the
// text. The trimmed text is what gets sent: "  hi " is posted as "hi".
base::Result<Json> Community::CommentCreate(const base::Context& ctx, std::string_view id, std::string_view text) const {
  if (base::TrimSpace(id).empty()) return base::Fail(badRequest(kMsgMissingInspirationID));
  std::string t(base::TrimSpace(text));
  if (t.empty()) return base::Fail(badRequest("请输入评论内容"));
  VTRY(requireLogin());
  Json body{{"text", t}};
  auto raw = VTRY(site->Send(ctx, "POST", std::string(site::paths::kInspirations) + "/" + seg(id) + "/comments", &body));
  return objectAnswer(*site, raw);
}

// Returned bare, without siteBase, so a reply that is not JSON reaches the caller as null.
base::Result<Json> Community::CreatorEarnings(const base::Context& ctx) const {
  VTRY(requireLogin());
  return rawJSON(VTRY(site->Get(ctx, site::paths::kCreatorEarnings)));
}

}  // namespace velmora::account
