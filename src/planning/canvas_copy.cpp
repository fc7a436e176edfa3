/*
 * Builds post copy for a set of canvas slides by one host chat request and reads the reply back.
 * canvasCopy maps the platform to a persona and label, resolves the active skills, then sends
 * persona plus constraints as the system text and the output of buildCanvasCopyUserText as the
 * user message. readCanvasCopyReply tries the reply as JSON and otherwise splits it into a title
 * line and a body, so a non-blank reply yields at least one title and a non-blank body. keptSlide
 * decides both whether the request holds enough to work on and which slides are listed, which
 * keeps the two checks in step.
 */
#include "planning/canvas_copy.h"

#include <fmt/format.h>

#include "base/strings.h"
#include "skills/active.h"

namespace velmora::planning {

using base::Json;

// The pointer argument picks the overload and is not read, so callers may pass the address of a
// default-constructed object. The table is a function-local static, built once on the first call,
// and the returned reference stays valid; the other JsonTable functions work the same way.
const base::FieldTable<CanvasCopyRefSpec>& JsonTable(const CanvasCopyRefSpec*) {
  static const base::FieldTable<CanvasCopyRefSpec> t("planning.canvasCopyRefSpec", {
      base::Field("label", &CanvasCopyRefSpec::label),
      base::Field("role", &CanvasCopyRefSpec::role),
      base::Field("note", &CanvasCopyRefSpec::note),
  });
  return t;
}

const base::FieldTable<CanvasCopySlideItem>& JsonTable(const CanvasCopySlideItem*) {
  using I = CanvasCopySlideItem;
  static const base::FieldTable<I> t("planning.canvasCopySlideItem", {
      base::Field("theme", &I::theme), base::Field("text", &I::text), base::Field("style", &I::style),
      base::Field("layout", &I::layout), base::Field("ratio", &I::ratio), base::Field("refSpecs", &I::refSpecs),
  });
  return t;
}

const base::FieldTable<CanvasCopyRequest>& JsonTable(const CanvasCopyRequest*) {
  using R = CanvasCopyRequest;
  static const base::FieldTable<R> t("planning.canvasCopyRequest", {
      base::Field("platform", &R::platform), base::Field("tone", &R::tone), base::Field("title", &R::title),
      base::Field("requirement", &R::requirement), base::Field("modelRef", &R::modelRef),
      base::Field("skillIds", &R::skillIds), base::Field("items", &R::items),
  });
  return t;
}

// Unknown and blank names fall through to "xiaohongshu", so the result is a valid key for
// canvasCopyPlatformPrompt and this step cannot fail. For example " GZH " is trimmed and lowered
// to "gzh" and gives "wechat".
std::string normalizeCanvasCopyPlatform(std::string_view platform) {
  std::string p = base::ToLower(base::TrimSpace(platform));
  if (p == "wechat" || p == "gzh" || p == "公众号") return "wechat";
  if (p == "moments" || p == "pyq" || p == "朋友圈") return "moments";
  if (p == "douyin" || p == "dy" || p == "抖音") return "douyin";
  return "xiaohongshu";
}

// Expects a key from normalizeCanvasCopyPlatform: an alias such as "gzh" passed directly would get
// the last persona. The first string opens the system text, the second fills the target platform
// line of the user text.
std::pair<std::string, std::string> canvasCopyPlatformPrompt(std::string_view key) {
  if (key == "wechat") {
    return {"你是一名资深的微信公众号专栏作者。请给出 3 到 4 个兼顾点击欲与克制感的标题；正文 400 到 800 字，逻辑清晰，"
            "每张配图对应一个小节，给出观点与可执行的建议，结尾自然地邀请读者点赞、在看或留言；给出 3 到 6 个关键词标签。",
            "微信公众号"};
  }
  if (key == "moments") {
    return {"你擅长写自然真诚的微信朋友圈文案。请给出 2 到 3 句简短的引导语作为标题；正文 80 到 180 字，像真实朋友的随手分享，"
            "不要营销腔和套话；给出 2 到 4 个简短的话题标签。",
            "微信朋友圈"};
  }
  if (key == "douyin") {
    return {"你是追求高完播率的抖音图文与口播编导。请给出 3 到 4 个在前 3 秒抓住人的标题；正文 150 到 300 字，按滑动节奏逐页给出"
            "简短的旁白句与口播词，结尾用一个引发评论的问题收束；给出 4 到 6 个热门话题标签。",
            "抖音图文/短视频"};
  }
  return {"你是一名擅长写高收藏、高互动小红书图文笔记的创作者。请给出 4 个备选的吸睛标题，每个不超过 20 字，善用数字、反常识、"
          "痛点或场景，适当加入 emoji；正文 250 到 500 字，首行要有强钩子，短段落按配图顺序展开，结尾向读者提出一个真诚的问题；"
          "给出 5 到 8 个高搜索量的话题标签。",
          "小红书"};
}

namespace {

// Joined to every persona. The JSON keys named here must stay in step with the CopyReplyJSON table
// below, or a well-formed reply would decode without its titles, content or tags.
constexpr const char* kConstraints =
    "写作要求：\n"
    "1. 文案必须紧扣给出的配图主题、画面文字与参考元素，不要编造与配图无关的内容；\n"
    "2. 不要出现“综上所述”“总而言之”“值得一提的是”“赋能”“一站式”“解锁”这类 AI 套话，要像真实创作者在说话；\n"
    "3. 只输出一个 JSON 对象，不要 Markdown 代码块，也不要任何解释，格式为："
    "{\"titles\":[\"备选标题1\",\"备选标题2\",\"备选标题3\",\"备选标题4\"],\"content\":\"完整正文（可换行，可适当使用 emoji）\","
    "\"tags\":[\"话题标签\"]}，标签写成不带 # 的纯词语。";

// Accepts more than the prompt asks for: "title" is added after "titles", and "body" is used when
// "content" is blank.
struct CopyReplyJSON {
  std::vector<std::string> titles;
  std::string title, content, body;
  std::vector<std::string> tags;
};
const base::FieldTable<CopyReplyJSON>& JsonTable(const CopyReplyJSON*) {
  using C = CopyReplyJSON;
  static const base::FieldTable<C> t("planning.canvasCopyReply", {
      base::Field("titles", &C::titles), base::Field("title", &C::title), base::Field("content", &C::content),
      base::Field("body", &C::body), base::Field("tags", &C::tags),
  });
  return t;
}

// Style, layout and ratio alone do not keep a slide, because the prompt lists none of them.
bool keptSlide(const CanvasCopySlideItem& s) {
  return !base::TrimSpace(s.theme).empty() || !base::TrimSpace(s.text).empty() || !s.refSpecs.empty();
}

// Strips leading marks in two modes. For tags (fullWidth true) it removes both "#" and "＃", so
// "#＃咖啡" becomes "咖啡". For headings it removes "#" and the spaces between and after, so "## 标题"
// becomes "标题".
std::string stripHashes(std::string_view s, bool fullWidth) {
  std::string t(s);
  while (true) {
    if (!t.empty() && t[0] == '#') {
      t.erase(0, 1);
    } else if (fullWidth && t.rfind("＃", 0) == 0) {
      // The full-width mark takes several bytes in UTF-8, so the erase uses its byte length;
      // erasing one byte would leave a broken character.
      t.erase(0, std::string("＃").size());
    } else if (!fullWidth && !t.empty() && t[0] == ' ') {
      t.erase(0, 1);
    } else {
      break;
    }
  }
  return t;
}

}  // namespace

// The requirement is a separate argument because canvasCopy passes the text that came back from
// skill resolving, not req.requirement.
std::string buildCanvasCopyUserText(const CanvasCopyRequest& req, const std::string& label, const std::string& requirement) {
  std::string tone = trimmed(req.tone);
  std::string out = "【目标平台】" + label + "\n";
  out += "【文案风格】" + (tone.empty() ? std::string("干货种草") : tone) + "\n";
  if (!base::TrimSpace(req.title).empty()) out += "【画布/专栏主题】" + trimmed(req.title) + "\n";
  if (!requirement.empty()) out += "【补充要求】" + requirement + "\n";
  std::vector<const CanvasCopySlideItem*> kept;
  for (const auto& s : req.items) {
    // The cap of 24 counts kept slides, so blank slides do not use up places. The pointers
    // collected here refer into req.items and are used within this call.
    if (kept.size() >= 24) break;
    if (keptSlide(s)) kept.push_back(&s);
  }
  if (!kept.empty()) {
    out += fmt::format("\n【配图分镜清单（共 {} 张，请让文案与配图呼应）】\n", kept.size());
    for (size_t i = 0; i < kept.size(); ++i) {
      const auto& s = *kept[i];
      // Numbers follow the kept list, not the request: if slides 1 and 3 are kept they appear as 1
      // and 2, which matches the count in the heading.
      std::string line = fmt::format("{}. 主题：{}", i + 1, base::TruncateRunes(base::TrimSpace(s.theme), 160));
      if (!base::TrimSpace(s.text).empty()) line += "｜画面文字：" + base::TruncateRunes(base::TrimSpace(s.text), 80);
      std::vector<std::string> refs;
      for (const auto& r : s.refSpecs) {
        // The outer trim removes the joining space when role or note is blank. The label stands in
        // when both are blank, and a reference with nothing left is skipped.
        std::string e = trimmed(trimmed(r.role) + " " + trimmed(r.note));
        if (e.empty()) e = trimmed(r.label);
        e = base::TruncateRunes(e, 40);
        if (!e.empty()) refs.push_back(e);
      }
      if (!refs.empty()) line += "｜参考元素：" + base::Join(refs, "；");
      out += line + "\n";
    }
  }
  return out;
}

CopyReply readCanvasCopyReply(std::string_view text, std::string_view requestTitle,
                              const std::function<std::vector<std::string>(const std::vector<std::string>&)>& dedupeTags) {
  CopyReplyJSON r;
  auto parsed = base::ParseJSON(stripJSONCandidate(text));
  // An array, a bare string or an object whose fields do not decode goes to the plain text reading
  // below instead of failing the request.
  bool decoded = parsed && parsed->is_object() && JsonTable(&r).Decode(*parsed, r).has_value();
  if (!decoded) {
    std::string norm = base::ReplaceAll(text, "\r\n", "\n");
    std::vector<std::string> body;
    std::string title;
    bool found = false;
    // The first line with text left after its "#" marks becomes the title and the later lines the
    // body: "# 周末咖啡", a blank line and "第一段" give the title "周末咖啡" and the body "第一段". A line of
    // marks alone ahead of the title is dropped.
    for (const auto& line : base::Split(norm, "\n")) {
      if (found) {
        body.push_back(line);
        continue;
      }
      if (base::TrimSpace(line).empty()) {
        body.push_back(line);
        continue;
      }
      std::string t = stripHashes(base::TrimSpace(line), false);
      if (!t.empty()) {
        title = t;
        found = true;
      }
    }
    if (found) r.titles = {base::TruncateRunes(base::TrimSpace(title), 40)};
    std::string content = trimmed(base::Join(body, "\n"));
    // A reply of a single line leaves no body after the title is taken, so the whole reply serves
    // as content too.
    r.content = content.empty() ? std::string(text) : content;
  }
  CopyReply out;
  std::vector<std::string> all = r.titles;
  all.push_back(r.title);
  for (const auto& t : all) {
    std::string s = trimmed(t);
    // Keeps the first of equal titles and the order of the reply, so the model's first choice
    // stays first. The list ends at six.
    if (s.empty() || std::find(out.titles.begin(), out.titles.end(), s) != out.titles.end()) continue;
    out.titles.push_back(s);
    if (out.titles.size() == 6) break;
  }
  // Callers can count on at least one title: the request's own, cut to 24 characters, or a fixed
  // default.
  if (out.titles.empty()) {
    std::string t = trimmed(requestTitle);
    out.titles.push_back(base::TruncateRunes(t.empty() ? "新图文笔记" : t, 24));
  }
  std::string content = base::FirstNonBlank({r.content, r.body});
  // When content and body are both blank the raw reply is shown, so the user still sees what the
  // model wrote.
  out.content = content.empty() ? std::string(text) : trimmed(content);
  std::vector<std::string> tags;
  for (const auto& t : r.tags) {
    std::string s = trimmed(stripHashes(base::TrimSpace(t), true));
    if (!s.empty()) tags.push_back(s);
  }
  // The hook is optional; without it the tags pass through as cleaned, repeats included.
  out.tags = dedupeTags ? dedupeTags(tags) : tags;
  return out;
}

// Fails before any chat call when the request has nothing to write about, passes on a failure of
// the host chat, and rejects a blank reply. Any other reply becomes an answer, because the reader
// has a fallback for each part.
base::Result<Json> canvasCopy(const PlanningEnv& env, const base::Context& ctx, const CanvasCopyRequest& req,
                              const RoutePolicy& policy) {
  std::string platform = normalizeCanvasCopyPlatform(req.platform);
  auto [persona, label] = canvasCopyPlatformPrompt(platform);
  std::string requirement = trimmed(req.requirement);
  bool anySlide = false;
  for (const auto& s : req.items) anySlide = anySlide || keptSlide(s);
  // Any one of a kept slide, a title or a requirement is enough. Platform, tone and skill choices
  // do not count, as they give the model no subject.
  if (!anySlide && base::TrimSpace(req.title).empty() && requirement.empty()) {
    return base::Fail(badRequest("请先连接上游参数节点，或填写至少一条主题/文案要求"));
  }
  std::vector<skills::Skill> all = env.listSkills ? env.listSkills() : std::vector<skills::Skill>{};
  // From here on active.text takes the place of the requirement in the prompt.
  auto active = skills::resolveActiveSkills(all, req.skillIds, requirement);
  // Only skills that the host chat will really put into the prompt count as used: it leaves
  // out disabled ones.
  Json used = Json::array();
  std::vector<std::string> ids;
  for (const auto& s : active.skills) {
    // All resolved ids go to the host chat, disabled ones included, while the list shown to the
    // user is narrower.
    ids.push_back(s.id);
    if (s.enabled) used.push_back(Json{{"id", s.id}, {"name", s.name}});
  }
  HostChatRequest hreq;
  hreq.modelRef = trimmed(req.modelRef);
  hreq.scene = "canvas";
  hreq.capability = "text";
  hreq.system = trimmed(persona + "\n\n" + kConstraints);
  hreq.skillIds = ids;
  hreq.messages = Json::array({Json{{"role", "user"}, {"content", buildCanvasCopyUserText(req, label, active.text)}}});
  hreq.jsonMode = true;
  Json result = VTRY(executeHostChatWithJSONFallback(env, ctx, hreq, policy));
  std::string text = trimmed(stringOf(result, "text"));
  // Must come before the reader, which would otherwise fill in a title from the request and answer
  // with an empty body as if the chat had worked.
  if (text.empty()) return base::Fail(badRequest("AI 返回的文案为空，请重试或切换文本模型"));
  CopyReply copy = readCanvasCopyReply(text, req.title, env.dedupeShortTags);
  Json out = Json::object();
  out["ok"] = true;
  out["platform"] = platform;
  out["titles"] = copy.titles;
  out["content"] = copy.content;
  out["tags"] = copy.tags;
  out["usedSkills"] = std::move(used);
  attachChatMeta(out, result);
  return out;
}

}  // namespace velmora::planning
