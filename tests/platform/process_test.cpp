/*
 * Exercises platform::Run and Child against real /bin/sh processes, because pipes, signals,
 * process groups and reaping can only be checked with a live child. Most tests build options with
 * Sh, pass them through MustRun and compare the captured streams and exit state with what the
 * script must produce. The tests that use Child::Spawn instead hold the pipes themselves and end
 * the child by hand or by leaving scope. Timing tests pair long sleeps with much shorter upper
 * bounds, so a run that waits for the sleep fails clearly.
 */
#include "platform/process.h"

#include <csignal>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <thread>

#include <gtest/gtest.h>

#include "support/fake_tools.h"
#include "support/tempdir.h"

namespace velmora::platform {
namespace {

using namespace std::chrono_literals;
using testing::ProcessGone;
using testing::ReadPidFile;
using testing::TempDir;
using testing::WriteFakeTool;

// With sh -c, the first word after the script becomes $0. The literal "sh" fills that place, so
// extra[0] arrives as $1 and "$@" holds exactly the extras.
ProcessOptions Sh(const std::string& script, std::vector<std::string> extra = {}) {
  ProcessOptions o;
  o.program = "/bin/sh";
  o.args = {"-c", script, "sh"};
  o.args.insert(o.args.end(), extra.begin(), extra.end());
  return o;
}

// EXPECT is used because ASSERT cannot return from a function with a value. If the run does not
// start, the caller gets a default ProcessResult, and its own checks then run on that.
ProcessResult MustRun(const ProcessOptions& o, const base::Context& ctx = base::Context::Background()) {
  auto r = platform::Run(ctx, o);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
  return r ? *r : ProcessResult{};
}

// waitpid gives -1 only when this pid is no longer a child to wait for. An unreaped zombie would
// return its pid and a running child would return 0, so both fail here.
void ExpectReaped(pid_t pid) {
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, WNOHANG), -1) << "child left unreaped";
}

TEST(Process, ArgumentsArePassedVerbatimWithoutAShell) {
  // Empty arguments, leading dashes, blanks and shell characters arrive as one argument each.
  auto r = MustRun(Sh(R"(for a in "$@"; do printf '[%s]' "$a"; done)", {"", "-p", "a b", "$(id)", "x;y"}));
  EXPECT_EQ(r.stdout_data, "[][-p][a b][$(id)][x;y]");
  EXPECT_TRUE(r.Success());
  ExpectReaped(r.pid);
}

TEST(Process, ExitStatusSignalAndStartFailure) {
  auto r = MustRun(Sh("echo oops >&2; exit 3"));
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.stderr_data, "oops\n");
  EXPECT_EQ(r.ErrorText(), "exit status 3");
  EXPECT_FALSE(r.Success());

  // $$ is the shell's own pid, so the shell itself dies by the signal and the result must carry
  // term_signal instead of an exit code.
  auto k = MustRun(Sh("kill -9 $$"));
  EXPECT_EQ(k.term_signal, SIGKILL);
  EXPECT_EQ(k.ErrorText(), "signal: killed");

  ProcessOptions missing;
  missing.program = "/nonexistent/tool";
  auto m = platform::Run(base::Context::Background(), missing);
  ASSERT_FALSE(m.has_value());
  EXPECT_NE(m.error().message().find("/nonexistent/tool"), std::string::npos);
  // A name without a slash that matches no tool must also come back as an error from Run, not as a
  // result with a non-zero exit code.
  ProcessOptions bare;
  bare.program = "velmora-no-such-tool-xyz";
  EXPECT_FALSE(platform::Run(base::Context::Background(), bare).has_value());
}

TEST(Process, EnvironmentOverridesUnsetAndWorkingFolder) {
  TempDir dir;
  testing::ScopedEnv keep("VELMORA_PROC_KEEP", "kept");
  testing::ScopedEnv drop("VELMORA_PROC_DROP", "dropped");
  auto o = Sh(R"(printf '%s|%s|%s|' "$VELMORA_PROC_KEEP" "$VELMORA_PROC_DROP" "$NEW_ONE"; pwd)");
  o.env_unset = {"VELMORA_PROC_DROP"};
  // The same name is given twice: the later entry must win, and its value keeps its own '=' sign,
  // so the child sees b=c.
  o.env = {{"NEW_ONE", "a"}, {"NEW_ONE", "b=c"}};
  o.dir = dir.path().string();
  auto r = MustRun(o);
  // The empty field between the bars is the unset variable. The path is made canonical because pwd
  // may print the resolved folder when the temp folder lies behind a symlink.
  EXPECT_EQ(r.stdout_data, "kept||b=c|" + std::filesystem::canonical(dir.path()).string() + "\n");

  auto c = Sh(R"(printf '%s' "${VELMORA_PROC_KEEP:-none}")");
  c.clear_env = true;
  EXPECT_EQ(MustRun(c).stdout_data, "none");
}

TEST(Process, LargeStdinAndStdoutFlowAtTheSameTime) {
  // cat echoes while it reads: a writer that first wrote everything and only then read would
  // deadlock once both pipe buffers are full.
  std::string input;
  // Builds at least 3 MiB, far more than a pipe holds. The running line number makes a lost,
  // repeated or swapped chunk change the content even where the size would still match.
  for (int i = 0; input.size() < (3u << 20); ++i) input += "line " + std::to_string(i) + "\n";
  auto o = Sh("cat; echo done >&2");
  o.stdin_mode = Stdio::kPipe;
  o.stdin_data = input;
  auto r = MustRun(o);
  EXPECT_EQ(r.stdout_data.size(), input.size());
  // Comparing inside EXPECT_TRUE keeps a failure from printing both 3 MiB strings.
  EXPECT_TRUE(r.stdout_data == input);
  EXPECT_EQ(r.stderr_data, "done\n");
}

TEST(Process, ChildThatIgnoresStdinDoesNotBreakTheRun) {
  // The shell closes its stdin at once, so most of the 8 MiB can never be delivered. The failed
  // write must neither end this process by SIGPIPE nor turn the child's success into an error.
  auto o = Sh("exec 0<&-; echo ok");
  o.stdin_mode = Stdio::kPipe;
  o.stdin_data = std::string(8 << 20, 'x');
  auto r = MustRun(o);
  EXPECT_EQ(r.stdout_data, "ok\n");
  EXPECT_TRUE(r.Success());
}

TEST(Process, OutputBeyondTheCapIsReadAndDropped) {
  // 5 MiB on stdout and 1 MiB on stderr; the child must run to its end (no SIGPIPE).
  auto o = Sh("head -c 5242880 /dev/zero; head -c 1048576 /dev/zero >&2; echo end >&2");
  // 5242880 bytes are written and 4194304 kept, so 1048576 are read and thrown away. Both
  // truncated flags must be set although the child succeeds.
  o.stdout_limit = 4u << 20;
  o.stderr_limit = 1000;
  auto r = MustRun(o);
  EXPECT_TRUE(r.Success()) << r.ErrorText();
  EXPECT_EQ(r.stdout_data.size(), 4u << 20);
  EXPECT_TRUE(r.stdout_truncated);
  EXPECT_EQ(r.stderr_data.size(), 1000u);
  EXPECT_TRUE(r.stderr_truncated);
}

TEST(Process, TimeoutKillsTheWholeGroupIncludingGrandchildrenHoldingThePipes) {
  TempDir dir;
  auto pidfile = dir / "grandchild.pid";
  // The grandchild keeps stdout open and ignores SIGTERM; the child ignores SIGTERM too.
  auto o = Sh("trap '' TERM; (trap '' TERM; sleep 30) & echo $! > \"$1\"; echo started; sleep 30",
              {pidfile.string()});
  // SIGTERM at about 300 ms has no effect, so SIGKILL has to follow after the 200 ms grace, at
  // about 500 ms.
  o.timeout = 300ms;
  o.kill_grace = 200ms;
  auto t0 = std::chrono::steady_clock::now();
  auto r = MustRun(o);
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_TRUE(r.timed_out);
  EXPECT_FALSE(r.Success());
  // Only the second step can end this child; SIGTERM here would mean the trap was not in force.
  EXPECT_EQ(r.term_signal, SIGKILL);
  EXPECT_EQ(r.stdout_data, "started\n");
  EXPECT_LT(took, 2500ms);  // time limit + grace + slack for a loaded machine
  EXPECT_GE(took, 300ms);
  ExpectReaped(r.pid);
  pid_t gc = ReadPidFile(pidfile);
  // Stops the test on a missing or empty pid file, since 0 or a negative number does not name a
  // single process.
  ASSERT_GT(gc, 0);
  EXPECT_TRUE(ProcessGone(gc));
}

TEST(Process, ContextDeadlineAndCancellation) {
  // A deadline on the context must be reported as timed_out, just like the timeout option, while
  // the explicit cancel below sets only cancelled.
  auto [dctx, dcancel] = base::WithTimeout(base::Context::Background(), 200ms);
  auto r = MustRun(Sh("sleep 30"), dctx);
  EXPECT_TRUE(r.timed_out);
  dcancel();

  auto [cctx, cancel] = base::WithCancel(base::Context::Background());
  // The init-capture copies the cancel function into the thread, which calls it while MustRun
  // blocks here. The thread is joined before the checks, as destroying a joinable std::thread ends
  // the program.
  std::thread stopper([c = cancel] {
    std::this_thread::sleep_for(150ms);
    c();
  });
  auto t0 = std::chrono::steady_clock::now();
  auto c = MustRun(Sh("sleep 30"), cctx);
  stopper.join();
  EXPECT_TRUE(c.cancelled);
  EXPECT_FALSE(c.timed_out);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1500ms);

  // An already finished context starts nothing.
  EXPECT_FALSE(platform::Run(cctx, Sh("echo never")).has_value());
}

TEST(Process, GrandchildHoldingPipesAfterTheChildExits) {
  TempDir dir;
  auto pidfile = dir / "bg.pid";
  auto script = "sleep 30 & echo $! > \"$1\"; echo answer";
  // Without the group kill the run stops reading after the drain period and the grandchild lives on.
  auto o = Sh(script, {pidfile.string()});
  // The background sleep holds stdout open for 30 s, so end of file does not come in time; the 200
  // ms drain limit is what ends the reading.
  o.drain_after_exit = 200ms;
  auto t0 = std::chrono::steady_clock::now();
  auto r = MustRun(o);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1500ms);
  EXPECT_EQ(r.stdout_data, "answer\n");
  EXPECT_TRUE(r.Success());
  pid_t bg = ReadPidFile(pidfile);
  ASSERT_GT(bg, 0);
  EXPECT_FALSE(ProcessGone(bg, 50ms));
  ::kill(bg, SIGKILL);
  EXPECT_TRUE(ProcessGone(bg));

  // With it, the leftover group is killed as soon as the child is done.
  std::filesystem::remove(pidfile);
  o.kill_group_on_exit = true;
  // The drain limit is now longer than the 1500 ms bound below, so a quick return can only come
  // from the group kill closing the pipes, not from the drain running out.
  o.drain_after_exit = 5000ms;
  t0 = std::chrono::steady_clock::now();
  r = MustRun(o);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1500ms);
  EXPECT_EQ(r.stdout_data, "answer\n");
  bg = ReadPidFile(pidfile);
  ASSERT_GT(bg, 0);
  EXPECT_TRUE(ProcessGone(bg));
}

TEST(Process, ChildKeepsPipesUntilTerminated) {
  auto o = Sh("read line; echo \"got $line\"; sleep 30");
  o.stdin_mode = Stdio::kPipe;
  auto c = Child::Spawn(o);
  ASSERT_TRUE(c.has_value());
  ASSERT_TRUE(c->WriteStdin("hello\n"));
  std::string got;
  char b[64];
  // A pipe read may return part of a line, so the loop collects until the newline. End of file or
  // an error gives n <= 0 and stops the test instead of looping forever.
  while (got.find('\n') == std::string::npos) {
    ssize_t n = ::read(c->stdout_fd(), b, sizeof b);
    ASSERT_GT(n, 0);
    got.append(b, static_cast<size_t>(n));
  }
  EXPECT_EQ(got, "got hello\n");
  EXPECT_FALSE(c->WaitFor(50ms));
  pid_t pid = c->pid();
  c->TerminateGroup(200ms);
  EXPECT_TRUE(c->exited());
  // The script sets no trap, so SIGTERM is enough and the 200 ms grace must not end in SIGKILL.
  EXPECT_EQ(c->term_signal(), SIGTERM);
  ExpectReaped(pid);
}

TEST(Process, DroppedChildIsKilledAndReaped) {
  pid_t pid = 0;
  {
    // Leaving the block destroys the Child while its sleep still runs. The destructor has to kill
    // and reap before it returns, because ExpectReaped does not wait.
    auto c = Child::Spawn(Sh("sleep 30"));
    ASSERT_TRUE(c.has_value());
    pid = c->pid();
  }
  ExpectReaped(pid);
  EXPECT_TRUE(ProcessGone(pid));
}

TEST(Process, NullAndInheritedStreams) {
  // cat ends only at end of file, which the null stdin gives at once; with an open stdin the run
  // would hang.
  auto o = Sh("echo hidden; cat");
  o.stdout_mode = Stdio::kNull;
  o.stdin_mode = Stdio::kNull;
  auto r = MustRun(o);
  EXPECT_TRUE(r.Success());
  EXPECT_EQ(r.stdout_data, "");
}

// Descriptors that this process opened without close-on-exec (as a library may) never reach a
// child: it sees its three streams and nothing else.
TEST(Process, ChildGetsOnlyItsThreeStreams) {
  int leaked_pipe[2];
  ASSERT_EQ(::pipe(leaked_pipe), 0);
  int leaked_socket = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(leaked_socket, 0);
  // [ -e ] drops the descriptor the listing itself used, closed again by then.
  auto o = Sh("for f in /proc/$$/fd/*; do [ -e \"$f\" ] && echo \"${f##*/}\"; done; true");
  for (Stdio in : {Stdio::kNull, Stdio::kPipe}) {
    o.stdin_mode = in;
    auto r = MustRun(o);
    EXPECT_EQ(r.stdout_data, "0\n1\n2\n");
  }
  // The loop left stdin_mode at kPipe, so this checks the same script through Spawn, where the
  // parent keeps its pipe ends open.
  auto child = Child::Spawn(o);
  ASSERT_TRUE(child.has_value());
  child->CloseStdin();
  std::string out;
  char buf[256];
  // Reads until the child's side of the pipe is closed, and only then waits for the exit.
  for (ssize_t n; (n = ::read(child->stdout_fd(), buf, sizeof buf)) > 0;) out.append(buf, size_t(n));
  child->Wait();
  EXPECT_EQ(out, "0\n1\n2\n");
  ::close(leaked_pipe[0]);
  ::close(leaked_pipe[1]);
  ::close(leaked_socket);
}

}  // namespace
}  // namespace velmora::platform
