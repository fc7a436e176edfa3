// POST /api/generate, POST /api/prompt and POST /api/inspirations/materialize-refs: a
// generation request becomes a run with queued images; the prompt preview; references made local.
#include "server/h_generate.h"

#include <sys/stat.h>

#include <filesystem>

#include "appdir/appdir.h"
#include "base/files.h"
#include "base/ids.h"
#include "base/strings.h"
#include "jobs/sitegen.h"
#include "media/media.h"
#include "prompt/prompt.h"
#include "prompt/rules.h"
#include "server/h_community_resources.h"
#include "works/image_helpers.h"
#include "server/local_preview.h"
#include "server/own_community.h"
#include "server/server.h"
#include "site/paths.h"

namespace velmora::server {

namespace fs = std::filesystem;
using base::Json;

namespace {

constexpr int64_t kMaxCount = 12;
constexpr size_t kMaxRefBytes = size_t(20) << 20;
constexpr char kUntitled[] = "未命名创作";

std::string trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }
bool isSiteRef(std::string_view ref) { return base::ToLower(base::TrimSpace(ref)).rfind("site:", 0) == 0; }

prompt::Rules rulesOf(const resources::Pack* pack) {
  if (!pack || pack->Rules.empty()) return prompt::DefaultRules();
  return prompt::RulesFrom(pack->Rules);
}

// ---- model reference ----

struct ModelChoice {
  std::string ref;
  std::string model;  // after the prefix
  std::string label;
  std::string source;  // "site" or "provider"
};

base::Result<ModelChoice> resolveModelChoice(Server& s, const std::string& refIn) {
  ModelChoice c;
  c.ref = trimmed(refIn);
  if (isSiteRef(c.ref)) {
    c.model = trimmed(std::string_view(c.ref).substr(5));
    if (c.model.empty()) return base::Fail(apiError(400, "无效的模型：" + c.ref, "invalid_model"));
    c.ref = "site:" + c.model;
    c.source = "site";
    c.label = c.model;
    return c;
  }
  if (base::ToLower(c.ref).rfind("harness:", 0) == 0) {
    return base::Fail(apiError(400, "本地 Harness 不能生成图片，请选择图像模型", "invalid_model"));
  }
  std::string_view pid, mid;
  if (!base::Cut(c.ref, ":", &pid, &mid) || base::TrimSpace(pid).empty() || base::TrimSpace(mid).empty()) {
    return base::Fail(apiError(400, "无效的模型：" + c.ref, "invalid_model"));
  }
  std::string providerID = trimmed(pid);
  c.model = trimmed(mid);
  c.source = "provider";
  std::optional<settings::Provider> found;
  settings::Settings cur = settings::Get();
  if (cur.providers) {
    for (const auto& p : *cur.providers) {
      if (p.id == providerID && p.enabled) found = p;
    }
  }
  for (const auto& p : pluginProviders(s)) {
    if (p.id == providerID) found = p;
  }
  if (!found) return base::Fail(apiError(400, jobs::kProviderMissingText, "provider_unavailable"));
  c.label = c.model;
  if (!found->models.empty()) {
    const settings::Model* m = nullptr;
    for (const auto& x : found->models) {
      if (x.id == c.model) m = &x;
    }
    if (!m) return base::Fail(apiError(400, "所选接口没有模型 " + c.model + "，请在「设置」中检查", "invalid_model"));
    if (found->EffectiveModelKind(*m) != "image") {
      return base::Fail(apiError(400, "模型 " + c.model + " 不是图像模型", "invalid_model"));
    }
    if (!trimmed(m->label).empty()) c.label = m->label;
  }
  c.label = (trimmed(found->name).empty() ? found->id : found->name) + " / " + c.label;
  return c;
}

// ---- references ----

// Keeps uploaded bytes in the library's upload folder, named by their checksum.
base::Result<std::string> storeUploadedRef(std::string_view bytes) {
  if (bytes.size() > kMaxRefBytes) return base::Fail(apiError(400, "参考图过大（超过 20 MB）", "invalid_ref"));
  if (media::SniffDecodable(bytes).empty()) return base::Fail(apiError(400, "参考图不是有效图片", "invalid_ref"));
  fs::path dir = fs::path(appdir::Library()) / "uploads";
  std::error_code ec;
  fs::create_directories(dir, ec);
  std::string name = base::Sha256Hex(bytes).substr(0, 16) + media::sniffImageExt(bytes);
  fs::path file = VTRY(base::SafeJoin(dir, name));
  if (!fs::exists(file, ec)) VTRY(base::WriteFileAtomic(file, bytes));
  return file.string();
}

bool withinAny(const std::vector<std::string>& roots, const fs::path& p) {
  for (const auto& r : roots) {
    if (base::IsWithin(r, p)) return true;
  }
  return false;
}

// A reference or mask text to a readable local file inside the allowed roots.
base::Result<std::string> resolveRefPath(const std::vector<std::string>& roots, std::string_view raw) {
  std::string text = trimmed(raw);
  if (text.rfind("data:", 0) == 0) {
    auto bytes = decodeDataURL(text);
    if (!bytes) return base::Fail(apiError(400, "参考图数据无效", "invalid_ref"));
    return storeUploadedRef(*bytes);
  }
  std::string path = works::normalizeLocalRef(text);
  if (path.empty() || base::HasControlBytes(path) || !fs::path(path).is_absolute()) {
    return base::Fail(apiError(400, "参考图不可用：" + text, "invalid_ref"));
  }
  fs::path resolved = base::Resolve(path);
  if (!withinAny(roots, resolved)) {
    return base::Fail(apiError(403, "参考图不在允许的目录中：" + text, "ref_forbidden"));
  }
  std::error_code ec;
  if (!fs::is_regular_file(resolved, ec)) return base::Fail(apiError(400, "参考图不存在：" + text, "invalid_ref"));
  // Only pictures leave the machine as references: never a settings file or the database that
  // happens to lie inside an allowed folder.
  auto size = fs::file_size(resolved, ec);
  if (ec || size > kMaxRefBytes) return base::Fail(apiError(400, "参考图过大（超过 20 MB）：" + text, "invalid_ref"));
  auto head = base::ReadFileLimited(resolved, kMaxRefBytes);
  if (!head || media::SniffDecodable(*head).empty()) {
    return base::Fail(apiError(400, "参考图不是有效图片：" + text, "invalid_ref"));
  }
  return resolved.string();
}

works::RunRefMeta refMetaFor(int index, const std::string& path) {
  works::RunRefMeta m;
  m.index = index;
  m.localPath = path;
  if (auto t = works::parseTamselPathRef(path)) {
    m.source = "gallery";
    m.galleryId = t->galleryId;
    m.itemId = t->itemId;
    m.variant = t->variant;
    return m;
  }
  auto pack = resources::Current();
  if (pack && !pack->ImageRoot.empty() && base::IsWithin(base::Resolve(pack->ImageRoot), path)) {
    m.source = "catalog";
  } else {
    m.source = "upload";
  }
  return m;
}

// The reference texts of a request: strings, or records with a local path.
std::vector<std::string> refTexts(const Json& body) {
  std::vector<std::string> out;
  auto it = body.find("refs");
  if (it == body.end() || !it->is_array()) return out;
  for (const auto& v : *it) {
    if (v.is_string()) {
      if (!trimmed(v.get<std::string>()).empty()) out.push_back(v.get<std::string>());
    } else if (v.is_object()) {
      std::string p = base::JsonString(v, "localPath");
      if (p.empty()) p = base::JsonString(v, "path");
      if (!trimmed(p).empty()) out.push_back(p);
    }
  }
  return out;
}

// ---- items ----

struct Item {
  prompt::Input in;
  std::string prompt;  // direct prompt
  std::string text;    // what the model receives
  std::string zh, en;
  std::vector<std::string> refs;  // the item's own extra references (useReference)
};

base::Result<std::vector<Item>> parseItems(const Json& body) {
  std::vector<Json> raw;
  if (auto it = body.find("items"); it != body.end() && it->is_array() && !it->empty()) {
    for (const auto& v : *it) {
      if (!v.is_object()) return base::Fail(apiError(400, "请求格式错误：items 的条目必须是对象", "invalid_request"));
      raw.push_back(v);
    }
  } else if (auto in = body.find("input"); in != body.end() && in->is_object()) {
    int64_t count = std::clamp<int64_t>(base::JsonInt(body, "count", 1), 1, kMaxCount);
    for (int64_t i = 0; i < count; i++) raw.push_back(*in);
  } else {
    return base::Fail(apiError(400, "请至少提供一个生成条目", "invalid_request"));
  }
  std::vector<Item> items;
  for (const auto& v : raw) {
    Item item;
    auto in = prompt::Input::FromJson(v);
    if (!in) return base::Fail(apiError(400, "请求格式错误：" + in.error().message(), "invalid_request"));
    item.in = *in;
    item.prompt = base::JsonString(v, "prompt");
    items.push_back(std::move(item));
  }
  return items;
}

std::string firstNonBlank(std::initializer_list<std::string_view> v) {
  for (auto s : v) {
    if (!base::TrimSpace(s).empty()) return std::string(base::TrimSpace(s));
  }
  return {};
}

base::Error promptError(const base::Error& e) { return apiError(400, e.message(), "prompt_failed"); }

// The paid-resource checks of one request: one catalog and one set of the user's own published
// codes, however many items the request has.
class ResourceChecker {
 public:
  ResourceChecker(Server& s, const base::Context& ctx, resources::PackPtr pack, std::string modelRef)
      : s_(s), ctx_(ctx), pack_(std::move(pack)), modelRef_(std::move(modelRef)) {}

  // The local code to use for a chosen style or layout, or the refusal.
  base::Result<std::string> check(std::string_view kind, const std::string& codeIn);
  base::Status checkItem(prompt::Input& in);
  // True once a community (or community-looking) code was let through.
  bool community = false;

 private:
  void load() {
    if (loaded_) return;
    snap_ = communitySnapshot(s_, ctx_, false);
    aliases_ = ownCommunityAliases(s_.DB.get(), snap_);
    loaded_ = true;
  }
  Server& s_;
  const base::Context& ctx_;
  resources::PackPtr pack_;
  std::string modelRef_;
  bool loaded_ = false;
  communityCatalogSnapshot snap_;
  ownAliases aliases_;
};

base::Result<std::string> ResourceChecker::check(std::string_view kind, const std::string& codeIn) {
  std::string code = trimmed(codeIn);
  if (code.empty()) return code;
  load();
  // The user's own published codes lead back to the local resource (a pack code stays itself).
  std::string local = code;
  bool inPack = pack_ && (kind == "layout" ? pack_->Layout(code).has_value() : pack_->Style(code).has_value());
  if (!inPack && siteOf(s_)) {
    if (auto own = aliases_.lookup(kind, code)) local = *own;
  }
  auto res = inspectProtectedResource(snap_, kind, local);
  if (!res) return local;
  community = true;
  // "code" would replace the error's own code in the answer: the item's code travels as resourceCode.
  Json extra{{"resourceCode", res->code.empty() ? local : res->code}, {"kind", std::string(kind)}};
  if (!isSiteRef(modelRef_)) {
    return base::Fail(apiError(400, "该画风/图型为社区或官网专属资源，仅支持官网模型生成，请切换到官网模型",
                               "site_model_required", extra));
  }
  if (!s_.Site || !s_.Site->LoggedIn()) return base::Fail(site::ErrLoginRequired());
  if (res->known && !res->unlocked && !res->isMine) {
    std::string name = res->name.empty() ? local : res->name;
    extra["unlockCost"] = res->unlockCost;
    extra["name"] = name;
    extra["image"] = res->image;
    return base::Fail(apiError(402, fmt::format("资源 {} 尚未解锁，需 {} 积分解锁后使用", name, res->unlockCost),
                               "asset_locked", extra));
  }
  return local;
}

base::Status ResourceChecker::checkItem(prompt::Input& in) {
  struct Slot {
    std::string* code;
    const char* kind;
  } slots[] = {{&in.Style, "style"}, {&in.Style2, "style"}, {&in.Layout, "layout"}};
  for (auto& sl : slots) {
    if (trimmed(*sl.code).empty()) continue;
    *sl.code = VTRY(check(sl.kind, *sl.code));
  }
  return {};
}

// Styles whose prompt text the service keeps can only be drawn by the service's models.
base::Status checkPackStyle(const resources::Pack* pack, const prompt::Input& in, bool site) {
  if (site || !pack) return {};
  for (const std::string* code : {&in.Style, &in.Style2}) {
    if (trimmed(*code).empty()) continue;
    auto st = pack->Style(trimmed(*code));
    if (st && (st->PromptHidden || st->SiteModelOnly)) {
      return base::Fail(apiError(400, "该画风/图型为社区或官网专属资源，仅支持官网模型生成，请切换到官网模型",
                                 "site_model_required", Json{{"resourceCode", *code}, {"kind", "style"}}));
    }
  }
  return {};
}

resources::PackPtr packWithCommunity(Server& s, const base::Context& ctx, resources::PackPtr pack) {
  if (!pack) return pack;
  auto snap = communitySnapshot(s, ctx, false);
  if (snap.Styles.empty() && snap.Layouts.empty()) return pack;
  return pack->WithCustom(snap.Styles, snap.Layouts);
}

Json imagesJSON(const std::vector<store::Image>& imgs) {
  Json a = Json::array();
  for (const auto& img : imgs) a.push_back(store::ToJson(img));
  return a;
}

}  // namespace

base::Result<std::string> checkProtectedResource(Server& s, const base::Context& ctx, std::string_view kind,
                                                 const std::string& code, std::string_view modelRef) {
  ResourceChecker checker(s, ctx, s.Pack(), std::string(modelRef));
  return checker.check(kind, code);
}

HandlerResult generate(Server& s, http::ResponseWriter&, http::Request& r) {
  const base::Context& ctx = r.Context();
  Json body = Json::object();
  VTRY(decode(r, body));
  if (!body.is_object()) return base::Fail(apiError(400, "请求格式错误：需要 JSON 对象", "invalid_request"));
  if (!s.DB) return base::Fail(apiError(503, "数据库不可用", "db_unavailable"));

  std::string ref = trimmed(base::JsonString(body, "modelRef"));
  if (ref.empty()) ref = defaultImageModel(s);
  ModelChoice model = VTRY(resolveModelChoice(s, ref));
  bool site = model.source == "site";
  if (site && (!s.Site || !s.Site->LoggedIn())) return base::Fail(site::ErrLoginRequired());

  std::vector<Item> items = VTRY(parseItems(body));
  bool direct = base::JsonBool(body, "directPrompt");
  std::string topMode = trimmed(base::JsonString(body, "mode"));
  if (topMode.empty()) topMode = "single";
  std::string resolution = firstNonBlank({base::JsonString(body, "resolution"), "1k"});
  std::string quality = firstNonBlank({base::JsonString(body, "quality"), "standard"});

  // References and the mask: only local files inside the allowed roots, or uploads.
  std::vector<std::string> roots = localAllowedRoots(s);
  roots.push_back(base::Resolve(fs::path(appdir::Library()) / "uploads").string());
  std::vector<std::string> refs;
  std::vector<works::RunRefMeta> refMeta;
  for (const auto& t : refTexts(body)) {
    std::string p = VTRY(resolveRefPath(roots, t));
    refs.push_back(p);
    refMeta.push_back(refMetaFor(static_cast<int>(refMeta.size()) + 1, p));
  }
  std::string mask;
  if (std::string m = trimmed(base::JsonString(body, "mask")); !m.empty()) mask = VTRY(resolveRefPath(roots, m));

  // Prompts.
  resources::PackPtr pack = s.Pack();
  if (direct) {
    for (auto& it : items) {
      it.text = trimmed(it.prompt);
      if (it.text.empty()) return base::Fail(apiError(400, "提示词不能为空", "invalid_request"));
      it.zh = it.en = it.text;
    }
  } else {
    ResourceChecker checker(s, ctx, pack, model.ref);
    for (auto& it : items) {
      VTRY(checker.checkItem(it.in));
      VTRY(checkPackStyle(pack.get(), it.in, site));
    }
    bool community = checker.community;
    if (!pack) return base::Fail(apiError(503, "参考资源包未加载", "pack_unavailable"));
    resources::PackPtr buildPack = community ? packWithCommunity(s, ctx, pack) : pack;
    prompt::Rules rules = rulesOf(buildPack.get());
    for (auto& it : items) {
      if (trimmed(it.in.Ratio).empty()) it.in.Ratio = "3:4";
      auto res = prompt::Build(*buildPack, rules, it.in);
      if (!res) return base::Fail(promptError(res.error()));
      it.text = prompt::ForGeneration(*res);
      it.zh = res->Zh;
      it.en = res->En;
      if (res->UseReference && !res->ReferenceImage.empty()) {
        std::string p = works::normalizeLocalRef(res->ReferenceImage);
        std::error_code ec;
        if (!p.empty() && fs::is_regular_file(p, ec)) it.refs.push_back(p);
      }
    }
  }

  // Price: asked of the service for its models; a total above the limit needs a confirmation.
  jobs::Quote q;
  if (site) {
    jobs::QuoteRequest qr{model.model, resolution, quality, static_cast<int64_t>(items.size()),
                          static_cast<int64_t>(refs.size())};
    q = VTRY(jobs::RequestQuote(*s.Site, ctx, qr));
    int64_t limit = settings::Get().costLimitCents;
    if (!base::JsonBool(body, "confirmed") && limit > 0 && limit < q.totalCents) {
      return Json{{"needConfirm", true},
                  {"totalCents", q.totalCents},
                  {"freeCount", q.freeCount},
                  {"limitCents", limit},
                  {"count", items.size()}};
    }
  }

  // The run and its images, in one transaction.
  store::Run run;
  run.ID = base::NewID("run");
  run.Mode = topMode;
  std::string firstTheme = direct ? items.front().text : trimmed(items.front().in.Theme);
  run.Title = trimmed(base::JsonString(body, "title"));
  if (run.Title.empty()) run.Title = works::extractCleanTitle(firstTheme, 28);
  if (run.Title.empty()) run.Title = kUntitled;
  run.OriginalRequest = firstNonBlank({base::JsonString(body, "originalRequest"), firstTheme});
  run.PromptZh = items.front().zh;
  run.PromptEn = items.front().en;
  if (auto it = body.find("recipe"); it != body.end() && it->is_object()) run.Recipe = base::Marshal(*it);
  else run.Recipe = "{}";
  run.Model = model.ref;
  run.ModelLabel = model.label;
  run.Source = model.source;
  run.CostCents = q.totalCents;
  run.FreeCount = q.freeCount;
  run.Status = "queued";
  run.GroupID = trimmed(base::JsonString(body, "groupId"));
  run.ParentID = trimmed(base::JsonString(body, "parentId"));
  Json meta = Json::object();
  Json refsJSON = Json::array();
  for (const auto& m : refMeta) refsJSON.push_back(m.ToJson());
  meta["refs"] = std::move(refsJSON);
  meta["directPrompt"] = direct;
  if (base::JsonBool(body, "autoShareSkip")) meta["autoShareSkip"] = true;
  if (int64_t price = base::JsonInt(body, "autoSharePrice"); price > 0) meta["autoSharePrice"] = price;
  run.Meta = base::Marshal(meta);
  run.Dir = works::RunDir(run.ID);

  std::vector<store::Image> images;
  for (size_t i = 0; i < items.size(); i++) {
    const Item& it = items[i];
    jobs::Spec spec;
    spec.modelRef = model.ref;
    spec.model = model.model;
    spec.prompt = it.text;
    spec.promptZh = it.zh;
    spec.promptEn = it.en;
    spec.theme = direct ? firstNonBlank({it.in.Theme, it.text}) : trimmed(it.in.Theme);
    spec.ratio = firstNonBlank({it.in.Ratio, "3:4"});
    spec.resolution = resolution;
    spec.quality = quality;
    spec.mode = trimmed(it.in.Mode);
    spec.refs = refs;
    spec.refs.insert(spec.refs.end(), it.refs.begin(), it.refs.end());
    spec.mask = mask;
    spec.requestId = base::NewUUID();
    spec.quoteId = q.quoteId;
    spec.directPrompt = direct;
    store::Image img;
    img.ID = base::NewID("img");
    img.Idx = static_cast<int64_t>(i);
    img.Theme = spec.theme;
    img.Prompt = it.text;
    img.CostCents = 0;
    img.Meta = base::Marshal(spec.ToJson());
    images.push_back(std::move(img));
  }

  std::error_code ec;
  fs::create_directories(run.Dir, ec);
  if (ec) return base::Fail(apiError(500, "创建作品目录失败：" + ec.message()));
  ::chmod(run.Dir.c_str(), 0755);
  VTRY(s.DB->InsertRun(run, images));
  (void)works::WriteRunJSON(*s.DB, run.ID);
  if (jobs::Manager* m = jobsOf(s)) {
    for (const auto& img : images) m->Enqueue(img.ID);
  }
  return Json{{"run", store::ToJson(run)}, {"images", imagesJSON(images)}};
}

HandlerResult promptPreview(Server& s, http::ResponseWriter&, http::Request& r) {
  const base::Context& ctx = r.Context();
  Json body = Json::object();
  VTRY(decode(r, body));
  if (!body.is_object()) body = Json::object();
  auto inRes = prompt::Input::FromJson(body);
  if (!inRes) return base::Fail(apiError(400, "请求格式错误：" + inRes.error().message(), "invalid_request"));
  prompt::Input in = *inRes;
  std::string ref = trimmed(base::JsonString(body, "modelRef"));
  if (ref.empty()) ref = defaultImageModel(s);
  resources::PackPtr pack = s.Pack();
  ResourceChecker checker(s, ctx, pack, ref);
  VTRY(checker.checkItem(in));
  bool community = checker.community;
  VTRY(checkPackStyle(pack.get(), in, isSiteRef(ref)));
  if (!pack) return base::Fail(apiError(503, "参考资源包未加载", "pack_unavailable"));
  if (community) pack = packWithCommunity(s, ctx, pack);
  auto res = prompt::Build(*pack, rulesOf(pack.get()), in);
  if (!res) return base::Fail(promptError(res.error()));
  Json out = res->ToJson();
  out["forGeneration"] = prompt::ForGeneration(*res);
  return out;
}

HandlerResult materializeRefs(Server& s, http::ResponseWriter&, http::Request& r) {
  const base::Context& ctx = r.Context();
  Json body = Json::object();
  VTRY(decode(r, body));
  if (!body.is_object()) body = Json::object();
  std::vector<std::string> roots = localAllowedRoots(s);
  roots.push_back(base::Resolve(fs::path(appdir::Library()) / "uploads").string());
  Json refs = Json::array(), paths = Json::array(), errors = Json::array();
  auto specs = body.find("refSpecs");
  if (specs != body.end() && specs->is_array()) {
    int index = 0;
    for (const auto& v : *specs) {
      index++;
      works::RunRefMeta m = works::RunRefMeta::FromJson(v);
      if (m.index <= 0) m.index = index;
      auto fail = [&](const std::string& msg) { errors.push_back(Json{{"index", index - 1}, {"error", msg}}); };
      // A local copy that is still there stays.
      if (!trimmed(m.localPath).empty()) {
        auto p = resolveRefPath(roots, m.localPath);
        if (p) {
          m.localPath = *p;
          refs.push_back(m.ToJson());
          paths.push_back(*p);
          continue;
        }
      }
      bool gallery = m.source == "gallery" || works::parseTamselPathRef(m.localPath).has_value();
      if (trimmed(m.url).empty()) {
        fail(gallery ? "图库参考图暂不可用" : "参考图不可用");
        continue;
      }
      std::string url = trimmed(m.url);
      base::Result<std::string> bytes = base::Fail("参考图不可用");
      bool serviceURL = url.rfind("/", 0) == 0 && url.rfind("//", 0) != 0;
      if (s.Site && !serviceURL && url.rfind(s.Site->Base() + "/", 0) == 0) serviceURL = true;
      if (serviceURL && s.Site) {
        auto f = s.Site->Fetch(ctx, url);
        if (f) bytes = std::move(f->data);
        else bytes = base::Fail(f.error());
      } else {
        bytes = works::fetchRemoteImageBytes(ctx, url, {});
      }
      if (!bytes) {
        fail(bytes.error().message());
        continue;
      }
      auto saved = storeUploadedRef(*bytes);
      if (!saved) {
        fail(saved.error().message());
        continue;
      }
      m.localPath = *saved;
      if (m.sha256.empty()) m.sha256 = base::Sha256Hex(*bytes);
      refs.push_back(m.ToJson());
      paths.push_back(*saved);
    }
  }
  return Json{{"ok", true}, {"refs", refs}, {"paths", paths}, {"errors", errors}};
}

}  // namespace velmora::server
