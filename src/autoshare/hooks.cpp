// The hooks that turn new items into queue entries (or skipped ones that say why), and the
// publication of one entry with the publishing function of its kind.
#include <sys/stat.h>

#include "autoshare/manager.h"
#include "base/ids.h"
#include "base/json_codec.h"
#include "base/strings.h"
#include "catalog/own_community.h"
#include "netutil/url.h"
#include "site/client.h"
#include "works/runs.h"

namespace velmora::autoshare {

using base::Json;

namespace {

std::string trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

// Either id is enough, so a run published as one kind is not queued again as the other.
bool isPublishedRun(const store::Run& r) { return !r.PublishedWorkID.empty() || !r.PublishedInspirationID.empty(); }

// The picture's own prompt comes before the run's texts, as it belongs to the image being shared.
// An empty result means that all four are blank, which callers report as a missing prompt.
std::string runPrompt(const store::Run& run, const store::Image& pic) {
  return base::FirstNonBlankTrimmed({pic.Prompt, run.PromptZh, run.PromptEn, run.OriginalRequest});
}

base::Error unavailable(std::string what) { return base::Error(std::move(what), base::ErrorKind::kUnavailable); }

// The mask key of a picture's meta: an edit that painted a mask counts as an uploaded reference.
struct PictureMask {
  std::string mask;
};

const base::FieldTable<PictureMask>& JsonTable(const PictureMask*) {
  static const base::FieldTable<PictureMask> t("autoshare.PictureMask", {
      base::Field("mask", &PictureMask::mask).Lenient(),
  });
  return t;
}

// What the publishing functions answer with: the address of the published item (a work's or
// own resource's url, an inspiration's fullUrl) and, for own resources, the service base.
struct PublishReply {
  std::string url, fullUrl, siteBase;
};

const base::FieldTable<PublishReply>& JsonTable(const PublishReply*) {
  static const base::FieldTable<PublishReply> t("autoshare.PublishReply", {
      base::Field("url", &PublishReply::url).Lenient(),
      base::Field("fullUrl", &PublishReply::fullUrl).Lenient(),
      base::Field("siteBase", &PublishReply::siteBase).Lenient(),
  });
  return t;
}

// The "published" record of an own resource: a full or site-relative url, or only its code.
struct PublishedLink {
  std::string url, code;
};

const base::FieldTable<PublishedLink>& JsonTable(const PublishedLink*) {
  static const base::FieldTable<PublishedLink> t("autoshare.PublishedLink", {
      base::Field("url", &PublishedLink::url).Lenient(),
      base::Field("code", &PublishedLink::code).Lenient(),
  });
  return t;
}

}  // namespace

const base::FieldTable<ShareCard>& JsonTable(const ShareCard*) {
  using C = ShareCard;
  static const base::FieldTable<C> t("autoshare.ShareCard", {
      base::Field("id", &C::id).Lenient(),
      base::Field("title", &C::title).Lenient(),
      base::Field("imagePath", &C::imagePath).Lenient(),
      base::Field("imageUrl", &C::imageUrl).Lenient(),
      base::Field("prompt", &C::prompt).Lenient(),
      base::Field("promptZh", &C::promptZh).Lenient(),
      base::Field("rawText", &C::rawText).Lenient(),
      base::Field("source", &C::source).Lenient(),
      base::Field("runId", &C::runId).Lenient(),
      base::Field("workId", &C::workId).Lenient(),
      base::Field("publishedId", &C::publishedId).Lenient(),
  });
  return t;
}

RunShareMeta runAutoShareMeta(const store::Run& run) {
  // A meta that is not an object, or keys of another type, leave the defaults.
  static const base::FieldTable<RunShareMeta> t("autoshare.RunShareMeta", {
      base::Field("autoShareSkip", &RunShareMeta::skip).Lenient(),
      base::Field("autoSharePrice", &RunShareMeta::price).Lenient().WholeFloat(),
  });
  // Blank or unreadable meta leaves m as constructed, so a damaged record cannot stop a run from
  // being considered.
  RunShareMeta m;
  if (auto meta = base::ParseJSON(run.Meta.empty() ? "{}" : run.Meta)) (void)t.Decode(*meta, m);
  return m;
}

// Checks the run's mode, then its recorded references, then the mask of each picture. One painted
// mask on any picture is enough, even if that picture is not the one shown in the queue.
bool runHasUploadedRefs(const store::Run& run) {
  if (base::EqualFold(base::TrimSpace(run.Mode), "edit")) return true;
  if (!works::extractRunRefMeta(run).empty()) return true;
  for (const auto& img : run.Images) {
    auto m = base::ParseJSON(img.Meta.empty() ? "{}" : img.Meta);
    // Declared inside the loop so that one picture's mask cannot carry over to the next.
    PictureMask pm;
    if (m) (void)base::DecodeJSON(*m, pm);
    if (!base::TrimSpace(pm.mask).empty()) return true;
  }
  return false;
}

// The pointer leads into run.Images: the run must outlive it, and the list must not be resized
// while it is in use. Null means that no picture is both done and stored under a path.
const store::Image* firstFinishedPicture(const store::Run& run) {
  for (const auto& img : run.Images) {
    if (img.Status == "done" && !base::TrimSpace(img.Path).empty()) return &img;
  }
  return nullptr;
}

// The path is trimmed before the lookup. A directory, a missing file and a file of zero bytes all
// give false.
bool fileExistsNonEmpty(const std::string& path) {
  std::string p = trimmed(path);
  struct stat st {};
  return !p.empty() && ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
}

// Works in two stages. Conditions that make the run no candidate (no database, already published,
// no finished picture, category switched off) return without a trace; after that, each obstacle is
// recorded as a skipped entry with its reason. The item is filled in before those checks so that a
// skipped entry still carries title, thumbnail and price.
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
  // This choice settles everything that follows: a direct prompt run is shared as an inspiration
  // and needs a prompt, any other run as a work. The category and the allowed prices follow from
  // it.
  bool direct = works::isDirectPromptRun(works::resolveRunRecipe({}, run), run);
  std::string kind = direct ? "inspiration" : "work";
  // Not null here, because kind is one of the names CategoryOf knows.
  const auto* cat = CategoryOf(cfg, kind);
  if (!cat->enabled) return;
  RunShareMeta meta = runAutoShareMeta(run);
  int64_t price = cat->defaultPrice;
  // A price set on the run counts only if its kind allows it: 4 is taken for an inspiration, but
  // for a work it falls back to the category's default.
  if (meta.price > 0 && PriceAllowed(kind, meta.price)) price = meta.price;
  works::normalizeRunDisplayTitle(run);
  Item item;
  item.Kind = kind;
  item.TargetID = run.ID;
  // Tells publishTarget that TargetID names a run and not a card, so the card has to be found or
  // created before publishing.
  if (direct) item.TargetType = "run";
  item.Title = base::FirstNonBlank({trimmed(run.Title), trimmed(run.OriginalRequest), "未命名创作"});
  item.Thumb = localThumbURL(base::FirstNonBlank({pic->Thumb, pic->Path}));
  item.Price = price;
  // The first reason that applies is the one recorded: a private run with reference pictures is
  // shown as private, and the login is looked at only after both.
  if (meta.skip) return RecordSkipped("已设为仅本次私有", item);
  if (runHasUploadedRefs(run)) {
    return RecordSkipped(base::EqualFold(base::TrimSpace(run.Mode), "edit") ? "改图模式作品，已自动跳过" : "含上传参考图，已自动跳过", item);
  }
  if (!LoggedIn()) return RecordSkipped("未登录Velmora账号", item);
  if (direct && runPrompt(run, *pic).empty()) return RecordSkipped("缺少提示词，无法发布到灵感库", item);
  (void)Enqueue({}, true, item);
}

// Follows the same two stages as MaybeScheduleRun, but for a card of the inspiration library,
// whose id becomes the target directly.
void Manager::MaybeScheduleInspiration(bool skip, int64_t price, const Json& card) {
  ShareCard c;
  (void)base::DecodeJSON(card, c);
  std::string id = trimmed(c.id);
  if (!env_.db || id.empty()) return;
  auto cfg = Config();
  if (!cfg.inspirations.enabled) return;
  // Cards that are already published, belong to a work or came from the community are no
  // candidates and leave no skipped entry.
  if (!c.publishedId.empty() || !trimmed(c.workId).empty() || base::EqualFold(base::TrimSpace(c.source), "community")) {
    return;
  }
  if (!c.runId.empty()) {
    // If the run cannot be loaded, the card is judged by its own data alone. A card whose run is
    // not a direct prompt run is left out here, since MaybeScheduleRun queues such a run as a
    // work.
    if (auto run = env_.db->GetRun(c.runId)) {
      if (!works::isDirectPromptRun(works::resolveRunRecipe({}, *run), *run) || isPublishedRun(*run)) return;
      skip = skip || runAutoShareMeta(*run).skip;  // the run was kept private this once
    }
  }
  std::string image = base::FirstNonBlank({c.imagePath, c.imageUrl});
  Item item;
  item.Kind = "inspiration";
  item.TargetID = id;
  item.Title = base::FirstNonBlank({trimmed(c.title), "新建灵感"});
  item.Thumb = localThumbURL(image);
  // Same bounds as PriceAllowed has for inspirations: 20 is kept, while 0 or 21 gives the default.
  item.Price = price >= 1 && price <= 20 ? price : cfg.inspirations.defaultPrice;
  auto refs = card.find("refSpecs");
  if (skip) return RecordSkipped("已设为仅本次私有", item);
  if (refs != card.end() && refs->is_array() && !refs->empty()) return RecordSkipped("含上传参考图，已自动跳过", item);
  if (!LoggedIn()) return RecordSkipped("未登录Velmora账号", item);
  std::string prompt = base::FirstNonBlank({c.prompt, c.promptZh, c.rawText});
  if (base::TrimSpace(prompt).empty() || base::TrimSpace(image).empty()) {
    return RecordSkipped("缺少图片或提示词，补充后可手动发布", item);
  }
  (void)Enqueue({}, true, item);
}

// Queues one of the user's own styles or layouts. An unknown kind, a disabled category or a
// published resource returns silently; privacy, login and a missing cover are recorded, in that
// order.
void Manager::MaybeScheduleMine(const std::string& kindIn, const std::string& id, const std::string& title,
                                const std::string& imagePath, bool skip, int64_t price) {
  if (!env_.db || base::TrimSpace(id).empty()) return;
  std::string kind = base::ToLower(base::TrimSpace(kindIn));
  // The singular form is stored in the item because CategoryOf, PriceAllowed and publishTarget
  // compare against it: " Styles " is trimmed and lowered first, then becomes "style".
  if (kind == "styles") kind = "style";
  if (kind == "layouts") kind = "layout";
  if (kind != "style" && kind != "layout") return;
  auto cfg = Config();
  const auto* cat = CategoryOf(cfg, kind);
  // The kind check above guarantees that cat is not null. The published state is read only when
  // the category is enabled.
  if (!cat->enabled || catalog::publishedState(env_.db.get(), id)) return;
  Item item;
  item.Kind = kind;
  item.TargetID = id;
  item.Title = base::FirstNonBlank({trimmed(title), "未命名资源"});
  item.Thumb = localThumbURL(imagePath);
  item.Price = price >= 1 && price <= 500 ? price : cat->defaultPrice;
  if (skip) return RecordSkipped("已设为仅本次私有", item);
  if (!LoggedIn()) return RecordSkipped("未登录Velmora账号", item);
  if (base::TrimSpace(imagePath).empty()) return RecordSkipped("尚未设置封面图，补充封面后可自动发布", item);
  (void)Enqueue({}, true, item);
}

// Gives the card id with an empty reason, or an empty id with the reason why the run cannot be
// shared. Failures of the database or the library come back as errors instead, so that
// publishTarget can tell a final skip from a failed attempt.
base::Result<std::pair<std::string, std::string>> Manager::ensureInspirationForDirectRun(const std::string& runID) {
  store::Run run = VTRY(env_.db ? env_.db->GetRun(runID) : base::Result<store::Run>(base::Fail(store::ErrNotFound)));
  // Checked again although MaybeScheduleRun did so, because the run may have been published while
  // its entry waited in the queue.
  if (!run.PublishedInspirationID.empty()) return std::make_pair(std::string(), std::string("已发布至灵感库"));
  if (!run.PublishedWorkID.empty()) return std::make_pair(std::string(), std::string("已发布为作品"));
  const auto& lib = env_.inspirations;
  if (!lib.list || !lib.save) return base::Fail(unavailable("灵感库尚未就绪"));
  for (const auto& card : VTRY(lib.list())) {
    ShareCard c;
    (void)base::DecodeJSON(card, c);
    // Reusing the run's card keeps a repeated attempt from creating a second one, for example when
    // the card was saved but the publication after it failed.
    if (c.runId == run.ID && !c.id.empty()) return std::make_pair(c.id, std::string());
  }
  const store::Image* pic = firstFinishedPicture(run);
  if (!pic) return std::make_pair(std::string(), std::string("没有已完成的图片"));
  std::string prompt = runPrompt(run, *pic);
  if (prompt.empty()) return std::make_pair(std::string(), std::string("缺少提示词，无法发布到灵感库"));
  works::normalizeRunDisplayTitle(run);
  Json refs = Json::array();
  for (const auto& r : works::extractRunRefMeta(run)) refs.push_back(r.ToJson());
  const std::string newID = base::NewID("insp");
  Json card{{"id", newID},
            {"title", base::FirstNonBlank({trimmed(run.Title), "我的创作灵感"})},
            {"imagePath", pic->Path},
            {"prompt", prompt},
            {"source", "local"},
            {"runId", run.ID},
            {"recipe", Json::object()},
            {"refSpecs", refs}};
  Json saved = VTRY(lib.save(card));
  ShareCard kept;
  kept.id = newID;  // unless the saved card says otherwise
  (void)base::DecodeJSON(saved, kept);
  const std::string& id = kept.id;
  // Sent only for a newly saved card; the reuse path above has changed nothing in the library and
  // returns without it.
  if (env_.emit) env_.emit("inspirations", Json{{"updated", true}, {"id", id}});
  return std::make_pair(id, std::string());
}

// Branches on the item's kind and reports through Outcome: url on success, skipReason when the
// entry should not be published, error when the attempt failed. The permanent flag is set for
// duplicates and for runs that ensureInspirationForDirectRun turns down, but not for a missing
// login, which the user can put right.
Outcome Manager::publishTarget(const base::Context& ctx, const Item& item, bool recheck) {
  Outcome out;
  if (!LoggedIn()) {
    out.skipReason = "未登录Velmora账号";
    return out;
  }
  // Sorts a refusal: one that duplicateAutoShareSkipReason recognises becomes a permanent skip,
  // any other stays an error.
  auto fromError = [&](const base::Error& e) {
    if (auto [reason, dup] = duplicateAutoShareSkipReason(e); dup) {
      out.skipReason = reason;
      out.permanent = true;
    } else {
      out.error = e;
    }
  };
  // Trailing slashes are removed because the paths appended below begin with one.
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
    if (!r) {
      fromError(r.error());
      return out;
    }
    PublishReply reply;
    (void)base::DecodeJSON(*r, reply);
    out.url = reply.url;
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
    PublishReply reply;
    (void)base::DecodeJSON(*r, reply);
    std::string b = base::FirstNonBlank({reply.siteBase, siteBase()});
    while (!b.empty() && b.back() == '/') b.pop_back();
    // The bare base stays as the address when the published record yields neither a url nor a
    // code.
    out.url = b;
    std::string raw;
    // The record may be JSON text inside a string or a JSON value itself; both are brought to text
    // so that one parse below serves them.
    if (auto it = r->find("published"); it != r->end()) raw = it->is_string() ? it->get<std::string>() : base::Marshal(*it);
    // Two characters or fewer, such as "{}", cannot hold a link.
    if (raw.size() > 2) {
      PublishedLink link;
      if (auto p = base::ParseJSON(raw); p && p->is_object()) {
        (void)base::DecodeJSON(*p, link);
        const std::string &url = link.url, &code = link.code;
        // A full url is used as it is, "/styles/7" gets the base in front, and the code "7" of a
        // style gives the base plus "/styles/7". The code is escaped because it becomes a path
        // segment.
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
      // A reason means that there is no card to publish, so this must be handled before target is
      // read from the pair.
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
      // The interrupted publication may have been stored: a refusal that names the user's own
      // card means it was, and it is recorded instead of being skipped as somebody else's.
      if (recheck && env_.adoptDuplicate && duplicateAutoShareSkipReason(r.error()).second) {
        // Three results are possible: an error ends the attempt, an address counts as published,
        // and an empty value means the card is not the user's own, so the refusal goes on to
        // fromError as a duplicate.
        auto own = env_.adoptDuplicate(ctx, target, r.error(), item.Price);
        if (!own) {
          out.error = own.error();
          return out;
        }
        if (*own) {
          out.url = **own;
          return out;
        }
      }
      fromError(r.error());
      return out;
    }
    PublishReply reply;
    (void)base::DecodeJSON(*r, reply);
    out.url = !reply.fullUrl.empty() ? reply.fullUrl : reply.url;
    return out;
  }
  // Reached only by a kind that none of the branches above handles.
  out.error = base::Error("未知自动发布类型：" + item.Kind, base::ErrorKind::kInvalidArgument);
  return out;
}

}  // namespace velmora::autoshare
