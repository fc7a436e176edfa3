// The web-service client: one object shared by the server and the job manager. It sends the
// workbench's identifying headers, the sign-in token (only to the service's own address), maps
// failed answers to APIError, and reads the base address from the settings on every call. A
// service host that could not be reached fails every call at once for a short while (offline
// pages never wait for it).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "netutil/host_backoff.h"
#include "netutil/http.h"

namespace velmora::site {

// A web-service answer with status 400 or more. Carried as the payload of a base::Error; callers
// find it with err.As<site::APIError>().
struct APIError {
  int Status = 0;
  std::string Code;
  std::string Message;
  std::string Raw;  // the answer body as received

  // Message, or "网站返回 <status> <code>" when the message is empty.
  std::string Text() const;
};

// An Error whose message is e.Text() with e as payload.
base::Error MakeAPIError(APIError e);
// Builds the APIError of a failed answer from its body's code, message, error and detail.
APIError ParseAPIError(int status, std::string_view body);

// The login-required error: an APIError with status 401 and code "login_required", message
// "请先登录Velmora账号". Authenticated calls return it unchanged when no token is stored.
const base::Error& ErrLoginRequired();
// True for ErrLoginRequired, also when wrapped.
bool IsLoginRequired(const base::Error& err);

struct FetchResult {
  std::string data;
  std::string content_type;
};

struct ClientConfig {
  std::string version;
  // The service's base address (read on every call; trailing "/" removed by the client).
  std::function<std::string()> base;
  // The stored sign-in token (secret "site-token"); an error or an empty value means signed out.
  std::function<base::Result<std::string>()> token;
  // The HTTP client; default: a 60-second client on the shared transport.
  std::shared_ptr<netutil::Client> http;
  // Hosts that could not be reached are not asked again while their hold lasts; default: a
  // 30-second hold of the client's own.
  std::shared_ptr<netutil::HostBackoff> backoff;
};

class Client {
 public:
  // A client for this build version: base from the setting siteBase, token from the secret
  // store, 60-second HTTP client on the shared transport. Cannot fail.
  static std::shared_ptr<Client> New(std::string version);
  explicit Client(ClientConfig cfg);

  // The base address without trailing "/".
  std::string Base() const;
  // Whether calls to the service fail at once now because its host was found unreachable a moment
  // ago (the host backoff's hold).
  bool Held() const;
  // The trimmed token, empty when none is stored (or it cannot be read).
  std::string Token() const;
  bool LoggedIn() const { return !Token().empty(); }
  // First 16 hex digits of the SHA-256 of the trimmed token, or "anon".
  std::string TokenFingerprint() const;
  const std::string& version() const { return cfg_.version; }
  // The client's HTTP client (60-second limit, shared transport) for callers that fetch pages.
  const std::shared_ptr<netutil::Client>& HTTP() const { return cfg_.http; }

  // One request to Base() + path with the token. body, when given, is sent as JSON; a non-empty
  // success answer is decoded into *out when out is given.
  base::Status Do(const base::Context& ctx, std::string_view method, std::string_view path,
                  const base::Json* body = nullptr, base::Json* out = nullptr) const;
  // As Do, without the token and without the sign-in check.
  base::Status Public(const base::Context& ctx, std::string_view method, std::string_view path,
                      const base::Json* body = nullptr, base::Json* out = nullptr) const;
  // Do that returns the raw answer body.
  base::Result<std::string> Send(const base::Context& ctx, std::string_view method, std::string_view path,
                                 const base::Json* body = nullptr) const;
  base::Result<std::string> Get(const base::Context& ctx, std::string_view path) const;
  base::Result<std::string> GetPublic(const base::Context& ctx, std::string_view path) const;

  // Whether url belongs to the service: a path relative to the base ("/x"; never "//host" or
  // "/\host", which browsers read as another host), or an absolute http(s) address without a
  // user part on the base's origin (scheme, host and port). Such addresses are fetched through
  // this client; every other one goes through the guarded client.
  bool IsServiceURL(std::string_view url) const;

  // Downloads one file (absolute address, or a path relative to the base). The token goes only to
  // the service's own origin and never to its public static folders. At most 80 MiB, 10
  // redirects; a status of 400 or more is an APIError.
  base::Result<FetchResult> Fetch(const base::Context& ctx, std::string_view url) const;

  // Downloads a picture in its original size (absolute address, or a path relative to the base).
  // On the service's own origin, paths under /generated/ and /uploads/ lose the query parameter
  // `w` and gain original=1 unless `original` or `download` is set; the token follows Fetch's
  // rule. Any other address is fetched without the token through outside. 300-second limit, 10
  // redirects, at most 80 MiB, one retry after a transient reset; a status of 400 or more is an
  // APIError "下载图片失败：<status>".
  base::Result<FetchResult> FetchOriginal(const base::Context& ctx, std::string_view url,
                                          const netutil::GuardedClient& outside) const;

  // Lower-level routine behind Do/Public/Send: the raw body of a success answer.
  base::Result<std::string> Raw(const base::Context& ctx, std::string_view method, std::string_view path,
                                const base::Json* body, bool with_login) const;

 private:
  ClientConfig cfg_;
};

}  // namespace velmora::site
