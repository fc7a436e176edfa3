/*
 * Finds vaults and the plugins in them, and copies a chosen plugin folder into the store.
 * DiscoverObsidianVaults collects candidate folders from three sources, drops duplicates and
 * passes each to scanDirForObsidianPlugins, which reads manifests, enabled state and compatibility
 * and marks what is installed already. ImportLocalPlugin builds the complete new plugin in a
 * temporary folder and swaps it in as its last change, so a failure during copying leaves the
 * installed version as it was.
 */
#include "obsidian/discover.h"

#include <algorithm>
#include <cstdlib>
#include <functional>

#include "base/files.h"
#include "base/strings.h"
#include "base/timeutil.h"
#include "obsidian/folders.h"

namespace velmora::obsidian {

namespace {

// Limit for the sum of all copied files; kMaxCopyBytes limits each single one.
constexpr int64_t kMaxImportBytes = int64_t(64) << 20;

// The error_code overload doesn't throw on a file system error: a path that can't be examined
// counts as no directory.
bool isDir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

std::string lastElem(const std::string& p) { return fs::path(p).filename().string(); }

}  // namespace

base::Json ToJson(const DiscoveredPlugin& p) {
  base::Json j = base::Json::object();
  j["id"] = p.id;
  j["manifest"] = base::EncodeJSON(p.manifest);
  j["pluginDir"] = p.pluginDir;
  j["vaultDir"] = p.vaultDir;
  j["vaultName"] = p.vaultName;
  j["hasData"] = p.hasData;
  j["enabledInObsidian"] = p.enabledInObsidian;
  j["alreadyInstalled"] = p.alreadyInstalled;
  if (!p.installedVersion.empty()) j["installedVersion"] = p.installedVersion;
  j["compat"] = ToJson(p.compat);
  return j;
}

base::Json ToJson(const DiscoveredVault& v) {
  base::Json j = base::Json::object();
  j["dir"] = v.dir;
  j["name"] = v.name;
  j["source"] = v.source;
  base::Json list = base::Json::array();
  for (auto& p : v.plugins) list.push_back(ToJson(p));
  j["plugins"] = list;
  return j;
}

// An XDG_CONFIG_HOME that is set but empty is treated as unset.
std::string obsidianConfigPath() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  fs::path base;
  if (xdg && *xdg) base = xdg;
  else {
    std::string home = base::HomeDir();
    if (home.empty()) return {};
    base = fs::path(home) / ".config";
  }
  return (base / "obsidian" / "obsidian.json").string();
}

// A missing, oversized or malformed list gives an empty set, and so does a single entry that isn't
// a string: names read before it are dropped too.
std::set<std::string> readEnabledSet(const fs::path& cfg) {
  std::set<std::string> out;
  auto bytes = base::ReadFileLimited(cfg / "community-plugins.json", 4u << 20);
  if (!bytes) return out;
  auto j = base::ParseJSON(*bytes);
  if (!j || !j->is_array()) return out;
  for (auto& v : *j) {
    if (!v.is_string()) return {};
    out.insert(v.get<std::string>());
  }
  return out;
}

// Accepts four kinds of folder: a plugin itself, a vault, a ".obsidian" folder, or a plain folder
// whose subfolders are plugins. installed maps plugin id to version.
std::vector<DiscoveredPlugin> scanDirForObsidianPlugins(const fs::path& folder,
                                                        const std::map<std::string, std::string>& installed) {
  std::vector<DiscoveredPlugin> out;
  auto make = [&](const fs::path& pdir, const Manifest& m, bool enabled) {
    DiscoveredPlugin p;
    p.id = m.id;
    p.manifest = m;
    p.pluginDir = pdir.string();
    p.vaultDir = folder.string();
    p.vaultName = lastElem(folder.string());
    std::error_code ec;
    p.hasData = fs::exists(pdir / "data.json", ec);
    p.enabledInObsidian = enabled;
    if (auto it = installed.find(m.id); it != installed.end()) {
      p.alreadyInstalled = true;
      p.installedVersion = it->second;
    }
    p.compat = AnalyzeCompat(pdir, m);
    return p;
  };
  // A manifest right here means the folder is one plugin. No enabled list is consulted, so it is
  // reported as not enabled.
  if (auto m = ReadManifest(folder)) {
    out.push_back(make(folder, *m, false));
    return out;
  }
  // Starts as the plain folder case; cfg stays empty there, and then no plugin counts as enabled.
  fs::path plugins = folder, cfg;
  if (isDir(folder / ".obsidian" / "plugins")) {
    plugins = folder / ".obsidian" / "plugins";
    cfg = folder / ".obsidian";
  } else if (isDir(folder / "plugins") && base::ToLower(folder.filename().string()) == ".obsidian") {
    plugins = folder / "plugins";
    cfg = folder;
  }
  std::set<std::string> enabled;
  if (!cfg.empty()) enabled = readEnabledSet(cfg);
  std::error_code ec;
  // An error ends the loop without throwing, and the plugins found so far are kept.
  for (fs::directory_iterator it(plugins, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.empty() || name[0] == '.' || !isDir(it->path())) continue;
    auto m = ReadManifest(it->path());
    if (!m) continue;
    // The enabled list is matched by the manifest's id, not by the folder name.
    out.push_back(make(it->path(), *m, enabled.count(m->id) > 0));
  }
  // Directory order is unspecified, so the list is sorted by name, ignoring case.
  std::sort(out.begin(), out.end(), [](const DiscoveredPlugin& a, const DiscoveredPlugin& b) {
    return base::ToLower(a.manifest.name) < base::ToLower(b.manifest.name);
  });
  return out;
}

std::vector<DiscoveredVault> DiscoverObsidianVaults(const Manager& m, const std::vector<std::string>& articleVaults,
                                                    const std::string& customDir) {
  std::map<std::string, std::string> installed;
  for (auto& p : m.List()) installed[p.id] = p.manifest.version;

  struct Candidate {
    std::string dir, source;
  };
  std::vector<Candidate> cands;
  // Makes the path absolute and clean, then adds it unless it is already listed or isn't a
  // directory. The first source to name a folder keeps it, so the order of the add calls below
  // sets the priority.
  auto add = [&](std::string_view raw, const std::string& source) {
    std::string t(base::TrimSpace(raw));
    if (t.empty()) return;
    std::error_code ec;
    fs::path abs = fs::absolute(t, ec);
    std::string dir = ec ? t : base::Clean(abs).string();
    for (auto& c : cands) {
      // The comparison is lexical: a symbolic link to a listed folder counts as another vault.
      if (samePath(c.dir, dir)) return;
    }
    if (!isDir(dir)) return;
    cands.push_back({dir, source});
  };
  add(customDir, "custom");
  for (auto& d : articleVaults) add(d, "article-vault");
  if (std::string cfg = obsidianConfigPath(); !cfg.empty()) {
    if (auto bytes = base::ReadFileLimited(cfg, 8u << 20)) {
      if (auto j = base::ParseJSON(*bytes); j && j->is_object() && j->contains("vaults") && (*j)["vaults"].is_object()) {
        std::vector<std::pair<int64_t, std::string>> list;
        for (auto& [k, v] : (*j)["vaults"].items()) {
          if (!v.is_object()) continue;
          std::string path = v.contains("path") && v["path"].is_string() ? v["path"].get<std::string>() : "";
          // An entry without an integer "ts" gets 0 and so sorts behind those with a positive one.
          int64_t ts = v.contains("ts") && v["ts"].is_number_integer() ? v["ts"].get<int64_t>() : 0;
          if (!base::TrimSpace(path).empty()) list.emplace_back(ts, path);
        }
        // Largest "ts" first; the stable sort keeps equal ones in the order they were read.
        std::stable_sort(list.begin(), list.end(), [](auto& a, auto& b) { return a.first > b.first; });
        for (auto& [ts, path] : list) add(path, "obsidian-config");
      }
    }
  }
  std::vector<DiscoveredVault> out;
  for (auto& c : cands) {
    DiscoveredVault v;
    v.dir = c.dir;
    v.name = lastElem(c.dir);
    v.source = c.source;
    v.plugins = scanDirForObsidianPlugins(c.dir, installed);
    if (!v.plugins.empty() || c.source == "custom") out.push_back(std::move(v));
  }
  return out;
}

base::Result<InstalledPlugin> Manager::ImportLocalPlugin(std::string_view rawDir, bool copyData,
                                                         std::string sourceType) const {
  // Trims outside the quotes, then the quotes, then inside them, so a path pasted as "' /a/b '"
  // becomes "/a/b".
  std::string t(base::TrimSpace(base::Trim(base::TrimSpace(rawDir), "\"'")));
  if (t.empty()) return base::Fail(base::InvalidArgument("请指定本地插件目录路径"));
  std::error_code ec;
  fs::path src = fs::absolute(t, ec);
  if (ec) return base::Fail(base::InvalidArgument("无效的插件目录：" + ec.message()));
  src = base::Clean(src);
  if (!isDir(src)) return base::Fail(base::Error("找不到插件目录：" + src.string(), base::ErrorKind::kNotFound));
  // Read before anything is copied: a folder without a usable manifest stops here, and the id
  // decides the destination.
  auto m = VTRY(ReadManifest(src));
  auto dest = VTRY(pluginDir(m.id));
  // Without copyData the installed plugin's own data.json is carried over. It has to be read now,
  // as replaceDir removes the old folder.
  std::string keptData;
  if (!copyData) {
    if (auto d = base::ReadFileLimited(dest / "data.json", 64u << 20)) keptData = *d;
  }
  // replaceDir moves this folder by renaming, which works only within one file system, so it is
  // made under dir_ rather than in the system's temporary folder.
  auto tmp = VTRY(makeTempDir(dir_, ".tmp-obs-"));
  // Removes the folder on every early return. After a successful swap the path no longer exists,
  // and there is nothing left to remove.
  TempDirGuard guard(tmp);
  int64_t total = 0;
  // Depth-first, each folder's entries in name order.
  std::function<base::Status(const fs::path&, const fs::path&)> walk = [&](const fs::path& from,
                                                                          const fs::path& rel) -> base::Status {
    std::vector<fs::directory_entry> entries;
    std::error_code e;
    for (fs::directory_iterator it(from, e), end; !e && it != end; it.increment(e)) entries.push_back(*it);
    if (e) return base::Fail(base::Error("open " + from.string() + ": " + e.message(), base::ErrorKind::kIO));
    std::sort(entries.begin(), entries.end(),
              [](auto& a, auto& b) { return a.path().filename() < b.path().filename(); });
    for (auto& ent : entries) {
      std::string name = ent.path().filename().string();
      std::error_code e2;
      if (ent.is_symlink(e2)) continue;  // links could point anywhere on the machine
      if (ent.is_directory(e2)) {
        std::string low = base::ToLower(name);
        if (low == ".git" || low == "node_modules" || low == ".github") continue;
        fs::create_directories(tmp / rel / name, e2);
        if (e2) return base::Fail(base::Error(e2.message(), base::ErrorKind::kIO));
        VTRY(walk(ent.path(), rel / name));
        continue;
      }
      if (!ent.is_regular_file(e2)) continue;
      // The source's own install record isn't copied; a new one is built below.
      if (name == kInstallFile) continue;
      if (name == "data.json" && !copyData) continue;
      auto size = static_cast<int64_t>(ent.file_size(e2));
      if (e2) return base::Fail(base::Error(e2.message(), base::ErrorKind::kIO));
      // A single file over the limit is left out without an error and doesn't count towards total;
      // copyFile would refuse it and end the import.
      if (size > kMaxCopyBytes) continue;
      total += size;
      // Going over the sum fails the whole import: with three files of 30 MiB the total runs 30,
      // 60, 90, and the third one stops it.
      if (total > kMaxImportBytes) return base::Fail(base::InvalidArgument("插件目录体积超过 64MB 限制"));
      VTRY(copyFile(ent.path(), tmp / rel / name));
    }
    return {};
  };
  VTRY(walk(src, fs::path()));
  if (!keptData.empty()) (void)base::WriteFile(tmp / "data.json", keptData);
  InstallMeta meta;
  meta.sourceType = sourceType.empty() ? "local" : sourceType;
  meta.source = src.string();
  // Must come before the swap, while dest still holds the previous record. A reinstall keeps the
  // first installedAt and changes only updatedAt.
  auto prev = readInstallMeta(dest);
  const int64_t now = base::UnixMillis(std::chrono::system_clock::now());
  meta.installedAt = prev && prev->installedAt > 0 ? prev->installedAt : now;
  meta.updatedAt = now;
  // Written into the temporary folder, so the record arrives together with the files it describes.
  writeInstallMeta(tmp, meta);
  VTRY(replaceDir(tmp, dest));
  return Get(m.id);
}

}  // namespace velmora::obsidian
