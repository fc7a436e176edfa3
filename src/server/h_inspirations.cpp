/*
 * Turns HTTP requests into calls on the inspiration library and shapes the results as JSON. A
 * handler typically fetches the library through lib, decodes the body, makes one library call and
 * wraps the outcome; a failed step leaves through VTRY as the error answer. newInspirationsLibrary
 * builds the library and gives it callbacks through which it reaches the server's settings,
 * events, hooks and styles. The library has to be in s.Inspirations before these routes can work;
 * until then they give 503, apart from the clip ping, which does not use it.
 */
#include "server/h_inspirations.h"

#include <filesystem>

#include "appdir/appdir.h"
#include "base/files.h"
#include "base/strings.h"
#include "inspirations/library.h"
#include "server/catalog_env.h"
#include "server/local_preview.h"
#include "server/server.h"
#include "settings/settings.h"
#include "works/runs.h"

namespace velmora::server {

namespace {

using inspirations::Library;

// The pointer is borrowed: the server keeps ownership, so use it within the request and do not
// store it.
base::Result<Library*> lib(Server& s) {
  if (!s.Inspirations) return base::Fail(apiError(503, "灵感库未就绪"));
  return s.Inspirations.get();
}

// cloudSynced is optional and gives three answers: unset sends neither cloud key, true sends
// cloudSynced alone, and false adds cloudSyncError. A picture warning or a failed cloud sync still
// answers ok, so clients have to look at these keys.
Json saved(const inspirations::SavedItem& r) {
  Json out{{"ok", true}, {"item", inspirations::ToJson(r.item)}};
  if (!r.imageWarning.empty()) out["imageWarning"] = r.imageWarning;
  if (r.cloudSynced) {
    out["cloudSynced"] = *r.cloudSynced;
    if (!*r.cloudSynced) out["cloudSyncError"] = r.cloudSyncError;
  }
  return out;
}

struct IDs {
  std::vector<std::string> ids;
  std::string folder;
};
// The pointer argument is never read; its type alone selects the overload. The table is a
// function-local static, built once on first use, so the returned reference stays valid.
const base::FieldTable<IDs>& JsonTable(const IDs*) {
  static const base::FieldTable<IDs> t("server.InspirationIDs", {
      base::Field("ids", &IDs::ids),
      base::Field("folder", &IDs::folder),
  });
  return t;
}

// One body for several routes, each reading its own part: folder create and delete use name,
// rename uses oldName and newName, and link reading uses url.
struct Names {
  std::string name, oldName, newName, url;
};
const base::FieldTable<Names>& JsonTable(const Names*) {
  static const base::FieldTable<Names> t("server.InspirationNames", {
      base::Field("name", &Names::name),
      base::Field("oldName", &Names::oldName),
      base::Field("newName", &Names::newName),
      base::Field("url", &Names::url),
  });
  return t;
}

bool truthy(std::string_view v) { return v == "1" || base::EqualFold(v, "true"); }

}  // namespace

std::shared_ptr<Library> newInspirationsLibrary(Server& s, netutil::GuardOptions guard) {
  inspirations::LibraryEnv env;
  Server* sp = &s;  // the server outlives its library
  env.db = s.DB;
  env.imageDir = (std::filesystem::path(appdir::Library()) / "inspirations").string();
  env.site = s.Site;
  // Evaluated at each call, so a later sign-in or sign-out counts without building a new library.
  // The mirror addresses below are read from the settings in the same way.
  env.signedIn = [sp] { return sp->Site && !base::TrimSpace(sp->Site->Token()).empty(); };
  env.emit = [sp](const std::string& type, const Json& data) { sp->Emit(type, data); };
  env.reportError = [sp](const ErrorReport& r) { (void)sp->hooks.ReportError(r); };
  env.reader.mirrorBase = [] { return settings::Get().tweetMirrorBase; };
  env.reader.mirrorAltBase = [] { return settings::Get().tweetMirrorAltBase; };
  // Only pictures inside the allowed roots can be taken from the disk.
  env.localPicture = [sp](std::string_view ref) -> base::Result<std::string> {
    // An empty result from normalizeLocalRef means the reference is tried as given. The root check
    // runs on the resolved path and that same path is returned, so the path that was checked is
    // the one the library gets.
    std::string p = works::normalizeLocalRef(ref);
    if (p.empty()) p = std::string(ref);
    std::string abs = base::Resolve(p).string();
    if (base::HasControlBytes(abs) || !base::InAllowedRoots(localAllowedRoots(*sp), abs)) {
      return base::Fail(base::InvalidArgument("图片不在允许的目录内"));
    }
    return abs;
  };
  env.packStyles = [sp] {
    std::vector<std::pair<std::string, std::string>> out;
    if (auto pack = sp->Pack()) {
      for (const auto& st : pack->Styles) {
        out.emplace_back(st.Number, !base::TrimSpace(st.NameZh).empty() ? st.NameZh : st.GenerationName);
      }
    }
    return out;
  };
  env.communityStyleNumbers = [sp] {
    std::vector<std::string> out;
    // No request is at hand in this callback, so the snapshot call runs on a background context.
    auto snap = communitySnapshot(*sp, base::Context::Background(), false);
    for (const auto& st : snap.Styles) out.push_back(st.Number);
    return out;
  };
  env.maybeScheduleAutoShare = [sp](bool skip, int64_t price, const inspirations::Item& item) {
    if (sp->hooks.MaybeScheduleInspirationAutoShare) sp->hooks.MaybeScheduleInspirationAutoShare(skip, price, inspirations::ToJson(item));
  };
  env.removeAutoShareByTarget = [sp](const std::string& id) { sp->hooks.RemoveAutoShareByTarget(id); };
  env.syncPublished = [sp](const base::Context& ctx, const inspirations::Item& item) -> base::Result<bool> {
    // Without a hook the answer is false, not an error: nothing was synced and nothing failed.
    if (!sp->hooks.SyncPublishedInspiration) return false;
    return sp->hooks.SyncPublishedInspiration(ctx, inspirations::ToJson(item));
  };
  env.reader.guard = std::move(guard);
  return std::make_shared<Library>(std::move(env));
}

HandlerResult inspirationsList(Server& s, http::ResponseWriter&, http::Request& r) {
  Library* l = VTRY(lib(s));
  inspirations::ListQuery q;
  // Sync is on unless the query says sync=0, so a request without the parameter asks for it too.
  q.sync = r.Query("sync") != "0";
  q.q = r.Query("q");
  q.source = r.Query("source");
  q.folder = r.Query("folder");
  q.category = r.Query("category");
  q.favorite = truthy(r.Query("favorite"));
  // tags is a comma-separated list and tag a single value; tags=a,b with tag=c fills q.tags with
  // a, b and c. The list has to be assigned first, because the assignment would wipe an earlier
  // push_back.
  if (std::string tags(base::TrimSpace(r.Query("tags"))); !tags.empty()) q.tags = base::Split(tags, ",");
  if (std::string tag = r.Query("tag"); !base::TrimSpace(tag).empty()) q.tags.push_back(tag);
  inspirations::ListPage page = VTRY(l->list(r.Context(), q));
  auto [dir, exists] = s.hooks.ClipperExtensionState();
  std::string addr = s.Addr();
  while (!addr.empty() && addr.back() == '/') addr.pop_back();
  Json extra{{"clipToken", std::string(base::TrimSpace(settings::Get().clipToken))},
             {"clipEndpoint", addr},
             {"clipExtensionDir", dir},
             {"clipExtensionExists", exists},
             {"siteBase", s.Site ? s.Site->Base() : settings::Get().siteBase}};
  std::string tail = base::Marshal(extra);  // {"clipToken":...}: spliced in after the counts
  // Turns the object into a fragment: {"a":1} becomes ,"a":1 once the opening brace is a comma and
  // the closing one is gone. This relies on extra having at least one key; an empty object would
  // leave a lone comma.
  tail[0] = ',';
  tail.pop_back();
  return base::RawJSON(inspirations::ListPageJSON(page, tail));
}

HandlerResult inspirationsCreate(Server& s, http::ResponseWriter&, http::Request& r) {
  Library* l = VTRY(lib(s));
  inspirations::CreateRequest req;
  VTRY(decodeInto(r, req));
  return saved(VTRY(l->create(r.Context(), std::move(req))));
}

HandlerResult inspirationsPatch(Server& s, http::ResponseWriter&, http::Request& r) {
  Library* l = VTRY(lib(s));
  (void)VTRY(l->store().readInspiration(base::TrimSpace(r.PathValue("id"))));
  inspirations::PatchRequest req;
  VTRY(decodeInto(r, req));
  return saved(VTRY(l->patch(r.Context(), r.PathValue("id"), req)));
}

HandlerResult inspirationsDelete(Server& s, http::ResponseWriter&, http::Request& r) {
  VTRY(VTRY(lib(s))->remove(r.PathValue("id")));
  return okResult();
}

HandlerResult inspirationsBatchDelete(Server& s, http::ResponseWriter&, http::Request& r) {
  Library* l = VTRY(lib(s));
  IDs req;
  VTRY(decodeInto(r, req));
  int64_t n = VTRY(l->batchDelete(req.ids));
  return Json{{"ok", true}, {"deleted", n}};
}

HandlerResult inspirationsFolderCreate(Server& s, http::ResponseWriter&, http::Request& r) {
  Library* l = VTRY(lib(s));
  Names req;
  VTRY(decodeInto(r, req));
  std::string name;
  auto folders = VTRY(l->folderCreate(req.name, &name));
  return Json{{"ok", true}, {"name", name}, {"folders", folders}};
}

HandlerResult inspirationsFolderRename(Server& s, http::ResponseWriter&, http::Request& r) {
  Library* l = VTRY(lib(s));
  Names req;
  VTRY(decodeInto(r, req));
  auto out = VTRY(l->folderRename(req.oldName, req.newName));
  return Json{{"ok", true}, {"oldName", out.oldName}, {"newName", out.newName}, {"updatedCount", out.updatedCount},
              {"folders", out.folders}};
}

HandlerResult inspirationsFolderDelete(Server& s, http::ResponseWriter&, http::Request& r) {
  Library* l = VTRY(lib(s));
  std::string name(base::TrimSpace(r.Query("name")));
  // The name may come in the query or, failing that, in a JSON body. A body that does not decode
  // is no error here: the name stays empty and folderDelete decides what to answer.
  if (name.empty() && !r.body.empty()) {
    Names req;
    if (decodeInto(r, req)) name = std::string(base::TrimSpace(req.name));
  }
  auto out = VTRY(l->folderDelete(name));
  return Json{{"ok", true}, {"name", out.name}, {"movedToUngrouped", out.movedToUngrouped}, {"folders", out.folders}};
}

HandlerResult inspirationsBatchFolder(Server& s, http::ResponseWriter&, http::Request& r) {
  Library* l = VTRY(lib(s));
  IDs req;
  VTRY(decodeInto(r, req));
  auto [folder, n] = VTRY(l->batchFolder(req.ids, req.folder));
  return Json{{"ok", true}, {"folder", folder}, {"updatedCount", n}};
}

HandlerResult inspirationsRefetchImage(Server& s, http::ResponseWriter&, http::Request& r) {
  Library* l = VTRY(lib(s));
  auto item = VTRY(l->refetchImage(r.Context(), r.PathValue("id")));
  return Json{{"ok", true}, {"item", inspirations::ToJson(item)}};
}

// Calls the reader alone, so the extracted data goes back to the client without an item being
// created.
HandlerResult inspirationsFetchURL(Server& s, http::ResponseWriter&, http::Request& r) {
  Library* l = VTRY(lib(s));
  Names req;
  VTRY(decodeInto(r, req));
  auto ex = VTRY(l->reader().extractInspirationFromURL(r.Context(), req.url));
  return Json{{"ok", true}, {"extracted", inspirations::ToJson(ex)}};
}

// Needs no library, so it answers even while the other routes give 503. A missing Site counts as
// logged out.
HandlerResult inspirationsClipPing(Server& s, http::ResponseWriter&, http::Request&) {
  bool loggedIn = s.Site && !base::TrimSpace(s.Site->Token()).empty();
  return Json{{"ok", true}, {"app", "velmora-client"}, {"version", s.Version}, {"loggedIn", loggedIn}};
}

HandlerResult inspirationsClip(Server& s, http::ResponseWriter&, http::Request& r) {
  Library* l = VTRY(lib(s));
  inspirations::ClipPayload p;
  VTRY(decodeInto(r, p));
  return saved(VTRY(l->clip(r.Context(), std::move(p))));
}

HandlerResult inspirationsOrganize(Server& s, http::ResponseWriter&, http::Request& r) {
  Library* l = VTRY(lib(s));
  return saved(VTRY(l->organizeRoute(r.Context(), r.PathValue("id"))));
}

}  // namespace velmora::server
