/*
 * Finds installed command-line tools and their configuration folders, and tells look-alike
 * programs apart. collectAllSearchDirs merges PATH, the login PATH, known tool folders and the
 * caller's extras into one ordered list; findToolUncached walks it and the first accepted hit
 * wins. findToolCached keeps those results for as long as a stamp of the folders and their
 * modification times stays equal, and resolveBinaryRich sits on top, choosing between an explicit
 * command and a list of names. The shared caches and readers have their own mutexes, which are
 * released while readers run or the disk is searched. Rescan drops the lookup and login PATH
 * caches together.
 */
#include "harnesses/discover.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sys/stat.h>
#include <tuple>
#include <unistd.h>

#include "base/strings.h"

namespace velmora::harnesses {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

std::string TrimEnv(const char* name) { return std::string(base::TrimSpace(Env(name))); }

bool IsAbs(const std::string& p) { return !p.empty() && p[0] == '/'; }

// Lexical clean: duplicate separators, "." and ".." removed, no trailing separator.
std::string CleanPath(const std::string& p) {
  if (p.empty()) return p;
  // The work is on the text alone, so symbolic links are not followed and two routes to one folder
  // stay different.
  std::string c = fs::path(p).lexically_normal().string();
  while (c.size() > 1 && c.back() == '/') c.pop_back();
  return c.empty() ? std::string(".") : c;
}

std::string Join(const std::string& base, std::initializer_list<std::string_view> parts) {
  fs::path p(base);
  // relative_path() drops a leading slash, because appending an absolute path would replace the
  // base: "/a" joined with "/b" gives "/a/b".
  for (auto part : parts) p /= fs::path(std::string(part)).relative_path();
  return p.string();
}

bool StatOf(const std::string& p, struct stat& st) { return !p.empty() && ::stat(p.c_str(), &st) == 0; }

bool IsExecutableFile(const std::string& p) {
  struct stat st {};
  // One execute bit, whether for owner, group or others, is enough. stat follows links, so a link
  // to an executable file passes as well.
  return StatOf(p, st) && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

std::string MakeAbs(const std::string& p) {
  if (IsAbs(p)) return CleanPath(p);
  std::error_code ec;
  auto a = fs::absolute(p, ec);
  // If the working folder cannot be determined, the path comes back as it was given.
  if (ec) return p;
  return CleanPath(a.string());
}

std::string Resolved(const std::string& p) {
  std::error_code ec;
  auto r = fs::canonical(p, ec);
  // Empty means the path does not exist or cannot be followed; callers then fall back to the
  // path's own text.
  if (ec) return {};
  return r.string();
}

std::string Base36(uint64_t v) {
  if (v == 0) return "0";
  std::string s;
  // Digits come out lowest first and are reversed afterwards: 71 gives "z" (35), then "1", hence
  // "1z".
  while (v > 0) {
    s.push_back("0123456789abcdefghijklmnopqrstuvwxyz"[v % 36]);
    v /= 36;
  }
  std::reverse(s.begin(), s.end());
  return s;
}

// The user's data folder: XDG_DATA_HOME when absolute, else ~/.local/share.
std::string DataHome(const std::string& home) {
  std::string x = TrimEnv("XDG_DATA_HOME");
  if (IsAbs(x)) return x;
  if (!home.empty()) return Join(home, {".local", "share"});
  return {};
}

// ---- stored-environment readers and the login PATH cache ----

std::mutex g_reader_mu;
// Both readers are guarded by g_reader_mu. They are copied out under the lock and called after it
// is released, so a slow reader does not block the setters.
LoginPathReader g_login_reader;
UninstallReader g_uninstall_reader;

std::mutex g_login_mu;
// Guarded by g_login_mu together with g_login_at, the time the list was filled. An empty list
// means nothing is cached.
std::vector<std::string> g_login_dirs;
Clock::time_point g_login_at{};

}  // namespace

std::string homeDir() { return Env("HOME"); }

void SetLoginPathReader(LoginPathReader r) {
  std::lock_guard<std::mutex> l(g_reader_mu);
  g_login_reader = std::move(r);
}

void SetUninstallReader(UninstallReader r) {
  std::lock_guard<std::mutex> l(g_reader_mu);
  g_uninstall_reader = std::move(r);
}

// In isolation the search skips the login PATH, the fixed system folders, the uninstall entries
// and the lookup cache, so results follow from the environment variables and the home folder.
bool isIsolated() { return !Env("VELMORA_HARNESS_TEST_ISOLATE").empty(); }

bool isDirPath(const std::string& p) {
  struct stat st {};
  return StatOf(p, st) && S_ISDIR(st.st_mode);
}

// Order is kept because it decides which tool wins. Duplicates stay in and are dropped later by
// collectAllSearchDirs.
std::vector<std::string> splitPathList(const std::string& path) {
  std::vector<std::string> out;
  for (const auto& piece : base::Split(path, ":")) {
    std::string e(base::TrimSpace(piece));
    // A relative entry would make the lookup depend on the server's working folder.
    if (e.empty() || e == "." || !IsAbs(e)) continue;
    out.push_back(e);
  }
  return out;
}

std::vector<std::string> loginPathDirs() {
  {
    std::lock_guard<std::mutex> l(g_login_mu);
    // A filled list is reused for 30 seconds. An empty one is not, so a reader that found nothing
    // is asked again on the next call.
    if (!g_login_dirs.empty() && Clock::now() - g_login_at < std::chrono::seconds(30)) return g_login_dirs;
  }
  LoginPathReader reader;
  {
    std::lock_guard<std::mutex> l(g_reader_mu);
    reader = g_login_reader;
  }
  std::vector<std::string> dirs;
  if (reader) {
    for (const auto& e : reader()) {
      std::string t(base::TrimSpace(e));
      if (!t.empty()) dirs.push_back(t);
    }
  }
  // The lock was free while the reader ran, so two threads may both have asked; the one that
  // finishes last leaves its list in the cache.
  std::lock_guard<std::mutex> l(g_login_mu);
  g_login_dirs = dirs;
  g_login_at = Clock::now();
  return dirs;
}

void resetLoginPathCache() {
  std::lock_guard<std::mutex> l(g_login_mu);
  g_login_dirs.clear();
  g_login_at = {};
}

// Returns the first "prefix" entry in ~/.npmrc that yields an absolute path; other entries are
// passed over and the scan goes on. With home /home/u, the line prefix = "~/npm" loses its quotes
// and becomes /home/u/npm.
std::string npmPrefixDir(const std::string& home) {
  if (home.empty()) return {};
  std::ifstream f(Join(home, {".npmrc"}), std::ios::binary);
  if (!f) return {};
  std::string line;
  while (std::getline(f, line)) {
    std::string t(base::TrimSpace(line));
    if (t.empty() || t[0] == '#' || t[0] == ';') continue;
    auto eq = t.find('=');
    if (eq == std::string::npos) continue;
    if (base::TrimSpace(std::string_view(t).substr(0, eq)) != "prefix") continue;
    std::string v(base::TrimSpace(std::string_view(t).substr(eq + 1)));
    v = std::string(base::Trim(v, "\"'"));
    if (v.rfind("~/", 0) == 0 || v.rfind("~\\", 0) == 0) v = Join(home, {v.substr(2)});
    if (IsAbs(v)) return v;
  }
  return {};
}

std::string bunBinDir() {
  std::string b = TrimEnv("BUN_INSTALL");
  if (IsAbs(b)) return Join(b, {"bin"});
  return {};
}

// Accepts one to three numeric parts with an optional "v"; missing parts are zero, so "v20.11" is
// 20.11.0. Names such as "v20.1.0-rc" or "system" return before ok is set.
nodeVersion parseNodeVersion(const std::string& name) {
  nodeVersion v;
  std::string s = name;
  if (!s.empty() && s[0] == 'v') s.erase(0, 1);
  auto parts = base::Split(s, ".");
  if (parts.empty() || parts.size() > 3 || parts[0].empty()) return v;
  int64_t nums[3] = {0, 0, 0};
  for (size_t i = 0; i < parts.size(); ++i) {
    // Eighteen digits fit in int64_t, so the conversion below cannot overflow.
    if (parts[i].empty() || parts[i].size() > 18) return v;
    for (char c : parts[i]) {
      if (c < '0' || c > '9') return v;
    }
    (void)std::from_chars(parts[i].data(), parts[i].data() + parts[i].size(), nums[i]);
  }
  v.major = nums[0];
  v.minor = nums[1];
  v.patch = nums[2];
  v.ok = true;
  return v;
}

bool nodeVersionLess(const nodeVersion& a, const nodeVersion& b) {
  return std::tie(a.major, a.minor, a.patch) < std::tie(b.major, b.minor, b.patch);
}

// Lists the version folders under root, newest first, with names that are not versions at the end.
// A version counts only if its sub folder exists, which passes over one without a bin folder.
std::vector<std::string> nodeVersionDirs(const std::string& root, const std::string& sub) {
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  if (ec) return {};
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::string name = it->path().filename().string();
    std::string full = sub.empty() ? Join(root, {name}) : Join(root, {name, sub});
    if (isDirPath(full)) names.push_back(name);
  }
  std::sort(names.begin(), names.end());  // byte order first, so the stable sort breaks ties by name
  // Arguments are swapped in the last comparison to get descending order. From v18.0.0, v20.0.0,
  // v9.0.0 in byte order this makes v20.0.0, v18.0.0, v9.0.0.
  std::stable_sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    auto va = parseNodeVersion(a), vb = parseNodeVersion(b);
    if (va.ok != vb.ok) return va.ok;
    // Two unparsed names compare as equal, which keeps the ordering valid and leaves them in byte
    // order.
    if (!va.ok) return false;
    return nodeVersionLess(vb, va);
  });
  std::vector<std::string> out;
  for (const auto& n : names) out.push_back(sub.empty() ? Join(root, {n}) : Join(root, {n, sub}));
  return out;
}

std::vector<std::string> fnmRoots(const std::string& home, const std::string& dataHome, const std::string& fnmDir) {
  std::vector<std::string> cands;
  if (IsAbs(fnmDir)) cands.push_back(fnmDir);
  if (IsAbs(dataHome)) cands.push_back(Join(dataHome, {"fnm"}));
  if (IsAbs(home)) {
    cands.push_back(Join(home, {".local", "share", "fnm"}));
    cands.push_back(Join(home, {".fnm"}));
  }
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& c : cands) {
    if (!isDirPath(c)) continue;
    // The candidates overlap when dataHome is ~/.local/share, so the cleaned path decides whether
    // a root was already listed.
    if (!seen.insert(CleanPath(c)).second) continue;
    out.push_back(c);
  }
  return out;
}

std::vector<std::string> fnmBins(const std::string& root) {
  std::vector<std::string> out;
  // The default alias goes ahead of the version folders, so the version chosen as default wins
  // over a newer one.
  std::string def = Join(root, {"aliases", "default", "bin"});
  if (isDirPath(def)) out.push_back(def);
  for (const auto& d : nodeVersionDirs(Join(root, {"node-versions"}), "installation/bin")) out.push_back(d);
  return out;
}

// The order of the calls is the order of preference among these folders. The same folder may be
// added twice under different labels; collectAllSearchDirs keeps the first.
std::vector<searchDir> platformToolDirs() {
  std::vector<searchDir> out;
  auto add = [&](const std::string& dir, const char* label) {
    // Folders that do not exist are dropped here, so the callers below can offer every likely
    // place.
    if (dir.empty() || !IsAbs(dir) || !isDirPath(dir)) return;
    out.push_back({dir, label});
  };
  const std::string home = homeDir();
  const bool isolated = isIsolated();
  const std::string data = DataHome(home);

  if (!home.empty()) {
    std::string prefix = npmPrefixDir(home);
    if (!prefix.empty()) add(Join(prefix, {"bin"}), kSourceNpm);
  }
  std::string npmEnv = TrimEnv("NPM_CONFIG_PREFIX");
  if (npmEnv.empty()) npmEnv = TrimEnv("npm_config_prefix");
  if (IsAbs(npmEnv)) add(Join(npmEnv, {"bin"}), kSourceNpm);
  // npm's default global prefix for a system Node.js.
  if (!isolated) add("/usr/local/bin", kSourceNpm);
  if (!home.empty()) add(Join(home, {".local", "bin"}), kSourceLocalBin);
  add(bunBinDir(), kSourceBun);
  if (!home.empty()) add(Join(home, {".bun", "bin"}), kSourceBun);
  if (std::string v = TrimEnv("VOLTA_HOME"); IsAbs(v)) add(Join(v, {"bin"}), kSourceVolta);
  if (!home.empty()) add(Join(home, {".volta", "bin"}), kSourceVolta);
  if (std::string p = TrimEnv("PNPM_HOME"); IsAbs(p)) add(p, kSourcePnpm);
  if (!data.empty()) add(Join(data, {"pnpm"}), kSourcePnpm);
  {
    // Just one data folder is used here: MISE_DATA_DIR, then XDG_DATA_HOME, then the default under
    // home. Most other tools have both their variable and their default folder offered.
    std::string mise;
    if (std::string m = TrimEnv("MISE_DATA_DIR"); IsAbs(m)) {
      mise = m;
    } else if (std::string x = TrimEnv("XDG_DATA_HOME"); IsAbs(x)) {
      mise = Join(x, {"mise"});
    } else if (!home.empty()) {
      mise = Join(home, {".local", "share", "mise"});
    }
    if (!mise.empty()) add(Join(mise, {"shims"}), kSourceMise);
  }
  // XDG_DATA_HOME is passed as set, not through DataHome, since fnmRoots adds the ~/.local/share
  // default itself.
  for (const auto& root : fnmRoots(home, TrimEnv("XDG_DATA_HOME"), Env("FNM_DIR"))) {
    for (const auto& b : fnmBins(root)) add(b, kSourceFnm);
  }
  if (std::string b = TrimEnv("NVM_BIN"); IsAbs(b)) add(b, kSourceNvm);
  {
    std::string nvm = TrimEnv("NVM_DIR");
    // A missing or relative NVM_DIR falls back to ~/.nvm; without a home folder the step is
    // skipped.
    if (!IsAbs(nvm)) nvm = home.empty() ? std::string() : Join(home, {".nvm"});
    if (!nvm.empty()) {
      for (const auto& d : nodeVersionDirs(Join(nvm, {"versions", "node"}), "bin")) add(d, kSourceNvm);
    }
  }
  if (std::string h = TrimEnv("HOMEBREW_PREFIX"); IsAbs(h)) add(Join(h, {"bin"}), kSourceHomebrew);
  if (!isolated) add("/home/linuxbrew/.linuxbrew/bin", kSourceHomebrew);
  if (!home.empty()) add(Join(home, {".linuxbrew", "bin"}), kSourceHomebrew);
  if (std::string c = TrimEnv("CARGO_HOME"); IsAbs(c)) add(Join(c, {"bin"}), kSourceCargo);
  if (!home.empty()) add(Join(home, {".cargo", "bin"}), kSourceCargo);
  if (!home.empty()) add(Join(home, {"go", "bin"}), kSourceGo);
  {
    std::string gp = TrimEnv("GOPATH");
    // GOPATH may be a list, and only its first entry is used: "/a:/b" offers /a/bin. With no
    // colon, find returns npos and substr keeps the whole value.
    auto first = gp.substr(0, gp.find(':'));
    if (IsAbs(first)) add(Join(first, {"bin"}), kSourceGo);
  }
  return out;
}

std::vector<std::string> dshRegistryInstallRoots() {
  UninstallReader reader;
  {
    std::lock_guard<std::mutex> l(g_reader_mu);
    reader = g_uninstall_reader;
  }
  std::vector<std::string> out;
  if (!reader) return out;
  for (const auto& e : reader()) {
    std::string name = base::ToLower(base::TrimSpace(e.DisplayName));
    if (name.find("deepseek harness") == std::string::npos && name.find("dsh-desktop") == std::string::npos) continue;
    std::string loc(base::TrimSpace(e.InstallLocation));
    // The install location is preferred. The icon path serves as a substitute, since its folder is
    // taken as the install folder.
    if (!loc.empty()) {
      out.push_back(loc);
      continue;
    }
    std::string icon(base::TrimSpace(e.DisplayIcon));
    if (icon.empty()) continue;
    // An icon entry may carry an index after a comma: "/opt/x/app.png,0" is cut to the file, whose
    // parent /opt/x is the root.
    std::string first(base::Trim(base::TrimSpace(icon.substr(0, icon.find(','))), "\""));
    if (IsAbs(first)) out.push_back(fs::path(first).parent_path().string());
  }
  return out;
}

// Lists candidate folders in order of preference without checking that they exist; duplicates are
// recognised by their cleaned path.
std::vector<std::string> dshDesktopCliDirs() {
  std::vector<std::string> out;
  std::set<std::string> seen;
  auto add = [&](const std::string& d) {
    std::string t(base::TrimSpace(d));
    if (t.empty() || !IsAbs(t)) return;
    if (!seen.insert(CleanPath(t)).second) return;
    out.push_back(t);
  };
  auto addRoot = [&](const std::string& root) {
    std::string r(base::TrimSpace(base::Trim(root, "\"")));
    if (!r.empty() && IsAbs(r)) add(Join(r, {"resources", "runtime", "cli", "bin"}));
  };
  if (std::string h = TrimEnv("DSH_HOME"); IsAbs(h)) {
    add(Join(h, {"bin"}));
    add(Join(h, {"cli", "bin"}));
  }
  const std::string home = homeDir();
  if (!home.empty()) {
    add(Join(home, {".dsh", "bin"}));
    add(Join(home, {".dsh", "cli", "bin"}));
  }
  if (std::string la = TrimEnv("LOCALAPPDATA"); IsAbs(la)) {
    addRoot(Join(la, {"Programs", "DeepSeek Harness"}));
    addRoot(Join(la, {"Programs", "dsh-desktop"}));
  }
  if (!isIsolated()) {
    // System-wide desktop installs live under /opt here.
    addRoot("/opt/DeepSeek Harness");
    addRoot("/opt/dsh-desktop");
    for (const auto& r : dshRegistryInstallRoots()) addRoot(r);
  }
  return out;
}

// Builds the order every tool search follows: PATH, login PATH, platform folders, then extraDirs.
// A repeated folder keeps its first place and label, so /usr/local/bin found in PATH is reported
// as kSourcePath even though platformToolDirs lists it under kSourceNpm.
std::vector<searchDir> collectAllSearchDirs(const std::vector<std::string>& extraDirs) {
  std::vector<searchDir> out;
  std::set<std::string> seen;
  auto offer = [&](const std::string& d, const std::string& label) {
    std::string t(base::TrimSpace(d));
    if (t.empty() || t == "." || !IsAbs(t)) return;
    std::string c = CleanPath(t);
    if (!seen.insert(c).second) return;
    out.push_back({c, label});
  };
  for (const auto& d : splitPathList(Env("PATH"))) offer(d, kSourcePath);
  if (!isIsolated()) {
    for (const auto& d : loginPathDirs()) offer(d, kSourceLoginPath);
  }
  for (const auto& sd : platformToolDirs()) offer(sd.dir, sd.source);
  for (const auto& d : extraDirs) offer(d, kSourceOfficial);
  return out;
}

// ---- executable resolution ----

std::string toolInDir(const std::string& dir, const std::string& name) {
  if (dir.empty() || name.empty()) return {};
  // An npm bin link points at the tool's script, which runs directly through its own shebang.
  std::string p = Join(dir, {name});
  if (IsExecutableFile(p)) return p;
  return {};
}

// Links to one file share a key, so that file is counted once however many folders lead to it. A
// path that cannot be resolved is keyed by its own absolute form.
std::string realPathKey(const std::string& path) {
  std::string r = Resolved(path);
  if (r.empty()) r = path;
  return MakeAbs(r);
}

// The path is checked as given and then made absolute, so "./tool" refers to the working folder.
std::string resolveDirectPath(const std::string& path) {
  if (IsExecutableFile(path)) return MakeAbs(path);
  return {};
}

namespace {

std::atomic<uint64_t> g_uncached{0};

// All fields are guarded by mu. An absent map means no result is valid; stampAt is the time of the
// last stable stamp and stays unset after an unstable one, which forces a new stamp on the next
// lookup. Rescan raises generation so that searches already running can notice it.
struct LookupCache {
  std::mutex mu;
  std::optional<std::map<std::string, lookupResult>> map;
  std::string envKey;
  std::string stamp;
  std::optional<Clock::time_point> stampAt;
  uint64_t generation = 0;
};

LookupCache& Cache() {
  // Allocated once and never destroyed, so a lookup during program exit still finds a valid mutex.
  static LookupCache* c = new LookupCache();
  return *c;
}

// Environment values cannot contain NUL, so the two parts cannot run into each other. It also
// means the text is never empty, which lets an empty stamp stand for "unstable".
std::string EnvKey() { return Env("PATH") + std::string(1, '\0') + Env("PATHEXT"); }

// The folders are part of the key in their given order, because order can change which file is
// found.
std::string LookupKey(const std::string& name, const std::vector<std::string>& extraDirs) {
  std::string k(base::TrimSpace(name));
  k.push_back('\0');
  for (size_t i = 0; i < extraDirs.size(); ++i) {
    if (i) k.push_back('\x01');
    k += extraDirs[i];
  }
  return k;
}

}  // namespace

uint64_t uncachedSearchCount() { return g_uncached.load(); }

// Describes the state a cached lookup depends on: the environment key, then each search folder
// with its modification time in base 36. A missing folder adds its name alone, so its later
// creation changes the text.
lookStamp buildLookStamp(const std::vector<std::string>& extraDirs) {
  auto now = std::chrono::system_clock::now();
  int64_t nowNs = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  lookStamp s;
  s.text = EnvKey();
  std::set<std::string> seen;
  for (const auto& sd : collectAllSearchDirs(extraDirs)) {
    if (sd.dir.empty() || !seen.insert(sd.dir).second) continue;
    s.text.push_back('\0');
    s.text += sd.dir;
    struct stat st {};
    if (StatOf(sd.dir, st)) {
      int64_t ns = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
      s.text.append(1, '@').append(Base36(static_cast<uint64_t>(ns)));
      // A folder changed a moment ago may still be changing (an install in progress).
      if (ns <= nowNs && nowNs - ns < 100'000'000) s.stable = false;
    }
  }
  return s;
}

// Searches every folder rather than stopping at the first hit, so that Candidates holds all
// distinct installations. Path and Source describe the first of them.
lookupResult findToolUncached(const std::string& name, const std::vector<std::string>& extraDirs,
                              const RejectFilter& filter) {
  g_uncached.fetch_add(1);
  lookupResult r;
  std::set<std::string> seen;
  for (const auto& sd : collectAllSearchDirs(extraDirs)) {
    std::string hit = toolInDir(sd.dir, name);
    if (hit.empty()) continue;
    // The filter comes before the duplicate check, so a rejected path does not mark its file as
    // seen and another path to that file can still be accepted.
    if (filter && filter(hit)) continue;
    if (!seen.insert(realPathKey(hit)).second) continue;
    r.Candidates.push_back(hit);
    if (r.Path.empty()) {
      r.Path = hit;
      r.Source = sd.source;
    }
  }
  return r;
}

lookupResult findToolCached(const std::string& rawName, const std::vector<std::string>& extraDirs,
                            const RejectFilter& filter) {
  std::string name(base::TrimSpace(rawName));
  if (name.empty()) return {};
  // A filter is a function and cannot be part of the key, so filtered searches bypass the cache.
  if (isIsolated() || filter) return findToolUncached(name, extraDirs, filter);

  auto& c = Cache();
  const std::string envKey = EnvKey();
  const std::string key = LookupKey(name, extraDirs);
  std::unique_lock<std::mutex> l(c.mu);
  // The stamp is rebuilt when PATH or PATHEXT changed, when none is held, or after two seconds. In
  // between, lookups trust the last one without touching the disk.
  bool refresh = envKey != c.envKey || !c.stampAt || Clock::now() - *c.stampAt >= std::chrono::seconds(2);
  if (refresh) {
    // Building the stamp reads many folders and may call the login PATH reader, so other lookups
    // are not held up meanwhile.
    l.unlock();
    lookStamp st = buildLookStamp(extraDirs);
    std::string newStamp = st.stable ? st.text : std::string();
    l.lock();
    // A different stamp invalidates all results at once. An empty one does so even when the
    // previous stamp was empty too, since the folders may still be changing.
    if (newStamp != c.stamp || newStamp.empty()) c.map.reset();
    c.stamp = newStamp;
    c.envKey = envKey;
    if (st.stable) c.stampAt = Clock::now();
    else c.stampAt.reset();
  }
  if (c.map) {
    if (auto it = c.map->find(key); it != c.map->end()) return it->second;
  }
  // These two values are remembered because the lock is released for the search.
  uint64_t gen = c.generation;
  std::string stamp = c.stamp;
  l.unlock();
  lookupResult r = findToolUncached(name, extraDirs, filter);
  l.lock();
  // The result is stored only if no Rescan and no new stamp came in during the search; otherwise
  // it might describe an older state. The caller still receives it.
  if (c.generation == gen && c.stamp == stamp && !stamp.empty()) {
    if (!c.map) c.map.emplace();
    (*c.map)[key] = r;
  }
  return r;
}

void Rescan() {
  {
    auto& c = Cache();
    std::lock_guard<std::mutex> l(c.mu);
    c.map.reset();
    c.envKey.clear();
    c.stamp.clear();
    c.stampAt.reset();
    // A search that began before this point sees a different generation and does not store its
    // result.
    ++c.generation;
  }
  // Called after the cache lock is released, so the two mutexes are never held together here.
  resetLoginPathCache();
}

lookupResult lookupExplicitOrAny(const std::string& command, const std::vector<std::string>& extraDirs,
                                 const RejectFilter& filter) {
  std::string cmd(base::TrimSpace(command));
  if (cmd.empty()) return {};
  // A bare name is searched for like any tool. Anything with a slash is taken as a path and must
  // itself be executable; neither the search folders nor the filter apply to it.
  if (cmd.find('/') == std::string::npos) {
    lookupResult r = findToolCached(cmd, extraDirs, filter);
    // The label keeps both facts: that the name was set by hand and where it was found.
    if (!r.Path.empty()) r.Source = std::string(kSourceManual) + " (" + r.Source + ")";
    return r;
  }
  std::string p = resolveDirectPath(cmd);
  if (p.empty()) return {};
  return {p, kSourceManual, {p}};
}

lookupResult resolveBinaryRich(const std::string& command, const std::vector<std::string>& names,
                               const std::vector<std::string>& extraDirs, const RejectFilter& filter) {
  // A non-blank command decides alone: if it is not found the result is empty, and names are not
  // tried instead.
  if (!base::TrimSpace(command).empty()) return lookupExplicitOrAny(command, extraDirs, filter);
  lookupResult out;
  std::vector<std::string> all;
  std::set<std::string> keys;
  for (const auto& n : names) {
    lookupResult r = findToolCached(n, extraDirs, filter);
    for (const auto& c : r.Candidates) {
      // Names that lead to the same real file add one candidate.
      if (keys.insert(realPathKey(c)).second) all.push_back(c);
    }
    // The first name with a hit supplies Path and Source. The loop continues only to collect
    // candidates from the remaining names.
    if (out.Path.empty() && !r.Path.empty()) {
      out.Path = r.Path;
      out.Source = r.Source;
    }
  }
  if (out.Path.empty()) return {};
  // Candidates is filled only when there is a real choice between two or more files.
  if (all.size() >= 2) out.Candidates = std::move(all);
  return out;
}

// ---- look-alike filters ----

std::string normPathLower(const std::string& p) {
  std::string s = p;
  // With one kind of separator, a single set of markers matches both path styles.
  std::replace(s.begin(), s.end(), '\\', '/');
  return base::ToLower(s);
}

namespace {
// Joins the path and its link target so that one search covers both. The NUL between them prevents
// a match across the seam.
std::string WithResolved(const std::string& p) {
  std::string s = normPathLower(p);
  std::string r = Resolved(p);
  if (!r.empty()) s += std::string(1, '\0') + normPathLower(r);
  return s;
}
}  // namespace

bool isEditorCopilotShim(const std::string& p) {
  std::string s = WithResolved(p);
  for (const char* m : {"/copilot-shim/", "/microsoft vs code/", "/microsoft vs code insiders/",
                        "/visual studio code.app/", "/visual studio code - insiders.app/"}) {
    if (s.find(m) != std::string::npos) return true;
  }
  return false;
}

// Judges the link target, or the path itself if it cannot be resolved. The accepted marks are
// tested first, so a /usr/bin/grok that links into ~/.grok/ is kept, while a plain file at
// /usr/bin/grok is reported. Unknown locations are not reported.
bool isNonGrokBuildBinary(const std::string& p) {
  std::string r = Resolved(p);
  std::string s = normPathLower(r.empty() ? p : r);
  if (s.find("/.grok/") != std::string::npos || s.find("grok-build") != std::string::npos) return false;
  return s.find("/cellar/grok/") != std::string::npos || s == "/usr/bin/grok" || s == "/bin/grok";
}

// The default is the reverse of isNonGrokBuildBinary: a file is reported unless its name begins
// with "cursor-agent" or "cursor" occurs in its path or link target.
bool isNonCursorAgentBinary(const std::string& p) {
  std::string file = base::ToLower(fs::path(p).filename().string());
  if (file.rfind("cursor-agent", 0) == 0) return false;
  return WithResolved(p).find("cursor") == std::string::npos;
}

namespace {

constexpr char kGoMagic[] = "\xff Go buildinf:";
// The marker's length without the terminating NUL, which is not part of the search.
constexpr size_t kGoMagicLen = 14;
constexpr size_t kGoBlock = 262144;

// Offset of the build-information marker, or -1.
int64_t FindGoMagic(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  std::vector<char> buf(kGoBlock);
  size_t have = 0;      // bytes carried over from the previous block
  int64_t base = 0;     // file offset of buf[0]
  int64_t found = -1;
  for (;;) {
    size_t got = have;
    bool short_read = false;
    // read may deliver less than asked for, so the block is filled until it is full or the file
    // ends. A read error other than EINTR is treated as the end.
    while (got < kGoBlock) {
      ssize_t n = ::read(fd, buf.data() + got, kGoBlock - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        short_read = true;
        break;
      }
      got += static_cast<size_t>(n);
    }
    std::string_view view(buf.data(), got);
    if (auto pos = view.find(std::string_view(kGoMagic, kGoMagicLen)); pos != std::string_view::npos) {
      found = base + static_cast<int64_t>(pos);
      break;
    }
    // Past this point the block is full, so the subtraction below cannot go under zero even for
    // tiny files.
    if (short_read) break;
    // Keep the tail so a marker split across two blocks is still seen.
    std::memmove(buf.data(), buf.data() + got - (kGoMagicLen - 1), kGoMagicLen - 1);
    // A full block of 262144 bytes moves the offset by 262131, because 13 bytes are carried over.
    // That is one less than the marker, so the carried part can hold its beginning but never all
    // of it.
    base += static_cast<int64_t>(got - (kGoMagicLen - 1));
    have = kGoMagicLen - 1;
  }
  ::close(fd);
  return found;
}

// Each byte gives seven bits, lowest group first, and a set high bit means another follows: 0xAC
// 0x02 is 44 + (2 << 7) = 300. More than ten bytes, or an early end of file, is a failure.
bool ReadUvarint(std::ifstream& f, uint64_t& v) {
  v = 0;
  for (int shift = 0; shift < 64; shift += 7) {
    int c = f.get();
    if (c == EOF) return false;
    v |= uint64_t(c & 0x7f) << shift;
    if ((c & 0x80) == 0) return true;
  }
  return false;
}

// Reads the block after the marker: the 32-byte header (pointer size, flags) and, in the inline
// form, the two length-prefixed strings (toolchain version, module information).
bool ReadGoBuildInfo(const std::string& path, int64_t off) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  f.seekg(off);
  char hdr[32];
  if (!f.read(hdr, sizeof hdr)) return false;
  unsigned ptrSize = static_cast<unsigned char>(hdr[14]);
  unsigned flags = static_cast<unsigned char>(hdr[15]);
  // Bytes that merely look like the marker are unlikely to be followed by a valid pointer size.
  if (ptrSize != 4 && ptrSize != 8) return false;
  if ((flags & 2) == 0) return true;  // pointer form: the header is all there is to read here
  for (int i = 0; i < 2; ++i) {
    uint64_t n = 0;
    // The length is checked against 64 MiB before the string is allocated, so a corrupt value
    // cannot request a huge buffer.
    if (!ReadUvarint(f, n) || n > (64u << 20)) return false;
    std::string s(static_cast<size_t>(n), '\0');
    if (n > 0 && !f.read(s.data(), static_cast<std::streamsize>(n))) return false;
    // Only the first string, the version, has its content checked, and it may be empty. The second
    // just has to be readable in full.
    if (i == 0 && n > 0 && s.rfind("go", 0) != 0 && s.rfind("devel", 0) != 0) return false;
  }
  return true;
}

// Size and modification time are part of the key, so a file replaced by an update is examined
// again.
struct GoKey {
  std::string path;
  int64_t size;
  int64_t mod;
  bool operator<(const GoKey& o) const { return std::tie(path, size, mod) < std::tie(o.path, o.size, o.mod); }
};
std::mutex g_go_mu;
std::map<GoKey, bool>& GoCache() {
  static auto* m = new std::map<GoKey, bool>();
  return *m;
}

}  // namespace

bool hasGoMagic(const std::string& p) { return FindGoMagic(p) >= 0; }

bool isGoBinary(const std::string& p) {
  struct stat st {};
  if (!StatOf(p, st) || !S_ISREG(st.st_mode)) return false;
  GoKey key{p, int64_t(st.st_size), int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
  {
    std::lock_guard<std::mutex> l(g_go_mu);
    if (auto it = GoCache().find(key); it != GoCache().end()) return it->second;
  }
  // The file is read without the lock. Two threads may examine the same file at once and then
  // store under the same key.
  int64_t off = FindGoMagic(p);
  bool is = off >= 0 && ReadGoBuildInfo(p, off);
  std::lock_guard<std::mutex> l(g_go_mu);
  GoCache()[key] = is;
  return is;
}

// ---- configuration folders ----

bool takenPath(const std::string& p) {
  // Climbs to the nearest existing ancestor and reports whether something other than a folder is
  // there. If /home/u/.x is a file, /home/u/.x/y is taken; if .x is missing and /home/u is a
  // folder, it is not.
  fs::path cur(CleanPath(p));
  for (;;) {
    struct stat st {};
    if (::stat(cur.c_str(), &st) == 0) return !S_ISDIR(st.st_mode);
    // The root is its own parent and a single relative name has none; both end the climb.
    if (!cur.has_parent_path() || cur.parent_path() == cur) return false;
    cur = cur.parent_path();
  }
}

// A folder counts only if it holds something beyond system litter, "skills" and scratch folders.
// One with just skills and logs is not genuine; adding config.json makes it so. A missing or
// unreadable folder is not genuine either.
bool isGenuineAgentConfigDir(const std::string& p) {
  if (p.empty() || takenPath(p)) return false;
  std::error_code ec;
  fs::directory_iterator it(p, ec);
  if (ec) return false;
  static const std::set<std::string> litter = {".ds_store", "desktop.ini", "thumbs.db"};
  static const std::set<std::string> scratch = {"logs", "log", "debug", "diagnostics", "cache", "tmp", "temp"};
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return false;
    std::string lower = base::ToLower(it->path().filename().string());
    if (lower == "skills" || litter.count(lower)) continue;
    // The scratch names are ignored only as folders; a plain file called "log" counts as content.
    if (scratch.count(lower) && isDirPath(it->path().string())) continue;
    return true;
  }
  return false;
}

// Folders named by environment variables are tried before the defaults, and the first genuine one
// is returned. Relative defaults are placed under home; without a home folder configDirs is not
// used at all.
configDirResult detectConfigDir(const std::vector<std::string>& configDirs, const std::vector<std::string>& envVars) {
  std::vector<std::string> cands;
  for (const auto& v : envVars) {
    std::string val = TrimEnv(v.c_str());
    if (!val.empty()) cands.push_back(val);
  }
  const std::string home = homeDir();
  if (!home.empty()) {
    for (const auto& d : configDirs) {
      std::string t(base::TrimSpace(d));
      if (t.empty()) continue;
      cands.push_back(IsAbs(t) ? t : Join(home, {t}));
    }
  }
  for (const auto& c : cands) {
    if (isGenuineAgentConfigDir(c)) return {c, true};
  }
  return {};
}

}  // namespace velmora::harnesses
