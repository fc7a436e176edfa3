// A private data root for the whole test process, set before anything reads it.
#include <stdlib.h>

#include <filesystem>
#include <string>

namespace {
const bool g_home = [] {
  std::string tmpl = (std::filesystem::temp_directory_path() / "velmora-resapi-XXXXXX").string();
  char* dir = mkdtemp(tmpl.data());
  std::string home = dir ? dir : "/tmp/velmora-resapi";
  setenv("VELMORA_HOME", home.c_str(), 1);
  setenv("XDG_CONFIG_HOME", (home + "/config").c_str(), 1);
  return true;
}();
}  // namespace
