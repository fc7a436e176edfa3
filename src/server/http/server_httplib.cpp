// The transport: cpp-httplib accepts connections and parses requests; everything else (routing,
// ranges, compression choices, streaming) is ours. This is the only file that includes httplib.h.
#include <sys/socket.h>

#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <limits>
#include <mutex>
#include <set>
#include <thread>

#include "base/log.h"
#include "server/http/http.h"

namespace velmora::server::http {

namespace {

// Worker pool that keeps at least `min` threads and grows up to `max` when every worker is busy,
// so that long-lived event streams and slow AI calls never starve ordinary requests.
class ElasticPool : public httplib::TaskQueue {
 public:
  ElasticPool(size_t min, size_t max) : max_(max) {
    std::lock_guard<std::mutex> l(mu_);
    for (size_t i = 0; i < min; ++i) spawnLocked();
  }
  ~ElasticPool() override { shutdown(); }

  void enqueue(std::function<void()> fn) override {
    {
      std::lock_guard<std::mutex> l(mu_);
      jobs_.push_back(std::move(fn));
      if (idle_ < jobs_.size() && threads_.size() < max_) spawnLocked();
    }
    cv_.notify_one();
  }

  void shutdown() override {
    std::vector<std::thread> threads;
    {
      std::lock_guard<std::mutex> l(mu_);
      if (stopped_) return;
      stopped_ = true;
      threads.swap(threads_);
    }
    cv_.notify_all();
    for (auto& t : threads) {
      if (t.joinable()) t.join();
    }
  }

 private:
  void spawnLocked() {
    threads_.emplace_back([this] { work(); });
  }
  void work() {
    for (;;) {
      std::function<void()> fn;
      {
        std::unique_lock<std::mutex> l(mu_);
        ++idle_;
        cv_.wait(l, [&] { return stopped_ || !jobs_.empty(); });
        --idle_;
        if (jobs_.empty()) return;  // stopped and drained
        fn = std::move(jobs_.front());
        jobs_.pop_front();
      }
      try {
        fn();
      } catch (const std::exception& e) {
        base::Logf("http worker: {}", e.what());
      } catch (...) {
        base::Logf("http worker: unknown exception");
      }
    }
  }

  const size_t max_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> threads_;
  size_t idle_ = 0;
  bool stopped_ = false;
};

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

// Reads the body through our own receiver so that nothing beyond kMaxBodyBytes is read: the rest
// stays unread and the connection is closed after the answer.
void Server::Impl::dispatchWithBody(const httplib::Request& hreq, httplib::Response& hres,
                                    const httplib::ContentReader& reader) {
  auto& mreq = const_cast<httplib::Request&>(hreq);
  // Multipart bodies are read raw as well; handlers that want the parts parse them.
  std::string ctype = hreq.get_header_value("Content-Type");
  bool multipart = hreq.is_multipart_form_data();
  if (multipart) {
    mreq.headers.erase("Content-Type");
    mreq.headers.emplace("Content-Type", "application/octet-stream");
  }
  std::string body;
  bool over = false;
  // Stop as soon as the limit is reached when more is announced (or the length is unknown).
  bool more_than_limit = !hreq.has_header("Content-Length") ||
                         hreq.get_header_value<uint64_t>("Content-Length") > kMaxBodyBytes;
  reader([&](const char* data, size_t n) {
    size_t room = kMaxBodyBytes - body.size();
    body.append(data, std::min(n, room));
    if (n > room || (body.size() == kMaxBodyBytes && more_than_limit)) {
      over = true;
      return false;
    }
    return true;
  });
  if (multipart) {
    mreq.headers.erase("Content-Type");
    mreq.headers.emplace("Content-Type", ctype);
  }
  if (over) {
    mreq.headers.erase("Connection");
    mreq.headers.emplace("Connection", "close");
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
  r.SetTarget(hreq.target.empty() ? hreq.path : hreq.target);
  for (const auto& [k, v] : hreq.headers) r.headers.Add(k, v);
  r.body = std::move(body);
  r.body_over_limit = over;
  r.remote_addr = hreq.remote_addr + ":" + std::to_string(hreq.remote_port);
  auto [ctx, cancel] = base::WithCancel(requests_root);
  r.ctx = ctx;

  BufferWriter w;
  try {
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
    streams.erase(st->reg);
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
  auto [root, cancel] = base::WithCancel(base::Context::Background());
  impl_->requests_root = root;
  impl_->cancel_requests = cancel;

  auto& svr = impl_->svr;
  Impl* impl = impl_.get();
  svr.new_task_queue = [opt] { return new ElasticPool(opt.min_workers, opt.max_workers); };
  // Only SO_REUSEADDR: a second instance must not share a port that is already ours.
  svr.set_socket_options([](int sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  });
  svr.set_read_timeout(opt.header_timeout_sec, 0);
  svr.set_write_timeout(60, 0);
  svr.set_keep_alive_timeout(opt.keep_alive_sec);
  svr.set_keep_alive_max_count(1000000);
  // Bodies are capped by our own reader (dispatchWithBody); the transport's own limit would read
  // and discard an oversized body to its end.
  svr.set_payload_max_length(std::numeric_limits<size_t>::max());
  svr.set_tcp_nodelay(true);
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
  if (port == 0) return impl_->svr.bind_to_any_port(host);
  return impl_->svr.bind_to_port(host, port) ? port : -1;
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
