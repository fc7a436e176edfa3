// The transport: our own acceptor reads each request head and body, cpp-httplib parses the head
// it is handed and writes the answer; everything else (routing, ranges, compression choices,
// streaming) is ours. This is the only file that includes httplib.h.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <unordered_map>

#include "base/log.h"
#include "http/byte_budget.h"
#include "http/framing.h"
#include "http/http.h"
#include "http/peer_watch.h"
#include "http/worker_pool.h"
#include "platform/tcp_owner.h"

namespace velmora::http {

namespace {

using Clock = std::chrono::steady_clock;
// Connections in one class (idle, unfinished head, unfinished body, refused), oldest progress
// first: the order in which they are given up when room runs out.
using Order = std::set<std::pair<Clock::time_point, int>>;

// How long a worker waits on its kept connection for the next request before handing it back:
// long enough for a busy client to send it (a hand-over costs the acceptor a wake-up and a worker
// another), short enough that idle connections do not keep workers.
constexpr int kLingerMs = 50;
// The first part of that wait polls without sleeping, for at most this many workers at once.
constexpr auto kSpin = std::chrono::microseconds(100);
constexpr int kSpinBelow = 2;
// Only for a client whose last next request came within this: one that takes longer (a large
// answer to read, other work between requests) would have the spin wasted each time. Well above
// the spin, so that a client that is late once under load does not lose it.
constexpr auto kQuickClient = std::chrono::milliseconds(1);
// What the acceptor reads from one connection before it turns to the others.
constexpr size_t kReadTurn = size_t{1} << 20;
// A refused request may go on sending this much (the largest body any route takes, twice); it is
// read and dropped so that the refusal reaches the client instead of being lost to a reset.
constexpr size_t kDrainBytes = 2 * kMaxBodyBytes;
// A body of unknown length takes its share of the body budget in steps of this.
constexpr size_t kBudgetStep = size_t{1} << 20;
// Descriptors kept for everything but client connections (files, databases, pipes, sidecars).
constexpr size_t kReservedDescriptors = 256;
// Requests one connection may carry.
constexpr size_t kKeepAliveMax = 1000000;

// The transport's own refusals, in the API's error shape; messages and codes are fixed texts with
// nothing to escape.
std::string errorJSON(std::string_view message, std::string_view code) {
  return "{\"error\":\"" + std::string(message) + "\",\"code\":\"" + std::string(code) + "\"}\n";
}

void answerJSON(httplib::Response& res, int status, std::string_view message, std::string_view code) {
  res.status = status;
  res.set_header("Cache-Control", "no-store");
  res.set_content(errorJSON(message, code), "application/json; charset=utf-8");
}

const char* reasonOf(int status) {
  switch (status) {
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 408: return "Request Timeout";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

// A whole answer after which the connection closes.
std::string closingAnswer(int status, const std::vector<std::pair<std::string, std::string>>& fields, std::string_view body) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reasonOf(status) + "\r\n";
  for (const auto& [k, v] : fields) {
    if (strcasecmp(k.c_str(), "Content-Length") == 0 || strcasecmp(k.c_str(), "Connection") == 0 ||
        strcasecmp(k.c_str(), "Transfer-Encoding") == 0) {
      continue;
    }
    out += k + ": " + v + "\r\n";
  }
  out += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  out.append(body);
  return out;
}

std::string closingJSON(int status, std::string_view message, std::string_view code) {
  return closingAnswer(status,
                       {{"Content-Type", "application/json; charset=utf-8"}, {"Cache-Control", "no-store"}},
                       errorJSON(message, code));
}

struct Conn;

// Set while a worker serves a request whose connection must close after the answer (a body left
// unread); the request runs on that worker's thread from head to answer.
thread_local bool t_close_after = false;
// The connection a worker serves: its body, and its socket for watching the peer.
thread_local Conn* t_conn = nullptr;
// Set once the request being served on this thread has an answer with its whole body in hand.
thread_local bool t_whole_answer = false;
// Whether the handler of this thread's answer set Accept-Ranges itself.
thread_local bool t_own_ranges = false;

// The transport closes the connection after this answer (the rest of the body stays unread).
void closeAfter(const httplib::Request& hreq) {
  auto& mreq = const_cast<httplib::Request&>(hreq);
  mreq.headers.erase("Connection");
  mreq.headers.emplace("Connection", "close");
  t_close_after = true;
}

// One client connection. Between requests the acceptor owns it: it collects the next head into
// buf, checks it and reads its body whole; a worker owns it while it serves that request.
struct Conn {
  enum class Phase { kHead, kBody, kDrain };
  int fd = -1;
  Phase phase = Phase::kHead;
  std::string buf;      // bytes read and not yet used: the next head, perhaps more
  size_t scanned = 0;   // buf up to here holds no end of head
  bool started = false;  // bytes of the next head have arrived
  Clock::time_point deadline;
  Clock::time_point progress;  // when bytes last came
  size_t served = 0;
  bool quick = true;  // its client sent the next request soon after the last answer
  std::string remote_ip, local_ip;
  int remote_port = 0, local_port = 0;

  // The request being read, then served.
  RequestHead head;
  BodyLimit limit;
  std::string body;
  bool over = false;  // larger than the route takes: served with no body (the route's own refusal)
  ChunkedDecoder chunks;
  size_t held = 0;  // of the body budget
  size_t drained = 0;

  // Acceptor's bookkeeping.
  Order* in = nullptr;
  size_t counted = 0;  // buf bytes counted against the heads' budget

  ByteBudget* budget = nullptr;
  std::atomic<size_t>* open = nullptr;

  ~Conn() {
    if (fd >= 0) {
      ::shutdown(fd, SHUT_RDWR);
      ::close(fd);
    }
    release();
    if (open) open->fetch_sub(1);
  }
  void release() {
    if (held && budget) budget->Release(held);
    held = 0;
  }
  // Leading blank lines before a request line are ignored (RFC 9112 2.2).
  void dropLeadingBlankLines() {
    size_t i = 0;
    while (i < buf.size() && (buf[i] == '\r' || buf[i] == '\n')) ++i;
    if (i > 0) {
      buf.erase(0, i);
      scanned = 0;
    }
  }
};

void addressOf(int fd, bool peer, std::string* ip, int* port) {
  sockaddr_storage a{};
  socklen_t len = sizeof a;
  int rc = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len)
                : ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  if (rc != 0) return;
  char text[INET6_ADDRSTRLEN] = {};
  if (a.ss_family == AF_INET) {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&a);
    ::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
    *port = ntohs(v4->sin_port);
  } else if (a.ss_family == AF_INET6) {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&a);
    ::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
    *port = ntohs(v6->sin6_port);
  }
  *ip = text;
}

// Waits until fd is ready for events; false on timeout or error.
bool waitReady(int fd, short events, int timeout_sec) {
  pollfd p{fd, events, 0};
  auto until = Clock::now() + std::chrono::seconds(timeout_sec);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left < 0) left = 0;
    int n = ::poll(&p, 1, static_cast<int>(left));
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) return false;
  }
}

// The connection as the parser sees it: the head the acceptor checked comes first, then bytes
// already read, then the socket (non-blocking, so every read and write waits for readiness with
// its time limit).
class ConnStream : public httplib::Stream {
 public:
  ConnStream(Conn& c, int read_timeout_sec, int write_timeout_sec)
      : c_(c), read_timeout_(read_timeout_sec), write_timeout_(write_timeout_sec) {}

  bool is_readable() const override {
    return hpos_ < c_.head.forwarded.size() || pos_ < c_.buf.size() || waitReady(c_.fd, POLLIN, read_timeout_);
  }
  bool is_writable() const override { return waitReady(c_.fd, POLLOUT, write_timeout_); }

  ssize_t read(char* ptr, size_t size) override {
    const std::string& head = c_.head.forwarded;
    if (hpos_ < head.size()) {
      size_t n = std::min(size, head.size() - hpos_);
      std::memcpy(ptr, head.data() + hpos_, n);
      hpos_ += n;
      return static_cast<ssize_t>(n);
    }
    if (pos_ < c_.buf.size()) return take(ptr, size);
    c_.buf.clear();
    pos_ = 0;
    // Small reads (the parser's line reader) are served from a buffer; large ones go straight in.
    const bool direct = size >= kFill;
    for (;;) {
      if (!waitReady(c_.fd, POLLIN, read_timeout_)) return -1;
      ssize_t n;
      if (direct) {
        n = ::recv(c_.fd, ptr, size, 0);
      } else {
        char tmp[kFill];
        n = ::recv(c_.fd, tmp, sizeof tmp, 0);
        if (n > 0) c_.buf.assign(tmp, static_cast<size_t>(n));
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
      if (n <= 0 || direct) return n;
      return take(ptr, size);
    }
  }
  ssize_t write(const char* ptr, size_t size) override {
    // The head of an answer whose body is whole waits for that body, so that both leave in one
    // send (one segment and one wake-up of the client for a small answer).
    if (t_whole_answer && !head_held_) {
      head_held_ = true;
      held_.assign(ptr, size);
      return static_cast<ssize_t>(size);
    }
    if (!held_.empty()) {
      std::string head = std::move(held_);
      held_.clear();
      return writeAll(head, std::string_view(ptr, size)) ? static_cast<ssize_t>(size) : -1;
    }
    // The socket is tried first: it usually has room, and waiting for it costs a call.
    for (;;) {
      ssize_t n = ::send(c_.fd, ptr, size, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (!waitReady(c_.fd, POLLOUT, write_timeout_)) return -1;
        continue;
      }
      return n;
    }
  }

  // Sends a head still held (an answer with no body, or to HEAD); false when the client is gone.
  bool Flush() {
    if (held_.empty()) return true;
    std::string head = std::move(held_);
    held_.clear();
    return writeAll(head, {});
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip = c_.remote_ip;
    port = c_.remote_port;
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    ip = c_.local_ip;
    port = c_.local_port;
  }
  socket_t socket() const override { return c_.fd; }

  // Drops what the parser consumed; what is left belongs to the next request.
  void Compact() {
    c_.buf.erase(0, std::min(pos_, c_.buf.size()));
    pos_ = 0;
    c_.scanned = 0;
    c_.head.forwarded.clear();
    hpos_ = 0;
  }

 private:
  static constexpr size_t kFill = 16384;
  bool writeAll(std::string_view a, std::string_view b) {
    iovec iov[2] = {{const_cast<char*>(a.data()), a.size()}, {const_cast<char*>(b.data()), b.size()}};
    int first = 0;
    while (first < 2) {
      if (iov[first].iov_len == 0) {
        ++first;
        continue;
      }
      msghdr m{};
      m.msg_iov = iov + first;
      m.msg_iovlen = static_cast<size_t>(2 - first);
      ssize_t n = ::sendmsg(c_.fd, &m, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (!waitReady(c_.fd, POLLOUT, write_timeout_)) return false;
        continue;
      }
      if (n <= 0) return false;
      for (auto left = static_cast<size_t>(n); left > 0 && first < 2;) {
        size_t step = std::min(left, iov[first].iov_len);
        iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + step;
        iov[first].iov_len -= step;
        left -= step;
        if (iov[first].iov_len == 0) ++first;
      }
    }
    return true;
  }
  ssize_t take(char* ptr, size_t size) {
    size_t n = std::min(size, c_.buf.size() - pos_);
    std::memcpy(ptr, c_.buf.data() + pos_, n);
    pos_ += n;
    return static_cast<ssize_t>(n);
  }

  Conn& c_;
  size_t hpos_ = 0;
  size_t pos_ = 0;
  std::string held_;
  bool head_held_ = false;
  int read_timeout_;
  int write_timeout_;
};

// cpp-httplib's server with its request processing opened to our own connection loop.
class Transport : public httplib::Server {
 public:
  bool ServeOne(httplib::Stream& strm, bool close_connection, bool& connection_closed) {
    return process_request(strm, close_connection, connection_closed, nullptr);
  }
  int Listener() const { return svr_sock_; }
  // Stops the listener (the acceptor wakes up; streams see the transport shutting down). The
  // descriptor stays open until Close, so that its number is not reused while the acceptor may
  // still name it.
  void StopListening() {
    int fd = svr_sock_.exchange(INVALID_SOCKET);
    if (fd != INVALID_SOCKET) {
      ::shutdown(fd, SHUT_RDWR);
      stopped_ = fd;
    }
  }
  void Close() {
    StopListening();
    if (stopped_ >= 0) ::close(stopped_);
    stopped_ = -1;
  }
  time_t ReadTimeoutSec() const { return read_timeout_sec_; }

 private:
  int stopped_ = -1;
};

class BufferWriter : public ResponseWriter {
 public:
  Headers& Header() override { return headers; }
  void WriteHeader(int s) override {
    if (!status) status = s;
  }
  void Write(std::string_view data) override {
    if (!status) status = 200;
    if (shared) {
      body.insert(0, *shared);
      shared.reset();
    }
    body.append(data);
  }
  void WriteShared(std::shared_ptr<const std::string> data) override {
    if (!body.empty() || shared) return Write(*data);
    if (!status) status = 200;
    shared = std::move(data);
  }
  int Status() const override { return status; }
  bool CanStream() const override { return true; }
  void Stream(StreamFn fn, int64_t length) override {
    if (!status) status = 200;
    stream = std::move(fn);
    stream_length = length;
  }

  Headers headers;
  int status = 0;
  std::string body;
  std::shared_ptr<const std::string> shared;  // the whole body, when it was handed over shared
  StreamFn stream;
  int64_t stream_length = -1;
};

class Sink : public StreamSink {
 public:
  // limit: the length the answer declared (-1: none); a write past it is refused, and the answer
  // counts as broken.
  Sink(httplib::DataSink& s, const base::Context& ctx, base::CancelFunc cancel, int64_t limit)
      : sink_(s), ctx_(ctx), cancel_(std::move(cancel)), limit_(limit) {}
  bool Write(std::string_view data) override {
    if (ctx_.Done()) return false;
    if (data.empty()) return true;
    if (limit_ >= 0 && data.size() > static_cast<uint64_t>(limit_) - written) {
      broken = true;
      cancel_();
      return false;
    }
    if (!sink_.write(data.data(), data.size())) {
      cancel_();  // the client is gone: the request is over
      return false;
    }
    written += data.size();
    return true;
  }
  const base::Context& Context() const override { return ctx_; }
  size_t written = 0;
  bool broken = false;

 private:
  httplib::DataSink& sink_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  int64_t limit_;
};

// Fields the transport itself sets for a handler: a client's fields of these names never reach one.
bool transportField(std::string_view name) {
  for (std::string_view k : {"REMOTE_ADDR", "REMOTE_PORT", "LOCAL_ADDR", "LOCAL_PORT"}) {
    if (name.size() == k.size() && strncasecmp(name.data(), k.data(), k.size()) == 0) return true;
  }
  return false;
}

}  // namespace

struct Server::Impl {
  HandlerFunc handler;
  Options opt;
  Transport svr;
  std::unique_ptr<ByteBudget> budget;
  std::unique_ptr<PeerWatcher> peers;  // outlives the pool: workers use it
  std::unique_ptr<WorkerPool> pool;
  std::atomic<size_t> stream_count{0};
  std::atomic<int> lingering{0};  // workers polling their connection for its next request
  std::atomic<int> holding{0};    // workers waiting a moment on their connection before giving it back
  std::atomic<bool> crowded{false};  // at the connection cap: workers give connections back at once
  std::atomic<size_t> open_conns{0};
  size_t max_conns = 0;
  base::Context requests_root = base::Context::Background();
  base::CancelFunc cancel_requests;
  // Requests take their context from one of these children of the root, picked by thread, so
  // that workers do not all queue on one lock to start each request.
  static constexpr size_t kRootShards = 16;
  std::vector<base::Context> request_shards;
  const base::Context& requestRoot() const {
    static std::atomic<size_t> next{0};
    thread_local const size_t mine = next.fetch_add(1);
    return request_shards[mine % request_shards.size()];
  }

  std::mutex mu;
  std::condition_variable cv;
  std::set<std::shared_ptr<base::CancelFunc>> streams;  // cancel functions of running streams
  bool shutting_down = false;
  bool serving = false;
  bool served = false;
  std::atomic<bool> stopping{false};

  // Connections that workers give back between requests, taken in by the acceptor.
  std::mutex back_mu;
  std::vector<std::shared_ptr<Conn>> given_back;
  bool acceptor_done = false;
  int wake_fd = -1;

  void acceptLoop();
  void serveConn(std::shared_ptr<Conn> c);
  void giveBack(std::shared_ptr<Conn> c);
  BodyLimit limitFor(std::string_view method, std::string_view target) const;
  void serveRead(const httplib::Request& hreq, httplib::Response& hres);
  bool takeNext(Conn& c);
  void dispatch(const httplib::Request& hreq, httplib::Response& hres, std::string body, bool over = false);
};

BodyLimit Server::Impl::limitFor(std::string_view method, std::string_view target) const {
  if (!opt.body_limit) return BodyLimit{};
  Request r;
  r.SetTarget(target);
  return opt.body_limit(method, r.raw_path.empty() ? r.path : r.raw_path);
}

// A next request that is here whole, with a short body of known length that its sender may send
// and the route takes: the worker that served the one before serves it at once. Anything else
// goes back to the acceptor, which reads the rest or answers the refusal.
bool Server::Impl::takeNext(Conn& c) {
  size_t end = FindHeadEnd(c.buf, &c.scanned);
  if (end == std::string::npos || end > kMaxHeadBytes) return false;
  if (ParseRequestHead(std::string_view(c.buf).substr(0, end), &c.head) || c.head.chunked) return false;
  const size_t length = c.head.has_length ? static_cast<size_t>(std::min<uint64_t>(c.head.length, SIZE_MAX)) : 0;
  if (length > 0) {
    if (c.buf.size() - end < length || length > kReadTurn) return false;
    if (opt.admit) {
      Request r;
      r.method = c.head.method;
      r.SetTarget(c.head.target);
      for (const auto& [k, v] : c.head.fields) r.headers.Add(k, v);
      RecordingWriter w;
      if (!opt.admit(r, w)) return false;
    }
    // Within both limits a route may have (which one holds depends on the type).
    BodyLimit limit = limitFor(c.head.method, c.head.target);
    if (length > (limit.form_bytes ? std::min(limit.bytes, limit.form_bytes) : limit.bytes)) return false;
    if (!budget->Acquire(length, base::Duration::zero())) return false;
    c.held = std::min(length, budget->Total());
    c.body.assign(c.buf, end, length);
  } else {
    c.body.clear();
  }
  c.buf.erase(0, end + length);
  c.scanned = 0;
  c.over = false;
  return true;
}

// The acceptor has read the body whole (or found it over the route's limit, for a route that
// words its own refusal); the parser saw a head without framing fields and read nothing more.
// The bytes held count against the shared body budget until the handler is done with them.
void Server::Impl::serveRead(const httplib::Request& hreq, httplib::Response& hres) {
  Conn* c = t_conn;
  if (!c) return dispatch(hreq, hres, {});
  struct Release {
    Conn* c;
    ~Release() { c->release(); }
  } release{c};
  std::string body = std::move(c->body);
  c->body = std::string();
  const bool over = c->over;
  if (over) closeAfter(hreq);  // the rest of the body was never read
  if (!body.empty()) {
    auto& mreq = const_cast<httplib::Request&>(hreq);
    mreq.headers.emplace("Content-Length", std::to_string(body.size()));
  }
  dispatch(hreq, hres, std::move(body), over);
}

void Server::Impl::dispatch(const httplib::Request& hreq, httplib::Response& hres, std::string body, bool over) {
  // The request object belongs to the transport's request loop and is not const there. We answer
  // ranges ourselves and never compress, so the transport must not do either on our answers.
  auto& mreq = const_cast<httplib::Request&>(hreq);
  mreq.ranges.clear();
  mreq.headers.erase("Accept-Encoding");

  Request r;
  r.method = hreq.method;
  // Target and fields as sent: the parser's copies have the query's later "?" escaped and every
  // value percent-decoded.
  if (t_conn) {
    r.SetTarget(t_conn->head.target);
    for (const auto& [k, v] : t_conn->head.fields) {
      if (!transportField(k)) r.headers.Add(k, v);
    }
  } else {
    r.SetTarget(hreq.target.empty() ? hreq.path : hreq.target);
    for (const auto& [k, v] : hreq.headers) {
      if (!transportField(k)) r.headers.Add(k, v);
    }
  }
  r.headers.Add("REMOTE_ADDR", hreq.remote_addr);
  r.headers.Add("REMOTE_PORT", std::to_string(hreq.remote_port));
  r.headers.Add("LOCAL_ADDR", hreq.local_addr);
  r.headers.Add("LOCAL_PORT", std::to_string(hreq.local_port));
  r.body = std::move(body);
  r.body_over_limit = over;
  r.remote_addr = hreq.remote_addr + ":" + std::to_string(hreq.remote_port);
  auto [ctx, cancel] = base::WithCancel(requestRoot());
  r.ctx = ctx;

  BufferWriter w;
  try {
    // A request whose client goes away (a stopped chat turn, a plugin page closed while its GET
    // runs) has its context cancelled.
    struct Watch {
      PeerWatcher* peers;
      uint64_t id = 0;
      ~Watch() {
        if (id) peers->Forget(id);
      }
    } watch{peers.get()};
    if (t_conn) watch.id = peers->Watch(t_conn->fd, cancel);
    handler(w, r);
  } catch (const std::exception& e) {
    base::Logf("http handler {}: {}", r.path, e.what());
    if (!w.status) Error(w, "internal error", 500);
  } catch (...) {
    base::Logf("http handler {}: unknown exception", r.path);
    if (!w.status) Error(w, "internal error", 500);
  }

  hres.status = w.status ? w.status : 200;
  // Only a final status goes out: a 1xx (or anything outside the table) would leave the client
  // waiting for the real answer, or reading this one's body as the next.
  if (hres.status < 200 || hres.status > 599) {
    base::Logf("http handler {}: answered with status {}", r.path, hres.status);
    cancel();
    answerJSON(hres, 502, "处理程序返回了无效的状态码 " + std::to_string(hres.status), "bad_status");
    t_whole_answer = true;
    return;
  }
  // 204 and 304 have no body, and no length either.
  const bool bodiless = hres.status == 204 || hres.status == 304;
  // A body declared empty needs no producer (one sent by a provider of length 0 would go out
  // without any length).
  if (bodiless || (w.stream && w.stream_length == 0) || (w.shared && w.shared->empty())) {
    w.stream = nullptr;
    w.shared.reset();
    if (bodiless) w.body.clear();
  }
  t_own_ranges = w.headers.Has("Accept-Ranges");
  std::string content_type;
  // A whole answer's length is its body's; an answer to HEAD has no body but keeps the length
  // its GET would have.
  const bool keep_length = hreq.method == "HEAD" && !w.stream && !w.shared && w.body.empty() && !bodiless;
  for (const auto& [k, v] : w.headers.All()) {
    // The transport frames the answer itself.
    if (strcasecmp(k.c_str(), "Transfer-Encoding") == 0) continue;
    if (strcasecmp(k.c_str(), "Content-Length") == 0 && !keep_length) continue;
    if ((w.stream || w.shared) && strcasecmp(k.c_str(), "Content-Type") == 0) {
      content_type = v;
      continue;
    }
    hres.headers.emplace(k, v);
  }
  // The type the transport gives a GET's untyped body, for its HEAD too.
  if (keep_length && !w.headers.Has("Content-Type") && w.headers.Get("Content-Length") != "0" && w.headers.Has("Content-Length")) {
    hres.headers.emplace("Content-Type", "text/plain");
  }
  if (w.shared) {
    // Sent from the shared bytes themselves; the provider keeps them alive until it is done.
    auto data = std::move(w.shared);
    size_t size = data->size();
    if (content_type.empty()) content_type = "application/octet-stream";
    hres.set_content_provider(
        size, content_type,
        [data](size_t offset, size_t length, httplib::DataSink& sink) {
          return sink.write(data->data() + offset, std::min(length, data->size() - offset));
        },
        [data](bool) {});
    t_whole_answer = true;
    cancel();
    return;
  }
  if (!w.stream) {
    hres.body = std::move(w.body);
    t_whole_answer = true;
    cancel();
    return;
  }
  // Long-lived streams have their own cap so that ordinary requests always find a worker.
  if (stream_count.fetch_add(1) >= opt.max_streams) {
    stream_count.fetch_sub(1);
    cancel();
    hres.headers.clear();
    answerJSON(hres, 503, "服务器繁忙：打开的数据流过多，请关闭一些页面后重试", "too_many_streams");
    return;
  }

  struct State {
    StreamFn fn;
    base::Context ctx = base::Context::Background();
    base::CancelFunc cancel;
    std::shared_ptr<base::CancelFunc> reg;
    bool ran = false;
  };
  auto st = std::make_shared<State>();
  st->fn = std::move(w.stream);
  st->ctx = ctx;
  st->cancel = cancel;
  st->reg = std::make_shared<base::CancelFunc>(cancel);
  {
    std::lock_guard<std::mutex> l(mu);
    streams.insert(st->reg);
    if (shutting_down) cancel();
  }
  // What the producer wrote; SIZE_MAX when it tried to write past the declared length.
  auto run = [st, path = r.path, limit = w.stream_length](httplib::DataSink& sink) -> size_t {
    st->ran = true;
    Sink s(sink, st->ctx, st->cancel, limit);
    try {
      st->fn(s);
    } catch (const std::exception& e) {
      base::Logf("http stream {}: {}", path, e.what());
    } catch (...) {
      base::Logf("http stream {}: unknown exception", path);
    }
    return s.broken ? SIZE_MAX : s.written;
  };
  auto release = [this, st](bool) {
    st->cancel();
    std::lock_guard<std::mutex> l(mu);
    if (streams.erase(st->reg) > 0) stream_count.fetch_sub(1);
    st->fn = nullptr;
  };
  if (content_type.empty()) content_type = "application/octet-stream";
  if (w.stream_length >= 0) {
    hres.set_content_provider(
        static_cast<size_t>(w.stream_length), content_type,
        [st, run, length = static_cast<size_t>(w.stream_length)](size_t, size_t, httplib::DataSink& sink) {
          // A producer that wrote less than it declared, or tried to write more, ends the
          // connection: the next answer on it would start in the wrong place.
          if (st->ran) return false;
          return run(sink) == length;
        },
        release);
  } else {
    hres.set_chunked_content_provider(
        content_type,
        [st, run](size_t, httplib::DataSink& sink) {
          if (!st->ran) run(sink);
          sink.done();
          return true;
        },
        release);
  }
}

void Server::Impl::acceptLoop() {
  const int lfd = svr.Listener();
  int ep = ::epoll_create1(EPOLL_CLOEXEC);
  ::fcntl(lfd, F_SETFL, ::fcntl(lfd, F_GETFL) | O_NONBLOCK);
  epoll_event lev{};
  lev.events = EPOLLIN;
  lev.data.fd = lfd;
  ::epoll_ctl(ep, EPOLL_CTL_ADD, lfd, &lev);
  epoll_event wev{};
  wev.events = EPOLLIN;
  wev.data.fd = wake_fd;
  ::epoll_ctl(ep, EPOLL_CTL_ADD, wake_fd, &wev);

  std::unordered_map<int, std::shared_ptr<Conn>> conns;
  std::set<std::pair<Clock::time_point, int>> deadlines;
  // Idle connections, unfinished heads, unfinished bodies and refused connections being drained.
  Order idle, heads, bodies, drains;
  size_t head_bytes = 0;  // what unfinished heads hold
  bool listen_paused = false;
  Clock::time_point resume_listen;
  const auto head_time = std::chrono::seconds(opt.header_timeout_sec);

  auto classOf = [&](const Conn& c) -> Order* {
    switch (c.phase) {
      case Conn::Phase::kHead: return c.started ? &heads : &idle;
      case Conn::Phase::kBody: return &bodies;
      case Conn::Phase::kDrain: return &drains;
    }
    return &idle;
  };
  auto place = [&](Conn& c) {
    c.in = classOf(c);
    c.in->emplace(c.progress, c.fd);
    deadlines.emplace(c.deadline, c.fd);
  };
  auto unplace = [&](Conn& c) {
    if (c.in) c.in->erase({c.progress, c.fd});
    c.in = nullptr;
    deadlines.erase({c.deadline, c.fd});
  };
  // Counts what an unfinished head holds (its buffer's capacity: what it really takes).
  auto count = [&](Conn& c) {
    size_t now = c.phase == Conn::Phase::kHead ? c.buf.capacity() : 0;
    head_bytes = head_bytes - c.counted + now;
    c.counted = now;
  };
  auto uncount = [&](Conn& c) {
    head_bytes -= c.counted;
    c.counted = 0;
  };
  auto watch = [&](std::shared_ptr<Conn> c) {
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP;
    ev.data.fd = c->fd;
    if (::epoll_ctl(ep, EPOLL_CTL_ADD, c->fd, &ev) != 0) return;  // dropped: the socket closes
    place(*c);
    count(*c);
    conns.emplace(c->fd, std::move(c));
  };
  auto forget = [&](int fd) -> std::shared_ptr<Conn> {
    auto it = conns.find(fd);
    if (it == conns.end()) return nullptr;
    std::shared_ptr<Conn> c = std::move(it->second);
    conns.erase(it);
    unplace(*c);
    uncount(*c);
    ::epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
    return c;
  };
  // Moves a connection to new deadline, progress or phase.
  auto update = [&](Conn& c, Clock::time_point deadline, Clock::time_point progress) {
    unplace(c);
    c.deadline = deadline;
    c.progress = progress;
    place(c);
  };
  // Closes the connection longest without progress in one class, never `except`.
  auto evictFrom = [&](Order& o, int except) {
    for (const auto& [at, fd] : o) {
      if (fd == except) continue;
      forget(fd);  // the last owner: the socket closes here
      return true;
    }
    return false;
  };
  // Room for one more connection: refused ones go first, then idle ones, then those that have
  // not finished their head, then those that have not finished their body.
  auto evictAny = [&](int except) {
    return evictFrom(drains, except) || evictFrom(idle, except) || evictFrom(heads, except) ||
           evictFrom(bodies, except);
  };
  // Sends a closing answer, then reads and drops what the client still sends.
  auto refuse = [&](Conn& c, const std::string& answer) {
    (void)::send(c.fd, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    ::shutdown(c.fd, SHUT_WR);
    unplace(c);
    c.phase = Conn::Phase::kDrain;
    c.release();
    c.body = std::string();
    c.buf = std::string();
    c.deadline = c.progress = Clock::now();
    c.deadline += head_time;
    place(c);
    count(c);
  };
  auto busy = [&](Conn& c) {
    refuse(c, closingJSON(503, "服务器繁忙：同时上传的内容过多，请稍后重试", "server_busy"));
  };
  // Takes n bytes of the body budget for c, giving up the slowest unfinished bodies for it.
  auto take = [&](Conn& c, size_t n) {
    for (;;) {
      if (budget->Acquire(n, base::Duration::zero())) {
        c.held += std::min(n, budget->Total());
        return true;
      }
      if (!evictFrom(bodies, c.fd)) return false;
    }
  };
  auto handOff = [&](Conn& c) {
    auto own = forget(c.fd);
    own->phase = Conn::Phase::kHead;
    pool->Submit([this, own] { serveConn(own); });
  };
  // A head has arrived whole: check it, its sender and its declared length before any body.
  auto startRequest = [&](Conn& c, size_t end) {
    HeadRefusal no = ParseRequestHead(std::string_view(c.buf).substr(0, end), &c.head);
    c.buf.erase(0, end);
    c.scanned = 0;
    if (no) {
      return refuse(c, closingJSON(no.status, no.message, no.code));
    }
    c.over = false;
    c.body.clear();
    c.release();
    if (!c.head.HasBody()) return handOff(c);
    if (opt.admit) {
      Request r;
      r.method = c.head.method;
      r.SetTarget(c.head.target);
      for (const auto& [k, v] : c.head.fields) r.headers.Add(k, v);
      r.remote_addr = c.remote_ip + ":" + std::to_string(c.remote_port);
      RecordingWriter w;
      if (!opt.admit(r, w)) return refuse(c, closingAnswer(w.Code(), w.headers().All(), w.Body()));
    }
    c.limit = limitFor(c.head.method, c.head.target);
    if (c.limit.form_bytes) {
      for (const auto& [k, v] : c.head.fields) {
        if (strcasecmp(k.c_str(), "Content-Type") != 0) continue;
        if (v.rfind("multipart/form-data", 0) == 0) c.limit.bytes = c.limit.form_bytes;
        break;
      }
    }
    if (c.head.has_length && c.head.length > c.limit.bytes) {
      if (!c.limit.own_refusal) return refuse(c, closingJSON(413, "请求体过大", "body_too_large"));
      c.over = true;
      return handOff(c);
    }
    if (c.head.has_length) {
      if (!take(c, static_cast<size_t>(c.head.length))) return busy(c);
      c.body.reserve(static_cast<size_t>(c.head.length));
    }
    c.chunks = ChunkedDecoder{};
    unplace(c);
    c.phase = Conn::Phase::kBody;
    c.progress = Clock::now();
    c.deadline = c.progress + head_time;
    place(c);
    count(c);
    const bool here = c.head.has_length && c.buf.size() >= c.head.length;
    if (c.head.expect_continue && !here) {
      static constexpr char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
      (void)::send(c.fd, kContinue, sizeof kContinue - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    }
  };
  enum class Fed { kMore, kDone, kBad, kOver, kBusy };
  // Moves body bytes from buf into the body.
  auto feed = [&](Conn& c) -> Fed {
    if (!c.head.chunked) {
      size_t k = std::min(c.buf.size(), static_cast<size_t>(c.head.length) - c.body.size());
      c.body.append(c.buf, 0, k);
      c.buf.erase(0, k);
      return c.body.size() == c.head.length ? Fed::kDone : Fed::kMore;
    }
    bool over = false, starved = false, stopped = false;
    size_t used = 0;
    auto append = [&](const char* p, size_t n) {
      if (c.body.size() + c.chunks.ChunkLeft() > c.limit.bytes) {
        over = true;
        return false;
      }
      if (c.body.size() + n > c.held && !take(c, std::max(kBudgetStep, n))) {
        starved = true;
        return false;
      }
      c.body.append(p, n);
      return true;
    };
    auto r = c.chunks.Feed(c.buf, &used, append, &stopped);
    c.buf.erase(0, used);
    if (over) return Fed::kOver;
    if (starved) return Fed::kBusy;
    if (r == ChunkedDecoder::Result::kBad) return Fed::kBad;
    return r == ChunkedDecoder::Result::kDone ? Fed::kDone : Fed::kMore;
  };
  // Reads what the client sent and moves its connection on: a checked head with its whole body
  // goes to a worker; a half-arrived body whose client leaves is never served.
  auto readable = [&](int fd) {
    size_t turn = 0;
    char tmp[65536];
    for (;;) {
      auto it = conns.find(fd);
      if (it == conns.end()) return;  // handed off or closed
      Conn& c = *it->second;
      if (c.phase == Conn::Phase::kHead) {
        c.dropLeadingBlankLines();
        size_t end = FindHeadEnd(c.buf, &c.scanned);
        if (end != std::string::npos && end <= kMaxHeadBytes) {
          startRequest(c, end);
          continue;
        }
        if (end != std::string::npos || c.buf.size() >= kMaxHeadBytes) {
          refuse(c, closingJSON(431, "请求头过大", "header_too_large"));
          continue;
        }
      } else if (c.phase == Conn::Phase::kBody && !c.buf.empty()) {
        Fed f = feed(c);
        if (f == Fed::kDone) {
          handOff(c);
          return;
        }
        if (f == Fed::kBad) {
          refuse(c, closingJSON(400, "请求格式错误：bad chunked body", "bad_request"));
          continue;
        }
        if (f == Fed::kBusy) {
          busy(c);
          continue;
        }
        if (f == Fed::kOver) {
          if (!c.limit.own_refusal) {
            refuse(c, closingJSON(413, "请求体过大", "body_too_large"));
            continue;
          }
          c.release();
          c.body = std::string();
          c.over = true;
          handOff(c);
          return;
        }
      }
      if (turn >= kReadTurn) return;  // the rest on the next round
      // A head is read no further than its limit; a known body no further than its end.
      size_t room = sizeof tmp;
      if (c.phase == Conn::Phase::kHead) room = std::min(room, kMaxHeadBytes - c.buf.size());
      ssize_t n;
      if (c.phase == Conn::Phase::kBody && !c.head.chunked) {
        size_t old = c.body.size();
        size_t want = std::min<size_t>(static_cast<size_t>(c.head.length) - old, kReadTurn);
        c.body.resize(old + want);
        n = ::recv(fd, c.body.data() + old, want, 0);
        c.body.resize(old + static_cast<size_t>(std::max<ssize_t>(n, 0)));
      } else {
        n = ::recv(fd, tmp, room, 0);
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      if (n <= 0) {
        forget(fd);  // the client left, or the socket failed
        return;
      }
      turn += static_cast<size_t>(n);
      auto now = Clock::now();
      switch (c.phase) {
        case Conn::Phase::kDrain:
          c.drained += static_cast<size_t>(n);
          if (c.drained > kDrainBytes) forget(fd);
          continue;
        case Conn::Phase::kBody:
          if (c.head.chunked) c.buf.append(tmp, static_cast<size_t>(n));
          update(c, now + head_time, now);
          if (!c.head.chunked && c.body.size() == c.head.length) {
            handOff(c);
            return;
          }
          continue;
        case Conn::Phase::kHead: {
          c.buf.append(tmp, static_cast<size_t>(n));
          // An idle connection began a request: from now on its head has the head time limit.
          const bool began = !c.started;
          unplace(c);
          c.started = true;
          c.progress = now;
          if (began) c.deadline = now + head_time;
          place(c);
          count(c);
          // Unfinished heads share one allowance; the ones longest without progress go first.
          while (head_bytes > opt.head_budget && evictFrom(heads, fd)) {
          }
          if (head_bytes > opt.head_budget) {
            forget(fd);
            return;
          }
          continue;
        }
      }
    }
  };
  // A new connection: accepted once it has spoken (or its silent time is over).
  auto admit = [&](int fd) {
    crowded.store(open_conns.fetch_add(1) + 1 >= max_conns);
    auto c = std::make_shared<Conn>();
    c->fd = fd;
    c->open = &open_conns;
    c->budget = budget.get();
    c->started = true;
    c->progress = Clock::now();
    c->deadline = c->progress + head_time;
    addressOf(fd, true, &c->remote_ip, &c->remote_port);
    addressOf(fd, false, &c->local_ip, &c->local_port);
    watch(c);
    readable(fd);
  };
  // Takes in the connections workers gave back.
  auto takeBack = [&] {
    std::vector<std::shared_ptr<Conn>> back;
    {
      std::lock_guard<std::mutex> l(back_mu);
      back.swap(given_back);
    }
    for (auto& c : back) {
      int cfd = c->fd;
      watch(std::move(c));
      readable(cfd);  // bytes may have come while it was away
    }
  };
  // Leaves new connections in the kernel for a moment: out of descriptors, or at the cap with
  // every connection busy in a worker.
  auto pauseListening = [&] {
    epoll_event off{};
    off.data.fd = lfd;
    ::epoll_ctl(ep, EPOLL_CTL_MOD, lfd, &off);
    listen_paused = true;
    resume_listen = Clock::now() + std::chrono::milliseconds(50);
  };
  // Only the workbench's own user is served: the page hands out the token. Another user's client
  // (or one whose owner is not known) is closed before a byte of it is read, said once per uid.
  const uint32_t self_uid = ::geteuid();
  std::set<int64_t> refused_owners;
  auto ownClient = [&](int fd) {
    auto uid = platform::TcpPeerOwner(fd);
    if (uid && *uid == self_uid) return true;
    if (refused_owners.insert(uid ? int64_t{*uid} : -1).second) {
      if (uid) base::Logf("http: connections of uid {} are closed: only uid {} is served", *uid, self_uid);
      else base::Logf("http: connections whose owner cannot be found are closed: only uid {} is served", self_uid);
    }
    return false;
  };
  auto acceptAll = [&] {
    while (!stopping.load()) {
      if (open_conns.load() >= max_conns) {
        crowded.store(true);
        takeBack();
        // Connections a worker still holds come back in a moment; the oldest may be among them.
        if (holding.load() > 0) return pauseListening();
        while (open_conns.load() >= max_conns && evictAny(-1)) {
        }
        if (open_conns.load() >= max_conns) return pauseListening();
      }
      int fd = ::accept4(lfd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
          if (evictAny(-1)) continue;
          pauseListening();
        }
        return;
      }
      if (opt.owner_only && !ownClient(fd)) {
        ::close(fd);
        continue;
      }
      int yes = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
      admit(fd);
    }
  };
  auto resumeListening = [&] {
    listen_paused = false;
    epoll_event on{};
    on.events = EPOLLIN;
    on.data.fd = lfd;
    ::epoll_ctl(ep, EPOLL_CTL_MOD, lfd, &on);
    acceptAll();
  };

  std::vector<epoll_event> events(256);
  while (!stopping.load()) {
    int timeout = -1;
    auto now = Clock::now();
    auto next = deadlines.empty() ? Clock::time_point::max() : deadlines.begin()->first;
    if (listen_paused) next = std::min(next, resume_listen);
    if (next != Clock::time_point::max()) {
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count() + 1;
      timeout = static_cast<int>(std::clamp<int64_t>(ms, 0, 60000));
    }
    int n = ::epoll_wait(ep, events.data(), static_cast<int>(events.size()), timeout);
    if (n < 0 && errno != EINTR) break;
    for (int i = 0; i < n; ++i) {
      int fd = events[i].data.fd;
      if (fd == lfd) {
        acceptAll();
      } else if (fd == wake_fd) {
        uint64_t v;
        (void)!::read(wake_fd, &v, sizeof v);
        takeBack();
        if (listen_paused) resumeListening();  // one of them may give way now
      } else {
        readable(fd);
      }
    }
    now = Clock::now();
    while (!deadlines.empty() && deadlines.begin()->first <= now) forget(deadlines.begin()->second);
    if (listen_paused && now >= resume_listen) resumeListening();
  }
  {
    std::lock_guard<std::mutex> l(back_mu);
    acceptor_done = true;
    given_back.clear();
  }
  conns.clear();
  ::close(ep);
}

void Server::Impl::giveBack(std::shared_ptr<Conn> c) {
  {
    std::lock_guard<std::mutex> l(back_mu);
    if (acceptor_done) return;  // the connection closes
    given_back.push_back(std::move(c));
  }
  uint64_t one = 1;
  (void)!::write(wake_fd, &one, sizeof one);
}

// Serves requests on a connection whose request the acceptor has read, then gives it back to the
// acceptor (or closes it). A next request without a body that is already here is served at once.
void Server::Impl::serveConn(std::shared_ptr<Conn> c) {
  const int body_timeout = static_cast<int>(svr.ReadTimeoutSec());
  for (;;) {
    ConnStream strm(*c, body_timeout, 60);
    const bool last = stopping.load() || ++c->served >= kKeepAliveMax;
    bool closed = false;
    t_close_after = false;
    t_whole_answer = false;
    t_conn = c.get();
    bool ok = svr.ServeOne(strm, last, closed);
    t_conn = nullptr;
    ok = strm.Flush() && ok;
    t_whole_answer = false;
    strm.Compact();
    c->release();
    c->body = std::string();
    if (!ok || closed || last || stopping.load()) return;
    if (t_close_after) {
      // The rest of the body is read and dropped, so that the answer is not lost to a reset.
      ::shutdown(c->fd, SHUT_WR);
      c->phase = Conn::Phase::kDrain;
      c->buf = std::string();
      c->progress = Clock::now();
      c->deadline = c->progress + std::chrono::seconds(opt.header_timeout_sec);
      giveBack(std::move(c));
      return;
    }
    c->dropLeadingBlankLines();
    if (takeNext(*c)) continue;
    if (c->buf.empty() && pool->Spare() && !crowded.load()) {
      holding.fetch_add(1);
      struct Held {
        std::atomic<int>& n;
        ~Held() { n.fetch_sub(1); }
      } held{holding};
      // A client on a kept connection usually sends its next request at once: waiting a moment
      // here saves two hand-overs (to the acceptor and back). Only while another worker could
      // take new work, and only for a head that is whole; the rest goes on under the acceptor's
      // time limits.
      pollfd p{c->fd, POLLIN | POLLRDHUP, 0};
      int n = 0;
      // With few connections busy, the first moments are spent polling without sleeping: a
      // worker that sleeps must be woken, which on a loaded machine costs more than the request.
      // Only for a client that was quick last time (kQuickClient).
      const auto waited = Clock::now();
      if (c->quick) {
        if (lingering.fetch_add(1) < kSpinBelow) {
          auto until = waited + kSpin;
          while ((n = ::poll(&p, 1, 0)) == 0 && Clock::now() < until) {
          }
        }
        lingering.fetch_sub(1);
      }
      if (n == 0) n = ::poll(&p, 1, kLingerMs);
      c->quick = n > 0 && Clock::now() - waited <= kQuickClient;
      if (n > 0 && !stopping.load()) {
        bool eof = false;
        char tmp[16384];
        while (c->buf.size() < kMaxHeadBytes) {
          ssize_t got = ::recv(c->fd, tmp, std::min(sizeof tmp, kMaxHeadBytes - c->buf.size()), 0);
          if (got > 0) {
            c->buf.append(tmp, static_cast<size_t>(got));
            // A short read took all there was: asking again would only be told so. Whatever
            // comes later is the acceptor's to read.
            if (static_cast<size_t>(got) < sizeof tmp) break;
            continue;
          }
          if (got < 0 && errno == EINTR) continue;
          if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) eof = true;
          break;
        }
        c->dropLeadingBlankLines();
        if (takeNext(*c)) continue;
        if (eof && c->buf.empty()) return;
      }
    }
    c->phase = Conn::Phase::kHead;
    c->started = !c->buf.empty();
    if (!c->started) c->buf = std::string();  // an idle connection keeps no buffer
    c->progress = Clock::now();
    c->deadline = c->progress + std::chrono::seconds(c->started ? opt.header_timeout_sec : opt.keep_alive_sec);
    giveBack(std::move(c));
    return;
  }
}

Server::Server(HandlerFunc handler, Options opt) : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  impl_->opt = opt;
  impl_->budget = std::make_unique<ByteBudget>(opt.body_budget);
  impl_->peers = std::make_unique<PeerWatcher>();
  auto [root, cancel] = base::WithCancel(base::Context::Background());
  impl_->requests_root = root;
  impl_->cancel_requests = cancel;
  for (size_t i = 0; i < Impl::kRootShards; ++i) {
    // Cancelled with the root.
    impl_->request_shards.push_back(base::WithCancel(root).first);
  }
  impl_->wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);

  auto& svr = impl_->svr;
  Impl* impl = impl_.get();
  // Only SO_REUSEADDR: a second instance must not share a port that is already ours. A connection
  // is accepted only once it has sent something (or the header time is up), so silent connections
  // wait in the kernel.
  svr.set_socket_options([opt](int sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    int defer = opt.header_timeout_sec;
    ::setsockopt(sock, IPPROTO_TCP, TCP_DEFER_ACCEPT, &defer, sizeof(defer));
  });
  svr.set_read_timeout(opt.header_timeout_sec, 0);
  svr.set_write_timeout(60, 0);
  svr.set_keep_alive_timeout(opt.keep_alive_sec);
  svr.set_keep_alive_max_count(kKeepAliveMax);
  // Bodies are read by the acceptor; the parser is handed heads without framing fields.
  svr.set_payload_max_length(std::numeric_limits<size_t>::max());
  // A throw that escapes our own guards (in the transport's reading) is answered without its
  // text: nothing internal reaches a client.
  svr.set_exception_handler([](const httplib::Request& req, httplib::Response& res, std::exception_ptr ep) {
    try {
      if (ep) std::rethrow_exception(ep);
    } catch (const std::exception& e) {
      base::Logf("http transport {}: {}", req.path, e.what());
    } catch (...) {
      base::Logf("http transport {}: unknown exception", req.path);
    }
    res.headers.clear();
    closeAfter(req);
    answerJSON(res, 500, "内部错误", "internal_error");
  });
  auto h = [impl](const httplib::Request& req, httplib::Response& res) { impl->serveRead(req, res); };
  auto hb = [impl](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader&) {
    impl->serveRead(req, res);
  };
  // The methods we serve reach our handler before the transport's own routing, which would match
  // each path against the patterns below (regular expressions) only to call the same function.
  // A path the pattern would not match (a line break in it) still takes that way.
  // Answers without a body have no length (the transport adds "Content-Length: 0" to every answer
  // without one), and an answer to HEAD has the fields of its GET (the transport adds
  // Accept-Ranges to it alone).
  svr.set_post_routing_handler([](const httplib::Request& req, httplib::Response& res) {
    if (res.status == 204 || res.status == 304) res.headers.erase("Content-Length");
    if (req.method == "HEAD" && !t_own_ranges) res.headers.erase("Accept-Ranges");
    t_own_ranges = false;
  });
  svr.set_pre_routing_handler([impl](const httplib::Request& req, httplib::Response& res) {
    if (std::find(std::begin(kServedMethods), std::end(kServedMethods), req.method) == std::end(kServedMethods) ||
        req.path.find_first_of("\r\n") != std::string::npos) {
      return httplib::Server::HandlerResponse::Unhandled;
    }
    impl->serveRead(req, res);
    return httplib::Server::HandlerResponse::Handled;
  });
  svr.Get(".*", h);
  svr.Post(".*", hb);
  svr.Put(".*", hb);
  svr.Patch(".*", hb);
  svr.Delete(".*", hb);
  svr.Options(".*", h);
}

Server::~Server() {
  Shutdown(std::chrono::seconds(0));
  // The serving thread still uses the transport until its workers have left.
  std::unique_lock<std::mutex> l(impl_->mu);
  impl_->cv.wait(l, [&] { return !impl_->serving || impl_->served; });
  l.unlock();
  impl_->svr.Close();
  if (impl_->wake_fd >= 0) ::close(impl_->wake_fd);
}

int Server::Bind(const std::string& host, int port) {
  int bound = port == 0 ? impl_->svr.bind_to_any_port(host) : (impl_->svr.bind_to_port(host, port) ? port : -1);
  // The transport listens with a backlog of 5: a burst of connections (or a few that have not
  // spoken yet and wait in the kernel) would have further ones dropped. Listening again only
  // raises the backlog.
  if (bound > 0 && impl_->svr.Listener() >= 0) ::listen(impl_->svr.Listener(), SOMAXCONN);
  return bound;
}

void Server::Serve() {
  {
    std::lock_guard<std::mutex> l(impl_->mu);
    if (impl_->shutting_down || impl_->svr.Listener() < 0) return;
    impl_->serving = true;
  }
  const auto& opt = impl_->opt;
  impl_->max_conns = opt.max_connections;
  if (impl_->max_conns == 0) {
    // Connections take descriptors; some must stay free for the handlers' own files.
    rlimit rl{};
    size_t fds = ::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY ? rl.rlim_cur : 65536;
    impl_->max_conns = fds > 2 * kReservedDescriptors ? fds - kReservedDescriptors : fds / 2;
  }
  impl_->pool = std::make_unique<WorkerPool>(opt.min_workers, opt.max_workers, opt.idle_worker);
  impl_->acceptLoop();
  // Requests already handed to workers run to their end (or to the cancel of Shutdown).
  impl_->pool->Shutdown();
  {
    std::lock_guard<std::mutex> l(impl_->mu);
    impl_->served = true;
  }
  impl_->cv.notify_all();
}

bool Server::Shutdown(base::Duration grace) {
  auto& im = *impl_;
  bool serving;
  {
    std::lock_guard<std::mutex> l(im.mu);
    if (im.shutting_down) {
      serving = im.serving;
    } else {
      im.shutting_down = true;
      serving = im.serving;
      // Event streams end at once; ordinary requests get the grace period.
      for (const auto& c : im.streams) (*c)();
    }
  }
  im.stopping.store(true);
  im.svr.StopListening();
  if (im.wake_fd >= 0) {
    uint64_t one = 1;
    (void)!::write(im.wake_fd, &one, sizeof one);
  }
  if (!serving) {
    im.cancel_requests();
    return true;
  }
  std::unique_lock<std::mutex> l(im.mu);
  bool done = im.cv.wait_for(l, grace, [&] { return im.served; });
  if (!done) {
    l.unlock();
    im.cancel_requests();
    l.lock();
    done = im.cv.wait_for(l, std::chrono::milliseconds(500), [&] { return im.served; });
  }
  im.cancel_requests();
  return done;
}

}  // namespace velmora::http
