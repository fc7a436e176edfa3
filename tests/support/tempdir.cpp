/*
 * Gives tests temporary folders and environment changes that are undone when their objects go out
 * of scope. Folder names carry the pid of the process that made them; by that pid the first
 * MakeTestFolder call of a later run finds folders whose owner has died and removes them. TempDir
 * and ScopedEnv do their cleanup in their destructors.
 */
#include "support/tempdir.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace velmora::testing {

namespace {

namespace fs = std::filesystem;

// The pid in "velmora-test-[home-]<pid>-…", 0 when the name has another shape.
pid_t ownerOf(const std::string& name) {
  std::string_view rest(name);
  const std::string_view prefix = "velmora-test-";
  if (rest.substr(0, prefix.size()) != prefix) return 0;
  rest.remove_prefix(prefix.size());
  if (rest.substr(0, 5) == "home-") rest.remove_prefix(5);
  // At most ten digits are taken and a "-" must follow: "velmora-test-home-4242-Ab12Cd" gives
  // 4242, while an eleven-digit number gives 0.
  size_t digits = 0;
  while (digits < rest.size() && digits < 10 && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
  if (digits == 0 || digits >= rest.size() || rest[digits] != '-') return 0;
  return static_cast<pid_t>(std::stol(std::string(rest.substr(0, digits))));
}

// EPERM means that the process exists but belongs to another user, so its folder is in use.
bool alive(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

// Removes a folder whose tests may have taken write access from parts of it.
void removeTree(const fs::path& dir) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // Access is restored before the increment, because that is the step that opens the folder to
    // descend into it. Symlinks are skipped, since permissions would change their target outside
    // the tree.
    if (it->is_directory(ec) && !it->is_symlink(ec)) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  fs::permissions(dir, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(dir, ec);
}

void sweepLeftovers(const fs::path& tmp) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(tmp, ec)) {
    pid_t pid = ownerOf(e.path().filename().string());
    struct stat st;
    // lstat does not follow links, so a symlink with a fitting name is left alone, as are other
    // users' folders. The test for pid 0 comes before alive(), since kill(0, 0) addresses the
    // caller's own process group.
    if (pid <= 0 || alive(pid) || ::lstat(e.path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) continue;
    removeTree(e.path());
  }
}

}  // namespace

fs::path MakeTestFolder(const std::string& kind) {
  const fs::path tmp = fs::temp_directory_path();
  static std::once_flag swept;
  // Sweeping once per process is enough; later calls go straight to making their folder.
  std::call_once(swept, [&] { sweepLeftovers(tmp); });
  std::string tmpl = (tmp / ("velmora-test-" + kind + std::to_string(::getpid()) + "-XXXXXX")).string();
  // mkdtemp replaces the XXXXXX in place, so tmpl then holds the real path.
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  return tmpl;
}

TempDir::TempDir() : path_(MakeTestFolder()) {}

TempDir::~TempDir() {
  std::error_code ec;
  // Removing entries needs write access to the folder itself, which a test may have taken away.
  // The error code keeps the destructor from throwing.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

std::filesystem::path TempDir::Write(const std::string& rel, const std::string& content) const {
  auto p = path_ / rel;
  std::filesystem::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary);
  f << content;
  return p;
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  // The value is copied because setenv may invalidate the pointer from getenv. A variable that was
  // not set leaves old_ empty, and the destructor then unsets it instead of leaving an empty
  // string.
  if (const char* v = std::getenv(name_.c_str())) old_ = v;
  if (value) setenv(name_.c_str(), value->c_str(), 1);
  else unsetenv(name_.c_str());
}

ScopedEnv::~ScopedEnv() {
  if (old_) setenv(name_.c_str(), old_->c_str(), 1);
  else unsetenv(name_.c_str());
}

std::string ReadAll(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::filesystem::path SourceDir() {
  // The environment variable wins; without it, the tests must be started from the source folder.
  if (const char* d = std::getenv("VELMORA_TEST_SOURCE_DIR")) return d;
  return std::filesystem::current_path();
}

}  // namespace velmora::testing
