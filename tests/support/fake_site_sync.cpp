/*
 * Plays the sync service in memory for resources, categories, assets and recipes. Requests enter
 * through handle(), which applies scripted failures, and go on to serve(), which picks the handler
 * by path. Resources, assets and recipes carry a revision, used to detect conflicting writes, and
 * a sequence number, used as the paging cursor; the numbers come from one shared counter.
 * Deletions keep the record with deletedAt set, so a client that pages on learns of them. The
 * "Elsewhere" methods make the changes another device would make.
 */
#include "support/fake_site_sync.h"

#include <algorithm>
#include <vector>

#include "base/ids.h"

namespace velmora::testing {

using nlohmann::json;

namespace {
// The code doubles as the message.
FakeReply err(int status, const std::string& code) {
  return FakeReply::Json(json{{"code", code}, {"message", code}}.dump(), status);
}
}  // namespace

FakeSiteSync::FakeSiteSync(FakeSite& site, std::string username) : site_(site) {
  site_.API("GET", kMe, FakeReply::Json(json{{"id", 7}, {"username", username}}.dump()));
  site_.API("*", std::string(kResources) + "*", [this](const RecordedRequest& r) { return handle(r); });
  site_.API("*", std::string(kCategories) + "*", [this](const RecordedRequest& r) { return handle(r); });
  site_.API("*", std::string(kAssets) + "*", [this](const RecordedRequest& r) { return handle(r); });
  site_.API("*", std::string(kRecipes) + "*", [this](const RecordedRequest& r) { return handle(r); });
}

// The routes capture this, and site_ is a reference that can outlive the object. Registering the
// same patterns again with a fixed 503 keeps late requests from reaching destroyed members.
FakeSiteSync::~FakeSiteSync() {
  for (const char* p : {kResources, kCategories, kAssets, kRecipes}) {
    site_.API("*", std::string(p) + "*", err(503, "gone"));
  }
}

std::optional<json> FakeSiteSync::Item(const std::string& id) {
  std::lock_guard<std::mutex> l(mu_);
  auto it = items_.find(id);
  if (it == items_.end()) return std::nullopt;
  return it->second;
}

// A record counts as live while deletedAt is missing or empty; the handlers use the same test.
std::vector<json> FakeSiteSync::Live() {
  std::lock_guard<std::mutex> l(mu_);
  std::vector<json> out;
  for (const auto& [id, item] : items_) {
    if (item.value("deletedAt", "").empty()) out.push_back(item);
  }
  return out;
}

// Records a change to a resource: the revision goes up by one and the item moves to the end of the
// change order, so clients with an older cursor get it again. The caller holds mu_ and has set
// item["id"].
void FakeSiteSync::touch(json& item) {
  item["revision"] = item.value("revision", int64_t(0)) + 1;
  seq_[item["id"].get<std::string>()] = ++nextSeq_;
}

// Creates, changes or revives a resource without a revision check. A client that still holds
// revision 1 after this raised it to 2 gets 409 on its next PUT with baseRevision 1.
void FakeSiteSync::EditElsewhere(const std::string& id, const std::string& kind, const std::string& name,
                                 const std::string& zh) {
  std::lock_guard<std::mutex> l(mu_);
  json& item = items_[id];
  item["id"] = id;
  item["kind"] = kind;
  item["name"] = name;
  item["definition"] = json{{"zh", zh}, {"en", zh}};
  item["license"] = "个人使用";
  if (!item.contains("examples")) item["examples"] = json::array();
  item["version"] = "1.0.0";
  item["deletedAt"] = "";
  touch(item);
}

// The item stays as a deletion mark that page() still delivers. An unknown id is ignored, but
// deleting twice raises the revision twice.
void FakeSiteSync::DeleteElsewhere(const std::string& id) {
  std::lock_guard<std::mutex> l(mu_);
  auto it = items_.find(id);
  if (it == items_.end()) return;
  it->second["deletedAt"] = "2026-01-01T00:00:00Z";
  touch(it->second);
}

// Gives the item a new place in the change order but leaves its revision alone, so a client
// receives a version it may already have.
void FakeSiteSync::Resend(const std::string& id) {
  std::lock_guard<std::mutex> l(mu_);
  if (items_.count(id)) seq_[id] = ++nextSeq_;
}

// Applies to the resource, asset and recipe lists. It must be at least 1: an empty page would
// report more to come without moving the cursor.
void FakeSiteSync::PageSize(size_t n) {
  std::lock_guard<std::mutex> l(mu_);
  pageSize_ = n;
}

// Rules add up and are tried in the order they were added; a later one for the same path takes
// effect once the earlier one is used up.
void FakeSiteSync::Fail(std::string method, std::string pathPrefix, int status, int times, std::string code) {
  std::lock_guard<std::mutex> l(mu_);
  failures_.push_back({std::move(method), std::move(pathPrefix), std::move(code), status, times});
}

// Unlike Fail(), the request is carried out and only its answer is replaced by a 504, so the
// client cannot tell that its change was stored.
void FakeSiteSync::LoseAnswers(std::string method, std::string pathPrefix, int times) {
  std::lock_guard<std::mutex> l(mu_);
  failures_.push_back(Failure{std::move(method), std::move(pathPrefix), "gateway_timeout", 504, times, true});
}

int FakeSiteSync::Covers() {
  std::lock_guard<std::mutex> l(mu_);
  return covers_;
}

FakeReply FakeSiteSync::handle(const RecordedRequest& r) {
  std::optional<Failure> lost;
  {
    std::lock_guard<std::mutex> l(mu_);
    for (auto& f : failures_) {
      // Spent rules stay in the list and are passed over.
      if (f.times <= 0) continue;
      if (f.method != "*" && f.method != r.method) continue;
      if (r.path.rfind(f.prefix, 0) != 0) continue;
      // One request uses up one rule at most, since the search ends at the first match.
      f.times--;
      if (!f.carriedOut) return err(f.status, f.code);
      // A copy, because failures_ may change once the lock is released.
      lost = f;
      break;
    }
  }
  // Runs after the lock is released, since the handlers behind serve() take mu_ themselves.
  if (lost) {
    (void)serve(r);
    return err(lost->status, lost->code);
  }
  return serve(r);
}

FakeReply FakeSiteSync::serve(const RecordedRequest& r) {
  if (r.path.rfind(kCategories, 0) == 0) return categories(r);
  if (r.path.rfind(kAssets, 0) == 0) return assets(r);
  if (r.path.rfind(kRecipes, 0) == 0) return recipes(r);
  // The exact paths are settled before the rest is read as an id below kResources.
  if (r.path == kCover && r.method == "POST") return cover(r);
  if (r.path == kResources && r.method == "GET") return page(r);
  std::string prefix = std::string(kResources) + "/";
  if (r.path.rfind(prefix, 0) != 0) return err(404, "not_found");
  std::string id = r.path.substr(prefix.size());
  // "/publish" has 8 characters, and the length must exceed that, so an empty id does not count as
  // a publication.
  if (r.method == "POST" && id.size() > 8 && id.compare(id.size() - 8, 8, "/publish") == 0) {
    // A publication of a resource the service holds: a market code and a public link.
    std::string uid = id.substr(0, id.size() - 8);
    std::lock_guard<std::mutex> l(mu_);
    auto it = items_.find(uid);
    if (it == items_.end() || !it->second.value("deletedAt", "").empty()) return err(404, "not_found");
    // A body that does not parse is not an object, so the price falls back to 0 instead of failing
    // the request.
    json body = json::parse(r.body, nullptr, false);
    json pub{{"code", "CS-" + uid.substr(0, 4)}, {"url", "/r/" + uid}, {"price", body.is_object() ? body.value("price", 0) : 0}};
    // Set without touch(): revision and sequence stay as they are, so publishing does not conflict
    // with a pending edit and does not bring the item back to clients already past it.
    it->second["published"] = pub;
    return FakeReply::Json(json{{"published", pub}}.dump());
  }
  if (r.method == "PUT") return put(id, r);
  if (r.method == "DELETE") return del(id, r);
  return err(405, "method_not_allowed");
}

// Creates, updates or revives a resource. The check and the write happen under one lock, so of two
// PUTs with the same baseRevision on a live item only the first succeeds.
FakeReply FakeSiteSync::put(const std::string& id, const RecordedRequest& r) {
  json body = json::parse(r.body, nullptr, false);
  if (!body.is_object()) return err(400, "bad_json");
  std::lock_guard<std::mutex> l(mu_);
  auto it = items_.find(id);
  bool live = it != items_.end() && it->second.value("deletedAt", "").empty();
  int64_t base = body.value("baseRevision", int64_t(0));
  // Only a live item is checked, so a new or deleted id accepts whatever baseRevision is sent. For
  // a live item a missing baseRevision counts as 0 and conflicts, as its revision is at least 1.
  if (live && base != it->second.value("revision", int64_t(0))) {
    // The conflict answer carries the held item, so the client can see what it would overwrite
    // without another request.
    return FakeReply::Json(json{{"code", "revision_conflict"}, {"message", "资源已在别处修改"}, {"current", it->second}}.dump(), 409);
  }
  // Reuses a deleted record if there is one, so its revision goes on: a deletion at revision 3
  // followed by a PUT gives 4.
  json& item = items_[id];
  item["id"] = id;
  // Fields left out of the body keep their held values, and keys outside this list are dropped.
  for (const char* k : {"kind", "name", "definition", "license", "examples", "version"}) {
    if (body.contains(k)) item[k] = body[k];
  }
  item["deletedAt"] = "";
  touch(item);
  return FakeReply::Json(json{{"resource", {{"id", id}, {"revision", item["revision"]}}}}.dump());
}

FakeReply FakeSiteSync::del(const std::string& id, const RecordedRequest& r) {
  std::lock_guard<std::mutex> l(mu_);
  auto it = items_.find(id);
  if (it == items_.end() || !it->second.value("deletedAt", "").empty()) return err(404, "not_found");
  // Text that is not a number reads as 0, which matches no live item, so a DELETE without a usable
  // baseRevision gets 409.
  int64_t base = std::atoll(r.Query("baseRevision").c_str());
  if (base != it->second.value("revision", int64_t(0))) return err(409, "revision_conflict");
  it->second["deletedAt"] = "2026-01-01T00:00:00Z";
  touch(it->second);
  return FakeReply::Json(R"({"ok":true})");
}

// Lists changes after the since cursor, oldest first. With sequences a=1, b=2, c=3 and a page size
// of 2, since=0 gives a and b, hasMore true and nextCursor "2"; since=2 then gives c, hasMore
// false and "3".
FakeReply FakeSiteSync::page(const RecordedRequest& r) {
  std::lock_guard<std::mutex> l(mu_);
  int64_t since = std::atoll(r.Query("since").c_str());
  std::vector<std::pair<int64_t, std::string>> order;
  // seq_ holds only the latest number of an id, so an item changed several times appears once, at
  // its last change. Deleted items are included.
  for (const auto& [id, s] : seq_) {
    if (s > since) order.push_back({s, id});
  }
  std::sort(order.begin(), order.end());
  json items = json::array();
  // Starting from since means an empty page hands the client its own cursor back.
  int64_t last = since;
  for (size_t i = 0; i < order.size() && i < pageSize_; ++i) {
    items.push_back(items_[order[i].second]);
    last = order[i].first;
  }
  bool more = order.size() > pageSize_;
  return FakeReply::Json(json{{"items", items}, {"hasMore", more}, {"nextCursor", std::to_string(last)}}.dump());
}

// Custom categories only; the built-in ones exist just in the GET answer.
std::map<std::string, std::string> FakeSiteSync::Categories() {
  std::lock_guard<std::mutex> l(mu_);
  return categories_;
}

void FakeSiteSync::SetCategory(const std::string& key, const std::string& label) {
  std::lock_guard<std::mutex> l(mu_);
  categories_[key] = label;
}

void FakeSiteSync::RemoveCategory(const std::string& key) {
  std::lock_guard<std::mutex> l(mu_);
  categories_.erase(key);
}

std::optional<json> FakeSiteSync::Asset(const std::string& uid) {
  std::lock_guard<std::mutex> l(mu_);
  auto it = assets_.find(uid);
  if (it == assets_.end()) return std::nullopt;
  return it->second;
}

std::vector<json> FakeSiteSync::LiveAssets() {
  std::lock_guard<std::mutex> l(mu_);
  std::vector<json> out;
  for (const auto& [uid, a] : assets_) {
    if (a.value("deletedAt", "").empty()) out.push_back(a);
  }
  return out;
}

void FakeSiteSync::DeleteAssetElsewhere(const std::string& uid) {
  std::lock_guard<std::mutex> l(mu_);
  auto it = assets_.find(uid);
  if (it == assets_.end()) return;
  it->second["deletedAt"] = "2026-01-01T00:00:00Z";
  it->second["revision"] = it->second.value("revision", int64_t(0)) + 1;
  assetSeq_[uid] = ++nextSeq_;
}

// Categories have no revisions or cursor: GET returns the full set, and a removed one is simply
// absent from it.
FakeReply FakeSiteSync::categories(const RecordedRequest& r) {
  std::lock_guard<std::mutex> l(mu_);
  if (r.method == "GET" && r.path == kCategories) {
    json items = json::array(), custom = json::array();
    for (const char* k : {"character", "prop", "scene", "other"}) items.push_back({{"key", k}, {"label", k}, {"builtin", true}});
    // Custom categories go into both lists, after the built-in ones in items and alone in custom.
    for (const auto& [k, v] : categories_) {
      json c{{"key", k}, {"label", v}, {"builtin", false}};
      items.push_back(c);
      custom.push_back(c);
    }
    return FakeReply::Json(json{{"items", items}, {"custom", custom}}.dump());
  }
  if (r.method == "POST" && r.path == kCategories) {
    json body = json::parse(r.body, nullptr, false);
    if (!body.is_object()) return err(400, "bad_json");
    std::string key = body.value("key", "");
    // A POST with a held key replaces its label, so sending it twice leaves one category.
    categories_[key] = body.value("label", "");
    return FakeReply::Json(json{{"category", {{"key", key}, {"label", categories_[key]}, {"builtin", false}}}}.dump());
  }
  std::string prefix = std::string(kCategories) + "/";
  if (r.method == "DELETE" && r.path.rfind(prefix, 0) == 0) {
    // Only stored categories can be erased, so a built-in key answers 404 unless a custom one was
    // stored under it.
    if (!categories_.erase(r.path.substr(prefix.size()))) return err(404, "not_found");
    return FakeReply::Json(R"({"ok":true})");
  }
  return err(405, "method_not_allowed");
}

// Decodes a base64 image data URL and has the site serve it under /uploads. Returns the path, or
// an empty string when the prefix, the comma or the base64 is wrong; callers turn that into 400
// "bad_image".
std::string FakeSiteSync::storePicture(const std::string& dataUrl, const std::string& stem) {
  auto comma = dataUrl.find(',');
  if (dataUrl.rfind("data:image/", 0) != 0 || comma == std::string::npos) return {};
  std::string bytes;
  if (!base::Base64Decode(dataUrl.substr(comma + 1), &bytes)) return {};
  // Takes the text between "data:" and the semicolon: in "data:image/png;base64,..." the semicolon
  // is at 14, so 9 characters from 5 give "image/png".
  std::string type = dataUrl.substr(5, dataUrl.find(';') - 5);
  // Types other than JPEG get the .png ending but are still registered with their own type.
  std::string path = "/uploads/" + stem + (type == "image/jpeg" ? ".jpg" : ".png");
  site_.AddFile(path, bytes, type);
  return path;
}

// Locks in each branch instead of once at the top, because a PUT stores its picture between two
// separate locked sections.
FakeReply FakeSiteSync::assets(const RecordedRequest& r) {
  if (r.method == "GET" && r.path == kAssets) {
    std::lock_guard<std::mutex> l(mu_);
    int64_t since = std::atoll(r.Query("since").c_str());
    std::vector<std::pair<int64_t, std::string>> order;
    // Assets keep their own sequence map, but paging works as in page().
    for (const auto& [uid, s] : assetSeq_) {
      if (s > since) order.push_back({s, uid});
    }
    std::sort(order.begin(), order.end());
    json items = json::array();
    int64_t last = since;
    for (size_t i = 0; i < order.size() && i < pageSize_; ++i) {
      items.push_back(assets_[order[i].second]);
      last = order[i].first;
    }
    return FakeReply::Json(json{{"items", items}, {"hasMore", order.size() > pageSize_}, {"nextCursor", std::to_string(last)}}.dump());
  }
  std::string prefix = std::string(kAssets) + "/";
  if (r.path.rfind(prefix, 0) != 0) return err(404, "not_found");
  std::string uid = r.path.substr(prefix.size());
  // Unlike resources, assets are deleted without a baseRevision check.
  if (r.method == "DELETE") {
    std::lock_guard<std::mutex> l(mu_);
    auto it = assets_.find(uid);
    if (it == assets_.end() || !it->second.value("deletedAt", "").empty()) return err(404, "not_found");
    it->second["deletedAt"] = "2026-01-01T00:00:00Z";
    it->second["revision"] = it->second.value("revision", int64_t(0)) + 1;
    assetSeq_[uid] = ++nextSeq_;
    return FakeReply::Json(R"({"ok":true})");
  }
  if (r.method != "PUT") return err(405, "method_not_allowed");
  json body = json::parse(r.body, nullptr, false);
  if (!body.is_object()) return err(400, "bad_json");
  std::string picture;
  if (body.contains("dataUrl")) {
    // The number is taken under the lock so that simultaneous uploads get different file names;
    // decoding and storing then run without it. This comes before the revision check, so a PUT
    // that ends in 409 has still used up a number.
    int n;
    {
      std::lock_guard<std::mutex> l(mu_);
      n = ++pictures_;
    }
    picture = storePicture(body.value("dataUrl", ""), "asset-" + std::to_string(n));
    if (picture.empty()) return err(400, "bad_image");
  }
  // The record is looked up only now, so the checks and the write below see the same state.
  std::lock_guard<std::mutex> l(mu_);
  auto it = assets_.find(uid);
  bool live = it != assets_.end() && it->second.value("deletedAt", "").empty();
  // A new or revived asset must bring a picture, while an update of a live one may leave it out
  // and keeps its imageUrl.
  if (!live && picture.empty()) return err(400, "picture_required");
  // The check applies only when baseRevision is sent; without it the update overwrites the held
  // version.
  if (live && body.contains("baseRevision") && body["baseRevision"] != it->second.value("revision", int64_t(0))) {
    return err(409, "revision_conflict");
  }
  json& a = assets_[uid];
  a["uid"] = uid;
  for (const char* k : {"localId", "cat", "name", "nameEn", "tags"}) {
    if (body.contains(k)) a[k] = body[k];
  }
  if (!picture.empty()) a["imageUrl"] = picture;
  a["deletedAt"] = "";
  // Counts on from a deleted record's revision, so a revived asset is newer than its deletion.
  a["revision"] = a.value("revision", int64_t(0)) + 1;
  assetSeq_[uid] = ++nextSeq_;
  return FakeReply::Json(json{{"uid", uid}, {"revision", a["revision"]}, {"item", {{"uid", uid}, {"revision", a["revision"]}}}}.dump());
}

std::optional<json> FakeSiteSync::Recipe(const std::string& id) {
  std::lock_guard<std::mutex> l(mu_);
  auto it = recipes_.find(id);
  if (it == recipes_.end()) return std::nullopt;
  return it->second;
}

std::vector<json> FakeSiteSync::LiveRecipes() {
  std::lock_guard<std::mutex> l(mu_);
  std::vector<json> out;
  for (const auto& [id, r] : recipes_) {
    if (r.value("deletedAt", "").empty()) out.push_back(r);
  }
  return out;
}

// Holds mu_ for the whole request, so looking up, checking and writing a recipe are one step.
FakeReply FakeSiteSync::recipes(const RecordedRequest& r) {
  std::lock_guard<std::mutex> l(mu_);
  if (r.method == "GET" && r.path == kRecipes) {
    int64_t since = std::atoll(r.Query("since").c_str());
    std::vector<std::pair<int64_t, std::string>> order;
    for (const auto& [id, s] : recipeSeq_) {
      if (s > since) order.push_back({s, id});
    }
    std::sort(order.begin(), order.end());
    json items = json::array();
    int64_t last = since;
    for (size_t i = 0; i < order.size() && i < pageSize_; ++i) {
      items.push_back(recipes_[order[i].second]);
      last = order[i].first;
    }
    return FakeReply::Json(json{{"items", items}, {"hasMore", order.size() > pageSize_}, {"nextCursor", std::to_string(last)}}.dump());
  }
  std::string prefix = std::string(kRecipes) + "/";
  if (r.path.rfind(prefix, 0) != 0) return err(404, "not_found");
  std::string id = r.path.substr(prefix.size());
  auto it = recipes_.find(id);
  bool live = it != recipes_.end() && it->second.value("deletedAt", "").empty();
  if (r.method == "DELETE") {
    // Past this line the iterator is valid, as live is true only for a record that was found.
    if (!live) return err(404, "not_found");
    it->second["deletedAt"] = "2026-01-01T00:00:00Z";
    it->second["revision"] = it->second.value("revision", int64_t(0)) + 1;
    recipeSeq_[id] = ++nextSeq_;
    return FakeReply::Json(R"({"ok":true})");
  }
  if (r.method != "PUT") return err(405, "method_not_allowed");
  json body = json::parse(r.body, nullptr, false);
  if (!body.is_object()) return err(400, "bad_json");
  // As with resources, only live recipes are checked, a missing baseRevision counts as 0, and the
  // 409 answer carries the held recipe.
  if (live && body.value("baseRevision", int64_t(0)) != it->second.value("revision", int64_t(0))) {
    return FakeReply::Json(json{{"code", "revision_conflict"}, {"message", "配方已在别处修改"}, {"current", it->second}}.dump(), 409);
  }
  json& rec = recipes_[id];
  // Recipes have no fixed field list: what the body holds is stored, except baseRevision, which
  // only serves the check. Fields not sent keep their held values.
  for (auto& [k, v] : body.items()) {
    if (k != "baseRevision") rec[k] = v;
  }
  // Set after the copy, so the id from the path and the live state win over values in the body.
  rec["id"] = id;
  rec["deletedAt"] = "";
  rec["revision"] = rec.value("revision", int64_t(0)) + 1;
  recipeSeq_[id] = ++nextSeq_;
  return FakeReply::Json(json{{"recipe", rec}}.dump());
}

// Stores a cover picture; the same number names the file and the uid, so the first upload is
// "cover-1" and "c1".
FakeReply FakeSiteSync::cover(const RecordedRequest& r) {
  json body = json::parse(r.body, nullptr, false);
  int n;
  {
    std::lock_guard<std::mutex> l(mu_);
    // Counted before the picture is examined, so Covers() includes uploads answered with
    // "bad_image".
    n = ++covers_;
  }
  // A body that is not an object is passed on as an empty data URL, which storePicture() rejects.
  std::string path = storePicture(body.is_object() ? body.value("dataUrl", "") : "", "cover-" + std::to_string(n));
  if (path.empty()) return err(400, "bad_image");
  return FakeReply::Json(json{{"uid", "c" + std::to_string(n)}, {"item", {{"uid", "c" + std::to_string(n)}, {"imageUrl", path}}}}.dump());
}

}  // namespace velmora::testing
