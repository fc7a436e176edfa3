/*
 * Loads the settings record on first use, keeps it in one process-wide state and writes it back on
 * every successful change. Loading decodes the file over the defaults; when the file is bad it is
 * moved aside and the backup is tried before plain defaults are used. The lock guards the record,
 * its path and the write block, while an atomic snapshot serves readers that need no copy. The
 * record may be held as a change function left it, so each copy handed out is normalised first.
 * The field tables at the end define the JSON names for both directions.
 */
#include "settings/settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>

#include "appdir/appdir.h"
#include "base/ids.h"
#include "base/log.h"
#include "base/strings.h"

namespace velmora::settings {

using base::Json;
namespace fs = std::filesystem;

const char* const kDefaultSiteBase = "https://velmora.example";

namespace {

// A settings file larger than this cannot be ours; it is treated like a broken one.
constexpr size_t kMaxSettingsFile = 64u << 20;

// url and the "github" mirror are the same text. backfillOfficialMarkets compares a stored url
// with it to recognise an unedited copy.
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

// The same list with its official source filled in: alone when the list is empty, or as the
// mirrors of the user's copy of it when that copy has none.
void backfillOfficialMarkets(std::vector<MarketSource>& list, const MarketSource& off) {
  // Only a fully empty list gets the official source back. A list that still holds other sources
  // but not this one is left alone.
  if (list.empty()) {
    list.push_back(off);
    return;
  }
  for (auto& m : list) {
    // All three tests must hold: same id, same address apart from case and outer spaces, no
    // mirrors yet. An entry whose address was changed keeps its own address and gets no mirrors.
    if (m.id == off.id && base::EqualFold(base::TrimSpace(m.url), off.url) && m.mirrors.empty()) {
      m.mirrors = off.mirrors;
    }
  }
}

// The normalisation every value gets on its way out (the maps are never missing in this form).
void normalize(Settings& s) {
  // Exact match: an empty value, "GitHub" or any other spelling ends up as "gitee".
  if (s.preferredMarketMirror != "github") s.preferredMarketMirror = "gitee";
  // The mode must be worked out before the flag is overwritten, since a blank mode is decided by
  // the old flag. Blank with false gives "off" and false; "notify" with false gives "notify" and
  // turns the flag to true.
  s.autoUpdateMode = NormalizeAutoUpdateMode(s.autoUpdateMode, s.autoCheckUpdate);
  s.autoCheckUpdate = s.autoUpdateMode != "off";
  backfillOfficialMarkets(s.pluginMarkets, OfficialPluginMarket());
  backfillOfficialMarkets(s.galleryMarkets, OfficialGalleryMarket());
  backfillOfficialMarkets(s.skillMarkets, OfficialSkillMarket());
  backfillOfficialMarkets(s.obsidianMarkets, OfficialObsidianMarket());
  s.autoShare = NormalizeAutoShare(s.autoShare);
}

// Every way out of the state passes through here, so callers see normalised values even when the
// stored record is not.
Settings clone(const Settings& s) {
  Settings c = s;  // value members: a copy shares nothing
  normalize(c);
  return c;
}

// The 16 counts random bytes, each giving two hex digits: "vmc_" leads to a text of 4 + 32 = 36
// characters.
std::string newToken(std::string_view prefix) { return std::string(prefix) + base::RandomHex(16); }

// mu must be held for current, path and blocked. snapshot may be loaded without it, but is stored
// under it so that it follows current in order.
struct State {
  std::mutex mu;
  // Empty until the first access, which makes current() load the file.
  std::optional<Settings> current;
  // A normalised copy of current for readers that only look: replaced whole on every change.
  std::atomic<std::shared_ptr<const Settings>> snapshot;
  // Set by load. Update calls current() before save, so the path is known by the time anything is
  // written.
  std::string path;
  // Set when a settings file could be neither read nor moved aside: writing would replace it
  // with defaults, so writes are refused instead.
  std::optional<base::Error> blocked;
};

// A function-local static is built on the first call, and the language makes that safe when
// several threads arrive at once.
State& state() {
  static State s;
  return s;
}

// Missing and failed are kept apart because a missing file needs no moving aside, whereas a failed
// one must not be overwritten.
enum class ReadOutcome { kOk, kMissing, kFailed };

ReadOutcome readSettingsFile(const std::string& path, std::string& out, base::Error& err) {
  // This open only finds out whether the file is there; the descriptor is closed again and the
  // content is read by path below. Only ENOENT counts as missing, so a permission error is a
  // failure.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return ReadOutcome::kMissing;
    err = base::ErrnoError("open", path, errno);
    return ReadOutcome::kFailed;
  }
  ::close(fd);
  // A failed limited read, such as one over the size limit, takes the same route as an unreadable
  // file.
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
  // The name is fixed, and rename replaces an existing target, so just the latest broken file is
  // kept.
  std::string broken = st.path + ".broken";
  if (::rename(st.path.c_str(), broken.c_str()) != 0) {
    // errno is copied at once, before the formatting calls below can change it.
    int err = errno;
    // The stored error carries both causes, why the file was bad and why it could not be moved,
    // and is what each later save returns.
    st.blocked = base::Error::Prefix("设置文件无法读取，已停止保存以免覆盖：",
                                     base::Error(fmt::format("{}; {}", why.message(),
                                                             base::ErrnoError("rename", st.path, err).message()),
                                                 base::ErrorKind::kIO));
  }
}

// The settings in a file's text; an error when the text is not a sound settings file.
base::Result<Settings> decodeFile(const std::string& data) {
  // Decoding changes only the keys present, so a key the file lacks keeps its default.
  Settings s = Defaults();
  // The default mode "auto" must not survive here. A file with autoCheckUpdate false and no mode
  // has to come out as "off"; with "auto" left in place normalize would switch checking on again.
  s.autoUpdateMode.clear();
  auto parsed = base::ParseJSON(data);
  // A parse error and a decode error are folded into one status, so both leave through the same
  // check.
  base::Status decoded = parsed ? Decode(*parsed, s) : base::Status(base::Fail(parsed.error()));
  if (!decoded) return base::Fail(decoded.error());
  // A key that is present but empty has overwritten the default, so these two are filled again
  // after decoding.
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
  // A missing or unreadable backup returns without a log line; one that reads but does not decode
  // is logged below.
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
  // With the error_code overloads a missing or unreadable directory ends the loop instead of
  // throwing, so loading goes on.
  std::error_code ec;
  fs::path p(path);
  // For settings.json the prefix is "settings.json.tmp-", which matches neither the backup nor the
  // broken file. The rfind from position 0 is a starts-with test.
  std::string prefix = p.filename().string() + ".tmp-";
  for (fs::directory_iterator it(p.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().rfind(prefix, 0) == 0) fs::remove(it->path(), ec);
  }
}

// The file holds the clip token: other users of the machine may not read it, nor its backup,
// also when an earlier version wrote them readable.
void tightenModes(const std::string& path) {
  for (const std::string& p : {path, path + ".bak"}) {
    struct stat sb;
    // lstat does not follow links, so a symbolic link fails the regular-file test and is left
    // alone. 077 picks the group and other bits: 0644 gives 044 and is changed, 0600 gives 0 and
    // is not.
    if (::lstat(p.c_str(), &sb) == 0 && S_ISREG(sb.st_mode) && (sb.st_mode & 077)) ::chmod(p.c_str(), 0600);
  }
}

// Runs with the lock held, so no Update of this process is writing while leftovers are removed. It
// writes no settings itself: a record taken from the backup reaches the main file with the next
// successful Update.
Settings load(State& st) {
  st.path = appdir::Settings();
  st.blocked.reset();
  removeLeftoverTemps(st.path);
  tightenModes(st.path);
  std::string data;
  base::Error err;
  switch (readSettingsFile(st.path, data, err)) {
    case ReadOutcome::kMissing: {
      // A damaged file moved aside earlier and never replaced: its backup still holds the
      // user's settings.
      std::error_code ec;
      // Without a ".broken" file a missing settings file means defaults, even when a backup
      // exists. Deleting settings.json by hand therefore resets the settings.
      if (fs::exists(st.path + ".broken", ec)) {
        if (auto b = loadBackup(st, "settings file missing after an earlier damaged one")) return std::move(*b);
      }
      return Defaults();
    }
    case ReadOutcome::kFailed:
      // Moving comes before anything can write. If the bad file stayed in place, the next write
      // would keep it as the backup and lose the sound one.
      moveAside(st, err);
      if (auto b = loadBackup(st, "settings file unreadable: " + err.message())) return std::move(*b);
      return Defaults();
    case ReadOutcome::kOk:
      break;
  }
  auto s = decodeFile(data);
  if (!s) {
    // Text that reads but does not decode is handled like an unreadable file: aside first, then
    // backup, then defaults.
    moveAside(st, s.error());
    if (auto b = loadBackup(st, "settings file damaged: " + s.error().message())) return std::move(*b);
    return Defaults();
  }
  return std::move(*s);
}

// Call with the lock held, and use the reference no longer than that. The file is read once; later
// edits made to it from outside are not noticed while the record is loaded.
Settings& current(State& st) {
  if (!st.current) {
    st.current = load(st);
    // Stored together with the first load, so Current() finds a snapshot as soon as this has
    // returned.
    st.snapshot.store(std::make_shared<const Settings>(clone(*st.current)));
  }
  return *st.current;
}

base::Status save(State& st, const Settings& s) {
  // The block stays until load or ResetForTest clears it. Until then every Update fails and the
  // record in memory stays as it was loaded.
  if (st.blocked) return base::Fail(*st.blocked);
  std::string text;
  // An exception from encoding becomes an ordinary error. Nothing has been written at that point,
  // so the old file is untouched.
  try {
    text = EncodeFile(s);
  } catch (const std::exception& e) {
    return base::Fail(base::Error(e.what()));
  }
  return base::WriteFileAtomic(st.path, text, kSettingsWrite);
}

}  // namespace

// The id is the key by which a stored copy is recognised in backfillOfficialMarkets. Changing it
// would cut existing users' entries off from the mirror backfill.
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

// "vision" counts as text, and an unknown or blank kind falls back to the provider. A blank kind
// under purpose "all" gives "text", under " Image " it gives "image".
std::string Provider::EffectiveModelKind(const Model& m) const {
  std::string kind = base::ToLower(base::TrimSpace(m.kind));
  if (kind == "image") return "image";
  if (kind == "text" || kind == "vision") return "text";
  return base::ToLower(base::TrimSpace(purpose)) == "image" ? "image" : "text";
}

// Together with TextModels this splits the list: each model lands in exactly one of the two, in
// its original order.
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

// Derived on each call, so it is also right on a record whose mode was edited but not yet
// normalised.
std::string Settings::EffectiveAutoUpdateMode() const { return NormalizeAutoUpdateMode(autoUpdateMode, autoCheckUpdate); }

bool Settings::HasPrivacyConsent() const { return !base::TrimSpace(privacyConsentVersion).empty(); }

AutoShareConfig NormalizeAutoShare(AutoShareConfig c) {
  // These two are fixed: whatever the file or a change function put there is overwritten.
  c.delaySeconds = 30;
  c.skipWithRefs = true;
  // Works accept a set of prices, not a range: 3 and 5 stay, 4 becomes 2.
  switch (c.works.defaultPrice) {
    case 1: case 2: case 3: case 5: case 10: case 20: break;
    default: c.works.defaultPrice = 2;
  }
  // The other categories accept a range with both ends included. A price of 0, as in a zeroed
  // record, gets the fallback; for styles 500 stays and 501 becomes 5.
  if (c.inspirations.defaultPrice < 1 || c.inspirations.defaultPrice > 20) c.inspirations.defaultPrice = 2;
  if (c.styles.defaultPrice < 1 || c.styles.defaultPrice > 500) c.styles.defaultPrice = 5;
  if (c.layouts.defaultPrice < 1 || c.layouts.defaultPrice > 500) c.layouts.defaultPrice = 5;
  // The stored flag is ignored: true with all four categories off turns into false.
  c.enabled = c.works.enabled || c.inspirations.enabled || c.styles.enabled || c.layouts.enabled;
  return c;
}

// Case and outer spaces do not matter, so " Notify" gives "notify". The fallback never yields
// "notify"; that needs an explicit mode.
std::string NormalizeAutoUpdateMode(std::string_view mode, bool autoCheck) {
  std::string m = base::ToLower(base::TrimSpace(mode));
  if (m == "auto" || m == "notify" || m == "off") return m;
  return autoCheck ? "auto" : "off";
}

// Also the base that decodeFile decodes over, so a changed default reaches existing users whose
// file lacks that key. The values agree with normalize, which leaves a fresh record as it is.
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

// The lock is held across fn and the file write, so changes run one after another and none is
// lost, but a slow fn also holds up Get.
base::Result<Settings> Update(const ChangeFunc& fn) {
  State& st = state();
  std::lock_guard<std::mutex> lock(st.mu);
  Settings& cur = current(st);
  // fn gets its own copy, so a failure in fn or in the write just drops it and the current record
  // was never touched.
  Settings next = clone(cur);
  if (auto r = fn(next); !r) return base::Fail(r.error());
  // Written before it becomes current, so memory never runs ahead of the file. The text holds next
  // as fn left it; normalising happens on the copies.
  if (auto r = save(st, next); !r) return base::Fail(r.error());
  cur = std::move(next);
  Settings out = clone(cur);
  // Readers still holding the previous snapshot keep it alive and unchanged; only later calls of
  // Current() see the new one.
  st.snapshot.store(std::make_shared<const Settings>(out));
  return out;
}

std::shared_ptr<const Settings> Current() {
  State& st = state();
  // Null only before the first load or after a reset. Threads that meet it together queue on the
  // lock, and the first one loads for all.
  if (auto snap = st.snapshot.load()) return snap;
  std::lock_guard<std::mutex> lock(st.mu);
  (void)current(st);
  return st.snapshot.load();
}

namespace {

// Shared by the clip token and the telemetry id: the stored value, or a new one stored now.
std::string ensureToken(std::string Settings::*field, std::string_view prefix) {
  // The usual case ends after this read, without writing the file.
  Settings s = Get();
  std::string have(base::TrimSpace(s.*field));
  if (!have.empty()) return have;
  std::string token = newToken(prefix);
  (void)Update([&](Settings& next) -> base::Status {
    // The lock was free between Get and Update, so another thread may have stored a token. Taking
    // that one makes both callers return the same value.
    std::string meanwhile(base::TrimSpace(next.*field));
    if (!meanwhile.empty()) token = meanwhile;
    else next.*field = token;
    return {};
  });
  // If the write failed the record is still blank, so the next call makes a different token.
  return token;
}

}  // namespace

std::string EnsureClipToken() { return ensureToken(&Settings::clipToken, "vmc_"); }
std::string EnsureTelemetryID() { return ensureToken(&Settings::telemetryId, "dc_"); }

std::pair<std::string, base::Status> RotateClipToken() {
  // Made outside the change function so that it can be returned whether or not the write succeeds.
  // Unlike ensureToken, an existing token is replaced.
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
  // Must be cleared along with current, or Current() would go on returning the old snapshot
  // without loading.
  st.snapshot.store(nullptr);
  st.blocked.reset();
}

// ---- JSON forms ----

const base::FieldTable<Model>& JsonTable(const Model*) {
  using base::Field;
  // The pointer parameter only selects the overload; its value is not used. The table is built
  // once, on the first call.
  static const base::FieldTable<Model> t("settings.Model", {
      Field("id", &Model::id),
      Field("label", &Model::label),
      Field("kind", &Model::kind).OmitEmpty(),
      Field("sizes", &Model::sizes).OmitEmpty(),
      Field("priceCents", &Model::priceCents).OmitEmpty(),
      Field("canEdit", &Model::canEdit),
      Field("canRefImage", &Model::canRefImage),
      Field("canVision", &Model::canVision).OmitEmpty(),
  });
  return t;
}

const base::FieldTable<Provider>& JsonTable(const Provider*) {
  using base::Field;
  static const base::FieldTable<Provider> t("settings.Provider", {
      Field("id", &Provider::id),
      Field("name", &Provider::name),
      Field("kind", &Provider::kind),
      Field("purpose", &Provider::purpose),
      Field("baseUrl", &Provider::baseUrl),
      Field("models", &Provider::models),
      Field("enabled", &Provider::enabled),
  });
  return t;
}

const base::FieldTable<MarketSource>& JsonTable(const MarketSource*) {
  using base::Field;
  // mirrors is left out when empty, so an entry stored without them reads back empty, which is the
  // case backfillOfficialMarkets fills.
  static const base::FieldTable<MarketSource> t("settings.MarketSource", {
      Field("id", &MarketSource::id),
      Field("name", &MarketSource::name),
      Field("url", &MarketSource::url),
      Field("mirrors", &MarketSource::mirrors).OmitEmpty(),
      Field("official", &MarketSource::official).OmitEmpty(),
      Field("enabled", &MarketSource::enabled),
  });
  return t;
}

const base::FieldTable<AutoShareCategory>& JsonTable(const AutoShareCategory*) {
  using base::Field;
  static const base::FieldTable<AutoShareCategory> t("settings.AutoShareCategory", {
      Field("enabled", &AutoShareCategory::enabled),
      Field("defaultPrice", &AutoShareCategory::defaultPrice),
  });
  return t;
}

const base::FieldTable<AutoShareConfig>& JsonTable(const AutoShareConfig*) {
  using base::Field;
  using C = AutoShareConfig;
  static const base::FieldTable<C> t("settings.AutoShareConfig", {
      Field("enabled", &C::enabled),
      Field("delaySeconds", &C::delaySeconds),
      Field("skipWithRefs", &C::skipWithRefs),
      Field("works", &C::works),
      Field("inspirations", &C::inspirations),
      Field("styles", &C::styles),
      Field("layouts", &C::layouts),
  });
  return t;
}

const base::FieldTable<Settings>& JsonTable(const Settings*) {
  using base::Field;
  using S = Settings;
  // The key names are the file format: after a rename, values in existing files would give way to
  // defaults. A flag whose default is true must not use OmitEmpty: minimizeToTray false would be
  // left out and read back as true. An empty market list is left out and comes back with its
  // official source.
  static const base::FieldTable<S> t("settings.Settings", {
      Field("siteBase", &S::siteBase),
      Field("worksDir", &S::worksDir),
      Field("legacyWorksDirs", &S::legacyWorksDirs).OmitEmpty(),
      Field("articleVaultDir", &S::articleVaultDir).OmitEmpty(),
      Field("articleVaultDirs", &S::articleVaultDirs).OmitEmpty(),
      Field("theme", &S::theme),
      Field("autoSyncResources", &S::autoSyncResources),
      Field("autoCheckUpdate", &S::autoCheckUpdate),
      Field("autoUpdateMode", &S::autoUpdateMode).OmitEmpty(),
      Field("costLimitCents", &S::costLimitCents),
      Field("defaultModel", &S::defaultModel),
      Field("defaultTextModel", &S::defaultTextModel),
      Field("defaultVisionModel", &S::defaultVisionModel),
      Field("quickShotHotkey", &S::quickShotHotkey),
      Field("quickShotEnabled", &S::quickShotEnabled),
      Field("minimizeToTray", &S::minimizeToTray),
      Field("launchAtLogin", &S::launchAtLogin),
      Field("providers", &S::providers),  // null until a provider is stored
      Field("harnesses", &S::harnesses).OmitEmpty(),
      Field("sceneModels", &S::sceneModels).OmitEmpty(),
      Field("plugins", &S::plugins),
      Field("pluginConfig", &S::pluginConfig).SortKeys(),
      Field("preferredMarketMirror", &S::preferredMarketMirror).OmitEmpty(),
      Field("pluginMarkets", &S::pluginMarkets).OmitEmpty(),
      Field("galleryMarkets", &S::galleryMarkets).OmitEmpty(),
      Field("skillMarkets", &S::skillMarkets).OmitEmpty(),
      Field("obsidianMarkets", &S::obsidianMarkets).OmitEmpty(),
      Field("lastRecipeId", &S::lastRecipeId),
      Field("onboarded", &S::onboarded),
      Field("keepSiteGenerationsPrivate", &S::keepSiteGenerationsPrivate),
      Field("autoShare", &S::autoShare),
      Field("autoShareOnboarded", &S::autoShareOnboarded).OmitEmpty(),
      Field("clipToken", &S::clipToken).OmitEmpty(),
      Field("tweetMirrorBase", &S::tweetMirrorBase).OmitEmpty(),
      Field("tweetMirrorAltBase", &S::tweetMirrorAltBase).OmitEmpty(),
      Field("poseAtlasGiteeBase", &S::poseAtlasGiteeBase).OmitEmpty(),
      Field("poseAtlasGithubBase", &S::poseAtlasGithubBase).OmitEmpty(),
      Field("telemetryDisabled", &S::telemetryDisabled),
      Field("telemetryId", &S::telemetryId).OmitEmpty(),
      Field("privacyConsentVersion", &S::privacyConsentVersion).OmitEmpty(),
      Field("privacyConsentAt", &S::privacyConsentAt).OmitEmpty(),
  });
  return t;
}

Json ToJson(const Model& m) { return base::EncodeJSON(m); }
Json ToJson(const Provider& p) { return base::EncodeJSON(p); }
Json ToJson(const MarketSource& m) { return base::EncodeJSON(m); }
Json ToJson(const AutoShareCategory& c) { return base::EncodeJSON(c); }
Json ToJson(const AutoShareConfig& c) { return base::EncodeJSON(c); }
Json ToJson(const Settings& s) { return base::EncodeJSON(s); }

std::string EncodeFile(const Settings& s) { return base::MarshalIndent(ToJson(s), "  "); }

base::Status Decode(const Json& obj, Model& m) { return base::DecodeJSON(obj, m); }
base::Status Decode(const Json& obj, Provider& p) { return base::DecodeJSON(obj, p); }
base::Status Decode(const Json& obj, MarketSource& m) { return base::DecodeJSON(obj, m); }
base::Status Decode(const Json& obj, AutoShareCategory& c) { return base::DecodeJSON(obj, c); }
base::Status Decode(const Json& obj, AutoShareConfig& c) { return base::DecodeJSON(obj, c); }
// decodeFile relies on absent keys leaving s unchanged.
base::Status Decode(const Json& obj, Settings& s) { return base::DecodeJSON(obj, s); }

}  // namespace velmora::settings
