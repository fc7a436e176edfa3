/*
 * Hands community publishing and the auto-share queue the parts of the server they work on, as
 * tables of callbacks. Hooks on the server lead into the auto-share manager, and the manager's
 * environment leads back out to the publishing functions, where works and inspirations get a
 * PublishEnv built anew for the call. Cards are reached through s.InspirationRecords, whose
 * functions are set only once the library is wired, so the queue tests them at each call. The
 * lambdas that hold a plain server pointer need the server to outlive them.
 */
#include "server/publish_env.h"

#include <fstream>

#include "autoshare/manager.h"
#include "base/files.h"
#include "base/strings.h"
#include "inspirations/library.h"
#include "inspirations/records.h"
#include "inspirations/xclean.h"
#include "media/media.h"
#include "mine/mine.h"
#include "publish/inspirations.h"
#include "publish/works.h"
#include "server/local_preview.h"
#include "server/server.h"
#include "settings/settings.h"

namespace velmora::server {

// Called again for each publishing action below, so the store, the site client and the card
// functions are taken as the server has them at that moment.
publish::PublishEnv publishEnv(Server& s) {
  publish::PublishEnv env;
  env.db = s.DB;
  env.site = s.Site;
  Server* sp = &s;  // the server lives for the whole process
  env.emit = [sp](const std::string& type, const base::Json& data) { sp->Emit(type, data); };
  env.cacheGet = [sp](const std::string& key, base::Duration age) { return sp->getMarketCache(key, age); };
  env.cacheSet = [sp](const std::string& key, std::string v) { sp->setMarketCache(key, std::move(v)); };
  // Only pictures of the works folders, the data root (inspirations, uploads), the pack and the
  // gallery caches leave the machine, and only files that are pictures.
  env.allowed = [sp](const std::string& path) {
    // A NUL would end the name early when the file is opened through a C string, so the path that
    // was checked and the one that is read could differ.
    if (base::TrimSpace(path).empty() || path.find('\0') != std::string::npos) return false;
    if (!base::InAllowedRoots(localAllowedRoots(*sp), base::Resolve(path))) return false;
    std::ifstream f(path, std::ios::binary);
    std::string head(64, '\0');
    f.read(head.data(), static_cast<std::streamsize>(head.size()));
    // gcount is what was really read: 20 for a file of 20 bytes, 0 when it could not be opened.
    // The cut keeps the zero padding of the 64-byte buffer out of the sniffing.
    head.resize(static_cast<size_t>(f.gcount()));
    return !media::SniffDecodable(head).empty();
  };
  env.inspirations = s.InspirationRecords;
  return env;
}

void wireAutoShare(Server& s) {
  Server* sp = &s;
  autoshare::Env env;
  env.db = s.DB;
  // Settings are read at each call, so a changed auto-share choice needs no new manager.
  env.config = [] { return settings::Get().autoShare; };
  // Without a site client the queue sees a user who is not logged in, and siteBase below gives an
  // empty string.
  env.loggedIn = [sp] { return sp->Site && sp->Site->LoggedIn(); };
  env.emit = [sp](const std::string& type, const base::Json& data) { sp->Emit(type, data); };
  env.siteBase = [sp] { return sp->Site ? sp->Site->Base() : std::string(); };
  env.publishWork = [sp](const base::Context& ctx, const std::string& runID, int64_t price) {
    publish::WorkPublishOptions o;
    o.price = price;
    return publish::publishWorkInternal(publishEnv(*sp), ctx, runID, o);
  };
  env.publishMine = [sp](const base::Context& ctx, const std::string& kind, const std::string& id,
                         int64_t price) -> base::Result<base::Json> {
    if (!sp->Mine) return base::Fail(base::Error("我的画风与图型发布尚未就绪", base::ErrorKind::kUnavailable));
    mine::PublishOptions o;
    o.price = price;
    return sp->Mine->Publish(ctx, kind, id, o);
  };
  env.publishInspiration = [sp](const base::Context& ctx, const std::string& id, int64_t price) {
    publish::InspirationPublishOptions o;
    o.price = price;
    return publish::publishInspirationInternal(publishEnv(*sp), ctx, id, o);
  };
  // Three answers are possible: an error, an empty optional when no publication is known for the
  // item, or a string when it is published. That string is the address and may itself be empty, so
  // callers must test the optional and not the text.
  env.lookupPublished = [sp](const base::Context& ctx,
                             const autoshare::Item& it) -> base::Result<std::optional<std::string>> {
    if (it.Kind == "work") return publish::lookupPublishedWork(publishEnv(*sp), ctx, it.TargetID);
    if (it.Kind != "inspiration") return std::optional<std::string>();
    // A card keeps what the service answered for it; a direct-prompt run keeps its card's id.
    std::string cardID = it.TargetID;
    if (it.TargetType == "run") {
      if (!sp->DB) return std::optional<std::string>();
      auto run = sp->DB->GetRun(it.TargetID);
      if (!run) return std::optional<std::string>();
      // The stored inspiration id decides, not the address: a run with an id and no URL still
      // counts as published.
      if (!run->PublishedInspirationID.empty()) return std::optional<std::string>(run->PublishedURL);
      return std::optional<std::string>();
    }
    if (!sp->InspirationRecords.read) return std::optional<std::string>();
    auto card = sp->InspirationRecords.read(cardID);
    // A card that cannot be read is answered like one that was never published, not as a failure.
    if (!card || !card->is_object()) return std::optional<std::string>();
    // A missing key and a value that is not text both read as empty, so a card whose publishedId
    // is the number 12 counts as not published.
    auto text = [&](const char* key) {
      auto v = card->find(key);
      return v != card->end() && v->is_string() ? v->get<std::string>() : std::string();
    };
    if (base::TrimSpace(text("publishedId")).empty()) return std::optional<std::string>();
    return std::optional<std::string>(text("publishedUrl"));
  };
  env.adoptDuplicate = [sp](const base::Context& ctx, const std::string& cardID, const base::Error& refusal,
                            int64_t price) {
    return publish::adoptOwnPublishedInspiration(publishEnv(*sp), ctx, cardID, refusal, price);
  };
  // Read at call time, so that the library may be wired in after the queue.
  const base::Error notReady("灵感库尚未就绪", base::ErrorKind::kUnavailable);
  env.inspirations.list = [sp, notReady]() -> base::Result<std::vector<base::Json>> {
    if (!sp->InspirationRecords.list) return base::Fail(notReady);
    return sp->InspirationRecords.list();
  };
  env.inspirations.save = [sp, notReady](const base::Json& item) -> base::Result<base::Json> {
    if (!sp->InspirationRecords.save) return base::Fail(notReady);
    return sp->InspirationRecords.save(item);
  };
  // The environment is moved into the manager here, so every callback has to be set above this
  // line.
  auto m = std::make_shared<autoshare::Manager>(std::move(env));
  s.AutoShare = m;

  // The hooks that capture m share ownership of the manager: it stays alive while one of them is
  // installed, even if s.AutoShare is reset.
  s.hooks.MaybeScheduleRunAutoShare = [m](const std::string& runID) { m->MaybeScheduleRun(runID); };
  s.hooks.MaybeScheduleInspirationAutoShare = [m](bool skip, int64_t price, const base::Json& item) {
    m->MaybeScheduleInspiration(skip, price, item);
  };
  s.hooks.MaybeScheduleMineAutoShare = [m](const std::string& kind, const std::string& id, const std::string& title,
                                           const std::string& image, bool skip, int64_t price) {
    m->MaybeScheduleMine(kind, id, title, image, skip, price);
  };
  s.hooks.ScanEnabledAutoShareCategories = [m] { return m->ScanEnabled(); };
  s.hooks.ScanHistoricalAutoShare = [m](const std::vector<std::string>& kinds) { return m->ScanHistorical(kinds); };
  s.hooks.CancelPendingAutoShareByKinds = [m](const std::vector<std::string>& kinds) { m->CancelPendingByKinds(kinds); };
  s.hooks.EmitAutoShareSnapshot = [m] { m->EmitSnapshot(); };
  s.hooks.StopAutoShare = [m] { m->Stop(); };
  s.hooks.RemoveAutoShareByTarget = [m](const std::string& id) { m->RemoveByTarget(id); };
  s.hooks.ReconcileSitePublishedWork = [sp](const base::Context& ctx, store::Run& run) {
    publish::reconcileSitePublishedWork(publishEnv(*sp), ctx, run);
  };
}

void wireInspirationPublishing(Server& s) {
  std::shared_ptr<inspirations::Library> lib = s.Inspirations;
  if (!lib) return;
  // A reference, so the functions land in the server's own record, where publishEnv and the
  // queue's list and save find them.
  publish::InspirationStore& r = s.InspirationRecords;
  r.read = [lib](const std::string& id) -> base::Result<base::Json> {
    return inspirations::ToJson(VTRY(lib->store().readInspiration(id)));
  };
  r.save = [lib](const base::Json& item) -> base::Result<base::Json> {
    inspirations::Data d;
    VTRY(base::DecodeJSON(item, d));
    // The store takes the id as a separate argument. An item without an id, or with one that is
    // not text, is saved with an empty id.
    std::string id = item.is_object() && item.contains("id") && item["id"].is_string() ? item["id"].get<std::string>() : "";
    return inspirations::ToJson(VTRY(lib->store().saveInspiration(id, std::move(d))));
  };
  r.list = [lib]() -> base::Result<std::vector<base::Json>> {
    std::vector<base::Json> out;
    for (const auto& it : VTRY(lib->store().listInspirations())) out.push_back(inspirations::ToJson(it));
    return out;
  };
  r.normalizeTags = [](const std::vector<std::string>& tags) { return inspirations::normalizeInspirationTags(tags); };
  r.firstNetworkURL = [](const std::string& text) { return inspirations::extractFirstNetworkURL({text}); };
  Server* sp = &s;
  // Installed only when the library exists, because of the early return above. The environment is
  // built when a card is pushed, not when the hook is set.
  s.hooks.SyncPublishedInspiration = [sp](const base::Context& ctx, const base::Json& item) {
    return publish::syncPublishedInspirationOnline(publishEnv(*sp), ctx, item);
  };
}

}  // namespace velmora::server
