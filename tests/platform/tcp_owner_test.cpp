// The owner of a loopback TCP client, found by both lookups, over IPv4, IPv6 and a dual-stack
// socket's mapped IPv4 address; sockets made under another uid (root only) and clients that are
// gone have no owner of ours.
#include "platform/tcp_owner.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <thread>

namespace velmora::platform {
namespace {


sockaddr_storage addressOf(int family, const char* ip, uint16_t port) {
  sockaddr_storage s{};
  if (family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&s);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    ::inet_pton(AF_INET, ip, &a->sin_addr);
  } else {
    auto* a = reinterpret_cast<sockaddr_in6*>(&s);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    ::inet_pton(AF_INET6, ip, &a->sin6_addr);
  }
  return s;
}

socklen_t lengthOf(const sockaddr_storage& s) {
  return s.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
}

// A listener on ip, a client socket of clientFamily made by `make` connected to it as
// connectIp, and the accepted end.
struct Pair {
  int listener = -1, client = -1, accepted = -1;
  Pair() = default;
  Pair(const Pair&) = delete;
  ~Pair() {
    for (int fd : {listener, client, accepted})
      if (fd >= 0) ::close(fd);
  }
};

template <class Make>
void connectPair(Pair& p, int family, const char* ip, int clientFamily, const char* connectIp, Make make) {
  p.listener = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  auto bindAt = addressOf(family, ip, 0);
  EXPECT_EQ(::bind(p.listener, reinterpret_cast<sockaddr*>(&bindAt), lengthOf(bindAt)), 0) << strerror(errno);
  EXPECT_EQ(::listen(p.listener, 4), 0);
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  ::getsockname(p.listener, reinterpret_cast<sockaddr*>(&bound), &len);
  const uint16_t port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&bound)->sin_port
                                                : reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port);
  p.client = make(clientFamily);
  auto to = addressOf(clientFamily, connectIp, port);
  EXPECT_EQ(::connect(p.client, reinterpret_cast<sockaddr*>(&to), lengthOf(to)), 0) << strerror(errno);
  p.accepted = ::accept4(p.listener, nullptr, nullptr, SOCK_CLOEXEC);
  EXPECT_GE(p.accepted, 0);
}

int plainSocket(int family) { return ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0); }

struct Case {
  const char* name;
  int family;
  const char* ip;
  int clientFamily;
  const char* connectIp;
};
const Case kCases[] = {
    {"IPv4", AF_INET, "127.0.0.1", AF_INET, "127.0.0.1"},
    {"IPv6", AF_INET6, "::1", AF_INET6, "::1"},
    {"dual-stack client of an IPv4 listener", AF_INET, "127.0.0.1", AF_INET6, "::ffff:127.0.0.1"},
};
const TcpOwnerSource kSources[] = {TcpOwnerSource::kAny, TcpOwnerSource::kSockDiag, TcpOwnerSource::kProcNet};

TEST(TcpPeerOwner, FindsTheOwnerOfALoopbackClient) {
  for (const auto& c : kCases) {
    Pair p;
    connectPair(p, c.family, c.ip, c.clientFamily, c.connectIp, plainSocket);
    for (auto src : kSources) {
      auto uid = TcpPeerOwner(p.accepted, src);
      ASSERT_TRUE(uid.has_value()) << c.name << " source " << static_cast<int>(src);
      EXPECT_EQ(*uid, ::geteuid()) << c.name;
    }
  }
}

TEST(TcpPeerOwner, ASocketOfAnotherUserIsThatUsers) {
  if (::geteuid() != 0) GTEST_SKIP() << "making a socket under another uid needs root";
  // A socket belongs to the file-system uid of the thread that made it; the thread changes only
  // its own.
  auto asNobody = [](int family) {
    int fd = -1;
    std::thread([&] {
      ::setfsuid(65534);
      fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
      ::setfsuid(0);
    }).join();
    return fd;
  };
  for (const auto& c : kCases) {
    Pair p;
    connectPair(p, c.family, c.ip, c.clientFamily, c.connectIp, asNobody);
    for (auto src : kSources) {
      auto uid = TcpPeerOwner(p.accepted, src);
      ASSERT_TRUE(uid.has_value()) << c.name;
      EXPECT_EQ(*uid, 65534u) << c.name;
    }
  }
}

TEST(TcpPeerOwner, AClientThatIsGoneOrElsewhereHasNoOwner) {
  for (const auto& c : kCases) {
    Pair p;
    connectPair(p, c.family, c.ip, c.clientFamily, c.connectIp, plainSocket);
    ::close(p.client);
    p.client = -1;
    char b;
    ASSERT_EQ(::recv(p.accepted, &b, 1, 0), 0);  // the client's end is closed: no socket file is left
    for (auto src : kSources) EXPECT_FALSE(TcpPeerOwner(p.accepted, src).has_value()) << c.name;
  }
  // An address pair no socket here has.
  auto self = addressOf(AF_INET, "127.0.0.1", 1);
  auto peer = addressOf(AF_INET, "127.0.0.1", 2);
  for (auto src : kSources) EXPECT_FALSE(TcpPeerOwner(self, peer, src).has_value());
  auto self6 = addressOf(AF_INET6, "::1", 1);
  auto peer6 = addressOf(AF_INET6, "::1", 2);
  for (auto src : kSources) EXPECT_FALSE(TcpPeerOwner(self6, peer6, src).has_value());
}

}  // namespace
}  // namespace velmora::platform
