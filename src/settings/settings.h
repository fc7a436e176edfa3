// The user's settings: the record, its defaults, the one process-wide value behind a lock and the
// file settings.json in the data root.
//
// Readers take a copy with Get() (or share the immutable Current()); writers pass a change function to Update(), which runs it on a
// copy under the lock and writes the file before the new value becomes current. Nothing else
// writes settings.json. Change functions run under the lock: they must not call Get or Update.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/files.h"
#include "base/json.h"
#include "settings/harness_config.h"

namespace velmora::settings {

// Member names are the JSON keys. Members start at their zero values; Defaults() gives the
// defaults of a fresh installation.

// One model of a provider.
struct Model {
  std::string id;
  std::string label;
  std::string kind;  // "image", "text" or "vision"; may be empty
  std::vector<std::string> sizes;
  int64_t priceCents = 0;
  bool canEdit = false;
  bool canRefImage = false;
  bool canVision = false;
};

// One user-configured OpenAI-style provider. Its API key lives in the secret store under
// "provider:" + id, never here.
struct Provider {
  std::string id;
  std::string name;
  std::string kind;     // "openai"
  std::string purpose;  // "text", "image", "vision" or "all"
  std::string baseUrl;
  std::vector<Model> models;
  bool enabled = false;

  // "image" or "text": the model's own kind, else the provider's purpose.
  std::string EffectiveModelKind(const Model& m) const;
  std::vector<Model> ImageModels() const;
  std::vector<Model> TextModels() const;
};

// One market index source (plugins, galleries, skills, Obsidian plugins).
struct MarketSource {
  std::string id;
  std::string name;
  std::string url;                             // address of the market's index.json
  std::map<std::string, std::string> mirrors;  // "github" / "gitee" -> address
  bool official = false;
  bool enabled = false;
};

struct AutoShareCategory {
  bool enabled = false;
  int64_t defaultPrice = 0;
};

struct AutoShareConfig {
  bool enabled = false;  // the or of the four categories
  int64_t delaySeconds = 0;
  bool skipWithRefs = false;
  AutoShareCategory works;
  AutoShareCategory inspirations;
  AutoShareCategory styles;
  AutoShareCategory layouts;
};

struct Settings {
  std::string siteBase;
  std::string worksDir;
  std::vector<std::string> legacyWorksDirs;
  std::string articleVaultDir;
  std::vector<std::string> articleVaultDirs;
  std::string theme;
  bool autoSyncResources = false;
  bool autoCheckUpdate = false;
  std::string autoUpdateMode;
  int64_t costLimitCents = 0;
  std::string defaultModel;
  std::string defaultTextModel;
  std::string defaultVisionModel;
  std::string quickShotHotkey;
  bool quickShotEnabled = false;
  bool minimizeToTray = false;
  bool launchAtLogin = false;
  // Unset until a provider is stored (written as null); unset and empty both mean none.
  std::optional<std::vector<Provider>> providers;
  std::vector<HarnessConfig> harnesses;
  std::map<std::string, std::string> sceneModels;
  std::map<std::string, bool> plugins;
  std::map<std::string, base::Json> pluginConfig;
  std::string preferredMarketMirror;
  std::vector<MarketSource> pluginMarkets;
  std::vector<MarketSource> galleryMarkets;
  std::vector<MarketSource> skillMarkets;
  std::vector<MarketSource> obsidianMarkets;
  std::string lastRecipeId;
  bool onboarded = false;
  bool keepSiteGenerationsPrivate = false;
  AutoShareConfig autoShare;
  bool autoShareOnboarded = false;
  std::string clipToken;
  // Base addresses of the two tweet-mirror JSON APIs the link reader asks; blank: built-in ones.
  std::string tweetMirrorBase;
  std::string tweetMirrorAltBase;
  // Base addresses of the pose-atlas data set on its two mirrors (gallery packs converted from it);
  // blank: built-in ones.
  std::string poseAtlasGiteeBase;
  std::string poseAtlasGithubBase;
  bool telemetryDisabled = false;
  std::string telemetryId;
  std::string privacyConsentVersion;
  std::string privacyConsentAt;

  // NormalizeAutoUpdateMode(autoUpdateMode, autoCheckUpdate).
  std::string EffectiveAutoUpdateMode() const;
  // privacyConsentVersion is not blank.
  bool HasPrivacyConsent() const;
};

// The built-in default address of the companion web service (no trailing slash).
extern const char* const kDefaultSiteBase;

// The four official market sources, one per market list.
MarketSource OfficialPluginMarket();
MarketSource OfficialGalleryMarket();
MarketSource OfficialSkillMarket();
MarketSource OfficialObsidianMarket();

// A new record with every default (worksDir is the data root's default works folder).
Settings Defaults();

// A normalised deep copy of the current value; loads settings.json on first use. Never fails.
Settings Get();
// The current value for reading only, without a copy: an immutable snapshot that every change
// replaces whole (one pointer swap), so hot paths reading a field or two take no lock.
std::shared_ptr<const Settings> Current();

using ChangeFunc = std::function<base::Status(Settings&)>;
// Runs fn on a copy under the lock, writes the file, then makes the copy current and returns a
// normalised copy of it. An error of fn or of the write is returned and nothing changes.
base::Result<Settings> Update(const ChangeFunc& fn);

// The clipper's pairing token ("vmc_" + 32 hex digits), created and stored when blank. Never
// fails: when storing fails the token is returned unsaved.
std::string EnsureClipToken();
// A new pairing token, stored; the token comes back even when storing failed.
std::pair<std::string, base::Status> RotateClipToken();
// The anonymous install id ("dc_" + 32 hex digits), created and stored when blank.
std::string EnsureTelemetryID();

// Fixed delay and reference skipping, allowed prices per category, enabled = any category.
AutoShareConfig NormalizeAutoShare(AutoShareConfig c);
// "auto", "notify" or "off"; an unknown mode gives "auto" when autoCheck, else "off".
std::string NormalizeAutoUpdateMode(std::string_view mode, bool autoCheck);

// How settings.json is written: only its owner may read it (it holds the clip token), and the
// previous file stays as "settings.json.bak" for the reader to fall back on.
inline constexpr base::AtomicWriteOptions kSettingsWrite{.backup = true, .mode = 0600};

// The field tables of the records (base/json_codec.h): JSON keys in record order, empty optional
// keys left out, map keys sorted; decoding is Go's over the record's current values.
const base::FieldTable<Model>& JsonTable(const Model*);
const base::FieldTable<Provider>& JsonTable(const Provider*);
const base::FieldTable<MarketSource>& JsonTable(const MarketSource*);
const base::FieldTable<AutoShareCategory>& JsonTable(const AutoShareCategory*);
const base::FieldTable<AutoShareConfig>& JsonTable(const AutoShareConfig*);
const base::FieldTable<Settings>& JsonTable(const Settings*);

// JSON forms through those tables.
base::Json ToJson(const Model& m);
base::Json ToJson(const Provider& p);
base::Json ToJson(const MarketSource& m);
base::Json ToJson(const AutoShareCategory& c);
base::Json ToJson(const AutoShareConfig& c);
base::Json ToJson(const Settings& s);
// settings.json's text: two-space indentation, no final newline.
std::string EncodeFile(const Settings& s);
// Go-style decoding of the keys present over an existing record (see HarnessConfig's Decode).
base::Status Decode(const base::Json& obj, Model& m);
base::Status Decode(const base::Json& obj, Provider& p);
base::Status Decode(const base::Json& obj, MarketSource& m);
base::Status Decode(const base::Json& obj, AutoShareCategory& c);
base::Status Decode(const base::Json& obj, AutoShareConfig& c);
base::Status Decode(const base::Json& obj, Settings& s);

// Drops the current value so the next Get or Update reads the file again (tests only).
void ResetForTest();

}  // namespace velmora::settings
