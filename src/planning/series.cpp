/*
 * Turns a short theme into a clearer one, and a topic or a CSV table into a list of cards, each a
 * map of strings. CSV input is read directly; otherwise a route is resolved from modelRef, and a
 * harness, provider or site route is binding, so its failure goes back to the caller. For other
 * route kinds the code tries the site when signed in, then a text provider, and finally builds a
 * local answer. Series replies from a model or the site go through seriesCards before the answer
 * is labelled with its source.
 */
#include "planning/series.h"

#include <fmt/format.h>

#include "airoute/route.h"
#include "base/strings.h"
#include "planning/csv.h"
#include "providers/client.h"
#include "site/ai.h"
#include "site/client.h"

namespace velmora::planning {

using base::Json;
using providers::ChatMessage;

// The unnamed pointer only selects the overload. The table is a function-local static, built on
// the first call, so the returned reference stays valid afterwards.
const base::FieldTable<ExpandRequest>& JsonTable(const ExpandRequest*) {
  static const base::FieldTable<ExpandRequest> t("planning.expandRequest", {
      base::Field("theme", &ExpandRequest::theme),
      base::Field("style", &ExpandRequest::style),
      base::Field("mode", &ExpandRequest::mode),
      base::Field("modelRef", &ExpandRequest::modelRef),
  });
  return t;
}

const base::FieldTable<SeriesRequest>& JsonTable(const SeriesRequest*) {
  static const base::FieldTable<SeriesRequest> t("planning.seriesRequest", {
      base::Field("topic", &SeriesRequest::topic),
      base::Field("csv", &SeriesRequest::csv),
      // A count the model or the form sends in any odd shape is simply "not given".
      base::Field("count", &SeriesRequest::count).Lenient(),
      base::Field("layoutMode", &SeriesRequest::layoutMode),
      base::Field("fixedLayout", &SeriesRequest::fixedLayout),
      base::Field("layoutRequirement", &SeriesRequest::layoutRequirement),
      base::Field("styleId", &SeriesRequest::styleId),
      base::Field("modelRef", &SeriesRequest::modelRef),
  });
  return t;
}

// Starting from an explicit array makes an empty card list come out as [] instead of null.
Json ToJson(const std::vector<SeriesCard>& cards) {
  Json out = Json::array();
  for (const auto& c : cards) {
    Json o = Json::object();
    for (const auto& [k, v] : c) o[k] = v;
    out.push_back(std::move(o));
  }
  return out;
}

namespace {

constexpr const char* kExpandSystem =
    "你是 Velmora 的主题策划助手。请把用户输入的简短主题细化为更清晰、更具体的中文主题，保留并点明关键要点，"
    "不超过 120 字。只细化主题本身：不要考虑画风，不要迎合画风，也不要设计画面（构图、机位、光线、人物动作、道具），"
    "画面设计全部交给生图模型。只输出细化后的主题文字。";

std::vector<ChatMessage> expandMessages(const std::string& theme) {
  return {ChatMessage::Text("system", kExpandSystem), ChatMessage::Text("user", theme)};
}

// Borrows the batch-planning call with a count of 1 and uses the first item's text as the expanded
// theme. Callers must check signedIn first, because env.site is dereferenced without a test.
base::Result<std::string> siteExpand(const PlanningEnv& env, const base::Context& ctx, const ExpandRequest& req) {
  Json body = Json::object();
  body["seed"] = req.theme;
  body["count"] = 1;
  body["layoutMode"] = "fixed";
  if (!base::TrimSpace(req.style).empty()) body["styleId"] = trimmed(req.style);
  std::string raw = VTRY(site::BatchPlan(*env.site, ctx, body));
  auto fail = [] { return base::Fail(badRequest("线上接口未能生成扩写内容")); };
  auto j = base::ParseJSON(raw);
  if (!j || !j->is_object()) return fail();
  auto it = j->find("items");
  if (it == j->end() || !it->is_array() || it->empty() || !(*it)[0].is_object()) return fail();
  const Json& first = (*it)[0];
  // The order puts subject before theme, while seriesCards looks at theme first.
  std::string text = base::FirstNonBlank({stringOf(first, "subject"), stringOf(first, "theme"), stringOf(first, "prompt")});
  if (text.empty()) return fail();
  return text;
}

// A blank reply is turned into an error, so the automatic route in expandTheme moves on to its
// local answer instead of returning an empty theme.
base::Result<std::string> providerExpand(const base::Context& ctx, const settings::Provider& p, const std::string& model,
                                         const std::string& theme) {
  std::string text = VTRY(providers::Chat(ctx, model, expandMessages(theme), false, p));
  if (base::TrimSpace(text).empty()) return base::Fail(badRequest("文字模型返回内容为空"));
  return trimmed(text);
}

Json expandAnswer(std::string theme, const char* source) { return Json{{"theme", std::move(theme)}, {"source", source}}; }

std::string seriesPrompt(const SeriesRequest& req, int count, const std::string& layoutMode) {
  return fmt::format(
      "请把下面的整套母题拆成 {} 张连贯的系列配图分镜。\n母题：{}\n版式策略：{}（fixed 表示每张使用同一个固定版式，"
      "ai 表示由你为每张挑选合适的版式）\n固定版式：{}\n版式要求：{}\n"
      "只输出一个 JSON 数组，每个元素是一个对象，包含 title（短标题）、theme（这一张的主题要点）、text（画面上的文字，可为空）"
      "和 layout（版式编号，可为空）四个键，不要输出其他内容。",
      count, req.topic, layoutMode, req.fixedLayout, req.layoutRequirement);
}

// In fixed mode the user's layout replaces whatever layout the reply chose, and an empty
// fixedLayout clears it. In ai mode the cards keep their own layouts.
void applyFixedLayout(std::vector<SeriesCard>& cards, const std::string& layoutMode, const std::string& fixedLayout) {
  if (layoutMode != "fixed") return;
  for (auto& c : cards) c["layout"] = fixedLayout;
}

Json seriesAnswer(const std::vector<SeriesCard>& cards, const std::string& source) {
  return Json{{"cards", ToJson(cards)}, {"source", source}};
}

}  // namespace

base::Result<Json> expandTheme(const PlanningEnv& env, const base::Context& ctx, const ExpandRequest& req) {
  if (base::TrimSpace(req.theme).empty()) return base::Fail(badRequest("请输入要扩写的主题"));
  auto route = VTRY(airoute::resolveAIRouteForScene("text", "studioPlan", req.modelRef));
  if (route.Kind == "harness") {
    auto r = VTRY(airoute::callHarnessText(ctx, expandMessages(req.theme), false, route));
    if (base::TrimSpace(r.Text).empty()) return base::Fail(badRequest("本地 Harness 返回内容为空"));
    Json out = expandAnswer(trimmed(r.Text), "harness");
    out["harness"] = route.Harness.id;
    return out;
  }
  if (route.Kind == "provider") {
    return expandAnswer(VTRY(providerExpand(ctx, route.Provider, route.Model, req.theme)), "provider");
  }
  // An explicitly chosen site route fails with the login error when signed out; it doesn't fall
  // through to the provider or local answers below.
  if (route.Kind == "site") {
    if (!signedIn(env)) return base::Fail(site::ErrLoginRequired());
    return expandAnswer(VTRY(siteExpand(env, ctx, req)), "site");
  }
  // From here on errors are dropped on purpose: a failed attempt only leads to the next one, and
  // the last step returns the user's own trimmed theme, which was checked to be non-blank above.
  if (signedIn(env)) {
    if (auto r = siteExpand(env, ctx, req)) return expandAnswer(*r, "site");
  }
  if (auto p = airoute::findTextProviderFor("text")) {
    if (auto r = providerExpand(ctx, p->provider, p->model, req.theme)) return expandAnswer(*r, "provider");
  }
  return expandAnswer(trimmed(req.theme), "local");
}

// The first column is the theme and the others are named by the header. With the header
// "主题,文案,price", the row "Tea,Hello,5" gives theme Tea, text Hello and col2 5. Without a header
// the same row gives col1 Hello and col2 5.
base::Result<std::vector<SeriesCard>> cardsFromCsv(std::string_view csv) {
  auto recs = ReadCsv(csv);
  if (!recs) return base::Fail(badRequest("CSV 解析失败：" + recs.error().message()));
  std::vector<SeriesCard> cards;
  // Points into recs, so recs must stay alive and unchanged while the rows are read.
  const CsvRecord* header = nullptr;
  size_t start = 0;
  if (!recs->empty() && !recs->front().empty()) {
    // Only the first field of the first record decides, by a lower-cased substring test, so "Card
    // Theme" also marks a header.
    std::string first = base::ToLower(recs->front()[0]);
    if (base::Contains(first, "theme") || base::Contains(first, "主题") || base::Contains(first, "标题")) {
      header = &recs->front();
      start = 1;
    }
  }
  for (size_t r = start; r < recs->size(); ++r) {
    const CsvRecord& rec = (*recs)[r];
    if (rec.empty()) continue;
    SeriesCard card;
    card["theme"] = trimmed(rec[0]);
    for (size_t k = 1; k < rec.size(); ++k) {
      std::string key = fmt::format("col{}", k);
      // A row may be longer than the header; its extra fields keep their colN names.
      if (header && k < header->size()) {
        std::string h = base::ToLower(base::TrimSpace((*header)[k]));
        // The order of the tests matters: a column called "Title text" becomes text, not title.
        // When two columns map to the same key, the later one wins.
        if (base::Contains(h, "layout") || base::Contains(h, "图型")) key = "layout";
        else if (base::Contains(h, "text") || base::Contains(h, "文案")) key = "text";
        else if (base::Contains(h, "title") || base::Contains(h, "标题")) key = "title";
      }
      card[key] = trimmed(rec[k]);
    }
    // No later column can write the theme key, so this tests the first field alone and drops rows
    // where it is blank.
    if (!card["theme"].empty()) cards.push_back(std::move(card));
  }
  return cards;
}

std::vector<SeriesCard> seriesCards(std::string_view reply) {
  auto parsed = base::ParseJSON(reply);
  if (!parsed) return {};
  const Json& j = *parsed;
  // Null means no list and leaves ok unchanged. A value that isn't an array, or an element that is
  // neither object nor null, clears ok, and the whole reply is then rejected.
  auto objectList = [](const Json& v, bool& ok) -> const Json* {
    if (v.is_null()) return nullptr;
    if (!v.is_array()) {
      ok = false;
      return nullptr;
    }
    for (const auto& e : v) {
      if (!e.is_object() && !e.is_null()) ok = false;
    }
    return ok ? &v : nullptr;
  };
  const Json* entries = nullptr;
  if (j.is_object()) {
    bool ok = true;
    const Json* items = j.contains("items") ? objectList(j["items"], ok) : nullptr;
    const Json* cards = j.contains("cards") ? objectList(j["cards"], ok) : nullptr;
    if (!ok) return {};
    // A non-empty items list wins over cards. Both were checked above, so a malformed cards value
    // rejects the reply even when items is good.
    entries = (items && !items->empty()) ? items : cards;
  } else if (j.is_array()) {
    bool ok = true;
    entries = objectList(j, ok);
    if (!ok) return {};
  }
  std::vector<SeriesCard> out;
  if (!entries) return out;
  int i = 0;
  for (const auto& e : *entries) {
    // Counts before the skip below, so default titles follow the position in the reply: if the
    // first entry has no theme, an untitled second entry is still "第 2 张". Null entries are
    // dropped by that skip too.
    ++i;
    std::string theme = base::FirstNonBlankTrimmed({stringOf(e, "theme"), stringOf(e, "subject"), stringOf(e, "prompt")});
    if (theme.empty()) continue;
    SeriesCard c;
    c["theme"] = theme;
    std::string title = trimmed(stringOf(e, "title"));
    c["title"] = title.empty() ? fmt::format("第 {} 张", i) : title;
    c["text"] = trimmed(stringOf(e, "text"));
    c["layout"] = trimmed(stringOf(e, "layout"));
    out.push_back(std::move(c));
  }
  return out;
}

std::string planningSource(std::string_view reply) {
  auto j = base::ParseJSON(reply);
  if (j && j->is_object()) {
    std::string s = stringOf(*j, "source");
    if (s == "template" || s == "local") return "local";
  }
  return "site";
}

// CSV takes precedence over the topic and returns before a route is resolved, so it needs no AI,
// and neither count nor the layout settings affect its cards.
base::Result<Json> seriesPlan(const PlanningEnv& env, const base::Context& ctx, const SeriesRequest& req) {
  if (!base::TrimSpace(req.csv).empty()) {
    auto cards = VTRY(cardsFromCsv(req.csv));
    return seriesAnswer(cards, "csv");
  }
  if (base::TrimSpace(req.topic).empty()) return base::Fail(badRequest("请先填写整套母题"));
  // The range is tested on the 64-bit value before the cast, so a huge number can't wrap into
  // range; 20 stays 20, while 0 and 21 become 3. For AI replies this is only a request: the cards
  // returned are not cut or padded to it.
  int count = (req.count >= 1 && req.count <= 20) ? int(req.count) : 3;
  // Every value other than exactly "fixed", including an empty one, means "ai".
  std::string layoutMode = req.layoutMode == "fixed" ? "fixed" : "ai";
  auto route = VTRY(airoute::resolveAIRouteForScene("text", "studioPlan", req.modelRef));
  std::vector<ChatMessage> msgs{ChatMessage::Text("user", seriesPrompt(req, count, layoutMode))};

  // Shared by the chosen provider route and the automatic fallback. Having no usable card is an
  // error, which the first reports and the second skips over.
  auto providerPlan = [&](const settings::Provider& p, const std::string& model) -> base::Result<Json> {
    std::string text = VTRY(providers::Chat(ctx, model, msgs, false, p));
    auto cards = seriesCards(extractJSONOf(env, text));
    if (cards.empty()) return base::Fail(badRequest("自定义文本模型返回的分镜格式无法解析"));
    applyFixedLayout(cards, layoutMode, req.fixedLayout);
    return seriesAnswer(cards, "provider");
  };
  // Callers must check signedIn first. The reply is parsed as it stands, without extractJSONOf,
  // and its own source field decides the label, so a "template" reply is reported as "local".
  auto sitePlan = [&]() -> base::Result<Json> {
    Json body = Json::object();
    body["seed"] = req.topic;
    body["count"] = count;
    body["layoutMode"] = layoutMode;
    body["fixedLayout"] = req.fixedLayout;
    body["layoutRequirement"] = req.layoutRequirement;
    body["styleId"] = req.styleId;
    std::string raw = VTRY(site::BatchPlan(*env.site, ctx, body));
    auto cards = seriesCards(raw);
    if (cards.empty()) return base::Fail(badRequest("线上规划返回为空"));
    applyFixedLayout(cards, layoutMode, req.fixedLayout);
    return seriesAnswer(cards, planningSource(raw));
  };

  if (route.Kind == "harness") {
    auto r = VTRY(airoute::callHarnessText(ctx, msgs, false, route));
    auto cards = seriesCards(extractJSONOf(env, r.Text));
    if (cards.empty()) return base::Fail(badRequest("本地 Harness 返回的分镜格式无法解析"));
    applyFixedLayout(cards, layoutMode, req.fixedLayout);
    Json out = seriesAnswer(cards, "harness");
    out["harness"] = route.Harness.id;
    return out;
  }
  if (route.Kind == "provider") return providerPlan(route.Provider, route.Model);
  if (route.Kind == "site") {
    if (!signedIn(env)) return base::Fail(site::ErrLoginRequired());
    return sitePlan();
  }
  // As in expandTheme, failures here are discarded and the next road is tried, ending in cards
  // built without AI.
  if (signedIn(env)) {
    if (auto r = sitePlan()) return r;
  }
  if (auto p = airoute::findTextProviderFor("text")) {
    if (auto r = providerPlan(p->provider, p->model)) return r;
  }
  std::vector<SeriesCard> cards;
  std::string topic = trimmed(req.topic);
  // Topic "Tea" with a count of 2 gives the themes "Tea · 核心场景 1" and "Tea · 核心场景 2". These cards
  // carry no text key, unlike those from seriesCards.
  for (int i = 1; i <= count; ++i) {
    SeriesCard c;
    c["title"] = fmt::format("第 {} 张", i);
    c["theme"] = fmt::format("{} · 核心场景 {}", topic, i);
    c["layout"] = layoutMode == "fixed" ? req.fixedLayout : "";
    cards.push_back(std::move(c));
  }
  return seriesAnswer(cards, "local");
}

}  // namespace velmora::planning
