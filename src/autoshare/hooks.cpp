// The hooks that turn new items into queue entries (or skipped ones that say why), and the
// publication of one entry with the publishing function of its kind.
#include <sys/stat.h>

#include "autoshare/manager.h"
#include "base/ids.h"
#include "base/strings.h"
#include "catalog/own_community.h"
#include "netutil/url.h"
#include "site/client.h"
#include "works/runs.h"

namespace velmora::autoshare {

using base::Json;

namespace {

std::string trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

std::string firstNonBlank(std::initializer_list<std::string> vs) {
  for (const auto& v : vs) {
    if (!base::TrimSpace(v).empty()) return v;
  }
  return {};
}

bool isPublishedRun(const store::Run& r) { return !r.PublishedWorkID.empty() || !r.PublishedInspirationID.empty(); }

std::string runPrompt(const store::Run& run, const store::Image& pic) {
  return trimmed(firstNonBlank({pic.Prompt, run.PromptZh, run.PromptEn, run.OriginalRequest}));
}

base::Error unavailable(std::string what) { return base::Error(std::move(what), base::ErrorKind::kUnavailable); }

}  // namespace

RunShareMeta runAutoShareMeta(const store::Run& run) {
  RunShareMeta m;
  auto meta = base::ParseJSON(run.Meta.empty() ? "{}" : run.Meta);
  if (!meta || !meta->is_object()) return m;
  m.skip = base::JsonBool(*meta, "autoShareSkip");
  m.price = base::JsonInt(*meta, "autoSharePrice");
  return m;
}

bool runHasUploadedRefs(const store::Run& run) {
  if (base::EqualFold(base::TrimSpace(run.Mode), "edit")) return true;
  if (!works::extractRunRefMeta(run).empty()) return true;
  for (const auto& img : run.Images) {
    auto m = base::ParseJSON(img.Meta.empty() ? "{}" : img.Meta);
    if (m && m->is_object() && !base::TrimSpace(base::JsonString(*m, "mask")).empty()) return true;
  }
  return false;
}

const store::Image* firstFinishedPicture(const store::Run& run) {
  for (const auto& img : run.Images) {
    if (img.Status == "done" && !base::TrimSpace(img.Path).empty()) return &img;
  }
  return nullptr;
}

bool fileExistsNonEmpty(const std::string& path) {
  std::string p = trimmed(path);
  struct stat st {};
  return !p.empty() && ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
}

void Manager::MaybeScheduleRun(const std::string& runIDIn) {
  std::string runID = trimmed(runIDIn);
  if (!env_.db || runID.empty()) return;
  auto cfg = Config();
  auto runR = env_.db->GetRun(runID);
  if (!runR) return;
  store::Run run = std::move(*runR);
  if (isPublishedRun(run)) return;
  const store::Image* pic = firstFinishedPicture(run);
  if (!pic) return;
  bool direct = works::isDirectPromptRun(works::resolveRunRecipe({}, run), run);
  std::string kind = direct ? "inspiration" : "work";
  const auto* cat = CategoryOf(cfg, kind);
  if (!cat->enabled) return;
  RunShareMeta meta = runAutoShareMeta(run);
  int64_t price = cat->defaultPrice;
  if (meta.price > 0 && PriceAllowed(kind, meta.price)) price = meta.price;
  works::normalizeRunDisplayTitle(run);
  Item item;
  item.Kind = kind;
  item.TargetID = run.ID;
  if (direct) item.TargetType = "run";
  item.Title = firstNonBlank({trimmed(run.Title), trimmed(run.OriginalRequest), "未命名创作"});
  item.Thumb = localThumbURL(firstNonBlank({pic->Thumb, pic->Path}));
  item.Price = price;
  if (meta.skip) return RecordSkipped("已设为仅本次私有", item);
  if (runHasUploadedRefs(run)) {
    return RecordSkipped(base::EqualFold(base::TrimSpace(run.Mode), "edit") ? "改图模式作品，已自动跳过" : "含上传参考图，已自动跳过", item);
  }
  if (!LoggedIn()) return RecordSkipped("未登录Velmora账号", item);
  if (direct && runPrompt(run, *pic).empty()) return RecordSkipped("缺少提示词，无法发布到灵感库", item);
  (void)Enqueue({}, true, item);
}

void Manager::MaybeScheduleInspiration(bool skip, int64_t price, const Json& card) {
  std::string id = trimmed(base::JsonString(card, "id"));
  if (!env_.db || id.empty()) return;
  auto cfg = Config();
  if (!cfg.inspirations.enabled) return;
  if (!base::JsonString(card, "publishedId").empty() || !trimmed(base::JsonString(card, "workId")).empty() ||
      base::EqualFold(base::TrimSpace(base::JsonString(card, "source")), "community")) {
    return;
  }
  if (std::string runID = base::JsonString(card, "runId"); !runID.empty()) {
    if (auto run = env_.db->GetRun(runID)) {
      if (!works::isDirectPromptRun(works::resolveRunRecipe({}, *run), *run) || isPublishedRun(*run)) return;
    }
  }
  std::string image = firstNonBlank({base::JsonString(card, "imagePath"), base::JsonString(card, "imageUrl")});
  Item item;
  item.Kind = "inspiration";
  item.TargetID = id;
  item.Title = firstNonBlank({trimmed(base::JsonString(card, "title")), "新建灵感"});
  item.Thumb = localThumbURL(image);
  item.Price = price >= 1 && price <= 20 ? price : cfg.inspirations.defaultPrice;
  auto refs = card.find("refSpecs");
  if (skip) return RecordSkipped("已设为仅本次私有", item);
  if (refs != card.end() && refs->is_array() && !refs->empty()) return RecordSkipped("含上传参考图，已自动跳过", item);
  if (!LoggedIn()) return RecordSkipped("未登录Velmora账号", item);
  std::string prompt = firstNonBlank({base::JsonString(card, "prompt"), base::JsonString(card, "promptZh"), base::JsonString(card, "rawText")});
  if (base::TrimSpace(prompt).empty() || base::TrimSpace(image).empty()) {
    return RecordSkipped("缺少图片或提示词，补充后可手动发布", item);
  }
  (void)Enqueue({}, true, item);
}

void Manager::MaybeScheduleMine(const std::string& kindIn, const std::string& id, const std::string& title,
                                const std::string& imagePath, bool skip, int64_t price) {
  if (!env_.db || base::TrimSpace(id).empty()) return;
  std::string kind = base::ToLower(base::TrimSpace(kindIn));
  if (kind == "styles") kind = "style";
  if (kind == "layouts") kind = "layout";
  if (kind != "style" && kind != "layout") return;
  auto cfg = Config();
  const auto* cat = CategoryOf(cfg, kind);
  if (!cat->enabled || catalog::publishedState(env_.db.get(), id)) return;
  Item item;
  item.Kind = kind;
  item.TargetID = id;
  item.Title = firstNonBlank({trimmed(title), "未命名资源"});
  item.Thumb = localThumbURL(imagePath);
  item.Price = price >= 1 && price <= 500 ? price : cat->defaultPrice;
  if (skip) return RecordSkipped("已设为仅本次私有", item);
  if (!LoggedIn()) return RecordSkipped("未登录Velmora账号", item);
  if (base::TrimSpace(imagePath).empty()) return RecordSkipped("尚未设置封面图，补充封面后可自动发布", item);
  (void)Enqueue({}, true, item);
}

base::Result<std::pair<std::string, std::string>> Manager::ensureInspirationForDirectRun(const std::string& runID) {
  store::Run run = VTRY(env_.db ? env_.db->GetRun(runID) : base::Result<store::Run>(base::Fail(store::ErrNotFound)));
  if (!run.PublishedInspirationID.empty()) return std::make_pair(std::string(), std::string("已发布至灵感库"));
  if (!run.PublishedWorkID.empty()) return std::make_pair(std::string(), std::string("已发布为作品"));
  const auto& lib = env_.inspirations;
  if (!lib.list || !lib.save) return base::Fail(unavailable("灵感库尚未就绪"));
  for (const auto& card : VTRY(lib.list())) {
    if (base::JsonString(card, "runId") == run.ID && !base::JsonString(card, "id").empty()) {
      return std::make_pair(base::JsonString(card, "id"), std::string());
    }
  }
  const store::Image* pic = firstFinishedPicture(run);
  if (!pic) return std::make_pair(std::string(), std::string("没有已完成的图片"));
  std::string prompt = runPrompt(run, *pic);
  if (prompt.empty()) return std::make_pair(std::string(), std::string("缺少提示词，无法发布到灵感库"));
  works::normalizeRunDisplayTitle(run);
  Json refs = Json::array();
  for (const auto& r : works::extractRunRefMeta(run)) refs.push_back(r.ToJson());
  Json card{{"id", base::NewID("insp")},
            {"title", firstNonBlank({trimmed(run.Title), "我的创作灵感"})},
            {"imagePath", pic->Path},
            {"prompt", prompt},
            {"source", "local"},
            {"runId", run.ID},
            {"recipe", Json::object()},
            {"refSpecs", refs}};
  Json saved = VTRY(lib.save(card));
  std::string id = base::JsonString(saved, "id", base::JsonString(card, "id"));
  if (env_.emit) env_.emit("inspirations", Json{{"updated", true}, {"id", id}});
  return std::make_pair(id, std::string());
}

Outcome Manager::publishTarget(const base::Context& ctx, const Item& item) {
  Outcome out;
  if (!LoggedIn()) {
    out.skipReason = "未登录Velmora账号";
    return out;
  }
  auto fromError = [&](const base::Error& e) {
    if (auto [reason, dup] = duplicateAutoShareSkipReason(e); dup) {
      out.skipReason = reason;
      out.permanent = true;
    } else {
      out.error = e;
    }
  };
  auto siteBase = [&] {
    std::string b = env_.siteBase ? env_.siteBase() : std::string();
    while (!b.empty() && b.back() == '/') b.pop_back();
    return b;
  };
  if (item.Kind == "work") {
    if (!env_.publishWork) {
      out.error = unavailable("作品发布尚未就绪");
      return out;
    }
    auto r = env_.publishWork(ctx, item.TargetID, item.Price);
    if (!r) fromError(r.error());
    else out.url = base::JsonString(*r, "url");
    return out;
  }
  if (item.Kind == "style" || item.Kind == "layout") {
    if (!env_.publishMine) {
      out.error = unavailable("我的画风与图型发布尚未就绪");
      return out;
    }
    auto r = env_.publishMine(ctx, item.Kind, item.TargetID, item.Price);
    if (!r) {
      fromError(r.error());
      return out;
    }
    std::string b = firstNonBlank({base::JsonString(*r, "siteBase"), siteBase()});
    while (!b.empty() && b.back() == '/') b.pop_back();
    out.url = b;
    std::string raw;
    if (auto it = r->find("published"); it != r->end()) raw = it->is_string() ? it->get<std::string>() : base::Marshal(*it);
    if (raw.size() > 2) {
      if (auto p = base::ParseJSON(raw); p && p->is_object()) {
        std::string url = base::JsonString(*p, "url"), code = base::JsonString(*p, "code");
        if (url.rfind("http://", 0) == 0 || url.rfind("https://", 0) == 0) out.url = url;
        else if (!url.empty()) out.url = b + url;
        else if (!code.empty()) out.url = b + (item.Kind == "style" ? "/styles/" : "/layouts/") + netutil::PathEscape(code);
      }
    }
    return out;
  }
  if (item.Kind == "inspiration") {
    std::string target = item.TargetID;
    if (item.TargetType == "run") {
      auto made = ensureInspirationForDirectRun(item.TargetID);
      if (!made) {
        out.error = made.error();
        return out;
      }
      if (!made->second.empty()) {
        out.skipReason = made->second;
        out.permanent = true;
        return out;
      }
      target = made->first;
    }
    if (!env_.publishInspiration) {
      out.error = unavailable("灵感库尚未就绪");
      return out;
    }
    auto r = env_.publishInspiration(ctx, target, item.Price);
    if (!r) {
      fromError(r.error());
      return out;
    }
    out.url = base::JsonString(*r, "fullUrl");
    if (out.url.empty()) out.url = base::JsonString(*r, "url");
    return out;
  }
  out.error = base::Error("未知自动发布类型：" + item.Kind, base::ErrorKind::kInvalidArgument);
  return out;
}

}  // namespace velmora::autoshare
