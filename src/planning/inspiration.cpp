/*
 * Builds a chat prompt that asks for three short theme texts and turns whatever comes back into
 * exactly one theme per tag. createInspirationThemes drives the flow: it builds the prompt, lets
 * the route resolver choose a harness, provider or site back end, and hands the reply to
 * parseAIInspirationThemes. Tags the reply leaves out are filled from the built-in pool, and when
 * no back end gives a usable reply the whole answer comes from that pool. The random picks share
 * one process-wide generator, which must be used under its mutex.
 */
#include "planning/inspiration.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>

#include <fmt/format.h>

#include "airoute/route.h"
#include "base/strings.h"
#include "netutil/http.h"
#include "providers/client.h"
#include "site/ai.h"
#include "site/client.h"

namespace velmora::planning {

using base::Json;
using providers::ChatMessage;

const base::FieldTable<InspirationThemesRequest>& JsonTable(const InspirationThemesRequest*) {
  using R = InspirationThemesRequest;
  static const base::FieldTable<R> t("planning.inspirationThemesRequest", {
      base::Field("style", &R::style),
      base::Field("styleName", &R::styleName),
      base::Field("layout", &R::layout),
      base::Field("layoutName", &R::layoutName),
      base::Field("color", &R::color),
      base::Field("colorName", &R::colorName),
      base::Field("tone", &R::tone),
      base::Field("toneName", &R::toneName),
      base::Field("exclude", &R::exclude),
      base::Field("modelRef", &R::modelRef),
  });
  return t;
}

namespace {

// The order is a contract: it is the order of the answer, and parseAIInspirationThemes takes entry
// k of the fallback list to stand for kTags[k].
constexpr const char* kTags[3] = {"单图", "多图", "海报"};

// Not synchronised by itself, so callers hold rngMu() for as long as they draw from it; two
// unguarded threads would race on its state.
std::mt19937_64& rng() {
  static std::mt19937_64 g{std::random_device{}()};
  return g;
}
std::mutex& rngMu() {
  static std::mutex m;
  return m;
}

// n must be at least 1, because n - 1 would wrap to the largest size_t for 0. With n = 8 the
// result lies in 0 to 7. The lock is taken here, so a caller must not hold rngMu() already: the
// mutex is not recursive.
size_t randomIndex(size_t n) {
  std::lock_guard<std::mutex> l(rngMu());
  return std::uniform_int_distribution<size_t>(0, n - 1)(rng());
}

constexpr const char* kSystemPrompt =
    "你是 Velmora 创作工作台的灵感选题策划师（灵感选题策划师）。只输出一个严格的 JSON 对象，不要 Markdown 代码块，也不要任何解释，"
    "格式为：{\"themes\":[{\"tag\":\"单图\",\"text\":\"...\"},{\"tag\":\"多图\",\"text\":\"...\"},{\"tag\":\"海报\",\"text\":\"...\"}]}。\n"
    "生成规则：\n"
    "1. 恰好三个中文选题，顺序为 单图、多图、海报，三者题材完全不同；\n"
    "2. 单图：具体生动、有生活质感或故事感的单张画面主题，15 到 32 个字，用创作者的自然口吻，不要出现 FA-001、SC-008 "
    "这类资源编号，也不要出现分辨率、渲染、相机参数等技术词；\n"
    "3. 多图：必须以“画 4 张”或“画 6 张”开头，18 到 38 个字，描述一组适合图文笔记或组图的内容（步骤教程、日常分镜、清单或对比系列）；\n"
    "4. 海报：必须以“做一张”开头，15 到 34 个字，写清楚一个具体的海报需求，如市集、展览、快闪活动、读书会、工作坊或节气主题；\n"
    "5. 三个选题都要新鲜、接地气、容易想象画面，避开阳光咖啡桌、春日市集、菜市场手账这类用滥的题材。";

std::string hint(const std::string& name, const std::string& id) {
  return base::FirstNonBlank({name, id});
}

}  // namespace

const std::vector<std::string>& inspirationSeedDomains() {
  static const std::vector<std::string> d = {
      "市井美食与茶饮", "二十四节气与民俗", "城市漫步与老街角落", "居家植物与阳台角落", "萌宠日常趣味瞬间",
      "独立书店与阅读时光", "非遗手作与工坊体验", "短途旅行与车窗风景", "咖啡烘焙与面包房", "科学百科与图解科普",
      "职场治愈与下班生活", "户外露营与自然探索", "复古器物与怀旧记忆", "环保生活与旧物改造", "音乐演出与小型展览",
      "四季衣物与生活收纳", "夜间城市烟火气", "茶席花艺与慢生活", "运动健身与活力打卡", "奇思妙想拟人故事",
  };
  return d;
}

const std::vector<std::string>& fallbackInspirationPool(std::string_view tag) {
  static const std::map<std::string, std::vector<std::string>, std::less<>> pool = {
      {"单图",
       {"清晨阳光洒进窗台的手冲咖啡桌，温暖治愈的手绘风插画", "雨后深夜仍在亮灯的街角旧书店，暖黄橱窗与撑伞行人",
        "秋日午后阳台上晒太阳的橘猫与藤编躺椅，微风拂动绿植", "雪夜热气腾腾的街边关东煮小摊，暖黄灯笼与归途旅人",
        "藏在森林木屋里的手工作坊，木桌工具、干花与阳光光斑", "摆满新鲜无花果和法棍的复古面包房长桌，手写黑板价目表",
        "傍晚归港的小木船与晚霞湖面，芦苇摇曳、炊烟袅袅", "午后图书馆靠窗长桌，摊开的素描本、铅笔盒与橘子汽水"}},
      {"多图",
       {"画 4 张周末去菜市场买菜做饭的治愈日常手账，温暖生活气息", "画 4 张打工人下班后的夜间充电仪式：散步、泡茶、读书、入眠",
        "画 4 张四季茶饮风物图鉴：春樱气泡、夏瓜冰酿、秋桂拿铁、冬姜热饮",
        "画 4 张新手居家绿植养护指南：挑盆配土、见干见湿、修剪换盆、温暖过冬",
        "画 4 张猫咪的一天治愈日记：晨间伸懒腰、窗台盯飞鸟、午睡毛线团、夜间跑酷",
        "画 4 张轻装短途旅行收纳清单：穿搭折衣、洗漱分装、随身相机包、火车票手账"}},
      {"海报",
       {"做一张春日手作市集竖版海报，暖纸质感的手绘插画风格", "做一张独立咖啡馆「初夏冷萃节」手绘风竖版活动海报",
        "做一张社区周末旧书交换与二手好物市集竖版宣传海报", "做一张秋日森林音乐露营节手绘插画风竖版主题海报",
        "做一张美术馆「日常里的诗意」插画个展宣传竖版海报", "做一张非遗陶艺工坊「捏一只自己的杯子」手绘风体验海报"}},
  };
  static const std::vector<std::string> none;
  auto it = pool.find(tag);
  return it == pool.end() ? none : it->second;
}

std::array<std::string, 3> pickThreeDistinctSeeds() {
  // Shuffles a copy, which leaves the shared list in its order. Taking the first three of the
  // shuffled copy gives three different domains, as long as the list holds at least three and
  // repeats none.
  std::vector<std::string> d = inspirationSeedDomains();
  {
    std::lock_guard<std::mutex> l(rngMu());
    std::shuffle(d.begin(), d.end(), rng());
  }
  return {d[0], d[1], d[2]};
}

std::pair<std::string, std::string> buildInspirationThemesPrompt(const InspirationThemesRequest& req) {
  auto seeds = pickThreeDistinctSeeds();
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  std::string user = fmt::format("本次随机灵感方向种子如下，请围绕这三个不同领域自由发挥、贴近生活（种子编号 {}）：\n", nanos % 100000);
  user += "- 单图方向：" + seeds[0] + "\n";
  user += "- 多图方向：" + seeds[1] + "\n";
  user += "- 海报方向：" + seeds[2];
  std::vector<std::string> hints;
  if (auto s = hint(req.styleName, req.style); !s.empty()) hints.push_back("参考氛围/画风倾向：" + s);
  if (auto c = hint(req.colorName, req.color); !c.empty()) hints.push_back("配色感觉：" + c);
  if (auto t = hint(req.toneName, req.tone); !t.empty()) hints.push_back("色调情绪：" + t);
  if (!hints.empty()) {
    user += "\n\n" + base::Join(hints, "；") + "（以上仅作氛围参考，不要把编号写进选题）";
  }
  std::vector<std::string> ex;
  for (const auto& e : req.exclude) {
    if (!base::TrimSpace(e).empty()) ex.push_back(trimmed(e));
  }
  if (!ex.empty()) {
    user += "\n\n以下选题刚刚展示过，严禁重复或换个说法再次给出：";
    for (const auto& e : ex) user += "\n- " + e;
  }
  return {kSystemPrompt, user};
}

// Maps a free-form tag to one of the three known ones. The tests run in order, so the first match
// wins, and an unrecognised tag falls back to the entry's zero-based place in the list: "组图" gives
// 多图 by its wording, an empty tag at position 2 gives 海报, and one at position 5 gives 单图.
std::string normalizeThemeTag(std::string_view tag, size_t position) {
  std::string t = base::ToLower(base::TrimSpace(tag));
  if (base::Contains(t, "单") || t == "single") return "单图";
  if (base::Contains(t, "多") || base::Contains(t, "组") || base::Contains(t, "套") || t == "multi" || t == "series") return "多图";
  if (base::Contains(t, "海") || t == "poster") return "海报";
  if (position == 1) return "多图";
  if (position == 2) return "海报";
  return "单图";
}

std::vector<InspirationTheme> fallbackInspirationThemes(const std::vector<std::string>& exclude) {
  std::set<std::string> excluded;
  for (const auto& e : exclude) {
    if (!base::TrimSpace(e).empty()) excluded.insert(trimmed(e));
  }
  std::vector<InspirationTheme> out;
  for (const char* tag : kTags) {
    const auto& all = fallbackInspirationPool(tag);
    std::vector<std::string> cands;
    for (const auto& t : all) {
      if (!excluded.count(t)) cands.push_back(t);
    }
    // When the exclude list covers the entire pool of a tag, a repeated text is preferred to a
    // missing one. This also keeps randomIndex from being called with 0.
    if (cands.empty()) cands = all;
    std::string pick = cands[randomIndex(cands.size())];
    excluded.insert(pick);
    out.push_back({tag, pick});
  }
  return out;
}

// Reads the reply in two passes: the first checks the type of each entry and rejects the reply on
// a mismatch, the second picks the first usable text per tag. out is cleared after the last
// failure return, so on false the caller's list is left as it was.
bool parseAIInspirationThemes(std::string_view reply, const std::vector<std::string>& exclude,
                              std::vector<InspirationTheme>& out,
                              const std::function<std::string(std::string_view)>& extractJSON) {
  std::string cand = trimmed(extractJSON ? extractJSON(reply) : std::string(reply));
  if (cand.empty()) return false;
  auto parsed = base::ParseJSON(cand);
  if (!parsed) return false;
  const Json* list = nullptr;
  if (cand[0] == '[') {
    if (!parsed->is_array()) return false;
    list = &*parsed;
  } else {
    if (!parsed->is_object()) return false;
    const Json* themes = nullptr;
    const Json* items = nullptr;
    // Both keys are type-checked even when "themes" alone would do, so a filled "themes" beside an
    // "items" of 5 is rejected. A null counts as absent. The stored pointers refer into parsed,
    // which must outlive list.
    for (auto [key, slot] : {std::pair{"themes", &themes}, std::pair{"items", &items}}) {
      auto it = parsed->find(key);
      if (it == parsed->end() || it->is_null()) continue;
      if (!it->is_array()) return false;
      *slot = &*it;
    }
    list = (themes && !themes->empty()) ? themes : items;
  }
  if (!list || list->empty()) return false;
  // Every entry must be an object whose tag and text are texts (or absent).
  for (const auto& e : *list) {
    if (e.is_null()) continue;
    if (!e.is_object()) return false;
    for (const char* k : {"tag", "text"}) {
      auto it = e.find(k);
      if (it != e.end() && !it->is_null() && !it->is_string()) return false;
    }
  }
  std::set<std::string> excluded;
  for (const auto& e : exclude) excluded.insert(trimmed(e));
  std::map<std::string, std::string> byTag;
  std::set<std::string> accepted;
  size_t i = 0;
  for (const auto& e : *list) {
    // The position advances for skipped entries too, so untagged replies keep their slots: if the
    // first of three has a blank text, the second is still position 1 and becomes 多图.
    size_t pos = i++;
    std::string text = trimmed(stringOf(e, "text"));
    if (text.empty() || excluded.count(text) || accepted.count(text)) continue;
    std::string tag = normalizeThemeTag(stringOf(e, "tag"), pos);
    if (byTag.count(tag)) continue;
    byTag[tag] = text;
    accepted.insert(text);
  }
  if (byTag.empty()) return false;
  std::optional<std::vector<InspirationTheme>> fallback;
  out.clear();
  for (size_t k = 0; k < 3; ++k) {
    auto it = byTag.find(kTags[k]);
    if (it != byTag.end()) {
      out.push_back({kTags[k], it->second});
      continue;
    }
    // Drawn at most once, and just when a tag is missing. A reply holding a poster alone keeps
    // that poster and takes entries 0 and 1 of this list for 单图 and 多图.
    if (!fallback) fallback = fallbackInspirationThemes(exclude);
    out.push_back((*fallback)[k]);
  }
  return true;
}

Json createInspirationThemes(const PlanningEnv& env, const base::Context& parent, const InspirationThemesRequest& req) {
  auto [system, user] = buildInspirationThemesPrompt(req);
  std::vector<ChatMessage> msgs{ChatMessage::Text("system", system), ChatMessage::Text("user", user)};
  // One 25 second deadline covers the call as a whole: when the site is tried first and fails, a
  // following provider attempt gets what is left of it.
  auto timed = base::WithTimeout(parent, std::chrono::seconds(25));
  const base::Context& ctx = timed.first;
  // Runs the cancel function on each way out of the function, so the timeout is released on early
  // returns as well.
  struct Cancel {
    base::CancelFunc f;
    ~Cancel() { f(); }
  } cancelOnReturn{timed.second};
  std::vector<InspirationTheme> themes;
  // Holds the latest failure; a later failed attempt overwrites it. It reaches the caller through
  // local(), not through an answer from a back end.
  std::optional<std::string> warning;
  std::string source;

  auto answer = [&](const std::vector<InspirationTheme>& list, const std::string& src) {
    Json t = Json::array();
    for (const auto& th : list) t.push_back(Json{{"tag", th.tag}, {"text", th.text}});
    Json out = Json::object();
    out["ok"] = true;
    out["themes"] = std::move(t);
    out["source"] = src;
    return out;
  };
  auto local = [&]() {
    Json out = answer(fallbackInspirationThemes(req.exclude), "local");
    if (warning) out["warning"] = *warning;
    return out;
  };
  auto tryProvider = [&](const settings::Provider& p, const std::string& model) {
    auto r = providers::Chat(ctx, model, msgs, true, p);
    if (!r) {
      warning = netutil::UserErrorWords(r.error());
      return false;
    }
    if (!parseAIInspirationThemes(*r, req.exclude, themes, env.extractJSON)) {
      warning = "自定义文字模型返回主题格式无法解析";
      return false;
    }
    source = "provider";
    return true;
  };
  auto trySite = [&]() {
    if (!signedIn(env)) {
      warning = "未登录Velmora账号";
      return false;
    }
    site::AIChatRequest sreq;
    sreq.capability = "text";
    sreq.messages = msgs;
    sreq.jsonMode = true;
    sreq.temperature = 1.0;
    sreq.maxTokens = 512;
    sreq.featureScope = "client_chat";
    auto r = site::AIChat(*env.site, ctx, sreq);
    if (!r) {
      warning = netutil::UserErrorWords(r.error());
      return false;
    }
    if (!parseAIInspirationThemes(base::FirstNonBlank({r->content, r->text}), req.exclude, themes, env.extractJSON)) {
      warning = "网站文字服务返回主题格式无法解析";
      return false;
    }
    source = "site";
    return true;
  };

  auto route = airoute::resolveAIRouteForScene("text", "studioPlan", req.modelRef);
  if (!route) {
    warning = route.error().message();
    return local();
  }
  bool ok = false;
  if (route->Kind == "harness") {
    auto r = airoute::callHarnessText(ctx, msgs, true, *route);
    if (!r) {
      warning = netutil::UserErrorWords(r.error());
    } else if (!parseAIInspirationThemes(r->Text, req.exclude, themes, env.extractJSON)) {
      warning = "本地 Harness 返回主题格式无法解析";
    } else {
      ok = true;
      source = "harness";
    }
  } else if (route->Kind == "provider") {
    ok = tryProvider(route->Provider, route->Model);
  } else if (route->Kind == "site") {
    ok = trySite();
  } else {
    // For a route of another kind the site comes first when the user is signed in, and a
    // configured text provider is the second chance. source is set by whichever succeeds.
    if (signedIn(env)) ok = trySite();
    if (!ok) {
      if (auto p = airoute::findTextProviderFor("text")) ok = tryProvider(p->provider, p->model);
    }
  }
  if (!ok) return local();
  Json out = answer(themes, source);
  if (route->Kind == "harness") out["harness"] = route->Harness.id;
  return out;
}

}  // namespace velmora::planning
