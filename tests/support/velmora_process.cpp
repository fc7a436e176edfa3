/*
 * Spawns an executable with its standard output, and on request standard error, going into a pipe
 * whose read end is non-blocking here. What is read gathers in printed_, which the waiting methods
 * fill through drain(). A pid_ above zero means a child still to be reaped; the method that reaps
 * it sets pid_ back to zero, so the destructor does not signal a number the system may have given
 * to another process.
 */
#include "support/velmora_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

namespace velmora::testing {

std::string VelmoraProcess::Executable() {
  const char* bin = std::getenv("VELMORA_TEST_BINARY_DIR");
  return bin ? std::string(bin) + "/cmd/velmora/velmora" : std::string();
}

VelmoraProcess::VelmoraProcess(const std::string& exe, const std::string& home, const std::vector<std::string>& args,
                               const std::vector<std::string>& extraEnv, bool withStderr) {
  // Without a pipe, pid_ stays 0 and out_ stays -1, so started() is false.
  int out[2];
  if (::pipe(out) != 0) return;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  if (withStderr) posix_spawn_file_actions_adddup2(&fa, out[1], 2);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  std::vector<std::string> env = {"VELMORA_HOME=" + home, "VELMORA_SECRETS=memory", "HOME=" + home,
                                  "PATH=/usr/bin:/bin"};
  // The test's own temporary folder (the launcher's), so that what the process keeps there
  // (its folder locks) goes with the test.
  if (const char* tmp = std::getenv("TMPDIR"); tmp && *tmp) env.push_back(std::string("TMPDIR=") + tmp);
  env.insert(env.end(), extraEnv.begin(), extraEnv.end());
  // The pointers refer into the strings of env, so they are taken after its last insertion; a
  // later one could move the strings.
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> all = {exe};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  if (posix_spawn(&pid_, exe.c_str(), &fa, nullptr, argv.data(), envp.data()) != 0) pid_ = 0;
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  out_ = out[0];
  ::fcntl(out_, F_SETFL, O_NONBLOCK);
}

VelmoraProcess::~VelmoraProcess() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (out_ >= 0) ::close(out_);
}

void VelmoraProcess::drain() {
  char buf[4096];
  ssize_t n;
  while (out_ >= 0 && (n = ::read(out_, buf, sizeof buf)) > 0) printed_.append(buf, static_cast<size_t>(n));
}

bool VelmoraProcess::WaitForOutput(std::string_view text, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (printed_.find(text) == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || out_ < 0) return false;
    pollfd p{out_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 200))) < 0) return false;
    size_t before = printed_.size();
    drain();
    // A hang-up with nothing new read means the writers are gone and the pipe is empty; after new
    // data the loop goes round again.
    if (printed_.size() == before && (p.revents & POLLHUP)) return printed_.find(text) != std::string::npos;
  }
  return true;
}

std::optional<int> VelmoraProcess::WaitExit(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (pid_ > 0) {
    // Emptying the pipe in each round keeps a child that prints a lot from blocking on a full pipe
    // and so never ending.
    drain();
    pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      pid_ = 0;
      drain();
      // The raw wait status, to be read with WIFEXITED and the like: on Linux, exit code 3 comes
      // back as 768.
      return status;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      KillAndWait(SIGKILL);
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return std::nullopt;
}

int VelmoraProcess::KillAndWait(int sig) {
  int status = 0;
  if (pid_ <= 0) return status;
  ::kill(pid_, sig);
  ::waitpid(pid_, &status, 0);
  pid_ = 0;
  drain();
  return status;
}

}  // namespace velmora::testing
