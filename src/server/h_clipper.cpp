/*
 * Installs the browser clipper's folder and pairs it with this server. wireClipper must run first,
 * because it sets the two hooks: one reports where the extension is, the other writes it. Both
 * routes call the writing hook, then answer with the folder and the pairing token.
 */
#include "server/h_clipper.h"

#include <filesystem>

#include "appdir/appdir.h"
#include "base/strings.h"
#include "inspirations/clipper.h"
#include "server/server.h"
#include "settings/settings.h"

namespace velmora::server {

namespace {

struct PrepareRequest {
  bool openFolder = false;
};
const base::FieldTable<PrepareRequest>& JsonTable(const PrepareRequest*) {
  static const base::FieldTable<PrepareRequest> t("server.ClipperPrepareRequest", {
      base::Field("openFolder", &PrepareRequest::openFolder),
  });
  return t;
}

}  // namespace

// Blank input, or an address made only of slashes, ends up empty and gives the default client
// address. An address ending in "//" loses both.
std::string clipBaseURL(const Server& s) {
  std::string addr(base::TrimSpace(s.Addr()));
  while (!addr.empty() && addr.back() == '/') addr.pop_back();
  return addr.empty() ? inspirations::kDefaultClipClientURL : addr;
}

void wireClipper(Server& s, base::EmbeddedFS tree, std::string exePath) {
  inspirations::ClipperEnv env;
  env.tree = std::move(tree);
  env.dataRoot = appdir::Root();
  env.exePath = std::move(exePath);
  env.defaultSiteBase = settings::kDefaultSiteBase;
  const Server* sp = &s;  // the server outlives its hooks
  // Lambdas, so that address, token and site base are read when asked for and not frozen at wiring
  // time.
  env.clientUrl = [sp] { return clipBaseURL(*sp); };
  env.clipToken = [] { return settings::EnsureClipToken(); };
  env.siteBase = [] { return settings::Get().siteBase; };
  // Copies two fields out of env, so it must stay above the line that moves env into the other
  // hook.
  s.hooks.ClipperExtensionState = [dataRoot = env.dataRoot, exePath = env.exePath] {
    std::string dir = (std::filesystem::absolute(dataRoot) / "extensions" / "velmora-clipper").string();
    std::error_code ec;
    // The installed folder counts only if it holds manifest.json; otherwise the fallback search
    // decides. With the error code, a path that can't be examined counts as absent and doesn't
    // throw.
    if (std::filesystem::is_regular_file(std::filesystem::path(dir) / "manifest.json", ec)) return std::pair{dir, true};
    return inspirations::resolveClipperExtensionDirFrom(exePath, dataRoot);
  };
  s.hooks.EnsureClipperExtension = [env = std::move(env)] { return inspirations::EnsureClipperExtension(env); };
}

HandlerResult clipTokenRotate(Server& s, http::ResponseWriter&, http::Request&) {
  auto [token, st] = settings::RotateClipToken();
  if (!st) return base::Fail(st.error());
  // Runs after the rotation, so the folder is paired with the new token. A failed install doesn't
  // fail the request, since the token has already changed; it shows as clipExtensionExists false.
  auto [dir, exists] = s.hooks.EnsureClipperExtension();
  return Json{{"ok", true}, {"clipToken", token}, {"clipExtensionDir", dir}, {"clipExtensionExists", exists}};
}

HandlerResult clipperPrepare(Server& s, http::ResponseWriter&, http::Request& r) {
  PrepareRequest req;
  if (!decodeInto(r, req)) req = PrepareRequest{};  // a body that does not decode opens nothing
  auto [dir, usable] = s.hooks.EnsureClipperExtension();
  if (!usable) return base::Fail(apiError(400, "无法释放内置浏览器扩展目录"));
  bool opened = false;
  if (req.openFolder) {
    // Opening the folder is optional: with no desktop host, or when the host fails, the answer
    // still succeeds with opened false.
    if (auto host = s.host()) opened = host->OpenPath(dir).has_value();
  }
  return Json{{"ok", true},
              {"clipExtensionDir", dir},
              {"clipExtensionExists", true},
              {"clipToken", settings::EnsureClipToken()},
              {"clipEndpoint", clipBaseURL(s)},
              {"prePaired", true},
              {"opened", opened}};
}

}  // namespace velmora::server
