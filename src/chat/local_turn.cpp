/*
 * Turns one message into at most one wish by testing fixed command prefixes or patterns in a set
 * order, then carries it out and writes reply, traces and changed flags into the turn's response.
 * The slash path calls the skill store directly, or the plugin tool, and turns a failure into the
 * call's error. The pattern path runs the chat tools and puts a tool's failure into the reply
 * text, so the turn itself still succeeds. Both mark the tool context as confirmed first, because
 * the guarded install tools would otherwise only ask.
 */
#include "chat/local_turn.h"

#include <re2/re2.h>

#include "base/json_codec.h"
#include "base/strings.h"
#include "planning/plan_normalize.h"
#include "skills/manager.h"

namespace velmora::chat {

namespace {

const RE2& imageIntent() {
  static const RE2 re(
      R"((?i)(画一|画\s*\d+|画[两二三四五六七八九十]|帮我画|给我画|生图|生成.{0,8}(图|画|海报|插画|手账|封面)|来[一两二三四五六七八九十\d]+[张幅页]|九宫格|四格|海报|插画|手账|draw|generate\s+image))");
  return re;
}
const RE2& skillInstall() {
  static const RE2 re(R"((?i)(安装|添加|导入).{0,6}(skill|技能))");
  return re;
}
// The optional product name lies outside the six-character gap, so "同步一下Velmora Skill" matches
// with a gap of two; counted in the gap, the name and its space would make it ten.
const RE2& skillUpdate() {
  static const RE2 re(R"((?i)(更新|升级|同步).{0,6}(Velmora\s*)?(skill|技能))");
  return re;
}
const RE2& pluginWish() {
  static const RE2 re(R"((?i)(安装|搜索|查看|逛).{0,6}(插件|plugin))");
  return re;
}
// A POSIX path counts only where a word starts, so "a/b" inside a sentence is no path.
const RE2& sourcePattern() {
  // Group 1 holds the source without the character before it. That character may be Chinese, so
  // "安装/opt/a" yields "/opt/a", while "and/or" yields nothing because a Latin letter precedes the
  // slash.
  static const RE2 re(R"((?:^|[^A-Za-z0-9_/:.\\])(https?://\S+|[A-Za-z]:\\[^\s"'<>]+|/[^\s"'<>]+))");
  return re;
}

bool matches(const RE2& re, std::string_view text) { return RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), re); }

std::string trim(std::string_view s) { return std::string(base::TrimSpace(s)); }

constexpr const char* kConfirmNotice = "本次生图预计费用超过了你设置的确认阈值，请点击下方「确认继续生成」。";

// The sample messages have to keep matching the patterns above: "画 4 张" and "画一张" reach
// imageIntent, "搜索插件" reaches pluginWish.
std::string helpText() {
  return trim(
      "当前尚未配置可用于自由对话的第三方 OpenAI 兼容文本模型。\n\n你可以：\n"
      "1. 在 **设置 → 模型与接口** 添加一个文本模型（支持 DeepSeek、OpenAI、中转站等），并在底部 **文本** 下拉框选中它，或登录Velmora账号使用网站官方智能文字服务。\n"
      "2. 即使暂未配置文本模型，你也可以直接在这里：\n"
      "   - **对话生图**：例如发送「画 4 张周末咖啡店治愈手账」或「画一张雨夜书店插画」\n"
      "   - **安装 Skill**：发送 `/install-skill <本地路径或链接>`\n"
      "   - **安装插件**：发送「搜索插件」或 `/install-plugin <插件名或链接>`");
}

ChatToolTrace run(ExecContext& ec, const base::Context& ctx, const char* tool, const Json& args, std::string* result = nullptr) {
  auto [text, trace] = runTool(ec, ctx, tool, base::Marshal(args));
  ec.response->toolCalls.push_back(trace);
  if (result) *result = std::move(text);
  return trace;
}

std::string modelShown(const std::string& m) { return m.empty() ? "默认模型" : m; }

}  // namespace

std::string findInstallSource(std::string_view text) {
  std::string found;
  if (!RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), sourcePattern(), &found)) return {};
  static const std::vector<std::string> tail = {".", ",", ";", "，", "。", "；", "）", ")"};
  bool cut = true;
  // Repeats until a whole pass removes nothing, because the marks are tried in list order. For
  // "/opt/s。）" the first pass goes by 。, strips ）, and only the second pass strips 。. Whole UTF-8
  // sequences are compared, so no character is cut in half.
  while (cut && !found.empty()) {
    cut = false;
    for (const auto& t : tail) {
      if (found.size() >= t.size() && found.compare(found.size() - t.size(), t.size(), t) == 0) {
        found.resize(found.size() - t.size());
        cut = true;
      }
    }
  }
  return found;
}

// True means the command was carried out, false leaves the message to the rest of the turn.
// Prefixes are compared from the first byte, and the space after the name keeps a longer word such
// as "/update-skills" from matching.
base::Result<bool> handleChatSlashCommand(const ChatEnv& env, const base::Context& ctx, std::string_view text,
                                          ChatTurnResponse& response) {
  auto bad = [](const std::string& msg) { return base::Error(msg, base::ErrorKind::kInvalidArgument); };
  // The bare command is accepted too and updates the built-in skill, since an empty id falls back
  // to it.
  if (text == "/update-skill" || text.rfind("/update-skill ", 0) == 0) {
    std::string id = trim(text.substr(std::string_view("/update-skill").size()));
    if (id.empty()) id = std::string(skills::kBuiltinID);
    auto m = env.skills ? env.skills() : nullptr;
    if (!m) return base::Fail(bad("Skill 存储不可用"));
    auto out = m->Update(ctx, id);
    if (!out) return base::Fail(bad(out.error().message()));
    const auto& s = out->skill;
    response.skillsChanged = true;
    if (env.emit) env.emit("skills", Json{{"changed", out->changed}, {"id", s.id}, {"updated", true}, {"version", s.version}});
    std::string summary = out->changed ? "已在线热更新 Skill「" + s.name + "」至 " + s.version
                                       : "Skill「" + s.name + "」已是最新（" + s.version + "）";
    response.toolCalls.push_back({"update_skill", chatToolLabel("update_skill"), summary, true});
    response.reply = summary + "，无需重启即可直接生效。";
    return true;
  }
  // 15 is the length of the prefix with its space. With nothing after it the test fails and the
  // function returns false, so no install is tried.
  if (text.rfind("/install-skill ", 0) == 0 && !trim(text.substr(15)).empty()) {
    std::string source = trim(text.substr(15));
    auto m = env.skills ? env.skills() : nullptr;
    if (!m) return base::Fail(bad("Skill 存储不可用"));
    auto s = m->InstallFromSource(ctx, source);
    if (!s) return base::Fail(bad(s.error().message()));
    response.skillsChanged = true;
    if (env.emit) env.emit("skills", Json{{"id", s->id}, {"updated", true}});
    response.toolCalls.push_back(
        {"install_skill", chatToolLabel("install_skill"), "已安装 Skill「" + s->name + "」(" + s->id + ")", true});
    response.reply = "已成功安装 Skill **" + s->name + "** (`" + s->id + "`)，并已默认启用。\n\n你可以在左侧 Skills 面板随时开关，或在输入框用 `/" +
                     s->id + "` 显式调用它。";
    return true;
  }
  // Unlike the skill command, this branch is taken with a blank argument as well: marketName is
  // then empty, the tool refuses it and the turn fails with the tool's summary.
  if (text.rfind("/install-plugin ", 0) == 0) {
    std::string arg = trim(text.substr(16));
    Json args{{"enable", true}};
    if (arg.find('/') != std::string::npos || arg.find('\\') != std::string::npos) {
      args["source"] = arg;
    } else {
      args["marketName"] = arg;
    }
    ExecContext ec;
    ec.env = &env;
    ec.response = &response;
    ec.userConfirmed = true;  // the user typed the command
    auto [result, trace] = runTool(ec, ctx, "install_plugin", base::Marshal(args));
    response.toolCalls.push_back(trace);
    if (!trace.ok) return base::Fail(bad(trace.summary));
    response.reply = "已完成插件安装：" + trace.summary + "。侧边栏导航会自动刷新。";
    return true;
  }
  return false;
}

// The first matching wish ends the turn. Only the image planner, when absent or failing, makes the
// status an error.
base::Status handleChatWithoutTextProvider(ExecContext& ec, const base::Context& ctx, std::string_view text) {
  ChatTurnResponse& resp = *ec.response;
  // Every wish here is read from the user's own message.
  ec.userConfirmed = true;

  // Has to precede the install test: "更新已安装的 Skill" matches both patterns. No id is read from the
  // message; the built-in skill is the target.
  if (matches(skillUpdate(), text)) {
    auto t = run(ec, ctx, "update_skill", Json{{"id", std::string(skills::kBuiltinID)}});
    resp.reply = t.ok ? t.summary + "。" : "更新Velmora Skill 失败：" + t.summary;
    return {};
  }
  if (matches(skillInstall(), text)) {
    std::string source = findInstallSource(text);
    if (!source.empty()) {
      auto t = run(ec, ctx, "install_skill", Json{{"source", source}});
      resp.reply = t.ok ? "已为你完成安装：" + t.summary + "。现在可以直接在会话中使用它。" : "安装 Skill 未成功：" + t.summary;
    } else {
      auto [ignored, t] = runTool(ec, ctx, "list_skills", "{}");
      resp.toolCalls.push_back(t);
      resp.reply = "请附上 Skill 的本地目录、`.md`/`.zip` 路径或 GitHub 链接（例如：`/install-skill https://...`），或点击左侧「Skills → + 安装」直接创建。";
    }
    return {};
  }
  if (matches(pluginWish(), text)) {
    std::string source = findInstallSource(text);
    // "安装插件" without a source falls through to the market listing.
    if (base::Contains(text, "安装") && !source.empty()) {
      auto t = run(ec, ctx, "install_plugin", Json{{"source", source}, {"enable", true}});
      resp.reply = t.summary;
      return {};
    }
    std::string result;
    run(ec, ctx, "search_market_plugins", Json{{"query", ""}}, &result);
    Json plugins = Json::array();
    // The search tool gives null instead of an array when nothing matched, and that, like an
    // answer that does not parse, leaves plugins empty.
    if (auto j = base::ParseJSON(result); j && j->is_object() && j->contains("plugins") && (*j)["plugins"].is_array()) {
      plugins = (*j)["plugins"];
    }
    if (plugins.empty()) {
      resp.reply = "当前未能拉取到插件市场列表，你可以直接发送 `/install-plugin <插件链接或本地路径>` 安装插件。";
      return {};
    }
    std::string reply = "为你从插件市场查到以下插件（输入 `/install-plugin 插件名` 可直接安装）：\n\n";
    size_t n = 0;
    for (const auto& p : plugins) {
      if (n++ >= 8) break;
      auto s = [&](const char* k) { return p.contains(k) && p[k].is_string() ? p[k].get<std::string>() : std::string(); };
      bool installed = p.contains("installed") && p["installed"].is_boolean() && p["installed"].get<bool>();
      std::string title = trim(s("title")).empty() ? s("name") : s("title");
      reply += "- **" + title + "** (`" + s("name") + "`)" + (installed ? " *(已安装)*" : "") + "：" + s("description") + "\n";
    }
    resp.reply = reply;
    return {};
  }
  std::string trimmedText = trim(text);
  // Tested after the skill and plugin wishes, so those still work in direct mode, and before
  // imageIntent, so the planner is skipped and any other non-blank message becomes the prompt.
  if (ec.directPrompt && !trimmedText.empty()) {
    auto t = run(ec, ctx, "generate_images",
                 Json{{"title", base::TruncateRunes(trimmedText, 24)},
                      {"ratio", ec.ratio},
                      {"items", {{{"prompt", std::string(text)}, {"theme", std::string(text)}, {"ratio", ec.ratio}}}}});
    // A job held back for the user's cost confirmation still counts as ok, so pendingConfirm is
    // what tells it from a submitted one.
    if (!t.ok) {
      resp.reply = "提交直出生图任务失败：" + t.summary;
    } else if (!resp.pendingConfirm.is_null()) {
      resp.reply = kConfirmNotice;
    } else {
      resp.reply = "已按 **⚡ 提示词直出模式**（未调用Velmora Skill）使用模型 `" + modelShown(ec.imageModel) +
                   "` 提交生图任务，图像完成后会在下方自动显影。";
    }
    return {};
  }
  if (matches(imageIntent(), text)) {
    if (!ec.env->studioChatPlan) return base::Fail(base::Error("规划助手未启用", base::ErrorKind::kUnavailable));
    Json answer = VTRY(ec.env->studioChatPlan(ctx, Json{{"message", std::string(text)}, {"selected", {{"ratio", ec.ratio}}}}));
    planning::ChatPlanResponse plan;
    // The decode status is dropped: an answer that yields no items falls through to the help text.
    if (answer.is_object()) (void)base::DecodeJSON(answer, plan);
    if (!plan.items.empty()) {
      Json items = Json::array();
      // The plan has one colour list for all pictures, so "red" and "blue" become "red,blue" on
      // each item, while layout, text and ratio stay per item.
      std::string color = base::Join(plan.common.colors, ",");
      for (const auto& it : plan.items) {
        items.push_back(Json{{"theme", it.subject}, {"style", plan.common.style1}, {"style2", plan.common.style2},
                             {"layout", it.layout}, {"color", color}, {"ratio", it.ratio},
                             {"text", it.displayCopy}, {"mode", plan.common.mode}});
      }
      auto t = run(ec, ctx, "generate_images",
                   Json{{"title", base::TruncateRunes(trimmedText, 24)}, {"mode", plan.common.mode},
                        {"ratio", plan.common.ratio}, {"items", items}});
      if (!t.ok) {
        resp.reply = "提交生图任务失败：" + t.summary;
      } else if (!resp.pendingConfirm.is_null()) {
        resp.reply = kConfirmNotice;
      } else {
        resp.reply = plan.reply + "\n\n已使用生图模型 `" + modelShown(ec.imageModel) + "` 提交 **" +
                     std::to_string(plan.items.size()) + " 张** 画面任务，生成完成后会自动显影在下方。";
      }
      return {};
    }
  }
  resp.reply = helpText();
  return {};
}

}  // namespace velmora::chat
