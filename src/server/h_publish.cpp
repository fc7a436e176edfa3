/*
 * Turns publishing requests into calls on the publish functions: a handler decodes the body into
 * an options value, passes it on with the publish environment and the request's context, and lets
 * json() convert the outcome.
 */
#include "server/h_publish.h"

#include "base/strings.h"
#include "publish/inspirations.h"
#include "publish/works.h"
#include "server/publish_env.h"
#include "server/server.h"

namespace velmora::server {

namespace {

struct SyncBody {
  // Left unset when the key is absent, and handed on that way, so the callee can tell no list from
  // an empty one.
  std::optional<std::vector<std::string>> ids;
};
const base::FieldTable<SyncBody>& JsonTable(const SyncBody*) {
  static const base::FieldTable<SyncBody> t("server.inspirationsSyncBody", {base::Field("ids", &SyncBody::ids)});
  return t;
}

// The error goes through unchanged; a success is moved into the optional that HandlerResult
// expects.
template <class T>
HandlerResult json(base::Result<T> r) {
  if (!r) return base::Fail(r.error());
  return std::optional<Json>(std::move(*r));
}

}  // namespace

HandlerResult workPublish(Server& s, http::ResponseWriter&, http::Request& r) {
  publish::WorkPublishOptions o;
  (void)decodeInto(r, o);  // what could be read is used; a malformed body reads as no options
  return json(publish::publishWorkInternal(publishEnv(s), r.Context(), r.PathValue("id"), o));
}

HandlerResult inspirationsPublish(Server& s, http::ResponseWriter&, http::Request& r) {
  publish::InspirationPublishOptions o;
  // Unlike in workPublish, a decoding error ends the request here, before anything is published.
  VTRY(decodeInto(r, o));
  return json(publish::publishInspirationInternal(publishEnv(s), r.Context(), std::string(base::TrimSpace(r.PathValue("id"))), o));
}

HandlerResult inspirationsSyncPublished(Server& s, http::ResponseWriter&, http::Request& r) {
  SyncBody b;
  if (!decodeInto(r, b)) b = SyncBody{};  // an unreadable body counts as no ids
  return json(publish::syncPublishedInspirations(publishEnv(s), r.Context(), b.ids));
}

}  // namespace velmora::server
