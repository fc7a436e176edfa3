// The resource side of the fake web service: the community list, the catalog boot surface, the
// official catalog file, the daily ranking and the unlock routes, each scriptable with an answer
// (JSON text), a status or a delay. Built on FakeSite; requests are recorded by its server.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <string>

#include "support/fake_site.h"

namespace velmora::testing {

class FakeSiteResources {
 public:
  // Paths the service answers here.
  static constexpr const char* kCommunity = "/api/v1/community/resources";
  static constexpr const char* kBoot = "/api/boot";
  static constexpr const char* kCatalogFile = "/data/catalog.json";
  static constexpr const char* kRanking = "/api/v1/resources/ranking";
  static constexpr const char* kUnlocks = "/api/unlocks";

  FakeSiteResources();

  FakeSite& site() { return site_; }
  std::string URL() { return site_.URL(); }
  size_t Count(std::string_view path) { return site_.http().Count(path); }

  // Each slot answers 200 with its body until told otherwise; a status of 400 or more answers
  // {"code":"...","message":"..."} with that status. Unset slots answer 404.
  void Community(std::string body, int status = 200, std::chrono::milliseconds delay = {});
  void Boot(std::string body, int status = 200, std::chrono::milliseconds delay = {});
  void CatalogFile(std::string body, int status = 200);
  // kind "style" or "layout" (the query value the client sends).
  void Ranking(const std::string& kind, std::string body, int status = 200, std::chrono::milliseconds delay = {});
  // POST /api/v1/community/resources/{code}/unlock (needs the token).
  void Unlock(const std::string& code, std::string body, int status = 200);
  // POST /api/unlocks (needs the token).
  void UnlocksFallback(std::string body, int status = 200);

 private:
  struct Slot {
    bool set = false;
    std::string body;
    int status = 200;
    std::chrono::milliseconds delay{0};
  };
  FakeReply reply(const Slot& s) const;
  Slot get(const std::string& key) const;
  void put(const std::string& key, Slot s);

  // The scripted answers outlive the server that reads them (members go in reverse order).
  mutable std::mutex mu_;
  std::map<std::string, Slot> slots_;
  FakeSite site_;
};

}  // namespace velmora::testing
