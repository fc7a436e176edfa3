/*
 * Starts programs in process groups of their own and follows them to their end. Child::Spawn turns
 * the options into pipes, an argument vector and an environment, and the Child it returns owns the
 * pid and our pipe ends until it is reaped or destroyed. Run drives one Child through a poll loop
 * that feeds stdin and collects both outputs side by side, until the streams and the process are
 * finished or a limit cuts them short. Exit status enters through Record alone, and reaped_ keeps
 * a pid from being waited for twice.
 */
#include "platform/process.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <fmt/format.h>

extern char** environ;

namespace velmora::platform {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

void CloseFd(int& fd) {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

// A pidfd turns readable when the process exits, so poll can watch it together with the pipes.
// With -1 the callers fall back to checking every 5 ms or less.
int OpenPidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd >= 0) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return fd;
#else
  (void)pid;
  return -1;
#endif
}

void SetNonBlocking(int fd) {
  if (fd < 0) return;
  int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0) ::fcntl(fd, F_SETFL, fl | O_NONBLOCK);
}

// Inherited variables are filtered by env_unset first and o.env is applied afterwards, so a name
// in both lists ends up set. An existing entry is replaced in place: "LANG=C" with LANG set to
// "de" becomes "LANG=de", not a second LANG.
std::vector<std::string> BuildEnv(const ProcessOptions& o) {
  std::vector<std::string> env;
  auto name_of = [](const std::string& kv) { return kv.substr(0, kv.find('=')); };
  if (!o.clear_env) {
    for (char** e = environ; e && *e; ++e) {
      std::string kv(*e);
      bool drop = false;
      for (const auto& u : o.env_unset) {
        if (name_of(kv) == u) drop = true;
      }
      if (!drop) env.push_back(std::move(kv));
    }
  }
  for (const auto& [k, v] : o.env) {
    std::string kv = k + "=" + v;
    bool replaced = false;
    for (auto& cur : env) {
      if (name_of(cur) == k) {
        cur = kv;
        replaced = true;
        break;
      }
    }
    if (!replaced) env.push_back(std::move(kv));
  }
  return env;
}

// Keeps SIGPIPE from killing us while we write to a child's stdin; restores the mask and swallows a
// SIGPIPE raised meanwhile.
class SigpipeGuard {
 public:
  // The pending state is read before blocking, so that the destructor can tell an earlier SIGPIPE
  // from one raised by our own writes. A broken pipe signals the writing thread, so that thread's
  // mask is enough; create and destroy the guard on the same thread.
  SigpipeGuard() {
    sigset_t pipe_set;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_set, &old_);
    was_blocked_ = sigismember(&old_, SIGPIPE) == 1;
  }
  ~SigpipeGuard() {
    // The signal must be consumed before the mask is restored, or it would be delivered at that
    // moment. One that was already pending beforehand is not ours and stays.
    if (!was_pending_) {
      sigset_t pending;
      sigpending(&pending);
      if (sigismember(&pending, SIGPIPE) == 1) {
        sigset_t pipe_set;
        sigemptyset(&pipe_set);
        sigaddset(&pipe_set, SIGPIPE);
        struct timespec zero {};
        while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
        }
      }
    }
    if (!was_blocked_) pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;

 private:
  sigset_t old_{};
  bool was_blocked_ = false;
  bool was_pending_ = false;
};

// Appends to a capped buffer; the bytes beyond the cap are dropped but still count as consumed.
void AppendCapped(std::string& buf, bool& truncated, size_t limit, const char* data, size_t n) {
  // A limit of 0 means no cap. With limit 10 and 8 bytes held, a chunk of 5 adds 2 bytes and sets
  // truncated.
  if (limit == 0) {
    buf.append(data, n);
    return;
  }
  if (buf.size() >= limit) {
    if (n > 0) truncated = true;
    return;
  }
  size_t room = limit - buf.size();
  if (n > room) {
    truncated = true;
    n = room;
  }
  buf.append(data, n);
}

}  // namespace

std::string ProcessResult::ErrorText() const {
  // The flags come before the signal because a process that we cut short usually carries a signal
  // too, and the reason says more than "killed". A normal exit with code 0 gives an empty text.
  if (timed_out) return "signal: killed (time limit)";
  if (cancelled) return "signal: killed (cancelled)";
  if (term_signal != 0) {
    if (term_signal == SIGKILL) return "signal: killed";
    if (term_signal == SIGTERM) return "signal: terminated";
    const char* d = strsignal(term_signal);
    return fmt::format("signal: {}", d ? d : std::to_string(term_signal));
  }
  if (exit_code > 0) return fmt::format("exit status {}", exit_code);
  if (exit_code < 0) return "process did not exit normally";
  return {};
}

// ---------------------------------------------------------------------------------------------
// Child

Child::Child(Child&& o) noexcept { *this = std::move(o); }

Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    // Whatever this object still runs is killed and reaped before it takes over the other. The
    // source is left with pid 0 and descriptors of -1, so its destructor touches nothing.
    Reset();
    pid_ = std::exchange(o.pid_, 0);
    pidfd_ = std::exchange(o.pidfd_, -1);
    stdin_fd_ = std::exchange(o.stdin_fd_, -1);
    stdout_fd_ = std::exchange(o.stdout_fd_, -1);
    stderr_fd_ = std::exchange(o.stderr_fd_, -1);
    reaped_ = std::exchange(o.reaped_, false);
    exit_code_ = std::exchange(o.exit_code_, -1);
    term_signal_ = std::exchange(o.term_signal_, 0);
  }
  return *this;
}

Child::~Child() { Reset(); }

// Destroying a Child that has not been reaped kills its whole group and waits for the child, so it
// leaves neither a running process nor a zombie. To let a child finish, call Wait before the
// object goes away.
void Child::Reset() {
  CloseFd(stdin_fd_);
  CloseFd(stdout_fd_);
  CloseFd(stderr_fd_);
  if (pid_ > 0 && !reaped_) {
    ::kill(-pid_, SIGKILL);
    Wait();
  }
  CloseFd(pidfd_);
  pid_ = 0;
}

void Child::CloseStdin() { CloseFd(stdin_fd_); }
void Child::CloseStdout() { CloseFd(stdout_fd_); }
void Child::CloseStderr() { CloseFd(stderr_fd_); }

base::Result<Child> Child::Spawn(const ProcessOptions& o) {
  if (o.program.empty()) return base::Fail("exec: no program given", base::ErrorKind::kInvalidArgument);

  // Pipe ends: [0] read, [1] write. Ours are close-on-exec; the child's are dup2'ed onto 0/1/2.
  int in_p[2] = {-1, -1}, out_p[2] = {-1, -1}, err_p[2] = {-1, -1};
  auto close_all = [&] {
    for (int* p : {in_p, out_p, err_p}) {
      CloseFd(p[0]);
      CloseFd(p[1]);
    }
  };
  auto make_pipe = [&](int p[2]) -> bool { return ::pipe2(p, O_CLOEXEC) == 0; };
  if ((o.stdin_mode == Stdio::kPipe && !make_pipe(in_p)) ||
      (o.stdout_mode == Stdio::kPipe && !make_pipe(out_p)) ||
      (o.stderr_mode == Stdio::kPipe && !make_pipe(err_p))) {
    // errno is saved first, since the closes that follow may overwrite it.
    int e = errno;
    close_all();
    return base::Fail(base::ErrnoError("pipe", o.program, e));
  }

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  auto setup = [&](Stdio mode, int target, int child_end, int null_flags) {
    switch (mode) {
      case Stdio::kPipe: posix_spawn_file_actions_adddup2(&fa, child_end, target); break;
      case Stdio::kNull: posix_spawn_file_actions_addopen(&fa, target, "/dev/null", null_flags, 0); break;
      case Stdio::kInherit: break;
    }
  };
  setup(o.stdin_mode, 0, in_p[0], O_RDONLY);
  setup(o.stdout_mode, 1, out_p[1], O_WRONLY);
  setup(o.stderr_mode, 2, err_p[1], O_WRONLY);
  if (!o.dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, o.dir.c_str());
  // The child gets its three streams and nothing else, even a descriptor that some library
  // opened without close-on-exec (sockets to the web service, our listening socket, pipes of
  // other children). The action runs after the dup2s above.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Own process group, so one signal reaches the child and everything it starts.
  short flags = POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  posix_spawnattr_setflags(&attr, flags);
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t empty;
  sigemptyset(&empty);
  // Blocked and ignored signals survive exec. Run spawns while its SigpipeGuard blocks SIGPIPE, so
  // without the empty mask and the defaults below the child would start with SIGPIPE blocked.
  posix_spawnattr_setsigmask(&attr, &empty);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int s : {SIGPIPE, SIGINT, SIGTERM, SIGQUIT, SIGHUP, SIGCHLD, SIGUSR1, SIGUSR2, SIGALRM, SIGTTIN,
                SIGTTOU, SIGTSTP}) {
    sigaddset(&defaults, s);
  }
  posix_spawnattr_setsigdefault(&attr, &defaults);

  std::vector<std::string> argv_s;
  argv_s.push_back(o.argv0 ? *o.argv0 : o.program);
  argv_s.insert(argv_s.end(), o.args.begin(), o.args.end());
  std::vector<char*> argv;
  // Pointers are taken only once argv_s is complete, because a growing vector moves its strings.
  // Both string vectors must live until the spawn call returns.
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_s = BuildEnv(o);
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = 0;
  int rc;
  if (o.program.find('/') != std::string::npos) {
    rc = posix_spawn(&pid, o.program.c_str(), &fa, &attr, argv.data(), envp.data());
  } else {
    rc = posix_spawnp(&pid, o.program.c_str(), &fa, &attr, argv.data(), envp.data());
  }
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // The child's ends must be closed here: while we held a write end of its output ourselves,
  // reading would never reach end of file.
  CloseFd(in_p[0]);
  CloseFd(out_p[1]);
  CloseFd(err_p[1]);
  // posix_spawn returns the error instead of setting errno. ENOENT can also come from a missing
  // o.dir, so kNotFound does not prove that the program is absent.
  if (rc != 0) {
    close_all();
    return base::Fail(base::Errorf("fork/exec {}: {}", o.program, std::strerror(rc)).WithKind(
        rc == ENOENT ? base::ErrorKind::kNotFound : base::ErrorKind::kIO));
  }

  Child c;
  c.pid_ = pid;
  c.pidfd_ = OpenPidfd(pid);
  c.stdin_fd_ = in_p[1];
  c.stdout_fd_ = out_p[0];
  c.stderr_fd_ = err_p[0];
  return c;
}

// Sets one of the two results: a normal exit leaves term_signal_ at 0, and death by a signal
// leaves exit_code_ at -1.
void Child::Record(int status) {
  reaped_ = true;
  if (WIFEXITED(status)) {
    exit_code_ = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    term_signal_ = WTERMSIG(status);
  }
}

// Never blocks. The reaped_ check comes first because the kernel may give the pid to another
// process once it has been collected.
bool Child::TryWait() {
  if (reaped_ || pid_ <= 0) return reaped_;
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == pid_) {
    Record(status);
  } else if (r < 0 && errno == ECHILD) {
    // Someone else reaped it (a SIGCHLD handler set to SIG_IGN); nothing is left to wait for.
    reaped_ = true;
  }
  return reaped_;
}

void Child::Wait() {
  if (reaped_ || pid_ <= 0) return;
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, 0);
  } while (r < 0 && errno == EINTR);
  if (r == pid_) {
    Record(status);
  } else {
    reaped_ = true;
  }
}

// Checks at least once, even for a zero duration. The time left is truncated to whole
// milliseconds, so the extra 1 in the poll keeps it from waking just short of the limit.
bool Child::WaitFor(milliseconds d) {
  auto until = Clock::now() + d;
  while (!TryWait()) {
    auto left = std::chrono::duration_cast<milliseconds>(until - Clock::now());
    if (left <= milliseconds::zero()) return false;
    if (pidfd_ >= 0) {
      pollfd p{pidfd_, POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(left.count()) + 1);
    } else {
      std::this_thread::sleep_for(std::min(left, milliseconds(5)));
    }
  }
  return true;
}

void Child::SignalGroup(int sig) const {
  if (pid_ > 0) ::kill(-pid_, sig);
}

// The grace period ends as soon as the child itself exits, and SIGKILL follows at once; other
// processes in the group may get less than the full grace.
void Child::TerminateGroup(milliseconds grace) {
  if (pid_ <= 0) return;
  if (!reaped_) {
    ::kill(-pid_, SIGTERM);
    WaitFor(grace);
  }
  // Always SIGKILL the group: grandchildren may ignore SIGTERM or outlive the child.
  ::kill(-pid_, SIGKILL);
  Wait();
}

// False means there is no open stdin or the write failed, and part of the data may already have
// been delivered. Works on a non-blocking descriptor as well: a full pipe is polled until it has
// room.
bool Child::WriteStdin(std::string_view data) {
  if (stdin_fd_ < 0) return false;
  SigpipeGuard guard;
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(stdin_fd_, data.data() + off, data.size() - off);
    if (n > 0) {
      off += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && errno == EAGAIN) {
      pollfd p{stdin_fd_, POLLOUT, 0};
      ::poll(&p, 1, 100);
    } else {
      return false;
    }
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// Run

base::Result<ProcessResult> Run(const base::Context& ctx, const ProcessOptions& options) {
  ProcessResult res;
  // A context that is already over starts nothing and comes back as an error. Once the child runs,
  // a cancellation or timeout is reported as a flag in the result instead.
  if (auto err = ctx.Err()) return base::Fail(*err);

  SigpipeGuard guard;
  auto start = Clock::now();
  auto spawned = Child::Spawn(options);
  if (!spawned) return base::Fail(spawned.error());
  Child child = std::move(*spawned);
  res.pid = child.pid();

  std::optional<Clock::time_point> deadline = ctx.Deadline();
  if (options.timeout) {
    auto t = start + *options.timeout;
    // The earlier limit wins: a context ending in 5 s beats a timeout of 10 s.
    if (!deadline || t < *deadline) deadline = t;
  }

  int in_fd = child.stdin_fd();
  int out_fd = child.stdout_fd();
  int err_fd = child.stderr_fd();
  // drain reads until EAGAIN, so a blocking descriptor would hang it after the first chunk. This
  // changes our ends only; the child's ends of the pipes keep blocking as usual.
  SetNonBlocking(in_fd);
  SetNonBlocking(out_fd);
  SetNonBlocking(err_fd);
  size_t in_off = 0;
  const std::string& in_data = options.stdin_data;
  // With nothing to send, closing now gives the child end of file at once instead of leaving it
  // waiting for input.
  if (in_fd >= 0 && in_data.empty()) {
    child.CloseStdin();
    in_fd = -1;
  }

  std::optional<Clock::time_point> exited_at;
  auto note_exit = [&] {
    if (!exited_at && child.exited()) exited_at = Clock::now();
  };

  char buf[65536];
  auto drain = [&](int& fd, std::string& into, bool& trunc, size_t limit, bool close_on_eof) {
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n > 0) {
        AppendCapped(into, trunc, limit, buf, static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) return;
      // End of file or a read error: this stream is finished.
      if (close_on_eof) {
        if (fd == child.stdout_fd()) child.CloseStdout();
        else if (fd == child.stderr_fd()) child.CloseStderr();
        fd = -1;
      }
      return;
    }
  };

  bool cut_short = false;
  bool group_killed = false;
  for (;;) {
    // The exit is checked before the limits, so a child that has already finished is not reported
    // as timed out.
    if (!child.exited()) {
      child.TryWait();
      note_exit();
    }
    if (!child.exited()) {
      bool past = deadline && Clock::now() >= *deadline;
      bool done = ctx.Done();
      if (past || done) {
        // A passed deadline outranks a cancellation: when both hold, the result says timed_out. A
        // context that ended for another reason than cancellation counts as a timeout too.
        if (auto err = ctx.Err(); err && err->Is(base::ErrorKind::kCancelled) && !past) {
          res.cancelled = true;
        } else {
          res.timed_out = true;
        }
        cut_short = true;
        child.CloseStdin();
        in_fd = -1;
        child.TerminateGroup(options.kill_grace);
        note_exit();
        break;
      }
    }
    // Closed streams alone are not enough, since a child may close its output and go on working.
    if (in_fd < 0 && out_fd < 0 && err_fd < 0 && child.exited()) break;
    if (exited_at) {
      // The child is gone but something still holds the pipes: read on for a while only.
      bool drained_long = Clock::now() - *exited_at >= options.drain_after_exit;
      bool past = deadline && Clock::now() >= *deadline;
      // Killing the rest of the group once makes leftover processes let go of the pipes, so that
      // end of file can arrive before the drain period is over.
      if (options.kill_group_on_exit && !group_killed) {
        child.SignalGroup(SIGKILL);
        group_killed = true;
      }
      if (drained_long || past) break;
    }

    std::vector<pollfd> fds;
    if (in_fd >= 0) fds.push_back({in_fd, POLLOUT, 0});
    if (out_fd >= 0) fds.push_back({out_fd, POLLIN, 0});
    if (err_fd >= 0) fds.push_back({err_fd, POLLIN, 0});
    bool watch_exit = !child.exited() && child.exit_fd() >= 0;
    if (watch_exit) fds.push_back({child.exit_fd(), POLLIN, 0});

    // Wake for the deadline, for the end of the drain period, and regularly for a cancellation
    // (the context offers no descriptor) or a child exit without pidfd.
    auto now = Clock::now();
    milliseconds wait = milliseconds(25);
    if (!child.exited() && !watch_exit) wait = milliseconds(5);
    if (deadline) {
      // The cast rounds down and the added 1 makes up for it: a deadline 10.4 ms away gives 11 ms,
      // below the usual 25, and the next turn then finds it passed.
      wait = std::min(wait, std::chrono::duration_cast<milliseconds>(*deadline - now) + milliseconds(1));
    }
    if (exited_at) {
      wait = std::min(wait, std::chrono::duration_cast<milliseconds>(*exited_at + options.drain_after_exit - now) +
                                milliseconds(1));
    }
    if (wait < milliseconds::zero()) wait = milliseconds::zero();
    int pr = ::poll(fds.data(), fds.size(), static_cast<int>(wait.count()));
    if (pr < 0 && errno != EINTR) break;
    for (const auto& p : fds) {
      if (p.revents == 0) continue;
      if (p.fd == in_fd) {
        // An error on the write end means that no reader is left, so the remaining input is
        // dropped without failing the run.
        if (p.revents & (POLLERR | POLLHUP)) {
          child.CloseStdin();
          in_fd = -1;
          continue;
        }
        // Writes one chunk per turn and goes back to poll, so a child that blocks on a full output
        // pipe before reading more input is still drained.
        ssize_t n = ::write(in_fd, in_data.data() + in_off, std::min<size_t>(in_data.size() - in_off, 65536));
        if (n > 0) {
          in_off += static_cast<size_t>(n);
        } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
          in_off = in_data.size();  // the child closed its stdin: it does not want the rest
        }
        if (in_off >= in_data.size()) {
          child.CloseStdin();
          in_fd = -1;
        }
      } else if (p.fd == out_fd) {
        drain(out_fd, res.stdout_data, res.stdout_truncated, options.stdout_limit, true);
      } else if (p.fd == err_fd) {
        drain(err_fd, res.stderr_data, res.stderr_truncated, options.stderr_limit, true);
      } else if (watch_exit && p.fd == child.exit_fd()) {
        child.TryWait();
        note_exit();
      }
    }
  }

  if (cut_short) {
    // The group is dead; pick up what it wrote before it died, without waiting on escapees.
    if (out_fd >= 0) drain(out_fd, res.stdout_data, res.stdout_truncated, options.stdout_limit, false);
    if (err_fd >= 0) drain(err_fd, res.stderr_data, res.stderr_truncated, options.stderr_limit, false);
  }
  // Returns at once when the child was reaped in the loop; after a poll failure it blocks until
  // the child exits.
  child.Wait();
  note_exit();
  if (options.kill_group_on_exit) child.SignalGroup(SIGKILL);
  res.exit_code = child.exit_code();
  res.term_signal = child.term_signal();
  // Measured up to the noted exit, without the drain: a child that ends after 200 ms counts as 200
  // even if its pipes were read until 700.
  res.elapsed = std::chrono::duration_cast<milliseconds>((exited_at ? *exited_at : Clock::now()) - start);
  return res;
}

}  // namespace velmora::platform
