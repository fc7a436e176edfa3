// The history scan: older works, inspirations and own resources of a kind that could still be
// published, at most 30 per scan, queued with countdowns 2 seconds apart.
#include <set>

#include "autoshare/manager.h"
#include "base/json_codec.h"
#include "base/strings.h"
#include "catalog/own_community.h"
#include "works/runs.h"

namespace velmora::autoshare {

using base::Json;

namespace {

// The limit holds for each CollectHistorical call, so for each kind: a scan of all four kinds can
// collect up to 4 * 30 = 120 items.
constexpr size_t kBatch = 30;
// Counted before any filtering, so a scan may find few runs or none although one outside the
// window would qualify.
constexpr int kRunWindow = 200;

std::string trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

// Either id counts, whatever kind is being scanned, so a run published as a work is not offered
// again as an inspiration.
bool isPublishedRun(const store::Run& r) { return !r.PublishedWorkID.empty() || !r.PublishedInspirationID.empty(); }
// A partial run is enough here because scanPicture still insists on one finished picture.
bool finishedRun(const store::Run& r) { return r.Status == "done" || r.Status == "partial"; }

// The run's first finished picture whose file is there and not empty.
const store::Image* scanPicture(const store::Run& run) {
  for (const auto& img : run.Images) {
    if (img.Status == "done" && fileExistsNonEmpty(img.Path)) return &img;
  }
  return nullptr;
}

// A failed query gives an empty list, so the caller goes on with whatever it has from other
// sources.
std::vector<store::Run> newestRuns(store::DB& db) {
  store::RunQuery q;
  q.Limit = kRunWindow;
  auto r = db.ListRuns(q);
  return r ? std::move(r->Runs) : std::vector<store::Run>{};
}

// The keys of an own style or layout document that the scan looks at; one missing or of another
// type reads as empty.
struct OwnDoc {
  std::string source, image, remoteImageUrl, name, nameZh, generationName;
};

const base::FieldTable<OwnDoc>& JsonTable(const OwnDoc*) {
  static const base::FieldTable<OwnDoc> t("autoshare.OwnDoc", {
      base::Field("source", &OwnDoc::source).Lenient(),
      base::Field("image", &OwnDoc::image).Lenient(),
      base::Field("remoteImageUrl", &OwnDoc::remoteImageUrl).Lenient(),
      base::Field("name", &OwnDoc::name).Lenient(),
      base::Field("nameZh", &OwnDoc::nameZh).Lenient(),
      base::Field("generation_name", &OwnDoc::generationName).Lenient(),
  });
  return t;
}

}  // namespace

// Only gathers candidates and queues nothing; ScanHistorical does that. Without a database, or for
// a kind other than these four, the result is empty.
std::vector<Item> Manager::CollectHistorical(const std::string& kind) {
  std::vector<Item> out;
  if (!env_.db || (kind != "work" && kind != "inspiration" && kind != "style" && kind != "layout")) return out;
  auto cfg = Config();
  // The result of CategoryOf is dereferenced unchecked, so the test of kind above has to come
  // first.
  const int64_t price = CategoryOf(cfg, kind)->defaultPrice;
  std::set<std::string> excluded;
  {
    // The lock covers only the copying of the excluded ids. The database and file checks below run
    // without it, so items_ can change before the candidates are queued.
    std::lock_guard<std::mutex> l(mu_);
    ensureLoadedLocked();
    for (const auto& it : items_) {
      // An item in none of these states does not block its target, which can then be collected
      // again.
      if (it.Kind == kind && (it.Active() || it.Status == "published" || it.UserSkipped || it.Interrupted)) {
        excluded.insert(it.TargetID);
      }
    }
    // Keys are kind, colon, id: for the kind "work", the key "work:abc" excludes "abc". The colon
    // belongs to the prefix so that a longer kind name with the same start would not match.
    const std::string prefix = kind + ":";
    for (const auto& [k, v] : userSkipped_) {
      if (k.rfind(prefix, 0) == 0) excluded.insert(k.substr(prefix.size()));
    }
  }
  // Returns true once the batch is full. The item is already stored by then, so callers just stop.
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
      // These tests need only the run's own fields and the two sets, so they come before the
      // recipe, metadata and file checks. linked holds the runs that already have an inspiration
      // card.
      if (excluded.count(run.ID) || linked.count(run.ID) || isPublishedRun(run) || !finishedRun(run)) continue;
      if (works::isDirectPromptRun(works::resolveRunRecipe({}, run), run) != direct) continue;
      if (runAutoShareMeta(run).skip || runHasUploadedRefs(run)) continue;
      const store::Image* pic = scanPicture(run);
      if (!pic) continue;
      // An inspiration needs some prompt text: the picture's own is tried first, then the run's
      // Chinese and English prompts, then the original request.
      if (direct && base::FirstNonBlankTrimmed({pic->Prompt, run.PromptZh, run.PromptEn, run.OriginalRequest}).empty()) continue;
      // Works on this loop's own copy of the run, and has to come before the title is read below.
      works::normalizeRunDisplayTitle(run);
      Item it;
      it.TargetID = run.ID;
      // Marks an inspiration whose TargetID is a run id; items made from cards leave TargetType at
      // its default.
      if (direct) it.TargetType = "run";
      it.Title = base::FirstNonBlank({trimmed(run.Title), trimmed(run.OriginalRequest), direct ? "历史直出灵感" : "未命名作品"});
      it.Thumb = localThumbURL(base::FirstNonBlank({pic->Thumb, pic->Path}));
      if (add(std::move(it))) return;
    }
  };

  if (kind == "work") {
    scanRuns(false, {});
  } else if (kind == "inspiration") {
    std::set<std::string> linked;
    std::vector<Json> cards;
    if (env_.inspirations.list) {
      // If the list fails, cards stays empty and the direct runs are still scanned.
      if (auto l = env_.inspirations.list()) cards = std::move(*l);
    }
    std::vector<ShareCard> read(cards.size());  // a card that is not an object reads empty
    for (size_t i = 0; i < cards.size(); ++i) {
      (void)base::DecodeJSON(cards[i], read[i]);
      // Noted for every card that names a run, even one the next loop rejects. Otherwise a run
      // whose card is already published or excluded would come back as a bare run.
      if (!read[i].runId.empty()) linked.insert(read[i].runId);
    }
    for (size_t i = 0; i < cards.size(); ++i) {
      if (out.size() >= kBatch) break;
      const Json& card = cards[i];
      if (!card.is_object()) continue;
      const ShareCard& c = read[i];
      auto refs = card.find("refSpecs");
      // Drops cards without an id, excluded or already published ones, those tied to a work, those
      // from the community and those with reference specs. A refSpecs that is missing, empty or
      // not an array does not count as having any.
      if (c.id.empty() || excluded.count(c.id) || !c.publishedId.empty() || !trimmed(c.workId).empty() ||
          base::EqualFold(base::TrimSpace(c.source), "community") ||
          (refs != card.end() && refs->is_array() && !refs->empty())) {
        continue;
      }
      if (!c.runId.empty()) {
        // When the run cannot be loaded, the card is judged by its own fields alone.
        if (auto run = db.GetRun(c.runId)) {
          bool direct = works::isDirectPromptRun(works::resolveRunRecipe({}, *run), *run);
          // A run kept private this once stays private through its card too.
          if (!direct || isPublishedRun(*run) || runHasUploadedRefs(*run) || runAutoShareMeta(*run).skip) continue;
        }
      }
      std::string prompt = base::FirstNonBlank({c.prompt, c.promptZh, c.rawText});
      std::string imageUrl = trimmed(c.imageUrl);
      // The picture may be a local file with content or a remote address; the prefix "http" also
      // covers "https". A card whose file is gone still passes if it has such an address.
      if (base::TrimSpace(prompt).empty() || !(fileExistsNonEmpty(c.imagePath) || imageUrl.rfind("http", 0) == 0)) continue;
      Item it;
      it.TargetID = c.id;
      it.Title = base::FirstNonBlank({trimmed(c.title), "历史灵感"});
      it.Thumb = localThumbURL(base::FirstNonBlank({c.imagePath, c.imageUrl}));
      if (add(std::move(it))) break;
    }
    // Cards come first and runs fill what is left: after 12 cards, at most 18 runs are added.
    if (out.size() < kBatch) scanRuns(true, linked);
  } else {
    auto docs = db.ListDocs(kind, false);
    if (!docs) return out;
    for (const auto& d : *docs) {
      if (excluded.count(d.ID) || catalog::publishedState(&db, d.ID)) continue;
      auto data = base::ParseJSON(d.Data);
      if (!data || !data->is_object()) continue;
      OwnDoc own;
      (void)base::DecodeJSON(*data, own);
      if (base::EqualFold(base::TrimSpace(own.source), "unlocked")) continue;
      const std::string &image = own.image, &remote = own.remoteImageUrl;
      std::string pic = base::FirstNonBlank({image, remote});
      if (base::TrimSpace(pic).empty()) continue;
      // A local image that is gone or empty rules the document out only when remoteImageUrl is
      // empty too.
      if (!image.empty() && !fileExistsNonEmpty(image) && remote.empty()) continue;
      Item it;
      it.TargetID = d.ID;
      it.Title = kind == "style"
                     ? base::FirstNonBlank({own.nameZh, own.generationName, d.Name, "我的画风"})
                     : base::FirstNonBlank({own.name, d.Name, "我的图型"});
      it.Thumb = localThumbURL(pic);
      if (add(std::move(it))) break;
    }
  }
  return out;
}

// Returns how many items Enqueue accepted, that is, answered with a non-empty result. The snapshot
// goes out even when nothing was queued or nobody is logged in.
int Manager::ScanHistorical(const std::vector<std::string>& kinds) {
  int queued = 0;
  if (env_.db && !kinds.empty() && LoggedIn()) {
    for (const auto& kind : kinds) {
      // Restarts for each kind, so the first items of two kinds get the same countdown. It also
      // advances past refused items: with a stagger of 2 seconds the third candidate waits 4
      // seconds, whether or not the second was accepted.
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
  // Returns before ScanHistorical, so no snapshot is sent in this case.
  if (kinds.empty()) return 0;
  return ScanHistorical(kinds);
}

}  // namespace velmora::autoshare
