// The security middleware: loopback host names only, origins only the workbench's own, the
// per-process token for the API, file and sidecar routes (state-changing methods only with a token
// header; the cookie alone only from the workbench's own pages), the clipper's own token and CORS
// for the two clip routes, the hand-over of sidecar-claimed paths, and no framing of our pages
// by other origins.
#include <string>

#include "base/ids.h"
#include "base/strings.h"
#include "netutil/url.h"
#include "server/h_dsh.h"
#include "server/h_plugins.h"
#include "server/server.h"
#include "server/shell.h"
#include "settings/settings.h"

namespace velmora::server {

namespace {

bool hasPrefix(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Go's net.SplitHostPort, enough for Host headers: false when there is no port part.
bool splitHostPort(std::string_view hp, std::string_view* host, std::string_view* port) {
  if (!hp.empty() && hp[0] == '[') {
    size_t end = hp.find(']');
    if (end == std::string_view::npos) return false;
    if (end + 1 == hp.size() || hp[end + 1] != ':') return false;
    if (hp.find(':', end + 2) != std::string_view::npos) return false;
    *host = hp.substr(1, end - 1);
    *port = hp.substr(end + 2);
    return true;
  }
  size_t colon = hp.rfind(':');
  if (colon == std::string_view::npos) return false;
  if (hp.substr(0, colon).find(':') != std::string_view::npos) return false;  // too many colons
  if (hp.find('[') != std::string_view::npos || hp.find(']') != std::string_view::npos) return false;
  *host = hp.substr(0, colon);
  *port = hp.substr(colon + 1);
  return true;
}

// A port as a Host field may give it: 1 to 5 digits, at most 65535.
bool isPort(std::string_view p) {
  if (p.empty() || p.size() > 5) return false;
  int n = 0;
  for (char c : p) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + (c - '0');
  }
  return n <= 65535;
}

}  // namespace

bool isLocalHostName(std::string_view host) {
  std::string_view h = base::Trim(host, "[]");
  if (!h.empty() && h.back() == '.') h.remove_suffix(1);
  std::string low = base::AsciiLower(h);
  return low == "localhost" || low == "127.0.0.1" || low == "::1" || low == kShellHost;
}

bool isLocalHostHeader(std::string_view host) {
  if (host.empty()) return true;
  std::string_view name, port;
  if (!splitHostPort(host, &name, &port)) name = host;
  else if (!isPort(port)) return false;
  return isLocalHostName(name);
}

bool hostPortValid(std::string_view host) {
  std::string_view name, port;
  return !splitHostPort(host, &name, &port) || isPort(port);
}

namespace {

// The port an origin names, its scheme's default when none; 0 when it is no number.
int originPort(const netutil::Origin& o) {
  if (o.port.empty()) return o.scheme == "https" ? 443 : 80;
  int p = 0;
  for (char c : o.port) {
    if (c < '0' || c > '9' || p > 65535) return 0;
    p = p * 10 + (c - '0');
  }
  return p <= 65535 ? p : 0;
}

// The names the workbench's own pages are opened under: one server, whichever is typed.
bool isOwnPageHost(std::string_view host) { return host == "127.0.0.1" || host == "localhost" || host == "::1"; }

bool changes(const http::Request& r) { return r.method != "GET" && r.method != "HEAD" && r.method != "OPTIONS"; }

}  // namespace

bool isLocalOrigin(std::string_view origin, std::string_view self) {
  auto o = netutil::ParseOrigin(origin);
  if (!o) return false;
  if (o->scheme == kShellScheme) return true;
  if (o->scheme != "http" && o->scheme != "https") return false;
  // Other programs serve pages on other loopback ports (and the same host name under https): only
  // the workbench's own scheme and port, under its own host or another local name, are its pages.
  auto own = netutil::ParseOrigin(self);
  if (!own) return false;
  int port = originPort(*o);
  bool sameHost = o->host == own->host || (isOwnPageHost(o->host) && isOwnPageHost(own->host));
  return port != 0 && o->scheme == own->scheme && sameHost && port == originPort(*own);
}

bool isClipOrigin(std::string_view origin, std::string_view self) {
  if (auto o = netutil::ParseOrigin(origin); o && o->scheme == "chrome-extension") return true;
  return isLocalOrigin(origin, self);
}

bool authorized(const Server& s, const http::Request& r) {
  if (!isLocalHostHeader(r.Host())) return false;
  std::string origin = r.headers.Get("Origin");
  if (!origin.empty() && origin != "null" && !isLocalOrigin(origin, s.Addr())) return false;
  std::string tok = r.headers.Get("X-Velmora-Token");
  if (tok.empty()) tok = r.Query("t");
  if (tok.empty()) tok = r.Cookie("vm").value_or("");
  return !tok.empty() && tok.size() == s.Token.size() && base::ConstantTimeEqual(tok, s.Token);
}

// A request whose only credential is the cookie and that a page of another origin made: loopback
// ports are one site, so the browser sends even a SameSite=Strict cookie for the page of any
// local program (its frames, pictures and links). Our own pages fetch same-origin; what the
// user opens (typed, bookmarked) has no Sec-Fetch-Site of another page, nor have clients that
// are not browsers.
bool cookieFromAnotherPage(const http::Request& r) {
  if (!r.headers.Get("X-Velmora-Token").empty() || !r.Query("t").empty() || !r.Cookie("vm")) return false;
  std::string site = base::AsciiLower(base::TrimSpace(r.headers.Get("Sec-Fetch-Site")));
  return site == "same-site" || site == "cross-site";
}

// A request that changes something carries its token in a header: a page of another origin can
// make the browser send the cookie, never a header.
bool authorizedChange(const Server& s, const http::Request& r) {
  return authorized(s, r) && (!changes(r) || !r.headers.Get("X-Velmora-Token").empty());
}

bool authorizedClip(const Server& s, const http::Request& r) {
  if (!isLocalHostHeader(r.Host())) return false;
  if (authorizedChange(s, r)) return true;
  std::string origin = r.headers.Get("Origin");
  if (!origin.empty() && origin != "null" && !isClipOrigin(origin, s.Addr())) return false;
  std::string tok(base::TrimSpace(r.headers.Get("X-Velmora-Clip-Token")));
  if (tok.empty()) return false;
  // Read only: a missing token matches nothing, and a GET must not write one.
  std::string want(base::TrimSpace(settings::Get().clipToken));
  return !want.empty() && tok.size() == want.size() && base::ConstantTimeEqual(tok, want);
}

http::HandlerFunc Server::Handler() {
  if (!router()) routes();
  return [this](http::ResponseWriter& w, http::Request& r) { serveRequest(w, r); };
}

namespace {

// A page of ours is framed by our own pages only: a foreign page could lay its clicks over the
// workbench's buttons. Every answer a browser could show as a document (HTML, XHTML, SVG; one
// without a type goes out as text/plain) says so; an answer's own policy (a served file's
// sandbox) stays beside it.
void ownFramesOnly(http::Headers& h) {
  std::string type = base::AsciiLower(h.Get("Content-Type"));
  if (type.find("html") == std::string::npos && type.find("xml") == std::string::npos) return;
  h.Set("X-Frame-Options", "SAMEORIGIN");
  for (const auto& v : h.Values("Content-Security-Policy")) {
    if (v.find("frame-ancestors 'self'") != std::string::npos) return;
  }
  h.Add("Content-Security-Policy", "frame-ancestors 'self'");
}

}  // namespace

void Server::serveRequest(http::ResponseWriter& w, http::Request& r) {
  (void)guard(w, r, true);
  // The answer's head is sent once the handler has returned (streams too): it can still be
  // added to here.
  ownFramesOnly(w.Header());
}

// A request that carries a body is checked from its head before the body is read (admitHead):
// the same guard, stopping where the request would be handed on.
bool Server::admitHead(http::ResponseWriter& w, http::Request& r) { return guard(w, r, false); }

bool Server::guard(http::ResponseWriter& w, http::Request& r, bool dispatch) {
  auto forbid = [](http::ResponseWriter& out) {
    http::Error(out, "forbidden", 403);
    return false;
  };
  auto fromAnotherPage = [](http::ResponseWriter& out) {
    http::Error(out, "拒绝来自其他网页的请求：工作台的登录凭据只能由它自己的页面使用", 403);
    return false;
  };
  w.Header().Set("X-Content-Type-Options", "nosniff");
  // A port part that is no port ("localhost:1@evil.example") would reach plugins as part of the
  // request's address.
  if (!hostPortValid(r.Host())) {
    http::Error(w, "请求头 Host 的端口无效", 400);
    return false;
  }
  if (!isLocalHostHeader(r.Host())) return forbid(w);
  auto mux = router();
  if (!mux) {
    routes();
    mux = router();
  }
  if (r.path == "/api/inspirations/clip" || r.path == "/api/inspirations/clip/ping") {
    std::string origin = r.headers.Get("Origin");
    if (isClipOrigin(origin, Addr())) {
      w.Header().Set("Access-Control-Allow-Origin", origin);
      w.Header().Set("Access-Control-Allow-Headers", "Content-Type, X-Velmora-Clip-Token, X-Velmora-Token");
      w.Header().Set("Access-Control-Allow-Methods", "GET, POST, OPTIONS");
      w.Header().Set("Vary", "Origin");
    }
    if (r.method == "OPTIONS") {
      if (dispatch) w.WriteHeader(204);
      return true;
    }
    if (!authorizedClip(*this, r)) return forbid(w);
    if (base::TrimSpace(r.headers.Get("X-Velmora-Clip-Token")).empty() && cookieFromAnotherPage(r)) {
      return fromAnotherPage(w);
    }
    if (dispatch) mux->ServeHTTP(w, r);
    return true;
  }
  // A path a DSH plugin registered goes to the sidecar, for every method only with the token.
  if (dshClaims(*this, r)) {
    if (!authorizedChange(*this, r)) return forbid(w);
    if (cookieFromAnotherPage(r)) return fromAnotherPage(w);
    if (dispatch) serveDSH(*this, w, r);
    return true;
  }
  // A plugin file path that is not clean would be redirected to another file of the plugin (or
  // out of it) while the guard looked at the path as written: such a path names no file.
  if (hasPrefix(r.path, "/files/plugin/") && http::CleanURLPath(r.path) != r.path) {
    http::Error(w, "404 page not found", 404);
    return false;
  }
  if (hasPrefix(r.path, "/api/") || hasPrefix(r.path, "/files/")) {
    const bool change = changes(r);
    // A plugin frame's own token opens only that plugin's files and host-call route. Its files
    // carry it in the path (which relative addresses keep), the frame's first address may carry
    // it as the query "t".
    std::string origin = r.headers.Get("Origin");
    bool originOK = origin.empty() || origin == "null" || isLocalOrigin(origin, Addr());
    auto frameScoped = [&](const std::string& tok) { return !tok.empty() && !pluginFrameScope(*this, r, tok).empty(); };
    bool framed = change ? frameScoped(r.headers.Get("X-Velmora-Token"))
                         : frameScoped(pathFrameToken(r.path)) || frameScoped(r.Query("t"));
    if (originOK && framed) {
      if (dispatch) mux->ServeHTTP(w, r);
      return true;
    }
    if (!authorizedChange(*this, r)) return forbid(w);
    if (cookieFromAnotherPage(r)) return fromAnotherPage(w);
    // Pages with an opaque origin (sandboxed frames) change nothing without a frame token.
    if (change && r.headers.Get("Origin") == "null") return forbid(w);
  }
  if (dispatch) mux->ServeHTTP(w, r);
  return true;
}

}  // namespace velmora::server
