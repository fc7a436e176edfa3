// The history scan: older works, inspirations and own resources of a kind that could still be
// published, at most 30 per scan, queued with countdowns 2 seconds apart.
#include <set>

#include "autoshare/manager.h"
#include "base/strings.h"
#include "catalog/own_community.h"
#include "works/runs.h"

namespace velmora::autoshare {

using base::Json;

namespace {

constexpr size_t kBatch = 30;
constexpr int kRunWindow = 200;

std::string trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

std::string firstNonBlank(std::initializer_list<std::string> vs) {
  for (const auto& v : vs) {
    if (!base::TrimSpace(v).empty()) return v;
  }
  return {};
}

bool isPublishedRun(const store::Run& r) { return !r.PublishedWorkID.empty() || !r.PublishedInspirationID.empty(); }
bool finishedRun(const store::Run& r) { return r.Status == "done" || r.Status == "partial"; }

// The run's first finished picture whose file is there and not empty.
const store::Image* scanPicture(const store::Run& run) {
  for (const auto& img : run.Images) {
    if (img.Status == "done" && fileExistsNonEmpty(img.Path)) return &img;
  }
  return nullptr;
}

std::vector<store::Run> newestRuns(store::DB& db) {
  store::RunQuery q;
  q.Limit = kRunWindow;
  auto r = db.ListRuns(q);
  return r ? std::move(r->Runs) : std::vector<store::Run>{};
}

}  // namespace

std::vector<Item> Manager::CollectHistorical(const std::string& kind) {
  std::vector<Item> out;
  if (!env_.db || (kind != "work" && kind != "inspiration" && kind != "style" && kind != "layout")) return out;
  auto cfg = Config();
  const int64_t price = CategoryOf(cfg, kind)->defaultPrice;
  std::set<std::string> excluded;
  {
    std::lock_guard<std::mutex> l(mu_);
    ensureLoadedLocked();
    for (const auto& it : items_) {
      if (it.Kind == kind && (it.Active() || it.Status == "published" || it.UserSkipped)) excluded.insert(it.TargetID);
    }
    const std::string prefix = kind + ":";
    for (const auto& [k, v] : userSkipped_) {
      if (k.rfind(prefix, 0) == 0) excluded.insert(k.substr(prefix.size()));
    }
  }
  auto add = [&](Item it) {
    it.Kind = kind;
    it.Historical = true;
    it.Price = price;
    out.push_back(std::move(it));
    return out.size() >= kBatch;
  };
  store::DB& db = *env_.db;

  // Direct-prompt runs belong to the inspiration kind, every other finished run to works.
  auto scanRuns = [&](bool direct, const std::set<std::string>& linked) {
    for (auto& run : newestRuns(db)) {
      if (out.size() >= kBatch) return;
      if (excluded.count(run.ID) || linked.count(run.ID) || isPublishedRun(run) || !finishedRun(run)) continue;
      if (works::isDirectPromptRun(works::resolveRunRecipe({}, run), run) != direct) continue;
      if (runAutoShareMeta(run).skip || runHasUploadedRefs(run)) continue;
      const store::Image* pic = scanPicture(run);
      if (!pic) continue;
      if (direct && trimmed(firstNonBlank({pic->Prompt, run.PromptZh, run.PromptEn, run.OriginalRequest})).empty()) continue;
      works::normalizeRunDisplayTitle(run);
      Item it;
      it.TargetID = run.ID;
      if (direct) it.TargetType = "run";
      it.Title = firstNonBlank({trimmed(run.Title), trimmed(run.OriginalRequest), direct ? "历史直出灵感" : "未命名作品"});
      it.Thumb = localThumbURL(firstNonBlank({pic->Thumb, pic->Path}));
      if (add(std::move(it))) return;
    }
  };

  if (kind == "work") {
    scanRuns(false, {});
  } else if (kind == "inspiration") {
    std::set<std::string> linked;
    std::vector<Json> cards;
    if (env_.inspirations.list) {
      if (auto l = env_.inspirations.list()) cards = std::move(*l);
    }
    for (const auto& card : cards) {
      if (!card.is_object()) continue;
      if (std::string r = base::JsonString(card, "runId"); !r.empty()) linked.insert(r);
    }
    for (const auto& card : cards) {
      if (out.size() >= kBatch) break;
      if (!card.is_object()) continue;
      std::string id = base::JsonString(card, "id");
      auto refs = card.find("refSpecs");
      if (id.empty() || excluded.count(id) || !base::JsonString(card, "publishedId").empty() ||
          !trimmed(base::JsonString(card, "workId")).empty() ||
          base::EqualFold(base::TrimSpace(base::JsonString(card, "source")), "community") ||
          (refs != card.end() && refs->is_array() && !refs->empty())) {
        continue;
      }
      if (std::string runID = base::JsonString(card, "runId"); !runID.empty()) {
        if (auto run = db.GetRun(runID)) {
          bool direct = works::isDirectPromptRun(works::resolveRunRecipe({}, *run), *run);
          if (!direct || isPublishedRun(*run) || runHasUploadedRefs(*run)) continue;
        }
      }
      std::string prompt = firstNonBlank({base::JsonString(card, "prompt"), base::JsonString(card, "promptZh"), base::JsonString(card, "rawText")});
      std::string imagePath = base::JsonString(card, "imagePath"), imageUrl = trimmed(base::JsonString(card, "imageUrl"));
      if (base::TrimSpace(prompt).empty() || !(fileExistsNonEmpty(imagePath) || imageUrl.rfind("http", 0) == 0)) continue;
      Item it;
      it.TargetID = id;
      it.Title = firstNonBlank({trimmed(base::JsonString(card, "title")), "历史灵感"});
      it.Thumb = localThumbURL(firstNonBlank({imagePath, base::JsonString(card, "imageUrl")}));
      if (add(std::move(it))) break;
    }
    if (out.size() < kBatch) scanRuns(true, linked);
  } else {
    auto docs = db.ListDocs(kind, false);
    if (!docs) return out;
    for (const auto& d : *docs) {
      if (excluded.count(d.ID) || catalog::publishedState(&db, d.ID)) continue;
      auto data = base::ParseJSON(d.Data);
      if (!data || !data->is_object()) continue;
      if (base::EqualFold(base::TrimSpace(base::JsonString(*data, "source")), "unlocked")) continue;
      std::string image = base::JsonString(*data, "image"), remote = base::JsonString(*data, "remoteImageUrl");
      std::string pic = firstNonBlank({image, remote});
      if (base::TrimSpace(pic).empty()) continue;
      if (!image.empty() && !fileExistsNonEmpty(image) && remote.empty()) continue;
      Item it;
      it.TargetID = d.ID;
      it.Title = kind == "style"
                     ? firstNonBlank({base::JsonString(*data, "nameZh"), base::JsonString(*data, "generation_name"), d.Name, "我的画风"})
                     : firstNonBlank({base::JsonString(*data, "name"), d.Name, "我的图型"});
      it.Thumb = localThumbURL(pic);
      if (add(std::move(it))) break;
    }
  }
  return out;
}

int Manager::ScanHistorical(const std::vector<std::string>& kinds) {
  int queued = 0;
  if (env_.db && !kinds.empty() && LoggedIn()) {
    for (const auto& kind : kinds) {
      int i = 0;
      for (auto& it : CollectHistorical(kind)) {
        if (!Enqueue(env_.stagger * i, false, std::move(it)).empty()) ++queued;
        ++i;
      }
    }
  }
  EmitSnapshot();
  return queued;
}

int Manager::ScanEnabled() {
  auto cfg = Config();
  std::vector<std::string> kinds;
  if (cfg.works.enabled) kinds.push_back("work");
  if (cfg.inspirations.enabled) kinds.push_back("inspiration");
  if (cfg.styles.enabled) kinds.push_back("style");
  if (cfg.layouts.enabled) kinds.push_back("layout");
  if (kinds.empty()) return 0;
  return ScanHistorical(kinds);
}

}  // namespace velmora::autoshare
