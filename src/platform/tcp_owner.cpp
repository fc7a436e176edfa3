#include "platform/tcp_owner.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>

#include <fmt/format.h>

namespace velmora::platform {

namespace {

// One end of a connection, in the form both lookups take.
struct End {
  int family = 0;        // AF_INET or AF_INET6
  uint32_t addr[4] = {};  // network byte order words; IPv4 uses addr[0]
  uint16_t port = 0;     // network byte order
};

// A v4-mapped IPv6 address (a dual-stack socket's IPv4 peer) is taken as the IPv4 one.
bool endOf(const sockaddr_storage& s, End* e) {
  if (s.ss_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&s);
    e->family = AF_INET;
    std::memcpy(&e->addr[0], &v4->sin_addr, 4);
    e->port = v4->sin_port;
    return true;
  }
  if (s.ss_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&s);
    e->port = v6->sin6_port;
    if (IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr)) {
      e->family = AF_INET;
      std::memcpy(&e->addr[0], v6->sin6_addr.s6_addr + 12, 4);
    } else {
      e->family = AF_INET6;
      std::memcpy(e->addr, &v6->sin6_addr, 16);
    }
    return true;
  }
  return false;
}

struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Asks the kernel for the one socket with this address pair (no dump: a lookup by address).
// A socket that has been closed already has no inode and no owner any more.
std::optional<uint32_t> fromSockDiag(const End& local, const End& remote, bool* unavailable) {
  Fd s{::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)};
  if (s.fd < 0) {
    *unavailable = true;
    return std::nullopt;
  }
  timeval tv{1, 0};
  ::setsockopt(s.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  struct {
    nlmsghdr nlh;
    inet_diag_req_v2 req;
  } msg{};
  msg.nlh.nlmsg_len = sizeof msg;
  msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  msg.nlh.nlmsg_flags = NLM_F_REQUEST;
  msg.nlh.nlmsg_seq = 1;
  msg.req.sdiag_family = static_cast<uint8_t>(local.family);
  msg.req.sdiag_protocol = IPPROTO_TCP;
  msg.req.idiag_states = ~0u;
  msg.req.id.idiag_sport = local.port;
  msg.req.id.idiag_dport = remote.port;
  std::memcpy(msg.req.id.idiag_src, local.addr, sizeof local.addr);
  std::memcpy(msg.req.id.idiag_dst, remote.addr, sizeof remote.addr);
  msg.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  msg.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  ssize_t sent;
  do {
    sent = ::sendto(s.fd, &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel);
  } while (sent < 0 && errno == EINTR);
  if (sent != static_cast<ssize_t>(sizeof msg)) {
    *unavailable = true;
    return std::nullopt;
  }
  alignas(nlmsghdr) char buf[8192];
  ssize_t n;
  do {
    n = ::recv(s.fd, buf, sizeof buf, 0);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) {
    *unavailable = true;
    return std::nullopt;
  }
  // NLMSG_OK and NLMSG_NEXT by hand: the macros compare signed with unsigned lengths.
  const size_t total = static_cast<size_t>(n);
  for (size_t off = 0; off + sizeof(nlmsghdr) <= total;) {
    auto* h = reinterpret_cast<nlmsghdr*>(buf + off);
    if (h->nlmsg_len < sizeof(nlmsghdr) || h->nlmsg_len > total - off) break;
    off += NLMSG_ALIGN(h->nlmsg_len);
    if (h->nlmsg_type == NLMSG_ERROR) {
      const auto* err = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
      // Not found is an answer; anything else means the interface could not be asked.
      if (h->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr)) || err->error != -ENOENT) *unavailable = true;
      return std::nullopt;
    }
    if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
    const auto* d = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
    // The lookup may fall back to a listener on that address; only the connected socket counts.
    // A dual-stack socket found for an IPv4 pair gives its addresses in the mapped form.
    uint32_t want[4] = {remote.addr[0], remote.addr[1], remote.addr[2], remote.addr[3]};
    size_t wantLen = 4;
    if (d->idiag_family == AF_INET6) {
      if (local.family == AF_INET) {
        want[0] = want[1] = 0;
        want[2] = htonl(0xffff);
        want[3] = remote.addr[0];
      }
      wantLen = 16;
    }
    if (d->id.idiag_sport != local.port || d->id.idiag_dport != remote.port ||
        std::memcmp(d->id.idiag_dst, want, wantLen) != 0) {
      continue;
    }
    if (d->idiag_inode == 0 || d->idiag_state == TCP_LISTEN) return std::nullopt;
    return d->idiag_uid;
  }
  return std::nullopt;
}

// The address as /proc/net/tcp{,6} print it: each 32-bit word of the address as the machine
// holds it, in hexadecimal, then the port.
std::string procText(const End& e, bool asV6) {
  std::string out;
  if (!asV6) {
    out = fmt::format("{:08X}", e.addr[0]);
  } else if (e.family == AF_INET) {
    uint32_t ffff = htonl(0xffff);
    out = fmt::format("{:08X}{:08X}{:08X}{:08X}", 0u, 0u, ffff, e.addr[0]);
  } else {
    out = fmt::format("{:08X}{:08X}{:08X}{:08X}", e.addr[0], e.addr[1], e.addr[2], e.addr[3]);
  }
  return out + fmt::format(":{:04X}", ntohs(e.port));
}

std::optional<uint32_t> fromProcFile(const char* file, const std::string& local, const std::string& remote) {
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);  // the column names
  while (std::getline(in, line)) {
    // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode
    char l[64], r[64];
    unsigned st = 0;
    unsigned long uid = 0, inode = 0;
    if (std::sscanf(line.c_str(), " %*s %63s %63s %x %*s %*s %*s %lu %*s %lu", l, r, &st, &uid, &inode) != 5) continue;
    if (local != l || remote != r) continue;
    if (inode == 0 || st == TCP_LISTEN) return std::nullopt;
    return static_cast<uint32_t>(uid);
  }
  return std::nullopt;
}

std::optional<uint32_t> fromProcNet(const End& local, const End& remote) {
  if (local.family == AF_INET) {
    if (auto uid = fromProcFile("/proc/net/tcp", procText(local, false), procText(remote, false))) return uid;
  }
  // A dual-stack socket connected to an IPv4 address is listed here, under the mapped address.
  return fromProcFile("/proc/net/tcp6", procText(local, true), procText(remote, true));
}

}  // namespace

std::optional<uint32_t> TcpPeerOwner(const sockaddr_storage& self, const sockaddr_storage& peer, TcpOwnerSource source) {
  End local, remote;  // of the client's socket
  if (!endOf(peer, &local) || !endOf(self, &remote) || local.family != remote.family) return std::nullopt;
  if (source != TcpOwnerSource::kProcNet) {
    bool unavailable = false;
    auto uid = fromSockDiag(local, remote, &unavailable);
    if (uid || source == TcpOwnerSource::kSockDiag || !unavailable) return uid;
  }
  return fromProcNet(local, remote);
}

std::optional<uint32_t> TcpPeerOwner(int fd, TcpOwnerSource source) {
  sockaddr_storage self{}, peer{};
  socklen_t a = sizeof self, b = sizeof peer;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &a) != 0 ||
      ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &b) != 0) {
    return std::nullopt;
  }
  return TcpPeerOwner(self, peer, source);
}

}  // namespace velmora::platform
