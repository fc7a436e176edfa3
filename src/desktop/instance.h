// One running workbench per data root. The first process holds an flock on a lock file and
// listens on a UNIX socket beside it; a later start with the same data root finds the lock
// taken, hands its arguments over the socket and ends. Both files live in a private folder
// (0700, owned by the user); the listener also checks each peer's user and caps what it reads,
// since forwarded arguments are outside input.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"

namespace velmora::desktop {

// "app.velmora.client." and the first 12 hex digits of the SHA-256 of the data-root path.
std::string InstanceID(const std::string& dataRoot);

// $XDG_RUNTIME_DIR/velmora, else /tmp/velmora-<uid>; created 0700. Fails when the folder is not
// a real folder of this user or others can reach it.
base::Result<std::string> RuntimeDir();

// Limits of one forwarded message.
inline constexpr size_t kMaxForwardBytes = 64 * 1024;
inline constexpr size_t kMaxForwardArgs = 64;

class SingleInstance {
 public:
  // Takes the lock for `id` in `dir`. The result is primary when the lock was free (a socket
  // left by a crashed process is replaced), else secondary. `waitMs` > 0 keeps trying that long
  // (a restart waits for the process it replaces to end).
  static base::Result<std::unique_ptr<SingleInstance>> Acquire(const std::string& id, const std::string& dir,
                                                               int waitMs = 0);
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  bool primary() const { return primary_; }

  // Secondary: hands `args` to the primary and waits for its receipt (at most `waitMs` to
  // connect while the primary is still starting, a few seconds for the answer).
  base::Status Forward(const std::vector<std::string>& args, int waitMs = 5000);
  // Primary: accepts hand-overs on a thread of its own until destruction; `onArgs` runs there.
  void Serve(std::function<void(std::vector<std::string>)> onArgs);

  const std::string& socketPath() const { return sock_path_; }

 private:
  SingleInstance() = default;
  void loop();
  void handle(int fd);

  bool primary_ = false;
  int lock_fd_ = -1;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  std::string sock_path_;
  // A deep runtime folder's socket path may not fit an address (108 bytes): then the socket is
  // named through this descriptor of the folder, as /proc/self/fd/<dir_fd_>/<name>.
  int dir_fd_ = -1;
  std::string sock_addr_;
  std::function<void(std::vector<std::string>)> on_args_;
  std::thread thread_;
};

// Reads one hand-over message (used by the listener and the tests): "VELMORA1\n" then each
// argument followed by a NUL byte. Fails on a wrong header, a missing terminator, or more than
// kMaxForwardArgs arguments.
base::Result<std::vector<std::string>> DecodeForward(const std::string& msg);
std::string EncodeForward(const std::vector<std::string>& args);

}  // namespace velmora::desktop
