// The transport: our own acceptor waits for each request head, cpp-httplib parses the request
// and writes the answer; everything else (routing, ranges, compression choices, streaming) is
// ours. This is the only file that includes httplib.h.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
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
#include "server/http/byte_budget.h"
#include "server/http/http.h"
#include "server/http/peer_watch.h"
#include "server/http/worker_pool.h"

namespace velmora::server::http {

namespace {

using Clock = std::chrono::steady_clock;

// A request head larger than this is refused (431); browsers send far less.
constexpr size_t kMaxHeadBytes = size_t{256} << 10;
// How long a worker waits on its kept connection for the next request before handing it back.
constexpr int kLingerMs = 2;
// The first part of that wait polls without sleeping, for at most this many workers at once.
constexpr auto kSpin = std::chrono::microseconds(100);
constexpr int kSpinBelow = 2;

// The transport's own refusals, in the API's error shape; messages and codes are fixed texts with
// nothing to escape.
void answerJSON(httplib::Response& res, int status, std::string_view message, std::string_view code) {
  res.status = status;
  res.set_header("Cache-Control", "no-store");
  res.set_content("{\"error\":\"" + std::string(message) + "\",\"code\":\"" + std::string(code) + "\"}\n",
                  "application/json; charset=utf-8");
}

// Set while a worker serves a request whose connection must close after the answer (a body left
// unread); the request runs on that worker's thread from head to answer.
thread_local bool t_close_after = false;
// The connection a worker serves, for watching its peer while a request runs.
thread_local int t_conn_fd = -1;
// Set once the request being served on this thread has an answer with its whole body in hand.
thread_local bool t_whole_answer = false;

// The transport closes the connection after this answer (the rest of the body stays unread).
void closeAfter(const httplib::Request& hreq) {
  auto& mreq = const_cast<httplib::Request&>(hreq);
  mreq.headers.erase("Connection");
  mreq.headers.emplace("Connection", "close");
  t_close_after = true;
}

// One client connection. Between requests the acceptor owns it and collects the next head into
// buf; a worker owns it while it serves that request.
struct Conn {
  int fd = -1;
  std::string buf;      // bytes read and not yet parsed: the next head, perhaps more
  size_t scanned = 0;   // buf up to here holds no end of head
  bool started = false;  // bytes of the next head have arrived
  Clock::time_point deadline;
  size_t served = 0;
  std::string remote_ip, local_ip;
  int remote_port = 0, local_port = 0;

  ~Conn() {
    if (fd >= 0) {
      ::shutdown(fd, SHUT_RDWR);
      ::close(fd);
    }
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
  bool headComplete() {
    size_t from = scanned > 3 ? scanned - 3 : 0;
    for (size_t i = from; i < buf.size(); ++i) {
      if (buf[i] != '\n') continue;
      if (i >= 1 && buf[i - 1] == '\n') return true;
      if (i >= 3 && buf[i - 1] == '\r' && buf[i - 2] == '\n' && buf[i - 3] == '\r') return true;
    }
    scanned = buf.size();
    return false;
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

// The connection as the parser sees it: the bytes the acceptor already read come first, then the
// socket (non-blocking, so every read and write waits for readiness with its time limit).
class ConnStream : public httplib::Stream {
 public:
  ConnStream(Conn& c, int read_timeout_sec, int write_timeout_sec)
      : c_(c), read_timeout_(read_timeout_sec), write_timeout_(write_timeout_sec) {}

  bool is_readable() const override { return pos_ < c_.buf.size() || waitReady(c_.fd, POLLIN, read_timeout_); }
  bool is_writable() const override { return waitReady(c_.fd, POLLOUT, write_timeout_); }

  ssize_t read(char* ptr, size_t size) override {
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
    for (;;) {
      if (!waitReady(c_.fd, POLLOUT, write_timeout_)) return -1;
      ssize_t n = ::send(c_.fd, ptr, size, MSG_NOSIGNAL);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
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
      if (!waitReady(c_.fd, POLLOUT, write_timeout_)) return false;
      msghdr m{};
      m.msg_iov = iov + first;
      m.msg_iovlen = static_cast<size_t>(2 - first);
      ssize_t n = ::sendmsg(c_.fd, &m, MSG_NOSIGNAL);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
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
  Sink(httplib::DataSink& s, const base::Context& ctx, base::CancelFunc cancel)
      : sink_(s), ctx_(ctx), cancel_(std::move(cancel)) {}
  bool Write(std::string_view data) override {
    if (ctx_.Done()) return false;
    if (data.empty()) return true;
    if (!sink_.write(data.data(), data.size())) {
      cancel_();  // the client is gone: the request is over
      return false;
    }
    written += data.size();
    return true;
  }
  const base::Context& Context() const override { return ctx_; }
  size_t written = 0;

 private:
  httplib::DataSink& sink_;
  base::Context ctx_;
  base::CancelFunc cancel_;
};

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
  base::Context requests_root = base::Context::Background();
  base::CancelFunc cancel_requests;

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
  BodyLimit limitFor(const httplib::Request& hreq) const;
  void dispatch(const httplib::Request& hreq, httplib::Response& hres, std::string body, bool over = false);
  void dispatchWithBody(const httplib::Request& hreq, httplib::Response& hres, const httplib::ContentReader& reader);
};

BodyLimit Server::Impl::limitFor(const httplib::Request& hreq) const {
  if (!opt.body_limit) return BodyLimit{};
  Request r;
  r.SetTarget(hreq.target.empty() ? hreq.path : hreq.target);
  return opt.body_limit(hreq.method, r.raw_path.empty() ? r.path : r.raw_path);
}

// Reads the body through our own receiver so that nothing beyond the route's limit is kept: a
// body announced larger is read to the limit and dropped, one that grows past it stops being
// read; both answer 413 (or go to a route that words its own refusal, with no body) and the
// connection closes. A body with neither a length nor chunked framing is empty (RFC 9112 6.3).
// The bytes held count against the shared body budget until the handler is done with them.
void Server::Impl::dispatchWithBody(const httplib::Request& hreq, httplib::Response& hres,
                                    const httplib::ContentReader& reader) {
  auto& mreq = const_cast<httplib::Request&>(hreq);
  const BodyLimit limit = limitFor(hreq);
  const bool known = hreq.has_header("Content-Length");
  const bool chunked = hreq.has_header("Transfer-Encoding");
  if (!known && !chunked) return dispatch(hreq, hres, {});
  uint64_t announced = known ? hreq.get_header_value<uint64_t>("Content-Length") : 0;

  // Multipart bodies are read raw as well (handlers that want the parts parse them): the
  // transport's own multipart reader must never see them.
  std::string ctype = hreq.get_header_value("Content-Type");
  bool multipart = hreq.is_multipart_form_data();
  if (multipart) {
    mreq.headers.erase("Content-Type");
    mreq.headers.emplace("Content-Type", "application/octet-stream");
  }
  auto restoreType = [&] {
    if (!multipart) return;
    mreq.headers.erase("Content-Type");
    mreq.headers.emplace("Content-Type", ctype);
  };
  auto refuseOver = [&] {
    restoreType();
    closeAfter(hreq);
    if (limit.own_refusal) return dispatch(hreq, hres, {}, true);
    answerJSON(hres, 413, "请求体过大", "body_too_large");
  };
  if (known && announced > limit.bytes) {
    size_t seen = 0;
    reader([&](const char*, size_t n) {
      seen += n;
      return seen < limit.bytes;
    });
    return refuseOver();
  }

  size_t held = 0;
  struct Hold {
    ByteBudget& b;
    size_t& n;
    ~Hold() { b.Release(n); }
  } hold{*budget, held};
  auto take = [&](size_t n) {
    if (!budget->Acquire(n, opt.body_wait)) return false;
    held += std::min(n, budget->Total());
    return true;
  };
  auto busy = [&] {
    restoreType();
    closeAfter(hreq);
    answerJSON(hres, 503, "服务器繁忙：同时上传的内容过多，请稍后重试", "server_busy");
  };
  std::string body;
  if (known && announced > 0) {
    if (!take(static_cast<size_t>(announced))) return busy();
    body.reserve(static_cast<size_t>(announced));
  }

  bool over = false;
  bool starved = false;
  constexpr size_t kStep = size_t{1} << 20;
  if (!known || announced > 0) {
    reader([&](const char* data, size_t n) {
      if (body.size() + n > limit.bytes) {
        over = true;
        return false;
      }
      // A body of unknown length takes its budget as it grows.
      if (!known && body.size() + n > held && !take(std::max(kStep, n))) {
        starved = true;
        return false;
      }
      body.append(data, n);
      return true;
    });
  }
  if (over) {
    body = std::string();
    return refuseOver();
  }
  if (starved) return busy();
  restoreType();
  dispatch(hreq, hres, std::move(body));
}

void Server::Impl::dispatch(const httplib::Request& hreq, httplib::Response& hres, std::string body, bool over) {
  // The request object belongs to the transport's request loop and is not const there. We answer
  // ranges ourselves and never compress, so the transport must not do either on our answers.
  auto& mreq = const_cast<httplib::Request&>(hreq);
  mreq.ranges.clear();
  mreq.headers.erase("Accept-Encoding");

  Request r;
  r.method = hreq.method;
  r.SetTarget(hreq.target.empty() ? hreq.path : hreq.target);
  for (const auto& [k, v] : hreq.headers) r.headers.Add(k, v);
  r.body = std::move(body);
  r.body_over_limit = over;
  r.remote_addr = hreq.remote_addr + ":" + std::to_string(hreq.remote_port);
  auto [ctx, cancel] = base::WithCancel(requests_root);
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
    if (t_conn_fd >= 0) watch.id = peers->Watch(t_conn_fd, cancel);
    handler(w, r);
  } catch (const std::exception& e) {
    base::Logf("http handler {}: {}", r.path, e.what());
    if (!w.status) Error(w, "internal error", 500);
  } catch (...) {
    base::Logf("http handler {}: unknown exception", r.path);
    if (!w.status) Error(w, "internal error", 500);
  }

  hres.status = w.status ? w.status : 200;
  std::string content_type;
  for (const auto& [k, v] : w.headers.All()) {
    if (strcasecmp(k.c_str(), "Content-Length") == 0) continue;
    if ((w.stream || w.shared) && strcasecmp(k.c_str(), "Content-Type") == 0) {
      content_type = v;
      continue;
    }
    hres.headers.emplace(k, v);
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
  auto run = [st, path = r.path](httplib::DataSink& sink) -> size_t {
    st->ran = true;
    Sink s(sink, st->ctx, st->cancel);
    try {
      st->fn(s);
    } catch (const std::exception& e) {
      base::Logf("http stream {}: {}", path, e.what());
    } catch (...) {
      base::Logf("http stream {}: unknown exception", path);
    }
    return s.written;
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
        [st, run](size_t, size_t, httplib::DataSink& sink) {
          if (st->ran) return false;  // the producer wrote less than it announced
          run(sink);
          return true;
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
  bool listen_paused = false;
  Clock::time_point resume_listen;

  auto watch = [&](std::shared_ptr<Conn> c) {
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP;
    ev.data.fd = c->fd;
    if (::epoll_ctl(ep, EPOLL_CTL_ADD, c->fd, &ev) != 0) return;  // dropped: the socket closes
    deadlines.emplace(c->deadline, c->fd);
    conns.emplace(c->fd, std::move(c));
  };
  auto forget = [&](int fd) -> std::shared_ptr<Conn> {
    auto it = conns.find(fd);
    if (it == conns.end()) return nullptr;
    std::shared_ptr<Conn> c = std::move(it->second);
    conns.erase(it);
    deadlines.erase({c->deadline, fd});
    ::epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
    return c;
  };
  auto refuse = [](Conn& c, const char* answer) {
    (void)::send(c.fd, answer, std::strlen(answer), MSG_NOSIGNAL | MSG_DONTWAIT);
  };
  // Reads what the client sent; hands the connection to a worker once its head is whole.
  auto readable = [&](int fd) {
    auto it = conns.find(fd);
    if (it == conns.end()) return;
    Conn& c = *it->second;
    bool eof = false;
    char tmp[16384];
    while (c.buf.size() <= kMaxHeadBytes) {
      ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
      if (n > 0) {
        c.buf.append(tmp, static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) eof = true;
      break;
    }
    c.dropLeadingBlankLines();
    if (!c.buf.empty() && c.headComplete()) {
      auto own = forget(fd);
      pool->Submit([this, own] { serveConn(own); });
      return;
    }
    if (eof) {
      forget(fd);
      return;
    }
    if (c.buf.size() > kMaxHeadBytes) {
      refuse(c, "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      forget(fd);
      return;
    }
    if (!c.started && !c.buf.empty()) {
      // An idle connection began a request: from now on its head has the head time limit.
      c.started = true;
      deadlines.erase({c.deadline, fd});
      c.deadline = Clock::now() + std::chrono::seconds(opt.header_timeout_sec);
      deadlines.emplace(c.deadline, fd);
    }
  };
  auto acceptAll = [&] {
    while (!stopping.load()) {
      int fd = ::accept4(lfd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
          // Out of descriptors: leave the rest in the kernel for a moment instead of spinning.
          epoll_event off{};
          off.data.fd = lfd;
          ::epoll_ctl(ep, EPOLL_CTL_MOD, lfd, &off);
          listen_paused = true;
          resume_listen = Clock::now() + std::chrono::milliseconds(50);
        }
        return;
      }
      int yes = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
      auto c = std::make_shared<Conn>();
      c->fd = fd;
      c->started = true;  // accepted once it has spoken (or its silent time is over)
      c->deadline = Clock::now() + std::chrono::seconds(opt.header_timeout_sec);
      addressOf(fd, true, &c->remote_ip, &c->remote_port);
      addressOf(fd, false, &c->local_ip, &c->local_port);
      watch(c);
      readable(fd);
    }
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
      } else {
        readable(fd);
      }
    }
    now = Clock::now();
    while (!deadlines.empty() && deadlines.begin()->first <= now) forget(deadlines.begin()->second);
    if (listen_paused && now >= resume_listen) {
      listen_paused = false;
      epoll_event on{};
      on.events = EPOLLIN;
      on.data.fd = lfd;
      ::epoll_ctl(ep, EPOLL_CTL_MOD, lfd, &on);
      acceptAll();
    }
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

// Serves requests on a connection whose head has arrived, then gives it back to the acceptor
// (or closes it). A next head that is already here is served at once.
void Server::Impl::serveConn(std::shared_ptr<Conn> c) {
  const int body_timeout = static_cast<int>(svr.ReadTimeoutSec());
  for (;;) {
    ConnStream strm(*c, body_timeout, 60);
    const bool last = stopping.load() || ++c->served >= 1000000;
    bool closed = false;
    t_close_after = false;
    t_whole_answer = false;
    t_conn_fd = c->fd;
    bool ok = svr.ServeOne(strm, last, closed);
    t_conn_fd = -1;
    ok = strm.Flush() && ok;
    t_whole_answer = false;
    strm.Compact();
    if (!ok || closed || last || t_close_after || stopping.load()) return;
    c->dropLeadingBlankLines();
    if (!c->buf.empty() && c->headComplete()) continue;
    if (c->buf.empty() && pool->Idle() > 0) {
      // A client on a kept connection usually sends its next request at once: waiting a moment
      // here saves two hand-overs (to the acceptor and back). Only while other workers are idle,
      // and only for a head that is whole; the rest goes on under the acceptor's time limits.
      pollfd p{c->fd, POLLIN | POLLRDHUP, 0};
      int n = 0;
      // With few connections busy, the first moments are spent polling without sleeping: a
      // worker that sleeps must be woken, which on a loaded machine costs more than the request.
      if (lingering.fetch_add(1) < kSpinBelow) {
        auto until = Clock::now() + kSpin;
        while ((n = ::poll(&p, 1, 0)) == 0 && Clock::now() < until) {
        }
      }
      lingering.fetch_sub(1);
      if (n == 0) n = ::poll(&p, 1, kLingerMs);
      if (n > 0 && !stopping.load()) {
        bool eof = false;
        char tmp[16384];
        while (c->buf.size() <= kMaxHeadBytes) {
          ssize_t got = ::recv(c->fd, tmp, sizeof tmp, 0);
          if (got > 0) {
            c->buf.append(tmp, static_cast<size_t>(got));
            continue;
          }
          if (got < 0 && errno == EINTR) continue;
          if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) eof = true;
          break;
        }
        c->dropLeadingBlankLines();
        if (!c->buf.empty() && c->headComplete()) continue;
        if (eof) return;
      }
    }
    c->started = !c->buf.empty();
    c->deadline = Clock::now() + std::chrono::seconds(c->started ? opt.header_timeout_sec : opt.keep_alive_sec);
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
  svr.set_keep_alive_max_count(1000000);
  // Bodies are capped by our own reader (dispatchWithBody); the transport's own limit would read
  // and discard an oversized body to its end.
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
  // Bodies of GET, HEAD and OPTIONS would be read whole by the transport: refuse large ones first.
  svr.set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
    if (req.method != "GET" && req.method != "HEAD" && req.method != "OPTIONS") {
      return httplib::Server::HandlerResponse::Unhandled;
    }
    bool chunked = req.has_header("Transfer-Encoding");
    bool large = req.has_header("Content-Length") && req.get_header_value<uint64_t>("Content-Length") > kMaxBodyBytes;
    if (!chunked && !large) return httplib::Server::HandlerResponse::Unhandled;
    closeAfter(req);
    answerJSON(res, 413, "请求体过大", "body_too_large");
    return httplib::Server::HandlerResponse::Handled;
  });
  auto h = [impl](const httplib::Request& req, httplib::Response& res) {
    // A body these methods carry is never read: the connection cannot be used again.
    if (req.get_header_value<uint64_t>("Content-Length") > 0) closeAfter(req);
    impl->dispatch(req, res, {});
  };
  auto hb = [impl](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
    impl->dispatchWithBody(req, res, reader);
  };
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

}  // namespace velmora::server::http
