/*
 * Asks an AI back end to draft a reusable style or layout from pictures or prompt text, or to name
 * one, and returns the answer as JSON. Analyze hands text requests to DistillFromPrompt, which
 * shares textChain with SuggestName; for pictures it runs a similar chain of its own. Both chains
 * first resolve a route: a named back end is the only one tried, while the automatic route asks
 * the web service when signed in and then a provider. Whatever answers is reduced to one common
 * reply, and a handler checks it and builds the result, so an unusable answer counts as a failed
 * try just as a failed call does.
 */
#include "mine/ai.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "airoute/route.h"
#include "base/files.h"
#include "base/ids.h"
#include "base/strings.h"
#include "harnesses/harnesses.h"
#include "media/media.h"
#include "mine/codes.h"
#include "mine/intake.h"
#include "prompt/prompt.h"
#include "providers/client.h"
#include "site/ai.h"
#include "site/client.h"

namespace velmora::mine {

using base::Json;

// The pointer parameter is not read; its type alone picks the overload for the struct. The table
// is built on the first call and shared afterwards.
const base::FieldTable<AnalyzeRequest>& JsonTable(const AnalyzeRequest*) {
  using A = AnalyzeRequest;
  static const base::FieldTable<A> t("mine.AnalyzeRequest", {
      base::Field("images", &A::images), base::Field("sourceText", &A::sourceText), base::Field("mode", &A::mode),
      base::Field("kind", &A::kind), base::Field("purpose", &A::purpose), base::Field("modelRef", &A::modelRef),
  });
  return t;
}

const base::FieldTable<SuggestNameRequest>& JsonTable(const SuggestNameRequest*) {
  using S = SuggestNameRequest;
  static const base::FieldTable<S> t("mine.SuggestNameRequest", {
      base::Field("kind", &S::kind), base::Field("description", &S::description), base::Field("modelRef", &S::modelRef),
  });
  return t;
}

namespace {

// What a model is asked to return, plus alternative fields it may fill instead. suggestion and
// CleanSuggestedResourceName choose among them, so no single field can be relied on.
struct ExtractionReply {
  std::string name, title, description, traitsZh, traitsEn, promptZh, promptEn;
};
const base::FieldTable<ExtractionReply>& JsonTable(const ExtractionReply*) {
  using R = ExtractionReply;
  static const base::FieldTable<R> t("mine.ExtractionReply", {
      base::Field("name", &R::name).Lenient(), base::Field("title", &R::title).Lenient(),
      base::Field("description", &R::description).Lenient(), base::Field("traitsZh", &R::traitsZh).Lenient(),
      base::Field("traitsEn", &R::traitsEn).Lenient(), base::Field("promptZh", &R::promptZh).Lenient(),
      base::Field("promptEn", &R::promptEn).Lenient(),
  });
  return t;
}

// The answer of the web service's own style analysis. Its matches are handed to env.resolveStyles,
// unlike those of an extraction reply, which are searched for here.
struct StyleAnalysisReply {
  std::string name, traitsZh, traitsEn;
  std::vector<std::string> matches;
};
const base::FieldTable<StyleAnalysisReply>& JsonTable(const StyleAnalysisReply*) {
  using R = StyleAnalysisReply;
  static const base::FieldTable<R> t("mine.StyleAnalysisReply", {
      base::Field("name", &R::name).Lenient(), base::Field("traitsZh", &R::traitsZh).Lenient(),
      base::Field("traitsEn", &R::traitsEn).Lenient(), base::Field("matches", &R::matches).Lenient(),
  });
  return t;
}

base::Error bad(std::string msg) { return base::Error(std::move(msg), base::ErrorKind::kInvalidArgument); }
base::Error unavailable(std::string msg, std::string code = {}) {
  return base::Error(std::move(msg), base::ErrorKind::kUnavailable, std::move(code));
}
std::string trim(std::string_view s) { return std::string(base::TrimSpace(s)); }

// Reduces any input to one of two values: "layout" in any case and with spaces around it, and
// "style" for everything else, the empty string included.
std::string kindOf(std::string_view k) { return base::ToLower(base::TrimSpace(k)) == "layout" ? "layout" : "style"; }

// Counts the bytes that start a UTF-8 character, skipping continuation bytes (10xxxxxx), so a cut
// never splits one. For "画风a" and n = 2 the starts are at 0, 3 and 6; the third finds the count at
// 2 and returns the first 6 bytes.
std::string firstCodePoints(std::string_view s, size_t n) {
  size_t count = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80 && count++ == n) return std::string(s.substr(0, i));
  }
  return std::string(s);
}

// One answer of a chat back end, before the reply is read.
struct Reply {
  // source is "provider", "site" or "harness". Only the web service fills service, and only the
  // other two fill model, so readers must expect either to be empty.
  std::string text, source, service, model;
};

// What each operation does with a reply; its error ends this back end's try.
using ReplyHandler = std::function<base::Result<Json>(const Reply&)>;

std::string providerLabel(const settings::Provider& p, std::string_view model) {
  return p.name + ":" + std::string(model);
}

// A tool may not report which model answered; its own name then stands alone, without a separator.
std::string harnessLabel(const harnesses::HarnessStatus& h, const harnesses::ChatResult& r) {
  return r.Model.empty() ? h.name : h.name + " · " + r.Model;
}

// Also proves that env.site is set. siteCall and the style analysis dereference it unchecked, so
// they must run only after this returned true.
bool signedIn(const AIEnv& env) { return env.site && env.signedIn && env.signedIn(); }

// Starts from an explicit array, so no styles gives [] and not null.
Json stylesJson(const std::vector<resources::Style>& v) {
  Json a = Json::array();
  for (const auto& s : v) a.push_back(s.ToJson());
  return a;
}

// Up to 5 pack styles resembling text, resolved through the community catalogue.
Json matchesFor(const AIEnv& env, const resources::Pack& pack, std::string_view text) {
  std::vector<std::string> nums;
  for (const auto& s : pack.SearchStyles(text, 5)) nums.push_back(s.Number);
  // Without a resolver the pack's own entries are returned; with one, only their numbers are
  // passed on and the resolver decides what comes back.
  return stylesJson(env.resolveStyles ? env.resolveStyles(nums) : pack.SearchStyles(text, 5));
}

// The description of an extraction reply and the suggestion built from it.
base::Result<Json> suggestion(const AIEnv& env, const resources::Pack& pack, const std::string& kind, const Reply& r,
                              const char* unreadable, const char* empty) {
  // Models may wrap JSON in prose or code fences; the callback picks out the JSON part. Without it
  // the whole reply must parse.
  std::string span = env.extractJSON ? env.extractJSON(r.text) : r.text;
  auto j = base::ParseJSON(span);
  ExtractionReply rep;
  if (!j || !j->is_object() || !base::DecodeJSON(*j, rep)) return base::Fail(bad(unreadable));
  // The first non-blank field wins, Chinese before English, so a reply that filled only promptEn
  // still gives a description.
  std::string desc = base::FirstNonBlankTrimmed({rep.description, rep.traitsZh, rep.promptZh, rep.traitsEn, rep.promptEn});
  if (desc.empty()) return base::Fail(bad(empty));
  Json out = Json::object();
  out["source"] = r.source;
  out["kind"] = kind;
  out["name"] = trim(rep.name);
  out["description"] = desc;
  // Both Chinese fields repeat the chosen description, and an English field falls back to it when
  // blank, so the caller finds all four text fields filled.
  out["traitsZh"] = desc;
  out["traitsEn"] = base::TrimSpace(rep.traitsEn).empty() ? desc : trim(rep.traitsEn);
  out["promptZh"] = desc;
  out["promptEn"] = base::TrimSpace(rep.promptEn).empty() ? desc : trim(rep.promptEn);
  if (!r.service.empty()) out["service"] = r.service;
  if (!r.model.empty()) out["model"] = r.model;
  // Only a style has matches and trait checks. A layout result has no "matches" key at all and an
  // empty "violations" list.
  if (kind == "style") {
    out["matches"] = matchesFor(env, pack, desc);
    out["violations"] = Json(prompt::CheckTraitViolations(desc));
  } else {
    out["violations"] = Json::array();
  }
  return out;
}

base::Result<Reply> providerCall(const base::Context& ctx, const settings::Provider& p, const std::string& model,
                                 const std::vector<providers::ChatMessage>& msgs) {
  std::string text = VTRY(providers::Chat(ctx, model, msgs, true, p));
  return Reply{text, "provider", "", providerLabel(p, model)};
}

// Needs a signed-in env, as it dereferences env.site. JSON mode is requested because the handlers
// look for an object in the reply.
base::Result<Reply> siteCall(const base::Context& ctx, const AIEnv& env, const std::string& capability,
                             const std::vector<providers::ChatMessage>& msgs, const std::string& scope) {
  site::AIChatRequest req;
  req.capability = capability;
  req.messages = msgs;
  req.jsonMode = true;
  req.featureScope = scope;
  auto res = VTRY(site::AIChat(*env.site, ctx, req));
  return Reply{res.content, "site", res.service, ""};
}

// Agent tools get the instruction as one user message and the pictures as file paths, where the
// other back ends get data URLs inside the message.
base::Result<Reply> harnessCall(const base::Context& ctx, const harnesses::HarnessStatus& h, const std::string& model,
                                const std::string& instruction, const std::vector<std::string>& images) {
  harnesses::ChatRequest req;
  req.Harness = h;
  req.Messages = {harnesses::Message{"user", instruction}};
  req.Images = images;
  req.JSONOnly = true;
  req.Model = model;
  auto res = VTRY(harnesses::Chat(ctx, req));
  return Reply{res.Text, "harness", "", harnessLabel(h, res)};
}

// The text-AI chain of the drafting operations. The automatic route asks the web service (when
// signed in) and then a provider with a text model; agent tools only when named.
base::Result<Json> textChain(const base::Context& ctx, const AIEnv& env, std::string_view modelRef,
                             const std::string& instruction, const std::string& scope, const ReplyHandler& handle,
                             const char* nothingMsg) {
  auto route = VTRY(airoute::resolveAIRouteForScene("text", "studioPlan", modelRef));
  std::vector<providers::ChatMessage> msgs{providers::ChatMessage::Text("user", instruction)};
  // In the three named routes VTRY and the handler's result end the request at once; no other back
  // end is asked.
  if (route.Kind == "harness") return handle(VTRY(harnessCall(ctx, route.Harness, route.HarnessModel, instruction, {})));
  if (route.Kind == "provider") return handle(VTRY(providerCall(ctx, route.Provider, route.Model, msgs)));
  if (route.Kind == "site") {
    if (!signedIn(env)) return base::Fail(site::ErrLoginRequired());
    return handle(VTRY(siteCall(ctx, env, "text", msgs, scope)));
  }
  // Keeps the web service's failure while the provider gets its turn.
  std::optional<base::Error> siteErr;
  if (signedIn(env)) {
    auto r = siteCall(ctx, env, "text", msgs, scope);
    // A call error and a reply the handler rejects end up in the same result, so an unreadable
    // answer also moves on to the next back end.
    auto out = r ? handle(*r) : base::Result<Json>(base::Fail(r.error()));
    if (out) return out;
    siteErr = out.error();
  }
  if (auto p = airoute::findTextProviderFor("text")) {
    auto r = providerCall(ctx, p->provider, p->model, msgs);
    auto out = r ? handle(*r) : base::Result<Json>(base::Fail(r.error()));
    if (out) return out;
    // The provider's error is returned only if the service was not asked. When both failed, the
    // service's error is the one reported below.
    if (!siteErr) return out;
  }
  if (siteErr) return base::Fail(*siteErr);
  return base::Fail(bad(nothingMsg));
}

// Web-service refusals of picture analysis that mean "not offered to this client".
base::Error analyzeSiteError(const base::Error& e) {
  if (const auto* ae = e.As<site::APIError>(); ae && (ae->Status == 404 || ae->Code == "token_scope_denied")) {
    return unavailable("网站线上视觉分析接口暂未对桌面端开放，请在「设置 → 模型与接口配置」添加或切换支持视觉识图的第三方中转站",
                       "analyze_unavailable");
  }
  return e;
}

// Temporary copies of data-URL pictures for agent tools, removed when the request ends.
struct TempFiles {
  std::vector<std::string> paths;
  ~TempFiles() {
    std::error_code ec;
    // The error_code overload does not throw on a file that cannot be removed, which matters
    // inside a destructor.
    for (const auto& p : paths) std::filesystem::remove(p, ec);
  }
  std::string add(std::string_view bytes) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "velmora-analyze-XXXXXX").string();
    std::string ext = media::sniffImageExt(bytes);
    tmpl += ext;
    // mkostemps replaces the six X in place and must be told the suffix length, 4 for ".jpg", to
    // find them. It creates the file, so the name is reserved once the descriptor is closed.
    int fd = ::mkostemps(tmpl.data(), static_cast<int>(ext.size()), O_CLOEXEC);
    if (fd < 0) return {};
    ::close(fd);
    // Recorded before the write, so the file is removed even if writing fails and an empty path is
    // returned.
    paths.push_back(tmpl);
    if (!base::WriteFileAtomic(tmpl, bytes)) return {};
    return tmpl;
  }
};

std::string mediaTypeOf(const std::string& path) {
  std::string ext = base::ToLower(std::filesystem::path(path).extension().string());
  if (ext == ".jpg" || ext == ".jpeg") return "image/jpeg";
  if (ext == ".webp") return "image/webp";
  return "image/png";
}

// The JSON keys named in the text are those ExtractionReply reads; change the two together.
std::string visionInstruction(const std::string& kind) {
  if (kind == "layout") {
    return "请只提取参考图的构图与版式：视觉动线、分区网格、标题区/主图区/说明区的位置与比例、边框、分隔线与留白。"
           "不要描述笔触、人物或故事主题。用一段清晰、可复用的中文写出版式约束。"
           "严格返回 JSON：{\"name\": \"4 到 12 个字的图型名称\", \"description\": \"构图与版式约束\"}";
  }
  return "请只提取参考图纯粹的视觉艺术语言：媒介、笔触与线条、纸张质感、色彩倾向、光影、空间氛围。"
         "严禁描述任何具体的人物、性别、发型、服饰、动物、道具、建筑或故事。用一段简洁的文字概括视觉特征。"
         "严格返回 JSON：{\"name\": \"4 到 12 个字的画风名称\", \"description\": \"纯视觉特征描述\"}";
}

}  // namespace

// Accepts a JSON reply with a name or title as well as plain text, and returns an empty string
// when nothing usable is left. Callers must treat empty as no name.
std::string CleanSuggestedResourceName(std::string_view reply, const std::function<std::string(std::string_view)>& extractJSON) {
  std::string s = trim(reply);
  if (s.empty()) return {};
  if (auto j = base::ParseJSON(extractJSON ? extractJSON(s) : s); j && j->is_object()) {
    ExtractionReply r;
    if (base::DecodeJSON(*j, r)) {
      std::string n = base::FirstNonBlankTrimmed({r.name, r.title});
      if (!n.empty()) s = n;
    }
  }
  // A plain-text reply may add an explanation on later lines; only the first line can be the name.
  if (size_t cut = s.find_first_of("\r\n"); cut != std::string::npos) s.resize(cut);
  static const std::vector<std::string> strip = {"\"", "'", "“", "”", "‘", "’", "《", "》", "【", "】", "「", "」",
                                                 "(", ")", "（", "）", ".", ":", "：", "。"};
  // Repeats until a whole pass strips nothing, because marks can be nested: 《\"晨雾\"》 loses the
  // book-title marks in the first pass and the quotes in the second. Each mark is compared as a
  // whole string, so a multi-byte one is removed completely.
  for (bool changed = true; changed;) {
    changed = false;
    for (const auto& c : strip) {
      while (s.size() >= c.size() && s.compare(0, c.size(), c) == 0) { s.erase(0, c.size()); changed = true; }
      while (s.size() >= c.size() && s.compare(s.size() - c.size(), c.size(), c) == 0) { s.resize(s.size() - c.size()); changed = true; }
    }
  }
  s = trim(s);
  // Trimmed once more, as a cut at 24 code points can end on a space.
  return trim(firstCodePoints(s, 24));
}

base::Result<Json> DistillFromPrompt(const base::Context& ctx, const AIEnv& env, const std::string& kind,
                                     std::string_view textIn, std::string_view modelRef) {
  std::string text = trim(textIn);
  if (text.empty()) return base::Fail(bad("请先填写或带入提示词内容，再进行提炼"));
  // Only the user's text is shortened, before it is appended, so the instruction in front of it
  // always arrives whole.
  text = firstCodePoints(text, 8000);
  auto pack = env.pack ? env.pack() : nullptr;
  // Checked before any back end is asked, since a style result is matched against the pack.
  if (!pack) return base::Fail(unavailable("资源包未加载"));
  std::string instruction =
      kind == "layout"
          ? "请从下面的提示词中去掉具体的笔触风格、具体人物或情节，只提炼可复用的构图与版式约束（分区、视觉动线、"
            "标题区/主图区/注释区的位置与比例、边框、分隔线与留白），写成一段简洁的中文描述。"
            "严格返回 JSON：{\"name\": \"4 到 10 个字的图型名称\", \"description\": \"版式约束\"}\n\n提示词：\n"
          : "请从下面的提示词中去掉所有具体的人物、动物、服饰、物品、建筑和情节，只提炼可复用的视觉艺术语言（媒介、"
            "笔触与线条、纸张质感、色彩倾向、光影与质感、空间氛围），写成一段简洁的中文描述。"
            "严格返回 JSON：{\"name\": \"4 到 10 个字的画风名称\", \"description\": \"纯视觉特征描述\"}\n\n提示词：\n";
  instruction += text;
  // Captures locals by reference, which holds because textChain calls it before returning and
  // keeps no copy.
  ReplyHandler handle = [&](const Reply& r) -> base::Result<Json> {
    Json out = VTRY(suggestion(env, *pack, kind, r, "模型返回格式无法解析，请重试或换一个模型", "模型未返回有效提炼结果，请重试"));
    out["mode"] = "prompt";
    // The extracted name may still carry quotes, brackets or too many characters, so it goes
    // through the same cleaning as SuggestName's reply.
    out["name"] = CleanSuggestedResourceName(out["name"].get<std::string>(), env.extractJSON);
    return out;
  };
  return textChain(ctx, env, modelRef, instruction, "resource_distill", handle,
                   "请先登录Velmora账号，或选择第三方接口 / 本地 AI Harness 进行提示词提炼");
}

// Needs no resource pack, unlike the other two operations: it returns only a name and where it
// came from.
base::Result<Json> SuggestName(const base::Context& ctx, const AIEnv& env, const SuggestNameRequest& req) {
  std::string desc = trim(req.description);
  if (desc.empty()) return base::Fail(bad("请先填写描述内容，再让 AI 推荐名称"));
  desc = firstCodePoints(desc, 4000);
  std::string instruction =
      kindOf(req.kind) == "layout"
          ? "请根据下面的图型与构图约束，起一个简洁、朴素、便于复用和搜索的中文名称，4 到 10 个汉字，不要书名号、引号、"
            "编号或解释。严格返回 JSON：{\"name\": \"名称\"}\n\n图型描述：\n"
          : "请根据下面画风的视觉描述，起一个简洁、雅致、好记并贴合其视觉气质的中文名称，4 到 10 个汉字，不要书名号、"
            "引号、编号或解释。严格返回 JSON：{\"name\": \"名称\"}\n\n画风描述：\n";
  instruction += desc;
  ReplyHandler handle = [&](const Reply& r) -> base::Result<Json> {
    std::string name = CleanSuggestedResourceName(r.text, env.extractJSON);
    // Failing here, instead of returning a blank name, lets the automatic route go on to the
    // provider.
    if (name.empty()) return base::Fail(bad("AI 未返回有效名称，请重试或换一个模型"));
    Json out{{"name", name}, {"source", r.source}};
    // The web service reports a service and no model, so its service is given under the "model"
    // key.
    std::string model = r.source == "site" ? r.service : r.model;
    if (!model.empty()) out["model"] = model;
    return out;
  };
  return textChain(ctx, env, req.modelRef, instruction, "resource_name", handle,
                   "请先登录Velmora账号，或配置第三方文字接口 / 本地 AI Harness 后再使用 AI 推荐名称");
}

base::Result<Json> Analyze(const base::Context& ctx, const AIEnv& env, const AnalyzeRequest& req) {
  std::string kind = kindOf(req.kind);
  std::string mode = base::ToLower(base::TrimSpace(req.mode));
  std::string text = trim(req.sourceText);
  // Text without pictures is distilled whatever the mode says, and mode "prompt" ignores any
  // pictures. Once past this line, the source text is not used.
  if (mode == "prompt" || (!text.empty() && req.images.empty())) return DistillFromPrompt(ctx, env, kind, text, req.modelRef);
  if (req.images.empty()) return base::Fail(bad("请先选择、粘贴或拖入参考图"));
  auto route = VTRY(airoute::resolveAIRouteForScene("vision", "", req.modelRef));

  // Pictures: data URLs as given (with a temporary file for agent tools), local ones only from
  // the allowed roots and only when they are pictures.
  TempFiles temps;
  // The same pictures in two forms: data URLs for the web service and providers, file paths for
  // agent tools.
  std::vector<std::string> dataURLs, paths;
  for (const auto& img : req.images) {
    if (img.size() >= 11 && img.rfind("data:image/", 0) == 0) {
      dataURLs.push_back(img);
      // A data URL that does not decode is still passed on as given; it only lacks a file for
      // agent tools.
      if (auto bytes = DecodeDataURL(img); bytes && !bytes->empty()) {
        if (std::string p = temps.add(*bytes); !p.empty()) paths.push_back(p);
      }
      continue;
    }
    // Error messages carry just the file name, not the full path.
    std::string base = std::filesystem::path(img).filename().string();
    if (base.empty()) base = ".";
    auto path = env.localPicture ? env.localPicture(img) : base::Result<std::string>(base::Fail(bad("不支持本地图片")));
    if (!path) return base::Fail(base::Error("无法读取图片 " + base + "：" + path.error().message(), path.error().kind()));
    // The read may go one byte beyond the limit, and the size check below refuses a file that uses
    // it.
    auto bytes = base::ReadFileLimited(*path, static_cast<size_t>(kMaxUploadBytes) + 1);
    if (!bytes) return base::Fail(base::Error("无法读取图片 " + base + "：" + bytes.error().message()));
    // SniffDecodable accepts real PNGs, while sniffImageExt also says ".png" for unknown data. So
    // only its other answers count here, which lets AVIF and HEIC through as well.
    bool picture = !media::SniffDecodable(*bytes).empty() || media::sniffImageExt(*bytes) != ".png";
    if (static_cast<int64_t>(bytes->size()) > kMaxUploadBytes || !picture) {
      return base::Fail(bad("无法读取图片 " + base + "：不是支持的图片"));
    }
    paths.push_back(*path);
    dataURLs.push_back("data:" + mediaTypeOf(*path) + ";base64," + base::Base64Encode(*bytes));
  }
  auto pack = env.pack ? env.pack() : nullptr;
  if (!pack) return base::Fail(unavailable("资源包未加载"));
  // Used only by the web service's style analysis; blank becomes "find".
  std::string purpose = trim(req.purpose).empty() ? "find" : trim(req.purpose);
  std::string instruction = visionInstruction(kind);

  // One user message in parts: the instruction first, then one image_url part for each picture in
  // the order given.
  Json content = Json::array();
  content.push_back(Json{{"type", "text"}, {"text", instruction}});
  for (const auto& u : dataURLs) content.push_back(Json{{"type", "image_url"}, {"image_url", Json{{"url", u}}}});
  providers::ChatMessage msg;
  msg.role = "user";
  msg.content = content;
  std::vector<providers::ChatMessage> msgs{msg};

  auto handle = [&](const Reply& r) {
    return suggestion(env, *pack, kind, r, "视觉解析模型返回格式无法解析，请确认所选模型支持看图（Vision）并重试",
                      "视觉解析模型未返回有效特征描述，请重试或切换支持视觉识图的模型");
  };
  auto provider = [&](const settings::Provider& p, const std::string& model) -> base::Result<Json> {
    return handle(VTRY(providerCall(ctx, p, model, msgs)));
  };
  // Call only when signed in. A style first goes to the service's dedicated analysis and falls
  // through to the general vision chat if that gives nothing usable; a layout goes straight to the
  // chat.
  auto service = [&]() -> base::Result<Json> {
    if (kind == "style") {
      auto raw = site::AnalyzeStyle(*env.site, ctx, dataURLs, purpose);
      if (!raw) {
        const auto* ae = raw.error().As<site::APIError>();
        // A 404 or 403 means the dedicated analysis is not open to this client, so the general
        // chat is tried. Any other error ends the service's turn.
        if (!ae || (ae->Status != 404 && ae->Status != 403)) return base::Fail(raw.error());
      } else {
        StyleAnalysisReply rep;
        // A failed parse is ignored on purpose: rep then stays without traits, and the general
        // chat below takes over.
        if (auto j = base::ParseJSON(*raw); j && j->is_object()) (void)base::DecodeJSON(*j, rep);
        std::string traits = base::FirstNonBlankTrimmed({rep.traitsZh, rep.traitsEn});
        if (!traits.empty()) {
          std::vector<resources::Style> found = env.resolveStyles ? env.resolveStyles(rep.matches) : std::vector<resources::Style>{};
          // If none of the service's matches could be resolved, similar styles are searched by the
          // traits text instead.
          Json matches = found.empty() ? matchesFor(env, *pack, traits) : stylesJson(found);
          return Json{{"source", "site"}, {"kind", kind}, {"name", trim(rep.name)}, {"description", traits},
                      {"traitsZh", traits}, {"traitsEn", base::TrimSpace(rep.traitsEn).empty() ? traits : trim(rep.traitsEn)},
                      {"matches", matches}, {"violations", Json(prompt::CheckTraitViolations(traits))}};
        }
      }
    }
    return handle(VTRY(siteCall(ctx, env, "vision", msgs, "vision_extract")));
  };

  if (route.Kind == "harness") {
    // The temporary files exist until this function returns, so the tool can read them for the
    // whole call.
    return handle(VTRY(harnessCall(ctx, route.Harness, route.HarnessModel, instruction, paths)));
  }
  if (route.Kind == "provider") return provider(route.Provider, route.Model);
  if (route.Kind == "site") {
    if (!signedIn(env)) return base::Fail(site::ErrLoginRequired());
    auto out = service();
    if (!out) return base::Fail(analyzeSiteError(out.error()));
    return out;
  }
  std::optional<base::Error> siteErr;
  if (signedIn(env)) {
    auto out = service();
    if (out) return out;
    // Kept untranslated here; analyzeSiteError is applied only if no provider succeeds either.
    siteErr = out.error();
  }
  if (auto p = airoute::findTextProviderFor("vision")) {
    auto out = provider(p->provider, p->model);
    if (out) return out;
    if (!siteErr) return out;
  }
  if (siteErr) return base::Fail(analyzeSiteError(*siteErr));
  // Reached only when not signed in and no provider offers vision, so there was nothing to ask.
  return base::Fail(unavailable("请先登录Velmora账号，或选择第三方接口 / 本地 AI Harness 进行识别提取", "analyze_unavailable"));
}

}  // namespace velmora::mine
