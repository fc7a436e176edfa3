/*
 * Turns a run into a publication request for the community service and records the work that
 * results. Publishing and looking up both begin by matching the run with a work the service
 * already holds, and both then rely on ids derived from the run's id, so a repeated attempt
 * carries the same identity. The recipe and the request text are built apart, each keeping the
 * local names of the user's own styles and layouts out of what is sent. A newly found or made work
 * is written to the store first and announced as work_published afterwards.
 */
#include "publish/works.h"

#include <algorithm>
#include <set>

#include "base/ids.h"
#include "base/json_codec.h"
#include "base/strings.h"
#include "netutil/url.h"
#include "publish/refspecs.h"
#include "publish/uuid.h"
#include "site/paths.h"
#include "works/runs.h"

namespace velmora::publish {

using base::Json;

const base::FieldTable<WorkPublishOptions>& JsonTable(const WorkPublishOptions*) {
  static const base::FieldTable<WorkPublishOptions> t("publish.workPublishOptions", {
      base::Field("title", &WorkPublishOptions::title),
      base::Field("notes", &WorkPublishOptions::notes),
      base::Field("price", &WorkPublishOptions::price),
      base::Field("imageIds", &WorkPublishOptions::imageIds),
      base::Field("encoded", &WorkPublishOptions::encoded),
      base::Field("refEncoded", &WorkPublishOptions::refEncoded),
  });
  return t;
}

namespace {

// A run with more pictures is not refused: publishWorkInternal sends the first 12 in the run's
// order and drops the rest.
constexpr size_t kMaxImages = 12;
// The refusal texts in publishWorkInternal spell out these same values, so a change here has to be
// made there too.
constexpr int64_t kAllowedPrices[] = {1, 2, 3, 5, 10, 20};

base::Error refuse(std::string msg) { return base::Error(std::move(msg), base::ErrorKind::kInvalidArgument); }

std::string trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

// An empty recipe, broken JSON and JSON that is not an object all come out as an empty object, so
// callers look up keys without checking first.
Json recipeOf(const store::Run& run) {
  auto r = base::ParseJSON(run.Recipe.empty() ? "{}" : run.Recipe);
  if (!r || !r->is_object()) return Json::object();
  return *r;
}

std::vector<std::string> stringList(const Json& obj, const char* key) {
  std::vector<std::string> out;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_array()) return out;
  for (const auto& v : *it) {
    if (v.is_string()) out.push_back(v.get<std::string>());
  }
  return out;
}

// Both prefixes mark a user's own style or layout. The request text leaves both out, while
// publishRecipe drops "MY-" values but looks "mine:" values up in the store for a remote id.
bool isPrivateRef(std::string_view v) { return v.rfind("MY-", 0) == 0 || v.rfind("mine:", 0) == 0; }

// The single-value keys of a run recipe that publishing passes on (the lists are read apart:
// their entries that are not texts are skipped one by one).
struct RecipeKeys {
  std::string style, style2, layoutId, layout, color, tone, ratio;
};

const base::FieldTable<RecipeKeys>& JsonTable(const RecipeKeys*) {
  using R = RecipeKeys;
  static const base::FieldTable<R> t("publish.RecipeKeys", {
      base::Field("style", &R::style).Lenient(),
      base::Field("style2", &R::style2).Lenient(),
      base::Field("layoutId", &R::layoutId).Lenient(),
      base::Field("layout", &R::layout).Lenient(),
      base::Field("color", &R::color).Lenient(),
      base::Field("tone", &R::tone).Lenient(),
      base::Field("ratio", &R::ratio).Lenient(),
  });
  return t;
}

// The request id a picture's meta holds.
struct PictureMeta {
  std::string requestId;
};

const base::FieldTable<PictureMeta>& JsonTable(const PictureMeta*) {
  static const base::FieldTable<PictureMeta> t("publish.PictureMeta", {
      base::Field("requestId", &PictureMeta::requestId).Lenient(),
  });
  return t;
}

// The service's task lookup: the work a finished task became, if any.
struct TaskReply {
  std::string workId, workUrl, genId;
};

const base::FieldTable<TaskReply>& JsonTable(const TaskReply*) {
  static const base::FieldTable<TaskReply> t("publish.TaskReply", {
      base::Field("workId", &TaskReply::workId).Lenient(),
      base::Field("workUrl", &TaskReply::workUrl).Lenient(),
      base::Field("genId", &TaskReply::genId).Lenient(),
  });
  return t;
}

// The service's answer to a published generation (older services give only workIds).
struct GenerationReply {
  std::string workId, url;
};

const base::FieldTable<GenerationReply>& JsonTable(const GenerationReply*) {
  static const base::FieldTable<GenerationReply> t("publish.GenerationReply", {
      base::Field("workId", &GenerationReply::workId).Lenient(),
      base::Field("url", &GenerationReply::url).Lenient(),
  });
  return t;
}

// The image's job request id (from its meta), empty when the meta is not JSON.
std::string imageRequestID(const store::Image& img, bool* metaOK) {
  auto m = base::ParseJSON(img.Meta.empty() ? "" : img.Meta);
  // Tells unusable meta from meta that merely lacks a request id: the second gives true together
  // with an empty text.
  if (metaOK) *metaOK = m && m->is_object();
  if (!m || !m->is_object()) return {};
  PictureMeta meta;
  (void)base::DecodeJSON(*m, meta);
  return trimmed(meta.requestId);
}

std::string serviceBase(const PublishEnv& env) {
  // Without a site the base is empty, and the addresses built from it start at "/t/work-".
  // Trailing slashes go because the callers append a path that begins with one.
  std::string b = env.site ? env.site->Base() : std::string();
  while (!b.empty() && b.back() == '/') b.pop_back();
  return b;
}

}  // namespace

std::vector<std::string> collectRunSiteRefs(const store::Run& run) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  // The set decides whether a value is new and the vector keeps the order of first sight: run id
  // "a" and an image with task "a" and request "b" give "a", "b".
  auto add = [&](std::string v) {
    if (v.empty() || !seen.insert(v).second) return;
    out.push_back(std::move(v));
  };
  add(trimmed(run.RemoteRunID));
  for (const auto& img : run.Images) {
    add(trimmed(img.RemoteTaskID));
    bool ok = false;
    std::string req = imageRequestID(img, &ok);
    if (ok) add(req);
  }
  return out;
}

Json publishRecipe(store::DB* db, const store::Run& run) {
  Json rec = recipeOf(run);
  // One set serves two checks: recipe values as they stand, and remote ids under "r:", so a remote
  // id that equals a recipe value is not taken for a repeat of it.
  std::set<std::string> seen;
  std::vector<std::string> styles, personal;
  // An own resource goes out only under its remote id; one that cannot be fetched, is deleted or
  // was given no remote id is left out without an error. The limit of 4 is shared by styles and
  // layout, and styles are handled first, so four of them leave no room for the layout.
  auto personalOf = [&](const std::string& kind, const std::string& id) {
    if (!db) return;
    auto d = db->GetDoc(kind, id);
    if (!d || d->Deleted) return;
    std::string remote = trimmed(d->RemoteID);
    if (remote.empty() || seen.count("r:" + remote) || personal.size() >= 4) return;
    seen.insert("r:" + remote);
    personal.push_back(remote);
  };
  RecipeKeys keys;
  (void)base::DecodeJSON(rec, keys);
  std::vector<std::string> styleVals = stringList(rec, "styleIds");
  // The single keys follow the list, so the list wins the two places: styleIds A and B with style
  // A and style2 C give A and B, as the second A is a repeat and C finds both places taken.
  styleVals.push_back(keys.style);
  styleVals.push_back(keys.style2);
  for (auto& raw : styleVals) {
    std::string v = trimmed(raw);
    if (v.empty() || !seen.insert(v).second) continue;
    if (v.rfind("mine:", 0) == 0) personalOf("style", v);
    else if (v.rfind("MY-", 0) != 0 && styles.size() < 2) styles.push_back(v);
  }
  std::string layoutV = trimmed(keys.layoutId);
  // The older-looking pair of keys is not merged: layout is consulted only when layoutId is blank.
  if (layoutV.empty()) layoutV = trimmed(keys.layout);
  std::string layout;
  if (!layoutV.empty()) {
    if (layoutV.rfind("mine:", 0) == 0) personalOf("layout", layoutV);
    else if (layoutV.rfind("MY-", 0) != 0) layout = layoutV;
  }
  auto listWith = [&](const char* listKey, std::string_view oneValue) {
    std::vector<std::string> out;
    for (auto& v : stringList(rec, listKey)) {
      std::string t = trimmed(v);
      if (!t.empty()) out.push_back(t);
    }
    std::string one = trimmed(oneValue);
    if (!one.empty()) out.push_back(one);
    return out;
  };
  std::vector<std::string> colors = listWith("colors", keys.color);
  std::vector<std::string> tones = listWith("tones", keys.tone);
  // A key is set only when it has a value, so a run without a usable recipe yields an empty
  // object, not empty lists.
  Json out = Json::object();
  if (!styles.empty()) out["styles"] = styles;
  if (!layout.empty()) out["layout"] = layout;
  if (!keys.ratio.empty()) out["ratio"] = keys.ratio;
  if (!colors.empty()) out["colors"] = colors;
  if (!tones.empty()) out["tones"] = tones;
  if (!personal.empty()) out["personalResources"] = personal;
  return out;
}

// With request "cat", public styles A and B and layout L the result is "cat 【画风：A、B 】【图型：L 】". An
// extra text would stand on its own line after "cat", ahead of the names.
std::string buildPublishRequestText(const store::Run& run, std::string_view fallback, std::string_view extra) {
  std::string text = base::FirstNonBlankTrimmed({run.OriginalRequest, run.Title, fallback, "Velmora创作"});
  if (std::string e = trimmed(extra); !e.empty()) text += "\n" + e;
  Json rec = recipeOf(run);
  RecipeKeys keys;
  (void)base::DecodeJSON(rec, keys);
  std::vector<std::string> names;
  std::vector<std::string> vals = stringList(rec, "styleIds");
  vals.push_back(keys.style);
  vals.push_back(keys.style2);
  for (auto& raw : vals) {
    std::string v = trimmed(raw);
    // Names are not capped at two here, so the text can mention more styles than publishRecipe
    // sends.
    if (v.empty() || isPrivateRef(v) || std::find(names.begin(), names.end(), v) != names.end()) continue;
    names.push_back(v);
  }
  if (!names.empty()) text += " 【画风：" + base::Join(names, "、") + " 】";
  std::string layout = trimmed(keys.layoutId);
  if (layout.empty()) layout = trimmed(keys.layout);
  if (!layout.empty() && !isPrivateRef(layout)) text += "【图型：" + layout + " 】";
  return text;
}

void reconcileSitePublishedWork(const PublishEnv& env, const base::Context& ctx, store::Run& run) {
  if (!run.PublishedWorkID.empty() || run.Source != "site" || !env.LoggedIn()) return;
  const std::string marker = "reconcile_miss:" + run.ID;
  if (env.cacheGet && env.cacheGet(marker, std::chrono::seconds(600))) return;

  std::vector<std::pair<std::string, std::string>> probes;
  std::set<std::string> seen;
  auto addProbe = [&](std::string task, std::string req) {
    if (task.empty() && req.empty()) return;
    // The pair is the key, not the task alone: one task with two different request ids makes two
    // probes, while two images sharing both ids make one.
    if (!seen.insert(task + "|" + req).second) return;
    probes.emplace_back(std::move(task), std::move(req));
  };
  for (const auto& img : run.Images) {
    // An image with a task id is asked about whatever its status; without one it has to be done,
    // and then only its request id can identify it.
    if (img.RemoteTaskID.empty() && img.Status != "done") continue;
    addProbe(trimmed(img.RemoteTaskID), imageRequestID(img, nullptr));
  }
  addProbe(trimmed(run.RemoteRunID), "");
  if (probes.empty()) return;

  // The 2500 milliseconds cover all probes together, so a run with many images does not wait
  // longer. Both ways out below call cancel.
  auto [limited, cancel] = base::WithTimeout(ctx, std::chrono::milliseconds(2500));
  for (const auto& [task, req] : probes) {
    std::string path(site::paths::kStudioTasks);
    // Either id may be missing, but addProbe lets no probe through without both: task "t1" and
    // request "r1" give "id=t1&requestId=r1", the request alone "requestId=r1".
    std::string q;
    if (!task.empty()) q += "id=" + netutil::QueryEscape(task);
    if (!req.empty()) q += std::string(q.empty() ? "" : "&") + "requestId=" + netutil::QueryEscape(req);
    path += "?" + q;
    Json reply;
    // A failed request does not end the search, since another probe may still find the work.
    if (!env.site->Do(limited, "GET", path, nullptr, &reply) || !reply.is_object()) continue;
    TaskReply found;
    (void)base::DecodeJSON(reply, found);
    const std::string& workID = found.workId;
    if (workID.empty()) continue;
    std::string url = trimmed(found.workUrl);
    if (url.empty()) url = serviceBase(env) + "/t/work-" + workID;
    store::Changes ch{{"published_work_id", workID}, {"published_url", url}};
    const std::string& gen = found.genId;
    // Decided once, before the run is changed, so the store and the run in memory take the remote
    // id under the same condition. An id the run already has is kept.
    bool fillRemote = run.RemoteRunID.empty() && !gen.empty();
    if (fillRemote) ch.emplace("remote_run_id", gen);
    if (env.db && env.db->UpdateRun(run.ID, ch)) (void)works::WriteRunJSON(*env.db, run.ID);
    // Set even when the store update failed, because the callers read these fields next to see
    // whether the run is a work.
    run.PublishedWorkID = workID;
    run.PublishedURL = url;
    if (fillRemote) run.RemoteRunID = gen;
    env.Emit("work_published", Json{{"runId", run.ID}, {"workId", workID}, {"url", url}, {"auto", true}});
    cancel();
    return;
  }
  cancel();
  // Only a settled run is remembered as a miss; one still under way may become a work at any
  // moment, so the next call asks again.
  if ((run.Status == "done" || run.Status == "partial" || run.Status == "failed") && env.cacheSet) env.cacheSet(marker, "1");
}

base::Result<std::optional<std::string>> lookupPublishedWork(const PublishEnv& env, const base::Context& ctx,
                                                             const std::string& runID) {
  if (!env.db) return base::Fail(base::Error("本地数据库不可用", base::ErrorKind::kUnavailable));
  store::Run run = VTRY(env.db->GetRun(runID));
  reconcileSitePublishedWork(env, ctx, run);
  if (!run.PublishedWorkID.empty()) return std::optional<std::string>(run.PublishedURL);
  // A run with a recorded work has been answered above, so a login is needed only when the service
  // must be asked.
  if (!env.LoggedIn()) return base::Fail(site::ErrLoginRequired());
  // Has to match the requestId that publishWorkInternal sends, or a publication that reached the
  // service would not be found again.
  std::string path = std::string(site::paths::kStudioTasks) + "?requestId=" +
                     netutil::QueryEscape("skill-history-" + WorkKey(run.ID));
  Json reply;
  // Unlike in the reconciliation, a failed request is returned as an error, so the caller can tell
  // "no work" from "could not ask".
  VTRY(env.site->Do(ctx, "GET", path, nullptr, &reply));
  TaskReply found;
  if (reply.is_object()) (void)base::DecodeJSON(reply, found);
  const std::string workID = trimmed(found.workId);
  if (workID.empty()) return std::optional<std::string>();
  std::string url = trimmed(found.workUrl);
  if (url.empty()) url = serviceBase(env) + "/t/work-" + workID;
  if (env.db->UpdateRun(run.ID, store::Changes{{"published_work_id", workID}, {"published_url", url}})) {
    (void)works::WriteRunJSON(*env.db, run.ID);
  }
  env.Emit("work_published", Json{{"runId", run.ID}, {"workId", workID}, {"url", url}, {"auto", true}});
  return std::optional<std::string>(url);
}

base::Result<Json> publishWorkInternal(const PublishEnv& env, const base::Context& ctx, const std::string& runID,
                                       const WorkPublishOptions& opts) {
  if (!env.LoggedIn()) return base::Fail(site::ErrLoginRequired());
  if (!env.db) return base::Fail(base::Error("本地数据库不可用", base::ErrorKind::kUnavailable));
  store::Run run = VTRY(env.db->GetRun(runID));
  // Comes before the checks on title, price and images, so a run that is already a work is
  // answered as such whatever the options hold.
  reconcileSitePublishedWork(env, ctx, run);
  if (!run.PublishedWorkID.empty()) {
    return Json{{"ok", true}, {"workId", run.PublishedWorkID}, {"url", run.PublishedURL}, {"deduped", true}, {"alreadyPublished", true}};
  }
  if (!run.PublishedInspirationID.empty()) {
    return base::Fail(refuse("该图片已发布至社区灵感广场，同一张图片不可重复发布为社区作品"));
  }
  auto recipe = works::resolveRunRecipe({}, run);
  if (works::isDirectPromptRun(recipe, run)) {
    return base::Fail(refuse("该图片为提示词直出（未调用Velmora Skill，无画风配方），请发布至社区「灵感库」"));
  }
  std::string title = trimmed(opts.title), notes = trimmed(opts.notes);
  if (base::RuneCount(title) > 60) return base::Fail(refuse("作品标题最多 60 字"));
  if (base::RuneCount(notes) > 2000) return base::Fail(refuse("创作说明最多 2000 字"));
  // Catches the default price of 0 with a message of its own; a price such as 4 passes here and is
  // refused by the next check.
  if (opts.price < 1) return base::Fail(refuse("作品配方与提示词不支持免费查看，请选择 1 / 2 / 3 / 5 / 10 / 20 积分"));
  if (std::find(std::begin(kAllowedPrices), std::end(kAllowedPrices), opts.price) == std::end(kAllowedPrices)) {
    return base::Fail(refuse("作品解锁积分须为允许档位（1 / 2 / 3 / 5 / 10 / 20）"));
  }
  // The pointers lead into run.Images, so that list must not change until the pictures have been
  // prepared below.
  std::vector<const store::Image*> chosen;
  for (const auto& img : run.Images) {
    if (img.Status != "done" || img.Path.empty()) continue;
    // An empty imageIds selects every finished image. Ids that match nothing are passed over, and
    // only an empty selection is refused.
    if (!opts.imageIds.empty() && std::find(opts.imageIds.begin(), opts.imageIds.end(), img.ID) == opts.imageIds.end()) continue;
    chosen.push_back(&img);
  }
  if (chosen.empty()) return base::Fail(refuse("没有可发布的已完成图片"));
  if (chosen.size() > kMaxImages) chosen.resize(kMaxImages);

  Json images = Json::array();
  for (const store::Image* img : chosen) {
    std::string ready;
    if (auto it = opts.encoded.find(img->ID); it != opts.encoded.end()) ready = it->second;
    // One picture that cannot be prepared ends the whole publication, before anything has been
    // sent.
    SharedImage si = VTRY(shareImage(ready, img->Path, env.allowed));
    std::string bytes;
    (void)DataURLBytes(si.dataUrl, &bytes);
    // The hash is taken over the decoded picture bytes, not over the text of the data URL.
    images.push_back(Json{{"name", si.name}, {"sha256", base::Sha256Hex(bytes)}, {"dataUrl", si.dataUrl}});
  }

  std::string key = WorkKey(run.ID);
  works::normalizeRunDisplayTitle(run);
  std::string sentTitle = !title.empty() ? title : trimmed(run.Title);
  // A title from the options was already checked against 60, so this cut matters for the run's own
  // title.
  sentTitle = base::TruncateRunes(sentTitle, 60);

  Json req{{"externalRunId", key},
           {"sourceRunId", key},
           {"requestId", "skill-history-" + key},
           {"originClient", "skill"},
           {"visibility", "public"},
           {"status", "success"},
           {"originalRequest", buildPublishRequestText(run, "", "")},
           {"images", std::move(images)},
           {"title", sentTitle},
           {"price", opts.price},
           {"recipe", publishRecipe(env.db.get(), run)}};
  if (auto refs = works::extractRunRefMeta(run); !refs.empty()) {
    auto specs = preparePublishRefSpecs(env, ctx, refs, opts.refEncoded);
    if (!specs) return base::Fail(refuse(specs.error().message()));
    if (!specs->empty()) req["refSpecs"] = *specs;
  }
  if (!notes.empty()) req["notes"] = notes;
  if (!run.RemoteRunID.empty()) req["remoteRunId"] = run.RemoteRunID;
  if (auto refs = collectRunSiteRefs(run); !refs.empty()) req["sourceTaskIds"] = refs;

  // A failed request returns here, before the run's record is touched, so the run stays
  // unpublished and can be sent again under the same key.
  std::string raw = VTRY(env.site->Send(ctx, "POST", site::paths::kMeGenerations, &req));
  Json reply = Json::object();
  if (auto p = base::ParseJSON(raw); p && p->is_object()) reply = *p;
  GenerationReply made;
  (void)base::DecodeJSON(reply, made);
  std::string workID = made.workId;
  if (workID.empty()) {
    if (auto it = reply.find("workIds"); it != reply.end() && it->is_array() && !it->empty() && (*it)[0].is_string()) {
      workID = (*it)[0].get<std::string>();
    }
  }
  std::string url = made.url;
  if (url.empty()) url = serviceBase(env) + "/t/work-" + workID;
  store::Changes ch{{"published_work_id", workID}, {"published_url", url}};
  // Only a title given in the options is stored; one taken from the run and cut for sending leaves
  // the record as it was.
  if (!title.empty()) ch.emplace("title", title);
  // The service holds the work now; a failing local write does not undo that.
  if (env.db->UpdateRun(run.ID, ch)) (void)works::WriteRunJSON(*env.db, run.ID);
  env.Emit("work_published", Json{{"runId", run.ID}, {"workId", workID}, {"url", url}, {"price", opts.price}});
  return Json{{"ok", true}, {"workId", workID}, {"url", url}, {"price", opts.price}};
}

}  // namespace velmora::publish
