/*
 * Turns a request in plain words into a canvas graph of nodes and edges. canvasAssistant picks a
 * route, asks the site, a harness or a provider, and has normalizeCanvasAssistantResponse work on
 * the resulting object before returning it. A route of one of these three kinds reports its own
 * failure; any other kind tries the site and then a provider, and ends with localCanvasGraph,
 * which builds a graph from the wording of the request without a model. The source field of the
 * answer tells which road produced it.
 */
#include "planning/canvas_assistant.h"

#include <algorithm>

#include "airoute/route.h"
#include "base/strings.h"
#include "planning/graph_repair.h"
#include "providers/client.h"
#include "site/ai.h"
#include "site/client.h"
#include "works/runs.h"

namespace velmora::planning {

using base::Json;
using providers::ChatMessage;

const base::FieldTable<CanvasAssistantRequest>& JsonTable(const CanvasAssistantRequest*) {
  static const base::FieldTable<CanvasAssistantRequest> t("planning.canvasAssistantRequest", {
      base::Field("prompt", &CanvasAssistantRequest::prompt),
      base::Field("modelRef", &CanvasAssistantRequest::modelRef),
  });
  return t;
}

// Builds the one user message that the chat roads share. Its rules tie the image total to the list
// lengths: six prompts with six texts are 6 images under zip but 36 under cartesian, and repeat
// stays 1. The sample graph uses the same ids, fields and positions as paramsNode and outputNode,
// so a change to one side should be carried to the other.
std::string buildCanvasPrompt(std::string_view prompt) {
  std::string p(prompt);
  return "请为下面的需求搭建一张手绘风格的节点画布（workflow 版本 2），以 JSON 输出，只输出 JSON。用户需求：「" + p + "」\n"
         "JSON 格式示例：\n"
         "{\"title\":\"6 到 18 个字的画布主题名（不要用“未命名画布”）\",\"nodes\":["
         "{\"id\":\"params\",\"type\":\"parameters\",\"mode\":\"cartesian\",\"x\":36,\"y\":36,"
         "\"fieldOrder\":[\"prompt\",\"style1\",\"layout\",\"ratio\",\"mode\"],"
         "\"fields\":{\"prompt\":[\"一条完整的单图描述，主体、氛围与构图写在同一条里\"],\"style1\":[\"FA-001\"],"
         "\"layout\":[\"SC-008\"],\"ratio\":[\"3:4\"],\"mode\":[\"graphic-text\"]}},"
         "{\"id\":\"output\",\"type\":\"output\",\"mode\":\"cartesian\",\"repeat\":1,\"resolution\":\"1k\",\"x\":500,\"y\":36}],"
         "\"edges\":[{\"id\":\"e1\",\"from\":\"params\",\"to\":\"output\"}]}\n"
         "出图数量与配对规则（必须严格遵守，不要额外重复出图）：\n"
         "1. fields.prompt 就是图片清单：每一项生成一张图（六张图就是六项）。\n"
         "2. 一张图的主体、构图留白、色彩光线绝不拆成多条 prompt，也不要为了迎合画风改主题；一张图的完整描述只放在一项里。\n"
         "3. 单图优先：用户只要一张图，或描述了一个完整画面而没有要求多张、系列、套图、组图、多页、分段配图、多个版本或画风对比时，"
         "fields.prompt 恰好一项，style1、layout、ratio、mode 各一项，output 的 repeat 为 1（总共一张图）。\n"
         "4. 系列与多页需求（例如小红书笔记要 4 到 6 张图）：只有 prompt 变化时，style1、layout、ratio、mode 各保留一项"
         "（六条 prompt 乘一个画风就是六张图，不要把同一个画风重复六次）；每张图还各有自己的文字（text）或版式时，"
         "parameters 节点（或 combine、output 节点）的 mode 用 \"zip\"，且所有多项列表长度一致（zip 模式下六条 prompt 配六条文字是六张图，"
         "绝不是 cartesian 模式下的三十六张）；只有用户明确要求画风对比、比例对比或多维矩阵时，才在多个维度放多项并使用 \"cartesian\"；"
         "output 的 repeat 永远为 1，不要用它表示总张数。\n"
         "5. 节点尽量少：只有用户提到小红书、发笔记、图文配文案，或要写标题、正文、标签时才加 \"copy\" 和 \"post\" 节点；"
         "普通出图只需要 \"parameters\" 和 \"output\"（需要参考图时加 \"reference\"）。\n"
         "可用节点类型：\"parameters\"（多字段：prompt、text、style1、layout、ratio、colors、tones、moods、mode、refs）；"
         "\"reference\"（参考图，仅当用户提到参考图、角色一致、换装或底图时使用）；\"parameter\"（单个字段）；"
         "\"combine\"（组合参数）；\"output\"（批量出图）；"
         "\"copy\"（社媒文案，platform 为 \"xiaohongshu\"、\"wechat\"、\"douyin\" 或 \"moments\"；需要文案时上游参数同时连到 output 和 copy）；"
         "\"post\"（把图片与文案汇总成可预览、可导出的笔记，不调用模型；与 copy 一起添加，output 和 copy 都连到它）。";
}

namespace {

Json edge(const char* id, const char* from, const char* to) { return Json{{"id", id}, {"from", from}, {"to", to}}; }

// Every field except prompt holds a single value, so the cartesian product equals the number of
// prompts: five prompts give 5 x 1 x 1 x 1 x 1 = 5 images.
Json paramsNode(const std::vector<std::string>& prompts) {
  Json n = Json::object();
  n["id"] = "params";
  n["type"] = "parameters";
  n["mode"] = "cartesian";
  n["x"] = 36;
  n["y"] = 36;
  n["fieldOrder"] = Json::array({"prompt", "style1", "layout", "ratio", "mode"});
  n["fields"] = Json{{"prompt", prompts},
                     {"style1", Json::array({"FA-001"})},
                     {"layout", Json::array({"SC-008"})},
                     {"ratio", Json::array({"3:4"})},
                     {"mode", Json::array({"graphic-text"})}};
  return n;
}

// repeat is 1 because the prompt list already sets the total; 2 would double it.
Json outputNode() {
  return Json{{"id", "output"}, {"type", "output"}, {"mode", "cartesian"}, {"repeat", 1},
              {"resolution", "1k"}, {"x", 500}, {"y", 36}};
}

// Tells whether the request is for a social media note, which needs copy and post nodes besides
// the images. The Latin short form is matched in lower case, so XHS counts too.
bool noteIntent(std::string_view prompt) {
  std::string p(prompt);
  for (const char* w : {"小红书", "文案", "种草", "笔记"}) {
    if (base::Contains(p, w)) return true;
  }
  return base::Contains(base::ToLower(p), "xhs");
}

}  // namespace

// Chooses among three shapes by wording, and the order matters: a note request that also asks for
// several images gets the note graph, because noteIntent is tested first. The result depends on
// the prompt alone and cannot fail, which makes it fit to be the last resort.
Json localCanvasGraph(std::string_view prompt) {
  std::string p(prompt);
  std::string t = trimmed(prompt);
  Json g = Json::object();
  if (noteIntent(p)) {
    std::vector<std::string> pages;
    if (wantsSingleCanvasImage(p)) {
      pages.push_back(t);
    } else {
      static const std::pair<const char*, const char*> kPages[9] = {
          {"封面：", "（视觉冲击主图）"}, {"痛点场景：", "常见问题拆解"}, {"核心干货 1：", "关键步骤演示"},
          {"核心干货 2：", "实用技巧对比"}, {"核心干货 3：", "细节实操要点"}, {"避坑提醒：", "新手易错点总结"},
          {"进阶延伸：", "高阶搭配建议"}, {"案例参考：", "真实场景示例"}, {"收尾总结：", "一图速记清单"}};
      // A count below 2, such as when no usable number was found, becomes 5, and one above 9
      // becomes 9, the length of kPages. The upper bound keeps the loop below inside the table.
      int n = requestedCanvasImageCount(p);
      if (n < 2) n = 5;
      if (n > 9) n = 9;
      // Takes the first n - 1 templates and closes with the last one, so a short set still has a
      // cover and a summary: n = 5 uses entries 0 to 3 and then 8.
      for (int i = 0; i < n - 1; ++i) pages.push_back(std::string(kPages[i].first) + p + kPages[i].second);
      pages.push_back(std::string(kPages[8].first) + p + kPages[8].second);
    }
    g["nodes"] = Json::array(
        {paramsNode(pages), outputNode(),
         Json{{"id", "copy1"}, {"type", "copy"}, {"title", "小红书文案"}, {"platform", "xiaohongshu"}, {"tone", "干货种草"},
              {"x", 500}, {"y", 330}},
         Json{{"id", "post1"}, {"type", "post"}, {"title", "小红书笔记"}, {"platform", "xiaohongshu"}, {"x", 920}, {"y", 180}}});
    // The parameters feed both the images and the copy, and post1 gathers the two results.
    g["edges"] = Json::array({edge("e1", "params", "output"), edge("e2", "params", "copy1"), edge("e3", "output", "post1"),
                              edge("e4", "copy1", "post1")});
  } else if (hasMultiCanvasImageIntent(p)) {
    // Three themes times two styles at count 1 make the six images named in the label of n3;
    // changing either list means changing that label.
    g["nodes"] = Json::array(
        {Json{{"id", "n1"}, {"type", "themes"}, {"x", 80}, {"y", 140},
              {"data", Json{{"label", "主题拆解"}, {"items", Json::array({p + " · 场景 1", p + " · 场景 2", p + " · 场景 3"})}}}},
         Json{{"id", "n2"}, {"type", "styles"}, {"x", 80}, {"y", 320},
              {"data", Json{{"label", "手绘画风"}, {"items", Json::array({"FA-013", "FB-001"})}}}},
         Json{{"id", "n3"}, {"type", "generate"}, {"x", 420}, {"y", 210},
              {"data", Json{{"label", "组合生成 6 张"}, {"count", 1}}}}});
    g["edges"] = Json::array({edge("e1", "n1", "n3"), edge("e2", "n2", "n3")});
  } else {
    g["nodes"] = Json::array({paramsNode({t}), outputNode()});
    g["edges"] = Json::array({edge("e1", "params", "output")});
  }
  g["source"] = "local";
  g["title"] = works::extractCleanTitle(p, 20);
  return g;
}

namespace {

// The JSON object in a model's reply, or none (an array or no JSON at all counts as none).
std::optional<Json> replyObject(const PlanningEnv& env, std::string_view text) {
  auto parsed = base::ParseJSON(extractJSONOf(env, text));
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return *parsed;
}

// Status 403 or 404 is read as the site not offering the canvas endpoint to this caller. An error
// that is not an APIError gives false, so siteRoad reports it instead of trying chat.
bool endpointMissing(const base::Error& e) {
  const auto* api = e.As<site::APIError>();
  return api && (api->Status == 403 || api->Status == 404);
}

}  // namespace

// A blank prompt and a route that cannot be resolved are reported at once; the local graph does
// not stand in for these.
base::Result<Json> canvasAssistant(const PlanningEnv& env, const base::Context& ctx, const CanvasAssistantRequest& req) {
  if (base::TrimSpace(req.prompt).empty()) return base::Fail(badRequest("请描述你想搭建的画布流程"));
  auto route = VTRY(airoute::resolveAIRouteForScene("text", "canvas", req.modelRef));
  std::vector<ChatMessage> msgs{ChatMessage::Text("user", buildCanvasPrompt(req.prompt))};

  // Common last step for parsed chat replies. The source is written over whatever the model put
  // there, and before normalizing, so the normalizer sees the final value.
  auto finish = [&](Json graph, const char* source) {
    graph["source"] = source;
    if (std::string_view(source) == "harness") graph["harness"] = route.Harness.id;
    normalizeCanvasAssistantResponse(req.prompt, graph);
    return graph;
  };
  // Tries the site's own canvas endpoint first, with the bare prompt. If that endpoint is missing,
  // it asks the site's general chat with the full instructions in msgs and parses the reply
  // itself.
  auto siteRoad = [&]() -> base::Result<Json> {
    auto doc = site::CanvasAssistant(*env.site, ctx, Json{{"prompt", req.prompt}});
    if (doc) {
      // The endpoint's document goes in whole under raw, unlike a chat reply, whose object is
      // itself the graph handed to the normalizer.
      Json out = Json::object();
      out["raw"] = *doc;
      out["source"] = "site";
      normalizeCanvasAssistantResponse(req.prompt, out);
      return out;
    }
    if (!endpointMissing(doc.error())) return base::Fail(doc.error());
    site::AIChatRequest sreq;
    sreq.capability = "text";
    sreq.messages = msgs;
    sreq.jsonMode = true;
    sreq.featureScope = "canvas_assistant";
    auto r = VTRY(site::AIChat(*env.site, ctx, sreq));
    auto obj = replyObject(env, r.content);
    if (!obj) return base::Fail(badRequest("官方文字服务返回的画布 JSON 无法解析"));
    return finish(std::move(*obj), "site");
  };
  // Takes provider and model as arguments because it serves both an explicit provider route and
  // the provider found during the fallback.
  auto providerRoad = [&](const settings::Provider& p, const std::string& model) -> base::Result<Json> {
    std::string text = VTRY(providers::Chat(ctx, model, msgs, true, p));
    auto obj = replyObject(env, text);
    if (!obj) return base::Fail(badRequest("自定义文本模型返回的画布 JSON 无法解析"));
    return finish(std::move(*obj), "provider");
  };

  // For the three named kinds the outcome is final: an error goes back to the user and no other
  // road is tried in its place.
  if (route.Kind == "site") {
    if (!signedIn(env)) return base::Fail(site::ErrLoginRequired());
    return siteRoad();
  }
  if (route.Kind == "harness") {
    auto r = VTRY(airoute::callHarnessText(ctx, msgs, true, route));
    auto obj = replyObject(env, r.Text);
    if (!obj) return base::Fail(badRequest("本地 Harness 返回的画布 JSON 无法解析"));
    return finish(std::move(*obj), "harness");
  }
  if (route.Kind == "provider") return providerRoad(route.Provider, route.Model);
  // From here on failures are dropped, not returned: signed out, a site error or an unreadable
  // reply each just lead to the next road.
  if (signedIn(env)) {
    if (auto r = siteRoad()) return r;
  }
  if (auto p = airoute::findTextProviderFor("text")) {
    if (auto r = providerRoad(p->provider, p->model)) return r;
  }
  // Reached when no road gave a graph. This one is returned as built, without the normalizing
  // step, and carries the source local.
  return localCanvasGraph(req.prompt);
}

}  // namespace velmora::planning
