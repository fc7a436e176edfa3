/*
 * Plans the pictures of an article: where each belongs, its caption and a scene description.
 * articlePlan resolves a route and sends the same messages down an AI road (harness, provider or
 * site); slotsOf brings the replies into one shape, and a reply that yields no slots counts as a
 * failure. A route of one of those three kinds ends with that road's answer or error. Otherwise
 * the site and then a configured provider are tried, and after them localArticlePlan builds slots
 * from the paragraphs themselves, without any AI.
 */
#include "article/plan.h"

#include <fmt/format.h>

#include "airoute/route.h"
#include "article/plan_contract.h"
#include "base/strings.h"
#include "netutil/http.h"
#include "planning/series.h"
#include "providers/client.h"
#include "site/ai.h"
#include "site/client.h"

namespace velmora::article {

using base::Json;
using providers::ChatMessage;

const base::FieldTable<PlanRequest>& JsonTable(const PlanRequest*) {
  using R = PlanRequest;
  static const base::FieldTable<R> t("article.planRequest", {
      base::Field("title", &R::title),
      base::Field("content", &R::content),
      base::Field("styleId", &R::styleId),
      base::Field("coverRatio", &R::coverRatio),
      base::Field("inlineRatio", &R::inlineRatio),
      base::Field("includeCover", &R::includeCover),
      base::Field("modelRef", &R::modelRef),
  });
  return t;
}

namespace {

base::Error badRequest(std::string msg) { return base::Error(std::move(msg), base::ErrorKind::kInvalidArgument); }

// The reply format asked for here has to stay in step with what articleSlots reads. Rule 3 wants
// anchors word for word because export places a picture by finding its anchor inside a paragraph.
constexpr const char* kPlanSystem =
    "你是资深的公众号与专栏文章视觉总监。请通读用户给出的 Markdown 文章，规划最能烘托文章情绪、提升传播力的配图。规则：\n"
    "1. 需要封面时（includeCover=true），第一个 slot 的 role 为 \"cover\"，anchor 为空字符串，画面是全文最有情绪张力或最具隐喻的一幕。\n"
    "2. 正文配图（role 为 \"inline\"）按文章长度规划 2 到 5 张，均匀分布在情绪转折、关键观点或故事节点之后。\n"
    "3. 每个 inline 的 anchor 必须是文章中真实存在的一段连续原文，10 到 35 个字，不得编造或改写。\n"
    "4. 每个 theme 是 35 到 90 字的具体中文画面描述（主体、动作与神态、场景与道具、光线与氛围、构图隐喻），"
    "不得照抄段落，不得带 Markdown 符号。\n"
    "5. 每个 title 是 4 到 12 字的图注；recommendedStyles 推荐 2 到 3 个风格编号，例如 \"FA-013\"、\"FB-001\"、\"FE-001\"。\n"
    "6. 只输出一个合法的 JSON 对象，不要解释，不要代码块，格式为："
    "{\"recommendedStyles\":[\"FA-013\"],\"slots\":[{\"role\":\"cover\",\"anchor\":\"\",\"title\":\"图注\",\"theme\":\"画面描述\",\"layout\":\"\"}]}";

std::string trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

}  // namespace

std::vector<ChatMessage> buildArticlePlanMessages(std::string_view title, std::string_view content, bool includeCover) {
  std::string t = trimmed(title);
  if (t.empty()) t = "（未命名）";
  std::string body(content);
  // The limit counts characters, not bytes, and the added note tells the model that the text was
  // cut. Only the prompt is shortened; articlePlan hands the full article to articleSlots.
  if (base::RuneCount(body) > kPlanPromptChars) body = base::TruncateRunes(body, kPlanPromptChars) + "\n……（正文已截断）";
  std::string user = fmt::format("请分析下面文章，规划配图位（包含封面：{}）。\n文章标题：{}\n\n文章正文：\n{}",
                                 includeCover ? "true" : "false", t, body);
  return {ChatMessage::Text("system", kPlanSystem), ChatMessage::Text("user", user)};
}

Json localArticlePlan(std::string_view title, std::string_view content, std::string_view coverRatio,
                      std::string_view inlineRatio, bool includeCover, std::string_view reason) {
  auto paragraphs = splitParagraphs(content);
  Json slots = Json::array();
  if (includeCover) {
    // A title that is empty once its Markdown marks are gone gives no theme, so the first 40
    // characters of the article stand in.
    std::string theme = stripMarkdownLead(title);
    if (theme.empty()) theme = base::TruncateRunes(trimmed(stripMarkdownLead(content)), 40);
    slots.push_back(Json{{"id", "slot_cover"}, {"role", "cover"}, {"anchor", ""}, {"title", "文章封面"},
                         {"theme", theme}, {"ratio", std::string(coverRatio)}});
  }
  size_t count = paragraphs.size();
  // Spreads the pictures over the text: up to 5 paragraphs get one each, while 20 give step 5 and
  // the paragraphs 0, 5, 10 and 15. With 11 the step is 2, which would reach six paragraphs; the
  // limit of 6 slots includes the cover, so with a cover only five get a picture. The division
  // starts at 6 / 4 = 1, so the step cannot be zero and stall the loop.
  size_t step = count <= 5 ? 1 : count / 4;
  for (size_t i = 0; i < count && slots.size() < 6; i += step) {
    size_t n = slots.size();
    // The anchor is cut from the paragraph with its Markdown marks, as export searches the
    // unstripped text; only the theme loses them.
    slots.push_back(Json{{"id", fmt::format("slot_{}", n)},
                         {"role", "inline"},
                         {"anchor", base::TruncateRunes(paragraphs[i], 28)},
                         {"title", fmt::format("正文配图 {}", n)},
                         {"theme", base::TruncateRunes(trimmed(stripMarkdownLead(paragraphs[i])), 80)},
                         {"ratio", std::string(inlineRatio)}});
  }
  return Json{{"source", "local"},
              {"fallbackReason", std::string(reason)},
              {"recommendedStyles", Json::array({"FA-013", "FB-001", "FE-001"})},
              {"slots", std::move(slots)}};
}

base::Result<Json> articlePlan(const ArticleEnv& env, const base::Context& ctx, PlanRequest req) {
  if (base::TrimSpace(req.content).empty()) return base::Fail(badRequest("请先输入或导入文章正文"));
  const std::string coverRatio = base::TrimSpace(req.coverRatio).empty() ? "2.35:1" : req.coverRatio;
  const std::string inlineRatio = base::TrimSpace(req.inlineRatio).empty() ? "4:3" : req.inlineRatio;
  const bool includeCover = req.includeCover.value_or(true);
  auto route = VTRY(airoute::resolveAIRouteForScene("text", "articlePlan", req.modelRef));
  const auto messages = buildArticlePlanMessages(req.title, req.content, includeCover);
  const std::string& content = req.content;

  auto extract = [&](std::string_view text) { return env.extractJSON ? env.extractJSON(text) : trimmed(text); };
  // The answer of an AI road: its slots, or nothing when the reply held none.
  auto slotsOf = [&](std::string_view text) -> std::optional<Json> {
    auto r = articleSlots(text, content, coverRatio, inlineRatio, includeCover);
    // An empty list is reported as no answer, so the caller can give an error or move on to its
    // next attempt.
    if (r.slots.empty()) return std::nullopt;
    Json slots = Json::array();
    for (const auto& s : r.slots) slots.push_back(ToJson(s));
    return Json{{"slots", std::move(slots)}, {"recommendedStyles", r.recommendedStyles ? *r.recommendedStyles : Json(nullptr)}};
  };
  // sitePlan dereferences env.site without a test of its own, so it may run only after this has
  // returned true.
  auto signedIn = [&] { return env.site && env.site->LoggedIn(); };

  auto harnessPlan = [&]() -> base::Result<Json> {
    auto r = VTRY(airoute::callHarnessText(ctx, messages, true, route));
    auto out = slotsOf(extract(r.Text));
    if (!out) return base::Fail(badRequest("本地 Harness 返回的配图规划无法解析"));
    (*out)["source"] = "harness";
    (*out)["harness"] = route.Harness.id;
    (*out)["model"] = !r.Model.empty() ? r.Model : route.Harness.name;
    return *out;
  };
  auto providerPlan = [&](const settings::Provider& p, const std::string& model) -> base::Result<Json> {
    auto text = providers::Chat(ctx, model, messages, true, p);
    if (!text) {
      // The second try differs only in the JSON mode flag and follows a failed call, not a reply
      // without slots. If both fail, the first error is the one reported.
      auto again = providers::Chat(ctx, model, messages, false, p);
      if (!again) return base::Fail(text.error());
      text = std::move(again);
    }
    auto out = slotsOf(extract(*text));
    if (!out) return base::Fail(badRequest("自定义文本模型返回的配图规划无法解析"));
    (*out)["source"] = "provider";
    (*out)["model"] = model;
    (*out)["provider"] = p.id;
    return *out;
  };
  auto sitePlan = [&]() -> base::Result<Json> {
    base::Error first;
    // This answer goes to slotsOf as it came, while the chat reply further down passes through
    // extract first. A "local" source is treated as a failure, which gives the AI chat its turn.
    auto raw = site::ArticlePlan(*env.site, ctx,
                                 articlePlanRequest(req.title, content, req.styleId, coverRatio, inlineRatio, includeCover));
    if (!raw) {
      first = raw.error();
    } else if (planning::planningSource(*raw) == "local") {
      first = badRequest("网站 article-plan 接口返回了模板结果，改用 AI 对话规划");
    } else if (auto out = slotsOf(*raw)) {
      (*out)["source"] = "site";
      (*out)["model"] = "官方文章规划服务";
      return *out;
    } else {
      first = badRequest("线上接口未能规划出有效配图位");
    }
    site::AIChatRequest creq;
    creq.capability = "text";
    creq.messages = messages;
    creq.jsonMode = true;
    creq.featureScope = "article_plan";
    base::Error second;
    auto chat = site::AIChat(*env.site, ctx, creq);
    if (!chat) {
      second = chat.error();
    } else {
      std::string text = !chat->content.empty() ? chat->content : chat->text;
      if (auto out = slotsOf(extract(text))) {
        (*out)["source"] = "site";
        (*out)["model"] = !base::TrimSpace(chat->service).empty() ? chat->service : "官方智能文字服务";
        return *out;
      }
      second = badRequest("官方智能文字服务返回的配图规划无法解析");
    }
    // Each way of reaching this point has set both errors, so the message tells why the planning
    // service and the chat each failed.
    return base::Fail(base::Error(fmt::format("{}；AI 文本规划失败：{}", first.message(), second.message())));
  };

  if (route.Kind == "harness") return harnessPlan();
  if (route.Kind == "provider") return providerPlan(route.Provider, route.Model);
  if (route.Kind == "site") {
    if (!signedIn()) return base::Fail(site::ErrLoginRequired());
    return sitePlan();
  }
  std::vector<std::string> reasons;
  if (signedIn()) {
    auto r = sitePlan();
    if (r) return r;
    reasons.push_back("官方接口：" + netutil::UserErrorWords(r.error()));
  }
  if (auto p = airoute::findTextProviderFor("text")) {
    auto r = providerPlan(p->provider, p->model);
    if (r) return r;
    reasons.push_back("自定义模型：" + netutil::UserErrorWords(r.error()));
  }
  // The list is empty only when neither road was open: signed out, and no text provider found. If
  // both were tried and failed, the two errors are joined in the order of the attempts and
  // returned as fallbackReason.
  std::string reason = reasons.empty() ? "未登录Velmora账号且未配置自定义文本模型" : base::Join(reasons, "；");
  return localArticlePlan(req.title, content, coverRatio, inlineRatio, includeCover, reason);
}

}  // namespace velmora::article
