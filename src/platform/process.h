// Child processes without a shell. Every child is started with posix_spawn from an argument vector,
// in a process group of its own, so that a time-out or a cancellation can end the child and every
// process it started (SIGTERM to the group, then SIGKILL after a short grace) and no grandchild that
// still holds our pipes can keep a caller waiting. A child inherits only its three streams: every
// other descriptor of this process is closed in it, close-on-exec or not.
//
// Two levels:
//   Run(ctx, options)      start, feed stdin, drain stdout and stderr together (with caps), wait, reap.
//   Child::Spawn(options)  a started child with its pipe ends, for long-lived workers and sidecars.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace velmora::platform {

enum class Stdio {
  kPipe,     // a pipe to this process (stdin: fed from `stdin_data` by Run)
  kNull,     // /dev/null
  kInherit,  // this process's own descriptor
};

struct ProcessOptions {
  // Program to run. With a "/" it is used as given; a bare name is searched in this process's PATH.
  std::string program;
  // Arguments after the program name. An empty string is passed as an empty argument.
  std::vector<std::string> args;
  // argv[0] for the child; the program path when unset.
  std::optional<std::string> argv0;
  // Working folder of the child; empty inherits ours.
  std::string dir;
  // Environment: this process's own (unless `clear_env`), without `env_unset`, then `env` applied in
  // order (a later NAME=value replaces an earlier one of the same name).
  bool clear_env = false;
  std::vector<std::string> env_unset;
  std::vector<std::pair<std::string, std::string>> env;

  Stdio stdin_mode = Stdio::kNull;
  Stdio stdout_mode = Stdio::kPipe;
  Stdio stderr_mode = Stdio::kPipe;
  // Written to the child's stdin (Run only, when stdin_mode is kPipe), concurrently with reading its
  // output; stdin is closed after the last byte so the child sees end of input.
  std::string stdin_data;

  // Bytes of each stream kept by Run; later output is read and dropped so that the child never sees
  // a broken pipe. 0 keeps everything.
  size_t stdout_limit = 0;
  size_t stderr_limit = 0;

  // Time limit of Run on top of the context's own deadline; unset means only the context bounds it.
  std::optional<std::chrono::milliseconds> timeout;
  // Time between SIGTERM and SIGKILL of the group when a run is cut short.
  std::chrono::milliseconds kill_grace{500};
  // After the child itself has exited, how long Run keeps reading pipes that a grandchild still holds.
  std::chrono::milliseconds drain_after_exit{2000};
  // When the child has exited, SIGKILL whatever is left of its process group (tool runs that must
  // leave nothing behind). Off for launchers such as xdg-open whose children must live on.
  bool kill_group_on_exit = false;
};

struct ProcessResult {
  std::string stdout_data;
  std::string stderr_data;
  bool stdout_truncated = false;
  bool stderr_truncated = false;
  // Exit status when the child exited normally, else -1.
  int exit_code = -1;
  // Signal that ended the child, else 0.
  int term_signal = 0;
  // The run was cut short by the time limit or the context's deadline.
  bool timed_out = false;
  // The run was cut short because the context was cancelled.
  bool cancelled = false;
  // From the spawn until the child was reaped.
  std::chrono::milliseconds elapsed{0};
  pid_t pid = 0;

  bool Success() const { return exit_code == 0 && !timed_out && !cancelled; }
  // "exit status 2", "signal: killed" and the like; empty on success.
  std::string ErrorText() const;
};

// Starts the child, exchanges data with it and waits for it. Fails only when the child could not be
// started (the error names the program); a non-zero exit, a signal, a time-out or a cancellation
// are reported in the result. Never leaves a zombie behind.
base::Result<ProcessResult> Run(const base::Context& ctx, const ProcessOptions& options);

// A running child. Owns its pipe ends; the destructor kills the group and reaps the child when it
// was not waited for.
class Child {
 public:
  static base::Result<Child> Spawn(const ProcessOptions& options);

  Child() = default;
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  pid_t pid() const { return pid_; }
  // Our ends of the pipes, -1 when that stream is not a pipe (or was closed).
  int stdin_fd() const { return stdin_fd_; }
  int stdout_fd() const { return stdout_fd_; }
  int stderr_fd() const { return stderr_fd_; }
  void CloseStdin();
  void CloseStdout();
  void CloseStderr();

  // Writes all bytes to stdin (blocking); false when the child closed its end.
  bool WriteStdin(std::string_view data);

  // Sends a signal to the whole process group.
  void SignalGroup(int sig) const;
  // SIGTERM to the group, waits up to grace for the child, then SIGKILL to the group; reaps.
  void TerminateGroup(std::chrono::milliseconds grace);

  // True once reaped. TryWait reaps without blocking; Wait blocks.
  bool exited() const { return reaped_; }
  bool TryWait();
  void Wait();
  // Waits until the child exits or the time passes; true when it exited.
  bool WaitFor(std::chrono::milliseconds d);
  int exit_code() const { return exit_code_; }
  int term_signal() const { return term_signal_; }

  // A descriptor that becomes readable when the child exits (-1 when the kernel offers none).
  int exit_fd() const { return pidfd_; }

 private:
  void Reset();
  void Record(int status);

  pid_t pid_ = 0;
  int pidfd_ = -1;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  int stderr_fd_ = -1;
  bool reaped_ = false;
  int exit_code_ = -1;
  int term_signal_ = 0;
};

}  // namespace velmora::platform
