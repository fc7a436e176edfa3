/*
 * Runs the server's side of the DSH sidecar: creates its manager, tells it which plugins to serve,
 * and decides which request paths go to it. dshClaims gives the workbench's routes and embedded
 * files precedence, and serveDSH forwards a request. A server without a manager claims no path and
 * reports itself as not running.
 */
#include "server/h_dsh.h"

#include <array>
#include <filesystem>

#include "appdir/appdir.h"
#include "dshbridge/manager.h"
#include "dshbridge/script.h"
#include "plugins/runtime.h"
#include "server/server.h"
#include "settings/settings.h"

namespace velmora::server {

std::shared_ptr<dshbridge::Manager> newDSHManager() {
  dshbridge::ManagerOptions o;
  o.runtimeDir = (std::filesystem::path(appdir::Cache()) / "dsh-bridge").string();
  o.script = std::string(dshbridge::SidecarScript());
  return std::make_shared<dshbridge::Manager>(std::move(o));
}

base::Status SyncDSHWith(const std::shared_ptr<dshbridge::Manager>& dsh, const std::shared_ptr<plugins::Runtime>& rt,
                         const base::Context& ctx) {
  // Nothing to synchronise without both parts; that counts as success, so callers need no check of
  // their own.
  if (!dsh || !rt) return base::Ok();
  settings::Settings cur = settings::Get();
  return dsh->Sync(ctx, plugins::Registry(rt->Dir).List(cur.plugins));
}

base::Status SyncDSH(Server& s, const base::Context& ctx) { return SyncDSHWith(s.DSH, s.Plugins, ctx); }

// Claims a path only if the sidecar matches it and the workbench has no use for it.
bool dshClaims(Server& s, const http::Request& r) {
  if (!s.DSH || !s.DSH->MatchRoute(r.path)) return false;
  // A path any of the workbench's own routes serves stays the workbench's.
  static constexpr std::array<std::string_view, 5> kMethods{"GET", "POST", "PUT", "PATCH", "DELETE"};
  // Tested for all five methods, not just the request's: a path the workbench serves only for POST
  // is not claimed for GET either.
  if (auto mux = s.router(); mux && mux->ServesBesidesRoot(kMethods, r.path)) {
    return false;
  }
  // "/" alone is skipped. "/assets/" is looked up as "assets", and an embedded file or folder of
  // that name keeps the path.
  if (s.Web && r.path.size() > 1) {
    std::string_view name = std::string_view(r.path).substr(1);
    while (!name.empty() && name.back() == '/') name.remove_suffix(1);
    if (!name.empty() && (s.Web->Read(name) || s.Web->IsDir(name))) return false;
  }
  return true;
}

void serveDSH(Server& s, http::ResponseWriter& w, http::Request& r) {
  if (!s.DSH) {
    http::Error(w, R"({"error":"DSH sidecar not running"})", 503);
    return;
  }
  s.DSH->ServeHTTP(w, r);
}

Json dshStatusJSON(Server& s) {
  // The same kind of answer as for a stopped sidecar, with empty lists, so the caller gets no
  // error.
  if (!s.DSH) return Json{{"running", false}, {"plugins", Json::array()}, {"exactRoutes", Json::array()}, {"prefixRoutes", Json::array()}};
  return dshbridge::StatusJSON(s.DSH->CurrentStatus());
}

}  // namespace velmora::server
