/*
 * Serves the skill store over HTTP by turning requests into calls on the one skills::Manager that
 * skillsManager(s) hands out, and its results into JSON. Handlers with a JSON body decode it into
 * a small struct through that struct's JsonTable overload before they touch the store. Market
 * sources live in the settings, so the market handlers read skillMarkets from there, change it
 * inside settings::Update and mostly answer through catalogAnswer. Installing, patching, removing
 * or updating a skill also emits a "skills" event, sent only after the store call has succeeded.
 */
#include "server/h_skills.h"

#include "appdir/appdir.h"
#include "base/strings.h"
#include "netutil/http.h"
#include "http/multipart.h"
#include "server/server.h"
#include "base/ids.h"
#include "settings/settings.h"
#include "skills/builtin.h"
#include "skills/discover.h"
#include "skills/market.h"
#include "skills/manager.h"

namespace velmora::server {

namespace {

// One byte more than an upload may hold, so a cut file still measures as too large. A file of
// 16,777,216 bytes passes whole, while a longer one is cut to 16,777,217 bytes and can't be
// mistaken for one of exactly the allowed size.
constexpr size_t kUploadReadCap = kSkillFileBytes + 1;

// A non-blank source decides the install by itself; the other four fields are used only when it is
// blank.
struct InstallBody {
  std::string source, id, name, description, content;
};
// The pointer argument is never read: its type alone picks the overload for the struct being
// decoded. The static table is built on the first call and shared by later ones, as in the other
// JsonTable overloads here.
const base::FieldTable<InstallBody>& JsonTable(const InstallBody*) {
  static const base::FieldTable<InstallBody> t("server.skillInstallRequest", {
      base::Field("source", &InstallBody::source).PathText(),
      base::Field("id", &InstallBody::id),
      base::Field("name", &InstallBody::name),
      base::Field("description", &InstallBody::description),
      base::Field("content", &InstallBody::content),
  });
  return t;
}

// The optionals keep an absent field apart from a given one: {"enabled": false} switches the skill
// off, while leaving enabled out doesn't touch its state.
struct PatchBody {
  std::optional<bool> enabled;
  std::optional<std::string> content;
};
const base::FieldTable<PatchBody>& JsonTable(const PatchBody*) {
  static const base::FieldTable<PatchBody> t("server.skillPatchRequest", {
      base::Field("enabled", &PatchBody::enabled),
      base::Field("content", &PatchBody::content),
  });
  return t;
}

struct ImportItem {
  std::string dir, clientId, clientName;
};
const base::FieldTable<ImportItem>& JsonTable(const ImportItem*) {
  static const base::FieldTable<ImportItem> t("server.skillImportItem", {
      base::Field("dir", &ImportItem::dir).PathText(),
      base::Field("clientId", &ImportItem::clientId),
      base::Field("clientName", &ImportItem::clientName),
  });
  return t;
}
struct ImportBody {
  std::vector<ImportItem> items;
};
const base::FieldTable<ImportBody>& JsonTable(const ImportBody*) {
  static const base::FieldTable<ImportBody> t("server.skillImportRequest", {
      base::Field("items", &ImportBody::items),
  });
  return t;
}

// Gives store and settings errors status 400 whatever their cause. Handlers that want another
// status, such as 404 for an unknown skill, build it with apiError instead.
base::Error status400(const base::Error& e) { return userError(400, e); }

// Starts from an explicit array so that an empty list is sent as [] and not as null.
Json skillsJson(const std::vector<skills::Skill>& list) {
  Json a = Json::array();
  for (const auto& s : list) a.push_back(skills::ToJson(s));
  return a;
}

struct SourceBody {
  std::string name, url;
};
const base::FieldTable<SourceBody>& JsonTable(const SourceBody*) {
  static const base::FieldTable<SourceBody> t("server.skillMarketSourceRequest", {
      base::Field("name", &SourceBody::name),
      base::Field("url", &SourceBody::url),
  });
  return t;
}
struct MarketInstallBody {
  std::string id, mirror;
};
const base::FieldTable<MarketInstallBody>& JsonTable(const MarketInstallBody*) {
  static const base::FieldTable<MarketInstallBody> t("server.skillMarketInstallRequest", {
      base::Field("id", &MarketInstallBody::id),
      base::Field("mirror", &MarketInstallBody::mirror),
  });
  return t;
}

// Takes the request's mirror, then the one in the settings, then "gitee", skipping blank values.
// The last entry is a constant, so callers always get a usable name.
std::string preferredMirror(std::string_view given) {
  return base::FirstNonBlankTrimmed({given, settings::Get().preferredMarketMirror, "gitee"});
}

// Lists the market within limit and appends the catalog to head, which carries the fields the
// calling handler wants in its answer. The listing has no error branch here: whatever catalog
// comes back is appended.
Json catalogAnswer(Server& s, const base::Context& ctx, base::Duration limit, const std::string& mirror, bool refresh,
                   Json head) {
  auto [c, cancel] = base::WithTimeout(ctx, limit);
  auto cat = skills::ListMarketSkills(*skillsManager(s), c, settings::Get().skillMarkets, mirror, refresh);
  cancel();
  skills::AppendCatalog(head, cat);
  return head;
}

}  // namespace

// call_once makes concurrent first requests wait for a single construction, so two managers never
// work on the same directory through this function.
std::shared_ptr<skills::Manager> skillsManager(Server& s) {
  std::call_once(s.skillsOnce, [&s] {
    if (s.Skills) return;
    auto dir = std::filesystem::path(appdir::Root()) / "skills";
    // With an error_code a file system failure doesn't throw out of the call_once body; the
    // manager is made either way.
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    auto data = skills::EmbeddedBuiltin();
    skills::ManagerOptions o;
    o.builtinText = data.text;
    o.builtinVersion = data.version;
    auto m = std::make_shared<skills::Manager>(dir, std::move(o));
    (void)m->EnsureBuiltin();
    // Set only after EnsureBuiltin has run. That result is dropped on purpose, so a store is still
    // served when the built-in skill couldn't be written.
    s.Skills = m;
  });
  return s.Skills;
}

HandlerResult skillList(Server& s, http::ResponseWriter&, http::Request&) {
  auto m = skillsManager(s);
  auto list = VTRY(m->List());
  return Json{{"items", skillsJson(list)}, {"dir", m->Dir().string()}};
}

// Accepts an uploaded file or a JSON body, chosen by Content-Type; both branches fill sk and share
// the event and answer at the end.
HandlerResult skillInstall(Server& s, http::ResponseWriter&, http::Request& r) {
  auto m = skillsManager(s);
  skills::Skill sk;
  std::string ct = r.headers.Get("Content-Type");
  // Only the start is compared because the header also carries the boundary, as in
  // "multipart/form-data; boundary=x".
  if (ct.rfind("multipart/form-data", 0) == 0) {
    // Tested before parsing, so an oversized request gets the size message and not a parse error.
    if (r.body_over_limit) return base::Fail(apiError(400, "文件大小超过 16MB 限制"));
    auto parts = http::ParseMultipart(ct, r.body);
    if (!parts) return base::Fail(apiError(400, "", parts.error()));
    auto file = http::FormFile(*parts, "file");
    if (!file) return base::Fail(apiError(400, "请选择要上传的 SKILL.md 或 .zip 文件"));
    std::string_view bytes(file->data);
    if (bytes.size() > kUploadReadCap) bytes = bytes.substr(0, kUploadReadCap);
    // The origin is recorded with the skill call as a prefixed string, for example
    // "upload:notes.zip".
    auto res = m->InstallFromBytes(file->filename, bytes, "upload:" + file->filename);
    if (!res) return base::Fail(status400(res.error()));
    sk = std::move(*res);
  } else {
    InstallBody req;
    VTRY(decodeInto(r, req));
    auto res = !base::TrimSpace(req.source).empty()
                   ? m->InstallFromSource(r.Context(), req.source)
                   : m->InstallInline(req.id, req.name, req.description, req.content, "inline");
    if (!res) return base::Fail(status400(res.error()));
    sk = std::move(*res);
  }
  s.Emit("skills", Json{{"updated", true}, {"id", sk.id}});
  return Json{{"skill", skills::ToJson(sk)}};
}

HandlerResult skillPatch(Server& s, http::ResponseWriter&, http::Request& r) {
  auto m = skillsManager(s);
  std::string id(base::TrimSpace(r.PathValue("id")));
  PatchBody req;
  VTRY(decodeInto(r, req));
  std::optional<skills::Skill> sk;
  // Content goes before enabled. Each call returns the skill as it then stands, so with both
  // fields given sk ends up as the result of SetEnabled.
  if (req.content) {
    auto res = m->UpdateContent(id, *req.content);
    if (!res) return base::Fail(status400(res.error()));
    sk = std::move(*res);
  }
  if (req.enabled) {
    auto res = m->SetEnabled(id, *req.enabled);
    if (!res) return base::Fail(status400(res.error()));
    sk = std::move(*res);
  }
  // Neither field was given, so the current skill is looked up for the answer, and an unknown id
  // gives 404.
  if (!sk) {
    auto res = m->Get(id);
    if (!res) return base::Fail(apiError(404, "", res.error()));
    sk = std::move(*res);
  }
  s.Emit("skills", Json{{"updated", true}, {"id", sk->id}});
  return Json{{"skill", skills::ToJson(*sk)}};
}

HandlerResult skillRemove(Server& s, http::ResponseWriter&, http::Request& r) {
  std::string id(base::TrimSpace(r.PathValue("id")));
  if (auto st = skillsManager(s)->Remove(id); !st) return base::Fail(status400(st.error()));
  s.Emit("skills", Json{{"updated", true}, {"removed", id}});
  return okResult();
}

// Imports each directory on its own: a failure is noted under failed and the loop goes on with the
// next item.
HandlerResult skillImportLocal(Server& s, http::ResponseWriter&, http::Request& r) {
  auto m = skillsManager(s);
  ImportBody req;
  VTRY(decodeInto(r, req));
  if (req.items.empty()) return base::Fail(apiError(400, "请先勾选要导入的 Skill"));
  Json imported = Json::array(), failed = Json::array();
  for (const auto& it : req.items) {
    std::string dir(base::TrimSpace(it.dir));
    // Blank directories are skipped and appear in neither imported nor failed.
    if (dir.empty()) continue;
    std::string client(base::TrimSpace(it.clientId));
    // For directory /a/b this gives "harness:local:/a/b" without a client id, and the trimmed id
    // in place of "local" with one.
    std::string source = "harness:" + (client.empty() ? std::string("local") : client) + ":" + dir;
    auto res = m->InstallFromLocalWithSource(dir, source);
    if (res) imported.push_back(skills::ToJson(*res));
    else failed.push_back(Json{{"dir", dir}, {"error", res.error().message()}});
  }
  // One event covers the whole batch, and none is sent when nothing was imported.
  if (!imported.empty()) s.Emit("skills", Json{{"updated", true}, {"importedCount", imported.size()}});
  auto list = m->List();
  // False only when nothing was imported and something failed: 2 imported with 1 failed is true, 0
  // with 1 is false. If the listing fails, items is empty, but the import results are still
  // reported.
  return Json{{"ok", !imported.empty() || failed.empty()},
              {"imported", imported},
              {"failed", failed},
              {"items", list ? skillsJson(*list) : Json::array()}};
}

HandlerResult skillDiscover(Server& s, http::ResponseWriter&, http::Request& r) {
  std::string extra(base::TrimSpace(r.Query("extraDir")));
  return base::EncodeJSON(skills::DiscoverHarnessSkills(*skillsManager(s), "", extra));
}

HandlerResult skillCheckUpdates(Server& s, http::ResponseWriter&, http::Request& r) {
  auto items = skillsManager(s)->CheckAllUpdates(r.Context());
  s.Emit("skills", Json{{"checked", true}});
  Json a = Json::array();
  for (const auto& it : items) a.push_back(base::EncodeJSON(it));
  return Json{{"items", a}};
}

HandlerResult skillUpdate(Server& s, http::ResponseWriter&, http::Request& r) {
  auto m = skillsManager(s);
  std::string id(base::TrimSpace(r.PathValue("id")));
  // A blank id means the built-in skill.
  if (id.empty()) id = std::string(skills::kBuiltinID);
  // Read before Update, which may replace the version. A failed Get just leaves this empty; Update
  // then decides whether the request fails.
  std::string previous;
  if (auto before = m->Get(id)) previous = before->version;
  auto res = m->Update(r.Context(), id);
  if (!res) return base::Fail(status400(res.error()));
  s.Emit("skills", Json{{"updated", true}, {"changed", res->changed}, {"id", res->skill.id}, {"version", res->skill.version}});
  return Json{{"ok", true},
              {"updated", res->changed},
              {"skill", skills::ToJson(res->skill)},
              {"previousVersion", previous},
              {"version", res->skill.version}};
}

HandlerResult skillMarketList(Server& s, http::ResponseWriter&, http::Request& r) {
  std::string q = r.Query("refresh");
  // "1" and "true" in any letter case force a refresh; other values, such as "yes", don't.
  bool refresh = q == "1" || base::EqualFold(q, "true");
  return catalogAnswer(s, r.Context(), std::chrono::seconds(15), preferredMirror(r.Query("mirror")), refresh,
                       Json{{"ok", true}});
}

// Fetches the index before saving, so an address that can't be read as a market is never stored,
// and the index can supply the title and mirrors.
HandlerResult skillMarketAddSource(Server& s, http::ResponseWriter&, http::Request& r) {
  SourceBody req;
  VTRY(decodeInto(r, req));
  std::string url(base::TrimSpace(req.url));
  if (!market::IsHTTPAddress(url)) return base::Fail(apiError(400, "Skill 市场地址必须以 http:// 或 https:// 开头"));
  auto [ctx, cancel] = base::WithTimeout(r.Context(), std::chrono::seconds(15));
  auto idx = skills::FetchMarketIndex(*skillsManager(s), ctx, url, true);
  cancel();
  if (!idx) return base::Fail(apiError(400, "无法读取 Skill 市场索引：", idx.error()));
  std::string name = base::FirstNonBlankTrimmed({req.name, idx->envelope.title.Label(), "自定义 Skill 市场"});
  std::string id = "sk_mkt_" + base::RandomHex(4);
  settings::MarketSource src;
  src.id = id;
  src.name = name;
  src.url = url;
  src.mirrors = idx->envelope.mirrors;
  src.enabled = true;
  // The lambda edits the settings it is handed and returns AddSource's result, so a refusal comes
  // back in saved and is answered with 400.
  auto saved = settings::Update([&](settings::Settings& st) {
    return market::AddSource(st.skillMarkets, src, "已订阅过该 Skill 市场源：");
  });
  if (!saved) return base::Fail(status400(saved.error()));
  return catalogAnswer(s, r.Context(), std::chrono::seconds(15), preferredMirror(""), false,
                       Json{{"ok", true}, {"id", id}});
}

HandlerResult skillMarketRemoveSource(Server& s, http::ResponseWriter&, http::Request& r) {
  std::string id(base::TrimSpace(r.PathValue("id")));
  if (id.empty()) return base::Fail(apiError(400, "缺少 Skill 市场源 ID"));
  auto saved = settings::Update([&](settings::Settings& st) {
    return market::RemoveSource(st.skillMarkets, id, "官方 Skill 市场源不可删除", "未找到指定的 Skill 市场源");
  });
  if (!saved) return base::Fail(status400(saved.error()));
  return catalogAnswer(s, r.Context(), std::chrono::seconds(12), preferredMirror(""), false, Json{{"ok", true}});
}

HandlerResult skillMarketInstall(Server& s, http::ResponseWriter&, http::Request& r) {
  MarketInstallBody req;
  VTRY(decodeInto(r, req));
  std::string id = skills::SanitizeID(req.id);
  if (id.empty()) return base::Fail(apiError(400, "请选择要安装的 Skill"));
  std::string mirror = preferredMirror(req.mirror);
  // One 45-second budget covers the listing, the install and the second listing. Each way out
  // after this must call cancel.
  auto [ctx, cancel] = base::WithTimeout(r.Context(), std::chrono::seconds(45));
  auto m = skillsManager(s);
  auto cat = skills::ListMarketSkills(*m, ctx, settings::Get().skillMarkets, mirror, false);
  // Points into cat.skills, so cat must stay alive and unchanged until InstallMarketSkill has
  // returned.
  const skills::MarketSkillStatus* entry = nullptr;
  for (const auto& e : cat.skills)
    if (base::EqualFold(e.id, id)) {
      entry = &e;
      break;
    }
  if (!entry) {
    cancel();
    return base::Fail(apiError(404, "Skill 市场中未找到：" + id));
  }
  auto sk = skills::InstallMarketSkill(*m, ctx, mirror, *entry);
  if (!sk) {
    cancel();
    // The skill's name first; the cause is worded by the shared classification.
    return base::Fail(status400(base::Error::Prefix("安装「" + base::FirstNonBlankTrimmed({entry->name, id}) + "」失败：", sk.error())));
  }
  s.Emit("skills", Json{{"updated", true}, {"id", sk->id}});
  // Listed again because cat predates the install and its statuses no longer match the store.
  auto after = skills::ListMarketSkills(*m, ctx, settings::Get().skillMarkets, mirror, false);
  cancel();
  Json out{{"ok", true}, {"skill", skills::ToJson(*sk)}};
  skills::AppendCatalog(out, after);
  return out;
}

void runSkillStartupTask(Server& s, const base::Context& ctx) {
  auto st = settings::Get();
  if (!st.autoSyncResources && !st.autoCheckUpdate) return;
  auto [c, cancel] = base::WithTimeout(ctx, std::chrono::seconds(12));
  auto m = skillsManager(s);
  // The check belongs to the outer else, so a failed sync doesn't fall back to it. Reaching it
  // means autoCheckUpdate is on, given the early return above. Failures in either branch are
  // silent.
  if (st.autoSyncResources) {
    if (auto res = m->Update(c, skills::kBuiltinID); res && res->changed)
      s.Emit("skills", Json{{"updated", true}, {"changed", true}, {"id", res->skill.id}, {"version", res->skill.version}});
  } else if (auto res = m->CheckUpdate(c, skills::kBuiltinID); res && res->updateAvailable) {
    s.Emit("skills", Json{{"checked", true}, {"id", res->id}, {"latestVersion", res->latestVersion}});
  }
  cancel();
}

}  // namespace velmora::server
