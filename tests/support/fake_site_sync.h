// The private resource library of the fake web service, as the resource sync sees it: styles
// and layouts with revisions (a write must name the revision it is based on, else 409) and
// their publication on the market (POST .../{id}/publish), soft
// deletions, a change feed paged by cursor, cover uploads served back as files; the studio's
// asset categories; library assets with revisions, pictures and a feed of their own; and
// scripted failures for a number of requests. Built on FakeSite; the current user is `username`.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "support/fake_site.h"

namespace velmora::testing {

class FakeSiteSync {
 public:
  static constexpr const char* kResources = "/api/v1/me/resources";
  static constexpr const char* kCover = "/api/v1/me/resources/cover";
  static constexpr const char* kMe = "/api/auth/me";
  static constexpr const char* kCategories = "/api/studio/asset-categories";
  static constexpr const char* kAssets = "/api/library/assets";
  static constexpr const char* kRecipes = "/api/v1/me/recipes";

  explicit FakeSiteSync(FakeSite& site, std::string username = "lin");
  // The site may outlive this library: its routes then answer 503 without touching it.
  ~FakeSiteSync();

  // One stored item as the change feed gives it (id, kind, name, definition, license, examples,
  // version, revision, deletedAt, published); nullopt when unknown.
  std::optional<nlohmann::json> Item(const std::string& id);
  // Items that are not deleted.
  std::vector<nlohmann::json> Live();
  // An edit made elsewhere: stores the item with the next revision and a new feed position.
  void EditElsewhere(const std::string& id, const std::string& kind, const std::string& name,
                     const std::string& zh);
  void DeleteElsewhere(const std::string& id);
  // Puts the item at the end of the feed again without changing it (same revision).
  void Resend(const std::string& id);
  // Items per page of the feed (default 100, as asked).
  void PageSize(size_t n);
  // The next `times` requests whose method matches (or "*") and whose path starts with
  // pathPrefix answer status with {"code": code}.
  void Fail(std::string method, std::string pathPrefix, int status, int times, std::string code = "failed");
  // The next `times` matching requests are carried out, but their answer is lost on the way back
  // (a 504 from a gateway instead).
  void LoseAnswers(std::string method, std::string pathPrefix, int times);
  // Cover uploads received so far.
  int Covers();

  // Custom categories (key -> label) and library assets as stored (uid, localId, cat, name,
  // nameEn, tags, revision, deletedAt, imageUrl).
  std::map<std::string, std::string> Categories();
  void SetCategory(const std::string& key, const std::string& label);
  void RemoveCategory(const std::string& key);
  std::optional<nlohmann::json> Asset(const std::string& uid);
  std::vector<nlohmann::json> LiveAssets();
  void DeleteAssetElsewhere(const std::string& uid);
  // Recipes as stored (the wire record: id, name, styleIds, ..., revision, deletedAt).
  std::optional<nlohmann::json> Recipe(const std::string& id);
  std::vector<nlohmann::json> LiveRecipes();

 private:
  FakeReply handle(const RecordedRequest& r);
  FakeReply serve(const RecordedRequest& r);
  FakeReply put(const std::string& id, const RecordedRequest& r);
  FakeReply del(const std::string& id, const RecordedRequest& r);
  FakeReply page(const RecordedRequest& r);
  FakeReply cover(const RecordedRequest& r);
  FakeReply categories(const RecordedRequest& r);
  FakeReply assets(const RecordedRequest& r);
  FakeReply recipes(const RecordedRequest& r);
  std::string storePicture(const std::string& dataUrl, const std::string& stem);
  void touch(nlohmann::json& item);

  struct Failure {
    std::string method, prefix, code;
    int status = 500, times = 0;
    bool carriedOut = false;
  };
  FakeSite& site_;
  std::mutex mu_;
  std::map<std::string, nlohmann::json> items_;
  std::map<std::string, int64_t> seq_;  // id -> feed position
  int64_t nextSeq_ = 0;
  size_t pageSize_ = 100;
  int covers_ = 0;
  std::vector<Failure> failures_;
  std::map<std::string, std::string> categories_;
  std::map<std::string, nlohmann::json> assets_;
  std::map<std::string, int64_t> assetSeq_;
  int pictures_ = 0;
  std::map<std::string, nlohmann::json> recipes_;
  std::map<std::string, int64_t> recipeSeq_;
};

}  // namespace velmora::testing
