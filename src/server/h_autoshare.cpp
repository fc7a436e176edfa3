/*
 * Turns requests into calls on the auto-share manager and its state into JSON. Handlers that
 * change the queue answer with a snapshot, so the page can redraw without a second request. Those
 * for one entry check its id before they ask for the manager, so a blank id gives 400 even while
 * the queue is unavailable.
 */
#include "server/h_autoshare.h"

#include "autoshare/manager.h"
#include "base/strings.h"
#include "server/server.h"

namespace velmora::server {

namespace {

// price stays 0 when the body leaves it out, which bodyPrice treats as no price.
struct PriceBody {
  int64_t price = 0;
};
const base::FieldTable<PriceBody>& JsonTable(const PriceBody*) {
  static const base::FieldTable<PriceBody> t("server.autoSharePriceBody", {base::Field("price", &PriceBody::price)});
  return t;
}

// Borrowed pointer; s.AutoShare remains the owner.
base::Result<autoshare::Manager*> manager(Server& s) {
  if (!s.AutoShare) return base::Fail(base::Error("自动发布尚未就绪", base::ErrorKind::kUnavailable));
  return s.AutoShare.get();
}

// The trimmed {id} of the path; a blank one is refused before anything else.
base::Result<std::string> itemID(http::Request& r) {
  std::string id(base::TrimSpace(r.PathValue("id")));
  if (id.empty()) return base::Fail(apiError(400, "缺少队列记录 ID"));
  return id;
}

// A missing, empty or unreadable body, and a price of 0 or below, mean no price.
int64_t bodyPrice(http::Request& r) {
  PriceBody b;
  if (!decodeInto(r, b)) return 0;
  return b.price > 0 ? b.price : 0;
}

HandlerResult snap(const autoshare::Snapshot& s) { return std::optional<Json>(base::EncodeJSON(s)); }
// Lets handlers pass a manager result straight on: an error is returned as it is, a value goes to
// the overload above.
HandlerResult snap(const base::Result<autoshare::Snapshot>& s) {
  if (!s) return base::Fail(s.error());
  return snap(*s);
}

}  // namespace

HandlerResult autoShareList(Server& s, http::ResponseWriter&, http::Request&) {
  return snap(VTRY(manager(s))->Snap());
}

HandlerResult autoShareScanPreview(Server& s, http::ResponseWriter&, http::Request& r) {
  auto* m = VTRY(manager(s));
  std::string kind(base::TrimSpace(r.Query("kind")));
  // A given kind is passed on unchecked and answered with a single number; without one, the four
  // kinds are counted separately.
  if (!kind.empty()) return std::optional<Json>(Json{{"kind", kind}, {"eligibleCount", m->CollectHistorical(kind).size()}});
  Json counts = Json::object();
  for (const char* k : {"work", "inspiration", "style", "layout"}) counts[k] = m->CollectHistorical(k).size();
  return std::optional<Json>(Json{{"counts", counts}});
}

HandlerResult autoShareScanNow(Server& s, http::ResponseWriter&, http::Request&) {
  auto* m = VTRY(manager(s));
  // The scan must come before Snap, so that the snapshot already holds what was just queued.
  int queued = m->ScanEnabled();
  return std::optional<Json>(Json{{"ok", true}, {"queued", queued}, {"snapshot", base::EncodeJSON(m->Snap())}});
}

HandlerResult autoShareSkipAll(Server& s, http::ResponseWriter&, http::Request&) {
  return snap(VTRY(manager(s))->SkipAll());
}

HandlerResult autoShareSkip(Server& s, http::ResponseWriter&, http::Request& r) {
  std::string id = VTRY(itemID(r));
  return snap(VTRY(manager(s))->Skip(id));
}

HandlerResult autoSharePublishNow(Server& s, http::ResponseWriter&, http::Request& r) {
  std::string id = VTRY(itemID(r));
  auto* m = VTRY(manager(s));
  // bodyPrice cannot fail, so publishing goes ahead without a price when the body is missing.
  return snap(m->PublishNow(r.Context(), id, bodyPrice(r)));
}

HandlerResult autoShareRetry(Server& s, http::ResponseWriter&, http::Request& r) {
  std::string id = VTRY(itemID(r));
  auto* m = VTRY(manager(s));
  return snap(m->Retry(r.Context(), id, bodyPrice(r)));
}

HandlerResult autoShareClearHistory(Server& s, http::ResponseWriter&, http::Request&) {
  return snap(VTRY(manager(s))->ClearHistory());
}

HandlerResult autoShareDeleteItem(Server& s, http::ResponseWriter&, http::Request& r) {
  std::string id = VTRY(itemID(r));
  return snap(VTRY(manager(s))->Delete(id));
}

}  // namespace velmora::server
