#include "server/http/peer_watch.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdlib>
#include <cstring>

namespace velmora::server::http {

namespace {

// Requests that finish within this time are never looked at.
constexpr auto kGrace = std::chrono::milliseconds(800);
constexpr int kPollMs = 200;

bool endMatches(const sockaddr_storage& ss, const std::string* addr, int port) {
  char text[INET6_ADDRSTRLEN] = {0};
  int p = -1;
  if (ss.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    p = ntohs(a->sin_port);
    if (addr) inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
  } else if (ss.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    p = ntohs(a->sin6_port);
    if (addr) inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
  } else {
    return false;
  }
  return p == port && (!addr || *addr == text);
}

}  // namespace

int FindConnectedSocket(int localPort, const std::string& remoteAddr, int remotePort) {
  if (localPort <= 0 || remotePort <= 0) return -1;
  DIR* d = opendir("/proc/self/fd");
  if (!d) return -1;
  int found = -1;
  while (dirent* e = readdir(d)) {
    char* end = nullptr;
    long fd = std::strtol(e->d_name, &end, 10);
    if (end == e->d_name || *end != '\0' || fd == dirfd(d)) continue;
    sockaddr_storage local{}, peer{};
    socklen_t ll = sizeof local, pl = sizeof peer;
    if (getsockname(int(fd), reinterpret_cast<sockaddr*>(&local), &ll) != 0) continue;
    if (!endMatches(local, nullptr, localPort)) continue;
    if (getpeername(int(fd), reinterpret_cast<sockaddr*>(&peer), &pl) != 0) continue;
    if (!endMatches(peer, &remoteAddr, remotePort)) continue;
    found = int(fd);
    break;
  }
  closedir(d);
  return found;
}

PeerWatch::PeerWatch(int localPort, std::string remoteAddr, int remotePort, base::CancelFunc cancel)
    : local_port_(localPort), remote_addr_(std::move(remoteAddr)), remote_port_(remotePort), cancel_(std::move(cancel)) {
  thread_ = std::thread([this] { run(); });
}

PeerWatch::~PeerWatch() {
  {
    std::lock_guard<std::mutex> l(mu_);
    done_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void PeerWatch::run() {
  std::unique_lock<std::mutex> l(mu_);
  if (cv_.wait_for(l, kGrace, [this] { return done_; })) return;
  l.unlock();
  // The connection is held by the request being served, so the descriptor stays this
  // connection's until the destructor has stopped this loop.
  int fd = FindConnectedSocket(local_port_, remote_addr_, remote_port_);
  if (fd < 0) return;
  for (;;) {
    {
      std::lock_guard<std::mutex> g(mu_);
      if (done_) return;
    }
    pollfd p{fd, POLLRDHUP, 0};
    int n = poll(&p, 1, kPollMs);
    if (n > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR))) {
      cancel_();
      return;
    }
  }
}

}  // namespace velmora::server::http
