/*
 * Ends the process when a property fails, cuts fuzz input into views, keeps temporary folders and
 * talks to a loopback socket. The input reader copies nothing: its views point into the fuzzer's
 * buffer and hold only while that buffer does. The scratch root is one static object that every
 * Fresh call builds on. ConnectLoopback returns a non-blocking descriptor, which Exchange relies
 * on to send and receive in one poll loop; neither closes a connected descriptor, so that is left
 * to the caller.
 */
#include "fuzz/support.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>

namespace velmora::fuzz {

// The detail is a view without a closing NUL, so its length is passed as the precision, capped at
// 4096 bytes.
void CheckFailed(const char* expr, const char* file, int line, std::string_view detail) {
  std::fprintf(stderr, "%s:%d: property failed: %s\n%.*s\n", file, line, expr, int(std::min<size_t>(detail.size(), 4096)),
               detail.data());
  std::abort();
}

uint8_t Input::Byte() {
  if (n_ == 0) return 0;
  uint8_t b = uint8_t(*p_);
  ++p_;
  --n_;
  return b;
}

// The NUL is consumed only when it is what ended the text. From "ab\0cd", a max of 200 yields "ab"
// and leaves "cd"; a max of 2 also yields "ab" but leaves the NUL, so the next Text is empty.
std::string_view Input::Text(size_t max) {
  size_t len = 0;
  while (len < n_ && len < max && p_[len] != '\0') ++len;
  std::string_view out(p_, len);
  size_t used = len < n_ && len < max ? len + 1 : len;
  p_ += used;
  n_ -= used;
  return out;
}

std::string_view Input::Rest() {
  std::string_view out(p_, n_);
  p_ += n_;
  n_ = 0;
  return out;
}

namespace {
struct Scratch {
  std::filesystem::path root;
  Scratch() {
    std::error_code ec;
    auto base = std::filesystem::temp_directory_path(ec);
    if (ec) base = "/tmp";
    // mkdtemp replaces the X characters in place, so it needs a writable string, which afterwards
    // holds the real name.
    std::string tmpl = (base / "velmora-fuzz-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) {
      std::perror("mkdtemp");
      std::abort();
    }
    root = tmpl;
  }
  ~Scratch() {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
};
}  // namespace

const std::filesystem::path& ScratchRoot() {
  // Destroyed on a normal exit. CheckFailed aborts, which skips destructors, so the folder stays
  // behind after a failed property.
  static Scratch s;
  return s.root;
}

std::filesystem::path Fresh(std::string_view name) {
  auto dir = ScratchRoot() / std::string(name);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  std::filesystem::create_directories(dir);
  return dir;
}

}  // namespace velmora::fuzz

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

namespace velmora::fuzz {

int ConnectLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    // A signal (the fuzzer's timeout alarm) can interrupt a blocking connect: the connection goes
    // on by itself, and is waited for.
    bool ok = false;
    if (errno == EINTR) {
      pollfd p{fd, POLLOUT, 0};
      int n = 0;
      while ((n = ::poll(&p, 1, 10000)) < 0 && errno == EINTR) {
      }
      // poll reports a failed connect as ready too, so the socket's pending error decides whether
      // it succeeded.
      int err = 0;
      socklen_t len = sizeof err;
      ok = n > 0 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
    }
    if (!ok) {
      ::close(fd);
      return -1;
    }
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  return fd;
}

// Each turn waits at most limit_sec for any event, so the limit covers silence and not the whole
// exchange. The answer is appended to, and what arrived before a timeout stays in it.
bool Exchange(int fd, std::string_view data, std::string& answer, int limit_sec) {
  bool sending = true;
  char buf[16384];
  for (;;) {
    if (sending && data.empty()) {
      ::shutdown(fd, SHUT_WR);
      sending = false;
    }
    // Writability is asked for only while data is left. An idle socket is nearly always writable,
    // so asking later would make poll return at once and the timeout would not be reached.
    pollfd p{fd, short(POLLIN | (sending ? POLLOUT : 0)), 0};
    int n = ::poll(&p, 1, limit_sec * 1000);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t k = ::recv(fd, buf, sizeof buf, 0);
      if (k > 0) {
        answer.append(buf, size_t(k));
      } else if (k == 0 || (errno != EAGAIN && errno != EINTR)) {
        return true;  // closed (or reset) by the peer
      }
    }
    if (sending && (p.revents & POLLOUT)) {
      ssize_t k = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (k > 0) {
        data.remove_prefix(size_t(k));
      } else if (k < 0 && errno != EAGAIN && errno != EINTR) {
        // Emptying the data makes the next turn shut down the sending side and go on reading.
        data = {};  // the peer stopped reading; what it answered still counts
      }
    }
  }
}

}  // namespace velmora::fuzz
