// GET and PATCH /api/settings.
//
// A change is checked whole before anything outside the settings copy happens: key types and the
// auto-share prices first, then the works folder, then start at login (the only call that changes
// the system); when writing the file fails afterwards, start at login is switched back and a
// works folder created by this change is removed again. A refused change leaves settings.json,
// the current settings and the system as they were.
#include "server/h_settings.h"

#include <filesystem>
#include <mutex>
#include <tuple>

#include "appdir/appdir.h"
#include "base/json_codec.h"
#include "base/strings.h"
#include "base/timeutil.h"
#include "secrets/secrets.h"
#include "server/server.h"
#include "settings/settings.h"
#include "works/workdir.h"

namespace velmora::server {

namespace {

// Two levels of optional keep "category not sent" apart from "category sent without this key";
// either way the stored value stays.
struct CategoryPatch {
  std::optional<bool> enabled;
  std::optional<int64_t> defaultPrice;
};

struct AutoSharePatch {
  std::optional<CategoryPatch> works, inspirations, styles, layouts;
};

struct SettingsPatch {
  std::optional<std::string> siteBase, worksDir, theme;
  // telemetryDisabled and telemetryEnabled set the same stored flag from opposite sides; the
  // change below decides which one wins.
  std::optional<bool> autoSyncResources, keepSiteGenerationsPrivate, telemetryDisabled, telemetryEnabled;
  std::optional<std::string> autoUpdateMode;
  std::optional<bool> autoCheckUpdate;
  std::optional<int64_t> costLimitCents;
  std::optional<std::string> defaultModel, defaultTextModel, defaultVisionModel;
  std::optional<std::map<std::string, std::string>> sceneModels;
  std::optional<std::string> quickShotHotkey;
  std::optional<bool> quickShotEnabled, minimizeToTray, launchAtLogin;
  std::optional<std::string> preferredMarketMirror, lastRecipeId;
  std::optional<bool> onboarded, acceptPrivacyConsent, autoShareOnboarded;
  std::optional<AutoSharePatch> autoShare;
};

// The AI scenes a text model can be bound to.
const char* const kSceneKeys[] = {"articleEdit", "articlePlan", "chat", "studioPlan", "canvas"};

// Every key of a patch is optional: absent or null changes nothing. Numbers are refused when
// they do not fit (1e300, 2^63); a float without a fraction counts as the integer it is.
const base::FieldTable<CategoryPatch>& JsonTable(const CategoryPatch*) {
  using base::Field;
  static const base::FieldTable<CategoryPatch> t("server.autoShareCategoryPatch", {
      Field("enabled", &CategoryPatch::enabled),
      Field("defaultPrice", &CategoryPatch::defaultPrice).WholeFloat(),
  });
  return t;
}

const base::FieldTable<AutoSharePatch>& JsonTable(const AutoSharePatch*) {
  using base::Field;
  static const base::FieldTable<AutoSharePatch> t("server.autoSharePatch", {
      Field("works", &AutoSharePatch::works),
      Field("inspirations", &AutoSharePatch::inspirations),
      Field("styles", &AutoSharePatch::styles),
      Field("layouts", &AutoSharePatch::layouts),
  });
  return t;
}

const base::FieldTable<SettingsPatch>& JsonTable(const SettingsPatch*) {
  using base::Field;
  using P = SettingsPatch;
  static const base::FieldTable<P> t("server.settingsPatch", {
      Field("siteBase", &P::siteBase),
      Field("worksDir", &P::worksDir).PathText(),
      Field("theme", &P::theme),
      Field("autoSyncResources", &P::autoSyncResources),
      Field("keepSiteGenerationsPrivate", &P::keepSiteGenerationsPrivate),
      Field("telemetryDisabled", &P::telemetryDisabled),
      Field("telemetryEnabled", &P::telemetryEnabled),
      Field("autoUpdateMode", &P::autoUpdateMode),
      Field("autoCheckUpdate", &P::autoCheckUpdate),
      Field("costLimitCents", &P::costLimitCents).WholeFloat(),
      Field("defaultModel", &P::defaultModel),
      Field("defaultTextModel", &P::defaultTextModel),
      Field("defaultVisionModel", &P::defaultVisionModel),
      Field("sceneModels", &P::sceneModels),
      Field("quickShotHotkey", &P::quickShotHotkey),
      Field("quickShotEnabled", &P::quickShotEnabled),
      Field("minimizeToTray", &P::minimizeToTray),
      Field("launchAtLogin", &P::launchAtLogin),
      Field("preferredMarketMirror", &P::preferredMarketMirror),
      Field("lastRecipeId", &P::lastRecipeId),
      Field("onboarded", &P::onboarded),
      Field("acceptPrivacyConsent", &P::acceptPrivacyConsent),
      Field("autoShareOnboarded", &P::autoShareOnboarded),
      Field("autoShare", &P::autoShare),
  });
  return t;
}

base::Status checkPrices(const AutoSharePatch& a) {
  // A missing category and a category without a price both give nullopt, so a patch that merely
  // flips a switch passes unchecked.
  auto price = [](const std::optional<CategoryPatch>& c) -> std::optional<int64_t> {
    return c ? c->defaultPrice : std::nullopt;
  };
  if (auto v = price(a.works)) {
    // Works accept listed prices only, so 4 is refused although it lies between two allowed ones;
    // the other categories below accept a whole range, both ends included.
    static const int64_t allowed[] = {1, 2, 3, 5, 10, 20};
    if (std::find(std::begin(allowed), std::end(allowed), *v) == std::end(allowed)) {
      return base::Fail("作品默认积分须为 1 / 2 / 3 / 5 / 10 / 20 之一");
    }
  }
  if (auto v = price(a.inspirations); v && (*v < 1 || *v > 20)) return base::Fail("灵感库默认积分须在 1~20 之间");
  if (auto v = price(a.styles); v && (*v < 1 || *v > 500)) return base::Fail("我的画风默认积分须在 1~500 之间");
  if (auto v = price(a.layouts); v && (*v < 1 || *v > 500)) return base::Fail("我的图型默认积分须在 1~500 之间");
  return {};
}

// Removes as many slashes as there are: "a//" becomes "a", and a text of slashes alone becomes
// empty.
std::string trimRightSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// The settings as the read answer carries them, with their JSON text, kept for the snapshot they
// were made from: every change publishes a new snapshot, so the same one means the same text.
struct SettingsView {
  std::shared_ptr<const settings::Settings> value;
  std::string encoded;
};

// Guards g_view, whose two members must always be replaced together.
std::mutex g_viewMu;
SettingsView g_view;

// The current settings and their JSON text.
std::pair<std::shared_ptr<const settings::Settings>, std::string> currentSettingsView() {
  auto snap = settings::Current();
  {
    std::lock_guard<std::mutex> l(g_viewMu);
    if (g_view.value && g_view.value == snap) return {snap, g_view.encoded};
  }
  // Encoded outside the lock. If a slower request stores an older snapshot over a newer one, the
  // comparison above fails for the next reader, who encodes again; a text is never returned for
  // another snapshot.
  std::string encoded = base::Marshal(settings::ToJson(*snap));
  std::lock_guard<std::mutex> l(g_viewMu);
  g_view = SettingsView{snap, encoded};
  return {std::move(snap), std::move(encoded)};
}

}  // namespace

HandlerResult getSettings(Server& s, http::ResponseWriter&, http::Request&) {
  // The clip token is made at start-up with the clipper's folder (or by the first clip write):
  // reading the settings writes nothing.
  auto [cur, encoded] = currentSettingsView();
  std::string clip(base::TrimSpace(cur->clipToken));
  Json providers = Json::array();
  if (cur->providers) {
    for (const auto& p : *cur->providers) {
      Json v = settings::ToJson(p);
      // The answer only tells whether a non-empty key is stored under the provider's id; the key
      // itself is not put into it.
      auto key = secrets::Get("provider:" + p.id);
      v["hasKey"] = key.has_value() && !key->empty();
      providers.push_back(std::move(v));
    }
  }
  auto [dir, exists] = s.hooks.ClipperExtensionState();
  Json out = Json::object();
  // The text is spliced in as it is, which saves building the settings as a JSON tree on each
  // read.
  out["settings"] = base::RawJSON(std::move(encoded));
  out["providers"] = std::move(providers);
  out["dataDir"] = appdir::Root();
  out["clipToken"] = clip;
  out["clipEndpoint"] = trimRightSlashes(s.Addr());
  out["clipExtensionDir"] = dir;
  out["clipExtensionExists"] = exists;
  return out;
}

HandlerResult patchSettings(Server& s, http::ResponseWriter& w, http::Request& r) {
  SettingsPatch req;
  VTRY(decodeInto(r, req));
  if (req.autoShare) {
    if (auto st = checkPrices(*req.autoShare); !st) return base::Fail(apiError(400, "", st.error()));
  }

  // Recorded by the change for the steps after it.
  bool rehotkey = false;
  std::string hotkeyText;
  std::vector<std::string> switchedOn, switchedOff;
  std::optional<bool> autostartBefore;  // set when start at login was switched
  std::vector<std::string> createdWorksDirs;  // the folders this change made for the works folder

  auto change = [&](settings::Settings& c) -> base::Status {
    // The records live outside the lambda, so they are reset at the start: a repeated run would
    // otherwise add its entries to those of the one before.
    rehotkey = false;
    switchedOn.clear();
    switchedOff.clear();
    autostartBefore.reset();
    createdWorksDirs.clear();

    if (req.siteBase) c.siteBase = trimRightSlashes(std::string(base::TrimSpace(*req.siteBase)));
    // A blank folder counts as not sent, so the works folder cannot be cleared through this route.
    if (req.worksDir && !base::TrimSpace(*req.worksDir).empty()) {
      auto resolved = works::resolveDirPath(*req.worksDir);
      if (!resolved) return base::Fail(base::Error::Prefix("作品目录无效：", resolved.error()));
      // Comes before the write test, because that test may create folders, and a forbidden path
      // should not get that far.
      VTRY(works::checkWorksDirAllowed(*resolved));
      if (auto st = works::ensureDirWritable(*resolved, &createdWorksDirs); !st) {
        return base::Fail(base::Error::Prefix("作品目录不可写：", st.error()));
      }
      // The former folder is remembered as a legacy one if it was set, is really another folder
      // and has content, so that works left there are not lost track of.
      std::string current = c.worksDir;
      if (!base::TrimSpace(current).empty() && !works::sameCleanPath(current, *resolved) &&
          works::scanDirUsage(current).hasContent) {
        c.legacyWorksDirs = works::addLegacyWorksDir(c.legacyWorksDirs, current);
      }
      c.worksDir = *resolved;
      // The folder in use must not also be listed as a legacy one. Going from A to B and back to
      // A, both with content, first gives the list [A], then [B].
      c.legacyWorksDirs = works::removeDirFromList(c.legacyWorksDirs, *resolved);
    }
    if (req.theme) c.theme = *req.theme;
    if (req.autoSyncResources) c.autoSyncResources = *req.autoSyncResources;
    if (req.keepSiteGenerationsPrivate) c.keepSiteGenerationsPrivate = *req.keepSiteGenerationsPrivate;
    if (req.telemetryDisabled) c.telemetryDisabled = *req.telemetryDisabled;
    // Applied second, so it wins when both keys are sent: telemetryDisabled=true with
    // telemetryEnabled=true ends as not disabled.
    if (req.telemetryEnabled) c.telemetryDisabled = !*req.telemetryEnabled;
    // The mode and the older on/off flag are kept in step. If both are sent the mode decides and
    // the flag is derived from it.
    if (req.autoUpdateMode) {
      c.autoUpdateMode = settings::NormalizeAutoUpdateMode(*req.autoUpdateMode, true);
      c.autoCheckUpdate = c.autoUpdateMode != "off";
    } else if (req.autoCheckUpdate) {
      c.autoCheckUpdate = *req.autoCheckUpdate;
      if (*req.autoCheckUpdate) {
        // Switching on keeps a mode that is already active; just an empty mode or "off" is
        // replaced by "auto".
        if (c.autoUpdateMode.empty() || c.autoUpdateMode == "off") c.autoUpdateMode = "auto";
      } else {
        c.autoUpdateMode = "off";
      }
    }
    // A negative limit is ignored without an error, while 0 is stored.
    if (req.costLimitCents && *req.costLimitCents >= 0) c.costLimitCents = *req.costLimitCents;
    if (req.defaultModel) c.defaultModel = *req.defaultModel;
    if (req.defaultTextModel) c.defaultTextModel = std::string(base::TrimSpace(*req.defaultTextModel));
    if (req.defaultVisionModel) c.defaultVisionModel = std::string(base::TrimSpace(*req.defaultVisionModel));
    if (req.sceneModels) {
      // The patch is merged key by key: {"chat": " m1 ", "canvas": ""} binds chat to "m1", removes
      // the binding of canvas and leaves the other scenes alone. Unknown scene names are skipped.
      for (const auto& [k, v] : *req.sceneModels) {
        std::string key(base::TrimSpace(k));
        if (std::find(std::begin(kSceneKeys), std::end(kSceneKeys), key) == std::end(kSceneKeys)) continue;
        std::string val(base::TrimSpace(v));
        if (val.empty()) {
          c.sceneModels.erase(key);
        } else {
          c.sceneModels[key] = val;
        }
      }
    }
    // An unchanged hotkey text does not cause a new registration, but sending quickShotEnabled
    // always does, even with the value already stored.
    if (req.quickShotHotkey && *req.quickShotHotkey != c.quickShotHotkey) {
      c.quickShotHotkey = *req.quickShotHotkey;
      rehotkey = true;
    }
    if (req.quickShotEnabled) {
      c.quickShotEnabled = *req.quickShotEnabled;
      rehotkey = true;
    }
    // Worked out after both keys are applied, so that it reflects the final pair; an empty text
    // stands for a switched-off hotkey.
    if (rehotkey) hotkeyText = c.quickShotEnabled ? c.quickShotHotkey : std::string();
    if (req.minimizeToTray) c.minimizeToTray = *req.minimizeToTray;
    if (req.preferredMarketMirror) {
      std::string m = base::AsciiLower(base::TrimSpace(*req.preferredMarketMirror));
      // Other names leave the stored choice as it is and raise no error.
      if (m == "github" || m == "gitee") c.preferredMarketMirror = m;
    }
    if (req.lastRecipeId) c.lastRecipeId = *req.lastRecipeId;
    if (req.onboarded) c.onboarded = *req.onboarded;
    // Only true has an effect: consent is recorded with its version and time, and false does not
    // withdraw it.
    if (req.acceptPrivacyConsent && *req.acceptPrivacyConsent) {
      c.privacyConsentVersion = "2026-11";
      c.privacyConsentAt = base::FormatRFC3339(std::chrono::system_clock::now());
    }
    if (req.autoShareOnboarded) c.autoShareOnboarded = *req.autoShareOnboarded;
    if (req.autoShare) {
      // The stored state is normalised before it is merged and compared, so a difference found
      // below stems from this patch and not from the normalising.
      settings::AutoShareConfig before = settings::NormalizeAutoShare(c.autoShare);
      settings::AutoShareConfig next = before;
      auto apply = [](const std::optional<CategoryPatch>& p, settings::AutoShareCategory& cat) {
        if (!p) return;
        if (p->enabled) cat.enabled = *p->enabled;
        if (p->defaultPrice) cat.defaultPrice = *p->defaultPrice;
      };
      apply(req.autoShare->works, next.works);
      apply(req.autoShare->inspirations, next.inspirations);
      apply(req.autoShare->styles, next.styles);
      apply(req.autoShare->layouts, next.layouts);
      c.autoShare = settings::NormalizeAutoShare(next);
      // Compares the stored state with the final one, not with the request: asking for enabled on
      // a kind that is already on lands in neither list and starts no scan.
      auto cmp = [&](bool was, bool now, const char* kind) {
        if (!was && now) switchedOn.push_back(kind);
        if (was && !now) switchedOff.push_back(kind);
      };
      cmp(before.works.enabled, c.autoShare.works.enabled, "work");
      cmp(before.inspirations.enabled, c.autoShare.inspirations.enabled, "inspiration");
      cmp(before.styles.enabled, c.autoShare.styles.enabled, "style");
      cmp(before.layouts.enabled, c.autoShare.layouts.enabled, "layout");
    }
    // Start at login last: it is the one step that changes the system.
    if (req.launchAtLogin) {
      if (auto st = s.host()->SetAutoStart(*req.launchAtLogin); !st) {
        s.hooks.ReportError(ErrorReport{"autostart_fail", "error", "backend", "PATCH /api/settings", "", "", 0,
                                        st.error().message(), ""});
        // The failed switch refuses the whole change, so folders made a moment ago are removed
        // here; clearing the list leaves nothing for the undo after Update to repeat.
        works::removeCreatedDirs(createdWorksDirs);
        createdWorksDirs.clear();
        return st;
      }
      // Set after the system call has succeeded. While it is unset, the failure path knows there
      // is nothing to switch back.
      autostartBefore = c.launchAtLogin;
      c.launchAtLogin = *req.launchAtLogin;
    }
    return {};
  };

  auto saved = settings::Update(change);
  if (!saved) {
    // The file could not be written (or the change refused): undo what reached the system.
    if (autostartBefore && *autostartBefore != *req.launchAtLogin) (void)s.host()->SetAutoStart(*autostartBefore);
    works::removeCreatedDirs(createdWorksDirs);  // only folders still empty
    return base::Fail(apiError(400, "", saved.error()));
  }

  // Done after saving, so a refused change never alters the registered hotkey; a failure here does
  // not undo the saved settings.
  if (rehotkey) (void)s.host()->SetHotkey(hotkeyText);
  // Consent is part of the condition because the hook is given the consent state: granting it
  // matters to updates even when no update key was sent.
  if (req.autoUpdateMode || req.autoCheckUpdate || (req.acceptPrivacyConsent && *req.acceptPrivacyConsent)) {
    s.hooks.SyncUpdateMode(saved->HasPrivacyConsent());
  }
  s.Emit("settings", settings::ToJson(*saved));
  if (req.autoShare) {
    // Kinds switched off have their pending shares cancelled before the scan for kinds switched on
    // begins. A patch that switches nothing, such as a new price, still sends a snapshot so that
    // listeners see the change.
    if (!switchedOff.empty()) s.hooks.CancelPendingAutoShareByKinds(switchedOff);
    if (!switchedOn.empty()) s.hooks.ScanHistoricalAutoShare(switchedOn);
    if (switchedOff.empty() && switchedOn.empty()) s.hooks.EmitAutoShareSnapshot();
  }
  // The answer has the same form as that of a read and is built from the settings just published,
  // including values that were normalised or ignored above.
  return getSettings(s, w, r);
}

}  // namespace velmora::server
