#include "dshbridge/channel.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <charconv>
#include <chrono>
#include <cstring>

#include "base/strings.h"
#include "http/reverse_proxy.h"

namespace velmora::dshbridge {

using Clock = std::chrono::steady_clock;

namespace {

enum Frame : uint8_t { kRequest = 1, kWhole = 2, kHead = 3, kPiece = 4, kEnd = 5, kHTTP = 6 };

constexpr auto kWriteTimeout = std::chrono::seconds(60);
// Silence allowed between two pieces of an answer (a plugin may think for a while).
constexpr auto kReadTimeout = std::chrono::seconds(300);
constexpr size_t kMaxIdle = 256;
constexpr size_t kReadSize = 64 * 1024;
// While few requests are in flight, a call polls for its answer this long before it sleeps: a
// small plugin answer arrives within it, and the thread that waits need not be woken up again,
// which on a busy machine costs more than the answer itself. Not while the recent answers took
// longer: polling through a plugin's thinking would only burn the CPU.
constexpr auto kSpin = std::chrono::microseconds(150);
constexpr int kSpinBelow = 3;

void putU16(std::string& out, size_t v) {
  out.push_back(char(v & 0xff));
  out.push_back(char((v >> 8) & 0xff));
}
void putU32(std::string& out, size_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(char((v >> (8 * i)) & 0xff));
}
uint32_t getU32(const char* p) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return uint32_t(u[0]) | uint32_t(u[1]) << 8 | uint32_t(u[2]) << 16 | uint32_t(u[3]) << 24;
}
uint16_t getU16(const char* p) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return uint16_t(u[0] | u[1] << 8);
}

// Reads the status and fields at the start of a WHOLE or HEAD payload; returns the offset of
// what follows, 0 when the payload is malformed. Any status but 0 is passed on: the transport
// turns one that is no final answer into its own 502.
size_t parseHead(std::string_view p, int& status, std::vector<std::pair<std::string_view, std::string_view>>& fields) {
  if (p.size() < 4) return 0;
  status = getU16(p.data());
  size_t n = getU16(p.data() + 2), o = 4;
  fields.clear();
  for (size_t i = 0; i < n; ++i) {
    if (p.size() < o + 2) return 0;
    size_t nl = getU16(p.data() + o);
    o += 2;
    if (p.size() < o + nl + 4) return 0;
    std::string_view name = p.substr(o, nl);
    o += nl;
    size_t vl = getU32(p.data() + o);
    o += 4;
    if (p.size() < o + vl) return 0;
    fields.emplace_back(name, p.substr(o, vl));
    o += vl;
  }
  return status != 0 ? o : 0;
}

}  // namespace

// One kept connection, already switched to frames, with what was read but not used yet.
struct Channel::Conn {
  int fd = -1;
  bool reused = false;
  std::unique_ptr<char[]> buf{new char[kReadSize]};
  size_t start = 0, end = 0;

  Conn() = default;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  ~Conn() {
    if (fd >= 0) ::close(fd);
  }
  size_t buffered() const { return end - start; }

  enum class Wait { kReady, kTimeout, kCancelled, kFailed };
  Wait wait(short events, const base::Context& ctx, Clock::time_point deadline, Clock::duration spin = {}) const {
    pollfd p{fd, events, 0};
    if (spin > Clock::duration::zero()) {
      const auto until = Clock::now() + spin;
      do {
        if (::poll(&p, 1, 0) > 0) return Wait::kReady;
      } while (Clock::now() < until);
    }
    for (;;) {
      if (ctx.Done()) return Wait::kCancelled;
      auto now = Clock::now();
      if (now >= deadline) return Wait::kTimeout;
      auto slice = std::min<Clock::duration>(deadline - now, std::chrono::milliseconds(100));
      int n = ::poll(&p, 1, int(std::chrono::ceil<std::chrono::milliseconds>(slice).count()));
      if (n > 0) return Wait::kReady;
      if (n < 0 && errno != EINTR) return Wait::kFailed;
    }
  }

  bool sendAll(std::string_view data, const base::Context& ctx) const {
    while (!data.empty()) {
      ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n > 0) {
        data.remove_prefix(size_t(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (wait(POLLOUT, ctx, Clock::now() + kWriteTimeout) != Wait::kReady) return false;
        continue;
      }
      return false;
    }
    return true;
  }

  // Reads more into buf; false at the end of the stream, on a failure, a timeout or a cancel.
  // awaited: nothing can be here yet (an answer just asked for), so the wait comes first, with
  // spin of it polling.
  bool fill(const base::Context& ctx, bool& eof, bool awaited = false, Clock::duration spin = {}) {
    if (start == end) start = end = 0;
    if (end == kReadSize) {
      std::memmove(buf.get(), buf.get() + start, end - start);
      end -= start;
      start = 0;
    }
    if (awaited && wait(POLLIN, ctx, Clock::now() + kReadTimeout, spin) != Wait::kReady) return false;
    for (;;) {
      ssize_t n = ::recv(fd, buf.get() + end, kReadSize - end, 0);
      if (n > 0) {
        end += size_t(n);
        return true;
      }
      if (n == 0) {
        eof = true;
        return false;
      }
      if (errno == EINTR) continue;
      if (errno == ECONNRESET || errno == EPIPE) {
        eof = true;
        return false;
      }
      if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
      if (wait(POLLIN, ctx, Clock::now() + kReadTimeout) != Wait::kReady) return false;
    }
  }

  // Copies n bytes into dst, from the buffer first and then straight from the socket.
  bool readExact(char* dst, size_t n, const base::Context& ctx, bool& eof) {
    size_t have = std::min(n, buffered());
    std::memcpy(dst, buf.get() + start, have);
    start += have;
    size_t got = have;
    while (got < n) {
      if (n - got >= kReadSize / 2) {
        ssize_t k = ::recv(fd, dst + got, n - got, 0);
        if (k > 0) {
          got += size_t(k);
          continue;
        }
        if (k == 0) {
          eof = true;
          return false;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
        if (wait(POLLIN, ctx, Clock::now() + kReadTimeout) != Wait::kReady) return false;
        continue;
      }
      if (!fill(ctx, eof)) return false;
      size_t k = std::min(n - got, buffered());
      std::memcpy(dst + got, buf.get() + start, k);
      start += k;
      got += k;
    }
    return true;
  }

  // The next frame's type and payload. eof: the connection ended before the frame began.
  // awaited, spin: as for fill, for the first read.
  bool readFrame(uint8_t& type, std::string& payload, const base::Context& ctx, bool& eofFirst, bool awaited = false,
                 Clock::duration spin = {}) {
    bool eof = false;
    while (buffered() < 5) {
      if (!fill(ctx, eof, awaited, spin)) {
        eofFirst = eof && buffered() == 0;
        return false;
      }
      awaited = false;
      spin = {};
    }
    uint32_t len = getU32(buf.get() + start);
    type = uint8_t(buf[start + 4]);
    start += 5;
    if (len > kMaxFrame) return false;
    // The payload grows as its bytes arrive: a length alone never reserves memory.
    payload.clear();
    while (payload.size() < len) {
      size_t at = payload.size();
      payload.resize(at + std::min<size_t>(len - at, std::max<size_t>(kReadSize, at)));
      if (!readExact(payload.data() + at, payload.size() - at, ctx, eof)) return false;
    }
    return true;
  }
};

Channel::Channel(std::string socketPath, pid_t peer, std::string secret)
    : socketPath_(std::move(socketPath)), secret_(std::move(secret)), peer_(peer) {}

Channel::~Channel() = default;

size_t Channel::IdleConnections() const {
  std::lock_guard<std::mutex> l(mu_);
  return idle_.size();
}

std::unique_ptr<Channel::Conn> Channel::takeIdle() {
  std::lock_guard<std::mutex> l(mu_);
  while (!idle_.empty()) {
    auto c = std::move(idle_.back());
    idle_.pop_back();
    // An idle connection with something to read was closed (or spoke out of turn).
    pollfd p{c->fd, POLLIN, 0};
    if (::poll(&p, 1, 0) != 0) continue;
    c->reused = true;
    return c;
  }
  return nullptr;
}

void Channel::noteAnswer(Clock::duration took) {
  // A moving average over the last few answers, each counted as at most a few spins, so that one
  // slow answer among quick ones stops the spinning only for a call or two. A lost update
  // between two calls does no harm.
  const int64_t cap = std::chrono::duration_cast<std::chrono::nanoseconds>(8 * kSpin).count();
  const int64_t ns = std::min<int64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(took).count(), cap);
  const int64_t avg = answerNs_.load(std::memory_order_relaxed);
  answerNs_.store(avg + (ns - avg) / 8, std::memory_order_relaxed);
}

void Channel::giveBack(std::unique_ptr<Conn> c) {
  if (c->buffered() != 0) return;  // bytes past the answer: out of step
  std::lock_guard<std::mutex> l(mu_);
  if (idle_.size() < kMaxIdle) idle_.push_back(std::move(c));
}

namespace {

// A connected non-blocking stream socket to the sidecar, or -1. The peer must be this user and
// the sidecar's process: whatever else holds the name never sees the secret.
int connectLocal(const std::string& path, pid_t peer) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() + 1 > sizeof addr.sun_path) return -1;
  std::memcpy(addr.sun_path, path.data(), path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // A local stream connects at once or not at all (EAGAIN: the backlog is full).
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), socklen_t(offsetof(sockaddr_un, sun_path) + path.size() + 1)) != 0 ||
      ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::geteuid() || cred.pid != peer) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

std::unique_ptr<Channel::Conn> Channel::open(const base::Context& ctx) {
  auto c = std::make_unique<Conn>();
  c->fd = connectLocal(socketPath_, peer_);
  if (c->fd < 0) return nullptr;
  std::string hello = "GET /__bridge/channel HTTP/1.1\r\nHost: localhost\r\nConnection: Upgrade\r\nUpgrade: velmora-bridge\r\nX-Bridge-Secret: " +
                      secret_ + "\r\n\r\n";
  if (!c->sendAll(hello, ctx)) return nullptr;
  // The answer's head; frames may follow it only once we send a request, so nothing is past it.
  for (;;) {
    std::string_view got(c->buf.get() + c->start, c->buffered());
    size_t endHead = got.find("\r\n\r\n");
    if (endHead != std::string_view::npos) {
      if (got.substr(0, 13) != "HTTP/1.1 101 ") return nullptr;
      c->start += endHead + 4;
      return c;
    }
    bool eof = false;
    if (c->buffered() >= kReadSize || !c->fill(ctx, eof)) return nullptr;
  }
}

Channel::Result Channel::Serve(http::ResponseWriter& w, http::Request& r) {
  std::string frame;
  frame.reserve(512 + std::min<size_t>(r.body.size(), 64 * 1024));
  frame.append(5, '\0');
  const std::string& target = r.target.empty() ? std::string("/") : r.target;
  frame.push_back(char(std::min<size_t>(r.method.size(), 255)));
  frame.append(r.method, 0, 255);
  putU32(frame, target.size());
  frame.append(target);
  size_t countAt = frame.size(), count = 0;
  putU16(frame, 0);
  for (const auto& [k, v] : r.headers.All()) {
    if (http::IsHopByHop(k) || base::EqualFold(k, "Content-Length") || base::EqualFold(k, "X-Bridge-Secret")) continue;
    if (k.size() > 0xffff || count == 0xffff) continue;
    putU16(frame, k.size());
    frame.append(k);
    putU32(frame, v.size());
    frame.append(v);
    ++count;
  }
  frame[countAt] = char(count & 0xff);
  frame[countAt + 1] = char(count >> 8);
  // A small body goes out with the rest of the frame; a large one is sent from where it is.
  const bool bodyApart = r.body.size() > 64 * 1024;
  if (!bodyApart) frame.append(r.body);
  const size_t payload = frame.size() - 5 + (bodyApart ? r.body.size() : 0);
  for (int i = 0; i < 4; ++i) frame[size_t(i)] = char((payload >> (8 * i)) & 0xff);
  frame[4] = char(kRequest);

  struct Inflight {
    std::atomic<int>& n;
    int before;
    explicit Inflight(std::atomic<int>& count) : n(count), before(count.fetch_add(1)) {}
    ~Inflight() { n.fetch_sub(1); }
  } inflight(inflight_);
  Clock::duration spin{};
  if (inflight.before + 1 < kSpinBelow) {
    if (std::chrono::nanoseconds(answerNs_.load(std::memory_order_relaxed)) <= kSpin) spin = kSpin;
  }

  std::unique_ptr<Conn> c;
  uint8_t type = 0;
  std::string p;
  // A kept connection the sidecar closed meanwhile fails before any answer: the call is made
  // once more on a new connection.
  for (int attempt = 0;; ++attempt) {
    c = attempt == 0 ? takeIdle() : nullptr;
    if (!c) {
      c = open(r.ctx);
      if (!c) {
        if (attempt == 0) return Result::kUnavailable;
        if (!r.ctx.Done()) w.WriteHeader(502);
        return Result::kServed;
      }
    }
    const bool reused = c->reused;
    bool eofFirst = false;
    bool ok = c->sendAll(frame, r.ctx) && (!bodyApart || c->sendAll(r.body, r.ctx));
    const auto sent = Clock::now();
    ok = ok && c->readFrame(type, p, r.ctx, eofFirst, true, spin);
    if (ok) {
      noteAnswer(Clock::now() - sent);
      break;
    }
    if (r.ctx.Done()) return Result::kServed;
    if (reused && attempt == 0 && eofFirst) continue;
    w.WriteHeader(502);
    return Result::kServed;
  }

  if (type == kHTTP) {
    giveBack(std::move(c));
    return Result::kUseHTTP;
  }
  if (type != kWhole && type != kHead) {
    w.WriteHeader(502);
    return Result::kServed;
  }
  int status = 0;
  std::vector<std::pair<std::string_view, std::string_view>> fields;
  size_t bodyAt = parseHead(p, status, fields);
  if (!bodyAt) {
    w.WriteHeader(502);
    return Result::kServed;
  }
  int64_t length = -1;
  for (const auto& [k, v] : fields) {
    if (base::EqualFold(k, "Content-Length")) {
      int64_t n = 0;
      auto [q, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
      if (ec == std::errc() && q == v.data() + v.size() && n >= 0) length = n;
      continue;
    }
    if (!http::IsHopByHop(k)) w.Header().Add(k, v);
  }
  if (type == kWhole) {
    giveBack(std::move(c));
    // An answer to HEAD has no body but the length its GET would have.
    if (r.method == "HEAD" && length >= 0 && bodyAt == p.size()) w.Header().Set("Content-Length", std::to_string(length));
    w.WriteHeader(status);
    if (bodyAt < p.size()) w.Write(std::string_view(p).substr(bodyAt));
    return Result::kServed;
  }

  // Pieces follow until END.
  auto self = shared_from_this();
  auto conn = std::shared_ptr<Conn>(c.release());
  auto pump = [self, conn](const base::Context& ctx, const std::function<bool(std::string_view)>& out) {
    std::string piece;
    uint8_t t = 0;
    for (;;) {
      bool eofFirst = false;
      if (!conn->readFrame(t, piece, ctx, eofFirst)) return false;
      if (t == kEnd) return true;
      if (t != kPiece || !out(piece)) return false;
    }
  };
  auto keep = [self, conn] {
    auto own = std::make_unique<Conn>();
    std::swap(own->fd, conn->fd);
    own->buf.swap(conn->buf);
    own->start = conn->start;
    own->end = conn->end;
    self->giveBack(std::move(own));
  };
  auto drop = [conn] {
    if (conn->fd >= 0) ::close(conn->fd);
    conn->fd = -1;
  };
  if (!w.CanStream()) {
    std::string all;
    bool done = pump(r.ctx, [&all](std::string_view s) {
      all.append(s);
      return true;
    });
    if (!done) {
      if (!r.ctx.Done()) w.WriteHeader(502);
      return Result::kServed;
    }
    keep();
    w.WriteHeader(status);
    w.Write(all);
    return Result::kServed;
  }
  w.WriteHeader(status);
  w.Stream(
      [pump, keep, drop](http::StreamSink& sink) {
        // The client gone, or the sidecar failed: the connection closes, which ends the
        // plugin's request.
        if (pump(sink.Context(), [&sink](std::string_view s) { return sink.Write(s); })) {
          keep();
        } else {
          drop();
        }
      },
      length);
  return Result::kServed;
}

}  // namespace velmora::dshbridge
