// Cancels a request's context when its client goes away. The transport gives handlers no view of
// the connection, so a request that is still running after a short while looks its socket up by
// its two ports and watches it for the peer's close: a chat turn the user stopped then ends its
// model call instead of running on for nobody.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "base/context.h"

namespace velmora::server::http {

class PeerWatch {
 public:
  PeerWatch(int localPort, std::string remoteAddr, int remotePort, base::CancelFunc cancel);
  // Stops watching before the connection can be reused or closed.
  ~PeerWatch();
  PeerWatch(const PeerWatch&) = delete;
  PeerWatch& operator=(const PeerWatch&) = delete;

 private:
  void run();

  int local_port_;
  std::string remote_addr_;
  int remote_port_;
  base::CancelFunc cancel_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
};

// The socket of this process whose local and remote ends are these; -1 when there is none.
int FindConnectedSocket(int localPort, const std::string& remoteAddr, int remotePort);

}  // namespace velmora::server::http
