#include "http/reverse_proxy.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "base/strings.h"

namespace velmora::http {

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kConnectTimeout = std::chrono::seconds(5);
constexpr auto kWriteTimeout = std::chrono::seconds(60);
// Silence allowed between two pieces of the answer (a plugin may think for a while).
constexpr auto kReadTimeout = std::chrono::seconds(300);
// Idle connections older than this are not reused: the sidecar closes them after 5 s.
constexpr auto kIdleLimit = std::chrono::seconds(4);
constexpr size_t kMaxHead = 64 * 1024;
constexpr size_t kReadSize = 64 * 1024;
// A body of known length up to this size is read whole and sent with its length; larger ones
// and bodies of unknown length stream.
constexpr uint64_t kWholeBody = uint64_t{8} << 20;

// True when the comma-separated list carries the token (case-insensitive).
bool hasToken(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    size_t comma = list.find(',');
    if (base::EqualFold(base::TrimSpace(list.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

// One connection to the target, with what was read from it but not used yet.
struct Conn {
  int fd = -1;
  std::string buf;
  size_t pos = 0;  // start of the unused bytes in buf
  bool reused = false;
  Clock::time_point idleSince;

  Conn() = default;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  ~Conn() {
    if (fd >= 0) ::close(fd);
  }
  std::string_view pending() const { return std::string_view(buf).substr(pos); }
  void consume(size_t n) {
    pos += n;
    if (pos == buf.size()) {
      buf.clear();
      pos = 0;
    }
  }
};

enum class Wait { kReady, kTimeout, kCancelled, kFailed };

// Waits until fd is ready for events, the context is done or the deadline passes.
Wait waitFor(int fd, short events, const base::Context& ctx, Clock::time_point deadline) {
  pollfd p{fd, events, 0};
  for (;;) {
    if (ctx.Done()) return Wait::kCancelled;
    auto now = Clock::now();
    if (now >= deadline) return Wait::kTimeout;
    auto slice = std::min<Clock::duration>(deadline - now, std::chrono::milliseconds(100));
    int ms = int(std::chrono::ceil<std::chrono::milliseconds>(slice).count());
    int n = ::poll(&p, 1, ms);
    if (n > 0) return Wait::kReady;
    if (n < 0 && errno != EINTR) return Wait::kFailed;
  }
}

std::unique_ptr<Conn> dial(const std::string& host, int port, const base::Context& ctx) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* list = nullptr;
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list) != 0) return nullptr;
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(list, ::freeaddrinfo);
  const auto deadline = Clock::now() + kConnectTimeout;
  for (addrinfo* a = list; a; a = a->ai_next) {
    auto c = std::make_unique<Conn>();
    c->fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (c->fd < 0) continue;
    int one = 1;
    ::setsockopt(c->fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (::connect(c->fd, a->ai_addr, a->ai_addrlen) != 0) {
      if (errno != EINPROGRESS) continue;
      if (waitFor(c->fd, POLLOUT, ctx, deadline) != Wait::kReady) continue;
      int err = 0;
      socklen_t len = sizeof err;
      if (::getsockopt(c->fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) continue;
    }
    return c;
  }
  return nullptr;
}

// Idle keep-alive connections per target, so that a call does not pay for a new connection.
class ConnCache {
 public:
  std::unique_ptr<Conn> Take(const std::string& key) {
    std::lock_guard<std::mutex> l(mu_);
    auto& list = idle_[key];
    while (!list.empty()) {
      auto c = std::move(list.back());
      list.pop_back();
      if (Clock::now() - c->idleSince > kIdleLimit) continue;
      // An idle connection with something to read was closed (or spoke out of turn).
      pollfd p{c->fd, POLLIN, 0};
      if (::poll(&p, 1, 0) != 0) continue;
      c->reused = true;
      return c;
    }
    return nullptr;
  }
  void Give(const std::string& key, std::unique_ptr<Conn> c) {
    if (!c->pending().empty()) return;  // bytes past the answer: the connection is out of step
    c->idleSince = Clock::now();
    std::lock_guard<std::mutex> l(mu_);
    auto& list = idle_[key];
    if (list.size() < 16) list.push_back(std::move(c));
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::vector<std::unique_ptr<Conn>>, std::less<>> idle_;
};

ConnCache& conns() {
  static ConnCache* cache = new ConnCache();  // never destroyed: calls may still run at exit
  return *cache;
}

bool sendAll(Conn& c, std::string_view data, const base::Context& ctx) {
  while (!data.empty()) {
    ssize_t n = ::send(c.fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n > 0) {
      data.remove_prefix(size_t(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (waitFor(c.fd, POLLOUT, ctx, Clock::now() + kWriteTimeout) != Wait::kReady) return false;
      continue;
    }
    return false;
  }
  return true;
}

// kReset: the target dropped the connection; kError: a timeout, a cancelled call or another fault.
enum class Fill { kData, kEOF, kReset, kError };

// Reads more of the answer into c.buf.
Fill fill(Conn& c, const base::Context& ctx) {
  for (;;) {
    size_t old = c.buf.size();
    c.buf.resize(old + kReadSize);
    ssize_t n = ::recv(c.fd, c.buf.data() + old, kReadSize, 0);
    c.buf.resize(old + size_t(n > 0 ? n : 0));
    if (n > 0) return Fill::kData;
    if (n == 0) return Fill::kEOF;
    if (errno == EINTR) continue;
    if (errno == ECONNRESET || errno == EPIPE) return Fill::kReset;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Fill::kError;
    if (waitFor(c.fd, POLLIN, ctx, Clock::now() + kReadTimeout) != Wait::kReady) return Fill::kError;
  }
}

struct Head {
  int status = 0;
  bool http11 = true;
  std::vector<std::pair<std::string, std::string>> fields;

  std::string_view get(std::string_view name) const {
    for (const auto& [k, v] : fields) {
      if (base::EqualFold(k, name)) return v;
    }
    return {};
  }
};

// Parses a status line and fields (without the blank line that ends them).
bool parseHead(std::string_view text, Head& h) {
  size_t eol = text.find("\r\n");
  std::string_view line = text.substr(0, eol);
  if (line.size() < 12 || line.substr(0, 5) != "HTTP/" || line[8] != ' ') return false;
  h.http11 = line.substr(5, 3) != "1.0";
  auto [p, ec] = std::from_chars(line.data() + 9, line.data() + 12, h.status);
  if (ec != std::errc() || p != line.data() + 12 || h.status < 100 || h.status > 999) return false;
  h.fields.clear();
  while (eol != std::string_view::npos) {
    text.remove_prefix(eol + 2);
    eol = text.find("\r\n");
    line = text.substr(0, eol);
    if (line.empty()) break;
    size_t colon = line.find(':');
    if (colon == 0 || colon == std::string_view::npos || line[0] == ' ' || line[0] == '\t') return false;
    std::string_view name = line.substr(0, colon), value = base::TrimSpace(line.substr(colon + 1));
    if (name.find_first_of(" \t") != std::string_view::npos) return false;
    h.fields.emplace_back(std::string(name), std::string(value));
  }
  return true;
}

enum class HeadResult { kOK, kNothing, kBad };

// Reads the answer's head, skipping interim 1xx answers. kNothing: the connection ended before
// a single byte of an answer arrived (an idle connection the target had just closed).
HeadResult readHead(Conn& c, const base::Context& ctx, Head& h) {
  bool any = false;
  for (;;) {
    size_t end = c.pending().find("\r\n\r\n");
    if (end == std::string_view::npos) {
      if (c.pending().size() > kMaxHead) return HeadResult::kBad;
      Fill f = fill(c, ctx);
      if (f == Fill::kData) {
        any = true;
        continue;
      }
      return !any && (f == Fill::kEOF || f == Fill::kReset) ? HeadResult::kNothing : HeadResult::kBad;
    }
    if (!parseHead(c.pending().substr(0, end + 2), h)) return HeadResult::kBad;
    c.consume(end + 4);
    if (h.status >= 100 && h.status < 200 && h.status != 101) continue;
    return HeadResult::kOK;
  }
}

// The answer's body as it arrives: by its length, in chunks, or up to the end of the connection.
class Body {
 public:
  enum class Kind { kNone, kLength, kChunked, kUntilClose };

  Body(std::unique_ptr<Conn> c, Kind kind, uint64_t length) : c_(std::move(c)), kind_(kind), left_(length) {
    if (kind_ == Kind::kNone || (kind_ == Kind::kLength && left_ == 0)) finished_ = true;
  }

  // Next piece of the body; false at its end (Finished()) or on a failure.
  bool Next(const base::Context& ctx, std::string& out) {
    out.clear();
    while (!finished_ && !failed_) {
      if (kind_ == Kind::kChunked && !inChunk_) {
        chunkHeader(ctx);
        continue;
      }
      std::string_view avail = c_->pending();
      if (avail.empty()) {
        Fill f = fill(*c_, ctx);
        if (f == Fill::kEOF && kind_ == Kind::kUntilClose) {
          finished_ = true;
          return false;
        }
        if (f != Fill::kData) failed_ = true;
        continue;
      }
      size_t n = avail.size();
      if (kind_ != Kind::kUntilClose) n = size_t(std::min<uint64_t>(n, left_));
      out.assign(avail.substr(0, n));
      c_->consume(n);
      if (kind_ != Kind::kUntilClose) left_ -= n;
      if (kind_ == Kind::kLength && left_ == 0) finished_ = true;
      if (kind_ == Kind::kChunked && left_ == 0) {
        inChunk_ = false;
        needCRLF_ = true;
      }
      return true;
    }
    return false;
  }

  bool Finished() const { return finished_; }
  // The connection, once the body was read to its end and can carry another call.
  std::unique_ptr<Conn> Release() { return finished_ && kind_ != Kind::kUntilClose ? std::move(c_) : nullptr; }

 private:
  // Reads one line (without CRLF) of the chunk framing; false while more bytes are needed.
  bool line(const base::Context& ctx, std::string& out) {
    size_t eol = c_->pending().find("\r\n");
    if (eol == std::string_view::npos) {
      if (c_->pending().size() > 4096 || fill(*c_, ctx) != Fill::kData) failed_ = true;
      return false;
    }
    out.assign(c_->pending().substr(0, eol));
    c_->consume(eol + 2);
    return true;
  }

  bool chunkHeader(const base::Context& ctx) {
    std::string l;
    if (needCRLF_) {
      if (!line(ctx, l)) return false;
      if (!l.empty()) {
        failed_ = true;
        return false;
      }
      needCRLF_ = false;
    }
    if (trailers_) {
      if (!line(ctx, l)) return false;
      if (l.empty()) finished_ = true;
      return true;
    }
    if (!line(ctx, l)) return false;
    std::string_view size = l;
    if (auto semi = size.find(';'); semi != std::string_view::npos) size = size.substr(0, semi);
    while (!size.empty() && (size.back() == ' ' || size.back() == '\t')) size.remove_suffix(1);
    uint64_t n = 0;
    auto [p, ec] = std::from_chars(size.data(), size.data() + size.size(), n, 16);
    if (size.empty() || ec != std::errc() || p != size.data() + size.size()) {
      failed_ = true;
      return false;
    }
    if (n == 0) {
      trailers_ = true;
      return true;
    }
    left_ = n;
    inChunk_ = true;
    return true;
  }

  std::unique_ptr<Conn> c_;
  Kind kind_;
  uint64_t left_ = 0;
  bool finished_ = false;
  bool failed_ = false;
  bool inChunk_ = false;
  bool needCRLF_ = false;
  bool trailers_ = false;
};

bool safeField(std::string_view s) { return s.find_first_of("\r\n") == std::string_view::npos; }

}  // namespace

bool IsHopByHop(std::string_view name) {
  static const char* const kHop[] = {"Connection", "Proxy-Connection", "Keep-Alive", "Proxy-Authenticate",
                                     "Proxy-Authorization", "Te", "Trailer", "Transfer-Encoding", "Upgrade"};
  for (const char* h : kHop) {
    if (base::EqualFold(name, h)) return true;
  }
  return false;
}

SingleHostReverseProxy::SingleHostReverseProxy(std::string target, std::function<void(Headers&)> rewrite)
    : rewrite_(std::move(rewrite)) {
  std::string_view t = target;
  if (t.substr(0, 7) == "http://") t.remove_prefix(7);
  if (auto slash = t.find('/'); slash != std::string_view::npos) t = t.substr(0, slash);
  auto colon = t.rfind(':');
  if (colon != std::string_view::npos && t.find(']', colon) == std::string_view::npos) {
    host_ = std::string(t.substr(0, colon));
    port_ = std::atoi(std::string(t.substr(colon + 1)).c_str());
  } else {
    host_ = std::string(t);
  }
  if (host_.size() > 1 && host_.front() == '[' && host_.back() == ']') host_ = host_.substr(1, host_.size() - 2);
}

void SingleHostReverseProxy::ServeHTTP(ResponseWriter& w, Request& r) const {
  Headers out;
  for (const auto& [k, v] : r.headers.All()) {
    if (!IsHopByHop(k) && !base::EqualFold(k, "Content-Length")) out.Add(k, v);
  }
  if (rewrite_) rewrite_(out);
  std::string head = r.method + " " + (r.target.empty() ? "/" : r.target) + " HTTP/1.1\r\n";
  bool host = false;
  for (const auto& [k, v] : out.All()) {
    if (!safeField(k) || !safeField(v)) continue;
    host = host || base::EqualFold(k, "Host");
    head.append(k).append(": ").append(v).append("\r\n");
  }
  if (!host) head.append("Host: ").append(host_).append(":").append(std::to_string(port_)).append("\r\n");
  if (!r.body.empty() || r.method == "POST" || r.method == "PUT" || r.method == "PATCH") {
    head.append("Content-Length: ").append(std::to_string(r.body.size())).append("\r\n");
  }
  head.append("\r\n");
  const bool bodyApart = r.body.size() > 64 * 1024;  // a small body goes out with the head
  if (!bodyApart) head.append(r.body);

  const std::string key = host_ + ":" + std::to_string(port_);
  std::unique_ptr<Conn> c;
  Head h;
  // A kept connection the target closed meanwhile fails before any answer: the call is made once
  // more on a new connection.
  for (int attempt = 0;; ++attempt) {
    c = attempt == 0 ? conns().Take(key) : nullptr;
    if (!c) c = dial(host_, port_, r.ctx);
    if (!c) {
      if (!r.ctx.Done()) w.WriteHeader(502);
      return;
    }
    const bool reused = c->reused;
    bool sent = sendAll(*c, head, r.ctx) && (!bodyApart || sendAll(*c, r.body, r.ctx));
    HeadResult got = sent ? readHead(*c, r.ctx, h) : HeadResult::kNothing;
    if (got == HeadResult::kOK) break;
    if (r.ctx.Done()) return;
    if (got == HeadResult::kNothing && reused && attempt == 0) continue;
    w.WriteHeader(502);
    return;
  }

  Body::Kind kind = Body::Kind::kUntilClose;
  uint64_t length = 0;
  const bool bodyless = r.method == "HEAD" || h.status == 204 || h.status == 304 || (h.status >= 100 && h.status < 200);
  std::string_view te = h.get("Transfer-Encoding"), cl = h.get("Content-Length");
  if (bodyless) {
    kind = Body::Kind::kNone;
  } else if (!te.empty()) {
    if (!hasToken(te, "chunked")) {
      w.WriteHeader(502);
      return;
    }
    kind = Body::Kind::kChunked;
  } else if (!cl.empty()) {
    auto [p, ec] = std::from_chars(cl.data(), cl.data() + cl.size(), length);
    if (ec != std::errc() || p != cl.data() + cl.size()) {
      w.WriteHeader(502);
      return;
    }
    kind = Body::Kind::kLength;
  }
  const bool keep = h.http11 ? !hasToken(h.get("Connection"), "close") : hasToken(h.get("Connection"), "keep-alive");

  auto answer = [&w, &h] {
    for (const auto& [k, v] : h.fields) {
      if (!IsHopByHop(k) && !base::EqualFold(k, "Content-Length")) w.Header().Add(k, v);
    }
    w.WriteHeader(h.status);
  };
  auto body = std::make_shared<Body>(std::move(c), kind, length);
  auto giveBack = [key, keep](Body& b) {
    if (!keep) return;
    if (auto conn = b.Release()) conns().Give(key, std::move(conn));
  };

  const bool whole = kind == Body::Kind::kNone || (kind == Body::Kind::kLength && length <= kWholeBody);
  if (whole || !w.CanStream()) {
    std::string all, piece;
    if (kind == Body::Kind::kLength) all.reserve(size_t(length));
    while (body->Next(r.ctx, piece)) all += piece;
    if (!body->Finished()) {
      if (!r.ctx.Done()) w.WriteHeader(502);
      return;
    }
    giveBack(*body);
    answer();
    if (!bodyless) w.Write(all);
    return;
  }
  answer();
  w.Stream(
      [body, giveBack](StreamSink& sink) {
        std::string piece;
        while (body->Next(sink.Context(), piece)) {
          if (!sink.Write(piece)) return;
        }
        giveBack(*body);
      },
      kind == Body::Kind::kLength ? int64_t(length) : -1);
}

}  // namespace velmora::http
