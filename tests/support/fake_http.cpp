/*
 * Runs two kinds of loopback peer. The HTTP server passes its requests through one dispatcher,
 * which records the request, picks a route and calls that route's handler; fixed replies and reply
 * sequences are stored as handlers too, so they take the same path. One mutex guards the routes
 * and records shared by server threads and the test. The TCP server accepts on its own thread and
 * gives each connection a worker thread. Both learn their free port during construction and join
 * their threads on destruction.
 */
#include "support/fake_http.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace velmora::testing {

namespace {

bool EqualFold(std::string_view a, std::string_view b) {
  // The sizes are compared first because std::equal reads as many characters from b as a has. The
  // casts keep negative char values out of tolower, where they are undefined.
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return std::tolower((unsigned char)x) == std::tolower((unsigned char)y); });
}

bool PathMatches(const std::string& pattern, std::string_view path) {
  if (!pattern.empty() && pattern.back() == '*') {
    return path.substr(0, pattern.size() - 1) == std::string_view(pattern).substr(0, pattern.size() - 1);
  }
  return pattern == path;
}

}  // namespace

std::string RecordedRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return v;
  }
  return {};
}

bool RecordedRequest::HasHeader(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return true;
  }
  return false;
}

// Splits the raw query at each "&" and decodes names before comparing them. For "a=1&b=x+y" and
// key "b", the first piece ends at 3, the search goes on from 4, and the result is "x y". A name
// without "=" gives an empty value, just like an absent one.
std::string RecordedRequest::Query(std::string_view key) const {
  size_t start = 0;
  while (start <= query.size()) {
    size_t amp = query.find('&', start);
    std::string kv = query.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
    size_t eq = kv.find('=');
    std::string k = httplib::detail::decode_url(kv.substr(0, eq), true);
    if (k == key) return eq == std::string::npos ? "" : httplib::detail::decode_url(kv.substr(eq + 1), true);
    if (amp == std::string::npos) break;
    start = amp + 1;
  }
  return {};
}

FakeReply FakeReply::Json(std::string body, int status) {
  FakeReply r;
  r.status = status;
  r.body = std::move(body);
  r.content_type = "application/json";
  return r;
}

FakeReply FakeReply::Bytes(std::string body, std::string content_type, int status) {
  FakeReply r;
  r.status = status;
  r.body = std::move(body);
  r.content_type = std::move(content_type);
  return r;
}

FakeReply FakeReply::Redirect(std::string location, int status) {
  FakeReply r;
  r.status = status;
  r.headers.emplace_back("Location", std::move(location));
  return r;
}

// The state shared between threads; mu guards everything below it except the waiting on cv.
struct FakeHttpServer::Impl {
  httplib::Server server;
  std::thread thread;
  struct Route {
    std::string method, path;
    Handler handler;
  };
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::vector<Route> routes;
  std::vector<RecordedRequest> requests;
  std::set<std::pair<std::string, int>> peers;
  bool stopped = false;

  void Dispatch(const httplib::Request& req, httplib::Response& res) {
    RecordedRequest r;
    r.method = req.method;
    r.target = req.target;
    size_t q = req.target.find('?');
    r.path = req.target.substr(0, q);
    r.query = q == std::string::npos ? "" : req.target.substr(q + 1);
    for (const auto& [k, v] : req.headers) {
      // The HTTP library adds these entries itself, so they are left out of the record of what the
      // client sent.
      if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT") continue;
      r.headers.emplace_back(k, v);
    }
    r.body = req.body;
    r.remote_addr = req.remote_addr;
    r.remote_port = req.remote_port;
    Handler h;
    {
      std::lock_guard<std::mutex> l(mu);
      requests.push_back(r);
      // Requests on a kept-alive connection share one address and port, so the set grows once per
      // connection.
      peers.emplace(req.remote_addr, req.remote_port);
      // Walking backwards lets the newest route win. A HEAD request may also use a GET route.
      for (auto it = routes.rbegin(); it != routes.rend(); ++it) {
        if ((it->method == "*" || it->method == req.method || (req.method == "HEAD" && it->method == "GET")) &&
            PathMatches(it->path, r.path)) {
          // The handler is copied out and runs after the lock is released, so it may call this
          // server's own methods without deadlock, and a slow one does not block other requests.
          h = it->handler;
          break;
        }
      }
    }
    // Waiters wake once the request is recorded, before the handler and any delay, so a test can
    // act while the reply is pending.
    cv.notify_all();
    FakeReply reply;
    if (h) {
      reply = h(r);
    } else {
      reply.status = 404;
      reply.body = "not found";
    }
    if (reply.delay.count() > 0) std::this_thread::sleep_for(reply.delay);
    res.status = reply.status;
    for (const auto& [k, v] : reply.headers) res.set_header(k, v);
    if (reply.chunked) {
      // The provider runs after this function has returned, so it must share ownership of the
      // body.
      auto body = std::make_shared<std::string>(std::move(reply.body));
      // A chunk size of 0 would never move the offset forward, so at least one byte is sent each
      // time.
      size_t chunk = std::max<size_t>(1, reply.chunk_size);
      auto delay = reply.chunk_delay;
      res.set_chunked_content_provider(reply.content_type, [body, chunk, delay](size_t offset, httplib::DataSink& sink) {
        // The offset counts the body bytes sent so far. With 40000 bytes and pieces of 16384, the
        // calls send 16384, 16384 and 7232, and the fourth ends the body.
        if (offset >= body->size()) {
          sink.done();
          return true;
        }
        if (offset > 0 && delay.count() > 0) std::this_thread::sleep_for(delay);
        size_t n = std::min(chunk, body->size() - offset);
        return sink.write(body->data() + offset, n);
      });
    } else {
      res.set_content(reply.body, reply.content_type);
    }
  }
};

FakeHttpServer::FakeHttpServer(int threads, std::string host) : impl_(std::make_unique<Impl>()), host_(std::move(host)) {
  auto* impl = impl_.get();
  impl->server.new_task_queue = [threads] { return new httplib::ThreadPool(size_t(threads)); };
  auto d = [impl](const httplib::Request& req, httplib::Response& res) { impl->Dispatch(req, res); };
  // These patterns catch all paths, leaving the choice of route to Dispatch. The library hands
  // HEAD requests to the Get handlers.
  impl->server.Get(".*", d);
  impl->server.Post(".*", d);
  impl->server.Put(".*", d);
  impl->server.Patch(".*", d);
  impl->server.Delete(".*", d);
  impl->server.Options(".*", d);
  impl->server.set_payload_max_length(size_t(512) << 20);
  impl->server.set_keep_alive_max_count(100000);  // clients decide when to reuse connections
  impl->server.set_keep_alive_timeout(1);          // Stop() waits for idle connections this long
  impl->server.set_tcp_nodelay(true);
  // Binding comes before the thread starts, so port_ is known when the constructor returns; the
  // loop below also waits until the server is running.
  port_ = impl->server.bind_to_any_port(host_);
  impl->thread = std::thread([impl] { impl->server.listen_after_bind(); });
  while (!impl->server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeHttpServer::~FakeHttpServer() { Stop(); }

void FakeHttpServer::Stop() {
  {
    // The flag makes a repeated call, such as the destructor's after an explicit Stop, return at
    // once. The lock ends before the join, because requests still being served need it in
    // Dispatch.
    std::lock_guard<std::mutex> l(impl_->mu);
    if (impl_->stopped) return;
    impl_->stopped = true;
  }
  impl_->server.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

void FakeHttpServer::Handle(std::string method, std::string path, Handler h) {
  std::lock_guard<std::mutex> l(impl_->mu);
  impl_->routes.push_back({std::move(method), std::move(path), std::move(h)});
}

void FakeHttpServer::Reply(std::string method, std::string path, FakeReply reply) {
  Handle(std::move(method), std::move(path), [reply](const RecordedRequest&) { return reply; });
}

void FakeHttpServer::ReplySequence(std::string method, std::string path, std::vector<FakeReply> replies) {
  // Dispatch copies the handler for every request, so the position and its mutex are shared;
  // separate copies would each start at the first reply.
  auto state = std::make_shared<std::pair<std::mutex, size_t>>();
  auto list = std::make_shared<std::vector<FakeReply>>(std::move(replies));
  Handle(std::move(method), std::move(path), [state, list](const RecordedRequest&) {
    std::lock_guard<std::mutex> l(state->first);
    // Three replies give the indexes 0, 1, 2, 2 and so on. The list needs at least one entry.
    size_t i = std::min(state->second++, list->size() - 1);
    return (*list)[i];
  });
}

std::string FakeHttpServer::HostPort() const {
  // An IPv6 address contains colons itself, so brackets set it apart from the port.
  return (host_.find(':') != std::string::npos ? "[" + host_ + "]" : host_) + ":" + std::to_string(port_);
}
std::string FakeHttpServer::URL() const { return "http://" + HostPort(); }

std::vector<RecordedRequest> FakeHttpServer::Requests() const {
  std::lock_guard<std::mutex> l(impl_->mu);
  return impl_->requests;
}

std::optional<RecordedRequest> FakeHttpServer::Last() const {
  std::lock_guard<std::mutex> l(impl_->mu);
  if (impl_->requests.empty()) return std::nullopt;
  return impl_->requests.back();
}

size_t FakeHttpServer::Count(std::string_view path) const {
  std::lock_guard<std::mutex> l(impl_->mu);
  std::string p(path);
  return size_t(std::count_if(impl_->requests.begin(), impl_->requests.end(),
                              [&](const RecordedRequest& r) { return PathMatches(p, r.path); }));
}

void FakeHttpServer::ClearRequests() {
  std::lock_guard<std::mutex> l(impl_->mu);
  impl_->requests.clear();
  // A connection that stays open is counted again at its next request.
  impl_->peers.clear();
}

size_t FakeHttpServer::Connections() const {
  std::lock_guard<std::mutex> l(impl_->mu);
  return impl_->peers.size();
}

bool FakeHttpServer::WaitForRequests(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> l(impl_->mu);
  // The count covers requests since the last ClearRequests, so earlier arrivals satisfy the wait
  // at once.
  return impl_->cv.wait_for(l, timeout, [&] { return impl_->requests.size() >= n; });
}

// ---- raw TCP peer ----

FakeTcpServer::FakeTcpServer(ConnHandler handler) : handler_(std::move(handler)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(listen_fd_, 64);
  socklen_t len = sizeof a;
  // Port 0 asked the system for a free port, and this call reads back which one it chose.
  getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  thread_ = std::thread([this] { Loop(); });
}

FakeTcpServer::~FakeTcpServer() {
  stop_ = true;
  ::shutdown(listen_fd_, SHUT_RDWR);
  // The accept loop ends first, so workers_ can no longer grow while its threads are joined. Those
  // joins wait for the handlers, which must return by themselves.
  if (thread_.joinable()) thread_.join();
  ::close(listen_fd_);
  std::lock_guard<std::mutex> l(mu_);
  for (auto& w : workers_) {
    if (w.joinable()) w.join();
  }
}

void FakeTcpServer::Loop() {
  while (!stop_) {
    pollfd p{listen_fd_, POLLIN, 0};
    // The 50 ms limit lets the loop check stop_ regularly even when nobody connects.
    if (::poll(&p, 1, 50) <= 0) continue;
    int fd = ::accept(listen_fd_, nullptr, nullptr);
    if (fd < 0) continue;
    accepted_++;
    std::lock_guard<std::mutex> l(mu_);
    workers_.emplace_back([this, fd] {
      handler_(fd);
      ::close(fd);
    });
  }
}

std::string FakeTcpServer::URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

// May return bytes beyond the head when they came in the same read. After 5 seconds of silence, an
// error or a close, it returns what has arrived so far.
std::string FakeTcpServer::ReadRequestHead(int fd) {
  std::string data;
  char buf[4096];
  while (data.find("\r\n\r\n") == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    data.append(buf, size_t(n));
  }
  return data;
}

void FakeTcpServer::Reset(int fd) {
  // Lingering switched on with a time of zero makes the later close drop the connection with an
  // RST.
  linger lg{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
}

void FakeTcpServer::WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // A send may take only part of the data, so the loop continues with the rest. MSG_NOSIGNAL
    // turns a write to a closed peer into an error instead of a signal that would end the process.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    data.remove_prefix(size_t(n));
  }
}

int ClosedLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  (void)::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  // The socket is bound but never listens; the call below reads the port the system picked.
  socklen_t n = sizeof a;
  (void)::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  ::close(fd);
  return ntohs(a.sin_port);
}

}  // namespace velmora::testing
