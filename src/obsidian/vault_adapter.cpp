/*
 * Lists, reads, writes and deletes files of the article vault for plugins, answering with JSON
 * documents. Read, write and delete first pass the plugin's path through resolveRaw, which yields
 * an absolute path for the file work and a relative one for answers and messages; listing takes
 * just the root. Those three stop at the first step that fails, while the listing passes over
 * folders it cannot open. Nothing about the vault is kept between calls, so each one looks at the
 * disk anew.
 */
#include "obsidian/vault_adapter.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>

#include "base/error_words.h"
#include "base/files.h"
#include "base/ids.h"
#include "base/strings.h"
#include "vault/paths.h"
#include "vault/write.h"

namespace velmora::obsidian {

namespace fs = std::filesystem;

namespace {

// Gives the modification time in whole milliseconds (5 s and 250000000 ns become 5250) and,
// through size, the byte count, with 0 for a directory. A failed stat gives 0 for both, so a file
// that vanishes during a listing still gets an entry. Links are followed.
int64_t mtimeOf(const fs::path& p, int64_t* size) {
  struct stat st{};
  if (::stat(p.c_str(), &st) != 0) {
    if (size) *size = 0;
    return 0;
  }
  if (size) *size = S_ISDIR(st.st_mode) ? 0 : static_cast<int64_t>(st.st_size);
  return int64_t(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
}

base::Error bad(std::string msg) { return base::InvalidArgument(std::move(msg)); }

// Plugins name files relative to the vault: a path from the file system's root ("/etc/passwd")
// is refused rather than read as one below the vault.
base::Result<vault::Resolved> resolveRaw(const std::string& root, std::string_view rel) {
  // The trimmed copy serves this check alone, so that leading blanks cannot hide a slash;
  // ResolveAnyFile gets the path as it was sent.
  std::string_view t = base::TrimSpace(rel);
  if (!t.empty() && (t.front() == '/' || t.front() == '\\')) return base::Fail(bad("路径必须是文章库内的相对路径"));
  return vault::ResolveAnyFile(root, rel);
}

}  // namespace

const base::FieldTable<VaultWriteRequest>& JsonTable(const VaultWriteRequest*) {
  static const base::FieldTable<VaultWriteRequest> t("obsidian.VaultWrite", {
      base::Field("path", &VaultWriteRequest::path).PathText(),
      base::Field("text", &VaultWriteRequest::text),
      base::Field("base64", &VaultWriteRequest::base64),
      base::Field("mkdir", &VaultWriteRequest::mkdir),
  });
  return t;
}

base::Json VaultList(const std::string& root) {
  base::Json files = base::Json::array();
  std::vector<base::Json> list;
  std::error_code ec;
  if (fs::is_directory(root, ec)) {
    // Walks depth first and returns false once the entry cap is reached; each level of the
    // recursion passes that on, so the whole walk ends.
    std::function<bool(const fs::path&, const std::string&, int)> walk = [&](const fs::path& dir, const std::string& rel,
                                                                          int level) -> bool {
      std::vector<fs::directory_entry> entries;
      std::error_code e;
      // A folder that cannot be opened leaves e set and adds no entries, and the walk goes on with
      // its siblings.
      for (fs::directory_iterator it(dir, e), end; !e && it != end; it.increment(e)) entries.push_back(*it);
      // Directory order is unspecified, so sorting here settles which entries are kept when the
      // cap cuts the walk short.
      std::sort(entries.begin(), entries.end(), [](auto& a, auto& b) { return a.path().filename() < b.path().filename(); });
      for (auto& ent : entries) {
        std::string name = ent.path().filename().string();
        // Hidden names, and the temporaries of writes under way (or cut short by a kill).
        if (name.empty() || name[0] == '.' || base::IsAtomicTempName(name)) continue;
        std::error_code e2;
        bool isDir = ent.is_directory(e2);
        std::string low = base::ToLower(name);
        if (isDir && (low == "node_modules" || low == "__pycache__" || low == "vendor")) continue;
        std::string path = rel.empty() ? name : rel + "/" + name;
        int64_t size = 0;
        int64_t mtime = mtimeOf(ent.path(), &size);
        base::Json j = base::Json::object();
        j["path"] = path;
        j["name"] = name;
        auto dot = name.rfind('.');
        // archive.tar.GZ gets basename archive.tar and extension gz; README keeps its whole name
        // and has no extension key. Directories keep their dots.
        j["basename"] = isDir || dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
        if (!isDir && dot != std::string::npos) j["extension"] = base::ToLower(name.substr(dot + 1));
        j["isDir"] = isDir;
        j["mtime"] = mtime;
        j["ctime"] = mtime;
        j["size"] = size;
        list.push_back(std::move(j));
        if (list.size() >= kVaultListMaxEntries) return false;
        // Root entries are level 0, so a folder met at level 10 is listed but not entered. A
        // linked folder is listed as a directory too, but entering it could loop or lead out of
        // the vault.
        if (isDir && level < kVaultListMaxDepth && !ent.is_symlink(e2)) {
          if (!walk(ent.path(), path, level + 1)) return false;
        }
      }
      return true;
    };
    walk(root, "", 0);
  }
  // The walk's order is not path order: it gives a, a/x.md, a.md, while comparing whole paths puts
  // a.md before a/x.md, as '.' sorts before '/'.
  std::sort(list.begin(), list.end(), [](const base::Json& a, const base::Json& b) {
    return a["path"].get<std::string>() < b["path"].get<std::string>();
  });
  for (auto& j : list) files.push_back(std::move(j));
  return base::Json{{"rootDir", root}, {"name", fs::path(root).filename().string()}, {"files", files}};
}

base::Result<base::Json> VaultRead(const std::string& root, const std::string& rel, bool binary) {
  auto r = VTRY(resolveRaw(root, rel));
  std::error_code ec;
  if (!fs::is_regular_file(r.abs, ec)) return base::Fail(base::NotFound("找不到文件：" + r.rel));
  int64_t size = 0;
  int64_t mtime = mtimeOf(r.abs, &size);
  // Checked on the stat size before the content is loaded; exactly 32 MB still passes.
  if (size > kVaultMaxFileBytes) return base::Fail(bad("文件超过 32MB 限制"));
  auto data = VTRY(base::ReadFileLimited(r.abs, static_cast<size_t>(kVaultMaxFileBytes)));
  base::Json j = base::Json::object();
  j["path"] = r.rel;
  j["size"] = size;
  j["mtime"] = mtime;
  if (binary) j["base64"] = base::Base64Encode(data);
  else j["text"] = vault::CRLFToLF(data);
  return j;
}

base::Result<base::Json> VaultWrite(const std::string& root, const VaultWriteRequest& req) {
  auto r = VTRY(resolveRaw(root, req.path));
  std::error_code ec;
  // The guard resolved every link on the way, a dangling last one too: what it gives is where
  // the write lands, and that lies in the vault.
  fs::path target = VTRY(vault::ResolveInside(root, r.abs));
  if (req.mkdir) {
    fs::create_directories(target, ec);
    if (ec) return base::Fail(bad("创建目录失败：" + base::ErrnoWords({r.rel, ec.value()})));
    VTRY(vault::RecheckInside(root, target));
    return base::Json{{"ok", true}, {"path", r.rel}};
  }
  std::string data;
  // base64 wins when both fields are filled; with both empty, an empty file is written.
  if (!req.base64.empty()) {
    if (!base::Base64Decode(req.base64, &data)) return base::Fail(bad("base64 解码失败：illegal base64 data"));
  } else {
    data = req.text;
  }
  // The limit counts decoded bytes, not the longer base64 text.
  if (static_cast<int64_t>(data.size()) > kVaultMaxFileBytes) return base::Fail(bad("写入内容超过 32MB 限制"));
  // A link inside the vault to another vault file is written through, as before; the file is
  // replaced whole, so an interrupted write never leaves it cut short.
  VTRY(vault::WriteVaultFile(root, target, data));
  int64_t size = 0;
  int64_t mtime = mtimeOf(target, &size);
  return base::Json{{"ok", true}, {"path", r.rel}, {"size", static_cast<int64_t>(data.size())}, {"mtime", mtime}};
}

base::Result<base::Json> VaultDelete(const std::string& root, const std::string& rel) {
  auto r = VTRY(resolveRaw(root, rel));
  std::error_code ec;
  // Takes a folder with all its contents. A missing path is no error to remove_all, so once
  // resolved it is answered with ok as well.
  fs::remove_all(r.abs, ec);
  if (ec) return base::Fail(bad("删除失败：" + base::ErrnoWords({r.rel, ec.value()})));
  return base::Json{{"ok", true}, {"deleted", r.rel}};
}

}  // namespace velmora::obsidian
