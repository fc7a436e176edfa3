// Archive unpacking as the installs use it. The first byte picks the road: the guarded zip/tar
// extraction of a whole archive, the streamed tar.gz plugin install fed in pieces, or the listing
// and entry reads of the skill install. Whatever an archive holds, nothing is written outside its
// folder, no link is left in it, and the caps hold.
#include <sys/stat.h>

#include <filesystem>

#include "fuzz/fuzz_targets.h"
#include "fuzz/support.h"
#include "plugins/unpack.h"
#include "skills/archive.h"
#include "ziputil/ziputil.h"

namespace velmora::fuzz {

namespace fs = std::filesystem;

namespace {

constexpr int kMaxFiles = 64;
constexpr int64_t kMaxFileBytes = 256 << 10;
constexpr int64_t kMaxTotalBytes = 1 << 20;

// Walks dest without following links: only folders and regular files, within the caps.
void checkTree(const fs::path& dest, bool capped) {
  int files = 0;
  int64_t bytes = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dest, fs::directory_options::none, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    auto st = it->symlink_status(ec);
    FUZZ_CHECK(st.type() == fs::file_type::directory || st.type() == fs::file_type::regular,
               "unexpected entry " + it->path().string());
    if (st.type() == fs::file_type::regular) {
      ++files;
      bytes += int64_t(it->file_size(ec));
      if (capped) FUZZ_CHECK(int64_t(it->file_size(ec)) <= kMaxFileBytes, it->path().string());
    }
  }
  if (capped) {
    FUZZ_CHECK(files <= kMaxFiles, "too many files");
    FUZZ_CHECK(bytes <= kMaxTotalBytes, "too many bytes");
  }
}

// Nothing but the destination may appear in the scratch folder of a road.
void checkOnly(const fs::path& area, const fs::path& dest) {
  std::error_code ec;
  for (auto& e : fs::directory_iterator(area, ec)) {
    FUZZ_CHECK(e.path() == dest, "written outside the destination: " + e.path().string());
  }
}

void extract(std::string_view bytes, uint8_t flags) {
  fs::path area = Fresh("extract");
  fs::path dest = area / "dest";
  fs::create_directories(dest);
  ziputil::ExtractOptions opt;
  opt.MaxFiles = kMaxFiles;
  opt.MaxFileBytes = kMaxFileBytes;
  opt.MaxTotalBytes = kMaxTotalBytes;
  opt.SkipMacOSMeta = flags & 2;
  opt.RejectUnsafe = flags & 4;
  if (flags & 8) opt.Prefix = "pkg/";
  ziputil::Utf8Names utf8;
  auto r = ziputil::ExtractFiles(ziputil::Source::Memory(bytes), dest, opt);
  FUZZ_CHECK(r.files <= kMaxFiles && r.bytes <= kMaxTotalBytes, "counts past the caps");
  checkOnly(area, dest);
  checkTree(dest, true);
}

void streamInstall(std::string_view bytes, uint8_t flags) {
  fs::path plugins = Fresh("plugins");
  {
    plugins::TarGzStreamInstall install(plugins.string(), (flags & 2) ? "sub" : "", "https://example.com/p.tgz");
    // Pieces of varying sizes, as a download's body arrives.
    size_t step = 1 + (flags >> 4) * 37;
    for (size_t at = 0; at < bytes.size(); at += step) {
      if (!install.Feed(bytes.substr(at, step))) break;
    }
    auto res = install.Finish(!(flags & 4));
    (void)res;
  }
  // Only committed plugin folders (and their sources) stay; no working folder is left behind.
  std::error_code ec;
  for (auto& e : fs::directory_iterator(plugins, ec)) {
    std::string name = e.path().filename().string();
    FUZZ_CHECK(name.rfind(".install-", 0) != 0, "working folder left: " + name);
    checkTree(e.path(), false);
  }
}

void listAndRead(std::string_view bytes) {
  ziputil::Utf8Names utf8;
  auto src = ziputil::Source::Memory(bytes);
  if (auto entries = ziputil::ListEntries(src, kMaxFiles, true)) {
    FUZZ_CHECK(entries->size() <= size_t(kMaxFiles), "listing past its cap");
    int reads = 0;
    for (const auto& e : *entries) {
      if (e.Dir || e.Unsafe || ++reads > 4) continue;
      if (auto got = ziputil::ReadEntry(src, e.Name, kMaxFileBytes)) {
        FUZZ_CHECK(int64_t(got->size()) <= kMaxFileBytes, "entry past its cap");
      }
    }
  }
  (void)skills::findArchiveSkillFile(bytes);
}

}  // namespace

int FuzzArchive(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  ::umask(022);
  uint8_t flags = data[0];
  std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (flags & 1 ? 1 : (flags & 16 ? 2 : 0)) {
    case 0: extract(bytes, flags); break;
    case 1: streamInstall(bytes, flags); break;
    default: listAndRead(bytes); break;
  }
  return 0;
}

}  // namespace velmora::fuzz
