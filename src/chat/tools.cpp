/*
 * Describes the chat agent's tools to the model and runs the calls it makes. chatAgentToolDefs
 * builds the schemas for one turn; runTool receives a tool name with its raw argument text, picks
 * the handler and turns a thrown std::exception into a failure result. The search ranks community
 * and pack entries by how many query words they contain. The image handler fills gaps in the
 * model's items, checks the turn's picture quota, passes one JSON body to the environment's
 * generate function, and only then updates the counters in ExecContext. Those counters carry over
 * from call to call, so one ExecContext must serve the whole turn.
 */
#include "chat/tools.h"

#include <algorithm>
#include <map>
#include <set>

#include "base/json_codec.h"
#include "base/strings.h"
#include "chat/manage_tools.h"
#include "planning/plan_normalize.h"
#include "prompt/rules.h"

namespace velmora::chat {

namespace {

const std::map<std::string, std::string, std::less<>>& labels() {
  // The transparent comparator std::less<> lets chatToolLabel search with a string_view without
  // building a std::string first. The table is built once, on first use.
  static const std::map<std::string, std::string, std::less<>> m = {
      {"search_resources", "检索本地画风与图型库"},
      {"generate_images", "提交生图任务"},
      {"list_skills", "查看已安装 Skill"},
      {"install_skill", "安装 Skill"},
      {"update_skill", "更新 Skill"},
      {"remove_skill", "卸载 Skill"},
      {"list_plugins", "查看已安装插件"},
      {"search_market_plugins", "搜索插件市场"},
      {"install_plugin", "安装插件"},
  };
  return m;
}

// With no description the key is left out altogether rather than set to null.
Json str(const char* description = nullptr) {
  Json j{{"type", "string"}};
  if (description) j["description"] = description;
  return j;
}

Json modeEnum() { return Json{{"type", "string"}, {"enum", {"graphic-text", "pure-image", "poster"}}}; }

// Wraps properties in a JSON Schema object. The "required" key appears only when there is
// something to require. Tools without parameters pass Json::object(), so that "properties" is
// still an object and not null.
Json object(Json properties, std::vector<std::string> required = {}) {
  Json j{{"type", "object"}, {"properties", std::move(properties)}};
  if (!required.empty()) j["required"] = required;
  return j;
}

providers::ToolDef def(const char* name, const char* description, Json parameters) {
  providers::ToolDef d;
  d.function.name = name;
  d.function.description = description;
  d.function.parameters = std::move(parameters);
  return d;
}

// The normal form of generate_images. Only theme is required for an item and only items for the
// call, because generateImages fills in style, ratio, mode and title itself. The limit of 12 is
// written out in the descriptions, so a change to kMaxItemsPerRequest has to be repeated here and
// in generateDirect.
providers::ToolDef generateStandard() {
  Json item = object(Json{{"theme", str("画面主题与场景的具体、生动描述")},
                          {"style", str("画风编号，例如 FA-002")},
                          {"style2", str("可选的第二画风编号")},
                          {"layout", str("可选的图型编号，例如 SC-001")},
                          {"color", str("可选的主题色编号")},
                          {"ratio", str("该张画面的比例，可省略以继承默认比例")},
                          {"text", str("图文与海报模式下画面中必须出现的文字；中文需求默认全部使用简体中文，不要擅自添加英文标题")},
                          {"mode", modeEnum()}},
                     {"theme"});
  return def("generate_images",
             "以Velmora工作台的绘制风格、使用用户选中的图像模型提交一张或多张（最多 12 张）生图任务，图片会在对话视图中实时显影。",
             object(Json{{"title", str("本次创作的简短标题")},
                         {"mode", modeEnum()},
                         {"ratio", str("默认画面比例，例如 3:4、1:1、4:3、16:9、9:16")},
                         {"items", Json{{"type", "array"}, {"description", "要生成的画面（1 到 12 张）"}, {"items", item}}}},
                    {"items"}));
}

// The pass-through form keeps the name generate_images, so runTool sends both forms to the same
// handler, and that handler tells them apart by ec.directPrompt, not by the arguments. It offers
// no style, layout, colour or mode fields, since the direct branch of generateImages doesn't read
// them.
providers::ToolDef generateDirect() {
  Json item = object(Json{{"prompt", str("直接交给图像模型的完整提示词，原样透传，不附加任何画风编号")},
                          {"theme", str("可选的简短标题或摘要")},
                          {"ratio", str("该张画面的比例，可省略以继承默认比例")}},
                     {"prompt"});
  return def("generate_images",
             "在提示词直出模式下使用所选图像模型提交一张或多张（最多 12 张）生图任务：不使用任何 Skill，每条提示词原样交给图像模型。",
             object(Json{{"title", str("本次创作的简短标题")},
                         {"ratio", str("默认画面比例，例如 3:4、1:1、4:3、16:9、9:16")},
                         {"items", Json{{"type", "array"}, {"description", "要生成的画面（1 到 12 张）"}, {"items", item}}}},
                    {"items"}));
}

// The skill and plugin tools, offered in both modes. Their names must match the strings compared
// in runTool and the keys in labels(): a mismatch in the first gives an unknown-tool failure, in
// the second a raw name on display.
std::vector<providers::ToolDef> managementDefs() {
  std::vector<providers::ToolDef> d;
  d.push_back(def("list_skills", "列出用户已安装的自定义 Skill。", object(Json::object())));
  // Nothing is marked as required, because there are two ways to call it: with a source alone, or
  // with name, description and content written by the model. A flat required list cannot express
  // that choice.
  d.push_back(def("install_skill",
                  "安装 Skill：可从本地路径、文件夹、zip、HTTP 或 GitHub 链接（source）安装，也可由 AI 直接撰写 SKILL.md 内容（name、description、content）。",
                  object(Json{{"source", str("本地文件夹、.md 或 .zip 文件路径，或 HTTP/HTTPS/GitHub 链接")},
                              {"id", str("可选的 Skill id（字母、数字与连字符）")},
                              {"name", str("直接撰写时的 Skill 名称")},
                              {"description", str("直接撰写时的简短说明")},
                              {"content", str("直接撰写时的 SKILL.md Markdown 指令正文")}})));
  d.push_back(def("update_skill", "在线热更新（无需重启）内置官方 Skill（默认 id 为 velmora-skill）或其他从远程来源同步的 Skill。",
                  object(Json{{"id", str("要更新的 Skill；留空则更新内置官方 Skill（velmora-skill）")}})));
  d.push_back(def("remove_skill", "卸载指定 id 的自定义 Skill。", object(Json{{"id", str("要卸载的 Skill id")}}, {"id"})));
  d.push_back(def("list_plugins", "列出已安装的内置插件与社区插件及其启用状态。", object(Json::object())));
  d.push_back(def("search_market_plugins", "在官方与已配置的插件市场中搜索可用插件。",
                  object(Json{{"query", str("搜索关键词；留空返回推荐列表")}})));
  d.push_back(def("install_plugin", "从插件市场（给出 marketName）或直接从地址、本地路径（给出 source）安装插件，默认安装后启用。",
                  object(Json{{"marketName", str("插件在插件市场中的名称（name）")},
                              {"sourceId", str("可选的市场源 id")},
                              {"source", str("直接安装用的 Git 地址、zip 地址或本地路径")},
                              {"enable", Json{{"type", "boolean"}, {"description", "安装后是否立即启用，默认 true"}}}})));
  return d;
}

// --- search_resources -----------------------------------------------------------------------

struct SearchArgs {
  std::string kind, query;
  // Zero stands for "not given"; searchResources turns it into 10.
  int64_t limit = 0;
};
const base::FieldTable<SearchArgs>& JsonTable(const SearchArgs*) {
  static const base::FieldTable<SearchArgs> t("chat.searchArgs", {
      base::Field("kind", &SearchArgs::kind).Lenient(),
      base::Field("query", &SearchArgs::query).Lenient(),
      base::Field("limit", &SearchArgs::limit).Lenient(),
  });
  return t;
}

// Cuts the query into distinct lower-case words, in the order they first appear. The Chinese
// separators are replaced as whole strings because each takes several bytes in UTF-8, while the
// ASCII ones can be swapped byte by byte. For example "Ink，cat/ink" becomes "ink cat ink" and
// yields {"ink", "cat"}. A blank query gives an empty list, which searchResources takes to mean
// that everything matches.
std::vector<std::string> searchTokens(std::string_view query) {
  std::string q = base::ToLower(base::TrimSpace(query));
  std::vector<std::string> out;
  if (q.empty()) return out;
  for (const char* sep : {"、", "，", "；"}) q = base::ReplaceAll(q, sep, " ");
  for (char c : std::string("\t\n+,/;|")) std::replace(q.begin(), q.end(), c, ' ');
  std::set<std::string> seen;
  for (auto& piece : base::Split(q, " ")) {
    std::string p(base::TrimSpace(piece));
    // Neighbouring separators leave empty pieces behind, and a repeated word would otherwise count
    // twice in the score.
    if (p.empty() || !seen.insert(p).second) continue;
    out.push_back(p);
  }
  return out;
}

// One record to score; its item object is only built when the record is kept.
struct Candidate {
  // The tag records the real type behind rec, and itemOf casts by it, so the two must be set
  // together.
  enum class Of { kColor, kTone, kCatalogLayout, kPackLayout, kCatalogStyle, kPackStyle } of;
  // Not owned: it points into the pack or the snapshot, and both must outlive the candidate.
  const void* rec;
  // The text the query words are looked up in, still in its original case; searchResources lowers
  // it when scoring.
  std::string match;
};

std::string joinText(std::initializer_list<std::string_view> parts) {
  std::string out;
  bool first = true;
  for (auto p : parts) {
    if (!first) out += ' ';
    out += p;
    first = false;
  }
  return out;
}

// A blank Chinese name falls back to the generation name, so that the result still shows
// something.
std::string styleName(const resources::Style& s) {
  return base::TrimSpace(s.NameZh).empty() ? s.GenerationName : s.NameZh;
}

// Collects the records of one kind in the order that later decides ties and fallback results. For
// layouts and styles the community entries come first and hide pack entries with the same code.
// Codes are compared trimmed and in upper case, so " fa-002" in the snapshot hides "FA-002" in the
// pack. Any kind other than colors, tones or layouts is treated as styles. The returned pointers
// refer to the two arguments, so neither may be a temporary.
std::vector<Candidate> candidates(const std::string& kind, const resources::Pack& pack,
                                  const catalog::CommunitySnapshot& snap) {
  using Of = Candidate::Of;
  std::vector<Candidate> out;
  if (kind == "colors") {
    for (const auto& c : pack.Colors) out.push_back({Of::kColor, &c, joinText({c.ID, c.NameZh, c.CategoryZh, c.QuoteZh})});
  } else if (kind == "tones") {
    for (const auto& t : pack.Tones) out.push_back({Of::kTone, &t, joinText({t.ID, t.NameZh, t.DescZh})});
  } else if (kind == "layouts") {
    std::set<std::string> seen;
    for (const auto& l : snap.Layouts) {
      std::string key = base::ToUpper(base::TrimSpace(l.ID));
      // Community entries without a code are dropped, as the model would have nothing to pass on
      // to generate_images; of entries with the same code the first one wins.
      if (key.empty() || !seen.insert(key).second) continue;
      out.push_back({Of::kCatalogLayout, &l, joinText({l.ID, l.Name, l.Description, l.Category})});
    }
    for (const auto& l : pack.Layouts) {
      if (seen.count(base::ToUpper(base::TrimSpace(l.ID)))) continue;
      out.push_back({Of::kPackLayout, &l, joinText({l.ID, l.Name, l.Category, base::Join(l.Keywords, " ")})});
    }
  } else {
    std::set<std::string> seen;
    for (const auto& st : snap.Styles) {
      std::string key = base::ToUpper(base::TrimSpace(st.Number));
      if (key.empty() || !seen.insert(key).second) continue;
      out.push_back({Of::kCatalogStyle, &st, joinText({st.Number, st.NameZh, st.GenerationName, st.Description, st.GroupZh})});
    }
    for (const auto& st : pack.Styles) {
      if (seen.count(base::ToUpper(base::TrimSpace(st.Number)))) continue;
      out.push_back({Of::kPackStyle, &st, joinText({st.Number, st.NameZh, st.GenerationName, st.Traits, st.GroupZh})});
    }
  }
  return out;
}

// Builds the entry the model sees for one kept candidate. Community layouts and styles also carry
// their source, and pack styles carry a shortened traits text.
Json itemOf(const Candidate& c) {
  using Of = Candidate::Of;
  // Layouts and styles each have two tags with the same C++ type, because the tag also decides
  // which fields are shown. A new tag needs a case here with the cast that matches what
  // candidates() stored.
  switch (c.of) {
    case Of::kColor: {
      const auto& x = *static_cast<const resources::Color*>(c.rec);
      return Json{{"category", x.CategoryZh}, {"id", x.ID}, {"name", x.NameZh}};
    }
    case Of::kTone: {
      const auto& x = *static_cast<const resources::Tone*>(c.rec);
      return Json{{"id", x.ID}, {"name", x.NameZh}};
    }
    case Of::kCatalogLayout: {
      const auto& x = *static_cast<const resources::Layout*>(c.rec);
      return Json{{"category", x.Category}, {"id", x.ID}, {"name", x.Name}, {"source", x.Source}};
    }
    case Of::kPackLayout: {
      const auto& x = *static_cast<const resources::Layout*>(c.rec);
      return Json{{"category", x.Category}, {"id", x.ID}, {"name", x.Name}};
    }
    case Of::kCatalogStyle: {
      const auto& x = *static_cast<const resources::Style*>(c.rec);
      return Json{{"id", x.Number}, {"name", styleName(x)}, {"source", x.Source}};
    }
    case Of::kPackStyle: {
      const auto& x = *static_cast<const resources::Style*>(c.rec);
      // Traits are cut to 50 characters, counted as runes and not bytes, which keeps the result
      // short without splitting a Chinese character.
      return Json{{"id", x.Number}, {"name", styleName(x)}, {"traits", base::TruncateRunes(base::TrimSpace(x.Traits), 50)}};
    }
  }
  return Json::object();
}

// --- generate_images ------------------------------------------------------------------------

struct GenItem {
  // Holds the fields of both forms of generate_images. Which of them count is decided in
  // generateImages by the mode of the turn.
  std::string prompt, theme, style, style2, layout, color, ratio, text, mode;
};
const base::FieldTable<GenItem>& JsonTable(const GenItem*) {
  static const base::FieldTable<GenItem> t("chat.generateItem", {
      base::Field("prompt", &GenItem::prompt),
      base::Field("theme", &GenItem::theme),
      base::Field("style", &GenItem::style),
      base::Field("style2", &GenItem::style2),
      base::Field("layout", &GenItem::layout),
      base::Field("color", &GenItem::color),
      base::Field("ratio", &GenItem::ratio),
      base::Field("text", &GenItem::text),
      base::Field("mode", &GenItem::mode),
  });
  return t;
}

struct GenArgs {
  std::string title, mode, ratio;
  std::vector<GenItem> items;
};
const base::FieldTable<GenArgs>& JsonTable(const GenArgs*) {
  static const base::FieldTable<GenArgs> t("chat.generateArgs", {
      base::Field("title", &GenArgs::title),
      base::Field("mode", &GenArgs::mode),
      base::Field("ratio", &GenArgs::ratio),
      base::Field("items", &GenArgs::items),
  });
  return t;
}

std::string trim(std::string_view s) { return std::string(base::TrimSpace(s)); }

}  // namespace

std::string chatToolLabel(std::string_view name) {
  auto it = labels().find(name);
  if (it == labels().end() || it->second.empty()) return std::string(name);
  return it->second;
}

// The two modes differ only in the creative tools; the management tools are appended to both.
// Without search_resources the direct mode has no lookup of codes, which its prompts don't use.
std::vector<providers::ToolDef> chatAgentToolDefs(bool directPrompt) {
  std::vector<providers::ToolDef> out;
  if (!directPrompt) {
    out.push_back(def("search_resources",
                      "在本地参考资源库中检索画风（styles）、图型（layouts）、主题色（colors）或影调（tones），返回编号与中文名称。",
                      object(Json{{"kind", Json{{"type", "string"}, {"enum", {"styles", "layouts", "colors", "tones"}}}},
                                  {"query", str("检索关键词；可留空以获取常用示例")},
                                  {"limit", Json{{"type", "integer"}, {"description", "返回条数，默认 10"}}}},
                             {"kind"})));
    out.push_back(generateStandard());
  } else {
    out.push_back(generateDirect());
  }
  for (auto& d : managementDefs()) out.push_back(std::move(d));
  return out;
}

std::string resultText(const Json& result) { return base::Marshal(base::SortedKeys(result, true)); }

// The same message goes to the model as "error" and to the user as the trace's summary. chatTurn
// also uses that summary as the error text when an action confirmed by the user fails.
std::pair<std::string, ChatToolTrace> toolFailure(std::string_view name, const std::string& message) {
  ChatToolTrace t{std::string(name), chatToolLabel(name), message, false};
  return {resultText(Json{{"error", message}, {"ok", false}}), t};
}

// Takes the result by value because it adds "ok" to it before turning it into text.
std::pair<std::string, ChatToolTrace> toolSuccess(std::string_view name, Json result, const std::string& summary) {
  result["ok"] = true;
  ChatToolTrace t{std::string(name), chatToolLabel(name), summary, true};
  return {resultText(result), t};
}

std::pair<std::string, ChatToolTrace> runTool(ExecContext& ec, const base::Context& ctx, std::string_view name,
                                              std::string_view arguments) {
  // Arguments are the model's text: nothing in them may escape as a throw.
  try {
    if (name == "search_resources") return searchResources(ec, ctx, arguments);
    if (name == "generate_images") return generateImages(ec, ctx, arguments);
    if (name == "list_skills") return listSkillsTool(ec);
    if (name == "install_skill") return installSkillTool(ec, ctx, arguments);
    if (name == "update_skill") return updateSkillTool(ec, ctx, arguments);
    if (name == "remove_skill") return removeSkillTool(ec, arguments);
    if (name == "list_plugins") return listPluginsTool(ec);
    if (name == "search_market_plugins") return searchMarketPluginsTool(ec, ctx, arguments);
    if (name == "install_plugin") return installPluginTool(ec, ctx, arguments);
  } catch (const std::exception& e) {
    return toolFailure(name, std::string("工具执行失败：") + e.what());
  }
  // Reached when no name matched. The model gets a normal failure result and can choose another
  // tool in its next step.
  return toolFailure(name, "未知工具：" + std::string(name));
}

// Scores each candidate by the number of distinct query words its text contains and returns the
// best ones up to the limit. Bad arguments don't fail the call; only a missing pack does. If
// candidates exist but none match, the first ones are returned with a note, so the model still has
// codes to work with and needn't search again.
std::pair<std::string, ChatToolTrace> searchResources(ExecContext& ec, const base::Context& ctx,
                                                      std::string_view arguments) {
  const char* name = "search_resources";
  SearchArgs args;
  // Text that isn't a JSON object leaves the defaults in place: empty kind, empty query and limit
  // 0, which means ten styles. The decode result is ignored on purpose, so a poor argument doesn't
  // end the search.
  if (auto j = base::ParseJSON(arguments); j && j->is_object()) (void)base::DecodeJSON(*j, args);
  // Values outside 1 to 20 are replaced by 10, not clamped to the nearest bound: 20 stays 20,
  // while 21 and 0 both become 10.
  int64_t limit = (args.limit < 1 || args.limit > 20) ? 10 : args.limit;
  resources::PackPtr pack = ec.env->pack ? ec.env->pack() : nullptr;
  if (!pack) return toolFailure(name, "资源包未加载");
  auto tokens = searchTokens(args.query);
  // Must stay a named local until the items are built, since the candidates hold pointers into it.
  // The same goes for pack above, whose shared handle keeps the records alive.
  catalog::CommunitySnapshot snap = ec.env->catalogSnapshot ? ec.env->catalogSnapshot(ctx) : catalog::CommunitySnapshot{};
  std::string kind = base::ToLower(args.kind);
  if (kind != "tones" && kind != "colors" && kind != "layouts") kind = "styles";

  const auto all = candidates(kind, *pack, snap);
  std::vector<std::pair<int, size_t>> hits;  // score, candidate
  for (size_t i = 0; i < all.size(); ++i) {
    // Without query words everything scores 1 and is kept in its original order. With the words
    // "ink" and "cat", a text containing both scores 2, one containing either scores 1, and one
    // containing neither is dropped.
    int score = 1;
    if (!tokens.empty()) {
      std::string text = base::ToLower(all[i].match);
      score = 0;
      for (const auto& t : tokens) {
        if (base::Contains(text, t)) ++score;
      }
    }
    if (score > 0) hits.emplace_back(score, i);
  }
  // The sort has to be stable: entries with equal scores then keep the order of candidates(), so
  // community entries stay ahead of pack entries and equal queries give equal results.
  std::stable_sort(hits.begin(), hits.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  Json items = Json::array();
  std::string note;
  if (hits.empty() && !all.empty()) {
    // The first candidates visited stand in for a query that matched nothing.
    for (size_t i = 0; i < all.size() && static_cast<int64_t>(i) < limit; ++i) items.push_back(itemOf(all[i]));
    note = "未精确命中关键词，已返回常用候选，可直接选用编号并调用 generate_images";
  } else {
    for (size_t i = 0; i < hits.size() && static_cast<int64_t>(i) < limit; ++i) items.push_back(itemOf(all[hits[i].second]));
  }
  // Counted before items is moved into the result below, as the summary needs the number
  // afterwards.
  size_t n = items.size();
  std::string shown = base::TrimSpace(args.kind).empty() ? "styles" : args.kind;
  return toolSuccess(name, Json{{"items", std::move(items)}, {"note", note}},
                     "找到 " + std::to_string(n) + " 条 " + shown + " 资源");
}

// Turns the model's items into one request for the generate function. The direct branch passes
// prompts through, and the normal branch resolves style, layout and mode for each item. Both then
// share the quota check, the confirmation and the submission. State in ec changes only once the
// request has been accepted, so a failed call uses up neither the quota nor the confirmed number
// of pictures.
std::pair<std::string, ChatToolTrace> generateImages(ExecContext& ec, const base::Context& ctx,
                                                     std::string_view arguments) {
  const char* name = "generate_images";
  GenArgs args;
  auto parsed = base::ParseJSON(arguments);
  if (!parsed || !parsed->is_object() || !base::DecodeJSON(*parsed, args) || args.items.empty()) {
    return toolFailure(name, "缺少生图 items 参数");
  }
  // Extra items are dropped without failing the call: of 15 items the first 12 go on.
  if (args.items.size() > kMaxItemsPerRequest) args.items.resize(kMaxItemsPerRequest);
  // The ratio is settled in steps: the turn's ratio backs up the call's, and the result backs up
  // each item's.
  std::string defRatio = planning::normalizeChatRatio(args.ratio, ec.ratio);

  Json req = Json::object();
  Json items = Json::array();
  std::string title = trim(args.title);
  if (ec.directPrompt) {
    for (const auto& it : args.items) {
      std::string p = trim(it.prompt);
      // Prompt and theme stand in for each other: an item with only the theme "cat" is sent with
      // "cat" as both. An item with neither is skipped, so fewer pictures than items may be
      // submitted, and the count below is taken from the finished list.
      if (p.empty()) p = trim(it.theme);
      if (p.empty()) continue;
      std::string theme = trim(it.theme);
      items.push_back(Json{{"prompt", p},
                           {"theme", theme.empty() ? p : theme},
                           {"ratio", planning::normalizeChatRatio(it.ratio, defRatio)},
                           {"mode", "pure-image"}});
    }
    if (items.empty()) return toolFailure(name, "缺少要直出的提示词内容");
    // The first item's theme was filled in above, so it is present here; the title keeps at most
    // 24 characters of it.
    if (title.empty()) title = base::TruncateRunes(base::TrimSpace(items[0]["theme"].get<std::string>()), 24);
    if (title.empty()) title = "直出创作";
  } else {
    resources::PackPtr pack = ec.env->pack ? ec.env->pack() : nullptr;
    catalog::CommunitySnapshot snap = ec.env->catalogSnapshot ? ec.env->catalogSnapshot(ctx) : catalog::CommunitySnapshot{};
    // Used for each item that names no style or one that cannot be resolved, so an invented code
    // doesn't fail the call.
    resources::Style defStyle = catalog::defaultFreePackStyle(pack.get(), snap);
    std::string topMode = planning::normalizeChatMode(args.mode);
    for (const auto& it : args.items) {
      std::string mode = trim(it.mode).empty() ? topMode : planning::normalizeChatMode(it.mode);
      std::string style = trim(it.style);
      std::optional<resources::Style> found;
      if (!style.empty()) found = catalog::resolveStyleFromSnapshot(pack.get(), style, snap);
      style = (found && !found->Number.empty()) ? found->Number : defStyle.Number;
      std::string layout = trim(it.layout);
      // A first answer from the code alone, which holds when no pack is loaded. With a pack, its
      // record decides instead and also supplies the stored form of the code; a code without a
      // record in the pack is cleared.
      bool logo = prompt::IsLogoLayoutID(layout);
      if (pack && !layout.empty()) {
        if (auto l = pack->Layout(layout)) {
          layout = l->ID;
          logo = prompt::IsLogoLayout(*l);
        } else {
          layout.clear();
          logo = false;
        }
      }
      // Logo layouts and pure-image mode depend on each other: a logo layout forces pure-image
      // whatever mode was asked for and keeps its layout, while any other pure-image item loses
      // its layout. This has to come after the layout lookup, which may still change logo.
      if (logo) {
        mode = "pure-image";
      } else if (mode == "pure-image") {
        layout.clear();
      }
      std::string theme = trim(it.theme);
      if (theme.empty()) theme = trim(it.prompt);
      items.push_back(Json{{"theme", theme},
                           {"style", style},
                           {"style2", trim(it.style2)},
                           {"layout", layout},
                           {"color", trim(it.color)},
                           {"ratio", planning::normalizeChatRatio(it.ratio, defRatio)},
                           {"text", trim(it.text)},
                           {"mode", mode}});
    }
    if (title.empty()) title = base::TruncateRunes(base::TrimSpace(args.items[0].theme), 24);
    if (title.empty()) title = "会话生图";
    // Index 0 is valid because this branch skips no item and an empty list was refused at the
    // start. The recipe records the first item's style only, even when later items use others.
    req["recipe"] = Json{{"styleIds", {items[0]["style"]}}, {"ratio", defRatio}, {"mode", topMode}};
  }

  int64_t count = static_cast<int64_t>(items.size());
  // A call that would pass the limit is refused as a whole, not cut down. With 20 pictures already
  // submitted, a call for 4 reaches 24 and passes, while one for 5 is refused.
  if (ec.imagesSubmitted + count > kMaxImagesPerTurn) {
    return toolFailure(name, "本轮提交的图片已达上限（每轮最多 " + std::to_string(kMaxImagesPerTurn) + " 张），请在下一轮继续");
  }
  // The user's confirmation of cost covers the pictures it named, not whatever comes after.
  bool confirmed = ec.confirmed && count <= ec.confirmedLeft;

  // Coverage is all or nothing for a call: with 3 confirmed pictures left, a call for 4 is sent as
  // unconfirmed and leaves the 3 untouched.
  Json body = Json::object();
  body["mode"] = count == 1 ? "single" : "series";
  body["title"] = title;
  body["modelRef"] = ec.imageModel;
  body["resolution"] = ec.resolution;
  body["quality"] = "standard";
  body["confirmed"] = confirmed;
  if (ec.directPrompt) body["directPrompt"] = true;
  // Null tells a turn without a reference list from one whose list is present but empty.
  body["refs"] = ec.refs ? Json(*ec.refs) : Json(nullptr);
  body["items"] = items;
  body["recipe"] = ec.directPrompt ? Json::object() : req["recipe"];

  if (!ec.env->generate) return toolFailure(name, "生图服务不可用");
  auto answer = ec.env->generate(ctx, body);
  if (!answer) return toolFailure(name, answer.error().message());
  // An answer that isn't an object is treated as an empty one, so the lookups below simply find
  // nothing.
  Json a = answer->is_object() ? *answer : Json::object();
  if (a.contains("needConfirm") && a["needConfirm"].is_boolean() && a["needConfirm"].get<bool>()) {
    // Stored before "ok" is added, so the response keeps the service's answer as it came.
    // Returning here skips the counters below, because nothing has been submitted yet. The trace
    // is still ok, which lets chatTurn end the turn and ask the user.
    ec.response->pendingConfirm = a;
    a["ok"] = true;
    std::string cnt = a.contains("count") ? base::Marshal(a["count"]) : "0";
    ChatToolTrace t{name, chatToolLabel(name), "预计生成 " + cnt + " 张，需费用二次确认", true};
    return {resultText(a), t};
  }
  Json run = a.contains("run") ? a["run"] : Json(nullptr);
  if (!run.is_null()) ec.response->runs.push_back(run);
  // The title of the latest call replaces the previous one, while the items of all accepted calls
  // add up; both feed the summary that chatTurn builds.
  ec.lastTitle = title;
  for (const auto& it : items) ec.submittedItems.push_back(it);
  ec.imagesSubmitted += count;
  // Cannot go below zero, since confirmed is true only when count fits in what is left.
  if (confirmed) ec.confirmedLeft -= count;
  std::string model = ec.imageModel.empty() ? "默认" : ec.imageModel;
  return toolSuccess(name, Json{{"count", count}, {"run", run}},
                     "已提交 " + std::to_string(count) + " 张生图任务（模型 " + model + "）");
}

}  // namespace velmora::chat
