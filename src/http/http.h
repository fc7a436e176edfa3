// The HTTP types every handler sees. The transport underneath (cpp-httplib) stays behind this
// header: handlers read a Request and answer through a ResponseWriter, and the same handler runs
// unchanged over a socket, in process (RecordingWriter) and in tests.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"

namespace velmora::http {

// The most a JSON route takes (routes that carry pictures or file contents as text).
inline constexpr size_t kMaxBodyBytes = size_t{64} << 20;
// What every other route takes: settings, ids, prompts and texts fit many times over.
inline constexpr size_t kDefaultBodyBytes = size_t{8} << 20;
// Room for a multipart body's boundaries, part headers and small fields beside its file.
inline constexpr size_t kMultipartSlack = size_t{1} << 20;

// How much body a route takes. A larger body is never kept: the transport answers 413, or, for
// a route that names its own refusal (uploads), hands the request on with body_over_limit set and
// an empty body. Either way the connection closes after the answer.
struct BodyLimit {
  size_t bytes = kDefaultBodyBytes;
  bool own_refusal = false;
  // For a multipart form (Content-Type beginning "multipart/form-data", as the upload handlers
  // tell forms from JSON): its own limit instead of bytes; 0: bytes.
  size_t form_bytes = 0;
};

// Header table with case-insensitive names, keeping the order in which fields were added.
class Headers {
 public:
  // The first value of the field, empty when absent.
  std::string Get(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  void Set(std::string_view name, std::string_view value);  // replaces every value
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  const std::vector<std::pair<std::string, std::string>>& All() const { return fields_; }
  void Clear() { fields_.clear(); }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

class Request {
 public:
  std::string method;     // upper case as sent ("GET")
  std::string target;     // the raw request target: escaped path and query
  std::string path;       // the percent-decoded path
  std::string raw_path;   // the escaped path as sent (no query)
  std::string raw_query;  // without "?"
  Headers headers;
  std::string body;       // at most the route's BodyLimit
  bool body_over_limit = false;  // the sender had more than the route takes: body is empty
  std::string remote_addr;
  base::Context ctx = base::Context::Background();
  // Values of the route's {name} wildcards, percent-decoded (set by the router).
  std::map<std::string, std::string, std::less<>> path_values;

  // Splits target into raw_path, path and raw_query.
  void SetTarget(std::string_view target);

  std::string PathValue(std::string_view name) const;
  // First value of the query parameter, empty when absent.
  std::string Query(std::string_view name) const;
  bool HasQuery(std::string_view name) const;
  std::vector<std::string> QueryValues(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& QueryPairs() const;
  // Value of the first cookie with this name; nullopt when there is none.
  std::optional<std::string> Cookie(std::string_view name) const;
  std::string Host() const { return headers.Get("Host"); }
  const base::Context& Context() const { return ctx; }

 private:
  mutable std::optional<std::vector<std::pair<std::string, std::string>>> query_;
};

// Writes a streamed body piece by piece. Write returns false once the client is gone; the request
// context ends at the same moment.
class StreamSink {
 public:
  virtual ~StreamSink() = default;
  virtual bool Write(std::string_view data) = 0;
  virtual const base::Context& Context() const = 0;
};

// Produces a streamed body. Runs after the handler has returned, once status and headers are sent,
// on the request's own worker.
using StreamFn = std::function<void(StreamSink&)>;

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual Headers& Header() = 0;
  // Sets the status; only the first call counts (as with Go's WriteHeader).
  virtual void WriteHeader(int status) = 0;
  // Appends to the body; sets status 200 first when none was set.
  virtual void Write(std::string_view data) = 0;
  // Appends bytes the caller keeps and shares (a cached answer): a writer that can send them
  // from there holds a reference instead of a copy.
  virtual void WriteShared(std::shared_ptr<const std::string> data) { Write(*data); }
  // The status set so far, 0 when none.
  virtual int Status() const = 0;
  // True when this writer can send a body in pieces (the event stream, proxying, large files).
  virtual bool CanStream() const { return false; }
  // Sends the body through fn after the handler returns. length < 0: unknown (chunked).
  // Sets status 200 first when none was set. Writers that cannot stream ignore the call.
  virtual void Stream(StreamFn fn, int64_t length = -1) {
    (void)fn;
    (void)length;
  }
};

// A writer that keeps everything in memory: for in-process calls, tests and the benchmarks.
class RecordingWriter : public ResponseWriter {
 public:
  Headers& Header() override { return headers_; }
  void WriteHeader(int status) override {
    if (!status_) status_ = status;
  }
  void Write(std::string_view data) override {
    if (!status_) status_ = 200;
    body_.append(data);
  }
  int Status() const override { return status_; }
  // Status as an answer would carry it: 200 when nothing was set.
  int Code() const { return status_ ? status_ : 200; }
  const std::string& Body() const { return body_; }
  const Headers& headers() const { return headers_; }

 private:
  Headers headers_;
  int status_ = 0;
  std::string body_;
};

using HandlerFunc = std::function<void(ResponseWriter&, Request&)>;

// Plain-text answer, as Go's http.Error: the message followed by a newline.
void Error(ResponseWriter& w, std::string_view message, int status);
void Redirect(ResponseWriter& w, const Request& r, std::string_view location, int status);

// Go's path.Clean for URL paths; keeps a trailing slash when the input had one (as ServeMux does).
std::string CleanURLPath(std::string_view p);

// The HTTP server: binds one loopback listener; one thread waits on every connection until its
// request has arrived whole, head and body, and only then hands the connection to a pool of
// workers that grows while every worker is busy and shrinks again when the burst is over. A
// connection between requests (keep-alive) goes back to that thread, so neither slow senders nor
// idle connections hold a worker. A head is checked once it is complete, before any body is read:
// its framing (one length, or chunked alone; else 400), its sender (admit) and its declared
// length against the route's limit (413 at once). A body whose client leaves before it is whole
// is never served. The whole request head must arrive within header_timeout_sec; a connection
// that sends nothing is not even accepted before that. Connections, the bytes of unfinished heads
// and the bodies held at once are bounded; when one runs out, the connections longest without
// progress give way: refused ones, then idle ones, then unfinished heads, then unfinished bodies.
// Streamed answers (event streams, proxies, files) are capped well below the pool size, so that
// ordinary requests always find a worker even when every stream is open.
class Server {
 public:
  struct Options {
    // For the whole request head, from its first byte (a new connection: from its accept); also
    // the most time between two reads of a body.
    int header_timeout_sec = 10;
    // Idle time between requests on one connection.
    int keep_alive_sec = 10;
    // Workers kept when idle: enough for a browser's connections and its event stream; a burst
    // starts more at once (an idle worker still holds its stack).
    size_t min_workers = 8;
    // Workers serve requests that have arrived whole; the pool may grow well past what the
    // streams can take.
    size_t max_workers = 4096;
    // Workers beyond min_workers end after this long without work.
    base::Duration idle_worker = std::chrono::seconds(30);
    // Streamed answers at once; one more answers 503. The rest of the pool is kept for the others.
    size_t max_streams = 768;
    // Open client connections; 0: the descriptor limit less what handlers need for their files.
    size_t max_connections = 0;
    // Bytes all unfinished request heads may hold together.
    size_t head_budget = size_t{64} << 20;
    // Request bodies held at once; a body that finds no room, even after the slowest unfinished
    // bodies have been given up, answers 503.
    size_t body_budget = size_t{256} << 20;
    // The body each request may carry, by method and escaped path; unset: BodyLimit{} for all.
    std::function<BodyLimit(std::string_view method, std::string_view path)> body_limit;
    // Decides from the head of a request that carries a body (method, target, headers; no body
    // yet) whether it may send it; false: what it wrote to w is the answer, and the connection
    // closes. Runs on the acceptor's thread: it must not block.
    std::function<bool(Request& head, ResponseWriter& w)> admit;
    // Serves only clients whose socket belongs to this process's user: a connection of another
    // user of the machine, or of an owner that cannot be found, is closed as it is accepted.
    bool owner_only = true;
  };
  Server(HandlerFunc handler, Options opt);
  explicit Server(HandlerFunc handler) : Server(std::move(handler), Options{}) {}
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds host:port (port 0: any free port). Returns the bound port, or -1.
  int Bind(const std::string& host, int port);
  // Serves on the bound listener until Shutdown; blocks.
  void Serve();
  // Stops accepting, ends the event streams at once, gives running requests up to `grace`, then
  // cancels what still runs. Returns true when everything finished in time.
  bool Shutdown(base::Duration grace);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmora::http
