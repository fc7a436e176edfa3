/*
 * Turns a chat message, its recent history and the user's picks into a picture plan.
 * studioChatPlan cleans the input, resolves the route and runs the matching road: harness,
 * provider, web service, or a chain of fallbacks that ends in buildLocalChatPlan. The harness and
 * provider roads share the messages of buildChatPlanMessages, while the local road reads the
 * wanted number of pictures from the message with detectMultiIntent. Whichever road succeeds,
 * resolvePlanIntent then settles the intent, an unchanged single input gets its original wording
 * back, and the overrides run last.
 */
#include "planning/chat_plan.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>
#include <re2/re2.h>

#include "airoute/route.h"
#include "base/strings.h"
#include "planning/series.h"
#include "providers/client.h"
#include "site/ai.h"
#include "site/client.h"

namespace velmora::planning {

using base::Json;
using providers::ChatMessage;

const base::FieldTable<ChatPlanTurn>& JsonTable(const ChatPlanTurn*) {
  static const base::FieldTable<ChatPlanTurn> t("planning.chatPlanTurn", {
      base::Field("role", &ChatPlanTurn::role),
      base::Field("content", &ChatPlanTurn::content),
  });
  return t;
}

const base::FieldTable<ChatPlanRequest>& JsonTable(const ChatPlanRequest*) {
  using R = ChatPlanRequest;
  static const base::FieldTable<R> t("planning.chatPlanRequest", {
      base::Field("message", &R::message),
      base::Field("history", &R::history),
      base::Field("selected", &R::selected),
      base::Field("modelRef", &R::modelRef),
      base::Field("designRequest", &R::designRequest).OmitEmpty(),
  });
  return t;
}

namespace {

// Matches one marker at the start of a line: a bullet, a number with its punctuation, or a picture
// label. "第二张：海边" leaves "海边" once the marker is removed.
const RE2& listMarker() {
  static const RE2 re(R"(^(?:[-*•·]\s*|\d+[.、)）]\s*|第[一二三四五六七八九十\d]+[张幅页图幕][:：]?\s*))");
  return re;
}
// Captures the number of pictures besides the cover, so "封面+3张" captures "3" and stands for four
// pictures.
const RE2& coverPlus() {
  static const RE2 re(R"(封面\s*[+＋加和与]\s*(\d{1,2}|[两二三四五六七八九十])\s*(?:张|幅|页|图))");
  return re;
}
// The verb is optional, so a bare "3张" matches too. The group captures one or two digits or a
// single Chinese numeral, the forms that parseZhOrInt reads.
const RE2& countedPictures() {
  static const RE2 re(R"((?:出|画|生成|做|来|要|写|排|共|一共)?\s*(\d{1,2}|[两二三四五六七八九十])\s*(?:张|幅|页|图|幕|屏))");
  return re;
}

// Gives each picture of a local plan its own angle on the same message. The index wraps at nine,
// so pictures 10 to 12 of a plan reuse the first three.
constexpr const char* kFacets[9] = {"主题引入", "核心要点", "细节展开", "总结收束", "延伸视角",
                                    "补充案例", "关键对比", "实践建议", "尾声呼应"};

// The turns kept of a history: the last `keep`, user and assistant only, trimmed, non-blank.
std::vector<ChatPlanTurn> recentTurns(const std::vector<ChatPlanTurn>& history, size_t keep) {
  std::vector<ChatPlanTurn> out;
  // The comparison guards the unsigned subtraction: 3 turns with keep 6 would otherwise wrap to a
  // huge start index. The window is taken before filtering, so the result may hold fewer turns
  // than keep.
  size_t start = history.size() > keep ? history.size() - keep : 0;
  for (size_t i = start; i < history.size(); ++i) {
    std::string role = trimmed(history[i].role);
    std::string content = trimmed(history[i].content);
    if ((role == "user" || role == "assistant") && !content.empty()) out.push_back({role, content});
  }
  return out;
}

// Brings style numbers to one form, so that picks, community styles and pack styles compare equal
// whatever their case or outer spaces.
std::string upperTrim(std::string_view s) { return base::ToUpper(base::TrimSpace(s)); }

// The intent names in these rules are matched by code: resolvePlanIntent treats "preserve_input"
// specially and passes "design", "edit" and "multi" through. The upper limit of 12 pictures is
// also the cap in detectMultiIntent and the series road, so change them together.
constexpr const char* kPlanSystemHead =
    "你是 Velmora 的主题策划与配方匹配助手。\n"
    "规则 1：不要在文字里设计画面；构图、机位、光线布局、姿势动作、道具、前中后景细节与视觉隐喻都交给生图模型。\n"
    "规则 2（意图由你判断，最高原则是保留用户原始输入，除非用户明确要求设计、拆分或修改）：\n"
    "(a) 无论输入多长——从两个字的短语到自带分镜、括号注明的画面/文字/留白要求、对白或文案脚本的长文——只要用户没有明确要求设计、策划、润色、"
    "写海报文案、拆成多张或修改上一版方案，就输出 intent \"preserve_input\"、kind \"single\"，只从目录中补全用户未选择的画风与主题色，"
    "并把输入原样放进 items[0].subject（不总结、不压缩、不改写、不杜撰）；\n"
    "(b) 在 preserve_input 下，若输入已经写明画面、文字或留白要求，items[0].layout 必须为空，避免社媒版式覆盖用户的构图；\n"
    "(c) 只有明确的设计请求（设计主题、写海报文案、拆成一组）才输出 intent \"design\" 或 \"multi\"，且只细化或拆分主题要点；\n"
    "(d) 有历史对话时，由你判断最新消息是修改上一版方案（intent \"edit\"）还是新的独立输入（intent \"preserve_input\"）。\n"
    "规则 3（多张）：当用户想要多张图，或贴来含多个要点、段落或案例的笔记、文章、文案并要求分段配图、插图、拆分或做成系列时，"
    "输出 intent \"multi\"、kind \"multi\"；张数（2 到 12）与拆分方式按文本的逻辑与密度决定（例如封面或痛点开篇、每个核心要点一张、案例或互动收尾）；"
    "每个 items[i].subject 保留本段的核心表述、准确数字与关键句；绝不能把多个段落压进一张图，也不能杜撰事实；单一主题或场景输出 kind \"single\" 且只有一个条目。\n"
    "规则 4（主题不受画风影响）：无论用户锁定或你推荐的画风是什么（即使画风名称暗示某种题材），主题在题材、人物、时代与措辞上都要忠于输入，"
    "不写任何画风名称、画风特征或参数标签；必须尊重用户已选的 style1、style2、mode、ratio、colors 与 layout，只为未选的项从目录推荐；"
    "没有明确的结构化版式需求时 items[].layout 应为空。\n"
    "规则 5：色调、情绪、留白、受众与业务场景由用户在更多设置里自行选择；你不得填写或杜撰它们，已填写的可作参考但不要输出。";

// Added when the request carries history, since telling an edit from a new input matters only if
// there is an earlier plan.
constexpr const char* kMultiTurnReminder =
    "\n多轮提醒：请区分 (a) 对上一版方案的明确修改（例如换个背景、第 2 张少点字），输出 intent \"edit\"；"
    "(b) 需要拆成多张的笔记或多要点文本，输出 intent \"multi\"、kind \"multi\"；"
    "(c) 新的独立单图场景或任意长度的提示词，即使其中含有“改”“换”“保持”等字眼（比如出现在一句对白里），也输出 intent \"preserve_input\" 并原样保留输入。";

// States the reply shape that parseAndNormalizeChatPlan has to read, so a renamed key must be
// changed on both sides.
constexpr const char* kPlanContract =
    "\n规则 6：只输出严格的 JSON，不要 Markdown 代码块，也不要解释，格式为："
    "{\"intent\":\"preserve_input|design|edit|multi\",\"kind\":\"single|multi\",\"reply\":\"一两句简短中文说明\","
    "\"common\":{\"style1\":\"画风编号\",\"style2\":\"第二画风编号或空字符串\",\"mode\":\"graphic-text|pure-image|poster\","
    "\"ratio\":\"3:4\",\"colors\":[\"配色编号\"]},"
    "\"items\":[{\"index\":1,\"title\":\"不超过 12 字的短标题\",\"subject\":\"保留、细化或拆分后的主题要点，不含画面设计与画面文字字段\","
    "\"displayCopy\":\"仅当用户明确要求画面中出现的文字时填写；纯图模式为空\",\"layout\":\"除非明确需要版式否则为空\",\"ratio\":\"3:4\"}]}";

}  // namespace

// Covers both an unset hook and a hook that returns null, so callers get a non-null pack or the
// error.
base::Result<resources::PackPtr> requirePack(const PlanningEnv& env) {
  resources::PackPtr p = env.pack ? env.pack() : nullptr;
  if (!p) return base::Fail(base::Error("资源包未加载", base::ErrorKind::kUnavailable));
  return p;
}

// Returns 0 for text it cannot read, which callers treat as no count. "10" gives 10 and "两" gives
// 2, while a compound numeral such as "十二" gives 0.
int parseZhOrInt(std::string_view text) {
  std::string t(text);
  if (!t.empty()) {
    bool digits = true;
    size_t start = (t[0] == '-' || t[0] == '+') ? 1 : 0;
    // A lone sign has no digits and would make std::stoi throw.
    if (start == t.size()) digits = false;
    for (size_t i = start; i < t.size() && digits; ++i) digits = t[i] >= '0' && t[i] <= '9';
    // Nine digits at most keep the value within a 32-bit int, so std::stoi cannot throw for range.
    if (digits && t.size() - start <= 9) return std::stoi(t);
  }
  static const std::pair<const char*, int> zh[] = {{"两", 2}, {"二", 2}, {"三", 3}, {"四", 4}, {"五", 5},
                                                    {"六", 6}, {"七", 7}, {"八", 8}, {"九", 9}, {"十", 10}};
  for (auto& [k, v] : zh) {
    if (t == k) return v;
  }
  return 0;
}

// The tests run from the most exact evidence to the vaguest: a marked list, cover plus a number, a
// grid word, a counted number, then words that merely suggest a series. The first that fits
// decides, and a message without any of them asks for one picture.
std::pair<int, std::vector<std::string>> detectMultiIntent(std::string_view message) {
  std::string m = trimmed(base::ReplaceAll(message, "\r\n", "\n"));
  if (m.empty()) return {1, {}};
  std::vector<std::string> rests;
  bool allMarked = true;
  for (const auto& line : base::Split(m, "\n")) {
    std::string l = trimmed(line);
    if (l.empty()) continue;
    // One unmarked line ends the list reading, so a message with an introduction above its bullets
    // is judged by the later tests instead.
    if (!RE2::PartialMatch(l, listMarker())) {
      allMarked = false;
      break;
    }
    // The pattern is anchored, so only the leading marker goes: "1. 海边日出" becomes "海边日出" and marks
    // inside the line stay.
    RE2::GlobalReplace(&l, listMarker(), "");
    l = trimmed(l);
    if (!l.empty()) rests.push_back(l);
  }
  // A single marked line is not a series. Lines after the twelfth are dropped, so the count equals
  // the number of lines returned.
  if (allMarked && rests.size() >= 2) {
    if (rests.size() > 12) rests.resize(12);
    return {int(rests.size()), rests};
  }
  std::string g;
  // Must run before the plain count, which would read "封面+3张" as 3 and lose the cover. Here it
  // gives 3 + 1 = 4.
  if (RE2::PartialMatch(m, coverPlus(), &g)) {
    int n = parseZhOrInt(g);
    if (n > 0) return {std::min(n + 1, 12), {}};
  }
  // Grid words win over a number elsewhere in the message: "九宫格" together with "3张" gives 9.
  if (base::Contains(m, "九宫格")) return {9, {}};
  if (base::Contains(m, "六宫格")) return {6, {}};
  if (base::Contains(m, "四宫格")) return {4, {}};
  if (RE2::PartialMatch(m, countedPictures(), &g)) {
    int n = parseZhOrInt(g);
    // A count of one does not return here, so the series words still get their say: "画1张系列海报" ends
    // up as 4. Larger counts are cut, so "20张" gives 12.
    if (n >= 2) return {std::min(n, 12), {}};
  }
  // These words name no number, so four pictures is the default.
  for (const char* w : {"一套", "一组", "系列", "多图", "合集", "分镜", "连续"}) {
    if (base::Contains(m, w)) return {4, {}};
  }
  return {1, {}};
}

// Returns the final intent and whether the plan counts as design work. The flag is false in one
// case alone: a preserving intent, at most one item and no design request. So "verbatim" with one
// item gives "preserve_input" and false, while with three items it gives "multi" and true.
std::pair<std::string, bool> resolvePlanIntent(std::string_view intent, size_t items, bool designRequest) {
  std::string i = base::ToLower(base::TrimSpace(intent));
  bool keep = i.empty() || i == "preserve" || i == "verbatim" || i == "preserve_input";
  if (!designRequest && items <= 1) {
    // Blank has to be tested before keep, which is also true for blank; the other way round, a
    // plan without an intent would count as preserved input.
    if (i.empty()) return {"design", true};
    if (keep) return {"preserve_input", false};
    return {i, true};
  }
  // Several items, or an explicit design request, contradict preserving the input, so the intent
  // is replaced to fit the item count.
  if (keep) return {items >= 2 ? "multi" : "design", true};
  return {i, true};
}

// Needs no network or model, which makes it the last resort of the automatic route. List lines
// become one picture each, a bare count repeats the message with differing facets, and anything
// else becomes one picture with the message unchanged.
ChatPlanResponse buildLocalChatPlan(const resources::Pack* pack, std::string_view message, const ChatPlanSelected& picks) {
  auto [count, lines] = detectMultiIntent(message);
  ChatPlanResponse plan;
  plan.ok = true;
  plan.source = "local";
  std::string msg(message);
  auto item = [&](int index, std::string title, std::string subject) {
    ChatPlanItem it;
    it.index = index;
    it.title = std::move(title);
    it.subject = std::move(subject);
    it.layout = picks.layout;
    it.ratio = picks.ratio;
    return it;
  };
  if (count < 2) {
    plan.intent = "preserve_input";
    plan.designRequest = false;
    std::string title = base::TruncateRunes(base::TrimSpace(msg), 14);
    plan.items.push_back(item(1, title.empty() ? "当前画面" : title, msg));
  } else {
    plan.intent = "multi";
    plan.designRequest = true;
    // No list lines were found, so each picture keeps the whole message and differs by its facet.
    // "封面+3张" gives four items, the first titled "封面主图" and the next "第 2 张".
    if (lines.size() < 2) {
      bool cover = base::Contains(msg, "封面");
      for (int i = 0; i < count; ++i) {
        std::string title = (i == 0 && cover) ? "封面主图" : fmt::format("第 {} 张", i + 1);
        plan.items.push_back(item(i + 1, title, fmt::format("{} — {}", msg, kFacets[i % 9])));
      }
    } else {
      for (size_t i = 0; i < lines.size(); ++i) {
        std::string title = base::TruncateRunes(base::TrimSpace(lines[i]), 12);
        if (title.empty()) title = fmt::format("第 {} 张", i + 1);
        plan.items.push_back(item(int(i) + 1, title, lines[i]));
      }
    }
  }
  finalizeChatPlan(plan, pack, message, picks);
  return plan;
}

// Builds the system text, then the recent turns, then the picks and the message as the last user
// turn. The catalogue samples are capped at 40 styles, 24 layouts and 24 colours to bound the
// prompt; a null pack leaves layouts and colours empty.
std::vector<ChatMessage> buildChatPlanMessages(const resources::Pack* pack, const catalog::CommunitySnapshot& snap,
                                               const ChatPlanRequest& req) {
  const auto& picks = req.selected;
  std::vector<std::string> styles;
  std::set<std::string> listed;
  std::set<std::string> snapNumbers;
  for (const auto& s : snap.Styles) snapNumbers.insert(upperTrim(s.Number));
  auto entryOf = [](const resources::Style& s) {
    return fmt::format("{}({})", s.Number, base::FirstNonBlankTrimmed({s.NameZh, s.GenerationName}));
  };
  // Picked community styles go first, so the cap of 40 cannot push them out. Community styles that
  // were not picked are not listed. The set stops the same style from appearing twice when both
  // picks are equal.
  for (const std::string* code : {&picks.style1, &picks.style2}) {
    std::string up = upperTrim(*code);
    if (up.empty() || listed.count(up)) continue;
    for (const auto& s : snap.Styles) {
      if (upperTrim(s.Number) == up) {
        styles.push_back(entryOf(s));
        listed.insert(up);
        break;
      }
    }
  }
  if (pack) {
    for (const auto& s : pack->Styles) {
      if (styles.size() >= 40) break;
      std::string up = upperTrim(s.Number);
      // A pack style that shares its number with a community style is left out, so a number does
      // not show up with two names.
      if (snapNumbers.count(up) || listed.count(up)) continue;
      styles.push_back(entryOf(s));
      listed.insert(up);
    }
  }
  if (styles.size() > 40) styles.resize(40);
  std::vector<std::string> layouts, colors;
  if (pack) {
    for (size_t i = 0; i < pack->Layouts.size() && i < 24; ++i)
      layouts.push_back(fmt::format("{}({})", pack->Layouts[i].ID, pack->Layouts[i].Name));
    for (size_t i = 0; i < pack->Colors.size() && i < 24; ++i)
      colors.push_back(fmt::format("{}({})", pack->Colors[i].ID, pack->Colors[i].NameZh));
  }
  std::string system = kPlanSystemHead;
  if (!req.history.empty()) system += kMultiTurnReminder;
  system += kPlanContract;
  system += "\n示例画风：" + base::Join(styles, "、");
  system += "\n示例版式：" + base::Join(layouts, "、");
  system += "\n示例主题色：" + base::Join(colors, "、");

  std::vector<ChatMessage> msgs{ChatMessage::Text("system", system)};
  for (const auto& t : recentTurns(req.history, 6)) msgs.push_back(ChatMessage::Text(t.role, t.content));
  std::string picksJSON = base::Marshal(base::EncodeJSON(picks));
  msgs.push_back(ChatMessage::Text("user", "用户已选参数：" + picksJSON + "\n用户需求：" + req.message));
  return msgs;
}

// Fails on a blank message, on a route that cannot be resolved, or when an explicitly chosen road
// fails. The automatic route swallows the failure of each road and tries the next.
base::Result<ChatPlanResponse> studioChatPlan(const PlanningEnv& env, const base::Context& ctx,
                                              const resources::PackPtr& packPtr, ChatPlanRequest req) {
  // A borrowed pointer that the lambdas below capture; the caller's packPtr must hold the pack
  // until this call returns.
  const resources::Pack* pack = packPtr.get();
  req.message = trimmed(req.message);
  if (req.message.empty()) return base::Fail(badRequest("请先输入想画的内容或修改意见"));
  req.selected = normalizeChatSelected(req.selected);
  // A reference into req.selected, taken after the normalising so that every road sees the same
  // cleaned picks.
  const auto& picks = req.selected;
  catalog::CommunitySnapshot snap = env.catalogSnapshot ? env.catalogSnapshot(ctx) : catalog::CommunitySnapshot{};
  auto route = VTRY(airoute::resolveAIRouteForScene("text", "studioPlan", req.modelRef));

  // Shared by the harness and provider roads: cuts the JSON out of the model's text, and turns an
  // unreadable plan into an error that names the road.
  auto aiPlan = [&](const std::string& text, const char* source, const char* unusable) -> base::Result<ChatPlanResponse> {
    auto plan = parseAndNormalizeChatPlan(extractJSONOf(env, text), pack, source, picks);
    if (!plan) return base::Fail(badRequest(unusable));
    return plan;
  };
  auto harnessPlan = [&]() -> base::Result<ChatPlanResponse> {
    auto r = VTRY(airoute::callHarnessText(ctx, buildChatPlanMessages(pack, snap, req), true, route));
    return aiPlan(r.Text, "harness", "本地 Harness 返回的主题规划无法解析");
  };
  auto providerPlan = [&](const settings::Provider& p, const std::string& model) -> base::Result<ChatPlanResponse> {
    std::string text = VTRY(providers::Chat(ctx, model, buildChatPlanMessages(pack, snap, req), true, p));
    return aiPlan(text, "provider", "自定义文本模型返回的主题规划无法解析");
  };
  auto sitePlan = [&]() -> base::Result<ChatPlanResponse> {
    Json hist = Json::array();
    for (const auto& t : recentTurns(req.history, 8)) hist.push_back(Json{{"role", t.role}, {"content", t.content}});
    // Keeps an unset list apart from an empty one: unset is sent as null, empty as an empty array.
    auto list = [](const OptList& l) { return l ? Json(*l) : Json(nullptr); };
    Json sel = Json::object();
    sel["style1"] = picks.style1;
    sel["style2"] = picks.style2;
    sel["layout"] = picks.layout;
    sel["colors"] = list(picks.colors);
    sel["tones"] = list(picks.tones);
    sel["moods"] = list(picks.moods);
    sel["mode"] = picks.mode;
    sel["ratio"] = picks.ratio;
    sel["whitespace"] = picks.whitespace;
    sel["audience"] = picks.audience;
    sel["businessScene"] = picks.businessScene;
    Json body = Json::object();
    body["message"] = req.message;
    body["history"] = std::move(hist);
    body["selected"] = std::move(sel);
    if (req.designRequest) body["designRequest"] = true;
    std::string raw = VTRY(site::ChatPlan(*env.site, ctx, body));
    return parseAndNormalizeChatPlan(raw, pack, "site", picks);
  };
  // Asks the service's batch planner for a series of a known size and builds the plan from its
  // cards. These do not pass through the chat plan parser, so this road calls finalizeChatPlan
  // itself.
  auto seriesRoad = [&](int count) -> base::Result<ChatPlanResponse> {
    Json body = Json::object();
    body["seed"] = req.message;
    body["count"] = count;
    body["layoutMode"] = "ai";
    body["styleId"] = picks.style1;
    // A picked layout fixes the layout for the whole series; without one the planner chooses per
    // card.
    if (!base::TrimSpace(picks.layout).empty()) {
      body["layoutMode"] = "fixed";
      body["fixedLayout"] = picks.layout;
    }
    std::string raw = VTRY(site::BatchPlan(*env.site, ctx, body));
    auto cards = seriesCards(raw);
    if (cards.empty()) return base::Fail(badRequest("线上规划返回为空"));
    ChatPlanResponse plan;
    plan.ok = true;
    plan.source = "site";
    plan.intent = "multi";
    plan.designRequest = true;
    for (size_t i = 0; i < cards.size() && i < 12; ++i) {
      auto& c = cards[i];
      ChatPlanItem it;
      it.index = int64_t(i) + 1;
      it.title = c["title"].empty() ? fmt::format("第 {} 张", i + 1) : c["title"];
      it.subject = c["theme"];
      it.displayCopy = c["text"];
      // The card's own layout wins and the pick fills the gap, while the ratio comes from the
      // picks for each card.
      it.layout = c["layout"].empty() ? picks.layout : c["layout"];
      it.ratio = picks.ratio;
      plan.items.push_back(std::move(it));
    }
    plan.reply = fmt::format("已规划 {} 张系列主题方案，你可以直接生成或微调单张内容。", plan.items.size());
    finalizeChatPlan(plan, pack, req.message, picks);
    return plan;
  };

  // Starts as a failure so that the automatic branch can test it before any road has run. The
  // blank message does not reach the user, because every branch assigns a new result or returns.
  base::Result<ChatPlanResponse> plan = base::Fail(badRequest(""));
  if (route.Kind == "harness") {
    plan = harnessPlan();
  } else if (route.Kind == "provider") {
    plan = providerPlan(route.Provider, route.Model);
  } else if (route.Kind == "site") {
    // An explicit choice of the web service reports the missing login instead of moving to another
    // road.
    if (!signedIn(env)) return base::Fail(site::ErrLoginRequired());
    plan = sitePlan();
  } else {
    bool in = signedIn(env);
    if (in) plan = sitePlan();
    if (!plan) {
      if (auto p = airoute::findTextProviderFor("text")) plan = providerPlan(p->provider, p->model);
    }
    if (!plan && in) {
      auto [count, lines] = detectMultiIntent(req.message);
      // A message with its own list lines skips the series planner, so the local plan can keep the
      // user's lines as the subjects.
      if (count >= 2 && lines.empty()) plan = seriesRoad(count);
    }
    if (!plan) plan = buildLocalChatPlan(pack, req.message, picks);
  }
  if (!plan) return plan;
  auto [intent, design] = resolvePlanIntent(plan->intent, plan->items.size(), req.designRequest);
  plan->intent = intent;
  plan->designRequest = design;
  // Undoes any rewording by the model: the subject is again the trimmed message, the display copy
  // is cleared, and the model's title stays unless it is blank.
  if (intent == "preserve_input" && !design && plan->items.size() == 1) {
    auto& it = plan->items[0];
    it.index = 1;
    it.subject = req.message;
    it.displayCopy.clear();
    if (base::TrimSpace(it.title).empty()) {
      std::string t = base::TruncateRunes(req.message, 14);
      it.title = t.empty() ? "主题创作" : t;
    }
    plan->kind = "single";
  }
  // Runs after the intent and the subject are settled, so the overrides work on the final plan.
  // Local and series plans pass here too, although they were finalised once already.
  finalizeChatPlanWithOverrides(*plan, pack, req.message, picks, snap);
  return plan;
}

}  // namespace velmora::planning
