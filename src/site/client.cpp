/*
 * Talks to the web service over HTTP and turns each outcome into a body, a FetchResult or an
 * error. The JSON calls all pass through Raw, while Fetch and FetchOriginal build their own
 * download requests. Requests to the service first ask the shared host backoff whether the host is
 * on hold, and report their outcome to it afterwards. Statuses of 400 or more become errors
 * through ParseAPIError and MakeAPIError. Base address and token come from callbacks that run anew
 * for each call.
 */
#include "site/client.h"

#include <chrono>

#include "base/ids.h"
#include "base/strings.h"
#include "secrets/secrets.h"
#include "settings/settings.h"
#include "site/paths.h"

namespace velmora::site {

using base::Error;
using base::Json;
using base::Result;

namespace {

// 64 << 20 is 67,108,864 bytes (64 MiB), the cap Raw puts on an answer; the two download methods
// use the larger one below.
constexpr int64_t kMaxAnswer = int64_t(64) << 20;
constexpr int64_t kMaxDownload = int64_t(80) << 20;

// A missing key, a value that is not a string and a blank string all give "", so callers need only
// one emptiness test.
std::string TextField(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return {};
  return std::string(base::TrimSpace(it->get<std::string>()));
}

// Relies on Base() having removed trailing slashes: "api/x" and "/api/x" both end up with exactly
// one slash after the base.
std::string JoinBase(const std::string& base, std::string_view path) {
  if (path.empty() || path.front() != '/') return base + "/" + std::string(path);
  return base + std::string(path);
}

// All three parts must match, so the same host under http and https counts as two origins and the
// token does not cross between them.
bool SameOrigin(const netutil::URL& a, const netutil::URL& b) {
  return a.scheme == b.scheme && a.host == b.host && a.EffectivePort() == b.EffectivePort();
}

}  // namespace

std::string APIError::Text() const {
  if (!Message.empty()) return Message;
  return fmt::format("网站返回 {} {}", Status, Code);
}

Error MakeAPIError(APIError e) {
  // The text has to be taken before e is moved into the payload below.
  std::string text = e.Text();
  return Error(std::move(text), base::ErrorKind::kGeneric, e.Code).WithPayload(std::move(e));
}

// A body that is not a JSON object leaves Code and Message empty but keeps Raw. A 502 with an HTML
// page therefore reads "网站返回 502 " through Text().
APIError ParseAPIError(int status, std::string_view body) {
  APIError e;
  e.Status = status;
  e.Raw = std::string(body);
  auto parsed = base::ParseJSON(body);
  if (!parsed || !parsed->is_object()) return e;
  const Json& obj = *parsed;
  e.Code = TextField(obj, "code");
  std::string error_text = TextField(obj, "error");
  // Some services nest {"error": {"code", "message"}}.
  if (auto it = obj.find("error"); it != obj.end() && it->is_object()) {
    // A top-level code wins over the nested one. The nested message can replace error_text freely,
    // which is empty whenever "error" is an object.
    if (e.Code.empty()) e.Code = TextField(*it, "code");
    error_text = TextField(*it, "message");
  }
  // The first non-empty text wins, in this order: {"error": "quota", "detail": "x"} gives "quota".
  for (const std::string& m : {TextField(obj, "message"), error_text, TextField(obj, "detail")}) {
    if (!m.empty()) {
      e.Message = m;
      break;
    }
  }
  return e;
}

const Error& ErrLoginRequired() {
  // Built once on first use and kept for the life of the process, so the returned reference stays
  // valid.
  static const Error err = MakeAPIError(APIError{401, "login_required", "请先登录Velmora账号", ""});
  return err;
}

bool IsLoginRequired(const Error& err) {
  const APIError* e = err.As<APIError>();
  // Both parts are compared, so a 401 from the service with another code is not taken for a
  // missing login.
  return e && e->Status == 401 && e->Code == "login_required";
}

std::shared_ptr<Client> Client::New(std::string version) {
  ClientConfig cfg;
  cfg.version = std::move(version);
  // The callbacks look the values up at call time, so a changed address or a new sign-in takes
  // effect without building another client.
  cfg.base = [] { return settings::Current()->siteBase; };
  cfg.token = [] { return secrets::Get("site-token"); };
  return std::make_shared<Client>(std::move(cfg));
}

Client::Client(ClientConfig cfg) : cfg_(std::move(cfg)) {
  // Filling in the defaults here lets the other methods use http and backoff without null checks.
  if (!cfg_.http) cfg_.http = netutil::NewClient(std::chrono::seconds(60));
  if (!cfg_.backoff) cfg_.backoff = std::make_shared<netutil::HostBackoff>();
}

std::string Client::Base() const {
  std::string b = cfg_.base ? std::string(base::TrimSpace(cfg_.base())) : std::string();
  while (!b.empty() && b.back() == '/') b.pop_back();
  return b;
}

bool Client::Held() const {
  std::string b = Base();
  return !b.empty() && cfg_.backoff->Blocked(b).has_value();
}

// A missing callback, a failed read and a blank value all give "", so callers see each of them as
// signed out.
std::string Client::Token() const {
  if (!cfg_.token) return {};
  auto t = cfg_.token();
  if (!t) return {};
  return std::string(base::TrimSpace(*t));
}

std::string Client::TokenFingerprint() const {
  std::string t = Token();
  // "anon" cannot equal a real fingerprint, which has 16 hex digits.
  if (t.empty()) return "anon";
  return base::Sha256Hex(t).substr(0, 16);
}

Result<std::string> Client::Raw(const base::Context& ctx, std::string_view method, std::string_view path,
                                const Json* body, bool with_login) const {
  std::string token;
  if (with_login) {
    // Checked before the request is built, so a signed-out call fails without touching the
    // network.
    token = Token();
    if (token.empty()) return base::Fail(ErrLoginRequired());
  }
  netutil::Request req;
  req.method = std::string(method);
  req.url = JoinBase(Base(), path);
  req.max_body = kMaxAnswer;
  req.headers = {{"Accept", "application/json"},
                 {"User-Agent", "velmora-client/" + cfg_.version},
                 {"X-Velmora-Client", "desktop/" + cfg_.version}};
  if (body) {
    req.body = base::Marshal(*body);
    req.headers.emplace_back("Content-Type", "application/json");
  }
  if (!token.empty()) req.headers.emplace_back("Authorization", "Bearer " + token);

  if (auto held = cfg_.backoff->Blocked(req.url)) return base::Fail(Error::Prefix("无法连接网站：", *held));
  // Only a placeholder: the loop runs at least once and overwrites it.
  Result<netutil::Response> resp = base::Fail("no attempt");
  // At most two tries. The second happens only after a transient reset with the context still
  // live; an error status is an answer and ends the loop. If the pause is cut short, the first
  // error is what the caller gets.
  for (int attempt = 0; attempt < 2; ++attempt) {
    resp = cfg_.http->Do(ctx, req);
    if (resp || attempt > 0 || ctx.Done() || !netutil::IsTransientReset(resp.error())) break;
    if (!base::Sleep(ctx, std::chrono::milliseconds(250))) break;
  }
  // Noted before the returns below so that failures are recorded too. Any answer, even a 500, is
  // noted without an error because the host was reached.
  cfg_.backoff->Note(req.url, resp ? nullptr : &resp.error());
  if (!resp) return base::Fail(Error::Prefix("无法连接网站：", resp.error()));
  if (resp->status >= 400) return base::Fail(MakeAPIError(ParseAPIError(resp->status, resp->body)));
  return std::move(resp->body);
}

base::Status Client::Do(const base::Context& ctx, std::string_view method, std::string_view path, const Json* body,
                        Json* out) const {
  auto raw = VTRY(Raw(ctx, method, path, body, true));
  // An empty success body is not an error, but *out then keeps whatever it held before the call.
  if (!out || base::TrimSpace(raw).empty()) return {};
  auto parsed = base::ParseJSON(raw);
  if (!parsed) return base::Fail(Error::Prefix("网站返回无法解析：", parsed.error()));
  *out = std::move(*parsed);
  return {};
}

base::Status Client::Public(const base::Context& ctx, std::string_view method, std::string_view path,
                            const Json* body, Json* out) const {
  auto raw = VTRY(Raw(ctx, method, path, body, false));
  if (!out || base::TrimSpace(raw).empty()) return {};
  auto parsed = base::ParseJSON(raw);
  if (!parsed) return base::Fail(Error::Prefix("网站返回无法解析：", parsed.error()));
  *out = std::move(*parsed);
  return {};
}

Result<std::string> Client::Send(const base::Context& ctx, std::string_view method, std::string_view path,
                                 const Json* body) const {
  return Raw(ctx, method, path, body, true);
}

Result<std::string> Client::Get(const base::Context& ctx, std::string_view path) const {
  return Raw(ctx, "GET", path, nullptr, true);
}

Result<std::string> Client::GetPublic(const base::Context& ctx, std::string_view path) const {
  return Raw(ctx, "GET", path, nullptr, false);
}

bool Client::IsServiceURL(std::string_view url_in) const {
  std::string_view url = base::TrimSpace(url_in);
  if (url.empty()) return false;
  if (url[0] == '/') return url.size() == 1 || (url[1] != '/' && url[1] != '\\');
  auto u = netutil::ParseURL(url);
  if (!u || (u->scheme != "http" && u->scheme != "https") || !u->user.empty() || u->host.empty()) return false;
  // With an empty or unparsable base no absolute address counts as the service's own.
  auto b = netutil::ParseURL(Base());
  return b && !b->host.empty() && SameOrigin(*b, *u);
}

Result<FetchResult> Client::Fetch(const base::Context& ctx, std::string_view url_in) const {
  const std::string base_url = Base();
  std::string url = std::string(base::TrimSpace(url_in));
  // Anything without one of these two prefixes is taken as a path: "images/a.png" becomes the base
  // plus "/images/a.png".
  if (url.rfind("http://", 0) != 0 && url.rfind("https://", 0) != 0) url = JoinBase(base_url, url);
  auto target = netutil::ParseURL(url);
  if (!target) return base::Fail(target.error());

  netutil::Request req;
  req.url = url;
  req.max_body = kMaxDownload;
  req.headers = {{"User-Agent", "velmora-client/" + cfg_.version},
                 {"X-Velmora-Client", "desktop/" + cfg_.version}};
  // The token belongs to the service's own origin, and its public static folders never need it.
  if (auto b = netutil::ParseURL(base_url); b && SameOrigin(*b, *target)) {
    bool tokenless = false;
    // The test uses the parsed path, so a query string has no influence: "/images/a.png?v=2" goes
    // without the token, "/generated/a.png" with it.
    for (std::string_view p : paths::kTokenlessPrefixes) {
      if (target->path.rfind(p, 0) == 0) tokenless = true;
    }
    std::string token = Token();
    if (!tokenless && !token.empty()) req.headers.emplace_back("Authorization", "Bearer " + token);
  }
  if (auto held = cfg_.backoff->Blocked(req.url)) return base::Fail(*held);
  // The callback returns a copy of req each time, so a repeated attempt starts from the same
  // address and headers.
  auto resp = netutil::DoWithRetry(ctx, cfg_.http, [&]() -> Result<netutil::Request> { return req; });
  cfg_.backoff->Note(req.url, resp ? nullptr : &resp.error());
  if (!resp) return base::Fail(resp.error());
  if (resp->status >= 400) return base::Fail(MakeAPIError(ParseAPIError(resp->status, resp->body)));
  FetchResult out;
  out.data = std::move(resp->body);
  out.content_type = resp->Header("Content-Type");
  return out;
}

namespace {

constexpr auto kOriginalLimit = std::chrono::seconds(300);

// The service's media folders serve reduced copies unless asked for the original.
std::string OriginalSizeURL(netutil::URL u) {
  // "/generated/a.png?w=512" becomes "/generated/a.png?original=1", while "?w=512&download=1" only
  // loses w. An empty "original=" counts as unset.
  if (u.path.rfind("/generated/", 0) != 0 && u.path.rfind("/uploads/", 0) != 0) return u.String();
  std::string q = netutil::QueryDel(u.query, "w");
  if (netutil::QueryValue(q, "original").empty() && netutil::QueryValue(q, "download").empty()) {
    q = netutil::QuerySet(q, "original", "1");
  }
  u.query = q;
  return u.String();
}

}  // namespace

Result<FetchResult> Client::FetchOriginal(const base::Context& ctx, std::string_view url_in,
                                          const netutil::GuardedClient& outside) const {
  const std::string base_url = Base();
  std::string url = std::string(base::TrimSpace(url_in));
  if (url.rfind("http://", 0) != 0 && url.rfind("https://", 0) != 0) url = JoinBase(base_url, url);
  auto target = netutil::ParseURL(url);
  if (!target) return base::Fail(target.error());

  // url is absolute by now, so the origin test decides. An address on the service's host that
  // carries a user part counts as outside and gets no token.
  const bool own = IsServiceURL(url);
  netutil::Request req;
  req.url = own ? OriginalSizeURL(*target) : url;
  req.max_body = kMaxDownload;
  req.timeout = kOriginalLimit;
  req.headers = {{"User-Agent", "velmora-client/" + cfg_.version},
                 {"X-Velmora-Client", "desktop/" + cfg_.version}};
  std::shared_ptr<netutil::Client> http = outside.shared();
  if (own) {
    bool tokenless = false;
    for (std::string_view p : paths::kTokenlessPrefixes) {
      if (target->path.rfind(p, 0) == 0) tokenless = true;
    }
    std::string token = Token();
    if (!tokenless && !token.empty()) req.headers.emplace_back("Authorization", "Bearer " + token);
    // Only the service's own address gets here (other hosts take the guarded client above): its
    // own transport, with the longer limit of an original download, which the service client's
    // 60-second limit would cut short.
    netutil::ClientOptions o = cfg_.http->options();
    // o is a copy, so the longer limit stays with this download and the shared client keeps its
    // own.
    o.timeout = kOriginalLimit;
    o.max_redirects = 10;
    o.max_body = kMaxDownload;
    http = std::make_shared<netutil::Client>(std::move(o));
    if (auto held = cfg_.backoff->Blocked(req.url)) return base::Fail(*held);
  }
  auto resp = netutil::DoWithRetry(ctx, http, [&]() -> Result<netutil::Request> { return req; });
  // Outside hosts neither consult nor update the service client's backoff.
  if (own) cfg_.backoff->Note(req.url, resp ? nullptr : &resp.error());
  if (!resp) return base::Fail(resp.error());
  if (resp->status >= 400) {
    APIError e = ParseAPIError(resp->status, resp->body);
    // Replaces whatever message the body held, so the user sees the same wording for each failed
    // picture; Code and Raw stay as parsed.
    e.Message = fmt::format("下载图片失败：{}", resp->status);
    return base::Fail(MakeAPIError(std::move(e)));
  }
  FetchResult out;
  out.data = std::move(resp->body);
  out.content_type = resp->Header("Content-Type");
  return out;
}

}  // namespace velmora::site
