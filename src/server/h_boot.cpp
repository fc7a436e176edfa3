// The front-end route, the start-up facts and the two window routes.
#include "plugins/runtime.h"
#include "server/h_boot.h"

#include <algorithm>

#include "appdir/appdir.h"
#include "base/strings.h"
#include "http/static_file.h"
#include "server/server.h"

namespace velmora::server {

namespace {

bool endsWith(std::string_view s, std::string_view suf) {
  return s.size() >= suf.size() && s.substr(s.size() - suf.size()) == suf;
}

// The page's copy of the token: the cookie is HttpOnly (any page on a loopback port could read
// it otherwise, cookies are not kept apart by port), and a page's text is readable only by its
// own origin.
std::string withToken(std::string_view page, const std::string& token) {
  std::string meta = "<meta name=\"velmora-token\" content=\"" + token + "\">";
  std::string out(page);
  size_t head = base::AsciiLower(page.substr(0, std::min<size_t>(page.size(), 4096))).find("<head>");
  if (head == std::string::npos) return meta + out;
  return out.insert(head + 6, meta);
}

}  // namespace

void ui(Server& s, http::ResponseWriter& w, http::Request& r) {
  if (!s.Web) {
    http::Error(w, "404 page not found", 404);
    return;
  }
  const base::EmbeddedFS& web = *s.Web;
  std::string name = http::CleanURLPath(r.path);
  while (name.size() > 1 && name.back() == '/') name.pop_back();
  name = name.substr(1);
  if (name.empty() || name == ".") name = "index.html";
  if (!web.Read(name) && !web.IsDir(name)) name = "index.html";

  auto& hd = w.Header();
  if (name == "index.html" || name == "quick.html" || name == "dsh-host.html") {
    hd.Add("Set-Cookie", "vm=" + s.Token + "; Path=/; HttpOnly; SameSite=Strict");
    hd.Set("Cache-Control", "no-store");
    // /index.html itself is sent to "/".
    if (name != "index.html" || !endsWith(r.path, "/index.html")) {
      if (auto data = web.Read(name)) {
        std::string page = withToken(*data, s.Token);
        http::ServeContent(w, r, name, std::nullopt, http::Content::FromMemory(page));
        return;
      }
    }
  } else if (name == "obsidian-host.html") {
    hd.Set("Cache-Control", "no-store");
  } else if (name == "js/obsidian-shim.js") {
    hd.Set("Access-Control-Allow-Origin", "*");
    hd.Set("Cache-Control", "no-store");
  } else if (endsWith(name, ".js") || endsWith(name, ".css") || endsWith(name, ".html")) {
    hd.Set("Cache-Control", "no-store");
  }
  // The workbench page itself is served at "/" (a request for /index.html is sent there, above
  // by ServeFS), and every path the tree does not hold answers with it as well.
  http::ServeFS(w, r, web, name);
}

std::pair<std::vector<resources::Style>, std::vector<resources::Layout>> customResources(Server& s) {
  std::vector<resources::Style> styles;
  std::vector<resources::Layout> layouts;
  if (!s.DB) return {styles, layouts};
  if (auto docs = s.DB->ListDocs("style", false)) {
    for (const auto& d : *docs) {
      auto j = base::ParseJSON(d.Data);
      if (!j || !j->is_object()) continue;
      auto st = resources::Style::FromJson(*j);
      if (!st || st->Number.empty()) continue;
      st->Source = "mine";
      styles.push_back(std::move(*st));
    }
  }
  auto docs = s.DB->ListDocs("layout", false);
  if (!docs) return {styles, layouts};
  for (const auto& d : *docs) {
    auto j = base::ParseJSON(d.Data);
    if (!j || !j->is_object()) continue;
    auto lay = resources::Layout::FromJson(*j);
    if (!lay || lay->ID.empty()) continue;
    lay->Source = "mine";
    layouts.push_back(std::move(*lay));
  }
  return {styles, layouts};
}

HandlerResult boot(Server& s, http::ResponseWriter&, http::Request&) {
  Json out = Json::object();
  out["version"] = s.Version;
  out["token"] = s.Token;
  Json stats = Json::object();
  if (s.DB) {
    auto st = s.DB->Stats();
    for (const char* k : {"runs", "images", "costCents"}) stats[k] = st.count(k) ? st[k] : 0;
  }
  out["stats"] = stats;
  out["dataDir"] = appdir::Root();
  if (auto pack = s.Pack()) {
    out["pack"] = Json{{"version", pack->Version},
                       {"styles", pack->Styles.size()},
                       {"layouts", pack->Layouts.size()},
                       {"colors", pack->Colors.size()},
                       {"tones", pack->Tones.size()}};
  }
  out["plugins"] = s.Plugins ? s.Plugins->StatesJSON() : Json(nullptr);
  return out;
}

HandlerResult quickHide(Server& s, http::ResponseWriter&, http::Request&) {
  s.host()->HideQuick();
  return okResult();
}

HandlerResult windowMain(Server& s, http::ResponseWriter&, http::Request&) {
  s.host()->ShowMain();
  return okResult();
}

}  // namespace velmora::server
