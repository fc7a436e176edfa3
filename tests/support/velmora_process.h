// The built velmora executable run as a child process for a test: its own data root, a small
// fixed environment (secrets in memory), standard output collected as it is read.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::testing {

class VelmoraProcess {
 public:
  // The executable of this build (VELMORA_TEST_BINARY_DIR/cmd/velmora/velmora); empty when the
  // variable is not set.
  static std::string Executable();

  // Starts exe with args (after the program name) and VELMORA_HOME = HOME = home.
  // `extraEnv` ("NAME=value") is added to that environment; with `withStderr` standard error is
  // collected together with standard output.
  VelmoraProcess(const std::string& exe, const std::string& home, const std::vector<std::string>& args,
                 const std::vector<std::string>& extraEnv = {}, bool withStderr = false);
  // Kills the process when it still runs.
  ~VelmoraProcess();
  VelmoraProcess(const VelmoraProcess&) = delete;
  VelmoraProcess& operator=(const VelmoraProcess&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // Reads standard output until it holds text; false when the output ends or limit passes first.
  bool WaitForOutput(std::string_view text, std::chrono::milliseconds limit = std::chrono::seconds(60));
  // Waits up to limit for the process to end on its own, reading what it prints; its wait status,
  // or nullopt when it was still running (it is killed then).
  std::optional<int> WaitExit(std::chrono::milliseconds limit);
  // Sends sig and waits for the end; the wait status.
  int KillAndWait(int sig);

  const std::string& printed() const { return printed_; }

 private:
  void drain();
  pid_t pid_ = 0;
  int out_ = -1;
  std::string printed_;
};

}  // namespace velmora::testing
