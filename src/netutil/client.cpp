/*
 * Sends HTTP requests through libcurl on behalf of a Client, with pooled handles, an optional
 * guard on the addresses dialled, and error texts in Go's style. Client::Do fixes one deadline and
 * body cap, then calls Transport::RoundTrip once for each redirect hop. RoundTrip validates the
 * URL, borrows a Handle from the transport's pool, and runs it while the On... callbacks fill a
 * CallState on its stack. It gives the handle back before it turns the outcome into a Response or
 * an Error. Such an Error carries a TransportError payload, which IsTransientReset and
 * IsUnreachable read and DoWithRetry acts on.
 */
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>

#include "netutil/curl_lib.h"
#include "netutil/http.h"
#include "netutil/proxy.h"

namespace velmora::netutil {

using base::Error;
using base::ErrorKind;
using base::Result;

namespace {

std::string LowerASCII(std::string_view s) {
  std::string out(s);
  // The unsigned char parameter matters: tolower is undefined for a negative char, which bytes
  // above 127 can be.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return out;
}

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower((unsigned char)a[i]) != std::tolower((unsigned char)b[i])) return false;
  }
  return true;
}

// Go's url.Error prints the method as "Get", "Post", ...
std::string GoMethod(std::string_view m) {
  // An empty method becomes GET, so s[0] below exists. "DELETE" turns into "delete" and then
  // "Delete".
  std::string s = LowerASCII(m.empty() ? "GET" : m);
  s[0] = char(std::toupper((unsigned char)s[0]));
  return s;
}

// Header lines arrive from libcurl with their trailing CR LF, which this removes. Input that is
// all whitespace leaves a equal to b and gives an empty string.
std::string Trim(std::string_view s) {
  size_t a = 0, b = s.size();
  while (a < b && std::isspace((unsigned char)s[a])) ++a;
  while (b > a && std::isspace((unsigned char)s[b - 1])) --b;
  return std::string(s.substr(a, b - a));
}

// These caps count idle handles only; handles in use are not limited. Half the total, 50, is also
// the point at which Acquire starts to take over another host's handle instead of making a new
// one.
constexpr size_t kIdleTotal = 100;
constexpr size_t kIdlePerHost = 16;

// DNS and TLS session caches shared by the handles of one transport. Connections are not put in
// the share (libcurl cannot share them between threads safely); each pooled handle keeps its own
// live connections and is handed back out preferably for the same host.
struct Share {
  CURLSH* sh = nullptr;
  // One mutex for each kind of shared data, indexed by the value libcurl passes to the callbacks,
  // so a DNS lookup does not wait for a TLS session update.
  std::mutex locks[CURL_LOCK_DATA_LAST];

  // libcurl keeps the address of this object for its lock callbacks, so a Share must stay where it
  // was built; Impl holds it through a unique_ptr for that reason.
  Share() {
    sh = lib().curl_share_init();
    lib().curl_share_setopt(sh, CURLSHOPT_LOCKFUNC, &Share::Lock);
    lib().curl_share_setopt(sh, CURLSHOPT_UNLOCKFUNC, &Share::Unlock);
    lib().curl_share_setopt(sh, CURLSHOPT_USERDATA, this);
    lib().curl_share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    lib().curl_share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  // libcurl refuses to free a share that easy handles still use, so those handles have to be
  // destroyed first. Impl's live count keeps that order.
  ~Share() { lib().curl_share_cleanup(sh); }

  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Share*>(user)->locks[data].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* user) { static_cast<Share*>(user)->locks[data].unlock(); }
};

// State of one RoundTrip call, reached by the callbacks through their user pointer. The pointer
// members borrow from the context, the transport and the request, which must outlive the transfer.
// An IPv4 attempt and the IPv6 one after it use the same object.
struct CallState {
  // limits and context
  const base::Context* ctx = nullptr;
  int64_t max_body = kDefaultMaxBody;
  bool truncate = false;   // keep the first max_body bytes and stop
  bool truncated = false;
  bool too_large = false;
  bool cancelled_by_ctx = false;
  // guard
  bool guarded = false;
  // Through a proxy the socket goes to the proxy, not to the target, so the socket check does not
  // apply and only the checks on the URL's host remain.
  bool via_proxy = false;
  const std::function<bool(const IP&)>* allowed = nullptr;
  bool refused = false;
  std::string refused_addr;
  std::atomic<int64_t>* opened = nullptr;
  const std::function<void(int64_t)>* on_received = nullptr;
  const std::function<bool(std::string_view)>* on_body = nullptr;
  bool sink_failed = false;
  // answer
  int status = 0;  // of the answer whose headers came last
  // Counts the bytes handed over by libcurl, after any content decoding it does, whether they went
  // to body or to the sink.
  int64_t received = 0;
  Headers headers;
  std::string body;
};

// Returning anything but len makes libcurl stop with CURLE_WRITE_ERROR. The flag set beforehand
// (truncated, too_large or sink_failed) tells RoundTrip which of the reasons it was.
size_t OnWrite(char* p, size_t size, size_t n, void* user) {
  auto* st = static_cast<CallState*>(user);
  size_t len = size * n;
  // The sink gets successful answers only. The body of a redirect or an error status is collected
  // in st->body, where the caller can still read it.
  const bool sink = st->on_body && *st->on_body && st->status >= 200 && st->status < 300;
  auto put = [&](size_t k) {
    if (sink) {
      // k is 0 when the cap was already reached exactly and more data arrives; the sink is not
      // called for an empty piece.
      if (k > 0 && !(*st->on_body)(std::string_view(p, k))) {
        st->sink_failed = true;
        return false;
      }
    } else {
      st->body.append(p, k);
    }
    st->received += int64_t(k);
    return true;
  };
  // A body of exactly max_body bytes passes. With a cap of 10, 8 bytes received and a chunk of 5,
  // the sum 13 is over: a truncating call keeps 2 more bytes and stops, any other call fails as
  // too large.
  if (st->received + int64_t(len) > st->max_body) {
    if (st->truncate) {
      (void)put(size_t(st->max_body - st->received));
      st->truncated = true;
      return 0;
    }
    st->too_large = true;
    return 0;
  }
  if (!put(len)) return 0;
  // Reports the running total, not the size of this chunk. The chunk cut at the cap is not
  // reported.
  if (st->on_received && *st->on_received) (*st->on_received)(st->received);
  return len;
}

// libcurl calls this once for each complete header line, including the status line and the blank
// line that ends the block. The blank line has no colon and is skipped below.
size_t OnHeader(char* p, size_t size, size_t n, void* user) {
  auto* st = static_cast<CallState*>(user);
  size_t len = size * n;
  std::string_view line(p, len);
  if (line.rfind("HTTP/", 0) == 0) {
    st->headers.clear();  // a new answer (after 100 Continue or a proxy CONNECT)
    // OnWrite needs the status before the transfer ends, so it is parsed here: in "HTTP/1.1 200
    // OK" the three characters after the first space are read. Starting from 0 keeps an unreadable
    // code from passing as a success.
    st->status = 0;
    if (size_t sp = line.find(' '); sp != std::string_view::npos) {
      std::string_view code = line.substr(sp + 1, 3);
      (void)std::from_chars(code.data(), code.data() + code.size(), st->status);
    }
    return len;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  std::string name = Trim(line.substr(0, colon));
  std::string value = Trim(line.substr(colon + 1));
  // A declared length over the cap fails the call before any of the body is downloaded. A
  // truncating call wants the first bytes anyway and skips this. A value that is not a number is
  // let through, and OnWrite still enforces the cap.
  if (EqualFoldASCII(name, "Content-Length")) {
    long long declared = 0;
    std::errc ec = std::from_chars(value.data(), value.data() + value.size(), declared).ec;
    // A length past what a 64-bit number holds is past any cap too.
    if (!st->truncate && ((ec == std::errc() && declared > st->max_body) || ec == std::errc::result_out_of_range)) {
      st->too_large = true;
      return 0;
    }
  }
  st->headers.emplace_back(std::move(name), std::move(value));
  return len;
}

// A non-zero return makes libcurl abort the transfer. This notices a cancellation while
// curl_multi_perform is at work; Perform itself looks only between its rounds.
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* st = static_cast<CallState*>(user);
  if (st->ctx && st->ctx->Done()) {
    st->cancelled_by_ctx = true;
    return 1;
  }
  return 0;
}

// Copies the address bytes in network order, with IPv4 in the first four bytes and the v4 flag
// set. Other families give nullopt, which the guard counts as refused and SystemResolve skips.
std::optional<IP> FromSockaddr(const struct sockaddr* sa) {
  IP ip;
  if (sa->sa_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    ip.v4 = true;
    std::memcpy(ip.b.data(), &in->sin_addr, 4);
    return ip;
  }
  if (sa->sa_family == AF_INET6) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    std::memcpy(ip.b.data(), &in6->sin6_addr, 16);
    return ip;
  }
  return std::nullopt;
}

// Every socket the transfer opens passes here, so the guard sees the address actually dialled
// (after DNS, whatever the URL's host looked like).
curl_socket_t OnOpenSocket(void* user, curlsocktype purpose, struct curl_sockaddr* addr) {
  auto* st = static_cast<CallState*>(user);
  if (purpose == CURLSOCKTYPE_IPCXN && st->guarded && !st->via_proxy) {
    auto ip = FromSockaddr(&addr->addr);
    if (!ip || !(*st->allowed)(*ip)) {
      // To libcurl this is just a failed connect, so the flag lets RoundTrip report a permission
      // error instead. The flag is consulted only when the transfer failed.
      st->refused = true;
      st->refused_addr = ip ? ip->String() : "unknown";
      return CURL_SOCKET_BAD;
    }
  }
  // SOCK_CLOEXEC keeps the socket from being inherited by programs this process starts. The
  // counter goes up when a socket is created, whether or not it then connects.
  curl_socket_t s = socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
  if (s != CURL_SOCKET_BAD && st->opened) st->opened->fetch_add(1);
  return s;
}

bool DefaultAllowed(const IP& ip) { return !IsBlockedAddress(ip); }

struct SlistDeleter {
  void operator()(curl_slist* l) const { lib().curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

// curl_slist_append copies the string and returns the head of the list. Ownership is released
// first, since reset would otherwise free the very list that the new head belongs to.
void Append(Slist& l, const std::string& s) { l.reset(lib().curl_slist_append(l.release(), s.c_str())); }

// One pooled transfer handle. Each easy handle runs inside its own multi handle, which keeps the
// live connections between calls and lets a wait end within 50 ms of a cancellation.
struct Handle {
  // A plain pair that is copied freely; whoever holds it last must pass it to Release or to
  // cleanup, because nothing frees it on its own.
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
};

// Runs one transfer to its end or to the context's. The easy handle is added and removed on each
// call, so it can be added again later, while the connections stay behind in the multi handle.
CURLcode Perform(const Handle& h, const base::Context& ctx, bool* cancelled) {
  if (lib().curl_multi_add_handle(h.multi, h.easy) != CURLM_OK) return CURLE_FAILED_INIT;
  CURLcode rc = CURLE_OK;
  int running = 1;
  while (true) {
    if (lib().curl_multi_perform(h.multi, &running) != CURLM_OK) {
      rc = CURLE_FAILED_INIT;
      break;
    }
    if (!running) break;
    if (ctx.Done()) {
      *cancelled = true;
      rc = CURLE_ABORTED_BY_CALLBACK;
      break;
    }
    lib().curl_multi_poll(h.multi, nullptr, 0, 50, nullptr);
  }
  // A finished transfer's result is available only as a message, which has to be read before the
  // handle is removed. After a cancellation or a failed perform the code set above stands.
  if (running == 0) {
    int left = 0;
    while (CURLMsg* m = lib().curl_multi_info_read(h.multi, &left)) {
      if (m->msg == CURLMSG_DONE && m->easy_handle == h.easy) rc = m->data.result;
    }
  }
  lib().curl_multi_remove_handle(h.multi, h.easy);
  return rc;
}

// True when the request cannot have gone out, so that trying again over IPv6 does not send it
// twice. It reads the handle's figures, so call it before the handle is released or used again.
bool IsConnectPhaseFailure(CURLcode rc, CURL* easy) {
  if (rc == CURLE_COULDNT_CONNECT || rc == CURLE_COULDNT_RESOLVE_HOST || rc == CURLE_COULDNT_RESOLVE_PROXY) return true;
  if (rc == CURLE_OPERATION_TIMEDOUT) {
    // A reused connection reports no connect time: a request that went out met a slow answer,
    // not a host that could not be reached.
    curl_off_t t = 0;
    // A timeout with no connect time and 0 bytes sent is a connect failure. On a reused connection
    // the connect time is also 0, but a sent count of, say, 180 shows the request had left.
    long sent = 0;
    lib().curl_easy_getinfo(easy, CURLINFO_CONNECT_TIME_T, &t);
    lib().curl_easy_getinfo(easy, CURLINFO_REQUEST_SIZE, &sent);
    return t == 0 && sent == 0;
  }
  return false;
}

}  // namespace

// The pool keeps the library open (a holder's use) while it has handles or the shared caches,
// and lets them all go when the library asks after a quiet spell.
struct Transport::Impl final : CurlIdleHolder {
  TransportOptions opts;
  std::atomic<int64_t> opened{0};

  // Guards idle, live, hold, share and last_used. Handles are closed outside it, so that shutting
  // down connections does not hold up other requests.
  std::mutex pool_mu;
  std::deque<std::pair<std::string, Handle>> idle;  // most recently used at the back
  size_t live = 0;                                   // handles made and not destroyed, idle or in use
  // Made with the first handle (the library is opened by the first request, not by New), and
  // dropped with the last one once the pool is quiet.
  std::optional<CurlUse> hold;
  std::unique_ptr<Share> share;
  base::Clock::time_point last_used;

  Impl() { AddCurlIdleHolder(this); }
  // Leaves the holder list first, so that no DropIdleFor call arrives during the teardown. Handles
  // go before the share they use, and the hold goes last because the cleanups still call into the
  // library.
  ~Impl() {
    RemoveCurlIdleHolder(this);
    for (auto& [k, h] : idle) cleanup(h);
    share.reset();
    hold.reset();
  }

  // The easy handle is freed before the multi handle, whose cleanup closes the connections kept in
  // it.
  static void cleanup(Handle h) {
    if (h.easy) lib().curl_easy_cleanup(h.easy);
    if (h.multi) lib().curl_multi_cleanup(h.multi);
  }

  // live goes down only after the handle is gone; otherwise DropIdleFor could see 0 and free the
  // shared caches under it. It locks pool_mu itself, so callers must not hold it.
  void Destroy(Handle h) {
    cleanup(h);
    std::lock_guard<std::mutex> l(pool_mu);
    --live;
  }

  // Called while the caller's own use keeps the library open.
  Handle Acquire(const std::string& key) {
    std::lock_guard<std::mutex> l(pool_mu);
    last_used = base::Clock::now();
    // Searches from the back, so the most recently used handle for this key wins; its connection
    // is the likeliest to be still open.
    for (auto it = idle.rbegin(); it != idle.rend(); ++it) {
      if (it->first == key) {
        Handle h = it->second;
        // A reverse iterator points one past its element in forward terms, so the base of the next
        // one is the element itself.
        idle.erase(std::next(it).base());
        return h;
      }
    }
    // A handle that last talked to another host still carries the shared caches; taking the
    // oldest one keeps the warm ones for their hosts.
    if (idle.size() >= kIdleTotal / 2 && !idle.empty()) {
      Handle h = idle.front().second;
      idle.pop_front();
      return h;
    }
    // share is empty before the first handle and again after DropIdleFor has let the last one go.
    // The hold is taken first, so the library stays open for as long as the share exists.
    if (!share) {
      hold.emplace(CurlUse::Kind::kHold);
      share = std::make_unique<Share>();
    }
    ++live;
    Handle h{lib().curl_easy_init(), lib().curl_multi_init()};
    // Set once when the handle is made: the curl_easy_reset at the start of each RoundTrip leaves
    // the share attached.
    lib().curl_easy_setopt(h.easy, CURLOPT_SHARE, share->sh);
    lib().curl_multi_setopt(h.multi, CURLMOPT_MAXCONNECTS, 4L);
    return h;
  }

  // Puts the handle at the back of the idle list and trims the list to both caps, or destroys the
  // handle when it is not reusable.
  void Release(const std::string& key, Handle e, bool reusable) {
    if (!reusable) {
      Destroy(e);
      return;
    }
    // Handles over a cap are collected here and destroyed after the lock is released, because
    // Destroy takes the same non-recursive mutex.
    std::vector<Handle> drop;
    {
      std::lock_guard<std::mutex> l(pool_mu);
      last_used = base::Clock::now();
      idle.emplace_back(key, e);
      size_t same = 0;
      // Walks from newest to oldest, so when a key has 17 idle handles the seventeenth met, the
      // oldest, is dropped.
      for (auto it = idle.rbegin(); it != idle.rend();) {
        if (it->first == key && ++same > kIdlePerHost) {
          drop.push_back(it->second);
          // erase returns the element after the removed one; a reverse iterator built from it
          // stands at the element before, which is the next to visit.
          it = decltype(it)(idle.erase(std::next(it).base()));
        } else {
          ++it;
        }
      }
      while (idle.size() > kIdleTotal) {
        drop.push_back(idle.front().second);
        idle.pop_front();
      }
    }
    for (Handle d : drop) Destroy(d);
  }

  // Closes the idle handles if the pool has not been used for the given time. Handles in use are
  // untouched, and while any exist, live stays above 0 and the share and hold remain.
  void DropIdleFor(base::Clock::duration quiet) override {
    std::deque<std::pair<std::string, Handle>> old;
    {
      std::lock_guard<std::mutex> l(pool_mu);
      // With a quiet time of zero, as CloseIdle passes, recent use does not hold the drop back.
      if (base::Clock::now() - last_used < quiet) return;
      old.swap(idle);
    }
    // Still counted as live until they are gone, so that the caches and the hold outlast them.
    for (auto& [k, h] : old) cleanup(h);
    std::lock_guard<std::mutex> l(pool_mu);
    live -= old.size();
    // The shared caches and the hold go with the last handle.
    if (live == 0) {
      share.reset();
      hold.reset();
    }
  }

  void CloseIdle() { DropIdleFor(base::Clock::duration::zero()); }
};

Transport::Transport(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because the unique_ptr can destroy Impl only where its full type is known.
Transport::~Transport() = default;

// Fills in the defaults. address_allowed may stay empty on an unguarded transport, since it is
// called only when guarded is set.
std::shared_ptr<Transport> Transport::New(TransportOptions opts) {
  auto impl = std::make_unique<Impl>();
  if (opts.guarded && !opts.address_allowed) opts.address_allowed = DefaultAllowed;
  if (!opts.proxy) opts.proxy = SystemProxyFunc;
  impl->opts = std::move(opts);
  return std::shared_ptr<Transport>(new Transport(std::move(impl)));
}

void Transport::CloseIdleConnections() { impl_->CloseIdle(); }
bool Transport::guarded() const { return impl_->opts.guarded; }
int64_t Transport::ConnectionsOpened() const { return impl_->opened.load(); }

// Makes a single exchange and returns a redirect as an ordinary answer. Checks that need no
// network come first, then the lookup, then the transfer, with a second attempt over IPv6 if the
// first could not connect. An HTTP error status is a Response, not an Error.
Result<Response> Transport::RoundTrip(const base::Context& ctx, const Request& req,
                                      std::optional<base::Clock::time_point> deadline, int64_t max_body) {
  const TransportOptions& o = impl_->opts;
  const std::string method = req.method.empty() ? "GET" : req.method;
  const std::string prefix = GoMethod(method) + " \"" + req.url + "\": ";
  auto fail = [&](std::string msg, ErrorKind kind, TransportError te = {}) {
    return base::Fail(Error(prefix + msg, kind).WithPayload(te));
  };
  // The context's end, marked as this request's so that a deadline reads as a network timeout.
  auto ended = [&](const Error& e) { return base::Fail(Error::Prefix(prefix, e).WithPayload(TransportError{})); };

  if (auto e = ctx.Err()) return ended(*e);
  // Keeps the library open through the call, and marks the network busy until it ends.
  CurlUse use;
  if (!use) return fail(CurlLoadError(), ErrorKind::kUnavailable);
  auto parsed = ParseURL(req.url);
  if (!parsed) return base::Fail(Error::Prefix(prefix, parsed.error()));
  URL u = *parsed;
  if (u.scheme != "http" && u.scheme != "https") {
    return fail("unsupported protocol scheme \"" + u.scheme + "\"", ErrorKind::kInvalidArgument);
  }
  if (u.host.empty()) return fail("no Host in request URL", ErrorKind::kInvalidArgument);

  // The result nests an optional: an error, no proxy, or a proxy URL. That is why the URL is
  // reached with two dereferences below.
  auto proxy = o.proxy(u);
  if (!proxy) return fail("proxyconnect: " + proxy.error().message(), ErrorKind::kNetwork);

  TransportError refusal;
  refusal.refused_address = true;
  if (o.guarded) {
    if (!u.user.empty()) return fail("credentials in the address are not allowed", ErrorKind::kPermission, refusal);
    // An address written directly in the URL is judged here, before any socket and also when a
    // proxy would do the dialling.
    if (auto ip = ParseHostIP(u.host); ip && !o.address_allowed(*ip)) {
      return fail("refusing to connect to a local or private address (" + ip->String() + ")", ErrorKind::kPermission,
                  refusal);
    }
    // Names that stand for this machine or its network are judged before any lookup or proxy:
    // a proxy would resolve them on its own side, which for a local proxy is this machine.
    if (!ParseHostIP(u.host)) {
      const std::string h = LowerASCII(u.host);
      auto ends = [&](std::string_view suf) {
        // The strict size comparison asks for something before the suffix: "a.local" matches,
        // ".local" alone does not.
        return h.size() > suf.size() && h.compare(h.size() - suf.size(), suf.size(), suf) == 0;
      };
      // localhost is judged as this address, so a rule that allows loopback also allows the name.
      // Names under .local and .internal are refused whatever the rule says.
      static const IP kLoopback = *ParseIP("127.0.0.1");
      if (((h == "localhost" || ends(".localhost")) && !o.address_allowed(kLoopback)) || ends(".local") ||
          ends(".internal")) {
        return fail("refusing to connect to a local or private address (" + u.host + ")", ErrorKind::kPermission, refusal);
      }
    }
  }

  // Names go through the injected resolver when there is one; libcurl then dials exactly those.
  TransportError lookupFailed;
  lookupFailed.unreachable = true;
  Slist resolve;
  const int port = u.EffectivePort();
  // Looking the name up here shows all its addresses before anything is dialled, which
  // refuse_mixed_names needs. In other guarded calls libcurl does the lookup and OnOpenSocket
  // judges the address. With a proxy the step is skipped, as the proxy resolves the name.
  const bool lookup_first = o.resolver || (o.guarded && o.refuse_mixed_names);
  if (lookup_first && !proxy->has_value() && !ParseHostIP(u.host)) {
    lookupFailed.lookup_host = u.host;
    auto addrs = o.resolver ? o.resolver(ctx, u.host) : SystemResolve(ctx, u.host);
    if (!addrs) return fail("dial tcp: lookup " + u.host + ": " + addrs.error().message(), ErrorKind::kNetwork, lookupFailed);
    std::vector<std::string> ordered = OrderIPsPreferIPv4(*addrs);
    if (ordered.empty()) return fail("dial tcp: lookup " + u.host + ": no such host", ErrorKind::kNetwork, lookupFailed);
    if (o.guarded) {
      // With one allowed and one refused address, any is true and all is false: the call goes on
      // unless refuse_mixed_names is set, and OnOpenSocket still refuses the bad one when dialled.
      // An address that does not parse counts as refused.
      bool any = false, all = true;
      for (const auto& a : ordered) {
        auto ip = ParseIP(a);
        if (ip && o.address_allowed(*ip)) any = true;
        else all = false;
      }
      if (!any || (o.refuse_mixed_names && !all)) {
        return fail("refusing to connect to a local or private address (" + ordered.front() + ")",
                    ErrorKind::kPermission, refusal);
      }
    }
    // Builds libcurl's form host:port:address,address. IPv6 addresses are put in brackets because
    // of their own colons.
    std::string entry = u.host + ":" + std::to_string(port) + ":";
    for (size_t i = 0; i < ordered.size(); ++i) {
      if (i) entry += ",";
      entry += ordered[i].find(':') != std::string::npos ? "[" + ordered[i] + "]" : ordered[i];
    }
    // The leading minus removes an earlier entry for this host and port. The DNS cache is shared
    // between handles, so an older answer could otherwise be used in place of this list.
    Append(resolve, "-" + u.host + ":" + std::to_string(port));
    Append(resolve, entry);
  }

  std::string proxy_text;
  std::string dial_host = u.host;
  if (proxy->has_value()) {
    const URL& p = **proxy;
    proxy_text = p.String();
    // The host that sockets really connect to, which decides further down whether a choice of
    // address family is needed.
    dial_host = p.host;
  }
  // The proxy is part of the key, so a handle kept for direct calls to a host is not preferred for
  // calls to it through a proxy.
  const std::string pool_key = u.scheme + "://" + u.HostPort() + "|" + proxy_text;

  Handle handle = impl_->Acquire(pool_key);
  CURL* easy = handle.easy;
  // Clears the previous call's options, among them pointers to its CallState and buffers, which no
  // longer exist. Live connections, caches and the share survive a reset.
  lib().curl_easy_reset(easy);

  CallState st;
  st.ctx = &ctx;
  st.max_body = max_body > 0 ? max_body : kDefaultMaxBody;
  st.truncate = req.truncate_body;
  st.guarded = o.guarded;
  st.via_proxy = proxy->has_value();
  st.allowed = &o.address_allowed;
  st.opened = &impl_->opened;
  st.on_received = &req.on_received;
  st.on_body = &req.on_body;

  char errbuf[CURL_ERROR_SIZE] = {};
  lib().curl_easy_setopt(easy, CURLOPT_URL, req.url.c_str());
  lib().curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  lib().curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // Redirects are left to Client::Do, so that each hop passes check_redirect and the guard's
  // checks again.
  lib().curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  // Stops libcurl from using signals for its timeouts, which would not suit a process with several
  // threads.
  lib().curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  lib().curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
  lib().curl_easy_setopt(easy, CURLOPT_PROXY, proxy_text.c_str());  // "" = never the environment's own choice
  // Keeps a proxy's reply to CONNECT out of the header and write callbacks.
  lib().curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  lib().curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
  lib().curl_easy_setopt(easy, CURLOPT_TCP_KEEPIDLE, 30L);
  lib().curl_easy_setopt(easy, CURLOPT_TCP_KEEPINTVL, 30L);
  lib().curl_easy_setopt(easy, CURLOPT_EXPECT_100_TIMEOUT_MS, 1000L);
  lib().curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_2TLS));
  lib().curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN, 90L);
  lib().curl_easy_setopt(easy, CURLOPT_MAXCONNECTS, 4L);
  lib().curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &OnWrite);
  lib().curl_easy_setopt(easy, CURLOPT_WRITEDATA, &st);
  lib().curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &OnHeader);
  lib().curl_easy_setopt(easy, CURLOPT_HEADERDATA, &st);
  // Without this libcurl would not call OnProgress at all.
  lib().curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
  lib().curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &OnProgress);
  lib().curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &st);
  lib().curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &OnOpenSocket);
  lib().curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, &st);
  if (resolve) lib().curl_easy_setopt(easy, CURLOPT_RESOLVE, resolve.get());

  Slist headers;
  bool has_expect = false, has_encoding = false;
  for (const auto& [k, v] : req.headers) {
    if (EqualFoldASCII(k, "Expect")) has_expect = true;
    if (EqualFoldASCII(k, "Accept-Encoding")) has_encoding = true;
    // libcurl takes "Name;" as a header with an empty value, whereas "Name:" would remove the
    // header.
    Append(headers, v.empty() ? k + ";" : k + ": " + v);
  }
  // Turns off the Expect header libcurl may add by itself to larger uploads, so the body goes out
  // without waiting for a 100 Continue. A caller's own Expect header is kept.
  if (!has_expect) Append(headers, "Expect:");
  // libcurl negotiates and decodes compression only when the caller sent no Accept-Encoding; a
  // caller who sets it gets the body as it came over the wire.
  if (!has_encoding) lib().curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");
  lib().curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.get());

  // A body given with GET or HEAD is not sent. HEAD needs NOBODY, or libcurl would wait for a body
  // that does not come.
  if (method == "GET") {
    lib().curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else if (method == "HEAD") {
    lib().curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else {
    // CUSTOMREQUEST changes only the verb. An empty POST, PUT or PATCH still goes out as an upload
    // of length 0, while a DELETE with no body sends none.
    if (method != "POST") lib().curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
    if (!req.body.empty() || method == "POST" || method == "PUT" || method == "PATCH") {
      // The explicit size lets the body contain zero bytes. libcurl does not copy the data, so
      // req.body must stay unchanged until the transfer is over.
      lib().curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(req.body.size()));
      lib().curl_easy_setopt(easy, CURLOPT_POSTFIELDS, req.body.data());
    }
  }

  // The earliest of the caller's deadline and the context's.
  std::optional<base::Clock::time_point> until = deadline;
  if (auto cd = ctx.Deadline(); cd && (!until || *cd < *until)) until = cd;
  // Worked out anew for each attempt, so the IPv6 one gets only the time that is left. At least 1
  // ms is passed because 0 means no limit to libcurl. With 3000 ms left and a connect limit of
  // 20000, both limits become 3000.
  auto set_timeouts = [&](long connect_ms) {
    long total = 0;
    if (until) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*until - base::Clock::now()).count();
      total = std::max<long>(1, long(left));
    }
    lib().curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, total);
    lib().curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, total && total < connect_ms ? total : connect_ms);
  };

  // Names are dialled over IPv4 first; IPv6 only when that could not connect.
  const bool tls_budget = u.scheme == "https" || (proxy->has_value() && (**proxy).scheme == "https");
  // libcurl's connect timeout includes the TLS handshake, so TLS gets 12 seconds more: 8000 +
  // 12000 = 20000 ms for the IPv4 attempt.
  const long handshake_ms = tls_budget ? 12000 : 0;
  const bool literal = ParseHostIP(dial_host).has_value() || isLoopbackHost(dial_host);
  CURLcode rc;
  if (literal) {
    lib().curl_easy_setopt(easy, CURLOPT_IPRESOLVE, long(CURL_IPRESOLVE_WHATEVER));
    set_timeouts(10000 + handshake_ms);
    rc = Perform(handle, ctx, &st.cancelled_by_ctx);
  } else {
    lib().curl_easy_setopt(easy, CURLOPT_IPRESOLVE, long(CURL_IPRESOLVE_V4));
    set_timeouts(8000 + handshake_ms);
    rc = Perform(handle, ctx, &st.cancelled_by_ctx);
    // Tries IPv6 only if the IPv4 attempt failed before the request went out, was neither refused
    // nor cancelled, and time remains. A POST is therefore not delivered twice.
    if (rc != CURLE_OK && !st.refused && !st.cancelled_by_ctx && IsConnectPhaseFailure(rc, easy) && !ctx.Done() &&
        (!until || base::Clock::now() < *until)) {
      CURLcode first = rc;
      // Copied because the second attempt writes its own message into errbuf.
      std::string first_err = errbuf;
      long first_errno = 0;
      lib().curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &first_errno);
      st.headers.clear();
      st.body.clear();
      lib().curl_easy_setopt(easy, CURLOPT_IPRESOLVE, long(CURL_IPRESOLVE_V6));
      // The IPv4 attempt dropped the injected entry from the DNS cache (no IPv4 address in it):
      // hand the list over again so it is loaded for this attempt.
      if (resolve) lib().curl_easy_setopt(easy, CURLOPT_RESOLVE, resolve.get());
      set_timeouts(10000 + handshake_ms);
      errbuf[0] = 0;
      rc = Perform(handle, ctx, &st.cancelled_by_ctx);
      if (rc != CURLE_OK && !st.refused && !st.cancelled_by_ctx) {
        rc = first;  // both families failed: report the IPv4 attempt
        std::snprintf(errbuf, sizeof errbuf, "%s", first_err.c_str());
      }
    }
  }

  // OnWrite stopped the transfer on purpose at the cap, so this counts as a success. The handle is
  // still not reused, since the rest of the body is unread on its connection.
  const bool cut_at_cap = st.truncated && rc == CURLE_WRITE_ERROR;
  if (cut_at_cap) rc = CURLE_OK;
  // Everything needed from the handle is read before Release; after it another thread may already
  // be using the handle.
  long os_errno = 0;
  lib().curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &os_errno);
  long status = 0;
  lib().curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  // Read while the handle is still this call's.
  const bool connect_phase = rc != CURLE_OK && IsConnectPhaseFailure(rc, easy);
  // A handle whose transfer broke may hold a broken connection; a fresh one is cheaper than doubt.
  impl_->Release(pool_key, handle, rc == CURLE_OK && !st.cancelled_by_ctx && !cut_at_cap);

  if (rc == CURLE_OK && !st.cancelled_by_ctx) {
    Response resp;
    resp.status = int(status);
    resp.headers = std::move(st.headers);
    resp.body = std::move(st.body);
    resp.url = req.url;
    return resp;
  }

  // Checked before the general cases, because libcurl knows a refusal only as a failed connect.
  if (st.refused) {
    return fail("refusing to connect to a local or private address (" + st.refused_addr + ")", ErrorKind::kPermission,
                refusal);
  }
  if (st.cancelled_by_ctx || rc == CURLE_ABORTED_BY_CALLBACK) return ended(ctx.Err().value_or(base::CancelledError()));
  TransportError te;
  te.curl_code = int(rc);
  te.os_errno = int(os_errno);
  te.unreachable = connect_phase;
  if (rc == CURLE_COULDNT_RESOLVE_HOST) te.lookup_host = u.host;
  if (st.sink_failed && rc == CURLE_WRITE_ERROR) return fail("writing the response body failed", ErrorKind::kIO, te);
  if (st.too_large || (rc == CURLE_WRITE_ERROR && st.too_large)) {
    te.body_too_large = true;
    return fail(fmt::format("response body too large (more than {} bytes)", st.max_body), ErrorKind::kIO, te);
  }
  // An expired context is reported as the context's own error. Otherwise the deadline handed in by
  // the caller or the connect limit ran out; te.unreachable tells whether the host was reached.
  if (rc == CURLE_OPERATION_TIMEDOUT) {
    if (auto e = ctx.Err()) return ended(*e);
    return fail("context deadline exceeded (Client.Timeout exceeded while awaiting headers)",
                ErrorKind::kDeadlineExceeded, te);
  }
  std::string text = errbuf[0] ? std::string(errbuf) : std::string(lib().curl_easy_strerror(rc));
  std::string lower = LowerASCII(text);
  // Marks failures where the peer dropped the connection, which IsTransientReset accepts for
  // another try. The added EOF texts follow Go's wording.
  switch (rc) {
    case CURLE_GOT_NOTHING:
      te.reset = true;
      text += ": EOF";
      break;
    case CURLE_PARTIAL_FILE:
      te.reset = true;
      text += ": unexpected EOF";
      break;
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_SSL_CONNECT_ERROR:
      // The cause may appear only as an errno or only in libcurl's message, so both are examined.
      if (os_errno == ECONNRESET || os_errno == EPIPE || os_errno == ECONNABORTED ||
          lower.find("reset") != std::string::npos || lower.find("unexpected eof") != std::string::npos ||
          lower.find("handshake failure") != std::string::npos) {
        te.reset = true;
      }
      if (os_errno == ECONNRESET && lower.find("connection reset by peer") == std::string::npos) {
        text += ": connection reset by peer";
      }
      break;
    default:
      break;
  }
  return fail(text, ErrorKind::kNetwork, te);
}

// Returns the first match. A missing header and one with an empty value both give an empty string.
std::string HeaderValue(const Headers& h, std::string_view name) {
  for (const auto& [k, v] : h) {
    if (EqualFoldASCII(k, name)) return v;
  }
  return {};
}

void DelHeader(Headers& h, std::string_view name) {
  h.erase(std::remove_if(h.begin(), h.end(), [&](const auto& kv) { return EqualFoldASCII(kv.first, name); }), h.end());
}

// Replaces all entries of that name with a single one, placed at the end of the list.
void SetHeader(Headers& h, std::string name, std::string value) {
  DelHeader(h, name);
  h.emplace_back(std::move(name), std::move(value));
}

// Created on first use and kept until the process ends. Clients given no transport of their own
// share its pool.
std::shared_ptr<Transport> SharedTransport() {
  static std::shared_ptr<Transport> t = Transport::New();
  return t;
}

std::shared_ptr<Transport> NewTransport() { return Transport::New(); }

void InstallDefaultTransport() { (void)SharedTransport(); }

// After this the transport is set and max_body is positive, which Do relies on without checking.
Client::Client(ClientOptions opts) : opts_(std::move(opts)) {
  if (!opts_.transport) opts_.transport = SharedTransport();
  if (opts_.max_body <= 0) opts_.max_body = kDefaultMaxBody;
}

namespace {

// Go keeps credentials on a redirect to the same host or one of its subdomains.
bool KeepsSensitiveHeaders(const URL& from, const URL& to) {
  // From "example.com", a redirect to "api.example.com" keeps the credentials. "notexample.com"
  // does not, because the suffix includes the dot, and neither does going from a subdomain up to
  // its parent.
  if (from.host == to.host) return true;
  const std::string suffix = "." + from.host;
  return to.host.size() > suffix.size() && to.host.compare(to.host.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

// Follows redirects until there is an answer to return. One deadline covers all hops: with 60
// seconds on the client and 10 on the request, the whole chain has 10.
Result<Response> Client::Do(const base::Context& ctx, Request req) const {
  std::optional<base::Clock::time_point> deadline;
  const auto now = base::Clock::now();
  if (opts_.timeout > base::Duration::zero()) deadline = now + opts_.timeout;
  if (req.timeout > base::Duration::zero() && (!deadline || now + req.timeout < *deadline)) deadline = now + req.timeout;
  const int64_t cap = req.max_body > 0 ? req.max_body : opts_.max_body;
  if (req.method.empty()) req.method = "GET";

  // hops is the number of redirects already followed. With max_redirects at 10, ten are followed
  // and the eleventh is an error.
  for (int hops = 0;; ++hops) {
    auto resp = opts_.transport->RoundTrip(ctx, req, deadline, cap);
    if (!resp) return resp;
    const int s = resp->status;
    const bool redirect = s == 301 || s == 302 || s == 303 || s == 307 || s == 308;
    std::string location = resp->Header("Location");
    // A redirect status without a Location header is handed to the caller as it is.
    if (!req.follow_redirects || !redirect || location.empty()) return resp;
    const std::string prefix = GoMethod(req.method) + " \"" + req.url + "\": ";
    if (hops >= opts_.max_redirects) {
      return base::Fail(Error(prefix + fmt::format("stopped after {} redirects", opts_.max_redirects), ErrorKind::kNetwork));
    }
    auto from = ParseURL(req.url);
    if (!from) return base::Fail(Error::Prefix(prefix, from.error()));
    auto next = ResolveReference(*from, location);
    if (!next) return base::Fail(Error::Prefix(prefix + "failed to parse Location header: ", next.error()));
    // A fragment is for the client's own use and is not sent to a server.
    next->fragment.clear();
    if (opts_.check_redirect) {
      if (auto st = opts_.check_redirect(*next, req, hops); !st) return base::Fail(Error::Prefix(prefix, st.error()));
    }
    Request follow = req;
    follow.url = next->String();
    // A POST answered with 301, 302 or 303 continues as a GET without its body or the headers
    // describing it. 307 and 308 repeat the method and body unchanged.
    if ((s == 301 || s == 302 || s == 303) && req.method != "GET" && req.method != "HEAD") {
      follow.method = "GET";
      follow.body.clear();
      DelHeader(follow.headers, "Content-Type");
      DelHeader(follow.headers, "Content-Length");
    }
    // The stripped request replaces req, so credentials dropped on a foreign host do not come back
    // if a later hop returns to the first one.
    if (!KeepsSensitiveHeaders(*from, *next)) {
      DelHeader(follow.headers, "Authorization");
      DelHeader(follow.headers, "Www-Authenticate");
      DelHeader(follow.headers, "Cookie");
      DelHeader(follow.headers, "Cookie2");
    }
    req = std::move(follow);
  }
}

Result<Response> Client::Get(const base::Context& ctx, const std::string& url) const {
  Request r;
  r.url = url;
  return Do(ctx, std::move(r));
}

std::shared_ptr<Client> NewClient(base::Duration timeout) {
  ClientOptions o;
  o.timeout = timeout;
  return std::make_shared<Client>(std::move(o));
}

// Builds its own guarded transport instead of using the shared one. Because Do sends each hop
// through RoundTrip, redirect targets are held to the same address rules.
GuardedClient NewGuardedClient(base::Duration timeout, GuardOptions g) {
  TransportOptions t;
  t.guarded = true;
  t.address_allowed = std::move(g.address_allowed);
  t.resolver = std::move(g.resolver);
  t.proxy = std::move(g.proxy);
  t.refuse_mixed_names = g.refuse_mixed_names;
  ClientOptions o;
  o.timeout = timeout;
  o.max_body = g.max_body;
  o.check_redirect = std::move(g.check_redirect);
  o.max_redirects = g.max_redirects;
  o.transport = Transport::New(std::move(t));
  return GuardedClient(std::make_shared<Client>(std::move(o)));
}

// The context is checked only before the lookup; getaddrinfo blocks until it is done.
Result<std::vector<std::string>> SystemResolve(const base::Context& ctx, const std::string& host) {
  if (auto e = ctx.Err()) return base::Fail(*e);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Asking for one socket type avoids getting each address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) return base::Fail(Error(gai_strerror(rc), ErrorKind::kNetwork));
  std::vector<std::string> out;
  for (addrinfo* a = res; a; a = a->ai_next) {
    if (auto ip = FromSockaddr(a->ai_addr)) {
      std::string t = ip->String();
      // Drops repeated addresses and keeps the resolver's order.
      if (std::find(out.begin(), out.end(), t) == out.end()) out.push_back(std::move(t));
    }
  }
  freeaddrinfo(res);
  return out;
}

// Makes at most two attempts. make is called afresh for each, since Do consumes the request, and
// it must build one that may be sent twice: a reset does not show whether the server acted on the
// first. An error from make ends the call at once.
Result<Response> DoWithRetry(const base::Context& ctx, std::shared_ptr<Client> client,
                             const std::function<Result<Request>()>& make) {
  if (!client) client = NewClient(std::chrono::seconds(60));
  std::optional<Error> last;
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto req = make();
    if (!req) return base::Fail(req.error());
    auto resp = client->Do(ctx, std::move(*req));
    if (resp) return resp;
    last = resp.error();
    if (attempt > 0 || ctx.Done() || !IsTransientReset(*last)) break;
    // Other idle connections may have been broken by the same event, so they are closed and the
    // second attempt dials anew.
    client->transport()->CloseIdleConnections();
    // Sleep returns false when the context ends during the pause; that end is reported, not the
    // earlier reset.
    if (!base::Sleep(ctx, std::chrono::milliseconds(200))) {
      return base::Fail(ctx.Err().value_or(base::CancelledError()));
    }
  }
  return base::Fail(*last);
}

// The caller's own cancellation or deadline is ruled out first. Then come the reset flag, exact
// EOF messages along the chain of causes, and finally known phrases in the text.
bool IsTransientReset(const Error& err) {
  if (err.Is(ErrorKind::kCancelled) || err.Is(ErrorKind::kDeadlineExceeded)) return false;
  if (const auto* te = err.As<TransportError>(); te && te->reset) return true;
  for (const Error* e = &err; e; e = e->cause()) {
    if (e->message() == "EOF" || e->message() == "unexpected EOF") return true;
  }
  const std::string lower = LowerASCII(err.message());
  // The message is lower-cased before the search, so each phrase here must be in lower case to
  // match.
  static const char* phrases[] = {"forcibly closed by the remote host", "connection reset by peer", "wsarecv",
                                  "wsasend", "unexpected eof", "broken pipe", "use of closed network connection",
                                  "tls: handshake failure"};
  for (const char* p : phrases) {
    if (lower.find(p) != std::string::npos) return true;
  }
  return false;
}

// Unlike IsTransientReset this does not rule out an expired deadline, since a connect that timed
// out also means the host was not reached. Failed lookups count too.
bool IsUnreachable(const Error& err) {
  if (err.Is(ErrorKind::kCancelled)) return false;
  const auto* te = err.As<TransportError>();
  return te && te->unreachable;
}

}  // namespace velmora::netutil
