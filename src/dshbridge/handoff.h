// Client connections handed to the sidecar, so that it reads their plugin requests and answers
// them itself, without the workbench's worker and the channel between each request and its
// answer.
//
// The workbench serves a connection's first plugin request as always (its guard, the route
// match, the channel). Once that answer is out, the connection goes to the sidecar together with
// the path the workbench has cleared. The sidecar then answers on its own only requests it can
// judge exactly as the workbench would: a plain head with the token in its header, a path the
// workbench cleared, a body of known length. Every other request, and a connection that has idled
// for a moment, comes back with the bytes read of it, and the workbench goes on as if it had
// never left.
//
// The way is Node.js's own IPC channel: a socket pair whose other end the sidecar gets as
// descriptor 3 (NODE_CHANNEL_FD). Messages are JSON lines; a connection travels as the
// descriptor sent with a {"cmd":"NODE_HANDLE"} message, which the receiver acknowledges with
// {"cmd":"NODE_HANDLE_ACK"} (or asks again with NODE_HANDLE_NACK when the descriptor was lost).
//
//   auto h = Handoff::Start(ourEnd, adopter, "timeout=10, max=1000000", 50ms);
//   http::HandOverAfterAnswer([h, path](int fd) { return h->Give(fd, path); });
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "http/http.h"

namespace velmora::dshbridge {

class Handoff : public std::enable_shared_from_this<Handoff> {
 public:
  // fd: our end of the socket pair (owned from now on). Connections given back go to adopt.
  // keepAlive: the transport's Keep-Alive answer field, which the sidecar's answers carry too.
  // idle: how long the sidecar keeps a quiet connection after an answer.
  static std::shared_ptr<Handoff> Start(int fd, http::Server::Adopt adopt, std::string keepAlive,
                                        std::chrono::milliseconds idle);
  ~Handoff();
  Handoff(const Handoff&) = delete;
  Handoff& operator=(const Handoff&) = delete;

  // Hands a client connection to the sidecar with the path the workbench cleared for it. True
  // when it went: the sidecar holds it then, and our descriptor is closed.
  bool Give(int fd, std::string_view path);
  // Ends the channel: nothing more is given, and what comes back after this is closed.
  void Close();

  // Connections handed over, given back, and ended in the sidecar so far (for tests).
  size_t Given() const { return given_.load(); }
  size_t Returned() const { return returned_.load(); }
  size_t Ended() const { return closed_count_.load(); }

 private:
  Handoff(int fd, http::Server::Adopt adopt, std::string keepAlive, std::chrono::milliseconds idle);
  void readLoop();
  // Sends one line, with passFd (unless -1) on its first byte. mustGo: wait while the channel is
  // full instead of giving up before the first byte; a line that cannot go then ends the channel.
  bool sendLine(const std::string& line, int passFd, bool mustGo);
  void onLine(std::string_view line, std::deque<int>& fds);

  const int fd_;
  http::Server::Adopt adopt_;
  const std::string keepAlive_;
  const std::chrono::milliseconds idle_;
  std::mutex sendMu_;
  std::atomic<bool> closed_{false};
  std::atomic<size_t> given_{0}, returned_{0}, closed_count_{0};
};

}  // namespace velmora::dshbridge
