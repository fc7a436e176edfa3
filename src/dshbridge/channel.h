// The workbench's side of the channel to the sidecar: kept connections, opened as an HTTP upgrade
// with the bridge secret, that carry one plugin request at a time as frames instead of HTTP (the
// frame layout is described in the sidecar script, "The channel"). A request travels as one
// frame; its answer comes back whole, or as a head and pieces that stream to the client as they
// arrive. A client that leaves closes its connection, which fires the request's signal in the
// plugin.
//
//   auto ch = std::make_shared<Channel>("127.0.0.1", port, secret, socketName);
//   switch (ch->Serve(w, r)) { case Channel::Result::kUseHTTP: proxy.ServeHTTP(w, r); ... }
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "server/http/http.h"

namespace velmora::dshbridge {

class Channel : public std::enable_shared_from_this<Channel> {
 public:
  // socketName: a socket of the abstract namespace the sidecar also offers the channel on (its
  // name without the leading NUL); connections go there first, and to host:port when it is empty
  // or cannot be reached.
  Channel(std::string host, int port, std::string secret, std::string socketName = "");
  ~Channel();
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  enum class Result {
    kServed,       // the answer (or a 502) was written
    kUseHTTP,      // the route takes plain HTTP requests (raw handlers): nothing was written
    kUnavailable,  // no channel could be opened: nothing was written, the request was not sent
  };
  Result Serve(server::http::ResponseWriter& w, server::http::Request& r);

  // Idle connections kept for later requests (for tests).
  size_t IdleConnections() const;

  struct Conn;

 private:
  std::unique_ptr<Conn> open(const base::Context& ctx);
  std::unique_ptr<Conn> takeIdle();
  void giveBack(std::unique_ptr<Conn> c);

  std::string host_, secret_, socketName_;
  int port_;
  mutable std::mutex mu_;
  std::vector<std::unique_ptr<Conn>> idle_;
  std::atomic<int> inflight_{0};  // calls under way, for the wait before sleeping
};

}  // namespace velmora::dshbridge
