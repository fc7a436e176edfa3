/*
 * Each tool function returns a pair, the JSON text the model reads and the trace shown for the
 * call. The usual path is to decode the arguments, stop with a confirmation request if the tool is
 * guarded and the turn is not confirmed, call one hook or store operation, and only after it
 * succeeded send the event or set the changed flag. The execution context is the shared state: its
 * env holds hooks that may be unset, so each is tested before use, and its response collects the
 * flags and the pending action.
 */
#include "chat/manage_tools.h"

#include "base/json_codec.h"
#include "base/strings.h"
#include "settings/settings.h"
#include "skills/manager.h"

namespace velmora::chat {

namespace {

// One record serves install, update and remove. A non-blank source selects an install from there,
// the other fields describe a skill written in the chat, and update and remove read only the id.
struct SkillArgs {
  std::string source, id, name, description, content;
};
// The pointer parameter is never read; its type alone picks the table for the record being
// decoded. The table is built once, on first use.
const base::FieldTable<SkillArgs>& JsonTable(const SkillArgs*) {
  static const base::FieldTable<SkillArgs> t("chat.skillArgs", {
      base::Field("source", &SkillArgs::source),
      base::Field("id", &SkillArgs::id),
      base::Field("name", &SkillArgs::name),
      base::Field("description", &SkillArgs::description),
      base::Field("content", &SkillArgs::content),
  });
  return t;
}

struct QueryArgs {
  std::string query;
};
const base::FieldTable<QueryArgs>& JsonTable(const QueryArgs*) {
  static const base::FieldTable<QueryArgs> t("chat.queryArgs", {base::Field("query", &QueryArgs::query)});
  return t;
}

// marketName wins when source is given too, and sourceId counts only together with marketName.
struct PluginArgs {
  std::string marketName, sourceId, source;
  // Optional, so that a missing value can be told from false: missing means switch on.
  std::optional<bool> enable;
};
const base::FieldTable<PluginArgs>& JsonTable(const PluginArgs*) {
  static const base::FieldTable<PluginArgs> t("chat.pluginArgs", {
      base::Field("marketName", &PluginArgs::marketName),
      base::Field("sourceId", &PluginArgs::sourceId),
      base::Field("source", &PluginArgs::source),
      base::Field("enable", &PluginArgs::enable),
  });
  return t;
}

// Go's json.Unmarshal into a record: the text must be one JSON value of the record's shape.
template <class T>
bool decodeArgs(std::string_view text, T& out) {
  auto j = base::ParseJSON(text);
  if (!j) return false;
  // JSON null succeeds and leaves the record at its defaults, while an array or a number is
  // refused.
  if (j->is_null()) return true;
  if (!j->is_object()) return false;
  return static_cast<bool>(base::DecodeJSON(*j, out));
}

std::string trim(std::string_view s) { return std::string(base::TrimSpace(s)); }

std::shared_ptr<skills::Manager> store(const ExecContext& ec) { return ec.env->skills ? ec.env->skills() : nullptr; }

void emit(const ExecContext& ec, const std::string& type, const Json& data) {
  if (ec.env->emit) ec.env->emit(type, data);
}

Json pluginStates(const ExecContext& ec) { return ec.env->pluginStates ? ec.env->pluginStates() : Json::array(); }

// The model asked for a guarded action: nothing runs; the answer names what would.
std::pair<std::string, ChatToolTrace> askUser(ExecContext& ec, std::string_view tool, const std::string& target,
                                              const Json& arguments) {
  std::string label = chatToolLabel(tool);
  // Keeps the arguments as the JSON text the tool itself decodes. The field holds one action: a
  // second guarded call in the same turn replaces the first.
  ec.response->pendingAction = Json{{"tool", std::string(tool)},
                                    {"label", label},
                                    {"target", target},
                                    {"arguments", base::Marshal(arguments)}};
  std::string msg = "需要用户在对话中确认后才会执行：" + label + " " + target;
  // The trace is not ok because nothing has run; needConfirm in the result tells the model this is
  // a wait and not a failure.
  ChatToolTrace t{std::string(tool), label, "等待你确认：" + label + " " + target, false};
  return {resultText(Json{{"error", msg}, {"needConfirm", true}, {"ok", false}}), t};
}

constexpr const char* kStoreMissing = "Skill 存储不可用";
constexpr const char* kDSHConfirmNote = "DSH 插件会在本机以完整权限运行代码，需在「插件」页确认后启用，已安装但未启用";

Json skillItem(const skills::Skill& s) {
  return Json{{"builtin", s.builtin},         {"description", s.description}, {"enabled", s.enabled},
              {"id", s.id},                   {"latestVersion", s.latestVersion}, {"name", s.name},
              {"source", s.source},           {"updatable", s.updatable},    {"updateAvailable", s.updateAvailable},
              {"version", s.version}};
}

std::string lower(std::string_view s) { return base::ToLower(s); }

// A missing key, a value of another type and a non-object all read as empty, so callers can pass
// hook answers unchecked.
std::string textOf(const Json& obj, const char* key) {
  if (!obj.is_object()) return {};
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Switches a freshly installed community plugin on. A DSH plugin runs its code with full access,
// which only the user's confirmation in the plugins view may allow (a chat turn cannot show it):
// it stays off, and the note says where to switch it on.
std::string enableCommunity(Json& plugin) {
  std::string id = textOf(plugin, "id");
  if (textOf(plugin, "kind") == "dsh") {
    // Tested before the confirmation mark is set, because confirming would not make an unsupported
    // plugin run.
    if (plugin.contains("dsh") && textOf(plugin["dsh"], "compat") == "unsupported") {
      return "该 DSH 插件暂不支持在Velmora中直接运行，已安装但未启用";
    }
    plugin["needsConfirmation"] = true;
    return kDSHConfirmNote;
  }
  (void)settings::Update([&](settings::Settings& s) -> base::Status {
    // The switch is stored under a prefixed key: id "clock" becomes "community:clock".
    s.plugins["community:" + id] = true;
    return base::Ok();
  });
  plugin["enabled"] = true;
  return {};
}

}  // namespace

// The guarded tools below test userConfirmed themselves and do not call this, so a tool that
// becomes guarded has to be named here and stopped there.
bool needsUserConfirmation(std::string_view tool) {
  return tool == "install_skill" || tool == "install_plugin" || tool == "remove_skill";
}

std::pair<std::string, ChatToolTrace> listSkillsTool(ExecContext& ec) {
  const char* name = "list_skills";
  auto m = store(ec);
  if (!m) return toolFailure(name, kStoreMissing);
  auto all = m->List();
  if (!all) return toolFailure(name, all.error().message());
  Json items = Json::array();
  for (const auto& s : *all) items.push_back(skillItem(s));
  return toolSuccess(name, Json{{"items", items}}, "共 " + std::to_string(all->size()) + " 个已安装 Skill");
}

std::pair<std::string, ChatToolTrace> installSkillTool(ExecContext& ec, const base::Context& ctx, std::string_view arguments) {
  const char* name = "install_skill";
  SkillArgs a;
  if (!decodeArgs(arguments, a)) return toolFailure(name, "install_skill 参数无效");
  // A source of blanks counts as none. When both are given, the source wins and the inline fields
  // are ignored.
  bool fromSource = !trim(a.source).empty();
  if (!ec.userConfirmed) {
    // Only the fields that will be used go into the request, so the user confirms exactly what
    // would be installed.
    Json args = fromSource ? Json{{"source", a.source}}
                           : Json{{"id", a.id}, {"name", a.name}, {"description", a.description}, {"content", a.content}};
    std::string target = fromSource ? "来源 " + trim(a.source)
                                    : "自行撰写的「" + base::FirstNonBlankTrimmed({a.name, a.id}) + "」";
    return askUser(ec, name, target, args);
  }
  auto m = store(ec);
  if (!m) return toolFailure(name, kStoreMissing);
  auto s = fromSource ? m->InstallFromSource(ctx, a.source) : m->InstallInline(a.id, a.name, a.description, a.content, "chat");
  if (!s) return toolFailure(name, s.error().message());
  emit(ec, "skills", Json{{"id", s->id}, {"updated", true}});
  ec.response->skillsChanged = true;
  return toolSuccess(name,
                     Json{{"description", s->description}, {"enabled", s->enabled}, {"id", s->id}, {"name", s->name}},
                     "已安装 Skill「" + s->name + "」(" + s->id + ")");
}

// Not a guarded tool: it runs without asking the user, and a missing or blank id means the
// built-in skill, as in the slash command.
std::pair<std::string, ChatToolTrace> updateSkillTool(ExecContext& ec, const base::Context& ctx, std::string_view arguments) {
  const char* name = "update_skill";
  SkillArgs a;
  (void)decodeArgs(arguments, a);
  std::string id = trim(a.id);
  if (id.empty()) id = std::string(skills::kBuiltinID);
  auto m = store(ec);
  if (!m) return toolFailure(name, kStoreMissing);
  auto out = m->Update(ctx, id);
  if (!out) return toolFailure(name, out.error().message());
  const auto& s = out->skill;
  emit(ec, "skills", Json{{"changed", out->changed}, {"id", s.id}, {"updated", true}, {"version", s.version}});
  ec.response->skillsChanged = true;
  std::string summary = out->changed ? "已热更新 Skill「" + s.name + "」至 " + s.version + "（免重启生效）"
                                     : "Skill「" + s.name + "」已是最新版本 " + s.version;
  return toolSuccess(name, Json{{"id", s.id}, {"name", s.name}, {"updated", out->changed}, {"version", s.version}}, summary);
}

std::pair<std::string, ChatToolTrace> removeSkillTool(ExecContext& ec, std::string_view arguments) {
  const char* name = "remove_skill";
  SkillArgs a;
  (void)decodeArgs(arguments, a);
  // The id is used untrimmed in the request, the removal and the event, so the name the user sees
  // is the one removed.
  if (!ec.userConfirmed) return askUser(ec, name, "「" + a.id + "」", Json{{"id", a.id}});
  auto m = store(ec);
  if (!m) return toolFailure(name, kStoreMissing);
  if (auto st = m->Remove(a.id); !st) return toolFailure(name, st.error().message());
  emit(ec, "skills", Json{{"removed", a.id}, {"updated", true}});
  ec.response->skillsChanged = true;
  return toolSuccess(name, Json{{"removed", a.id}}, "已卸载 Skill: " + a.id);
}

std::pair<std::string, ChatToolTrace> listPluginsTool(ExecContext& ec) {
  // The saved settings supply the on/off switches from which the community list is built; without
  // that hook the list is an empty array and the tool still succeeds.
  settings::Settings cur = settings::Get();
  Json community = ec.env->listCommunity ? ec.env->listCommunity(cur.plugins) : Json::array();
  return toolSuccess("list_plugins", Json{{"builtin", pluginStates(ec)}, {"community", community}}, "已获取插件列表");
}

std::pair<std::string, ChatToolTrace> searchMarketPluginsTool(ExecContext& ec, const base::Context& ctx,
                                                              std::string_view arguments) {
  const char* name = "search_market_plugins";
  QueryArgs a;
  (void)decodeArgs(arguments, a);
  if (!ec.env->marketList) return toolFailure(name, "插件市场暂不可用");
  // The market gets no query: its whole list is fetched and filtered here.
  auto answer = ec.env->marketList(ctx);
  if (!answer) return toolFailure(name, answer.error().message());
  Json list = answer->is_object() && answer->contains("plugins") && (*answer)["plugins"].is_array() ? (*answer)["plugins"]
                                                                                                     : Json::array();
  std::string q = lower(base::TrimSpace(a.query));
  // Stays null until the first hit, so a search without hits answers null and not an empty array;
  // readers must accept both.
  Json items = Json(nullptr);
  size_t n = 0;
  for (const auto& p : list) {
    // Counts kept entries, not scanned ones, so a hit far down the list is still found.
    if (n >= 12) break;
    if (!q.empty()) {
      std::vector<std::string> cats;
      if (p.is_object() && p.contains("categories") && p["categories"].is_array()) {
        for (const auto& c : p["categories"]) {
          if (c.is_string()) cats.push_back(c.get<std::string>());
        }
      }
      // The query is searched as one lower-case phrase in the joined fields: "dark theme" misses a
      // text with "theme dark". A blank query skips the test and keeps each entry up to the limit.
      std::string text = lower(textOf(p, "name") + " " + textOf(p, "title") + " " + textOf(p, "description") + " " +
                               base::Join(cats, " "));
      if (!base::Contains(text, q)) continue;
    }
    Json item = Json::object();
    for (const char* k : {"description", "enabled", "installed", "latestVersion", "name", "sourceId", "title"}) {
      item[k] = p.is_object() && p.contains(k) ? p[k] : Json(nullptr);
    }
    if (items.is_null()) items = Json::array();
    items.push_back(std::move(item));
    ++n;
  }
  Json errors = answer->is_object() && answer->contains("errors") ? (*answer)["errors"] : Json(nullptr);
  return toolSuccess(name, Json{{"errors", errors}, {"plugins", items}}, "插件市场匹配到 " + std::to_string(n) + " 个插件");
}

std::pair<std::string, ChatToolTrace> installPluginTool(ExecContext& ec, const base::Context& ctx, std::string_view arguments) {
  const char* name = "install_plugin";
  PluginArgs a;
  if (!decodeArgs(arguments, a)) return toolFailure(name, "install_plugin 参数无效");
  bool enable = a.enable.value_or(true);
  std::string marketName = trim(a.marketName);
  std::string source = trim(a.source);
  // Checked before the confirmation, so the user is never asked about an install without a target.
  if (marketName.empty() && source.empty()) return toolFailure(name, "请提供 marketName 或 source");
  if (!ec.userConfirmed) {
    if (!marketName.empty()) {
      std::string target = "插件市场中的「" + marketName + "」" + (trim(a.sourceId).empty() ? "" : "（源 " + trim(a.sourceId) + "）");
      return askUser(ec, name, target, Json{{"marketName", marketName}, {"sourceId", trim(a.sourceId)}, {"enable", enable}});
    }
    return askUser(ec, name, "来源 " + source, Json{{"source", source}, {"enable", enable}});
  }
  if (!marketName.empty()) {
    if (!ec.env->marketInstall) return toolFailure(name, "插件市场暂不可用");
    // Here enable is passed on to the market hook; the source route below switches the plugin on
    // itself.
    auto r = ec.env->marketInstall(ctx, Json{{"sourceId", trim(a.sourceId)}, {"name", marketName}, {"enable", enable}});
    if (!r) return toolFailure(name, r.error().message());
    ec.response->pluginsChanged = true;
    std::string summary = "已从插件市场安装插件：" + a.marketName;
    // Code the user has not confirmed stays off (the market install leaves it so).
    if (r->is_object() && r->contains("plugin") && (*r)["plugin"].is_object() &&
        (*r)["plugin"].value("needsConfirmation", false)) {
      summary += std::string("；") + kDSHConfirmNote;
    }
    return toolSuccess(name, Json{{"result", *r}}, summary);
  }
  if (!ec.env->installPlugin) return toolFailure(name, "插件安装暂不可用");
  auto r = ec.env->installPlugin(ctx, source);
  if (!r) return toolFailure(name, r.error().message());
  Json plugin = r->is_object() ? *r : Json::object();
  std::string enableNote;
  // Runs before the event and before result copies plugin, because it may add enabled or
  // needsConfirmation to that object.
  if (enable) enableNote = enableCommunity(plugin);
  emit(ec, "plugins", pluginStates(ec));
  ec.response->pluginsChanged = true;
  std::string id = textOf(plugin, "id");
  std::string shown = trim(textOf(plugin, "name")).empty() ? id : textOf(plugin, "name");
  Json result{{"plugin", plugin}};
  // A plugin that is installed but left off is still a success; the note explains it in both the
  // result and the summary.
  if (!enableNote.empty()) result["enableError"] = enableNote;
  std::string summary = "已安装插件「" + shown + "」(" + id + ")";
  if (!enableNote.empty()) summary += "；" + enableNote;
  return toolSuccess(name, result, summary);
}

}  // namespace velmora::chat
