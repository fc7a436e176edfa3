/*
 * Answers one chat message from start to finish. A confirmed action or a slash command is settled
 * locally; otherwise a route is chosen, and the message goes to a harness, to the site, to a
 * configured provider, or to a local fallback when no text model is available. On the site and
 * provider routes the model and its tools take turns: each step's results are appended to the
 * message list and sent back until the model stops calling tools, the pictures are submitted, or
 * the call limit is reached. The ExecContext and the response are shared by all tool calls of the
 * turn.
 */
#include "chat/turn.h"

#include "airoute/route.h"
#include "base/strings.h"
#include "chat/local_turn.h"
#include "chat/manage_tools.h"
#include "chat/prompt.h"
#include "providers/client.h"
#include "settings/settings.h"
#include "site/ai.h"
#include "site/client.h"
#include "skills/active.h"
#include "skills/manager.h"

namespace velmora::chat {

namespace {

std::string trim(std::string_view s) { return std::string(base::TrimSpace(s)); }

base::Error badRequest(std::string msg) { return base::Error(std::move(msg), base::ErrorKind::kInvalidArgument); }

// Also covers a missing site client, so a true result means env.site may be dereferenced, as
// callModel does.
bool signedIn(const ChatEnv& env) { return env.site && env.site->LoggedIn(); }

// Adds one model call's tokens to the turn's total. The total stays unset while no call has
// reported usage, which keeps "unknown" distinct from zero. Two calls of 900 and 1100 total tokens
// give 2000.
void addUsage(ChatTurnResponse& r, const std::optional<providers::TokenUsage>& u) {
  if (!u) return;
  if (!r.usage) r.usage = providers::TokenUsage{};
  r.usage->input_tokens += u->input_tokens;
  r.usage->output_tokens += u->output_tokens;
  r.usage->cache_read_tokens += u->cache_read_tokens;
  r.usage->cache_write_tokens += u->cache_write_tokens;
  r.usage->total_tokens += u->total_tokens;
}

struct Step {
  // The common form of an answer from either back end, so the loop in chatTurn needn't know which
  // one replied.
  std::string text;
  std::vector<providers::ToolCall> calls;
  std::optional<providers::TokenUsage> usage;
};

// Which text back end a tool road talks to.
struct ToolRoad {
  bool site = false;
  // The provider, model and cache key are read only when site is false.
  settings::Provider provider;
  std::string model;
  std::string cacheKey;
};

// Sends the whole conversation so far, since the message list is all the context handed over with
// each call. An error from either back end goes to the caller, and chatTurn passes it on as the
// result of the turn.
base::Result<Step> callModel(const ChatEnv& env, const base::Context& ctx, const ToolRoad& road,
                             const std::vector<providers::ChatMessage>& msgs, const std::vector<providers::ToolDef>& tools) {
  Step step;
  if (road.site) {
    site::AIChatRequest sreq;
    sreq.capability = "text";
    sreq.messages = msgs;
    sreq.tools = tools;
    sreq.toolChoice = "auto";
    sreq.featureScope = "client_chat";
    auto r = VTRY(site::AIChat(*env.site, ctx, sreq));
    step.text = r.content;
    step.calls = r.toolCalls;
    step.usage = providers::ExtractTokenUsage(r.usage);
    return step;
  }
  auto r = VTRY(providers::ChatWithToolsCached(ctx, road.model, msgs, road.cacheKey, road.provider, tools));
  step.text = r.text;
  step.calls = r.toolCalls;
  step.usage = r.usage;
  return step;
}

// Gives "FA-002 name" for a known style, the code alone when it cannot be resolved or has no name,
// and "-" for no code, because the summary always prints a style.
std::string styleLabel(const resources::Pack* pack, const catalog::CommunitySnapshot& snap, const std::string& v) {
  if (v.empty()) return "-";
  auto s = catalog::resolveStyleFromSnapshot(pack, v, snap);
  if (!s) return v;
  std::string name = !trim(s->NameZh).empty() ? s->NameZh : (!trim(s->GenerationName).empty() ? s->GenerationName : "");
  return name.empty() ? v : v + " " + name;
}

// Unlike a style, a missing layout gives an empty text, which tells the summary to leave it out.
// colorLabel follows the same rule.
std::string layoutLabel(const resources::Pack* pack, const std::string& v) {
  if (v.empty()) return {};
  if (!pack) return v;
  auto l = pack->Layout(v);
  if (l && !trim(l->Name).empty()) return v + " " + trim(l->Name);
  return v;
}

std::string colorLabel(const resources::Pack* pack, const std::string& v) {
  if (v.empty()) return {};
  if (!pack) return v;
  for (const auto& c : pack->Colors) {
    // The match ignores case and the label uses the pack's spelling of the code, not the caller's.
    if (base::EqualFold(c.ID, v) && !trim(c.NameZh).empty()) return c.ID + " " + trim(c.NameZh);
  }
  return v;
}

// Reads a field as display text: strings are trimmed, missing and null fields become empty, and
// other values are shown as JSON, so the number 3 gives "3". The presence check must come first,
// because the item is const and the lookup cannot add a missing key.
std::string itemText(const Json& item, const char* key) {
  if (!item.is_object() || !item.contains(key)) return {};
  const Json& v = item[key];
  if (v.is_string()) return trim(v.get<std::string>());
  if (v.is_null()) return {};
  return trim(base::Marshal(v));
}

}  // namespace

// Converts the latest part of the history into model messages, leaving out other roles and blank
// entries. At userIndex the text is replaced by resolvedText, and the notes about ratio and
// reference pictures are added there, as in "[默认比例 16:9，附带参考图 2 张]". The usual ratio 3:4 is not
// mentioned.
std::vector<providers::ChatMessage> buildChatWindow(const std::vector<ChatHistoryMessage>& messages, size_t userIndex,
                                                    const std::string& resolvedText, const std::string& ratio,
                                                    size_t refCount) {
  std::vector<std::string> notes;
  if (ratio != "3:4") notes.push_back("默认比例 " + ratio);
  if (refCount > 0) notes.push_back("附带参考图 " + std::to_string(refCount) + " 张");
  std::vector<providers::ChatMessage> out;
  // The loop counts in positions of the full history, so userIndex can be compared directly
  // without an offset.
  size_t start = messages.size() > kHistoryWindow ? messages.size() - kHistoryWindow : 0;
  for (size_t i = start; i < messages.size(); ++i) {
    std::string role = trim(messages[i].role);
    std::string content = trim(messages[i].content);
    if ((role != "user" && role != "assistant") || content.empty()) continue;
    if (i == userIndex) {
      content = resolvedText;
      if (!notes.empty()) content += "\n\n[" + base::Join(notes, "，") + "]";
    }
    out.push_back(providers::ChatMessage::Text(role, content));
  }
  return out;
}

// Writes the reply for a turn that ends on submitted pictures, without another model call. The
// first case that applies wins: a pending cost confirmation, then the model's own text, then a
// fixed sentence if no items are known, and last a list built from the items.
std::string buildChatGenerateSummary(const ChatEnv& env, const base::Context& ctx, std::string_view stepText,
                                     std::string_view lastTitle, const Json& pendingConfirm,
                                     const std::vector<Json>& items, std::string_view imageModel, bool direct) {
  (void)imageModel;
  if (!pendingConfirm.is_null()) return "本次生图预计费用超过了你设置的确认阈值，请点击下方「确认继续生成」。";
  if (!trim(stepText).empty()) return trim(stepText);
  if (items.empty()) return "已提交生图任务，图像完成后会在下方实时显影。";
  // Line breaks become spaces because each prompt sits on one line of a Markdown list; the length
  // is cut in runes.
  auto promptOf = [](const Json& it, size_t n) {
    std::string p = itemText(it, "prompt");
    if (p.empty()) p = itemText(it, "theme");
    return base::TruncateRunes(trim(base::ReplaceAll(p, "\n", " ")), n);
  };
  std::string out;
  if (direct) {
    if (items.size() == 1) {
      out = "已开启 **⚡ 提示词直出模式**（未调用Velmora Skill），生图任务已提交，图像正在下方实时绘制。\n\n";
      std::string ratio = itemText(items[0], "ratio");
      if (!ratio.empty()) out += "- **比例**：" + ratio + "\n";
      std::string p = promptOf(items[0], 120);
      if (!p.empty()) out += "- **直出提示词**：" + p + "\n";
    } else {
      out = "已按 **⚡ 提示词直出模式**（未调用Velmora Skill）提交 **" + std::to_string(items.size()) +
            " 张**生图任务，图像正在下方实时绘制。\n\n";
      for (size_t i = 0; i < items.size(); ++i) out += std::to_string(i + 1) + ". " + promptOf(items[i], 80) + "\n";
    }
    return trim(out);
  }
  resources::PackPtr pack = env.pack ? env.pack() : nullptr;
  catalog::CommunitySnapshot snap = env.catalogSnapshot ? env.catalogSnapshot(ctx) : catalog::CommunitySnapshot{};
  auto oneLine = [](const std::string& s) { return base::ReplaceAll(s, "\n", " / "); };
  if (items.size() == 1) {
    const Json& it = items[0];
    out = "生图任务已提交，图像正在下方实时绘制并自动显影。\n\n**本次方案**\n";
    out += "- **画风**：" + styleLabel(pack.get(), snap, itemText(it, "style")) + "\n";
    std::string l = layoutLabel(pack.get(), itemText(it, "layout"));
    if (!l.empty()) out += "- **图型**：" + l + "\n";
    std::string c = colorLabel(pack.get(), itemText(it, "color"));
    if (!c.empty()) out += "- **主题色**：" + c + "\n";
    std::string ratio = itemText(it, "ratio");
    if (!ratio.empty()) out += "- **比例**：" + ratio + "\n";
    std::string text = itemText(it, "text");
    if (!text.empty()) out += "- **文案**：" + oneLine(text) + "\n";
    return trim(out);
  }
  std::string title = trim(lastTitle);
  out = title.empty() ? "已提交 **" + std::to_string(items.size()) + " 张**生图任务，图像正在下方实时绘制并自动显影。\n\n"
                      : "已提交 **" + std::to_string(items.size()) + " 张**「" + title + "」生图任务，图像正在下方实时绘制并自动显影。\n\n";
  // Each line reads like "2. **FA-002 name · SC-001 name** — …". The text to appear in the picture
  // is preferred, and the theme, cut to 36 characters, is shown only when there is none.
  for (size_t i = 0; i < items.size(); ++i) {
    const Json& it = items[i];
    std::vector<std::string> labels{styleLabel(pack.get(), snap, itemText(it, "style"))};
    std::string l = layoutLabel(pack.get(), itemText(it, "layout"));
    if (!l.empty()) labels.push_back(l);
    std::string c = colorLabel(pack.get(), itemText(it, "color"));
    if (!c.empty()) labels.push_back(c);
    out += std::to_string(i + 1) + ". **" + base::Join(labels, " · ") + "**";
    std::string text = itemText(it, "text");
    std::string theme = itemText(it, "theme");
    if (!text.empty()) {
      out += " — 文案：「" + oneLine(text) + "」";
    } else if (!theme.empty()) {
      out += " — " + base::TruncateRunes(theme, 36);
    }
    out += "\n";
  }
  return trim(out);
}

// Replaces each run with its stored state, as it may have moved on since it was submitted. A run
// without a usable string id, or one the lookup doesn't return, stays as it is.
void refreshChatRuns(const ChatEnv& env, ChatTurnResponse& response) {
  if (response.runs.empty() || !env.getRun) return;
  for (auto& run : response.runs) {
    if (!run.is_object() || !run.contains("id") || !run["id"].is_string()) continue;
    std::string id = trim(run["id"].get<std::string>());
    if (id.empty()) continue;
    if (auto stored = env.getRun(id)) run = *stored;
  }
}

// The order of the stages matters. Skills are resolved first, because the slash check sits after
// them and later stages use their text; confirmed actions and slash commands come before routing,
// so they work without any text model; the system prompt is built only once a model route is
// known.
base::Result<ChatTurnResponse> chatTurn(const ChatEnv& env, const base::Context& ctx, const ChatTurnRequest& req) {
  // The last user message (exact role) answers the turn.
  size_t userIndex = req.messages.size();
  for (size_t i = req.messages.size(); i-- > 0;) {
    if (req.messages[i].role == "user") {
      userIndex = i;
      break;
    }
  }
  // An index equal to the size means no user message was found, so this has to be tested before
  // the element is read.
  if (userIndex == req.messages.size() || trim(req.messages[userIndex].content).empty()) {
    return base::Fail(badRequest("请输入要发送的内容"));
  }
  std::string userText = trim(req.messages[userIndex].content);

  settings::Settings cur = settings::Get();
  // The image model comes from the request, then from the settings, then from a fixed default, so
  // it is never empty from here on.
  std::string imageModel = trim(req.imageModelRef);
  if (imageModel.empty()) imageModel = trim(cur.defaultModel);
  if (imageModel.empty()) imageModel = "site:gpt-image-2.6";
  std::string ratio = trim(req.ratio);
  if (ratio.empty()) ratio = "3:4";

  std::vector<skills::Skill> all;
  if (auto m = env.skills ? env.skills() : nullptr) {
    // A list that cannot be read leaves the set empty, and the turn goes on without installed
    // skills.
    if (auto l = m->List()) all = std::move(*l);
  }
  skills::ActiveSkills active = skills::resolveActiveSkills(all, req.skillIds, userText);
  // Pass-through mode drops the built-in skill, recognised by its flag or its id, and keeps the
  // user's own. The invoked id is cleared along with it, so the prompt doesn't name a skill that
  // is no longer in the list.
  if (req.directPrompt) {
    std::vector<skills::Skill> kept;
    for (auto& s : active.skills) {
      if (!s.builtin && s.id != skills::kBuiltinID) kept.push_back(std::move(s));
    }
    active.skills = std::move(kept);
    if (active.invokedID == skills::kBuiltinID) active.invokedID.clear();
  }

  ChatTurnResponse resp;
  resp.ok = true;
  resp.imageModel = imageModel;
  // Filled after the filter above, so the user sees only skills that remain active.
  for (const auto& s : active.skills) resp.usedSkills.push_back({s.id, s.name});

  ExecContext ec;
  ec.env = &env;
  ec.imageModel = imageModel;
  ec.resolution = trim(req.resolution);
  ec.ratio = ratio;
  ec.directPrompt = req.directPrompt;
  ec.refs = req.refs;
  ec.confirmed = req.confirmed;
  // A confirmation for 5 pictures covers 5; one without a number covers a single full request of
  // 12; without confirmation nothing is covered. generateImages uses this up call by call.
  ec.confirmedLeft = req.confirmed ? (req.confirmedCount > 0 ? req.confirmedCount : int64_t(kMaxItemsPerRequest)) : 0;
  ec.response = &resp;

  // The user confirmed an install or removal the model asked for: it runs exactly as named.
  if (req.confirmAction && !trim(req.confirmAction->tool).empty()) {
    const std::string tool = trim(req.confirmAction->tool);
    // Only tools that need a confirmation can be run this way; a request cannot use this path to
    // start any other tool directly.
    if (!needsUserConfirmation(tool)) return base::Fail(badRequest("无法确认该操作：" + tool));
    ec.userConfirmed = true;
    auto [result, trace] = runTool(ec, ctx, tool, req.confirmAction->arguments);
    resp.toolCalls.push_back(trace);
    // Here a failed tool fails the request, unlike in the loop below, because there is no model to
    // read the result and react.
    if (!trace.ok) return base::Fail(badRequest(trace.summary));
    resp.source = "local";
    resp.reply = "已按你的确认完成：" + trace.summary + "。";
    return resp;
  }

  auto handled = VTRY(handleChatSlashCommand(env, ctx, userText, resp));
  if (handled) {
    resp.source = "local";
    return resp;
  }

  // A harness route leaves toolRoad false. A site route needs a signed-in user, and a provider
  // route brings its own model. For any other kind the site is tried first, then a text provider
  // from the settings, and last the local handler without a model.
  auto route = VTRY(airoute::resolveAIRouteForScene(cur, "text", "chat", req.textModelRef));
  ToolRoad road;
  bool toolRoad = false;
  if (route.Kind == "harness") {
    // handled below
  } else if (route.Kind == "site") {
    if (!signedIn(env)) return base::Fail(site::ErrLoginRequired());
    road.site = toolRoad = true;
  } else if (route.Kind == "provider") {
    road.provider = route.Provider;
    road.model = route.Model;
    toolRoad = true;
  } else if (signedIn(env)) {
    road.site = toolRoad = true;
  } else if (auto p = airoute::findTextProviderFor(cur, "text")) {
    road.provider = p->provider;
    road.model = p->model;
    toolRoad = true;
  } else {
    resp.source = "local";
    resp.textModel = "site:auto";
    VTRY(handleChatWithoutTextProvider(ec, ctx, active.text));
    refreshChatRuns(env, resp);
    return resp;
  }

  resources::PackPtr pack = env.pack ? env.pack() : nullptr;
  catalog::CommunitySnapshot snap = env.catalogSnapshot ? env.catalogSnapshot(ctx) : catalog::CommunitySnapshot{};
  std::string system = buildChatSystemPrompt(pack.get(), active.skills, active.invokedID, req.directPrompt, snap);
  std::vector<providers::ChatMessage> msgs{providers::ChatMessage::Text("system", system)};

  if (!toolRoad) {
    // The harness gets one call without tools, so the default ratio and a reference count of 0 are
    // passed to keep the picture notes out of the message.
    for (auto& m : buildChatWindow(req.messages, userIndex, active.text, "3:4", 0)) msgs.push_back(std::move(m));
    auto r = VTRY(airoute::callHarnessText(ctx, msgs, false, route));
    resp.source = "harness";
    resp.textModel = "harness:" + route.Harness.id;
    resp.reply = trim(r.Text);
    return resp;
  }

  size_t refCount = req.refs ? req.refs->size() : 0;
  for (auto& m : buildChatWindow(req.messages, userIndex, active.text, ratio, refCount)) msgs.push_back(std::move(m));
  if (road.site) {
    resp.source = "site";
    resp.textModel = "site:text";
  } else {
    resp.source = "provider";
    resp.textModel = road.provider.id + ":" + road.model;
    std::string session = trim(req.sessionId);
    // Gives "velmora-chat:s1" for session s1 and "velmora-chat:s1:direct" in pass-through mode.
    // The modes have separate keys because their system prompts and tool lists differ; a blank
    // session shares "default".
    road.cacheKey = "velmora-chat:" + (session.empty() ? std::string("default") : session) + (req.directPrompt ? ":direct" : "");
  }
  auto tools = chatAgentToolDefs(req.directPrompt);
  const std::string sessionKey = trim(req.sessionId);

  bool ended = false;
  // The limit stops a model that keeps asking for tools. Each pass sends everything gathered so
  // far, including the results of the previous pass.
  for (int call = 0; call < kMaxModelCalls && !ended; ++call) {
    Step step = VTRY(callModel(env, ctx, road, msgs, tools));
    addUsage(resp, step.usage);
    // An answer without tool calls is the final reply. If it is blank but pictures were submitted,
    // a fixed sentence takes its place.
    if (step.calls.empty()) {
      resp.reply = trim(step.text);
      if (resp.reply.empty() && !resp.runs.empty()) resp.reply = "已按你的要求提交生图任务，图像完成后会在下方自动显影。";
      ended = true;
      break;
    }
    // The assistant message with its calls must come before the tool results, which refer back to
    // it by call id.
    providers::ChatMessage assistant;
    assistant.role = "assistant";
    assistant.content = step.text;
    assistant.tool_calls = step.calls;
    msgs.push_back(std::move(assistant));
    bool allImagesOk = true;
    for (size_t i = 0; i < step.calls.size(); ++i) {
      const auto& c = step.calls[i];
      std::pair<std::string, ChatToolTrace> out;
      // With 10 calls in one step, the first 8 run and the last 2 get a failure. They still need a
      // result, since chat APIs expect an answer to each call id.
      if (i < kMaxToolCallsPerStep) {
        out = runTool(ec, ctx, c.function.name, c.function.arguments);
      } else {
        out = toolFailure(c.function.name, "单步工具调用过多，已跳过（每步最多 " + std::to_string(kMaxToolCallsPerStep) + " 个）");
      }
      // One other tool, or one failed picture call, is enough to clear the flag; the model then
      // gets another pass to read the results and respond.
      if (c.function.name != "generate_images" || !out.second.ok) allImagesOk = false;
      // The chat view shows each step while the turn is still running.
      if (env.emit) env.emit("chat", Json{{"sessionId", sessionKey}, {"step", base::EncodeJSON(out.second)}});
      resp.toolCalls.push_back(out.second);
      providers::ChatMessage tool;
      tool.role = "tool";
      tool.name = c.function.name;
      tool.tool_call_id = c.id;
      tool.content = out.first;
      msgs.push_back(std::move(tool));
    }
    // If the step held nothing but successful picture calls, the turn ends here with a prepared
    // summary, which saves a model call. A pending cost confirmation counts too, as only the user
    // can take the next step.
    if (allImagesOk && (!resp.runs.empty() || !resp.pendingConfirm.is_null())) {
      resp.reply = buildChatGenerateSummary(env, ctx, step.text, ec.lastTitle, resp.pendingConfirm, ec.submittedItems,
                                            imageModel, req.directPrompt);
      ended = true;
    }
  }
  // Reached when the call limit ran out while the model was still using tools, so there is no
  // closing text from it.
  if (!ended && resp.reply.empty()) resp.reply = "已完成相关操作，请查看上方执行结果。";
  refreshChatRuns(env, resp);
  return resp;
}

}  // namespace velmora::chat
