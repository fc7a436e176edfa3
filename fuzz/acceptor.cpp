// The server's acceptor and request framing over a real loopback connection: the input is sent
// as it stands (several requests, pipelined), and the server must answer and close without
// crashing, hanging or keeping a connection open once the client has finished.
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <thread>

#include "fuzz/fuzz_targets.h"
#include "fuzz/support.h"
#include "http/http.h"

namespace velmora::fuzz {

namespace {


// Routes that cover each kind of answer: small limits, an upload that words its own refusal,
// streamed answers of known and unknown length.
void handle(http::ResponseWriter& w, http::Request& r) {
  if (r.path == "/stream") {
    w.Header().Set("Content-Type", "text/plain");
    w.Stream([](http::StreamSink& s) {
      for (int i = 0; i < 3 && s.Write("piece\n"); ++i) {
      }
    });
    return;
  }
  if (r.path == "/sized") {
    w.Stream([](http::StreamSink& s) { s.Write("0123456789"); }, 10);
    return;
  }
  w.Header().Set("Content-Type", "text/plain");
  std::string text = r.method + " " + r.path + " " + std::to_string(r.body.size()) +
                     (r.body_over_limit ? " over" : "") + "\n";
  w.Write(text);
}

http::BodyLimit limitFor(std::string_view, std::string_view path) {
  if (path == "/small") return {64, false};
  if (path == "/upload") return {256, true};
  return {4096, false};
}

int serverPort() {
  static int port = [] {
    http::Server::Options opt;
    opt.header_timeout_sec = 2;
    opt.keep_alive_sec = 1;
    opt.min_workers = 2;
    opt.max_workers = 16;
    opt.body_budget = size_t{1} << 20;
    opt.body_limit = limitFor;
    auto* s = new http::Server(handle, opt);  // lives for the whole process
    int p = s->Bind("127.0.0.1", 0);
    FUZZ_CHECK(p > 0, "bind");
    std::thread([s] { s->Serve(); }).detach();
    return p;
  }();
  return port;
}

}  // namespace

int FuzzAcceptor(const uint8_t* data, size_t size) {
  int fd = ConnectLoopback(serverPort());
  FUZZ_CHECK(fd >= 0, std::string("connect: ") + std::strerror(errno));
  std::string answer;
  bool closed = Exchange(fd, std::string_view(reinterpret_cast<const char*>(data), size), answer, 30);
  ::close(fd);
  FUZZ_CHECK(closed, "the server kept a finished connection open: " + answer.substr(0, 200));
  // Whatever came back is a sequence of HTTP answers.
  FUZZ_CHECK(answer.empty() || answer.rfind("HTTP/1.1 ", 0) == 0, answer.substr(0, 200));
  return 0;
}

}  // namespace velmora::fuzz
