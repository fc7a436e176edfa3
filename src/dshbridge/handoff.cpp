#include "dshbridge/handoff.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>

#include "base/ids.h"
#include "base/json.h"
#include "base/task.h"

namespace velmora::dshbridge {

namespace {

// The longest message line taken: a request head and body given back (1 MiB and a little), in
// base64. A longer one means the sidecar is out of step: the channel ends.
constexpr size_t kMaxLine = size_t{4} << 20;
// Descriptors one read may carry.
constexpr size_t kMaxFds = 16;
constexpr int kSendWaitMs = 5000;

// Whether fd is a TCP connection between two loopback addresses, as every client connection of
// the workbench is: nothing else is taken back as one.
bool loopbackStream(int fd) {
  int type = 0;
  socklen_t tl = sizeof type;
  if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &tl) != 0 || type != SOCK_STREAM) return false;
  auto loopback = [](const sockaddr_storage& a) {
    if (a.ss_family == AF_INET) {
      return (ntohl(reinterpret_cast<const sockaddr_in&>(a).sin_addr.s_addr) >> 24) == 127;
    }
    if (a.ss_family == AF_INET6) {
      const in6_addr& v6 = reinterpret_cast<const sockaddr_in6&>(a).sin6_addr;
      if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
      return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
    }
    return false;
  };
  sockaddr_storage local{}, peer{};
  socklen_t ll = sizeof local, pl = sizeof peer;
  return ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &ll) == 0 &&
         ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &pl) == 0 && loopback(local) && loopback(peer);
}

}  // namespace

std::shared_ptr<Handoff> Handoff::Start(int fd, http::Server::Adopt adopt, std::string keepAlive,
                                        std::chrono::milliseconds idle) {
  std::shared_ptr<Handoff> h(new Handoff(fd, std::move(adopt), std::move(keepAlive), idle));
  base::Go([h] { h->readLoop(); }, "dsh-handoff");
  return h;
}

Handoff::Handoff(int fd, http::Server::Adopt adopt, std::string keepAlive, std::chrono::milliseconds idle)
    : fd_(fd), adopt_(std::move(adopt)), keepAlive_(std::move(keepAlive)), idle_(idle) {}

Handoff::~Handoff() { ::close(fd_); }

void Handoff::Close() {
  closed_.store(true);
  ::shutdown(fd_, SHUT_RDWR);
}

bool Handoff::sendLine(const std::string& line, int passFd, bool mustGo) {
  std::lock_guard<std::mutex> l(sendMu_);
  if (closed_.load()) return false;
  size_t off = 0;
  while (off < line.size()) {
    iovec iov{const_cast<char*>(line.data() + off), line.size() - off};
    msghdr m{};
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    // The descriptor goes with the first byte of its line.
    if (passFd >= 0 && off == 0) {
      m.msg_control = control;
      m.msg_controllen = sizeof control;
      cmsghdr* c = CMSG_FIRSTHDR(&m);
      c->cmsg_level = SOL_SOCKET;
      c->cmsg_type = SCM_RIGHTS;
      c->cmsg_len = CMSG_LEN(sizeof(int));
      std::memcpy(CMSG_DATA(c), &passFd, sizeof(int));
    }
    ssize_t n = ::sendmsg(fd_, &m, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      off += size_t(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // A full channel with nothing of a hand-over sent: the connection stays where it is. The rest
    // of a line, and an answer the sidecar waits for, are waited for.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && (off > 0 || mustGo)) {
      pollfd p{fd_, POLLOUT, 0};
      if (::poll(&p, 1, kSendWaitMs) > 0) continue;
    }
    // Nothing of a hand-over went: the channel stays usable. Half a line would put the sidecar
    // out of step, and a lost answer would leave it waiting for good: the channel ends.
    if (off > 0 || mustGo) {
      closed_.store(true);
      ::shutdown(fd_, SHUT_RDWR);
      return off > 0;  // a descriptor went with the first part
    }
    return false;
  }
  return true;
}

bool Handoff::Give(int fd, std::string_view path) {
  if (closed_.load()) return false;
  base::Json msg{{"cmd", "NODE_HANDLE"},
                 {"type", "net.Native"},
                 {"msg", {{"t", "conn"}, {"path", path}, {"keepAlive", keepAlive_}, {"idleMs", idle_.count()}}}};
  if (!sendLine(base::Marshal(msg) + "\n", fd, false)) return false;
  given_.fetch_add(1);
  ::close(fd);
  return true;
}

void Handoff::onLine(std::string_view line, std::deque<int>& fds) {
  auto parsed = base::ParseJSON(line);
  if (!parsed || !parsed->is_object()) return;
  if (parsed->value("cmd", "") != "NODE_HANDLE") {
    // Acknowledgements of ours, or news of a connection that ended in the sidecar.
    if (parsed->value("t", "") == "closed") closed_count_.fetch_add(1);
    return;
  }
  // A handle message's descriptor is the next one received.
  int fd = -1;
  if (!fds.empty()) {
    fd = fds.front();
    fds.pop_front();
  }
  if (fd < 0) {
    // The descriptor was lost on the way: the sender keeps it and sends it again.
    (void)sendLine("{\"cmd\":\"NODE_HANDLE_NACK\"}\n", -1, true);
    return;
  }
  (void)sendLine("{\"cmd\":\"NODE_HANDLE_ACK\"}\n", -1, true);
  const base::Json& m = *parsed;
  const base::Json* inner = m.contains("msg") && m["msg"].is_object() ? &m["msg"] : nullptr;
  std::string pending;
  if (closed_.load() || !inner || inner->value("t", "") != "back" || !base::Base64Decode(inner->value("pending", ""), &pending) ||
      !adopt_) {
    ::close(fd);
    return;
  }
  if (!loopbackStream(fd)) {
    ::close(fd);
    return;
  }
  returned_.fetch_add(1);
  adopt_(fd, std::move(pending));
}

void Handoff::readLoop() {
  std::string buf;
  std::deque<int> fds;  // descriptors received, for the NODE_HANDLE lines in order
  char chunk[65536];
  for (;;) {
    iovec iov{chunk, sizeof chunk};
    msghdr m{};
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxFds)];
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    ssize_t n = ::recvmsg(fd_, &m, MSG_CMSG_CLOEXEC);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c)) {
      if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
      size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (size_t i = 0; i < count; ++i) {
        int got;
        std::memcpy(&got, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
        fds.push_back(got);
      }
    }
    buf.append(chunk, size_t(n));
    size_t start = 0, nl;
    while ((nl = buf.find('\n', start)) != std::string::npos) {
      std::string_view line(buf.data() + start, nl - start);
      start = nl + 1;
      onLine(line, fds);
    }
    buf.erase(0, start);
    if (buf.size() > kMaxLine) break;
  }
  closed_.store(true);
  ::shutdown(fd_, SHUT_RDWR);
  for (int fd : fds) ::close(fd);
}

}  // namespace velmora::dshbridge
