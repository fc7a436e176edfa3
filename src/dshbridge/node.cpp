/*
 * Gathers the paths where a Node.js executable may sit and settles on the first one that really
 * runs. NodeCandidates builds the ordered list from the environment, folder patterns and two fixed
 * paths without starting anything; DetectNodeFrom then runs each distinct file with -v until one
 * succeeds and prints something. No state is kept between calls, so every detection reads the
 * environment and the disk afresh.
 */
#include "dshbridge/node.h"

#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <set>

#include "base/strings.h"
#include "platform/process.h"

namespace velmora::dshbridge {

namespace {

std::string envTrim(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(base::TrimSpace(v)) : std::string();
}

bool isFile(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A failed or empty match gives an empty list. The order is plain string order, not version order:
// a folder "node10" comes before "node9".
std::vector<std::string> globSorted(const std::string& pattern) {
  std::vector<std::string> out;
  glob_t g{};
  if (::glob(pattern.c_str(), 0, nullptr, &g) == 0) {
    for (size_t i = 0; i < g.gl_pathc; ++i) out.emplace_back(g.gl_pathv[i]);
  }
  ::globfree(&g);
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

std::string LookPath(const std::string& name) {
  std::string path = envTrim("PATH");
  for (const auto& dir : base::Split(path, ":")) {
    // An empty entry in PATH stands for the current folder, as in POSIX shells.
    std::string d = dir.empty() ? "." : std::string(dir);
    std::string full = d + "/" + name;
    if (isFile(full) && ::access(full.c_str(), X_OK) == 0) return full;
  }
  return {};
}

std::vector<std::string> NodeCandidates() {
  std::vector<std::string> out;
  if (std::string v = envTrim("VELMORA_NODE"); !v.empty()) out.push_back(v);
  if (std::string p = LookPath("node"); !p.empty()) out.push_back(p);
  std::string home = envTrim("HOME");
  if (!home.empty()) {
    std::string dsh = envTrim("DSH_HOME");
    if (dsh.empty()) dsh = home + "/.dsh";
    for (const auto& m : globSorted(dsh + "/dsh-runtimes/*/dependencies/node*/node")) out.push_back(m);
    for (const auto& m : globSorted(dsh + "/dsh-runtimes/*/dependencies/node*/bin/node")) out.push_back(m);
  }
  out.push_back("/usr/local/bin/node");
  out.push_back("/usr/bin/node");
  return out;
}

NodeInfo DetectNodeFrom(const std::vector<std::string>& candidates) {
  std::set<std::string> tried;
  for (const auto& raw : candidates) {
    std::string c(base::TrimSpace(raw));
    // insert reports false for a path seen before, so a repeated candidate costs no second process
    // and no second timeout.
    if (c.empty() || !tried.insert(c).second) continue;
    if (!isFile(c)) continue;
    platform::ProcessOptions o;
    // isFile looked up a bare name in the working folder, so "node" is run as "./node" to start
    // that same file.
    o.program = c.find('/') == std::string::npos ? "./" + c : c;
    o.args = {"-v"};
    o.stdout_limit = 4096;
    o.stderr_limit = 4096;
    o.timeout = std::chrono::seconds(3);
    o.kill_group_on_exit = true;
    auto res = platform::Run(base::Context::Background(), o);
    if (!res || !res->Success()) continue;
    std::string v(base::TrimSpace(res->stdout_data));
    if (!v.empty()) return NodeInfo{c, v};
  }
  return {};
}

}  // namespace velmora::dshbridge
