/*
 * Puts inspiration cards on the web service and writes the outcome back to the local card, its run
 * and the event listeners. A card is free-form JSON read through the environment's library
 * callbacks; the stored publishedId decides the path it takes. While that is blank, a publication
 * checks the source run, prepares the picture and references, posts the card and stores the id,
 * address and price. Once it is set, changes go out as a text update and a separate pricing
 * request. Adoption writes the same three keys after a duplicate refusal, and the batch sync
 * repeats the single-card push.
 */
#include "publish/inspirations.h"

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

const base::FieldTable<InspirationPublishOptions>& JsonTable(const InspirationPublishOptions*) {
  using O = InspirationPublishOptions;
  static const base::FieldTable<O> t("publish.inspirationPublishOptions", {
      base::Field("title", &O::title),
      base::Field("prompt", &O::prompt),
      base::Field("notes", &O::notes),
      base::Field("price", &O::price),
      base::Field("tags", &O::tags),
      base::Field("sourceUrl", &O::sourceUrl),
      base::Field("encoded", &O::encoded),
      base::Field("refEncoded", &O::refEncoded),
      base::Field("images", &O::images),
  });
  return t;
}

namespace {

constexpr auto kPushLimit = std::chrono::seconds(12);

base::Error refuse(std::string msg) { return base::Error(std::move(msg), base::ErrorKind::kInvalidArgument); }
std::string trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

// The keys of a library card that publishing reads. Lenient: a key that is missing or holds
// another type reads as empty (zero for the price).
struct CardKeys {
  std::string id, title, prompt, promptZh, rawText, notes, imagePath, imageUrl, source, sourceUrl, sourceAuthor,
      suggestedStyle, runId, publishedId, publishedUrl;
  int64_t publishedPrice = 0;
};

const base::FieldTable<CardKeys>& JsonTable(const CardKeys*) {
  using C = CardKeys;
  static const base::FieldTable<C> t("publish.CardKeys", {
      base::Field("id", &C::id).Lenient(),
      base::Field("title", &C::title).Lenient(),
      base::Field("prompt", &C::prompt).Lenient(),
      base::Field("promptZh", &C::promptZh).Lenient(),
      base::Field("rawText", &C::rawText).Lenient(),
      base::Field("notes", &C::notes).Lenient(),
      base::Field("imagePath", &C::imagePath).Lenient(),
      base::Field("imageUrl", &C::imageUrl).Lenient(),
      base::Field("source", &C::source).Lenient(),
      base::Field("sourceUrl", &C::sourceUrl).Lenient(),
      base::Field("sourceAuthor", &C::sourceAuthor).Lenient(),
      base::Field("suggestedStyle", &C::suggestedStyle).Lenient(),
      base::Field("runId", &C::runId).Lenient(),
      base::Field("publishedId", &C::publishedId).Lenient(),
      base::Field("publishedUrl", &C::publishedUrl).Lenient(),
      base::Field("publishedPrice", &C::publishedPrice).Lenient().WholeFloat(),
  });
  return t;
}

// The result is a snapshot: later writes to the JSON item don't show in it, so callers decode
// again after a save. The decode status is dropped because an empty field already stands for a
// missing or mistyped key.
CardKeys cardKeys(const Json& item) {
  CardKeys c;
  (void)base::DecodeJSON(item, c);
  return c;
}

bool libraryReady(const PublishEnv& env) {
  return env.inspirations.read && env.inspirations.save && env.inspirations.list;
}
base::Error notReady() { return base::Error("灵感库尚未就绪", base::ErrorKind::kUnavailable); }

std::vector<std::string> stringList(const Json& o, const char* k) {
  std::vector<std::string> out;
  auto it = o.find(k);
  if (it == o.end() || !it->is_array()) return out;
  for (const auto& v : *it) {
    if (v.is_string()) out.push_back(v.get<std::string>());
  }
  return out;
}

std::string firstURL(const PublishEnv& env, const CardKeys& card) {
  if (!env.inspirations.firstNetworkURL) return {};
  std::string u = env.inspirations.firstNetworkURL(card.rawText);
  if (u.empty()) u = env.inspirations.firstNetworkURL(card.prompt);
  return u;
}

// Completes an address the service gives as a path. Trailing slashes are cut from the base first,
// so a base ending in "/" and the path "/i/7" meet with one slash. Without a site client the path
// is returned unchanged.
std::string absoluteURL(const PublishEnv& env, std::string url) {
  if (!url.empty() && url[0] == '/' && env.site) {
    std::string b = env.site->Base();
    while (!b.empty() && b.back() == '/') b.pop_back();
    return b + url;
  }
  return url;
}

// Folds a missing key, null, [] and {} into null, so the request has one form for "nothing there".
// An empty string or a zero passes through.
Json orNull(const Json& o, const char* k) {
  auto it = o.find(k);
  if (it == o.end() || it->is_null()) return nullptr;
  if ((it->is_array() || it->is_object()) && it->empty()) return nullptr;
  return *it;
}

}  // namespace

// Answers false without a request when the card has no published id, nobody is signed in, or
// prompt, promptZh and rawText are all blank. Price and pictures are not part of this push.
base::Result<bool> syncPublishedInspirationOnline(const PublishEnv& env, const base::Context& ctx, const Json& item) {
  const CardKeys card = cardKeys(item);
  std::string pid = trimmed(card.publishedId);
  if (pid.empty() || !env.LoggedIn()) return false;
  std::string prompt = base::FirstNonBlankTrimmed({card.prompt, card.promptZh, card.rawText});
  if (prompt.empty()) return false;
  std::string title = trimmed(card.title);
  Json req{{"title", title.empty() ? "灵感分享" : title},
           {"prompt", prompt},
           {"promptZh", trimmed(card.promptZh)},
           {"notes", trimmed(card.notes)},
           {"slots", item.contains("slots") ? item["slots"] : Json(nullptr)},
           {"tags", item.contains("tags") ? item["tags"] : Json(nullptr)},
           {"suggestedStyle", trimmed(card.suggestedStyle)},
           {"sourceAuthor", trimmed(card.sourceAuthor)}};
  // Unlike slots and tags, which go out as null, an absent or empty recipe is left out of the
  // request altogether.
  if (auto it = item.find("recipe"); it != item.end() && it->is_object() && !it->empty()) req["recipe"] = *it;
  std::string src = base::FirstNonBlankTrimmed({card.sourceUrl, firstURL(env, card)});
  if (!src.empty()) req["sourceUrl"] = src;
  std::string path = std::string(site::paths::kInspirations) + "/" + netutil::PathEscape(pid) + "/update";
  if (auto r = env.site->Send(ctx, "POST", path, &req); !r) return base::Fail(r.error());
  return true;
}

base::Result<Json> publishInspirationInternal(const PublishEnv& env, const base::Context& ctx, const std::string& id,
                                              const InspirationPublishOptions& opts) {
  if (!env.LoggedIn()) return base::Fail(site::ErrLoginRequired());
  if (!libraryReady(env)) return base::Fail(notReady());
  Json item = VTRY(env.inspirations.read(id));

  if (!trimmed(cardKeys(item).publishedId).empty()) {
    // A published card: save the edits, push them, and change the price when asked.
    for (auto [key, val] : {std::pair<const char*, const std::string*>{"title", &opts.title}, {"prompt", &opts.prompt},
                            {"notes", &opts.notes}, {"sourceUrl", &opts.sourceUrl}}) {
      // A blank option means unchanged, so an edit made this way can replace a field but not clear
      // it.
      if (std::string t = trimmed(*val); !t.empty()) item[key] = t;
    }
    if (!opts.tags.empty()) {
      item["tags"] = env.inspirations.normalizeTags ? env.inspirations.normalizeTags(opts.tags) : opts.tags;
    }
    if (auto saved = env.inspirations.save(item)) item = *saved;
    auto [pctx, cancel] = base::WithTimeout(ctx, kPushLimit);
    auto pushed = syncPublishedInspirationOnline(env, pctx, item);
    cancel();
    // A price of 0, the default, or one equal to the stored price sends nothing. With 5 stored, 8
    // posts a pricing request, and the card takes the new price only after the service accepted
    // it.
    if (const CardKeys card = cardKeys(item); opts.price >= 1 && opts.price <= 20 && opts.price != card.publishedPrice) {
      Json body{{"price", opts.price}};
      std::string path = std::string(site::paths::kInspirations) + "/" + netutil::PathEscape(card.publishedId) + "/pricing";
      if (env.site->Send(ctx, "POST", path, &body)) {
        item["publishedPrice"] = opts.price;
        if (auto saved = env.inspirations.save(item)) item = *saved;
      }
    }
    env.Emit("inspirations", Json{{"updated", true}, {"id", id}});
    const CardKeys card = cardKeys(item);
    // ok is true whatever became of the push; cloudSynced tells whether the text reached the
    // service. A push that answered false without an error leaves cloudSyncError out.
    Json out{{"ok", true}, {"id", card.publishedId}, {"url", card.publishedUrl},
             {"fullUrl", card.publishedUrl}, {"item", item}, {"alreadyPublished", true},
             {"cloudSynced", pushed && *pushed}};
    if (!pushed) out["cloudSyncError"] = pushed.error().message();
    return out;
  }

  // A first publication needs a price, so the default of 0 is refused here, before a picture is
  // read or a request sent.
  if (opts.price < 1 || opts.price > 20) return base::Fail(refuse("灵感提示词须设置 1~20 积分解锁，暂不支持免费分享"));

  std::vector<works::RunRefMeta> refs;
  if (auto it = item.find("refSpecs"); it != item.end() && it->is_array()) {
    for (const auto& v : *it) {
      if (v.is_object()) refs.push_back(works::RunRefMeta::FromJson(v));
    }
  }
  const CardKeys card = cardKeys(item);
  std::string runID = trimmed(card.runId);
  std::string sourceRunID;
  if (!runID.empty() && env.db) {
    if (auto run = env.db->GetRun(runID)) {
      auto recipe = works::resolveRunRecipe({}, *run);
      // A run may become a card only if it counts as a direct prompt run and has not been
      // published as a work. Both refusals come before anything is sent.
      if (!works::isDirectPromptRun(recipe, *run)) {
        return base::Fail(refuse("该图片使用Velmora Skill 配方生成，请前往画廊发布为「社区作品」，不可重复发布到灵感库"));
      }
      if (!run->PublishedWorkID.empty()) return base::Fail(refuse("该图片已发布为社区作品，同一张图片不可重复上架到灵感库"));
      sourceRunID = WorkKey(run->ID);
      if (refs.empty()) refs = works::extractRunRefMeta(*run);
    } else {
      runID.clear();  // a deleted run: no checks and no link
    }
  }

  std::string title = base::FirstNonBlank({trimmed(opts.title), trimmed(card.title), "灵感分享"});
  std::string prompt = base::FirstNonBlank({trimmed(opts.prompt), card.prompt, card.promptZh, card.rawText});
  if (base::TrimSpace(prompt).empty()) return base::Fail(refuse("分享灵感卡需要包含提示词"));
  std::vector<std::string> tags = !opts.tags.empty() ? opts.tags : stringList(item, "tags");

  std::string ready = trimmed(opts.encoded);
  std::string imageUrl, imageSha;
  // With a local picture, shareImage takes the supplied encoding or the file. If it fails, a
  // supplied encoding is sent as it stands and imageSha stays empty; without one the publication
  // is refused. The hash covers the decoded bytes, not the data URL text.
  if (const std::string& imagePath = card.imagePath; !imagePath.empty()) {
    auto si = shareImage(ready, imagePath, env.allowed);
    if (si) {
      imageUrl = si->dataUrl;
      std::string bytes;
      if (DataURLBytes(si->dataUrl, &bytes)) imageSha = base::Sha256Hex(bytes);
    } else if (ready.empty()) {
      return base::Fail(refuse("读取或压缩本地灵感图失败：" + si.error().message()));
    } else {
      imageUrl = ready;
    }
  } else {
    imageUrl = !ready.empty() ? ready : card.imageUrl;
  }
  if (imageUrl.empty()) return base::Fail(refuse("分享灵感卡需要至少一张图片"));
  std::string sourceUrl = base::FirstNonBlank({trimmed(opts.sourceUrl), card.sourceUrl, firstURL(env, card)});
  std::string notes = base::FirstNonBlank({trimmed(opts.notes), card.notes});

  Json req{{"title", title},
           {"prompt", prompt},
           {"promptZh", card.promptZh},
           {"slots", orNull(item, "slots")},
           {"tags", tags.empty() ? Json(nullptr) : Json(tags)},
           {"recipe", orNull(item, "recipe")},
           {"suggestedStyle", card.suggestedStyle},
           {"sourceUrl", sourceUrl},
           {"sourceAuthor", card.sourceAuthor},
           {"sourceChannel", base::FirstNonBlank({card.source, "client"})},
           {"notes", notes},
           {"price", opts.price},
           {"imageUrl", imageUrl},
           {"imageSha256", imageSha}};
  if (!sourceRunID.empty()) req["sourceRunId"] = sourceRunID;
  if (!refs.empty()) {
    auto specs = preparePublishRefSpecs(env, ctx, refs, opts.refEncoded);
    if (!specs) return base::Fail(refuse(specs.error().message()));
    if (!specs->empty()) req["refSpecs"] = *specs;
  }
  if (!opts.images.empty()) req["images"] = opts.images;

  // Nothing local has been written up to here, so a failed post leaves the card and the run as
  // they were.
  std::string raw = VTRY(env.site->Send(ctx, "POST", site::paths::kInspirations, &req));
  // The post has been accepted by now, so a reply that is no JSON object is not an error; it reads
  // as an empty one, with a blank id and address.
  Json reply = Json::object();
  if (auto p = base::ParseJSON(raw); p && p->is_object()) reply = *p;
  std::string pid = reply.contains("id") && reply["id"].is_string() ? reply["id"].get<std::string>() : "";
  std::string url = reply.contains("url") && reply["url"].is_string() ? absoluteURL(env, reply["url"].get<std::string>()) : "";

  item["title"] = title;
  item["prompt"] = prompt;
  item["tags"] = tags;
  item["notes"] = notes;
  if (!sourceUrl.empty()) item["sourceUrl"] = sourceUrl;
  item["publishedId"] = pid;
  item["publishedUrl"] = url;
  item["publishedPrice"] = opts.price;
  if (auto saved = env.inspirations.save(item)) item = *saved;  // accepted by the service; kept either way

  // runID is blank here if the run was not found earlier. The run's JSON is rewritten only after
  // the database took the link.
  if (!runID.empty() && !pid.empty() && env.db) {
    if (env.db->UpdateRun(runID, {{"published_inspiration_id", pid}, {"published_inspiration_url", url}})) {
      (void)works::WriteRunJSON(*env.db, runID);
    }
    env.Emit("work_published", Json{{"runId", runID}, {"inspirationId", pid}, {"url", url}, {"price", opts.price}});
  }
  env.Emit("inspirations", Json{{"updated", true}, {"published", true}, {"id", id}});
  env.Emit("balance", Json{{"refresh", true}});
  reply["item"] = item;
  reply["fullUrl"] = url;
  return reply;
}

namespace {

// The record of a service detail answer: under "inspiration", "item" or "data", else the answer.
const Json& detailRecord(const Json& answer) {
  // The result refers into the argument, so the answer must outlive it. An answer such as {"data":
  // {…}} gives the inner object; the first of the three keys that holds an object wins.
  for (const char* k : {"inspiration", "item", "data"}) {
    if (auto it = answer.find(k); it != answer.end() && it->is_object()) return *it;
  }
  return answer;
}

std::string textOf(const Json& o, const char* k) {
  auto it = o.find(k);
  return it != o.end() && it->is_string() ? trimmed(it->get<std::string>()) : std::string();
}

// Whether a community record is the signed-in user's: the service says so, or its author is the
// account's username (letter case aside).
bool ownRecord(const PublishEnv& env, const Json& rec) {
  if (auto it = rec.find("isMine"); it != rec.end() && it->is_boolean() && it->get<bool>()) return true;
  Json acct;
  if (!env.db || !env.db->GetKV("account_user", acct) || !acct.is_object()) return false;
  const std::string user = base::ToLower(textOf(acct, "username"));
  // A blank username has to stop here: textOf gives an empty string for a missing author too, so
  // the two would compare equal and a record without an author would pass as the user's own.
  if (user.empty()) return false;
  for (const char* k : {"author", "authorUsername", "author_username"}) {
    if (base::ToLower(textOf(rec, k)) == user) return true;
  }
  return false;
}

}  // namespace

// An empty optional means the refusal doesn't apply, while a failed detail request or card read is
// returned as an error. price is the fallback for a record that names no usable price. Local
// records are touched only after the ownership check.
base::Result<std::optional<std::string>> adoptOwnPublishedInspiration(const PublishEnv& env, const base::Context& ctx,
                                                                       const std::string& cardID, const base::Error& err,
                                                                       int64_t price) {
  const auto* api = err.As<site::APIError>();
  // A 409 with the code already_published_as_work is about a work, so there is no card to adopt.
  if (!api || api->Status != 409 || trimmed(api->Code) == "already_published_as_work") return std::optional<std::string>();
  auto body = base::ParseJSON(api->Raw);
  if (!body || !body->is_object()) return std::optional<std::string>();
  auto ct = body->find("conflictTarget");
  if (ct == body->end() || !ct->is_object()) return std::optional<std::string>();
  std::string pid;
  if (auto it = ct->find("id"); it != ct->end()) {
    if (it->is_string()) pid = trimmed(it->get<std::string>());
    else if (it->is_number_integer()) pid = std::to_string(it->get<int64_t>());
  }
  if (pid.empty() || !env.LoggedIn() || !libraryReady(env)) return std::optional<std::string>();

  Json answer;
  VTRY(env.site->Do(ctx, "GET", std::string(site::paths::kInspirations) + "/" + netutil::PathEscape(pid), nullptr, &answer));
  const Json& rec = detailRecord(answer);
  if (!rec.is_object() || !ownRecord(env, rec)) return std::optional<std::string>();

  std::string url = absoluteURL(env, base::FirstNonBlank({textOf(*ct, "url"), textOf(rec, "url")}));
  // The service's price wins if it is a whole number from 1 to 20. With 5 passed in, a record
  // saying 8 stores 8 and one saying 0 keeps 5.
  if (auto it = rec.find("price"); it != rec.end() && it->is_number_integer()) {
    if (int64_t p = it->get<int64_t>(); p >= 1 && p <= 20) price = p;
  }
  Json item = VTRY(env.inspirations.read(cardID));
  item["publishedId"] = pid;
  item["publishedUrl"] = url;
  item["publishedPrice"] = price;
  if (auto saved = env.inspirations.save(item)) item = *saved;
  if (std::string runID = trimmed(cardKeys(item).runId); !runID.empty() && env.db && env.db->GetRun(runID)) {
    if (env.db->UpdateRun(runID, {{"published_inspiration_id", pid}, {"published_inspiration_url", url}})) {
      (void)works::WriteRunJSON(*env.db, runID);
    }
    env.Emit("work_published", Json{{"runId", runID}, {"inspirationId", pid}, {"url", url}, {"price", price}});
  }
  env.Emit("inspirations", Json{{"updated", true}, {"published", true}, {"id", cardID}});
  // Callers should test the optional, not the text: the address can be empty when neither the
  // conflict target nor the record has one.
  return std::optional<std::string>(url);
}

// Leaving ids unset means every published card; an empty list means none.
base::Result<Json> syncPublishedInspirations(const PublishEnv& env, const base::Context& ctx,
                                             const std::optional<std::vector<std::string>>& ids) {
  if (!env.LoggedIn()) return base::Fail(site::ErrLoginRequired());
  if (!libraryReady(env)) return base::Fail(notReady());
  std::vector<Json> cards;
  if (ids) {
    // Blank and repeated ids are skipped, as are cards that can't be read or aren't published.
    // None of these count towards total.
    std::set<std::string> seen;
    for (const auto& raw : *ids) {
      std::string id = trimmed(raw);
      if (id.empty() || !seen.insert(id).second) continue;
      auto item = env.inspirations.read(id);
      if (item && !trimmed(cardKeys(*item).publishedId).empty()) cards.push_back(*item);
    }
  } else {
    for (auto& item : VTRY(env.inspirations.list())) {
      if (!trimmed(cardKeys(item).publishedId).empty()) cards.push_back(std::move(item));
    }
  }
  int64_t synced = 0, failed = 0;
  Json errors = nullptr;
  for (const auto& item : cards) {
    // Each card gets its own time limit, so a slow one can't use up the limit of those after it.
    auto [pctx, cancel] = base::WithTimeout(ctx, kPushLimit);
    auto r = syncPublishedInspirationOnline(env, pctx, item);
    cancel();
    // A push that answered false without an error, such as for a card with no prompt text, counts
    // as failed and is reported as "unknown".
    if (r && *r) {
      ++synced;
      continue;
    }
    ++failed;
    // Details are kept for the first 20 failures while the counter goes on: 25 failures give
    // failed 25 and 20 entries. errors stays null when nothing failed.
    if (failed <= 20) {
      if (errors.is_null()) errors = Json::array();
      const CardKeys card = cardKeys(item);
      errors.push_back(Json{{"id", card.id}, {"publishedId", card.publishedId},
                            {"error", r ? std::string("unknown") : r.error().message()}});
    }
  }
  return Json{{"ok", true}, {"total", cards.size()}, {"synced", synced}, {"failed", failed}, {"errors", errors}};
}

}  // namespace velmora::publish
