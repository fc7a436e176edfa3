/*
 * Turns a request for pictures into a stored run with queued images, and answers prompt previews
 * and price questions without storing anything. Generate settles the model, the reference files,
 * the prompt texts and the price in that order, and returns early on a failure or an unconfirmed
 * cost before it creates the folder and the rows. The image ids are handed to the queue last, when
 * their rows exist. PromptPreview shares the code checks and the prompt building with Generate,
 * while QuotePrice covers the price for both service and provider models.
 */
#include "generate/generate.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "base/error_extra.h"
#include "base/ids.h"
#include "base/strings.h"
#include "generate/models.h"
#include "generate/refs.h"
#include "prompt/rules.h"
#include "works/runs.h"

namespace velmora::generate {

namespace fs = std::filesystem;
using base::Json;

namespace {

constexpr char kUntitled[] = "未命名创作";

std::string trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

// A missing pack or one without rules falls back to the built-in defaults, so building can go on.
prompt::Rules rulesOf(const resources::Pack* pack) {
  if (!pack || pack->Rules.empty()) return prompt::DefaultRules();
  return prompt::RulesFrom(pack->Rules);
}

// Keeps the builder's message but sets the kind and the code, so callers see one "prompt_failed"
// whatever went wrong inside.
base::Error promptError(const base::Error& e) {
  return base::Error(e.message(), base::ErrorKind::kInvalidArgument, "prompt_failed");
}

base::Error packUnavailable() { return base::Error("参考资源包未加载", base::ErrorKind::kUnavailable, "pack_unavailable"); }

// Replaces each code that is not blank with the form the checker returns, writing through pointers
// into the input. The first failure stops the loop, so earlier slots may already be rewritten.
// Callers read community() on the same checker after this.
base::Status checkItem(ResourceChecker& checker, prompt::Input& in) {
  struct Slot {
    std::string* code;
    const char* kind;
  } slots[] = {{&in.Style, "style"}, {&in.Style2, "style"}, {&in.Layout, "layout"}};
  for (auto& sl : slots) {
    if (trimmed(*sl.code).empty()) continue;
    *sl.code = VTRY(checker.check(sl.kind, *sl.code));
  }
  return {};
}

// Styles whose prompt text the service keeps can only be drawn by the service's models.
base::Status checkPackStyle(const resources::Pack* pack, const prompt::Input& in, bool site) {
  // Without a pack this passes; both callers then fail with pack_unavailable themselves.
  if (site || !pack) return {};
  for (const std::string* code : {&in.Style, &in.Style2}) {
    if (trimmed(*code).empty()) continue;
    auto st = pack->Style(trimmed(*code));
    // A style the pack does not know is let through here, as this check is about restricted styles
    // and not about missing ones.
    if (st && (st->PromptHidden || st->SiteModelOnly)) {
      return base::Fail(base::WithExtra(
          base::Error("该画风/图型为社区或官网专属资源，仅支持官网模型生成，请切换到官网模型",
                      base::ErrorKind::kInvalidArgument, "site_model_required"),
          Json{{"resourceCode", *code}, {"kind", "style"}}));
    }
  }
  return {};
}

// An image to make, with its prompt texts.
struct Prepared {
  // Its input is edited in place during Generate: gallery codes, checked codes and the default
  // ratio are written into it.
  Item item;
  std::string text;  // what the model receives
  std::string zh, en;
  std::vector<std::string> refs;  // the item's own extra references (useReference)
};

// Codes from gallery references fill the slots the input leaves empty.
void applyGalleryCodes(prompt::Input& in, const GalleryRefsResult& g) {
  // What the user chose wins over the gallery. This must run before checkItem, so that codes taken
  // from a gallery are checked too. Style2 is not filled.
  if (trimmed(in.Style).empty() && !g.styleId.empty()) in.Style = g.styleId;
  if (trimmed(in.Layout).empty() && !g.layoutId.empty()) in.Layout = g.layoutId;
  if (trimmed(in.Color).empty() && !g.colorId.empty()) in.Color = g.colorId;
  if (trimmed(in.Tone).empty() && !g.toneId.empty()) in.Tone = g.toneId;
}

// Puts a line break between lines and none at the ends: "a" and "b" give "a\nb". No lines give an
// empty string, which callers use to skip the addition.
std::string joinLines(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += (out.empty() ? "" : "\n") + l;
  return out;
}

Json imagesJSON(const std::vector<store::Image>& imgs) {
  Json a = Json::array();
  for (const auto& img : imgs) a.push_back(store::ToJson(img));
  return a;
}

}  // namespace

// A missing run is the signal that the cost awaits confirmation; the caller gets the figures to
// show in place of a run.
Json Outcome::ToJson() const {
  if (!run) {
    return Json{{"needConfirm", true},
                {"totalCents", quote.totalCents},
                {"freeCount", quote.freeCount},
                {"limitCents", limitCents},
                {"count", count}};
  }
  return Json{{"run", store::ToJson(*run)}, {"images", imagesJSON(images)}};
}

// Needs at least one item, since the title and the run's prompts are read from items.front().
base::Result<Outcome> Generate(const Env& env, const base::Context& ctx, Request req) {
  if (!env.db) return base::Fail(base::Error("数据库不可用", base::ErrorKind::kUnavailable, "db_unavailable"));
  std::string ref = req.modelRef.empty() ? env.defaultModel() : req.modelRef;
  ModelChoice model = VTRY(chooseModel(ref, settings::Get(), env.pluginProviders ? env.pluginProviders()
                                                                                  : std::vector<settings::Provider>{}));
  bool site = model.source == "site";
  if (site && (!env.site || !env.site->LoggedIn())) return base::Fail(site::ErrLoginRequired());

  std::vector<Prepared> items;
  // Moves the items out of the request, so req.items must not be read after this; use items
  // instead.
  for (auto& it : req.items) items.push_back(Prepared{std::move(it), {}, {}, {}, {}});
  const bool direct = req.directPrompt;

  // References and the mask: only local files inside the allowed roots, or uploads.
  std::vector<std::string> roots = env.refRoots();
  std::vector<std::string> refs;
  std::vector<works::RunRefMeta> refMeta;
  // For a model that takes no references the list is ignored rather than refused. Otherwise one
  // path that does not resolve fails the whole request, unlike the gallery pictures below.
  for (const auto& t : model.takesRefs ? req.refs : std::vector<std::string>{}) {
    std::string p = VTRY(resolveRefPath(roots, t));
    refs.push_back(p);
    // Numbers start at 1 and follow the position in refs, because both lists grow together: the
    // first entry sees size 0 and gets 1.
    refMeta.push_back(refMetaFor(static_cast<int>(refMeta.size()) + 1, p));
  }
  std::string mask;
  if (!req.mask.empty()) mask = VTRY(resolveRefPath(roots, req.mask));

  // Gallery references never fail a request: a picture that is not usable is left out.
  GalleryRefsResult gallery;
  if (!req.galleryRefs.empty() && env.galleryRefs) gallery = env.galleryRefs(ctx, req.galleryRefs);
  // Only the pictures depend on takesRefs; the gallery's codes and prompt lines are used for other
  // models as well.
  for (size_t i = 0; model.takesRefs && i < gallery.images.size(); i++) {
    auto p = resolveRefPath(roots, gallery.images[i]);
    // Skipping happens before a number is given, so the numbering has no gaps. A picture the user
    // already added keeps its first place and its own metadata.
    if (!p || std::find(refs.begin(), refs.end(), *p) != refs.end()) continue;
    refs.push_back(*p);
    works::RunRefMeta m = refMetaFor(static_cast<int>(refMeta.size()) + 1, *p);
    // imageRefs matches images by index and may be shorter; a picture beyond its end keeps the
    // plain metadata from refMetaFor.
    if (i < gallery.imageRefs.size()) {
      m.source = "gallery";
      m.galleryId = gallery.imageRefs[i].kind;
      m.itemId = gallery.imageRefs[i].id;
      m.variant = gallery.imageRefs[i].variant;
    }
    refMeta.push_back(std::move(m));
  }
  const std::string galleryLines = joinLines(gallery.prompts);

  // Prompts.
  resources::PackPtr pack = env.pack();
  if (direct) {
    // Direct prompts go to the model as typed: no pack is needed, no codes are checked and no
    // gallery lines are added. One blank prompt fails the whole request.
    for (auto& it : items) {
      it.text = trimmed(it.item.prompt);
      if (it.text.empty()) {
        return base::Fail(base::Error("提示词不能为空", base::ErrorKind::kInvalidArgument, "invalid_request"));
      }
      it.zh = it.en = it.text;
    }
  } else {
    // One checker serves all items, so the community() question below covers the whole request and
    // the pack is extended once, not per item.
    auto checker = env.newChecker(ctx, pack, model.ref);
    for (auto& it : items) {
      applyGalleryCodes(it.item.in, gallery);
      VTRY(checkItem(*checker, it.item.in));
      VTRY(checkPackStyle(pack.get(), it.item.in, site));
    }
    // Tested after the checks, so an error from the checker is reported ahead of the missing pack.
    if (!pack) return base::Fail(packUnavailable());
    resources::PackPtr buildPack = checker->community() ? env.withCommunity(ctx, pack) : pack;
    prompt::Rules rules = rulesOf(buildPack.get());
    for (auto& it : items) {
      // Set before building, so the prompt is built with the same ratio that the job's spec
      // carries.
      if (trimmed(it.item.in.Ratio).empty()) it.item.in.Ratio = "3:4";
      auto res = prompt::Build(*buildPack, rules, it.item.in);
      if (!res) return base::Fail(promptError(res.error()));
      it.text = prompt::ForGeneration(*res);
      it.zh = res->Zh;
      it.en = res->En;
      if (!galleryLines.empty()) {
        it.text += "\n" + galleryLines;
        it.zh += "\n" + galleryLines;
      }
      // The picture is optional: with the error_code form a file system error counts as "no file"
      // instead of throwing, and the item goes on without it.
      if (res->UseReference && !res->ReferenceImage.empty()) {
        std::string p = works::normalizeLocalRef(res->ReferenceImage);
        std::error_code ec;
        if (!p.empty() && fs::is_regular_file(p, ec)) it.refs.push_back(p);
      }
    }
  }

  // Price: asked of the service for its models; a total above the limit needs a confirmation.
  Outcome out;
  jobs::Quote q;
  if (site) {
    jobs::QuoteRequest qr{model.model, req.resolution, req.quality, static_cast<int64_t>(items.size()),
                          static_cast<int64_t>(refs.size())};
    q = VTRY(jobs::RequestQuote(*env.site, ctx, qr));
    int64_t limit = settings::Get().costLimitCents;
    // A limit of zero or less turns the question off. The limit itself still passes: with 500, a
    // total of 500 goes ahead and 501 asks. Nothing has been stored at this point, so the caller
    // can send the request again with confirmed set.
    if (!req.confirmed && limit > 0 && limit < q.totalCents) {
      out.quote = q;
      out.limitCents = limit;
      out.count = items.size();
      return out;
    }
  }

  // The run and its images, in one transaction.
  store::Run run;
  run.ID = base::NewID("run");
  run.Mode = req.mode;
  std::string firstTheme = direct ? items.front().text : trimmed(items.front().item.in.Theme);
  run.Title = req.title;
  // The title falls back in steps: the request's own, one drawn from the first theme or direct
  // prompt, then the fixed text.
  if (run.Title.empty()) run.Title = works::extractCleanTitle(firstTheme, 28);
  if (run.Title.empty()) run.Title = kUntitled;
  run.OriginalRequest = base::FirstNonBlankTrimmed({req.originalRequest, firstTheme});
  run.PromptZh = items.front().zh;
  run.PromptEn = items.front().en;
  run.Recipe = req.recipe ? base::Marshal(*req.recipe) : "{}";
  run.Model = model.ref;
  run.ModelLabel = model.label;
  run.Source = model.source;
  run.CostCents = q.totalCents;
  run.FreeCount = q.freeCount;
  run.Status = "queued";
  run.GroupID = req.groupId;
  run.ParentID = req.parentId;
  Json meta = Json::object();
  Json refsJSON = Json::array();
  for (const auto& m : refMeta) refsJSON.push_back(m.ToJson());
  meta["refs"] = std::move(refsJSON);
  meta["directPrompt"] = direct;
  // Share settings are written only when they differ from the default, so a reader must treat a
  // missing key as off or zero.
  if (req.autoShareSkip) meta["autoShareSkip"] = true;
  if (req.autoSharePrice > 0) meta["autoSharePrice"] = req.autoSharePrice;
  run.Meta = base::Marshal(meta);
  run.Dir = works::RunDir(run.ID);

  std::vector<store::Image> images;
  for (size_t i = 0; i < items.size(); i++) {
    const Prepared& it = items[i];
    jobs::Spec spec;
    spec.modelRef = model.ref;
    spec.model = model.model;
    spec.prompt = it.text;
    spec.promptZh = it.zh;
    spec.promptEn = it.en;
    // A direct request may have no theme, so its prompt text stands in for it.
    spec.theme = direct ? base::FirstNonBlankTrimmed({it.item.in.Theme, it.text}) : trimmed(it.item.in.Theme);
    spec.ratio = base::FirstNonBlankTrimmed({it.item.in.Ratio, "3:4"});
    spec.resolution = req.resolution;
    spec.quality = req.quality;
    spec.mode = trimmed(it.item.in.Mode);
    spec.refs = refs;
    // The item's own references go after the shared ones, which keeps the numbers recorded in the
    // run's metadata in step with the list.
    spec.refs.insert(spec.refs.end(), it.refs.begin(), it.refs.end());
    spec.mask = mask;
    // A fresh id for each image, whereas the quote id below is shared, as one quote covered the
    // whole batch.
    spec.requestId = base::NewUUID();
    spec.quoteId = q.quoteId;
    spec.directPrompt = direct;
    store::Image img;
    img.ID = base::NewID("img");
    img.Idx = static_cast<int64_t>(i);
    img.Theme = spec.theme;
    img.Prompt = it.text;
    img.CostCents = 0;
    // The queue receives just the image id, so everything the job is to use is stored with the row
    // here.
    img.Meta = base::Marshal(spec.ToJson());
    images.push_back(std::move(img));
  }

  std::error_code ec;
  fs::create_directories(run.Dir, ec);
  // The folder comes before the rows, so a failure here leaves no run pointing at a folder that
  // was not made. A folder that already exists is no error.
  if (ec) return base::Fail(base::Error("创建作品目录失败：" + ec.message()));
  ::chmod(run.Dir.c_str(), 0755);
  VTRY(env.db->InsertRun(run, images));
  (void)works::WriteRunJSON(*env.db, run.ID);
  // Runs after InsertRun so that each id handed over already has its row, and before images is
  // moved into the result.
  if (env.enqueue) {
    for (const auto& img : images) env.enqueue(img.ID);
  }
  out.run = std::move(run);
  out.images = std::move(images);
  return out;
}

// Follows Generate's order of gallery codes, checks and building, but takes the model ref as given
// instead of choosing a model, and leaves reference files and price alone.
base::Result<Json> PromptPreview(const Env& env, const base::Context& ctx, PromptRequest req) {
  std::string ref = req.modelRef.empty() ? env.defaultModel() : req.modelRef;
  resources::PackPtr pack = env.pack();
  GalleryRefsResult gallery;
  if (!req.galleryRefs.empty() && env.galleryRefs) gallery = env.galleryRefs(ctx, req.galleryRefs);
  applyGalleryCodes(req.in, gallery);
  auto checker = env.newChecker(ctx, pack, ref);
  VTRY(checkItem(*checker, req.in));
  bool community = checker->community();
  // Looks at the pack before the community styles are added, as Generate does.
  VTRY(checkPackStyle(pack.get(), req.in, isSiteRef(ref)));
  if (!pack) return base::Fail(packUnavailable());
  if (community) pack = env.withCommunity(ctx, pack);
  auto res = prompt::Build(*pack, rulesOf(pack.get()), req.in);
  if (!res) return base::Fail(promptError(res.error()));
  std::string forGeneration = prompt::ForGeneration(*res);
  if (std::string lines = joinLines(gallery.prompts); !lines.empty()) {
    for (std::string* t : {&res->Zh, &res->En, &res->Primary, &forGeneration}) *t += "\n" + lines;
  }
  Json out = res->ToJson();
  out["forGeneration"] = forGeneration;
  return out;
}

base::Result<Json> QuotePrice(const Env& env, const base::Context& ctx, QuoteRequest req) {
  std::string ref = req.modelRef.empty() ? env.defaultModel() : req.modelRef;
  Json out{{"ok", true}};
  // The prefix is matched without regard to case, and substr(5) cuts its five characters:
  // "Site:abc" asks for "abc", while the answer repeats the ref as given.
  if (base::ToLower(ref).rfind("site:", 0) == 0) {
    if (!env.site) return base::Fail(base::Error("官网服务不可用", base::ErrorKind::kUnavailable, "site_unavailable"));
    jobs::QuoteRequest q{ref.substr(5), req.resolution, req.quality, req.count, req.refCount};
    auto got = VTRY(jobs::RequestQuote(*env.site, ctx, q));
    out["source"] = "site";
    out["modelRef"] = ref;
    out["count"] = req.count;
    out["totalCents"] = got.totalCents;
    out["freeCount"] = got.freeCount;
    out["unitCents"] = got.unitCents;
    out["quoteId"] = got.quoteId;
    out["expiresAt"] = got.expiresAt;
    return out;
  }
  // A provider's own price, when its model states one.
  int64_t unit = 0;
  std::string_view pid, mid;
  // A ref that does not split, or whose provider or model is not found among the enabled ones,
  // leaves unit at 0; the answer then shows a price of 0 and no error.
  if (base::Cut(ref, ":", &pid, &mid)) {
    for (const auto& p : enabledProviders(settings::Get())) {
      if (p.id != pid) continue;
      for (const auto& m : p.models) {
        if (m.id == mid) unit = m.priceCents;
      }
    }
  }
  out["source"] = "provider";
  out["modelRef"] = ref;
  out["count"] = req.count;
  // Plain multiplication with no free images: 20 cents for 3 images gives 60. The empty quote
  // fields keep the same keys as the service's answer.
  out["totalCents"] = unit * req.count;
  out["freeCount"] = 0;
  out["unitCents"] = unit;
  out["quoteId"] = "";
  out["expiresAt"] = "";
  return out;
}

}  // namespace velmora::generate
