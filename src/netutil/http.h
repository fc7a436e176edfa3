// The process's HTTP client on libcurl. One shared transport (proxies from the environment, IPv4
// first, pooled connections), clients with an overall time limit, per-call limits and body caps,
// cancellation through base::Context, and a guarded mode for addresses that come from outside.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "netutil/ipaddr.h"
#include "netutil/url.h"

namespace velmora::netutil {

using Headers = std::vector<std::pair<std::string, std::string>>;

// First value of a header, names compared ignoring case; empty when absent.
std::string HeaderValue(const Headers& h, std::string_view name);
void SetHeader(Headers& h, std::string name, std::string value);  // replaces every earlier value
void DelHeader(Headers& h, std::string_view name);

inline constexpr int64_t kDefaultMaxBody = int64_t(64) << 20;

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;
  // Limit for this call (on top of the client's own limit and the context); zero = none.
  base::Duration timeout{0};
  // Most body bytes accepted; a larger answer fails (it is never cut short). 0 = the client's.
  int64_t max_body = 0;
  // Reads at most max_body bytes of the answer and ends the transfer there without an error
  // (a prefix read of a page), instead of failing on a larger body.
  bool truncate_body = false;
  bool follow_redirects = true;
  // Called with the number of body bytes received so far after each piece of the answer (for
  // download progress); it must not block.
  std::function<void(int64_t received)> on_received;
  // When set, the body of a 2xx answer goes to it piece by piece instead of Response::body (a
  // download written to a file as it arrives; max_body counts every byte). Bodies of other
  // answers stay in Response::body. Returning false ends the transfer with an error.
  std::function<bool(std::string_view piece)> on_body;
};

struct Response {
  int status = 0;
  Headers headers;
  std::string body;
  std::string url;  // the final URL, after redirects

  std::string Header(std::string_view name) const { return HeaderValue(headers, name); }
};

// Transport failure details, carried as the payload of the base::Error a call returns.
struct TransportError {
  int curl_code = 0;
  int os_errno = 0;
  bool reset = false;         // the peer cut the connection (reset, EOF, broken pipe)
  bool body_too_large = false;
  bool refused_address = false;  // the guarded mode refused the target
  bool unreachable = false;      // the name could not be resolved or no connection could be made
  std::string lookup_host;       // set when the failure was that this host name did not resolve
};

// Host name → addresses. Tests inject one so that no real name is ever looked up.
using Resolver = std::function<base::Result<std::vector<std::string>>(const base::Context&, const std::string& host)>;
// Proxy choice per request URL (nullopt = direct).
using ProxyFunc = std::function<base::Result<std::optional<URL>>(const URL&)>;

struct TransportOptions {
  // Outside addresses: http/https only, literal hosts and every connected address checked.
  bool guarded = false;
  // Which addresses a guarded transport may connect to; default: !IsBlockedAddress.
  std::function<bool(const IP&)> address_allowed;
  Resolver resolver;  // empty: the system resolver inside libcurl
  ProxyFunc proxy;    // empty: SystemProxyFunc
  // Guarded only: a name is looked up before connecting (through resolver, else SystemResolve)
  // and refused as a whole when any of its addresses is not allowed.
  bool refuse_mixed_names = false;
};

class Transport {
 public:
  struct Impl;
  // A transport with its own connection pool.
  static std::shared_ptr<Transport> New(TransportOptions opts = {});
  ~Transport();

  // One exchange without following redirects. deadline bounds the whole call.
  base::Result<Response> RoundTrip(const base::Context& ctx, const Request& req,
                                   std::optional<base::Clock::time_point> deadline, int64_t max_body);
  // Drops every idle pooled connection (calls in flight keep theirs).
  void CloseIdleConnections();
  bool guarded() const;
  // TCP connections opened so far (for tests of connection reuse).
  int64_t ConnectionsOpened() const;

 private:
  explicit Transport(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The process-wide transport (made on first use).
std::shared_ptr<Transport> SharedTransport();
// A new transport with its own pool (same settings as the shared one).
std::shared_ptr<Transport> NewTransport();
// Makes sure the shared transport exists; clients that name no transport use it.
void InstallDefaultTransport();

struct ClientOptions {
  base::Duration timeout{0};  // overall limit of one Do, redirects included; zero = none
  int64_t max_body = kDefaultMaxBody;
  int max_redirects = 10;
  std::shared_ptr<Transport> transport;  // empty: SharedTransport()
  // Called before following each redirect (hops = redirects followed so far); an error stops.
  std::function<base::Status(const URL& next, const Request& via, int hops)> check_redirect;
};

class Client {
 public:
  explicit Client(ClientOptions opts = {});

  // Sends req, following redirects as Go's client does (301/302/303 turn into GET, 307/308 keep
  // method and body; credentials are dropped when the host changes). Any HTTP status is a
  // response; errors are transport failures, limits and cancellation.
  base::Result<Response> Do(const base::Context& ctx, Request req) const;
  base::Result<Response> Get(const base::Context& ctx, const std::string& url) const;

  const std::shared_ptr<Transport>& transport() const { return opts_.transport; }
  base::Duration timeout() const { return opts_.timeout; }
  const ClientOptions& options() const { return opts_; }

 private:
  ClientOptions opts_;
};

// A client with that overall limit on the shared transport.
std::shared_ptr<Client> NewClient(base::Duration timeout);

struct GuardOptions {
  std::function<bool(const IP&)> address_allowed;  // default: !IsBlockedAddress
  Resolver resolver;
  ProxyFunc proxy;
  int64_t max_body = kDefaultMaxBody;
  int max_redirects = 10;
  bool refuse_mixed_names = false;  // see TransportOptions
  std::function<base::Status(const URL& next, const Request& via, int hops)> check_redirect;
};
// The system's addresses of a host name (getaddrinfo), in its order.
base::Result<std::vector<std::string>> SystemResolve(const base::Context& ctx, const std::string& host);

class GuardedClient;
// A client for addresses that come from outside (pages, clips, markets, plugins), on a guarded
// transport of its own (connections are never shared with unguarded calls).
GuardedClient NewGuardedClient(base::Duration timeout, GuardOptions opts = {});

// A client that is never null and always guarded. Code that fetches addresses from outside holds
// one, so it cannot be built with a plain client or without a client; only NewGuardedClient
// makes them.
class GuardedClient {
 public:
  GuardedClient() = delete;
  const Client* operator->() const { return c_.get(); }
  const Client& operator*() const { return *c_; }
  const std::shared_ptr<Client>& shared() const { return c_; }
  // For code that takes any client (a guarded one is still guarded when handed on).
  operator std::shared_ptr<Client>() const { return c_; }  // NOLINT(google-explicit-constructor)

 private:
  explicit GuardedClient(std::shared_ptr<Client> c) : c_(std::move(c)) {}
  friend GuardedClient NewGuardedClient(base::Duration timeout, GuardOptions opts);
  std::shared_ptr<Client> c_;
};

// Sends a request made afresh by make for each attempt; one retry after 200 ms when the first
// attempt ended in a transient connection reset (idle connections are dropped first). Without a
// client a 60-second one on the shared transport is used.
base::Result<Response> DoWithRetry(const base::Context& ctx, std::shared_ptr<Client> client,
                                   const std::function<base::Result<Request>()>& make);

// Whether an error is a connection cut by the peer or the path (reset, EOF, broken pipe, failed
// TLS handshake) rather than a deadline or a cancellation.
bool IsTransientReset(const base::Error& err);
// Whether the call never reached the host: its name could not be resolved, or no connection could
// be made (refused, no route, connect timeout). Such a host is worth not asking again for a while.
bool IsUnreachable(const base::Error& err);
// What went wrong on the way to a host, as users are told about it.
enum class NetFailure {
  kNone,            // no transport failure (an answer came, the call was cancelled, or the
                    // guarded client refused the address: its callers word that themselves)
  kNameNotFound,    // the host name could not be resolved
  kProxyNotFound,   // the proxy's name could not be resolved
  kOffline,         // no route to the network or the host
  kCannotConnect,   // refused, or no connection could be made
  kReset,           // the peer or the path cut the connection
  kTimeout,         // the deadline passed
};
// kNone for every error that no outgoing request's transport reported (no TransportError or
// NetFailureNote in its chain), whatever its words: a cut upload's "unexpected EOF" is not the
// network's.
NetFailure ClassifyNetFailure(const base::Error& err);
// The kind read from the words of an outside program that fetched (git prints curl's texts:
// "Could not resolve host", "Connection refused", "timed out"…); kNone when none is there.
NetFailure ClassifyNetFailureText(std::string_view text);
// Payload for errors of such programs, so that ClassifyNetFailure knows them.
struct NetFailureNote {
  NetFailure kind = NetFailure::kNone;
};
// What to do about a failure, in Chinese; `peer` names the other side in the texts that say
// whom the connection was to ("官网" for the web service, else "服务器"). Empty for kNone.
std::string NetFailureAdvice(NetFailure kind, std::string_view peer = "服务器");

// A failed call as users read it: `message` keeps what failed (the error's own prefix, such as
// "下载插件失败：") followed by what to do; `detail` is the transport's own text, which names the
// address it tried. Nothing for errors that are no transport failure.
struct FailureWords {
  std::string message;
  std::string detail;
};
std::optional<FailureWords> DescribeNetFailure(const base::Error& err, std::string_view peer = "服务器");

// The user-facing message for an unreachable host, a transient reset or an exceeded deadline,
// as the web service's calls word it; empty otherwise (the caller shows its own text, with the
// raw one as detail). Resets and deadlines are also judged on the error's words, so this is for
// errors of those calls only: errors of any origin go through ClassifyNetFailure.
std::string FriendlyNetworkError(const base::Error& err);
inline std::string FriendlyNetworkError(const std::optional<base::Error>& err) {
  return err ? FriendlyNetworkError(*err) : std::string();
}

// The separator between a message shown to users and the raw text kept for its "详情" fold.
inline constexpr std::string_view kDetailSeparator = "\n详情：";
// Text to store or show for err: DescribeNetFailure's message, kDetailSeparator and its detail
// for a transport failure; the error's own message otherwise.
std::string UserErrorText(const base::Error& err);
// The same without the detail: for a line that says why something fell back.
std::string UserErrorWords(const base::Error& err);
// One download tried at several addresses (mirrors) that all failed: `what` ("下载图库 JSON
// 失败：") and the words for the last failure, then, after kDetailSeparator, every address's own
// text in the order tried. The result carries no transport cause, so nothing words it again.
base::Error AttemptsFailed(std::string_view what, const std::vector<base::Error>& attempts);

}  // namespace velmora::netutil
