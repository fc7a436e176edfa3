#include "settings/settings.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <mutex>

#include "appdir/appdir.h"
#include "base/ids.h"
#include "base/log.h"
#include "base/json_fields.h"
#include "base/strings.h"
#include "settings/decode.h"

namespace velmora::settings {

using base::Json;
namespace fs = std::filesystem;

const char* const kDefaultSiteBase = "https://velmora.example";

namespace {

// A settings file larger than this cannot be ours; it is treated like a broken one.
constexpr size_t kMaxSettingsFile = 64u << 20;

MarketSource official(const char* id, const char* name, const char* repo) {
  MarketSource m;
  m.id = id;
  m.name = name;
  m.url = fmt::format("https://raw.githubusercontent.com/velmora-app/{}/main/index.json", repo);
  m.mirrors["github"] = m.url;
  m.mirrors["gitee"] = fmt::format("https://gitee.com/velmora-app/{}/raw/main/index.json", repo);
  m.official = true;
  m.enabled = true;
  return m;
}

Json mapJson(const std::map<std::string, std::string>& m) {
  Json j = Json::object();
  for (const auto& [k, v] : m) j[k] = v;
  return j;
}

template <class T>
Json listJson(const std::vector<T>& v) {
  Json j = Json::array();
  for (const auto& e : v) j.push_back(ToJson(e));
  return j;
}

// The same list with its official source filled in: alone when the list is empty, or as the
// mirrors of the user's copy of it when that copy has none.
void backfillOfficialMarkets(std::vector<MarketSource>& list, const MarketSource& off) {
  if (list.empty()) {
    list.push_back(off);
    return;
  }
  for (auto& m : list) {
    if (m.id == off.id && base::EqualFold(base::TrimSpace(m.url), off.url) && m.mirrors.empty()) {
      m.mirrors = off.mirrors;
    }
  }
}

// The normalisation every value gets on its way out (the maps are never missing in this form).
void normalize(Settings& s) {
  if (s.preferredMarketMirror != "github") s.preferredMarketMirror = "gitee";
  s.autoUpdateMode = NormalizeAutoUpdateMode(s.autoUpdateMode, s.autoCheckUpdate);
  s.autoCheckUpdate = s.autoUpdateMode != "off";
  backfillOfficialMarkets(s.pluginMarkets, OfficialPluginMarket());
  backfillOfficialMarkets(s.galleryMarkets, OfficialGalleryMarket());
  backfillOfficialMarkets(s.skillMarkets, OfficialSkillMarket());
  backfillOfficialMarkets(s.obsidianMarkets, OfficialObsidianMarket());
  s.autoShare = NormalizeAutoShare(s.autoShare);
}

Settings clone(const Settings& s) {
  Settings c = s;  // value members: a copy shares nothing
  normalize(c);
  return c;
}

std::string newToken(std::string_view prefix) { return std::string(prefix) + base::RandomHex(16); }

struct State {
  std::mutex mu;
  std::optional<Settings> current;
  std::string path;
  // Set when a settings file could be neither read nor moved aside: writing would replace it
  // with defaults, so writes are refused instead.
  std::optional<base::Error> blocked;
};

State& state() {
  static State s;
  return s;
}

enum class ReadOutcome { kOk, kMissing, kFailed };

ReadOutcome readSettingsFile(const std::string& path, std::string& out, base::Error& err) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return ReadOutcome::kMissing;
    err = base::ErrnoError("open", path, errno);
    return ReadOutcome::kFailed;
  }
  ::close(fd);
  auto data = base::ReadFileLimited(path, kMaxSettingsFile);
  if (!data) {
    err = data.error();
    return ReadOutcome::kFailed;
  }
  out = std::move(*data);
  return ReadOutcome::kOk;
}

// Moves a file that cannot serve as settings out of the way so the next write does not destroy
// it. When even that fails, further writes are refused.
void moveAside(State& st, const base::Error& why) {
  std::string broken = st.path + ".broken";
  if (::rename(st.path.c_str(), broken.c_str()) != 0) {
    int err = errno;
    st.blocked = base::Error::Prefix("设置文件无法读取，已停止保存以免覆盖：",
                                     base::Error(fmt::format("{}; {}", why.message(),
                                                             base::ErrnoError("rename", st.path, err).message()),
                                                 base::ErrorKind::kIO));
  }
}

// The settings in a file's text; an error when the text is not a sound settings file.
base::Result<Settings> decodeFile(const std::string& data) {
  Settings s = Defaults();
  s.autoUpdateMode.clear();
  auto parsed = base::ParseJSON(data);
  base::Status decoded = parsed ? Decode(*parsed, s) : base::Status(base::Fail(parsed.error()));
  if (!decoded) return base::Fail(decoded.error());
  if (s.siteBase.empty()) s.siteBase = kDefaultSiteBase;
  if (s.worksDir.empty()) s.worksDir = appdir::DefaultWorks();
  normalize(s);
  return s;
}

// The backup the last write left, when it is sound. Taking it instead of defaults also keeps it:
// the next writes back up the user's settings, not defaults over them.
std::optional<Settings> loadBackup(const State& st, std::string_view why) {
  std::string bak = st.path + ".bak";
  std::string data;
  base::Error err;
  if (readSettingsFile(bak, data, err) != ReadOutcome::kOk) return std::nullopt;
  auto s = decodeFile(data);
  if (!s) {
    base::Logf("settings: {} and the backup {} is damaged too ({}); using defaults", why, bak, s.error().message());
    return std::nullopt;
  }
  base::Logf("settings: {}; loaded the backup {}", why, bak);
  return std::move(*s);
}

// Files a write left behind when the process ended in the middle of it.
void removeLeftoverTemps(const std::string& path) {
  std::error_code ec;
  fs::path p(path);
  std::string prefix = p.filename().string() + ".tmp-";
  for (fs::directory_iterator it(p.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().rfind(prefix, 0) == 0) fs::remove(it->path(), ec);
  }
}

Settings load(State& st) {
  st.path = appdir::Settings();
  st.blocked.reset();
  removeLeftoverTemps(st.path);
  std::string data;
  base::Error err;
  switch (readSettingsFile(st.path, data, err)) {
    case ReadOutcome::kMissing: {
      // A damaged file moved aside earlier and never replaced: its backup still holds the
      // user's settings.
      std::error_code ec;
      if (fs::exists(st.path + ".broken", ec)) {
        if (auto b = loadBackup(st, "settings file missing after an earlier damaged one")) return std::move(*b);
      }
      return Defaults();
    }
    case ReadOutcome::kFailed:
      moveAside(st, err);
      if (auto b = loadBackup(st, "settings file unreadable: " + err.message())) return std::move(*b);
      return Defaults();
    case ReadOutcome::kOk:
      break;
  }
  auto s = decodeFile(data);
  if (!s) {
    moveAside(st, s.error());
    if (auto b = loadBackup(st, "settings file damaged: " + s.error().message())) return std::move(*b);
    return Defaults();
  }
  return std::move(*s);
}

Settings& current(State& st) {
  if (!st.current) st.current = load(st);
  return *st.current;
}

base::Status save(State& st, const Settings& s) {
  if (st.blocked) return base::Fail(*st.blocked);
  std::string text;
  try {
    text = EncodeFile(s);
  } catch (const std::exception& e) {
    return base::Fail(base::Error(e.what()));
  }
  return WriteFileAtomic(st.path, text);
}

}  // namespace

MarketSource OfficialPluginMarket() { return official("velmora-official", "Velmora官方插件市场", "velmora-plugin-market"); }
MarketSource OfficialGalleryMarket() {
  return official("velmora-galleries-official", "Velmora官方图库市场", "velmora-gallery-market");
}
MarketSource OfficialSkillMarket() {
  return official("velmora-skills-official", "Velmora官方 Skills 市场", "velmora-skill-market");
}
MarketSource OfficialObsidianMarket() {
  return official("velmora-obsidian-official", "Velmora官方写作插件市场", "velmora-obsidian-market");
}

std::string Provider::EffectiveModelKind(const Model& m) const {
  std::string kind = base::ToLower(base::TrimSpace(m.kind));
  if (kind == "image") return "image";
  if (kind == "text" || kind == "vision") return "text";
  return base::ToLower(base::TrimSpace(purpose)) == "image" ? "image" : "text";
}

std::vector<Model> Provider::ImageModels() const {
  std::vector<Model> out;
  for (const auto& m : models) {
    if (EffectiveModelKind(m) == "image") out.push_back(m);
  }
  return out;
}

std::vector<Model> Provider::TextModels() const {
  std::vector<Model> out;
  for (const auto& m : models) {
    if (EffectiveModelKind(m) == "text") out.push_back(m);
  }
  return out;
}

std::string Settings::EffectiveAutoUpdateMode() const { return NormalizeAutoUpdateMode(autoUpdateMode, autoCheckUpdate); }

bool Settings::HasPrivacyConsent() const { return !base::TrimSpace(privacyConsentVersion).empty(); }

AutoShareConfig NormalizeAutoShare(AutoShareConfig c) {
  c.delaySeconds = 30;
  c.skipWithRefs = true;
  switch (c.works.defaultPrice) {
    case 1: case 2: case 3: case 5: case 10: case 20: break;
    default: c.works.defaultPrice = 2;
  }
  if (c.inspirations.defaultPrice < 1 || c.inspirations.defaultPrice > 20) c.inspirations.defaultPrice = 2;
  if (c.styles.defaultPrice < 1 || c.styles.defaultPrice > 500) c.styles.defaultPrice = 5;
  if (c.layouts.defaultPrice < 1 || c.layouts.defaultPrice > 500) c.layouts.defaultPrice = 5;
  c.enabled = c.works.enabled || c.inspirations.enabled || c.styles.enabled || c.layouts.enabled;
  return c;
}

std::string NormalizeAutoUpdateMode(std::string_view mode, bool autoCheck) {
  std::string m = base::ToLower(base::TrimSpace(mode));
  if (m == "auto" || m == "notify" || m == "off") return m;
  return autoCheck ? "auto" : "off";
}

Settings Defaults() {
  Settings s;
  s.siteBase = kDefaultSiteBase;
  s.worksDir = appdir::DefaultWorks();
  s.theme = "light";
  s.autoSyncResources = true;
  s.autoCheckUpdate = true;
  s.autoUpdateMode = "auto";
  s.costLimitCents = 200;
  s.quickShotHotkey = "Alt+Space";
  s.quickShotEnabled = true;
  s.minimizeToTray = true;
  s.launchAtLogin = false;
  s.preferredMarketMirror = "gitee";
  s.pluginMarkets = {OfficialPluginMarket()};
  s.galleryMarkets = {OfficialGalleryMarket()};
  s.skillMarkets = {OfficialSkillMarket()};
  s.obsidianMarkets = {OfficialObsidianMarket()};
  s.autoShare.delaySeconds = 30;
  s.autoShare.skipWithRefs = true;
  s.autoShare.works.defaultPrice = 2;
  s.autoShare.inspirations.defaultPrice = 2;
  s.autoShare.styles.defaultPrice = 5;
  s.autoShare.layouts.defaultPrice = 5;
  s.telemetryDisabled = true;
  return s;
}

Settings Get() {
  State& st = state();
  std::lock_guard<std::mutex> lock(st.mu);
  return clone(current(st));
}

base::Result<Settings> Update(const ChangeFunc& fn) {
  State& st = state();
  std::lock_guard<std::mutex> lock(st.mu);
  Settings& cur = current(st);
  Settings next = clone(cur);
  if (auto r = fn(next); !r) return base::Fail(r.error());
  if (auto r = save(st, next); !r) return base::Fail(r.error());
  cur = std::move(next);
  return clone(cur);
}

namespace {

// Shared by the clip token and the telemetry id: the stored value, or a new one stored now.
std::string ensureToken(std::string Settings::*field, std::string_view prefix) {
  Settings s = Get();
  std::string have(base::TrimSpace(s.*field));
  if (!have.empty()) return have;
  std::string token = newToken(prefix);
  (void)Update([&](Settings& next) -> base::Status {
    std::string meanwhile(base::TrimSpace(next.*field));
    if (!meanwhile.empty()) token = meanwhile;
    else next.*field = token;
    return {};
  });
  return token;
}

}  // namespace

std::string EnsureClipToken() { return ensureToken(&Settings::clipToken, "vmc_"); }
std::string EnsureTelemetryID() { return ensureToken(&Settings::telemetryId, "dc_"); }

std::pair<std::string, base::Status> RotateClipToken() {
  std::string token = newToken("vmc_");
  auto r = Update([&](Settings& s) -> base::Status {
    s.clipToken = token;
    return {};
  });
  if (!r) return {token, base::Fail(r.error())};
  return {token, base::Status{}};
}

void ResetForTest() {
  State& st = state();
  std::lock_guard<std::mutex> lock(st.mu);
  st.current.reset();
  st.blocked.reset();
}

// ---- JSON forms ----

Json ToJson(const Model& m) {
  Json j = Json::object();
  j["id"] = m.id;
  j["label"] = m.label;
  base::PutStr(j, "kind", m.kind);
  base::PutList(j, "sizes", m.sizes);
  base::PutInt(j, "priceCents", m.priceCents);
  j["canEdit"] = m.canEdit;
  j["canRefImage"] = m.canRefImage;
  base::PutFlag(j, "canVision", m.canVision);
  return j;
}

Json ToJson(const Provider& p) {
  Json j = Json::object();
  j["id"] = p.id;
  j["name"] = p.name;
  j["kind"] = p.kind;
  j["purpose"] = p.purpose;
  j["baseUrl"] = p.baseUrl;
  j["models"] = listJson(p.models);
  j["enabled"] = p.enabled;
  return j;
}

Json ToJson(const MarketSource& m) {
  Json j = Json::object();
  j["id"] = m.id;
  j["name"] = m.name;
  j["url"] = m.url;
  if (!m.mirrors.empty()) j["mirrors"] = mapJson(m.mirrors);
  base::PutFlag(j, "official", m.official);
  j["enabled"] = m.enabled;
  return j;
}

Json ToJson(const AutoShareCategory& c) {
  Json j = Json::object();
  j["enabled"] = c.enabled;
  j["defaultPrice"] = c.defaultPrice;
  return j;
}

Json ToJson(const AutoShareConfig& c) {
  Json j = Json::object();
  j["enabled"] = c.enabled;
  j["delaySeconds"] = c.delaySeconds;
  j["skipWithRefs"] = c.skipWithRefs;
  j["works"] = ToJson(c.works);
  j["inspirations"] = ToJson(c.inspirations);
  j["styles"] = ToJson(c.styles);
  j["layouts"] = ToJson(c.layouts);
  return j;
}

Json ToJson(const Settings& s) {
  Json j = Json::object();
  j["siteBase"] = s.siteBase;
  j["worksDir"] = s.worksDir;
  base::PutList(j, "legacyWorksDirs", s.legacyWorksDirs);
  base::PutStr(j, "articleVaultDir", s.articleVaultDir);
  base::PutList(j, "articleVaultDirs", s.articleVaultDirs);
  j["theme"] = s.theme;
  j["autoSyncResources"] = s.autoSyncResources;
  j["autoCheckUpdate"] = s.autoCheckUpdate;
  base::PutStr(j, "autoUpdateMode", s.autoUpdateMode);
  j["costLimitCents"] = s.costLimitCents;
  j["defaultModel"] = s.defaultModel;
  j["defaultTextModel"] = s.defaultTextModel;
  j["defaultVisionModel"] = s.defaultVisionModel;
  j["quickShotHotkey"] = s.quickShotHotkey;
  j["quickShotEnabled"] = s.quickShotEnabled;
  j["minimizeToTray"] = s.minimizeToTray;
  j["launchAtLogin"] = s.launchAtLogin;
  j["providers"] = s.providers ? listJson(*s.providers) : Json(nullptr);
  if (!s.harnesses.empty()) j["harnesses"] = listJson(s.harnesses);
  if (!s.sceneModels.empty()) j["sceneModels"] = mapJson(s.sceneModels);
  Json plugins = Json::object();
  for (const auto& [k, v] : s.plugins) plugins[k] = v;
  j["plugins"] = std::move(plugins);
  Json pluginConfig = Json::object();
  for (const auto& [k, v] : s.pluginConfig) pluginConfig[k] = base::SortedKeys(v, true);
  j["pluginConfig"] = std::move(pluginConfig);
  base::PutStr(j, "preferredMarketMirror", s.preferredMarketMirror);
  if (!s.pluginMarkets.empty()) j["pluginMarkets"] = listJson(s.pluginMarkets);
  if (!s.galleryMarkets.empty()) j["galleryMarkets"] = listJson(s.galleryMarkets);
  if (!s.skillMarkets.empty()) j["skillMarkets"] = listJson(s.skillMarkets);
  if (!s.obsidianMarkets.empty()) j["obsidianMarkets"] = listJson(s.obsidianMarkets);
  j["lastRecipeId"] = s.lastRecipeId;
  j["onboarded"] = s.onboarded;
  j["keepSiteGenerationsPrivate"] = s.keepSiteGenerationsPrivate;
  j["autoShare"] = ToJson(s.autoShare);
  base::PutFlag(j, "autoShareOnboarded", s.autoShareOnboarded);
  base::PutStr(j, "clipToken", s.clipToken);
  j["telemetryDisabled"] = s.telemetryDisabled;
  base::PutStr(j, "telemetryId", s.telemetryId);
  base::PutStr(j, "privacyConsentVersion", s.privacyConsentVersion);
  base::PutStr(j, "privacyConsentAt", s.privacyConsentAt);
  return j;
}

std::string EncodeFile(const Settings& s) { return base::MarshalIndent(ToJson(s), "  "); }

base::Status Decode(const Json& obj, Model& m) {
  if (obj.is_null()) return {};
  if (!obj.is_object()) return internal::NotAnObject(obj, "settings.Model");
  internal::Decoder d(obj, "Model");
  d.Str("id", m.id);
  d.Str("label", m.label);
  d.Str("kind", m.kind);
  d.Strs("sizes", m.sizes);
  d.Int("priceCents", m.priceCents);
  d.Bool("canEdit", m.canEdit);
  d.Bool("canRefImage", m.canRefImage);
  d.Bool("canVision", m.canVision);
  return d.Finish();
}

base::Status Decode(const Json& obj, Provider& p) {
  if (obj.is_null()) return {};
  if (!obj.is_object()) return internal::NotAnObject(obj, "settings.Provider");
  internal::Decoder d(obj, "Provider");
  d.Str("id", p.id);
  d.Str("name", p.name);
  d.Str("kind", p.kind);
  d.Str("purpose", p.purpose);
  d.Str("baseUrl", p.baseUrl);
  d.Records("models", p.models);
  d.Bool("enabled", p.enabled);
  return d.Finish();
}

base::Status Decode(const Json& obj, MarketSource& m) {
  if (obj.is_null()) return {};
  if (!obj.is_object()) return internal::NotAnObject(obj, "settings.MarketSource");
  internal::Decoder d(obj, "MarketSource");
  d.Str("id", m.id);
  d.Str("name", m.name);
  d.Str("url", m.url);
  d.StrMap("mirrors", m.mirrors);
  d.Bool("official", m.official);
  d.Bool("enabled", m.enabled);
  return d.Finish();
}

base::Status Decode(const Json& obj, AutoShareCategory& c) {
  if (obj.is_null()) return {};
  if (!obj.is_object()) return internal::NotAnObject(obj, "settings.AutoShareCategory");
  internal::Decoder d(obj, "AutoShareCategory");
  d.Bool("enabled", c.enabled);
  d.Int("defaultPrice", c.defaultPrice);
  return d.Finish();
}

base::Status Decode(const Json& obj, AutoShareConfig& c) {
  if (obj.is_null()) return {};
  if (!obj.is_object()) return internal::NotAnObject(obj, "settings.AutoShareConfig");
  internal::Decoder d(obj, "AutoShareConfig");
  d.Bool("enabled", c.enabled);
  d.Int("delaySeconds", c.delaySeconds);
  d.Bool("skipWithRefs", c.skipWithRefs);
  d.Record("works", c.works);
  d.Record("inspirations", c.inspirations);
  d.Record("styles", c.styles);
  d.Record("layouts", c.layouts);
  return d.Finish();
}

base::Status Decode(const Json& obj, Settings& s) {
  if (obj.is_null()) return {};
  if (!obj.is_object()) return internal::NotAnObject(obj, "settings.Settings");
  internal::Decoder d(obj, "Settings");
  d.Str("siteBase", s.siteBase);
  d.Str("worksDir", s.worksDir);
  d.Strs("legacyWorksDirs", s.legacyWorksDirs);
  d.Str("articleVaultDir", s.articleVaultDir);
  d.Strs("articleVaultDirs", s.articleVaultDirs);
  d.Str("theme", s.theme);
  d.Bool("autoSyncResources", s.autoSyncResources);
  d.Bool("autoCheckUpdate", s.autoCheckUpdate);
  d.Str("autoUpdateMode", s.autoUpdateMode);
  d.Int("costLimitCents", s.costLimitCents);
  d.Str("defaultModel", s.defaultModel);
  d.Str("defaultTextModel", s.defaultTextModel);
  d.Str("defaultVisionModel", s.defaultVisionModel);
  d.Str("quickShotHotkey", s.quickShotHotkey);
  d.Bool("quickShotEnabled", s.quickShotEnabled);
  d.Bool("minimizeToTray", s.minimizeToTray);
  d.Bool("launchAtLogin", s.launchAtLogin);
  d.OptRecords("providers", s.providers);
  d.Records("harnesses", s.harnesses);
  d.StrMap("sceneModels", s.sceneModels);
  d.BoolMap("plugins", s.plugins);
  d.AnyMap("pluginConfig", s.pluginConfig);
  d.Str("preferredMarketMirror", s.preferredMarketMirror);
  d.Records("pluginMarkets", s.pluginMarkets);
  d.Records("galleryMarkets", s.galleryMarkets);
  d.Records("skillMarkets", s.skillMarkets);
  d.Records("obsidianMarkets", s.obsidianMarkets);
  d.Str("lastRecipeId", s.lastRecipeId);
  d.Bool("onboarded", s.onboarded);
  d.Bool("keepSiteGenerationsPrivate", s.keepSiteGenerationsPrivate);
  d.Record("autoShare", s.autoShare);
  d.Bool("autoShareOnboarded", s.autoShareOnboarded);
  d.Str("clipToken", s.clipToken);
  d.Bool("telemetryDisabled", s.telemetryDisabled);
  d.Str("telemetryId", s.telemetryId);
  d.Str("privacyConsentVersion", s.privacyConsentVersion);
  d.Str("privacyConsentAt", s.privacyConsentAt);
  return d.Finish();
}

}  // namespace velmora::settings
