/*
 * Serves the update routes, where each handler first gets the shared updater through updaterOf and
 * ends with a 503 when there is none. Work that must outlast the answer (the download, the
 * telemetry flush and the restart) runs in background tasks, while the checks and the pack update
 * run under the request's own context. Both updateCheck and updateResources also refresh the
 * community catalogue and ask about the built-in skill, and announce what they found through
 * s.Emit. There a source that fails mostly just drops out of the answer, so one unreachable
 * service does not hide what the others delivered.
 */
#include "server/h_update.h"

#include <chrono>
#include <thread>

#include "base/strings.h"
#include "base/task.h"
#include "catalog/community.h"
#include "secrets/secrets.h"
#include "server/catalog_env.h"
#include "server/h_skills.h"
#include "skills/format.h"
#include "skills/manager.h"
#include "updater/pack.h"
#include "updater/updater.h"

namespace velmora::server {

using namespace std::chrono_literals;

namespace {

// Hands out the shared pointer by value, so a background task that captures it keeps the updater
// alive after the handler has returned.
base::Result<std::shared_ptr<updater::Updater>> updaterOf(Server& s) {
  if (!s.Updater) return base::Fail(apiError(503, "更新服务不可用", "updater_unavailable"));
  return s.Updater;
}

Json statusJson(const updater::Updater& u) { return base::EncodeJSON(u.GetStatus()); }

// Forgets the cached community answers and asks the service again.
catalog::CatalogView refreshCatalog(Server& s, const base::Context& ctx) {
  catalog::invalidateCommunityCache(catalogEnv(s));
  return communityView(s, ctx, true);
}

// Needs both a site client and a stored token that is more than whitespace; a token that cannot be
// read counts as signed out.
bool signedIn(const Server& s) {
  if (!s.Site) return false;
  auto tok = secrets::Get("site-token");
  return tok && !base::TrimSpace(*tok).empty();
}

}  // namespace

HandlerResult updateStatus(Server& s, http::ResponseWriter&, http::Request&) {
  auto u = VTRY(updaterOf(s));
  return statusJson(*u);
}

HandlerResult updateCheck(Server& s, http::ResponseWriter&, http::Request& r) {
  auto u = VTRY(updaterOf(s));
  auto checked = u->Check(r.Context());
  // Read whether or not the check succeeded; this copy is the answer when no pack plan can be
  // made.
  updater::Status st = u->GetStatus();
  if (!s.PackDir.empty()) {
    // The plan itself is not applied here. The status is read again because the copy above
    // predates the planning, and resourceNew is tested on it below.
    if (auto plan = updater::PlanResources(*u, r.Context(), s.PackDir)) st = u->GetStatus();
  }
  auto view = refreshCatalog(s, r.Context());
  if (view && (!view->snap.Styles.empty() || !view->snap.Layouts.empty())) {
    s.Emit("resources_changed", Json{{"communityStyles", view->snap.Styles.size()},
                                     {"communityLayouts", view->snap.Layouts.size()}});
  }
  Json out{{"status", base::EncodeJSON(st)}};
  if (auto skill = skillsManager(s)->CheckUpdate(r.Context(), skills::kBuiltinID)) {
    s.Emit("skills", Json{{"checked", true}, {"id", skill->id}, {"latestVersion", skill->latestVersion}});
    out["skill"] = base::EncodeJSON(*skill);
  }
  // The check's error is reported only when resourceNew is empty; a known new pack makes the
  // answer useful even though the check failed.
  if (!checked && st.resourceNew.empty()) out["error"] = checked.error().message();
  s.hooks.Track("client_update_checked", Json{{"available", st.available}});
  return out;
}

HandlerResult updateDownload(Server& s, http::ResponseWriter&, http::Request&) {
  auto u = VTRY(updaterOf(s));
  // Not tied to the request: the download outlives it, and reports through the status.
  base::Go([u] {
    // The 30 minutes bound a stalled transfer, and the result can be dropped because the page
    // follows the status.
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 30min);
    (void)u->Download(ctx);
    cancel();
  }, "update-download");
  // The task has only just been started, so this may still be the status from before the download.
  return Json{{"status", statusJson(*u)}};
}

HandlerResult updateApply(Server& s, http::ResponseWriter&, http::Request&) {
  auto u = VTRY(updaterOf(s));
  // Read before Apply, so the tracked version does not depend on what Apply does to the status.
  const std::string target = u->GetStatus().latest;
  auto applied = u->Apply();
  if (!applied) return base::Fail(apiError(400, "", applied.error()));
  s.hooks.Track("client_update_applied", Json{{"targetVersion", target}});
  if (auto tel = s.Telemetry) {
    // The flush may take 350 ms and the restart waits 400 ms, which gives the event just tracked
    // time to leave. Raising the first limit above the second would let the restart cut the flush
    // off.
    base::Go([tel] {
      auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 350ms);
      tel->Flush(ctx);
      cancel();
    }, "update-telemetry-flush");
  }
  Server* sp = &s;  // the server lives for the whole process
  // The pause in a separate task lets the ok answer go out before the restart.
  base::Go([sp] {
    std::this_thread::sleep_for(400ms);
    sp->host()->Restart();
  }, "update-restart");
  return okResult();
}

HandlerResult updateResources(Server& s, http::ResponseWriter&, http::Request& r) {
  auto u = VTRY(updaterOf(s));
  if (s.PackDir.empty()) return base::Fail(apiError(400, "未配置可写资源目录"));
  // A failed plan does not end the request: the catalogue, the user's own resources and the skill
  // are still tried, and the failure counts again only at the end.
  auto plan = updater::PlanResources(*u, r.Context(), s.PackDir);
  int changed = 0;
  if (plan && (!plan->Changed.empty() || !plan->Removed.empty())) {
    auto applied = updater::ApplyResources(*u, r.Context(), s.PackDir, *plan, [&s](int done, int total) {
      s.Emit("resource_update", Json{{"done", done}, {"total", total}});
    });
    if (!applied) return base::Fail(apiError(500, "", applied.error()));
    changed = int(plan->Changed.size());
    // Makes the new pack current without a restart. If it cannot be loaded, the pack set earlier
    // stays in use and the request goes on.
    if (auto pack = resources::Load(s.PackDir)) {
      resources::SetCurrent(*pack);
      s.Emit("pack", Json{{"version", (*pack)->Version}, {"styles", (*pack)->Styles.size()}});
    }
  }
  auto view = refreshCatalog(s, r.Context());
  const size_t styles = view ? view->snap.Styles.size() : 0;
  const size_t layouts = view ? view->snap.Layouts.size() : 0;
  const bool catalogSynced = view && !view->snap.empty();
  int64_t pulled = 0;
  // pulled stays 0 when nobody is signed in, when the sync fails and when its answer has no
  // integer "pulled".
  if (signedIn(s)) {
    if (auto res = s.hooks.SyncResources(r.Context())) {
      if (auto it = res->find("pulled"); it != res->end() && it->is_number_integer()) pulled = it->get<int64_t>();
    }
  }
  if (catalogSynced || pulled > 0) {
    s.Emit("resources_changed", Json{{"communityStyles", styles}, {"communityLayouts", layouts}, {"minePulled", pulled}});
  }
  bool skillUpdated = false;
  std::string skillVersion;
  if (auto res = skillsManager(s)->Update(r.Context(), skills::kBuiltinID)) {
    skillVersion = res->skill.version;
    skillUpdated = res->changed;
    if (res->changed) {
      s.Emit("skills", Json{{"updated", true}, {"changed", true}, {"id", res->skill.id}, {"version", res->skill.version}});
    }
  }
  // Fails only when no source got through. A pack that is already current still yields a plan, so
  // that case is a success with nothing changed.
  if (!plan && !catalogSynced && !skillUpdated && pulled == 0) {
    return base::Fail(apiError(502, "暂时无法连接资源同步服务，请检查网络后重试", "resource_sync_unavailable"));
  }
  // A non-empty catalogue is enough for "updated": with changed 0, pulled 0 and the same skill
  // version it is still true.
  Json out{{"updated", changed > 0 || skillUpdated || catalogSynced || pulled > 0},
           {"changed", changed},
           {"catalogSynced", catalogSynced},
           {"communityStyles", styles},
           {"communityLayouts", layouts},
           {"minePulled", pulled},
           {"skillUpdated", skillUpdated},
           {"skillVersion", skillVersion},
           {"status", statusJson(*u)}};
  if (!plan) out["resourceNote"] = "已同步官网最新画风目录（内置基础资源包随客户端版本更新）";
  return out;
}

}  // namespace velmora::server
