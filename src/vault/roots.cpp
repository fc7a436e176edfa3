/*
 * Keeps the configured list of vault folders and describes the active one as JSON. SetRoot,
 * AddVault and RemoveVault share one path: check or normalize the folder, change the list and
 * active folder inside env.updateConfig, then answer with TreePayload. That payload joins the tree
 * from ScanTree with a summary of the known vaults. The scan goes down through open folder
 * descriptors and passes one file counter through all levels, so the file limit holds for the
 * whole tree and not per folder. Folders are compared with SamePath, which is why paths are made
 * absolute before they are stored.
 */
#include "vault/roots.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <filesystem>

#include "base/files.h"
#include "base/strings.h"
#include "vault/paths.h"

namespace velmora::vault {

namespace fs = std::filesystem;

namespace {

// Relative paths are taken from the working directory. If that cannot be done, the path is only
// cleaned, so callers get a usable string instead of an error.
std::string absOrClean(const std::string& p) {
  std::error_code ec;
  fs::path a = fs::absolute(p, ec);
  if (ec) return base::Clean(p).string();
  return base::Clean(a).string();
}

std::string lastElement(const std::string& p) {
  fs::path c = base::Clean(p);
  std::string n = c.filename().string();
  // "/" has no file name, so the whole path serves as the name.
  return n.empty() ? c.string() : n;
}

bool dirHasFiles(const std::string& dir) {
  if (!StatIsDir(dir)) return false;
  // Only files the tree would list count, so a folder of hidden or unknown files is reported as
  // having none.
  int n = 0;
  (void)ScanTree(dir, &n);
  return n > 0;
}

struct Entry {
  std::string name;
  unsigned char type;  // DT_*, from the listing
};

// The entries of the folder open as fd (taken over and closed) except "." and "..", sorted
// byte-wise by name; false when it cannot be read.
bool readEntries(int fd, std::vector<Entry>& out, DIR** keep = nullptr) {
  if (fd < 0) return false;
  // On success the stream owns fd and closes it; on failure fd is still ours to close.
  DIR* d = ::fdopendir(fd);
  if (!d) {
    ::close(fd);
    return false;
  }
  while (const dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    // The name is copied, since the next readdir may overwrite the entry.
    out.push_back({e->d_name, e->d_type});
  }
  // Makes the tree independent of the listing order, and settles ties in the later sorts that
  // ignore case: "Note.md" comes before "note.md".
  std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
  // With keep the caller gets the open stream and must close it; scanDir needs its descriptor for
  // the entries below.
  if (keep) *keep = d;
  else ::closedir(d);
  return true;
}

// Without follow, a folder that was swapped for a link after it was listed fails to open. The scan
// root is opened with follow, so a vault may itself be a link.
int openDirAt(int at, const char* name, bool follow = false) {
  return ::openat(at, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW));
}

// Most names are ASCII: lower-cased without decoding them.
std::string lowerName(const std::string& name) {
  bool ascii = std::all_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  return ascii ? base::AsciiLower(name) : base::ToLower(name);
}

// One folder level of the tree, the folder open as fd (taken over). *hadEntries tells whether the
// folder held anything at all (listed or not): an empty folder is shown, one holding only files
// the vault does not list is not. Entries are read relative to the folder, and only listed files
// are stat'ed (a folder's type comes from the listing).
base::Json scanDir(int fd, const std::string& prefix, int depth, int& counter, bool* hadEntries) {
  base::Json out = base::Json::array();
  std::vector<Entry> names;
  // At a limit the folder is still read once, but only to tell an empty folder from one whose
  // content is cut off.
  if (depth > kTreeMaxDepth || counter >= kTreeMaxFiles) {
    *hadEntries = !(readEntries(fd, names) && names.empty());
    return out;
  }
  DIR* d = nullptr;
  if (!readEntries(fd, names, &d)) {
    // Unreadable: treated as not empty, so that it is not shown as an empty folder.
    *hadEntries = true;
    return out;
  }
  int dfd = ::dirfd(d);
  *hadEntries = !names.empty();
  std::vector<std::pair<std::string, base::Json>> dirs, files;
  for (const auto& [name, dtype] : names) {
    // Hidden names, and the temporaries of writes under way (or cut short by a kill).
    if (name[0] == '.' || base::IsAtomicTempName(name)) continue;
    std::string path = prefix.empty() ? name : prefix + "/" + name;
    // No stat following links: a symbolic link is not a vault entry, neither listed nor followed.
    struct stat st {};
    bool haveStat = false;
    unsigned char type = dtype;
    // Some file systems give no type in the listing, so it has to be asked for here.
    if (type == DT_UNKNOWN) {
      if (::fstatat(dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      haveStat = true;
      // Whatever is neither a folder nor a regular file is labelled as a link, which is enough for
      // the type test further down to drop it.
      type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_LNK;
    }
    if (type == DT_DIR) {
      std::string low = lowerName(name);
      if (low == "node_modules" || low == "__pycache__" || low == "vendor") continue;
      bool kidEntries = false;
      // Opened relative to this folder's descriptor, not by full path. The child call takes the
      // new descriptor over, and a failed open ends there as an unreadable folder.
      base::Json kids = scanDir(openDirAt(dfd, name.c_str()), path, depth + 1, counter, &kidEntries);
      base::Json node{{"name", name}, {"path", path}, {"kind", "dir"}};
      // Three outcomes: listed content gives "children", a folder with only unlisted content is
      // left out, and a truly empty one is shown without "children".
      if (!kids.empty()) node["children"] = std::move(kids);
      else if (kidEntries) continue;
      dirs.emplace_back(std::move(low), std::move(node));
      continue;
    }
    if (type != DT_REG) continue;
    FileKind k = ClassifyFileKind(name);
    if (k.kind.empty()) continue;
    // The type is tested again because the entry may have been replaced since the listing.
    if (!haveStat && (::fstatat(dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))) continue;
    // A break and not a return, so the stream is closed and what was collected is still sorted and
    // handed back. The rest of this folder, subfolders included, is left out.
    if (counter >= kTreeMaxFiles) break;
    base::Json node = base::Json::object();
    auto& o = node.get_ref<base::Json::object_t&>();
    // The keys are distinct: appended without the map's search for an earlier one.
    o.reserve(6);
    o.Container::emplace_back("name", name);
    o.Container::emplace_back("path", std::move(path));
    o.Container::emplace_back("kind", std::move(k.kind));
    o.Container::emplace_back("ext", std::move(k.ext));
    // 1700000000 s and 250000000 ns give 1700000000250 ms.
    int64_t ms = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
    if (ms) o.Container::emplace_back("modTime", ms);
    // Left out at zero, as modTime is, so a reader must take a missing "size" as 0.
    if (st.st_size) o.Container::emplace_back("size", static_cast<int64_t>(st.st_size));
    files.emplace_back(lowerName(name), std::move(node));
    ++counter;
  }
  ::closedir(d);
  auto byName = [](const auto& a, const auto& b) { return a.first < b.first; };
  // The keys are lower-cased names; the stable sort keeps the byte order from the listing for
  // names that differ only in case.
  std::stable_sort(dirs.begin(), dirs.end(), byName);
  std::stable_sort(files.begin(), files.end(), byName);
  for (auto& d : dirs) out.push_back(std::move(d.second));
  for (auto& f : files) out.push_back(std::move(f.second));
  return out;
}

int countNotes(const base::Json& nodes) {
  int n = 0;
  for (const auto& node : nodes) {
    // The kind "file" stands for Markdown only, so other listed files add to fileCount but not to
    // this number.
    if (node.value("kind", "") == "file") ++n;
    if (node.contains("children")) n += countNotes(node["children"]);
  }
  return n;
}

base::Json summaries(const VaultConfig& c, const std::string& active) {
  std::vector<std::string> list = DedupeVaultDirs(c.dirs);
  // An active folder that the configuration does not list is put first, so the answer has an entry
  // for the folder it describes. The configuration is not changed by this.
  if (!base::TrimSpace(active).empty() &&
      std::none_of(list.begin(), list.end(), [&](const auto& d) { return SamePath(d, active); }))
    list.insert(list.begin(), active);
  std::string def = DefaultVaultDir(c);
  base::Json out = base::Json::array();
  for (const auto& d : list) {
    base::Json s{{"dir", d}, {"name", lastElement(d)}, {"active", SamePath(d, active)}, {"exists", StatIsDir(d)}};
    if (SamePath(d, def)) s["isDefault"] = true;
    out.push_back(std::move(s));
  }
  return out;
}

// The folder has to exist already; nothing is created here. Callers run this before they touch the
// configuration, so a refused path leaves it unchanged.
base::Result<std::string> checkedDir(const std::string& dirIn) {
  std::string dir(base::TrimSpace(dirIn));
  if (dir.empty()) return base::Fail(BadRequest("请选择或输入本地文章目录路径"));
  if (base::HasControlBytes(dir)) return base::Fail(BadRequest("目录路径无效：路径含有控制字符"));
  std::error_code ec;
  fs::path a = fs::absolute(dir, ec);
  if (ec) return base::Fail(BadRequest("目录路径无效：" + ec.message()));
  std::string abs = base::Clean(a).string();
  if (!StatIsDir(abs)) return base::Fail(BadRequest("找不到该本地目录：" + abs));
  return abs;
}

void registerDir(VaultConfig& c, const std::string& dir, bool activate) {
  std::vector<std::string> list = DedupeVaultDirs(c.dirs);
  // With no list yet, the folder used so far is known only as activeDir or as the default. It is
  // recorded first, so that adding another folder does not drop it; the default joins only if it
  // has listed files.
  if (list.empty()) {
    std::string cur(base::TrimSpace(c.activeDir));
    if (!cur.empty()) list.push_back(absOrClean(cur));
    else if (std::string def = DefaultVaultDir(c); dirHasFiles(def)) list.push_back(def);
  }
  if (std::none_of(list.begin(), list.end(), [&](const auto& d) { return SamePath(d, dir); })) list.push_back(dir);
  c.dirs = list;
  // Without activate the active folder stays, unless none was set.
  if (activate || base::TrimSpace(c.activeDir).empty()) c.activeDir = dir;
}

}  // namespace

bool StatIsDir(const std::string& path) {
  std::error_code ec;
  // Follows links, and an error counts as "no folder".
  return !path.empty() && fs::is_directory(path, ec);
}

std::string DefaultVaultDir(const VaultConfig& c) {
  return absOrClean((fs::path(c.worksDir) / "articles").string());
}

std::vector<std::string> DedupeVaultDirs(const std::vector<std::string>& dirs) {
  std::vector<std::string> out;
  for (const auto& raw : dirs) {
    std::string t(base::TrimSpace(raw));
    if (t.empty()) continue;
    std::string a = absOrClean(t);
    // The first occurrence wins and the order is kept, which matters because the front entry
    // serves as the fallback for the active folder.
    if (std::none_of(out.begin(), out.end(), [&](const auto& d) { return SamePath(d, a); })) out.push_back(a);
  }
  return out;
}

// Picks the configured folder, else the first listed one, else the default, which it tries to
// create. The choice is not written back, and the folder may still be missing; TreePayload reports
// that with "exists".
base::Result<std::string> ActiveVaultDir(const VaultEnv& env) {
  VaultConfig c = env.config();
  std::string chosen(base::TrimSpace(c.activeDir));
  if (chosen.empty()) {
    auto list = DedupeVaultDirs(c.dirs);
    if (!list.empty()) {
      chosen = list.front();
    } else {
      chosen = DefaultVaultDir(c);
      (void)base::MkdirAll(chosen);
    }
  }
  std::error_code ec;
  fs::path a = fs::absolute(chosen, ec);
  if (ec) return base::Fail(base::Error(ec.message()));
  return base::Clean(a).string();
}

base::Json ScanTree(const std::string& root, int* fileCount) {
  int counter = 0;
  bool hadEntries = false;
  base::Json nodes = scanDir(openDirAt(AT_FDCWD, root.c_str(), true), "", 0, counter, &hadEntries);
  if (fileCount) *fileCount = counter;
  return nodes;
}

base::Json TreePayload(const VaultEnv& env, const std::string& root) {
  VaultConfig c = env.config();
  base::Json out{{"dir", root}, {"name", lastElement(root)}};
  // Both branches set the same keys, so a reader finds an empty tree and zero counts for a missing
  // folder.
  if (StatIsDir(root)) {
    int n = 0;
    base::Json tree = ScanTree(root, &n);
    int notes = countNotes(tree);
    out["exists"] = true;
    out["tree"] = std::move(tree);
    out["fileCount"] = n;
    out["noteCount"] = notes;
  } else {
    out["exists"] = false;
    out["tree"] = base::Json::array();
    out["fileCount"] = 0;
    out["noteCount"] = 0;
  }
  out["vaults"] = summaries(c, root);
  return out;
}

base::Result<base::Json> SetRoot(const VaultEnv& env, const std::string& dirIn) {
  std::string dir = VTRY(checkedDir(dirIn));
  VTRY(env.updateConfig([&](VaultConfig& c) { registerDir(c, dir, true); }));
  return TreePayload(env, dir);
}

base::Result<base::Json> AddVault(const VaultEnv& env, const std::string& dirIn, bool activate) {
  std::string dir = VTRY(checkedDir(dirIn));
  VTRY(env.updateConfig([&](VaultConfig& c) { registerDir(c, dir, activate); }));
  // Asked again because, without activate, the tree to show may belong to another folder than the
  // one just added.
  std::string active = VTRY(ActiveVaultDir(env));
  return TreePayload(env, active);
}

base::Result<base::Json> RemoveVault(const VaultEnv& env, const std::string& dirIn) {
  std::string t(base::TrimSpace(dirIn));
  if (t.empty()) return base::Fail(BadRequest("请指定要移出的本地目录"));
  // Not sent through checkedDir, so a vault whose folder has disappeared can still be removed.
  // Only the configuration changes; the files stay on disk.
  std::string target = absOrClean(t);
  VTRY(env.updateConfig([&](VaultConfig& c) {
    std::vector<std::string> list = DedupeVaultDirs(c.dirs);
    // An active folder that was never listed is added first, so that the steps below treat it like
    // a listed one.
    if (list.empty() && !base::TrimSpace(c.activeDir).empty()) list.push_back(absOrClean(c.activeDir));
    std::erase_if(list, [&](const auto& d) { return SamePath(d, target); });
    c.dirs = list;
    if (base::TrimSpace(c.activeDir).empty() || SamePath(c.activeDir, target)) {
      // A folder that exists is preferred as the next active one, then the first listed. With an
      // empty list activeDir becomes "", and ActiveVaultDir falls back to the default.
      auto it = std::find_if(list.begin(), list.end(), StatIsDir);
      c.activeDir = it != list.end() ? *it : (list.empty() ? "" : list.front());
    }
  }));
  std::string active = VTRY(ActiveVaultDir(env));
  return TreePayload(env, active);
}

}  // namespace velmora::vault
