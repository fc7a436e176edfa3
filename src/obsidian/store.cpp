/*
 * Keeps each installed plugin as a folder under dir_, its switches in state.json, its settings in
 * data.json and secrets in the credential store. Trust is tied to content: SetPluginState stores a
 * fingerprint of install source and main.js, and later reads compare it with the files, so
 * replaced code loses its trust without any further step. State is not cached; every operation
 * reads it again, and mu_ covers the whole read, change and write. List and migrateSecrets take
 * mu_ themselves and must be called without it. Writes of data.json use a separate lock per
 * plugin.
 */
#include "obsidian/store.h"

#include <algorithm>
#include <set>

#include "base/files.h"
#include "base/ids.h"
#include "base/strings.h"
#include "netutil/http.h"
#include "obsidian/folders.h"
#include "secrets/secrets.h"

namespace velmora::obsidian {

namespace {

// Keeps these entries apart from others in the credential store. Changing it would leave secrets
// already stored out of reach.
constexpr std::string_view kSecretPrefix = "obsidian-secret:";

std::string lower(std::string_view s) { return base::ToLower(s); }

}  // namespace

// The whole of state.json; trustKey binds each trust to the source and main.js it was given for.
struct Manager::State {
  // Keyed by plugin id, like the other maps; a missing id counts as false.
  std::map<std::string, bool> enabled;
  std::map<std::string, bool> trustedDesktop;
  // Sorted, without duplicates and within 1 to 65535, as SetPluginState stores them.
  std::map<std::string, std::vector<int64_t>> localPorts;
  // The fingerprint taken when trust was given; erased when trust is withdrawn.
  std::map<std::string, std::string> trustKey;
};

namespace {
const base::FieldTable<Manager::State>* stateTable();
}

// Callers recognise this error by its code, which IsNeedsFullAccess compares, so the wording can
// change but the two codes must stay equal.
const base::Error& ErrNeedsFullAccess() {
  static const base::Error e("启用 Obsidian 插件前需要确认：插件将以完全权限在本机运行，可读写本地文件并执行命令",
                             base::ErrorKind::kConflict, "needs_full_access");
  return e;
}
bool IsNeedsFullAccess(const base::Error& e) { return e.code() == "needs_full_access"; }

base::Json ToJson(const InstalledPlugin& p) {
  base::Json j = base::Json::object();
  j["id"] = p.id;
  j["manifest"] = base::EncodeJSON(p.manifest);
  j["enabled"] = p.enabled;
  j["trustedDesktop"] = p.trustedDesktop;
  if (p.needsConsent) j["needsConsent"] = true;
  if (!p.localPorts.empty()) j["localPorts"] = p.localPorts;
  j["hasStyles"] = p.hasStyles;
  j["hasData"] = p.hasData;
  if (p.install) j["install"] = base::EncodeJSON(*p.install);
  j["compat"] = ToJson(p.compat);
  j["dir"] = p.dir;
  return j;
}

base::Json ToJson(const PluginBundle& b) {
  base::Json j = base::Json::object();
  j["id"] = b.id;
  j["manifest"] = base::EncodeJSON(b.manifest);
  j["mainJs"] = b.mainJs;
  if (!b.stylesCss.empty()) j["stylesCss"] = b.stylesCss;
  // The data is already JSON text and is embedded as it stands. Empty text would not be a valid
  // value, so null takes its place.
  j["data"] = base::RawJSON(b.data.empty() ? "null" : b.data);
  j["trustedDesktop"] = b.trustedDesktop;
  if (!b.localPorts.empty()) j["localPorts"] = b.localPorts;
  return j;
}

// A client handed in through env is kept; otherwise a guarded one is made with a 60 second limit
// and bodies up to 33 MiB. Failing to create the folder is not reported here, and writeState tries
// again.
Manager::Manager(fs::path dir, StoreEnv env) : dir_(std::move(dir)), env_(std::move(env)) {
  std::error_code ec;
  fs::create_directories(dir_, ec);
  if (!env_.http) {
    netutil::GuardOptions g;
    g.max_body = int64_t(33) << 20;
    env_.http = netutil::NewGuardedClient(std::chrono::seconds(60), g);
  }
}

// Turns an id from outside into a path. The check leaves no slash and no "..", so the result lies
// directly under dir_; whether the folder exists is not tested.
base::Result<fs::path> Manager::pluginDir(std::string_view id) const {
  VTRY(ValidatePluginID(id));
  return dir_ / std::string(base::TrimSpace(id));
}

// Called with mu_ held. A missing or malformed file gives an empty state, in which nothing is
// enabled or trusted.
Manager::State Manager::readState() const {
  State st;
  auto bytes = base::ReadFileLimited(dir_ / "state.json", 16u << 20);
  if (!bytes) return st;
  auto j = base::ParseJSON(*bytes);
  if (!j || !j->is_object()) return st;
  // A failed decode may have filled some of the maps already, so a fresh State is returned in
  // place of st.
  if (!stateTable()->Decode(*j, st)) return State{};
  return st;
}

// Called with mu_ held, after a readState under the same lock, or changes made in between would be
// lost. Sorted keys give the same text for the same state.
base::Status Manager::writeState(const State& st) const {
  std::error_code ec;
  fs::create_directories(dir_, ec);
  base::Json j = stateTable()->Encode(st);
  return base::WriteFileAtomic(dir_ / "state.json", base::MarshalIndent(base::SortedKeys(j, true)));
}

// Two hashes joined by a colon, one for the origin and one for the code. A change of source or of
// main.js alters the result, while a new styles.css or manifest does not. Without an install
// record the origin is hashed as if both of its fields were empty.
std::string Manager::fingerprint(const fs::path& folder) const {
  auto main = base::ReadFile(folder / "main.js");
  auto meta = readInstallMeta(folder);
  std::string src = meta ? meta->sourceType + "\n" + meta->source : std::string("\n");
  return base::Sha256Hex(src) + ":" + base::Sha256Hex(main ? *main : std::string());
}

std::vector<InstalledPlugin> Manager::List() const {
  std::lock_guard lock(mu_);
  State st = readState();
  std::vector<InstalledPlugin> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir_, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    // Names with a leading dot are not plugins. Files such as state.json drop out at the folder
    // test below.
    if (name.empty() || name[0] == '.') continue;
    std::error_code ec2;
    if (!it->is_directory(ec2)) continue;
    auto m = ReadManifest(it->path());
    // A folder without a usable manifest or main.js is left out and does not fail the whole list.
    if (!m) continue;
    InstalledPlugin p;
    p.id = m->id;
    p.manifest = *m;
    const bool en = st.enabled.count(p.id) && st.enabled[p.id];
    bool trusted = st.trustedDesktop.count(p.id) && st.trustedDesktop[p.id];
    // Changes only what is reported; the stored trust stays as it is.
    if (trusted && st.trustKey[p.id] != fingerprint(it->path())) trusted = false;
    p.enabled = en && trusted;
    p.trustedDesktop = trusted;
    // Switched on in state.json but no longer trusted, for instance after main.js was replaced:
    // the plugin is shown as disabled and asks for consent again.
    p.needsConsent = en && !trusted;
    if (st.localPorts.count(p.id)) {
      for (auto v : st.localPorts[p.id]) p.localPorts.push_back(static_cast<int>(v));
    }
    p.hasStyles = fs::exists(it->path() / "styles.css", ec2);
    p.hasData = fs::exists(it->path() / "data.json", ec2);
    p.install = readInstallMeta(it->path());
    p.compat = AnalyzeCompat(it->path(), *m);
    p.dir = it->path().string();
    out.push_back(std::move(p));
  }
  // Enabled plugins first, then by name without regard to case.
  std::sort(out.begin(), out.end(), [](const InstalledPlugin& a, const InstalledPlugin& b) {
    if (a.enabled != b.enabled) return a.enabled;
    return lower(a.manifest.name) < lower(b.manifest.name);
  });
  return out;
}

// Goes through List, so the answer carries the same corrected enabled and trust flags, at the cost
// of examining every plugin.
base::Result<InstalledPlugin> Manager::Get(std::string_view rawID) const {
  VTRY(ValidatePluginID(rawID));
  std::string id(base::TrimSpace(rawID));
  for (auto& p : List()) {
    if (p.id == id) return p;
  }
  return base::Fail(base::NotFound("未找到已安装的 Obsidian 插件：" + id));
}

// An argument without a value leaves its setting alone. Trust is applied before enabled, so one
// call can grant trust and switch the plugin on.
base::Result<InstalledPlugin> Manager::SetPluginState(std::string_view rawID, std::optional<bool> enabled,
                                                      std::optional<bool> trusted,
                                                      std::optional<std::vector<int64_t>> ports) const {
  auto folder = VTRY(pluginDir(rawID));
  std::string id(base::TrimSpace(rawID));
  if (auto m = ReadManifest(folder); !m) {
    return base::Fail(base::Error::Wrap("未找到已安装的插件 " + id + "：" + m.error().message(), m.error())
                          .WithKind(base::ErrorKind::kNotFound));
  }
  {
    std::lock_guard lock(mu_);
    State st = readState();
    if (trusted) {
      st.trustedDesktop[id] = *trusted;
      if (*trusted) st.trustKey[id] = fingerprint(folder);
      else {
        st.trustKey.erase(id);
        // A plugin may not stay enabled without trust, so withdrawing trust switches it off too.
        st.enabled[id] = false;
      }
    }
    // Computed after the trust change above, so it reflects what this call has just granted or
    // withdrawn.
    bool trustHolds = st.trustedDesktop[id] && st.trustKey[id] == fingerprint(folder);
    if (enabled) {
      // Returns before writeState, so nothing of the call is kept: trusted = false with enabled =
      // true fails and leaves the file unchanged.
      if (*enabled && !trustHolds) return base::Fail(ErrNeedsFullAccess());
      st.enabled[id] = *enabled;
    }
    if (ports) {
      // The set sorts and removes duplicates: 8080, 0, 8080, 70000 is stored as 8080 alone. If no
      // port is left, the entry is erased.
      std::set<int64_t> keep;
      for (auto p : *ports) {
        if (p >= 1 && p <= 65535) keep.insert(p);
      }
      if (keep.empty()) st.localPorts.erase(id);
      else st.localPorts[id] = std::vector<int64_t>(keep.begin(), keep.end());
    }
    VTRY(writeState(st));
  }
  // Outside the block above, because Get calls List, which takes mu_ again.
  return Get(id);
}

// All three must hold: enabled, trusted, and a fingerprint that still matches. The lookups may add
// empty entries, but only to the local copy of the state.
bool Manager::IsTrustedDesktop(std::string_view rawID) const {
  auto folder = pluginDir(rawID);
  if (!folder) return false;
  std::string id(base::TrimSpace(rawID));
  std::lock_guard lock(mu_);
  State st = readState();
  return st.enabled[id] && st.trustedDesktop[id] && st.trustKey[id] == fingerprint(*folder);
}

// An invalid id or a plugin that is not enabled gets an empty list, with which ProxyHTTPRequest
// refuses every local port.
std::vector<int> Manager::AllowedLocalPorts(std::string_view rawID) const {
  if (!ValidatePluginID(rawID)) return {};
  std::string id(base::TrimSpace(rawID));
  std::lock_guard lock(mu_);
  State st = readState();
  std::vector<int> out;
  if (!st.enabled[id]) return out;
  for (auto v : st.localPorts[id]) out.push_back(static_cast<int>(v));
  return out;
}

// Creates the plugin's mutex on first use. dataLocksMu_ is held only for the lookup; locking the
// returned mutex is up to the caller.
std::mutex& Manager::dataLock(const std::string& id) const {
  std::lock_guard lock(dataLocksMu_);
  return dataLocks_[id];
}

// A plugin that has saved nothing yet reads as the JSON text null, while a damaged file is an
// error with its own code, so the two can be told apart.
base::Result<std::string> Manager::ReadData(std::string_view rawID) const {
  auto folder = VTRY(pluginDir(rawID));
  const fs::path file = folder / "data.json";
  std::error_code ec;
  if (!fs::exists(file, ec)) {
    if (ec) return base::Fail(base::Error("读取插件配置失败：" + ec.message(), base::ErrorKind::kIO));
    return std::string("null");
  }
  auto bytes = base::ReadFileLimited(file, 64u << 20);
  if (!bytes) return base::Fail(base::Error::Wrap("读取插件配置失败：" + bytes.error().message(), bytes.error()));
  // Parsed only as a test; the caller gets the text exactly as it is in the file.
  if (!base::ParseJSON(*bytes)) {
    return base::Fail(base::Error("插件「" + std::string(base::TrimSpace(rawID)) + "」的配置文件 data.json 不是有效的 JSON，无法读取：" + file.string(),
                                  base::ErrorKind::kIO, "plugin_data_unreadable"));
  }
  return *bytes;
}

base::Status Manager::WriteData(std::string_view rawID, std::string_view raw) const {
  auto folder = VTRY(pluginDir(rawID));
  // Keeps settings from being written for a plugin that is not installed.
  VTRY(ReadManifest(folder));
  std::string in = raw.empty() ? "null" : std::string(raw);
  auto j = base::ParseJSON(in);
  if (!j) return base::Fail(base::InvalidArgument("插件配置数据不是有效的 JSON"));
  const std::string text = base::MarshalIndent(base::SortedKeys(*j, true));
  // Taken after parsing and formatting, so the lock covers only the replacement of the file.
  std::lock_guard lock(dataLock(std::string(base::TrimSpace(rawID))));
  return base::WriteFileAtomic(folder / "data.json", text);
}

base::Result<PluginBundle> Manager::LoadBundle(std::string_view rawID) const {
  auto folder = VTRY(pluginDir(rawID));
  auto m = VTRY(ReadManifest(folder));
  auto main = base::ReadFile(folder / "main.js");
  if (!main) return base::Fail(base::Error::Wrap("读取 main.js 失败：" + main.error().message(), main.error()));
  PluginBundle b;
  b.id = m.id;
  b.manifest = m;
  b.mainJs = *main;
  // Styles and settings are optional here: if either cannot be read, its member stays empty and
  // the bundle is still returned.
  if (auto css = base::ReadFile(folder / "styles.css")) b.stylesCss = *css;
  if (auto d = ReadData(m.id)) b.data = *d;
  std::lock_guard lock(mu_);
  State st = readState();
  // The bundle is handed out without trust as well; this flag tells the receiver whether the trust
  // still fits the files.
  b.trustedDesktop = st.trustedDesktop[m.id] && st.trustKey[m.id] == fingerprint(folder);
  for (auto v : st.localPorts[m.id]) b.localPorts.push_back(static_cast<int>(v));
  return b;
}

// The folder goes first: if that fails, the state is kept. A folder that is already gone is no
// error, so a repeated call still clears leftover state. Secrets are not filed by plugin and
// remain.
base::Status Manager::Uninstall(std::string_view rawID) const {
  auto folder = VTRY(pluginDir(rawID));
  std::string id(base::TrimSpace(rawID));
  std::error_code ec;
  fs::remove_all(folder, ec);
  if (ec) return base::Fail(base::Error(ec.message(), base::ErrorKind::kIO));
  std::lock_guard lock(mu_);
  State st = readState();
  st.enabled.erase(id);
  st.trustedDesktop.erase(id);
  st.localPorts.erase(id);
  st.trustKey.erase(id);
  return writeState(st);
}

// Secret key names live in secret-keys.json; the values only in the credential store.
std::vector<std::string> Manager::ListSecretKeys() const {
  // Before the lock, since migrateSecrets takes mu_ itself.
  migrateSecrets();
  std::lock_guard lock(mu_);
  auto keys = readSecretKeys();
  std::sort(keys.begin(), keys.end());
  return keys;
}

// Called with mu_ held. Entries that are not text are skipped, and an unreadable file gives an
// empty list.
std::vector<std::string> Manager::readSecretKeys() const {
  auto bytes = base::ReadFileLimited(dir_ / "secret-keys.json", 4u << 20);
  if (!bytes) return {};
  auto j = base::ParseJSON(*bytes);
  std::vector<std::string> keys;
  if (!j || !j->is_array()) return keys;
  for (auto& k : *j) {
    if (k.is_string()) keys.push_back(k.get<std::string>());
  }
  return keys;
}

base::Status Manager::writeSecretKeys(const std::vector<std::string>& keys) const {
  std::vector<std::string> sorted = keys;
  std::sort(sorted.begin(), sorted.end());
  // unique drops only neighbours, hence the sort before it: b, a, b becomes a, b.
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
  std::error_code ec;
  fs::create_directories(dir_, ec);
  return base::WriteFileAtomic(dir_ / "secret-keys.json", base::MarshalIndent(base::Json(sorted)));
}

// A blank key, an unknown key and a failed lookup all give empty text.
std::string Manager::GetSecret(std::string_view rawKey) const {
  migrateSecrets();
  std::string key(base::TrimSpace(rawKey));
  if (key.empty()) return {};
  auto v = secrets::Get(std::string(kSecretPrefix) + key);
  return v ? *v : std::string();
}

// An empty value deletes the secret. The credential store is changed first, so if that fails the
// list of names stays as it was.
base::Status Manager::SetSecret(std::string_view rawKey, const std::string& value) const {
  std::string key(base::TrimSpace(rawKey));
  if (key.empty()) return base::Fail(base::InvalidArgument("secret key 不能为空"));
  migrateSecrets();
  if (value.empty()) {
    VTRY(secrets::Delete(std::string(kSecretPrefix) + key));
  } else {
    VTRY(secrets::Set(std::string(kSecretPrefix) + key, value));
  }
  // Read and written under one lock: two keys set at once both stay listed.
  std::lock_guard lock(mu_);
  auto keys = readSecretKeys();
  // Removed first and added again only for a value, which serves both deletion and replacement
  // without duplicates.
  keys.erase(std::remove(keys.begin(), keys.end(), key), keys.end());
  if (!value.empty()) keys.push_back(key);
  return writeSecretKeys(keys);
}

// An earlier version kept secrets in clear in secrets.json: moved into the credential store once.
void Manager::migrateSecrets() const {
  std::lock_guard lock(mu_);
  const fs::path old = dir_ / "secrets.json";
  std::error_code ec;
  // The old file's absence is the mark that nothing is left to move, so calling this before each
  // secret operation costs little.
  if (!fs::exists(old, ec)) return;
  auto bytes = base::ReadFileLimited(old, 4u << 20);
  // Starts from the names already listed, because writeSecretKeys replaces the whole file.
  std::vector<std::string> keys = readSecretKeys();
  if (bytes) {
    if (auto j = base::ParseJSON(*bytes); j && j->is_object()) {
      for (auto& [k, v] : j->items()) {
        std::string key(base::TrimSpace(k));
        if (key.empty() || !v.is_string() || v.get<std::string>().empty()) continue;
        // A name is listed only once the credential store has accepted its value.
        if (secrets::Set(std::string(kSecretPrefix) + key, v.get<std::string>())) keys.push_back(key);
      }
    }
  }
  (void)writeSecretKeys(keys);
  fs::remove(old, ec);
}

namespace {
// Fixes the key names in state.json. Only trustKey is left out when empty; the other maps are
// written even then.
const base::FieldTable<Manager::State>* stateTable() {
  static const base::FieldTable<Manager::State> t("obsidian.State", {
      base::Field("enabled", &Manager::State::enabled),
      base::Field("trustedDesktop", &Manager::State::trustedDesktop),
      base::Field("localPorts", &Manager::State::localPorts),
      base::Field("trustKey", &Manager::State::trustKey).OmitEmpty(),
  });
  return &t;
}
}  // namespace

}  // namespace velmora::obsidian
