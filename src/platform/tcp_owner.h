// Who is at the other end of a loopback TCP connection. Both ends of such a connection are
// sockets of this machine, so the kernel knows the user that owns the client's socket: it is
// found from the connection's address pair through the socket diagnostics netlink interface
// (which answers any user), else from /proc/net/tcp and tcp6.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <optional>

namespace velmora::platform {

enum class TcpOwnerSource { kAny, kSockDiag, kProcNet };

// The uid owning the socket whose own address is `peer` and whose remote address is `self`:
// the client's socket of a connection accepted with getsockname() == self and getpeername() ==
// peer. nullopt when no such socket is known here (a client of another machine, or one that has
// closed its socket already) or the lookup failed. kAny asks the diagnostics interface and reads
// /proc only when that cannot be asked.
std::optional<uint32_t> TcpPeerOwner(const sockaddr_storage& self, const sockaddr_storage& peer,
                                     TcpOwnerSource source = TcpOwnerSource::kAny);
// The same for an accepted (or connected) socket.
std::optional<uint32_t> TcpPeerOwner(int fd, TcpOwnerSource source = TcpOwnerSource::kAny);

}  // namespace velmora::platform
