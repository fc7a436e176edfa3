/*
 * Creates a fresh temporary directory during static initialisation and points VELMORA_HOME and
 * XDG_CONFIG_HOME into it, so the test process keeps its data there.
 */
#include "test_env.h"

#include <stdlib.h>

#include <filesystem>

namespace velmora::testing {

namespace {
std::string makeHome() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "velmora-server-test-XXXXXX").string();
  char* dir = mkdtemp(tmpl.data());
  // mkdtemp returns null on failure; the fixed path then stands in.
  std::string home = dir ? dir : "/tmp/velmora-server-test";
  setenv("VELMORA_HOME", home.c_str(), 1);
  setenv("XDG_CONFIG_HOME", (home + "/config").c_str(), 1);
  return home;
}
const std::string g_home = makeHome();
}  // namespace

const std::string& TestHome() { return g_home; }

}  // namespace velmora::testing
