#include "support/fake_site_sync.h"

#include <algorithm>
#include <vector>

#include "base/ids.h"

namespace velmora::testing {

using nlohmann::json;

namespace {
FakeReply err(int status, const std::string& code) {
  return FakeReply::Json(json{{"code", code}, {"message", code}}.dump(), status);
}
}  // namespace

FakeSiteSync::FakeSiteSync(FakeSite& site, std::string username) : site_(site) {
  site_.API("GET", kMe, FakeReply::Json(json{{"id", 7}, {"username", username}}.dump()));
  site_.API("*", std::string(kResources) + "*", [this](const RecordedRequest& r) { return handle(r); });
}

std::optional<json> FakeSiteSync::Item(const std::string& id) {
  std::lock_guard<std::mutex> l(mu_);
  auto it = items_.find(id);
  if (it == items_.end()) return std::nullopt;
  return it->second;
}

std::vector<json> FakeSiteSync::Live() {
  std::lock_guard<std::mutex> l(mu_);
  std::vector<json> out;
  for (const auto& [id, item] : items_) {
    if (item.value("deletedAt", "").empty()) out.push_back(item);
  }
  return out;
}

void FakeSiteSync::touch(json& item) {
  item["revision"] = item.value("revision", int64_t(0)) + 1;
  seq_[item["id"].get<std::string>()] = ++nextSeq_;
}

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

void FakeSiteSync::DeleteElsewhere(const std::string& id) {
  std::lock_guard<std::mutex> l(mu_);
  auto it = items_.find(id);
  if (it == items_.end()) return;
  it->second["deletedAt"] = "2026-01-01T00:00:00Z";
  touch(it->second);
}

void FakeSiteSync::Resend(const std::string& id) {
  std::lock_guard<std::mutex> l(mu_);
  if (items_.count(id)) seq_[id] = ++nextSeq_;
}

void FakeSiteSync::PageSize(size_t n) {
  std::lock_guard<std::mutex> l(mu_);
  pageSize_ = n;
}

void FakeSiteSync::Fail(std::string method, std::string pathPrefix, int status, int times, std::string code) {
  std::lock_guard<std::mutex> l(mu_);
  failures_.push_back({std::move(method), std::move(pathPrefix), std::move(code), status, times});
}

int FakeSiteSync::Covers() {
  std::lock_guard<std::mutex> l(mu_);
  return covers_;
}

FakeReply FakeSiteSync::handle(const RecordedRequest& r) {
  {
    std::lock_guard<std::mutex> l(mu_);
    for (auto& f : failures_) {
      if (f.times <= 0) continue;
      if (f.method != "*" && f.method != r.method) continue;
      if (r.path.rfind(f.prefix, 0) != 0) continue;
      f.times--;
      return err(f.status, f.code);
    }
  }
  if (r.path == kCover && r.method == "POST") return cover(r);
  if (r.path == kResources && r.method == "GET") return page(r);
  std::string prefix = std::string(kResources) + "/";
  if (r.path.rfind(prefix, 0) != 0) return err(404, "not_found");
  std::string id = r.path.substr(prefix.size());
  if (r.method == "PUT") return put(id, r);
  if (r.method == "DELETE") return del(id, r);
  return err(405, "method_not_allowed");
}

FakeReply FakeSiteSync::put(const std::string& id, const RecordedRequest& r) {
  json body = json::parse(r.body, nullptr, false);
  if (!body.is_object()) return err(400, "bad_json");
  std::lock_guard<std::mutex> l(mu_);
  auto it = items_.find(id);
  bool live = it != items_.end() && it->second.value("deletedAt", "").empty();
  int64_t base = body.value("baseRevision", int64_t(0));
  if (live && base != it->second.value("revision", int64_t(0))) {
    return FakeReply::Json(json{{"code", "revision_conflict"}, {"message", "资源已在别处修改"}, {"current", it->second}}.dump(), 409);
  }
  json& item = items_[id];
  item["id"] = id;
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
  int64_t base = std::atoll(r.Query("baseRevision").c_str());
  if (base != it->second.value("revision", int64_t(0))) return err(409, "revision_conflict");
  it->second["deletedAt"] = "2026-01-01T00:00:00Z";
  touch(it->second);
  return FakeReply::Json(R"({"ok":true})");
}

FakeReply FakeSiteSync::page(const RecordedRequest& r) {
  std::lock_guard<std::mutex> l(mu_);
  int64_t since = std::atoll(r.Query("since").c_str());
  std::vector<std::pair<int64_t, std::string>> order;
  for (const auto& [id, s] : seq_) {
    if (s > since) order.push_back({s, id});
  }
  std::sort(order.begin(), order.end());
  json items = json::array();
  int64_t last = since;
  for (size_t i = 0; i < order.size() && i < pageSize_; ++i) {
    items.push_back(items_[order[i].second]);
    last = order[i].first;
  }
  bool more = order.size() > pageSize_;
  return FakeReply::Json(json{{"items", items}, {"hasMore", more}, {"nextCursor", std::to_string(last)}}.dump());
}

FakeReply FakeSiteSync::cover(const RecordedRequest& r) {
  json body = json::parse(r.body, nullptr, false);
  std::string dataUrl = body.is_object() ? body.value("dataUrl", "") : "";
  auto comma = dataUrl.find(',');
  if (dataUrl.rfind("data:image/", 0) != 0 || comma == std::string::npos) return err(400, "bad_image");
  int n;
  {
    std::lock_guard<std::mutex> l(mu_);
    n = ++covers_;
  }
  std::string bytes;
  if (!base::Base64Decode(dataUrl.substr(comma + 1), &bytes)) return err(400, "bad_image");
  std::string type = dataUrl.substr(5, dataUrl.find(';') - 5);
  std::string path = "/uploads/cover-" + std::to_string(n) + (type == "image/jpeg" ? ".jpg" : ".png");
  site_.AddFile(path, bytes, type);
  return FakeReply::Json(json{{"uid", "c" + std::to_string(n)}, {"item", {{"uid", "c" + std::to_string(n)}, {"imageUrl", path}}}}.dump());
}

}  // namespace velmora::testing
