/*
 * Starts programs under another uid by putting setpriv in front of their command line.
 * CurlAsOtherUser builds a curl command and passes it to RunAsOtherUser; SkipWithoutOtherUser
 * checks beforehand for root and both programs.
 */
#include "support/other_user.h"

#include <unistd.h>

#include <chrono>

namespace velmora::testing {

std::string SkipWithoutOtherUser() {
  if (::geteuid() != 0) return "running as another user needs root (setpriv)";
  if (::access("/usr/bin/setpriv", X_OK) != 0) return "no setpriv on this machine";
  if (::access("/usr/bin/curl", X_OK) != 0) return "no curl on this machine";
  return {};
}

platform::ProcessResult RunAsOtherUser(const std::vector<std::string>& argv) {
  platform::ProcessOptions o;
  o.program = "/usr/bin/setpriv";
  const std::string id = std::to_string(kOtherUid);
  // "--" ends setpriv's own options, so flags in argv reach the program instead.
  o.args = {"--reuid=" + id, "--regid=" + id, "--clear-groups", "--"};
  o.args.insert(o.args.end(), argv.begin(), argv.end());
  o.dir = "/";
  o.timeout = std::chrono::seconds(30);
  auto res = platform::Run(base::Context::Background(), o);
  // A run that yields no result comes back as a default ProcessResult, without its error.
  return res ? std::move(*res) : platform::ProcessResult{};
}

platform::ProcessResult CurlAsOtherUser(const std::string& url, const std::vector<std::string>& extra) {
  // curl honours -q only as its first argument; -g keeps the brackets of an IPv6 URL from being
  // read as a range.
  std::vector<std::string> argv = {"/usr/bin/curl", "-q", "-s", "-i", "-g", "--noproxy", "*", "--max-time", "20"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.push_back(url);
  return RunAsOtherUser(argv);
}

}  // namespace velmora::testing
