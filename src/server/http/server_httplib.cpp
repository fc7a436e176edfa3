// The transport: cpp-httplib accepts connections and parses requests; everything else (routing,
// ranges, compression choices, streaming) is ours. This is the only file that includes httplib.h.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "base/log.h"
#include "server/http/byte_budget.h"
#include "server/http/http.h"
#include "server/http/peer_watch.h"
#include "server/http/worker_pool.h"

namespace velmora::server::http {

namespace {

class PoolQueue : public httplib::TaskQueue {
 public:
  explicit PoolQueue(const Server::Options& opt) : pool_(opt.min_workers, opt.max_workers, opt.idle_worker) {}
  void enqueue(std::function<void()> fn) override { pool_.Submit(std::move(fn)); }
  void shutdown() override { pool_.Shutdown(); }

 private:
  WorkerPool pool_;
};

// The transport's own refusals, in the API's error shape; messages and codes are fixed texts with
// nothing to escape.
void answerJSON(httplib::Response& res, int status, std::string_view message, std::string_view code) {
  res.status = status;
  res.set_header("Cache-Control", "no-store");
  res.set_content("{\"error\":\"" + std::string(message) + "\",\"code\":\"" + std::string(code) + "\"}\n",
                  "application/json; charset=utf-8");
}

// The transport closes the connection after this answer (the rest of the body stays unread).
void closeAfter(const httplib::Request& hreq) {
  auto& mreq = const_cast<httplib::Request&>(hreq);
  mreq.headers.erase("Connection");
  mreq.headers.emplace("Connection", "close");
}

class BufferWriter : public ResponseWriter {
 public:
  Headers& Header() override { return headers; }
  void WriteHeader(int s) override {
    if (!status) status = s;
  }
  void Write(std::string_view data) override {
    if (!status) status = 200;
    body.append(data);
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
  httplib::Server svr;
  std::unique_ptr<ByteBudget> budget;
  std::atomic<size_t> stream_count{0};
  int listen_fd = -1;
  int port = 0;  // the bound port, for finding a request's connection
  base::Context requests_root = base::Context::Background();
  base::CancelFunc cancel_requests;

  std::mutex mu;
  std::condition_variable cv;
  std::set<std::shared_ptr<base::CancelFunc>> streams;  // cancel functions of running streams
  bool shutting_down = false;
  bool serving = false;
  bool served = false;

  void dispatch(const httplib::Request& hreq, httplib::Response& hres, std::string body, bool over = false);
  void dispatchWithBody(const httplib::Request& hreq, httplib::Response& hres, const httplib::ContentReader& reader);
};

// Reads the body through our own receiver so that nothing beyond kMaxBodyBytes is kept: a body
// announced larger is read to the limit and dropped, one that grows past it stops being read; both
// answer 413 and the connection closes. The bytes held count against the shared body budget until
// the handler is done with them.
void Server::Impl::dispatchWithBody(const httplib::Request& hreq, httplib::Response& hres,
                                    const httplib::ContentReader& reader) {
  auto& mreq = const_cast<httplib::Request&>(hreq);
  bool known = hreq.has_header("Content-Length");
  uint64_t announced = known ? hreq.get_header_value<uint64_t>("Content-Length") : 0;
  if (known && announced > kMaxBodyBytes) {
    size_t seen = 0;
    reader([&](const char*, size_t n) {
      seen += n;
      return seen < kMaxBodyBytes;
    });
    closeAfter(hreq);
    answerJSON(hres, 413, "请求体过大", "body_too_large");
    return;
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
    closeAfter(hreq);
    answerJSON(hres, 503, "服务器繁忙：同时上传的内容过多，请稍后重试", "server_busy");
  };
  std::string body;
  if (known && announced > 0) {
    if (!take(static_cast<size_t>(announced))) return busy();
    body.reserve(static_cast<size_t>(announced));
  }

  // Multipart bodies are read raw as well; handlers that want the parts parse them.
  std::string ctype = hreq.get_header_value("Content-Type");
  bool multipart = hreq.is_multipart_form_data();
  if (multipart) {
    mreq.headers.erase("Content-Type");
    mreq.headers.emplace("Content-Type", "application/octet-stream");
  }
  bool over = false;
  bool starved = false;
  constexpr size_t kStep = size_t{1} << 20;
  reader([&](const char* data, size_t n) {
    if (body.size() + n > kMaxBodyBytes) {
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
  if (multipart) {
    mreq.headers.erase("Content-Type");
    mreq.headers.emplace("Content-Type", ctype);
  }
  if (over) {
    closeAfter(hreq);
    answerJSON(hres, 413, "请求体过大", "body_too_large");
    return;
  }
  if (starved) return busy();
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
    // A POST whose client goes away (a stopped chat turn) has its context cancelled.
    std::optional<PeerWatch> watch;
    if (hreq.method == "POST" && port > 0) watch.emplace(port, hreq.remote_addr, hreq.remote_port, cancel);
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
    if (w.stream && strcasecmp(k.c_str(), "Content-Type") == 0) {
      content_type = v;
      continue;
    }
    hres.headers.emplace(k, v);
  }
  if (!w.stream) {
    hres.body = std::move(w.body);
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

Server::Server(HandlerFunc handler, Options opt) : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  impl_->opt = opt;
  impl_->budget = std::make_unique<ByteBudget>(opt.body_budget);
  auto [root, cancel] = base::WithCancel(base::Context::Background());
  impl_->requests_root = root;
  impl_->cancel_requests = cancel;

  auto& svr = impl_->svr;
  Impl* impl = impl_.get();
  svr.new_task_queue = [opt] { return new PoolQueue(opt); };
  // Only SO_REUSEADDR: a second instance must not share a port that is already ours. A connection
  // is accepted only once it has sent something (or the header time is up), so silent connections
  // wait in the kernel instead of on a worker.
  svr.set_socket_options([impl, opt](int sock) {
    impl->listen_fd = sock;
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
  svr.set_tcp_nodelay(true);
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
  auto h = [impl](const httplib::Request& req, httplib::Response& res) { impl->dispatch(req, res, {}); };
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
}

int Server::Bind(const std::string& host, int port) {
  int bound = port == 0 ? impl_->svr.bind_to_any_port(host) : (impl_->svr.bind_to_port(host, port) ? port : -1);
  // The transport listens with a backlog of 5: a burst of connections (or a few that have not
  // spoken yet and wait in the kernel) would have further ones dropped. Listening again only
  // raises the backlog.
  if (bound > 0 && impl_->listen_fd >= 0) ::listen(impl_->listen_fd, SOMAXCONN);
  if (bound > 0) impl_->port = bound;
  return bound;
}

void Server::Serve() {
  {
    std::lock_guard<std::mutex> l(impl_->mu);
    if (impl_->shutting_down) return;
    impl_->serving = true;
  }
  impl_->svr.listen_after_bind();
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
  im.svr.stop();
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
