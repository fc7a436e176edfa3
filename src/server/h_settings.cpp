// GET and PATCH /api/settings.
//
// A change is checked whole before anything outside the settings copy happens: key types and the
// auto-share prices first, then the works folder, then start at login (the only call that changes
// the system); when writing the file fails afterwards, start at login is switched back and a
// works folder created by this change is removed again. A refused change leaves settings.json,
// the current settings and the system as they were.
#include <sys/stat.h>

#include <filesystem>
#include <mutex>
#include <tuple>

#include "appdir/appdir.h"
#include "base/strings.h"
#include "base/timeutil.h"
#include "secrets/secrets.h"
#include "server/server.h"
#include "settings/settings.h"
#include "works/workdir.h"

namespace velmora::server {

namespace {

struct CategoryPatch {
  std::optional<bool> enabled;
  std::optional<int64_t> defaultPrice;
};

struct AutoSharePatch {
  std::optional<CategoryPatch> works, inspirations, styles, layouts;
};

struct SettingsPatch {
  std::optional<std::string> siteBase, worksDir, theme;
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

base::Error typeError(std::string_view field, const Json& got, std::string_view want) {
  return base::Errorf("json: cannot unmarshal {} into Go struct field .{} of type {}", base::JsonTypeName(got),
                      field, want);
}

// Reads optional typed keys the way a Go decoder fills pointer fields: absent or null keeps
// nothing, a wrong type is an error, names match case-insensitively when no exact key exists.
class PatchReader {
 public:
  PatchReader(const Json& obj, std::string prefix) : fr_(obj), prefix_(std::move(prefix)) {}

  const Json* get(std::string_view key) const {
    const Json* v = fr_.Get(key);
    return (v && !v->is_null()) ? v : nullptr;
  }
  void str(std::string_view key, std::optional<std::string>& out) {
    if (const Json* v = get(key)) {
      if (!v->is_string()) return fail(key, *v, "string");
      out = v->get<std::string>();
    }
  }
  void boolean(std::string_view key, std::optional<bool>& out) {
    if (const Json* v = get(key)) {
      if (!v->is_boolean()) return fail(key, *v, "bool");
      out = v->get<bool>();
    }
  }
  void integer(std::string_view key, std::optional<int64_t>& out) {
    if (const Json* v = get(key)) {
      if (v->is_number_integer()) {
        out = v->get<int64_t>();
      } else if (v->is_number_float()) {
        double d = v->get<double>();
        if (d != static_cast<double>(static_cast<int64_t>(d))) return fail(key, *v, "int");
        out = static_cast<int64_t>(d);
      } else {
        return fail(key, *v, "int");
      }
    }
  }
  void fail(std::string_view key, const Json& got, std::string_view want) {
    if (!err) err = typeError(prefix_ + std::string(key), got, want);
  }
  std::optional<base::Error> err;

 private:
  base::FieldReader fr_;
  std::string prefix_;
};

base::Result<SettingsPatch> parsePatch(const Json& body) {
  SettingsPatch p;
  if (body.is_null()) return p;
  if (!body.is_object()) return base::Fail(base::Errorf("json: cannot unmarshal {} into Go value of type server.settingsPatch",
                                                        base::JsonTypeName(body)));
  PatchReader rd(body, "");
  rd.str("siteBase", p.siteBase);
  rd.str("worksDir", p.worksDir);
  rd.str("theme", p.theme);
  rd.boolean("autoSyncResources", p.autoSyncResources);
  rd.boolean("keepSiteGenerationsPrivate", p.keepSiteGenerationsPrivate);
  rd.boolean("telemetryDisabled", p.telemetryDisabled);
  rd.boolean("telemetryEnabled", p.telemetryEnabled);
  rd.str("autoUpdateMode", p.autoUpdateMode);
  rd.boolean("autoCheckUpdate", p.autoCheckUpdate);
  rd.integer("costLimitCents", p.costLimitCents);
  rd.str("defaultModel", p.defaultModel);
  rd.str("defaultTextModel", p.defaultTextModel);
  rd.str("defaultVisionModel", p.defaultVisionModel);
  if (const Json* sm = rd.get("sceneModels")) {
    if (!sm->is_object()) {
      rd.fail("sceneModels", *sm, "map[string]string");
    } else {
      std::map<std::string, std::string> m;
      for (auto it = sm->begin(); it != sm->end(); ++it) {
        if (it.value().is_null()) {
          m[it.key()] = "";
        } else if (!it.value().is_string()) {
          rd.fail("sceneModels", it.value(), "string");
        } else {
          m[it.key()] = it.value().get<std::string>();
        }
      }
      p.sceneModels = std::move(m);
    }
  }
  rd.str("quickShotHotkey", p.quickShotHotkey);
  rd.boolean("quickShotEnabled", p.quickShotEnabled);
  rd.boolean("minimizeToTray", p.minimizeToTray);
  rd.boolean("launchAtLogin", p.launchAtLogin);
  rd.str("preferredMarketMirror", p.preferredMarketMirror);
  rd.str("lastRecipeId", p.lastRecipeId);
  rd.boolean("onboarded", p.onboarded);
  rd.boolean("acceptPrivacyConsent", p.acceptPrivacyConsent);
  rd.boolean("autoShareOnboarded", p.autoShareOnboarded);
  if (const Json* as = rd.get("autoShare")) {
    if (!as->is_object()) {
      rd.fail("autoShare", *as, "server.autoSharePatch");
    } else {
      AutoSharePatch ap;
      PatchReader ar(*as, "autoShare.");
      auto cat = [&](std::string_view key, std::optional<CategoryPatch>& out) {
        const Json* c = ar.get(key);
        if (!c) return;
        if (!c->is_object()) return ar.fail(key, *c, "server.autoShareCategoryPatch");
        PatchReader cr(*c, "autoShare." + std::string(key) + ".");
        CategoryPatch cp;
        cr.boolean("enabled", cp.enabled);
        cr.integer("defaultPrice", cp.defaultPrice);
        if (cr.err && !ar.err) ar.err = cr.err;
        out = cp;
      };
      cat("works", ap.works);
      cat("inspirations", ap.inspirations);
      cat("styles", ap.styles);
      cat("layouts", ap.layouts);
      if (ar.err && !rd.err) rd.err = ar.err;
      p.autoShare = ap;
    }
  }
  if (rd.err) return base::Fail(*rd.err);
  return p;
}

base::Status checkPrices(const AutoSharePatch& a) {
  auto price = [](const std::optional<CategoryPatch>& c) -> std::optional<int64_t> {
    return c ? c->defaultPrice : std::nullopt;
  };
  if (auto v = price(a.works)) {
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

std::string trimRightSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// The settings as the read answer carries them, kept while settings.json stays the same file.
// Every change of the settings rewrites that file (a new file renamed into place) before it
// becomes current, so its identity, size and modification time tell whether the copy is fresh.
struct SettingsView {
  bool valid = false;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  struct timespec mtime {};
  settings::Settings value;
  std::string encoded;  // JSON text of value
};

std::mutex g_viewMu;
SettingsView g_view;

bool fileStamp(struct stat* st) { return ::stat(appdir::Settings().c_str(), st) == 0; }

bool sameStamp(const SettingsView& v, const struct stat& st) {
  return v.valid && v.dev == st.st_dev && v.ino == st.st_ino && v.size == st.st_size &&
         v.mtime.tv_sec == st.st_mtim.tv_sec && v.mtime.tv_nsec == st.st_mtim.tv_nsec;
}

// The current settings and their JSON text.
std::pair<settings::Settings, std::string> currentSettingsView() {
  struct stat before {};
  bool stamped = fileStamp(&before);
  if (stamped) {
    std::lock_guard<std::mutex> l(g_viewMu);
    if (sameStamp(g_view, before)) return {g_view.value, g_view.encoded};
  }
  settings::Settings cur = settings::Get();
  std::string encoded = base::Marshal(settings::ToJson(cur));
  struct stat after {};
  // Keep it only when no change slipped in while it was read.
  if (stamped && fileStamp(&after) && after.st_ino == before.st_ino && after.st_mtim.tv_nsec == before.st_mtim.tv_nsec &&
      after.st_mtim.tv_sec == before.st_mtim.tv_sec && after.st_size == before.st_size) {
    std::lock_guard<std::mutex> l(g_viewMu);
    g_view = SettingsView{true, after.st_dev, after.st_ino, after.st_size, after.st_mtim, cur, encoded};
  }
  return {std::move(cur), std::move(encoded)};
}

}  // namespace

HandlerResult getSettings(Server& s, http::ResponseWriter&, http::Request&) {
  // EnsureClipToken reads the settings itself; one read is enough when a token exists.
  auto [cur, encoded] = currentSettingsView();
  std::string clip(base::TrimSpace(cur.clipToken));
  if (clip.empty()) {
    clip = settings::EnsureClipToken();
    std::tie(cur, encoded) = currentSettingsView();
  }
  Json providers = Json::array();
  if (cur.providers) {
    for (const auto& p : *cur.providers) {
      Json v = settings::ToJson(p);
      auto key = secrets::Get("provider:" + p.id);
      v["hasKey"] = key.has_value() && !key->empty();
      providers.push_back(std::move(v));
    }
  }
  auto [dir, exists] = s.hooks.EnsureClipperExtension();
  Json out = Json::object();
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
  Json body;
  VTRY(decode(r, body));
  auto parsed = parsePatch(body);
  if (!parsed) return base::Fail(apiError(400, "请求格式错误：" + parsed.error().message()));
  const SettingsPatch& req = *parsed;
  if (req.autoShare) {
    if (auto st = checkPrices(*req.autoShare); !st) return base::Fail(apiError(400, st.error().message()));
  }

  // Recorded by the change for the steps after it.
  bool rehotkey = false;
  std::string hotkeyText;
  std::vector<std::string> switchedOn, switchedOff;
  std::optional<bool> autostartBefore;  // set when start at login was switched
  std::string createdWorksDir;         // a works folder this change created

  auto change = [&](settings::Settings& c) -> base::Status {
    rehotkey = false;
    switchedOn.clear();
    switchedOff.clear();
    autostartBefore.reset();
    createdWorksDir.clear();

    if (req.siteBase) c.siteBase = trimRightSlashes(std::string(base::TrimSpace(*req.siteBase)));
    if (req.worksDir && !base::TrimSpace(*req.worksDir).empty()) {
      auto resolved = works::resolveDirPath(*req.worksDir);
      if (!resolved) return base::Fail(base::Error::Prefix("作品目录无效：", resolved.error()));
      std::error_code ec;
      bool existed = std::filesystem::exists(*resolved, ec);
      if (auto st = works::ensureDirWritable(*resolved); !st) {
        return base::Fail(base::Error::Prefix("作品目录不可写：", st.error()));
      }
      if (!existed) createdWorksDir = *resolved;
      std::string current = c.worksDir;
      if (!base::TrimSpace(current).empty() && !works::sameCleanPath(current, *resolved) &&
          works::scanDirUsage(current).hasContent) {
        bool listed = false;
        for (const auto& d : c.legacyWorksDirs) listed = listed || works::sameCleanPath(d, current);
        if (!listed) c.legacyWorksDirs.push_back(current);
      }
      c.worksDir = *resolved;
      c.legacyWorksDirs = works::removeDirFromList(c.legacyWorksDirs, *resolved);
    }
    if (req.theme) c.theme = *req.theme;
    if (req.autoSyncResources) c.autoSyncResources = *req.autoSyncResources;
    if (req.keepSiteGenerationsPrivate) c.keepSiteGenerationsPrivate = *req.keepSiteGenerationsPrivate;
    if (req.telemetryDisabled) c.telemetryDisabled = *req.telemetryDisabled;
    if (req.telemetryEnabled) c.telemetryDisabled = !*req.telemetryEnabled;
    if (req.autoUpdateMode) {
      c.autoUpdateMode = settings::NormalizeAutoUpdateMode(*req.autoUpdateMode, true);
      c.autoCheckUpdate = c.autoUpdateMode != "off";
    } else if (req.autoCheckUpdate) {
      c.autoCheckUpdate = *req.autoCheckUpdate;
      if (*req.autoCheckUpdate) {
        if (c.autoUpdateMode.empty() || c.autoUpdateMode == "off") c.autoUpdateMode = "auto";
      } else {
        c.autoUpdateMode = "off";
      }
    }
    if (req.costLimitCents && *req.costLimitCents >= 0) c.costLimitCents = *req.costLimitCents;
    if (req.defaultModel) c.defaultModel = *req.defaultModel;
    if (req.defaultTextModel) c.defaultTextModel = std::string(base::TrimSpace(*req.defaultTextModel));
    if (req.defaultVisionModel) c.defaultVisionModel = std::string(base::TrimSpace(*req.defaultVisionModel));
    if (req.sceneModels) {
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
    if (req.quickShotHotkey && *req.quickShotHotkey != c.quickShotHotkey) {
      c.quickShotHotkey = *req.quickShotHotkey;
      rehotkey = true;
    }
    if (req.quickShotEnabled) {
      c.quickShotEnabled = *req.quickShotEnabled;
      rehotkey = true;
    }
    if (rehotkey) hotkeyText = c.quickShotEnabled ? c.quickShotHotkey : std::string();
    if (req.minimizeToTray) c.minimizeToTray = *req.minimizeToTray;
    if (req.preferredMarketMirror) {
      std::string m = base::AsciiLower(base::TrimSpace(*req.preferredMarketMirror));
      if (m == "github" || m == "gitee") c.preferredMarketMirror = m;
    }
    if (req.lastRecipeId) c.lastRecipeId = *req.lastRecipeId;
    if (req.onboarded) c.onboarded = *req.onboarded;
    if (req.acceptPrivacyConsent && *req.acceptPrivacyConsent) {
      c.privacyConsentVersion = "2026-11";
      c.privacyConsentAt = base::FormatRFC3339(std::chrono::system_clock::now());
    }
    if (req.autoShareOnboarded) c.autoShareOnboarded = *req.autoShareOnboarded;
    if (req.autoShare) {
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
        if (!createdWorksDir.empty()) {
          std::error_code ec;
          std::filesystem::remove(createdWorksDir, ec);
          createdWorksDir.clear();
        }
        return st;
      }
      autostartBefore = c.launchAtLogin;
      c.launchAtLogin = *req.launchAtLogin;
    }
    return {};
  };

  auto saved = settings::Update(change);
  if (!saved) {
    // The file could not be written (or the change refused): undo what reached the system.
    if (autostartBefore && *autostartBefore != *req.launchAtLogin) (void)s.host()->SetAutoStart(*autostartBefore);
    if (!createdWorksDir.empty()) {
      std::error_code ec;
      std::filesystem::remove(createdWorksDir, ec);  // only removes an empty folder
    }
    return base::Fail(apiError(400, saved.error().message()));
  }

  if (rehotkey) (void)s.host()->SetHotkey(hotkeyText);
  if (req.autoUpdateMode || req.autoCheckUpdate || (req.acceptPrivacyConsent && *req.acceptPrivacyConsent)) {
    s.hooks.SyncUpdateMode(saved->HasPrivacyConsent());
  }
  s.Emit("settings", settings::ToJson(*saved));
  if (req.autoShare) {
    if (!switchedOff.empty()) s.hooks.CancelPendingAutoShareByKinds(switchedOff);
    if (!switchedOn.empty()) s.hooks.ScanHistoricalAutoShare(switchedOn);
    if (switchedOff.empty() && switchedOn.empty()) s.hooks.EmitAutoShareSnapshot();
  }
  return getSettings(s, w, r);
}

}  // namespace velmora::server
