/*
 * Runs the plugin routes: listing, switching, removal, host actions called by plugins, and the
 * serving of plugin files. Built-in plugins are registered by RegisterBuiltins and live in
 * s.Plugins; community ones are read from the plugin folder through a registry object made for
 * each use. Settings hold the switches of both, so a change is stored first, then reconciled into
 * the runtime, synced to the DSH sidecar and announced. A plugin's call passes the switch,
 * existence and permission checks of pluginCall before runAction does the work. Frame tokens tie a
 * plugin page to its own files and call route.
 */
#include "server/h_plugins.h"

#include <filesystem>

#include "appdir/appdir.h"
#include "base/strings.h"
#include "plugins/dsh.h"
#include "server/h_dsh.h"
#include "server/h_generate.h"
#include "server/h_mine.h"
#include "server/h_resources.h"
#include "server/h_skills.h"
#include "server/h_works.h"
#include "http/static_file.h"
#include "server/server.h"
#include "settings/settings.h"
#include "skills/manager.h"

namespace velmora::server {

namespace {

// Sent with the files servePluginFile serves. connect-src 'none' stops fetch and XHR from the
// page, and a sandbox without allow-same-origin gives it an opaque origin, which keeps it out of
// the workbench's storage and DOM. Adding allow-same-origin would end that separation.
constexpr const char* kFileCSP =
    "default-src 'self' 'unsafe-inline' data: blob:; connect-src 'none'; frame-ancestors 'self'; sandbox allow-scripts";

// Made anew on each call from the runtime's folder, or from the default plugin folder when there
// is no runtime.
plugins::Registry registry(Server& s) { return plugins::Registry(s.Plugins ? s.Plugins->Dir : appdir::Plugins()); }

// Module "in use" counters: stored documents of the kind that are not soft-deleted.
std::function<base::Result<int64_t>()> docsInUse(Server& s, std::string kind) {
  Server* sp = &s;
  // The count is taken each time the returned function runs, not when it is made. It holds a plain
  // server pointer, so the server must outlive it; without a database the count is 0.
  return [sp, kind]() -> base::Result<int64_t> {
    if (!sp->DB) return int64_t{0};
    auto docs = VTRY(sp->DB->ListDocs(kind, false));
    return static_cast<int64_t>(docs.size());
  };
}

// Brings the runtime in line with the given settings. It has to follow every stored change to
// switches or configs, or the runtime would go on with the old ones.
void reconcile(Server& s, const settings::Settings& cur) {
  if (s.Plugins) s.Plugins->Reconcile(cur.plugins, cur.pluginConfig);
}

// A community record as the front end gets it: enabled own-format plugins carry the token of
// their frames, so no frame ever needs the main token in its address.
Json communityJSON(Server& s, const plugins::Community& c) {
  Json j = base::EncodeJSON(c);
  // A record that is switched off, has an error or is of another kind gets no frameToken member at
  // all.
  if (s.Plugins && c.enabled && c.kind == "velmora" && c.error.empty()) j["frameToken"] = s.Plugins->Frames.For(c.id);
  return j;
}

// The answer of both the list and the patch route. updates and dshStatus are present only with a
// usable snapshot or a DSH bridge, so a client must cope without them.
Json listObject(Server& s) {
  settings::Settings cur = settings::Get();
  Json community = Json::array();
  for (const auto& c : registry(s).List(cur.plugins)) community.push_back(communityJSON(s, c));
  Json out{{"builtin", s.Plugins ? s.Plugins->StatesJSON() : Json::array()},
           {"community", community},
           {"knownPermissions", plugins::KnownPermissionsJSON()}};
  // The last update check, while it is fresh (plugin_market.h drops it on every change).
  if (auto raw = s.getMarketCache("plugin-updates:snapshot", std::chrono::minutes(30))) {
    // A cached text that does not parse to an object is left out without failing the list.
    if (auto snap = base::ParseJSON(*raw); snap && snap->is_object()) out["updates"] = *snap;
  }
  if (s.DSH) out["dshStatus"] = dshStatusJSON(s);
  return out;
}

void emitPlugins(Server& s) { s.Emit("plugins", s.Plugins ? s.Plugins->StatesJSON() : Json::array()); }

// enabled and config are optional so that "not sent" differs from false or an empty config; a
// field not sent leaves its stored value alone.
struct PatchBody {
  std::optional<bool> enabled;
  std::optional<Json> config;
  bool confirmed = false;  // the user agreed to run the plugin's code
};
const base::FieldTable<PatchBody>& JsonTable(const PatchBody*) {
  static const base::FieldTable<PatchBody> t("server.pluginPatchBody", {
      base::Field("enabled", &PatchBody::enabled), base::Field("config", &PatchBody::config),
      base::Field("confirmed", &PatchBody::confirmed)});
  return t;
}

// Go-style first-of-many decode of action args: a failure leaves the record empty.
template <class T>
bool decodeArgs(const Json& args, T& out) {
  // Null args count as success and leave the defaults in place, so an action can be called without
  // arguments.
  if (args.is_null()) return true;
  return static_cast<bool>(base::DecodeJSON(args, out));
}

struct URLArgs {
  std::string url;
};
const base::FieldTable<URLArgs>& JsonTable(const URLArgs*) {
  static const base::FieldTable<URLArgs> t("server.urlArgs", {base::Field("url", &URLArgs::url)});
  return t;
}
// Shared by the clipboard, skill and model actions, each of which reads only the fields it needs.
struct TextArgs {
  std::string text, id, purpose, capability;
};
const base::FieldTable<TextArgs>& JsonTable(const TextArgs*) {
  static const base::FieldTable<TextArgs> t("server.textArgs", {
      base::Field("text", &TextArgs::text).Lenient(), base::Field("id", &TextArgs::id).Lenient(),
      base::Field("purpose", &TextArgs::purpose).Lenient(), base::Field("capability", &TextArgs::capability).Lenient()});
  return t;
}
struct GalleryArgs {
  std::string kind, id, q, category, source, series, variant, size;
  int64_t limit = 0, offset = 0;
};
const base::FieldTable<GalleryArgs>& JsonTable(const GalleryArgs*) {
  static const base::FieldTable<GalleryArgs> t("server.galleryArgs", {
      base::Field("kind", &GalleryArgs::kind), base::Field("id", &GalleryArgs::id), base::Field("q", &GalleryArgs::q),
      base::Field("category", &GalleryArgs::category), base::Field("source", &GalleryArgs::source),
      base::Field("series", &GalleryArgs::series), base::Field("variant", &GalleryArgs::variant),
      base::Field("size", &GalleryArgs::size), base::Field("limit", &GalleryArgs::limit),
      base::Field("offset", &GalleryArgs::offset)});
  return t;
}

// args stays raw JSON because its shape depends on the action; runAction decodes it once the
// action is known.
struct CallBody {
  std::string action;
  Json args;
};
const base::FieldTable<CallBody>& JsonTable(const CallBody*) {
  static const base::FieldTable<CallBody> t("server.pluginCallBody", {
      base::Field("action", &CallBody::action), base::Field("args", &CallBody::args)});
  return t;
}

// Which permissions allow which host action (any one suffices; the first is named first).
const std::map<std::string, std::vector<std::string>>& actionPermissions() {
  // Also serves as the list of known actions: pluginCall refuses a name that is no key here, so a
  // new action needs both an entry in this table and a branch in runAction. For example,
  // resources.summary passes with resources:read or with galleries:read alone.
  static const std::map<std::string, std::vector<std::string>> t = {
      {"open.url", {"open:url"}},
      {"clipboard.copyText", {"clipboard"}},
      {"works.list", {"works:read"}},
      {"recipes.list", {"recipes:read"}},
      {"resources.summary", {"resources:read", "galleries:read"}},
      {"skills.list", {"skills:read", "models:text"}},
      {"skills.get", {"skills:read", "models:text"}},
      {"models.list", {"models:text", "models:vision", "models:image", "generate"}},
      {"models.chat", {"models:text", "models:vision"}},
      {"models.quote", {"models:image", "generate"}},
      {"models.generate", {"models:image", "generate"}},
      {"galleries.list", {"galleries:read", "resources:read"}},
      {"galleries.items", {"galleries:read", "resources:read"}},
      {"galleries.item", {"galleries:read", "resources:read"}},
      {"galleries.image", {"galleries:read", "resources:read"}},
      {"galleries.materialize", {"galleries:read", "resources:read"}},
      {"galleries.register", {"galleries:register"}},
      {"galleries.unregister", {"galleries:register"}},
  };
  return t;
}

// Names every permission that would have done: models.quote gives "models:image / generate".
base::Error denied(const std::vector<std::string>& perms) {
  return apiError(403, "插件未声明权限：" + base::Join(perms, " / "), "permission_denied");
}

// Serves both the skills.list action and the host route, so the two give the same items. Disabled
// skills are skipped, and only summary fields are copied.
HandlerResult enabledSkills(Server& s) {
  auto list = skillsManager(s)->List();
  if (!list) return base::Fail(list.error());
  Json items = Json::array();
  for (const auto& k : *list) {
    if (!k.enabled) continue;
    items.push_back(Json{{"id", k.id}, {"name", k.name}, {"description", k.description},
                         {"version", k.version}, {"builtin", k.builtin}, {"source", k.source}});
  }
  return Json{{"items", items}};
}

HandlerResult enabledSkill(Server& s, const std::string& rawID) {
  std::string id(base::TrimSpace(rawID));
  auto k = skillsManager(s)->Get(id);
  // A disabled skill gives the same 404 as an unknown one, so the caller cannot tell the two
  // apart.
  if (!k || !k->enabled) return base::Fail(apiError(404, "未找到已启用的 Skill：" + id));
  return Json{{"skill", skills::ToJson(*k)}};
}

// Host callbacks may be unset. Checking here first gives the page an error that names the feature,
// instead of a call through an empty callback.
template <class F>
base::Status needEnv(const F& fn, const char* what) {
  if (!fn) return base::Fail(plugins::NotAvailable(what));
  return base::Ok();
}

// Runs one host action for plugin c; permissions are checked by the caller.
HandlerResult runAction(Server& s, http::ResponseWriter& w, http::Request& r, const plugins::Community& c,
                        const std::string& action, const Json& args) {
  // s.Plugins is used unchecked because pluginCall has already refused the call when there is no
  // runtime.
  const plugins::HostEnv& env = s.Plugins->Env;
  const base::Context& ctx = r.Context();
  if (action == "open.url") {
    URLArgs a;
    decodeArgs(args, a);
    if (a.url.rfind("https://", 0) != 0 && a.url.rfind("http://", 0) != 0) {
      return base::Fail(apiError(400, "只允许打开 http/https 链接"));
    }
    VTRY(s.host()->OpenURL(a.url));
    return okResult();
  }
  if (action == "clipboard.copyText") {
    TextArgs a;
    decodeArgs(args, a);
    VTRY(s.host()->CopyText(a.text));
    return okResult();
  }
  // These three run the ordinary route handlers on the plugin's own request; args is not passed on
  // to them.
  if (action == "works.list") return works(s, w, r);
  if (action == "recipes.list") return mineList(s, w, r);
  if (action == "resources.summary") return resSummary(s, w, r);
  if (action == "skills.list") return enabledSkills(s);
  if (action == "skills.get") {
    TextArgs a;
    if (!decodeArgs(args, a) || base::TrimSpace(a.id).empty()) return base::Fail(apiError(400, "缺少 skill id"));
    return enabledSkill(s, a.id);
  }
  if (action == "models.list") {
    TextArgs a;
    // Undecodable args are treated as none; the reset clears whatever was filled in before the
    // failure.
    if (!decodeArgs(args, a)) a = TextArgs{};
    VTRY(needEnv(env.modelsSummary, "模型列表"));
    return VTRY(env.modelsSummary(ctx, a.purpose));
  }
  if (action == "models.chat") {
    // Null is let through and becomes an empty object for the host below; an array, string or
    // number is refused.
    if (!args.is_null() && !args.is_object()) return base::Fail(apiError(400, "对话参数无效"));
    TextArgs a;
    if (!decodeArgs(args, a)) return base::Fail(apiError(400, "对话参数无效"));
    // The permission table admits models:text alone to models.chat, so a vision request needs this
    // second check. " Vision " counts too, as the capability is trimmed and compared without
    // regard to case.
    if (base::EqualFold(base::TrimSpace(a.capability), "vision") && !c.Has("models:vision")) return base::Fail(denied({"models:vision"}));
    VTRY(needEnv(env.executeChat, "宿主 AI 对话"));
    // The host gets the full args; the decoded record was needed only for the capability check
    // above.
    return VTRY(env.executeChat(ctx, args.is_object() ? args : Json::object()));
  }
  // Args that are not an object are passed on as null here, whereas models.generate refuses them.
  if (action == "models.quote") return invokeLocalJSON(s, ctx, quote, args.is_object() ? args : Json(nullptr));
  if (action == "models.generate") {
    if (!args.is_object()) return base::Fail(apiError(400, "生图参数无效"));
    Json body = args;
    // A mode sent by the plugin is kept; only a missing one is filled in. The change is made on a
    // copy because args is const.
    if (!body.contains("mode")) body["mode"] = "plugin";
    return invokeLocalJSON(s, ctx, generate, body);
  }
  if (action.rfind("galleries.", 0) == 0) {
    GalleryArgs g;
    // The result is kept for later instead of acted on at once: galleries.list needs no args and
    // galleries.register reads the raw object, so only the actions after the check on ok depend on
    // a valid record.
    bool ok = decodeArgs(args, g);
    if (action == "galleries.list") {
      VTRY(needEnv(env.galleriesList, "画廊"));
      return Json{{"galleries", env.galleriesList()}};
    }
    if (action == "galleries.register") {
      if (!args.is_object()) return base::Fail(apiError(400, "画廊注册参数无效"));
      VTRY(needEnv(env.galleryRegister, "画廊注册"));
      // Owner and image root come from the calling plugin, never from the page's arguments.
      if (auto st = env.galleryRegister(args, c.id, c.dir); !st) return base::Fail(apiError(400, "", st.error()));
      return okResult();
    }
    if (!ok) return base::Fail(apiError(400, "参数无效"));
    if (action == "galleries.items") {
      VTRY(needEnv(env.galleryItems, "画廊"));
      auto res = env.galleryItems(plugins::GalleryQuery{g.kind, g.q, g.category, g.source, g.series, g.limit, g.offset});
      if (!res) return base::Fail(apiError(404, "找不到画廊 " + g.kind));
      // Missing items or total become an empty array and 0, so the page finds both members in a
      // successful answer.
      Json out{{"kind", g.kind}, {"items", res->value("items", Json::array())}, {"total", res->value("total", 0)}};
      return out;
    }
    if (action == "galleries.item") {
      VTRY(needEnv(env.galleryItem, "画廊"));
      auto item = env.galleryItem(g.kind, g.id);
      if (!item) return base::Fail(apiError(404, "找不到画廊资源 " + g.kind + "/" + g.id));
      return Json{{"item", *item}};
    }
    if (action == "galleries.image") {
      VTRY(needEnv(env.galleryImage, "画廊图片"));
      return VTRY(env.galleryImage(ctx, g.kind, g.id, g.variant, g.size));
    }
    if (action == "galleries.materialize") {
      VTRY(needEnv(env.galleryMaterialize, "画廊图片"));
      Json out = VTRY(env.galleryMaterialize(ctx, g.kind, g.id, g.variant));
      if (out.is_object()) out.erase("path");  // no local file path reaches the page
      return out;
    }
    if (action == "galleries.unregister") {
      // The gallery may be named by either field, kind first: kind " art " with id "x" gives
      // "art", while a blank kind with id "x" gives "x".
      std::string id(base::TrimSpace(g.kind));
      if (id.empty()) id = std::string(base::TrimSpace(g.id));
      if (id.empty()) return base::Fail(apiError(400, "缺少画廊标识"));
      VTRY(needEnv(env.galleryUnregister, "画廊注册"));
      // The caller's own id is passed as the owner, and a false result is reported as a gallery
      // this plugin has not registered.
      if (!env.galleryUnregister(id, c.id)) return base::Fail(apiError(404, "未找到当前插件注册的画廊 " + id));
      return okResult();
    }
  }
  // Reached only by an action that has a permission entry but no branch above, since pluginCall
  // turns away names outside the table.
  return base::Fail(apiError(400, "未知插件动作：" + action));
}

// Keeps the dot and the letter case: "docs/a.HTML" gives ".HTML". A dot before the last slash
// belongs to a folder, so "a.b/readme" gives an empty string.
std::string extensionOf(std::string_view name) {
  size_t slash = name.find_last_of("/\\");
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return {};
  return std::string(name.substr(dot));
}

}  // namespace

void RegisterBuiltins(Server& s) {
  // A runtime set earlier is kept; otherwise one is made here, so s.Plugins is set from this line
  // on.
  if (!s.Plugins) s.Plugins = std::make_shared<plugins::Runtime>(appdir::Plugins());
  plugins::Manifest canvas;
  canvas.id = "canvas";
  canvas.name = "参数与自由画布";
  canvas.desc = "自由画布、节点组合工作流、模板与助手搭建";
  canvas.api = "^1";
  canvas.provides = {"canvas"};
  canvas.pages = {"canvas"};
  canvas.inUse = docsInUse(s, "canvas");
  s.Plugins->Register(std::move(canvas));
  plugins::Manifest article;
  article.id = "article";
  article.name = "文章到图文";
  article.desc = "导入文章、规划封面与正文配图位、批量生成与导出";
  article.api = "^1";
  article.provides = {"article"};
  article.pages = {"article"};
  article.inUse = docsInUse(s, "article");
  s.Plugins->Register(std::move(article));
  // Comes last because the stored switches and configs are meant for the manifests registered
  // above.
  reconcile(s, settings::Get());
}

Json communityProviders(Server& s) {
  // Without a runtime the answer is empty, whatever the plugin folder holds.
  if (!s.Plugins) return Json::array();
  return plugins::CommunityProviders(registry(s).List(settings::Get().plugins));
}

// Cuts the token out of a frame path without checking it: "/files/plugin/abc/~t/T1/index.html"
// gives "T1". The result is empty for another prefix, for a path without "~t/" after the id, or
// when no slash follows the token.
std::string pathFrameToken(std::string_view path) {
  constexpr std::string_view kPrefix = "/files/plugin/";
  if (path.substr(0, kPrefix.size()) != kPrefix) return {};
  path.remove_prefix(kPrefix.size());
  size_t slash = path.find('/');
  if (slash == std::string_view::npos || path.substr(slash + 1, 3) != "~t/") return {};
  // Skips the slash after the id plus the three characters of "~t/".
  path.remove_prefix(slash + 4);
  size_t end = path.find('/');
  if (end == std::string_view::npos) return {};
  return std::string(path.substr(0, end));
}

// Returns the plugin's id if its frame token covers this request, or an empty string if not. A
// token covers reading the plugin's own files and posting to its own call route, nothing else.
std::string pluginFrameScope(Server& s, const http::Request& r, const std::string& token) {
  if (!s.Plugins || token.empty()) return {};
  std::string id = s.Plugins->Frames.Owner(token);
  if (id.empty()) return {};
  bool read = r.method == "GET" || r.method == "HEAD";
  // The slash after the id matters: without it, a token of plugin "a" would also match the files
  // of plugin "ab".
  if (read && r.path.rfind("/files/plugin/" + id + "/", 0) == 0) return id;
  if (r.method == "POST" && r.path == "/api/plugins/" + id + "/call") return id;
  return {};
}

HandlerResult pluginList(Server& s, http::ResponseWriter&, http::Request&) { return listObject(s); }

// Checks come first, then the stored change, the runtime, the sidecar and the event. A refusal
// before the settings update leaves the switches and configs as they were; the sidecar can only
// fail afterwards, so that case has to be undone.
HandlerResult pluginPatch(Server& s, http::ResponseWriter&, http::Request& r) {
  PatchBody body;
  VTRY(decodeInto(r, body));
  const std::string id = r.PathValue("id");
  const bool community = id.rfind("community:", 0) == 0;
  // "community:" is ten characters long, so "community:foo" gives "foo". The settings use the full
  // id as key, while the registry and the gallery owner use the short one.
  const std::string pluginID = community ? id.substr(10) : "";
  // Filled only on the built-in branch, so a config sent for a community plugin is not stored.
  std::optional<Json> cleaned;
  if (community) {
    if (body.enabled.value_or(false)) {
      auto c = registry(s).Get(pluginID);
      if (c && c->dsh && c->dsh->compat == "unsupported") {
        return base::Fail(apiError(400, "该 DSH 插件暂不支持在Velmora中直接运行：" + base::Join(c->dsh->compatReasons, "；")));
      }
      // A DSH plugin runs its code with full access: it is switched on only after the user said
      // so, and that answer is kept with the plugin.
      if (c && c->kind == "dsh" && !registry(s).Trusted(pluginID)) {
        // The client is expected to ask the user and send the patch again with confirmed set to
        // true. While the registry reports the plugin as trusted, this question is not asked.
        if (!body.confirmed) {
          return base::Fail(apiError(409, "启用该插件会在本机以完整权限运行它的代码，请先确认", "needs_confirmation"));
        }
        if (auto st = registry(s).RecordTrust(pluginID); !st) return base::Fail(apiError(500, "", st.error()));
      }
    }
  } else {
    if (body.enabled && !*body.enabled && s.Plugins) {
      // The lock reflects the store now, not the store at the last change.
      reconcile(s, settings::Get());
      if (auto st = s.Plugins->CanDisable(id); !st) return base::Fail(apiError(409, "", st.error(), "conflict"));
    }
    if (body.config) {
      if (!s.Plugins) return base::Fail(apiError(400, "没有插件 " + id));
      auto v = s.Plugins->ValidateConfig(id, *body.config);
      if (!v) return base::Fail(apiError(400, "", v.error()));
      // The validated form is what gets stored, not the config as it was sent.
      cleaned = *v;
    }
  }
  // Switch and config change in one update, made on the settings handed to the callback and not on
  // a copy read earlier, so changes saved in between are not overwritten.
  auto cur = settings::Update([&](settings::Settings& st) -> base::Status {
    if (body.enabled) st.plugins[id] = *body.enabled;
    if (cleaned) st.pluginConfig[id] = *cleaned;
    return base::Ok();
  });
  if (!cur) return base::Fail(apiError(500, "", cur.error()));
  // A plugin that is switched off must not leave its registered galleries in the list.
  if (community && body.enabled && !*body.enabled && s.Plugins && s.Plugins->Env.galleryUnregisterByOwner) {
    s.Plugins->Env.galleryUnregisterByOwner(pluginID);
  }
  // Uses the settings returned by the update, so the runtime follows what was just stored.
  reconcile(s, *cur);
  if (community && s.DSH) {
    // If switching on fails here, the switch is set to false and a second sync tells the sidecar;
    // the results of both steps are dropped, as the first error is the one to report. A failed
    // sync after switching off leaves the switch off.
    if (auto st = SyncDSH(s, r.Context()); !st) {
      // An enabling change that the sidecar could not take is taken back.
      if (body.enabled.value_or(false)) {
        (void)settings::Update([&](settings::Settings& next) -> base::Status {
          next.plugins[id] = false;
          return base::Ok();
        });
        (void)SyncDSH(s, r.Context());
      }
      return base::Fail(apiError(400, "", st.error()));
    }
  }
  emitPlugins(s);
  return listObject(s);
}

HandlerResult pluginRemove(Server& s, http::ResponseWriter&, http::Request& r) {
  const std::string id = r.PathValue("id");
  // The plugin itself goes first, and a failure here leaves everything else untouched. The steps
  // after it clear what still refers to the plugin: the update snapshot, its galleries, its switch
  // and the sidecar's view.
  if (auto st = registry(s).Remove(id); !st) return base::Fail(apiError(400, "", st.error()));
  s.dropMarketCache("plugin-updates:snapshot");
  if (s.Plugins && s.Plugins->Env.galleryUnregisterByOwner) s.Plugins->Env.galleryUnregisterByOwner(id);
  (void)settings::Update([&](settings::Settings& st) -> base::Status {
    // The id in this route is the bare one; EnabledKey turns it into the key under which the
    // switch is stored.
    st.plugins.erase(plugins::EnabledKey(id));
    return base::Ok();
  });
  (void)SyncDSH(s, r.Context());
  emitPlugins(s);
  return okResult();
}

// Refuses in a fixed order: switched off 403, not found 404, unknown action 400, missing
// permission 403. runAction relies on these checks and does not repeat them.
HandlerResult pluginCall(Server& s, http::ResponseWriter& w, http::Request& r) {
  const std::string id = r.PathValue("id");
  settings::Settings cur = settings::Get();
  auto on = cur.plugins.find(plugins::EnabledKey(id));
  // A plugin with no stored switch counts as off.
  if (on == cur.plugins.end() || !on->second || !s.Plugins) return base::Fail(apiError(403, "插件未启用", "plugin_disabled"));
  auto c = registry(s).Get(id);
  if (!c) return base::Fail(apiError(404, "", c.error()));
  CallBody body;
  VTRY(decodeInto(r, body));
  auto perms = actionPermissions().find(body.action);
  if (perms == actionPermissions().end()) return base::Fail(apiError(400, "未知插件动作：" + body.action));
  bool allowed = false;
  // Permissions are taken from the installed plugin's record, not from the request.
  for (const auto& p : perms->second) allowed = allowed || c->Has(p);
  if (!allowed) return base::Fail(denied(perms->second));
  return runAction(s, w, r, *c, body.action, body.args);
}

namespace {

void servePluginFile(Server& s, http::ResponseWriter& w, http::Request& r, const std::string& id, const std::string& rel) {
  bool enabled = false;
  // Goes by the enabled flag of the registry's list instead of the raw setting, and reads it on
  // each request, so files stop being served as soon as the plugin is off.
  for (const auto& c : registry(s).List(settings::Get().plugins)) enabled = enabled || (c.id == id && c.enabled);
  if (!enabled) {
    http::Error(w, "plugin disabled", 403);
    return;
  }
  auto file = registry(s).FilePath(id, rel);
  if (!file) {
    http::Error(w, "404 page not found", 404);
    return;
  }
  w.Header().Set("Content-Security-Policy", kFileCSP);
  // The type is set here for ".html" in any letter case, to fix the charset; for other files it is
  // left to ServeFile.
  if (base::EqualFold(extensionOf(rel), ".html")) w.Header().Set("Content-Type", "text/html; charset=utf-8");
  http::ServeFile(w, r, *file);
}

}  // namespace

HandlerResult pluginFile(Server& s, http::ResponseWriter& w, http::Request& r) {
  const std::string id = r.PathValue("id");
  const std::string prefix = "/files/plugin/" + id + "/";
  // The rest of the path is the file name: with id "abc", "/files/plugin/abc/js/a.js" gives
  // "js/a.js". A path that ends at the prefix gives an empty name.
  servePluginFile(s, w, r, id, r.path.size() > prefix.size() ? r.path.substr(prefix.size()) : "");
  return std::nullopt;
}

HandlerResult pluginFrameFile(Server& s, http::ResponseWriter& w, http::Request& r) {
  const std::string id = r.PathValue("id");
  const std::string token = r.PathValue("token");
  // The token must belong to the plugin named in the path, so one plugin's token does not open
  // another's files.
  if (!s.Plugins || s.Plugins->Frames.Owner(token) != id) {
    http::Error(w, "forbidden", 403);
    return std::nullopt;
  }
  // The token is part of the prefix, so relative links inside the page keep it and pass the same
  // check.
  const std::string prefix = "/files/plugin/" + id + "/~t/" + token + "/";
  // The frame's origin is opaque, so module scripts, fonts and crossorigin styles of the page are
  // cross-origin requests; the token in the path is what guards them, not the origin.
  w.Header().Set("Access-Control-Allow-Origin", "*");
  servePluginFile(s, w, r, id, r.path.size() > prefix.size() ? r.path.substr(prefix.size()) : "");
  return std::nullopt;
}

HandlerResult dshClientFile(Server& s, http::ResponseWriter& w, http::Request& r) {
  std::string id(base::TrimSpace(r.PathValue("id")));
  // Stays unset when the id is not listed or is not of the "dsh" kind; such a request ends in the
  // 404 below, not in the 403.
  std::optional<plugins::Community> c;
  for (auto& p : registry(s).List(settings::Get().plugins)) {
    if (p.id == id && p.kind == "dsh") c = std::move(p);
  }
  // The client script runs with the workbench's token: only for a plugin switched on whose code
  // the user confirmed (List switches off any other).
  if (c && (!c->enabled || !c->confirmed)) {
    http::Error(w, "plugin disabled", 403);
    return std::nullopt;
  }
  std::optional<std::string> file;
  // The file is the client entry recorded for the plugin; the request supplies only the id and
  // cannot pick another path.
  if (c && c->dsh && !c->dsh->clientEntry.empty()) file = registry(s).FilePath(id, c->dsh->clientEntry);
  if (!file) {
    http::Error(w, "404 page not found", 404);
    return std::nullopt;
  }
  w.Header().Set("Content-Type", "application/javascript; charset=utf-8");
  // Keeps the browser from reusing a stored copy, so each load passes the checks above again.
  w.Header().Set("Cache-Control", "no-store");
  http::ServeFile(w, r, *file);
  return std::nullopt;
}

HandlerResult pluginDSHDiscover(Server& s, http::ResponseWriter&, http::Request&) {
  Json items = Json::array();
  for (const auto& it : plugins::DiscoverDSHProfile(registry(s).List(settings::Get().plugins))) items.push_back(base::EncodeJSON(it));
  return Json{{"items", items}};
}

HandlerResult pluginDSHStatus(Server& s, http::ResponseWriter&, http::Request&) { return dshStatusJSON(s); }

HandlerResult hostSkillsList(Server& s, http::ResponseWriter&, http::Request&) { return enabledSkills(s); }

HandlerResult hostSkillGet(Server& s, http::ResponseWriter&, http::Request& r) { return enabledSkill(s, r.PathValue("id")); }

HandlerResult hostPickDirectory(Server& s, http::ResponseWriter&, http::Request&) {
  auto path = s.host()->PickDirectory();
  // An unavailable picker gives 503, any other failure 400.
  if (!path) return base::Fail(apiError(path.error().Is(base::ErrorKind::kUnavailable) ? 503 : 400, path.error().message()));
  return Json{{"path", *path}};
}

HandlerResult hostGalleryRegister(Server& s, http::ResponseWriter&, http::Request& r) {
  Json body;
  VTRY(decode(r, body));
  Json reg;
  // Takes two shapes: the gallery wrapped as {"gallery": {"id": "g1"}, "owner": "p"}, or the
  // gallery as the body itself. The wrapped form counts only with a non-empty string id; otherwise
  // the whole body is taken as the gallery and the id check below decides.
  if (body.is_object() && body.contains("gallery") && body["gallery"].is_object() && body["gallery"].value("id", Json("")).is_string() &&
      !body["gallery"].value("id", std::string()).empty()) {
    reg = body["gallery"];
  } else if (body.is_object()) {
    reg = body;
  } else {
    return base::Fail(apiError(400, "画廊注册参数无效"));
  }
  auto idv = reg.find("id");
  if (idv == reg.end() || !idv->is_string() || idv->get<std::string>().empty()) return base::Fail(apiError(400, "缺少 gallery.id"));
  // owner and imageRoot are read from the top level of the body in both shapes. A value that is
  // not a string counts as not given.
  std::string owner = body.contains("owner") && body["owner"].is_string() ? std::string(base::TrimSpace(body["owner"].get<std::string>())) : "";
  std::string root = body.contains("imageRoot") && body["imageRoot"].is_string() ? std::string(base::TrimSpace(body["imageRoot"].get<std::string>())) : "";
  if (!owner.empty() && s.Plugins) {
    // A gallery of an installed plugin resolves its images inside that plugin's folder only.
    if (auto c = registry(s).Get(owner); c && !c->dir.empty()) {
      // Both paths are resolved before they are compared. With the plugin in /p/a, a root of
      // /p/a/img is kept, while /p/b or an empty root becomes /p/a.
      if (root.empty() || !base::IsWithinOrEqual(base::Resolve(c->dir), base::Resolve(root))) root = c->dir;
    }
  }
  if (!s.Plugins || !s.Plugins->Env.galleryRegister) return base::Fail(plugins::NotAvailable("画廊注册"));
  if (auto st = s.Plugins->Env.galleryRegister(reg, owner, root); !st) return base::Fail(apiError(400, "", st.error()));
  return okResult();
}

HandlerResult hostGalleryUnregister(Server& s, http::ResponseWriter&, http::Request& r) {
  std::string kind(base::TrimSpace(r.PathValue("kind")));
  std::string owner(base::TrimSpace(r.Query("owner")));
  // The outcome is not reported: the route answers ok even when no such gallery existed or there
  // is no runtime, unlike the galleries.unregister action, which gives 404.
  if (s.Plugins && s.Plugins->Env.galleryUnregister) s.Plugins->Env.galleryUnregister(kind, owner);
  return okResult();
}

}  // namespace velmora::server
