#include "plugins/trust.h"

#include <openssl/evp.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "base/files.h"
#include "base/ids.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/timeutil.h"
#include "plugins/community.h"
#include "plugins/install_records.h"
#include "plugins/unpack.h"

namespace velmora::plugins {

namespace fs = std::filesystem;

namespace {

constexpr const char* kTrustFile = ".trust";

// A file as stat saw it; the digest is reused while all of these stay the same. The change
// time and inode cannot be set back by an unpacked archive, so a swapped file is always read.
struct FileStamp {
  int64_t size = 0, mtime = 0, ctime = 0;
  uint64_t ino = 0, dev = 0;
  std::string digest;
  bool same(const FileStamp& o) const {
    return size == o.size && mtime == o.mtime && ctime == o.ctime && ino == o.ino && dev == o.dev;
  }
};

std::mutex cacheMu;
std::map<std::string, std::map<std::string, FileStamp>> cache;  // dir -> rel -> stamp

// SHA-256 over data given in pieces (plugin files can be large).
class Sha256Stream {
 public:
  Sha256Stream() : md_(EVP_MD_CTX_new(), &EVP_MD_CTX_free) {
    if (md_) EVP_DigestInit_ex(md_.get(), EVP_sha256(), nullptr);
  }
  void Update(std::string_view data) {
    if (md_ && !data.empty()) EVP_DigestUpdate(md_.get(), data.data(), data.size());
  }
  // "" when the digest could not be made (never equal to a recorded one).
  std::string FinalHex() {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (!md_ || EVP_DigestFinal_ex(md_.get(), out, &len) != 1) return {};
    return base::HexEncode(std::string_view(reinterpret_cast<const char*>(out), len));
  }

 private:
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md_;
};

std::string fileDigest(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return {};
  Sha256Stream h;
  std::string buf(64 * 1024, '\0');
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    if (auto n = in.gcount(); n > 0) h.Update(std::string_view(buf.data(), static_cast<size_t>(n)));
  }
  if (in.bad()) return {};
  return h.FinalHex();
}

struct Item {
  std::string rel, kind, value;
};

}  // namespace

std::string TreeDigest(const std::string& dir, bool skipBookkeeping) {
  std::error_code ec;
  if (dir.empty() || !fs::is_directory(dir, ec)) return {};
  std::map<std::string, FileStamp> before;
  {
    std::lock_guard<std::mutex> l(cacheMu);
    if (auto it = cache.find(dir); it != cache.end()) before = it->second;
  }
  std::map<std::string, FileStamp> now;
  std::vector<Item> items;
  const fs::path root = base::Resolve(dir);
  fs::recursive_directory_iterator it(dir, fs::directory_options::none, ec), end;
  if (ec) return {};
  for (; it != end; it.increment(ec)) {
    if (ec) return {};
    const fs::path& p = it->path();
    std::string rel = p.lexically_relative(dir).generic_string();
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return {};
    // Only the workbench's own files are left out (unpack.h removes them from what a package
    // ships); a folder or link under such a name counts like any other entry, and the file
    // server and the loaders refuse every such name.
    if (skipBookkeeping && it.depth() == 0 && S_ISREG(st.st_mode) && IsBookkeepingPath(rel)) continue;
    if (S_ISLNK(st.st_mode)) {
      auto target = fs::read_symlink(p, ec);
      if (ec) return {};
      // What a link leads to is loaded in its place: a link out of the folder would bring in
      // files the digest never saw, so such a folder has no digest (and cannot be trusted).
      if (!base::IsStrictlyWithin(root, base::Resolve(p))) return {};
      items.push_back({rel, "l", target.string()});
    } else if (S_ISDIR(st.st_mode)) {
      items.push_back({rel, "d", ""});
    } else if (S_ISREG(st.st_mode)) {
      FileStamp fsd;
      fsd.size = st.st_size;
      fsd.mtime = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
      fsd.ctime = int64_t(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
      fsd.ino = st.st_ino;
      fsd.dev = st.st_dev;
      if (auto b = before.find(rel); b != before.end() && b->second.same(fsd)) {
        fsd.digest = b->second.digest;
      } else {
        fsd.digest = fileDigest(p);
        if (fsd.digest.empty()) return {};
      }
      items.push_back({rel, "f", fsd.digest});
      now[rel] = std::move(fsd);
    } else {
      items.push_back({rel, "o", ""});
    }
  }
  std::sort(items.begin(), items.end(), [](const Item& a, const Item& b) { return a.rel < b.rel; });
  Sha256Stream h;
  for (const auto& i : items) {
    std::string line = i.kind;
    line += '\0';
    line += i.rel;
    line += '\0';
    line += i.value;
    line += '\n';
    h.Update(line);
  }
  std::string digest = h.FinalHex();
  if (digest.empty()) return {};
  {
    std::lock_guard<std::mutex> l(cacheMu);
    if (cache.size() > 256) cache.clear();  // folders of removed plugins do not pile up
    cache[dir] = std::move(now);
  }
  return digest;
}

std::string TrustFingerprint(const std::string& folder) {
  auto [dir, linked] = ResolveLinkedDir(folder);
  std::string origin = "\n";
  if (auto meta = ReadInstallMeta(folder)) {
    origin = meta->type + "\n" + meta->source;
  } else if (auto src = base::ReadFileLimited(fs::path(folder) / ".source", 64 * 1024)) {
    origin = "\n" + *src;
  }
  // A linked folder is the user's own: every file in it counts (the records stay in folder).
  std::string files = TreeDigest(dir, !linked);
  if (files.empty()) return {};
  return base::Sha256Hex(origin) + ":" + files;
}

bool TrustHolds(const std::string& folder) {
  auto text = base::ReadFileLimited(fs::path(folder) / kTrustFile, 64 * 1024);
  if (!text) return false;
  auto j = base::ParseJSON(*text);
  if (!j || !j->is_object()) return false;  // an older record bound to nothing
  auto f = j->find("fingerprint");
  if (f == j->end() || !f->is_string() || f->get<std::string>().empty()) return false;
  std::string want = TrustFingerprint(folder);
  return !want.empty() && f->get<std::string>() == want;
}

base::Status RecordTrust(const std::string& folder) {
  std::string fp = TrustFingerprint(folder);
  if (fp.empty()) return base::Fail(base::Error("无法读取插件文件，未能记录确认", base::ErrorKind::kIO));
  base::Json j{{"at", base::Now()}, {"fingerprint", fp}};
  return base::WriteFileAtomic(fs::path(folder) / kTrustFile, base::Marshal(j));
}

}  // namespace velmora::plugins
