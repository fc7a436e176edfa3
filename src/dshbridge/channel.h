// The workbench's side of the channel to the sidecar: kept connections, opened as an HTTP upgrade
// with the bridge secret, that carry one plugin request at a time as frames instead of HTTP (the
// frame layout is described in the sidecar script, "The channel"). A request travels as one
// frame; its answer comes back whole, or as a head and pieces that stream to the client as they
// arrive. A client that leaves closes its connection, which fires the request's signal in the
// plugin.
//
// The channel is a socket file in a folder only this user can enter (the manager makes it), and
// every connection checks its peer: this user, and the sidecar's own process. A frame larger
// than kMaxFrame closes the connection instead of being read.
//
//   auto ch = std::make_shared<Channel>(socketPath, sidecarPid, secret);
//   switch (ch->Serve(w, r)) { case Channel::Result::kUseHTTP: proxy.ServeHTTP(w, r); ... }
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <vector>

#include "http/http.h"

namespace velmora::dshbridge {

// Bytes of one answer frame at most; the sidecar sends longer bodies in pieces.
inline constexpr uint32_t kMaxFrame = uint32_t{8} << 20;

class Channel : public std::enable_shared_from_this<Channel> {
 public:
  // socketPath: the socket file the sidecar listens on; peer: the process that must hold it.
  Channel(std::string socketPath, pid_t peer, std::string secret);
  ~Channel();
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  enum class Result {
    kServed,       // the answer (or a 502) was written
    kUseHTTP,      // the route takes plain HTTP requests (raw handlers): nothing was written
    kUnavailable,  // no channel could be opened: nothing was written, the request was not sent
  };
  Result Serve(http::ResponseWriter& w, http::Request& r);

  // Idle connections kept for later requests (for tests).
  size_t IdleConnections() const;

  struct Conn;

 private:
  std::unique_ptr<Conn> open(const base::Context& ctx);
  std::unique_ptr<Conn> takeIdle();
  void giveBack(std::unique_ptr<Conn> c);
  void noteAnswer(std::chrono::steady_clock::duration took);

  std::string socketPath_, secret_;
  pid_t peer_;
  mutable std::mutex mu_;
  std::vector<std::unique_ptr<Conn>> idle_;
  std::atomic<int> inflight_{0};  // calls under way, for the wait before sleeping
  std::atomic<int64_t> answerNs_{50000};  // the recent time from a request sent to its answer's start
};

}  // namespace velmora::dshbridge
