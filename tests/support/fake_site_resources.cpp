/*
 * Serves resource answers from named slots that a test fills. A route turns its request into a
 * slot key, get() copies the slot out under mu_, and reply() builds the answer from the copy
 * without the lock. Ranking and unlock keys carry the kind or code, so their answers are scripted
 * separately. Routes on http() are public, those added through API() need the token.
 */
#include "support/fake_site_resources.h"

namespace velmora::testing {

FakeSiteResources::FakeSiteResources() {
  auto& http = site_.http();
  // The list, the boot surface, the catalog file and the ranking are public; the service reads a
  // token on the list when one is sent.
  http.Handle("GET", kCommunity, [this](const RecordedRequest&) { return reply(get("community")); });
  http.Handle("GET", kBoot, [this](const RecordedRequest& r) {
    // Other surfaces answer 404 even when the boot slot is set.
    if (r.Query("surface") != "catalog") return FakeReply::Json(R"({"code":"not_found"})", 404);
    return reply(get("boot"));
  });
  http.Handle("GET", kCatalogFile, [this](const RecordedRequest&) { return reply(get("catalog")); });
  http.Handle("GET", kRanking, [this](const RecordedRequest& r) { return reply(get("ranking:" + r.Query("kind"))); });
  site_.API("POST", std::string(kCommunity) + "/*", [this](const RecordedRequest& r) {
    std::string rest = r.path.substr(std::string(kCommunity).size() + 1);
    const std::string suffix = "/unlock";
    // The rest must end in "/unlock" and have something before it: "AB12/unlock" reads slot
    // "unlock:AB12", while "/unlock" alone, with an empty code, is refused.
    if (rest.size() <= suffix.size() || rest.compare(rest.size() - suffix.size(), suffix.size(), suffix) != 0) {
      return FakeReply::Json(R"({"code":"not_found"})", 404);
    }
    return reply(get("unlock:" + rest.substr(0, rest.size() - suffix.size())));
  });
  site_.API("POST", kUnlocks, [this](const RecordedRequest&) { return reply(get("unlocks")); });
}

// An error status with an empty body gets a default JSON error; a body given by the test is sent
// as it is, whatever the status. An unset slot answers 404 without delay.
FakeReply FakeSiteResources::reply(const Slot& s) const {
  if (!s.set) {
    FakeReply r = FakeReply::Json(R"({"code":"not_found","message":"not found"})", 404);
    return r;
  }
  FakeReply r = s.status >= 400 && s.body.empty()
                    ? FakeReply::Json(R"({"code":"unavailable","message":"service busy"})", s.status)
                    : FakeReply::Json(s.body, s.status);
  r.delay = s.delay;
  return r;
}

// Returns a copy, so a test may replace the slot while an answer is being built from the old one.
FakeSiteResources::Slot FakeSiteResources::get(const std::string& key) const {
  std::lock_guard<std::mutex> l(mu_);
  auto f = slots_.find(key);
  return f == slots_.end() ? Slot{} : f->second;
}

// Replaces the whole slot, so a status or delay from an earlier call does not linger.
void FakeSiteResources::put(const std::string& key, Slot s) {
  std::lock_guard<std::mutex> l(mu_);
  s.set = true;
  slots_[key] = std::move(s);
}

void FakeSiteResources::Community(std::string body, int status, std::chrono::milliseconds delay) {
  put("community", {true, std::move(body), status, delay});
}
void FakeSiteResources::Boot(std::string body, int status, std::chrono::milliseconds delay) {
  put("boot", {true, std::move(body), status, delay});
}
void FakeSiteResources::CatalogFile(std::string body, int status) { put("catalog", {true, std::move(body), status, {}}); }
void FakeSiteResources::Ranking(const std::string& kind, std::string body, int status,
                                std::chrono::milliseconds delay) {
  put("ranking:" + kind, {true, std::move(body), status, delay});
}
void FakeSiteResources::Unlock(const std::string& code, std::string body, int status) {
  put("unlock:" + code, {true, std::move(body), status, {}});
}
void FakeSiteResources::UnlocksFallback(std::string body, int status) {
  put("unlocks", {true, std::move(body), status, {}});
}

}  // namespace velmora::testing
