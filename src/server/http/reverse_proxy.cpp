#include "server/http/reverse_proxy.h"

#include <httplib.h>
#include <strings.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <vector>
#include <mutex>

#include "server/http/worker_pool.h"

namespace velmora::server::http {

namespace {

// Connection-level fields that are never forwarded in either direction.
bool hopByHop(std::string_view name) {
  static const char* const kHop[] = {"Connection", "Proxy-Connection", "Keep-Alive", "Proxy-Authenticate",
                                     "Proxy-Authorization", "Te", "Trailer", "Transfer-Encoding", "Upgrade"};
  for (const char* h : kHop) {
    if (name.size() == std::strlen(h) && strncasecmp(name.data(), h, name.size()) == 0) return true;
  }
  return false;
}

// Hands the upstream answer from the client's thread to the request's worker. The producer
// waits while a megabyte is buffered, so a slow reader slows the sidecar instead of our memory.
struct Pipe {
  static constexpr size_t kMaxBuffered = size_t{1} << 20;
  std::mutex mu;
  std::condition_variable cv;
  bool headers = false;
  int status = 0;
  httplib::Headers fields;
  std::deque<std::string> chunks;
  size_t buffered = 0;
  bool done = false;
  bool cancelled = false;

  void cancel() {
    {
      std::lock_guard<std::mutex> l(mu);
      cancelled = true;
    }
    cv.notify_all();
  }
};

// The upstream calls run on threads of their own (the request's worker waits for the answer's
// head, then streams the body); kept warm between calls. Never joined: a call still running at
// exit must not hold the exit up.
WorkerPool& upstreamPool() {
  static WorkerPool* pool = new WorkerPool(0, 1024, std::chrono::seconds(30));
  return *pool;
}

// Idle keep-alive clients per target, so that a call does not pay for a new connection.
class ClientCache {
 public:
  std::unique_ptr<httplib::Client> Take(const std::string& host, int port) {
    {
      std::lock_guard<std::mutex> l(mu_);
      auto& list = idle_[key(host, port)];
      if (!list.empty()) {
        auto c = std::move(list.back());
        list.pop_back();
        return c;
      }
    }
    auto c = std::make_unique<httplib::Client>(host, port);
    c->set_connection_timeout(5);
    c->set_read_timeout(300);
    c->set_write_timeout(60);
    c->set_keep_alive(true);
    c->set_decompress(false);
    return c;
  }
  void Give(const std::string& host, int port, std::unique_ptr<httplib::Client> c) {
    std::lock_guard<std::mutex> l(mu_);
    auto& list = idle_[key(host, port)];
    if (list.size() < 16) list.push_back(std::move(c));
  }

 private:
  static std::string key(const std::string& host, int port) { return host + ":" + std::to_string(port); }
  std::mutex mu_;
  std::map<std::string, std::vector<std::unique_ptr<httplib::Client>>> idle_;
};

ClientCache& clients() {
  static ClientCache* cache = new ClientCache();
  return *cache;
}

}  // namespace

SingleHostReverseProxy::SingleHostReverseProxy(std::string target, std::function<void(Headers&)> rewrite)
    : rewrite_(std::move(rewrite)) {
  std::string_view t = target;
  if (t.substr(0, 7) == "http://") t.remove_prefix(7);
  if (auto slash = t.find('/'); slash != std::string_view::npos) t = t.substr(0, slash);
  auto colon = t.rfind(':');
  if (colon != std::string_view::npos) {
    host_ = std::string(t.substr(0, colon));
    port_ = std::atoi(std::string(t.substr(colon + 1)).c_str());
  } else {
    host_ = std::string(t);
  }
}

void SingleHostReverseProxy::ServeHTTP(ResponseWriter& w, Request& r) const {
  Headers out;
  for (const auto& [k, v] : r.headers.All()) {
    if (!hopByHop(k)) out.Add(k, v);
  }
  if (rewrite_) rewrite_(out);
  auto req = std::make_shared<httplib::Request>();
  req->method = r.method;
  req->path = r.target.empty() ? "/" : r.target;
  for (const auto& [k, v] : out.All()) req->headers.emplace(k, v);
  req->body = r.body;

  auto pipe = std::make_shared<Pipe>();
  req->response_handler = [pipe](const httplib::Response& res) {
    {
      std::lock_guard<std::mutex> l(pipe->mu);
      pipe->status = res.status;
      pipe->fields = res.headers;
      pipe->headers = true;
    }
    pipe->cv.notify_all();
    return true;
  };
  req->content_receiver = [pipe](const char* data, size_t n, uint64_t, uint64_t) {
    std::unique_lock<std::mutex> l(pipe->mu);
    pipe->cv.wait(l, [&] { return pipe->cancelled || pipe->buffered < Pipe::kMaxBuffered; });
    if (pipe->cancelled) return false;
    pipe->chunks.emplace_back(data, n);
    pipe->buffered += n;
    l.unlock();
    pipe->cv.notify_all();
    return true;
  };
  std::string host = host_;
  int port = port_;
  upstreamPool().Submit(
      [pipe, req, host, port] {
        auto cli = clients().Take(host, port);
        httplib::Response res;
        httplib::Error err = httplib::Error::Success;
        bool ok = cli->send(*req, res, err);
        bool reusable;
        {
          std::lock_guard<std::mutex> l(pipe->mu);
          reusable = ok && !pipe->cancelled;
        }
        // A call cut short leaves its connection in an unknown state: it is not kept.
        if (reusable) clients().Give(host, port, std::move(cli));
        {
          std::lock_guard<std::mutex> l(pipe->mu);
          pipe->done = true;
        }
        pipe->cv.notify_all();
      });

  // The answer's head, or the end of a call that never got one.
  {
    std::unique_lock<std::mutex> l(pipe->mu);
    while (!pipe->headers && !pipe->done) {
      pipe->cv.wait_for(l, std::chrono::milliseconds(100));
      if (r.ctx.Done()) {
        pipe->cancelled = true;
        pipe->cv.notify_all();
        return;
      }
    }
    if (!pipe->headers) {
      l.unlock();
      w.WriteHeader(502);
      return;
    }
  }
  int status;
  bool small = false;  // a body of known, modest length is sent whole rather than streamed
  {
    std::lock_guard<std::mutex> l(pipe->mu);
    status = pipe->status;
    for (const auto& [k, v] : pipe->fields) {
      if (hopByHop(k)) continue;
      if (strcasecmp(k.c_str(), "Content-Length") == 0) {
        small = std::strtoll(v.c_str(), nullptr, 10) <= int64_t{8} << 20;
        continue;
      }
      w.Header().Add(k, v);
    }
  }
  const bool bodyless = r.method == "HEAD" || status == 204 || status == 304 || (status >= 100 && status < 200);
  // Reads the body as it arrives; false at its end or when the caller gave up.
  auto next = [pipe](const base::Context& ctx, std::string& chunk) {
    std::unique_lock<std::mutex> l(pipe->mu);
    while (pipe->chunks.empty() && !pipe->done && !pipe->cancelled) {
      pipe->cv.wait_for(l, std::chrono::milliseconds(100));
      if (ctx.Done()) return false;
    }
    if (pipe->chunks.empty()) return false;
    chunk = std::move(pipe->chunks.front());
    pipe->chunks.pop_front();
    pipe->buffered -= chunk.size();
    l.unlock();
    pipe->cv.notify_all();
    return true;
  };
  if (bodyless || small || !w.CanStream()) {
    w.WriteHeader(status);
    std::string chunk;
    while (next(r.ctx, chunk)) {
      if (!bodyless) w.Write(chunk);
    }
    pipe->cancel();
    return;
  }
  w.WriteHeader(status);
  // Whatever happens to the stream (never run, client gone), the upstream call is let go.
  std::shared_ptr<void> release(nullptr, [pipe](void*) { pipe->cancel(); });
  w.Stream([pipe, next, release](StreamSink& sink) {
    std::string chunk;
    while (next(sink.Context(), chunk)) {
      if (!sink.Write(chunk)) break;
    }
  });
}

}  // namespace velmora::server::http
