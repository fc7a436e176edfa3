// The sidecar channel's frame reader: a fake sidecar (a thread of this process, on a socket file in
// the scratch folder) takes the upgrade and the request frame, then answers with the input's bytes and closes. Whatever it sends, the request
// ends with an answer (the sidecar's or a 502) and nothing is held that the bytes did not bring.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "dshbridge/channel.h"
#include "fuzz/fuzz_targets.h"
#include "fuzz/support.h"

namespace velmora::fuzz {

namespace {


struct FakeSidecar {
  std::string path;
  std::mutex mu;
  std::string answer;  // what the next connection gets after the upgrade and the request frame

  FakeSidecar() : path((ScratchRoot() / "sidecar.sock").string()) {
    int lfd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    FUZZ_CHECK(path.size() < sizeof a.sun_path, "socket path too long: " + path);
    std::memcpy(a.sun_path, path.data(), path.size());
    FUZZ_CHECK(::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(lfd, 16) == 0, "listen");
    std::thread([this, lfd] {
      for (;;) {
        int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) serve(fd);
      }
    }).detach();
  }

  static bool readUntil(int fd, std::string& buf, size_t want) {
    char tmp[4096];
    while (buf.size() < want) {
      ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
      if (n <= 0) return false;
      buf.append(tmp, size_t(n));
    }
    return true;
  }

  void serve(int fd) {
    std::string got;
    char tmp[4096];
    while (got.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
      if (n <= 0) return (void)::close(fd);
      got.append(tmp, size_t(n));
    }
    got.erase(0, got.find("\r\n\r\n") + 4);
    std::string out = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: velmora-bridge\r\n\r\n";
    ::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
    // The request frame: 4 bytes of length, its type, the payload.
    if (readUntil(fd, got, 5)) {
      const auto* u = reinterpret_cast<const unsigned char*>(got.data());
      size_t len = size_t(u[0]) | size_t(u[1]) << 8 | size_t(u[2]) << 16 | size_t(u[3]) << 24;
      if (readUntil(fd, got, 5 + len)) {
        std::string reply;
        {
          std::lock_guard<std::mutex> l(mu);
          reply = answer;
        }
        std::string_view rest = reply;
        while (!rest.empty()) {
          ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
          if (n <= 0) break;
          rest.remove_prefix(size_t(n));
        }
      }
    }
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
  }
};

FakeSidecar& sidecar() {
  static auto* s = new FakeSidecar;  // lives for the whole process
  return *s;
}

// A writer that streams: runs the stream at once, as the transport would after the handler.
class StreamingWriter : public http::RecordingWriter {
 public:
  bool CanStream() const override { return true; }
  void Stream(http::StreamFn fn, int64_t) override {
    if (!Status()) WriteHeader(200);
    fn_ = std::move(fn);
  }
  void Run() {
    if (!fn_) return;
    struct Sink : http::StreamSink {
      std::string got;
      base::Context ctx = base::Context::Background();
      bool Write(std::string_view d) override {
        got.append(d);
        return true;
      }
      const base::Context& Context() const override { return ctx; }
    } sink;
    fn_(sink);
  }

 private:
  http::StreamFn fn_;
};

}  // namespace

int FuzzDshFrames(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  auto& fake = sidecar();
  {
    std::lock_guard<std::mutex> l(fake.mu);
    fake.answer.assign(reinterpret_cast<const char*>(data) + 1, size - 1);
  }
  auto ch = std::make_shared<dshbridge::Channel>(fake.path, ::getpid(), "secret");
  http::Request r;
  r.method = "POST";
  r.SetTarget("/plugins/demo/api/run?x=1");
  r.headers.Add("Content-Type", "application/json");
  r.body = "{\"a\":1}";
  if (data[0] & 1) {
    StreamingWriter w;
    auto res = ch->Serve(w, r);
    FUZZ_CHECK(res != dshbridge::Channel::Result::kUnavailable, "the fake sidecar is there");
    w.Run();
  } else {
    http::RecordingWriter w;
    auto res = ch->Serve(w, r);
    FUZZ_CHECK(res != dshbridge::Channel::Result::kUnavailable, "the fake sidecar is there");
    // Any status the channel's 16-bit field holds but 0 is passed on; the transport turns one
    // outside 200-599 into its own 502.
    if (res == dshbridge::Channel::Result::kServed) FUZZ_CHECK(w.Status() >= 1 && w.Status() <= 65535, "a status");
  }
  return 0;
}

}  // namespace velmora::fuzz
