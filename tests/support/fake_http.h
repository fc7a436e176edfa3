// Stand-ins for outside HTTP peers in tests: a scriptable HTTP server on 127.0.0.1 that records
// every request (web service, image hosts, AI providers, proxies), and a raw TCP peer for the
// failures real servers rarely produce on demand (resets, hangs, garbage).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace velmora::testing {

struct RecordedRequest {
  std::string method;
  std::string target;  // as sent: "/a/b?x=1", or "http://host/a" when sent to a proxy
  std::string path;    // target without the query
  std::string query;   // raw, without "?"
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string remote_addr;
  int remote_port = 0;

  // First header value (name ignoring case), empty when absent.
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
  // First decoded query value, empty when absent.
  std::string Query(std::string_view key) const;
};

struct FakeReply {
  int status = 200;
  std::string body;
  std::string content_type = "text/plain; charset=utf-8";
  std::vector<std::pair<std::string, std::string>> headers;
  std::chrono::milliseconds delay{0};  // before the answer starts
  // Sends the body in pieces of chunk_size bytes with chunk_delay between them (no
  // Content-Length), for slow or endless downloads.
  bool chunked = false;
  size_t chunk_size = 16 * 1024;
  std::chrono::milliseconds chunk_delay{0};

  static FakeReply Json(std::string body, int status = 200);
  static FakeReply Bytes(std::string body, std::string content_type, int status = 200);
  static FakeReply Redirect(std::string location, int status = 302);
};

class FakeHttpServer {
 public:
  using Handler = std::function<FakeReply(const RecordedRequest&)>;

  // Listens on host (127.0.0.1 by default, "::1" for IPv6) with a free port; threads =
  // concurrent connections served.
  explicit FakeHttpServer(int threads = 32, std::string host = "127.0.0.1");
  ~FakeHttpServer();
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  // Routes: method "*" matches any; a path ending in "*" matches by prefix; the most recently
  // added matching route wins. Unrouted requests get 404 "not found".
  void Handle(std::string method, std::string path, Handler h);
  void Reply(std::string method, std::string path, FakeReply reply);
  // Successive answers for successive requests; the last one repeats.
  void ReplySequence(std::string method, std::string path, std::vector<FakeReply> replies);

  int port() const { return port_; }
  // "http://127.0.0.1:<port>" ("http://[::1]:<port>" on IPv6)
  std::string URL() const;
  // "127.0.0.1:<port>"
  std::string HostPort() const;

  std::vector<RecordedRequest> Requests() const;
  std::optional<RecordedRequest> Last() const;
  // Requests whose path equals path (or starts with it when it ends in "*").
  size_t Count(std::string_view path) const;
  void ClearRequests();
  // TCP connections seen so far (distinct client ports).
  size_t Connections() const;
  // Waits until at least n requests arrived; false on time-out.
  bool WaitForRequests(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
  std::string host_;
};

// A raw TCP peer: each accepted connection is handed to the handler on its own thread; the
// socket is closed after the handler returns (handlers never close it themselves).
class FakeTcpServer {
 public:
  using ConnHandler = std::function<void(int fd)>;
  explicit FakeTcpServer(ConnHandler handler);
  ~FakeTcpServer();
  FakeTcpServer(const FakeTcpServer&) = delete;
  FakeTcpServer& operator=(const FakeTcpServer&) = delete;

  int port() const { return port_; }
  std::string URL() const;
  int Accepted() const { return accepted_.load(); }

  // Reads up to the end of the request head ("\r\n\r\n"); empty when the peer closed first.
  static std::string ReadRequestHead(int fd);
  // Makes the close after the handler an RST instead of a FIN (the peer then sees "connection
  // reset by peer"); return from the handler right after.
  static void Reset(int fd);
  static void WriteAll(int fd, std::string_view data);

 private:
  void Loop();
  ConnHandler handler_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<int> accepted_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::thread> workers_;
};

// A loopback port nobody listens on (bound once, then released): connections to it are refused.
int ClosedLoopbackPort();

}  // namespace velmora::testing
