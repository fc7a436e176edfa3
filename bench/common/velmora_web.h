// Starts the built executable in browser mode for a benchmark and waits until it has answered the
// page and /api/boot, the moment a user's browser would show the workbench.
#pragma once

#include <httplib.h>
#include <spawn.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

namespace velmora::bench {

struct StartedVelmora {
  pid_t pid = 0;
  int port = 0;
  std::string token;
  bool ok = false;      // the page and /api/boot answered
  double seconds = 0;   // from spawn to the boot answer
};

inline StartedVelmora StartVelmoraWeb(const std::string& exe, const std::string& home) {
  StartedVelmora s;
  int out[2];
  if (pipe(out) != 0) return s;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  std::vector<std::string> env = {"VELMORA_HOME=" + home, "VELMORA_SECRETS=memory", "HOME=" + home, "PATH=/usr/bin:/bin"};
  // A start-up profiling build writes what it entered there (scripts/startup-order).
  if (const char* p = std::getenv("VELMORA_STARTUP_PROFILE")) env.push_back(std::string("VELMORA_STARTUP_PROFILE=") + p);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = {exe, "web", "--port", "0", "--no-open"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  auto start = std::chrono::steady_clock::now();
  if (posix_spawn(&s.pid, exe.c_str(), &fa, nullptr, argv.data(), envp.data()) != 0) s.pid = 0;
  posix_spawn_file_actions_destroy(&fa);
  close(out[1]);
  std::string printed;
  char buf[512];
  while (s.pid && s.port == 0) {
    ssize_t n = read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    printed.append(buf, static_cast<size_t>(n));
    size_t p = printed.find("http://127.0.0.1:");
    if (p != std::string::npos && printed.find('\n', p) != std::string::npos) s.port = std::atoi(printed.c_str() + p + 17);
  }
  close(out[0]);
  if (s.port) {
    httplib::Client cli("127.0.0.1", s.port);
    auto page = cli.Get("/");
    if (page) {
      std::string c = page->get_header_value("Set-Cookie");
      s.token = c.substr(3, c.find(';') - 3);
      auto boot = cli.Get("/api/boot", {{"Cookie", "vm=" + s.token}});
      s.ok = boot && boot->status == 200;
    }
  }
  s.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return s;
}

}  // namespace velmora::bench
