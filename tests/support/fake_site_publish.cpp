/*
 * Plays the publishing service in memory: handlers installed by the constructor turn requests into
 * works, cards and task links, and the setters and getters let a test script and inspect them.
 * Handlers and test calls meet in the same members, so both sides lock mu_. Publication handlers
 * count the arrival first, wait out the delay without the lock, then apply scripted faults before
 * they store anything. A work that carries a request id also becomes visible to the task lookup.
 */
#include "support/fake_site_publish.h"

#include <thread>

namespace velmora::testing {

using base::Json;

FakeSitePublish::FakeSitePublish(FakeSite& site) : site_(site) {
  site_.API("POST", kGenerations, [this](const RecordedRequest& r) {
    std::chrono::milliseconds delay;
    {
      std::lock_guard<std::mutex> l(mu_);
      // Counted before the delay, so a test can wait for Started() to rise and act while the
      // answer is still pending.
      ++started_;
      delay = delay_;
    }
    // Sleeping outside the lock lets other handlers, setters and getters run during the delay.
    if (delay.count() > 0) std::this_thread::sleep_for(delay);
    auto body = base::ParseJSON(r.body);
    std::lock_guard<std::mutex> l(mu_);
    // Faults return before seen_ and works_ change, so a refused or failed publication leaves no
    // work and does not count as a repeat. Refusals are used up first: after RefuseNext(1, ...)
    // and FailNext(1), the first work gets 409, the second 500 and the third is accepted.
    if (refuse_ > 0) {
      --refuse_;
      return FakeReply::Json(R"({"code":")" + refuseCode_ + R"(","message":"duplicate"})", 409);
    }
    if (fail_ > 0) {
      --fail_;
      return FakeReply::Json(R"({"code":"internal","message":"发布服务暂时不可用"})", 500);
    }
    Json b = body ? *body : Json::object();
    std::string key = b.value("externalRunId", std::string());
    // Counts accepted publications by run id. Bodies without externalRunId share the empty key.
    ++seen_[key];
    works_.push_back(b);
    // nextId_ also numbers the cards, so a work followed by a card gives "w1" and "i2".
    std::string id = "w" + std::to_string(nextId_++);
    // Like the service, the task lookup knows a publication by the request id it carried.
    if (std::string req = b.value("requestId", std::string()); !req.empty()) taskWorks_[req] = id;
    Json reply = idsOnly_ ? Json{{"workIds", {id}}} : Json{{"workId", id}, {"url", "https://site.example/works/" + id}};
    return FakeReply::Json(base::Marshal(reply));
  });
  site_.API("POST", kResolve, [this](const RecordedRequest& r) {
    auto body = base::ParseJSON(r.body);
    std::lock_guard<std::mutex> l(mu_);
    Json b = body ? *body : Json::object();
    bodies_[kResolve].push_back(b);
    Json results = Json::array();
    // Without a hashes array the answer is an empty results list, not an error.
    if (b["hashes"].is_array()) {
      for (const auto& h : b["hashes"]) {
        // The lookup goes by rawSha256, the digest given to KnowMedia, while the answer is
        // labelled with sha256 so the caller can pair it with its request entry.
        auto it = media_.find(h.value("rawSha256", std::string()));
        if (it == media_.end()) {
          results.push_back(Json{{"sha256", h.value("sha256", std::string())}, {"matched", false}});
        } else {
          results.push_back(Json{{"sha256", h.value("sha256", std::string())}, {"matched", true}, {"mediaId", it->second.first},
                                 {"url", it->second.second}, {"matchedSha256", "m-" + h.value("sha256", std::string())}});
        }
      }
    }
    return FakeReply::Json(base::Marshal(Json{{"results", results}}));
  });
  // One pattern takes both the card publication at the bare path and the updates below it; r.path
  // tells them apart.
  site_.API("POST", std::string(kInspirations) + "*", [this](const RecordedRequest& r) {
    auto body = base::ParseJSON(r.body);
    if (r.path == kInspirations) {
      std::chrono::milliseconds delay;
      {
        std::lock_guard<std::mutex> l(mu_);
        ++cardsStarted_;
        delay = delay_;
      }
      if (delay.count() > 0) std::this_thread::sleep_for(delay);
    }
    std::lock_guard<std::mutex> l(mu_);
    Json b = body ? *body : Json::object();
    bodies_[r.path].push_back(b);
    // Updates are recorded and acknowledged only. The held card keeps its first body, so a later
    // GET still shows the published title and price.
    if (r.path != kInspirations) return FakeReply::Json(R"({"ok":true})");
    // The refusal count is shared with work publications: RefuseNext(2, ...) can be spent on one
    // work and one card.
    if (refuse_ > 0) {
      --refuse_;
      return FakeReply::Json(R"({"code":")" + refuseCode_ + R"(","message":"duplicate"})", 409);
    }
    if (dedup_) {
      auto same = [&](const Card& c, const char* key) {
        // An empty or missing value never matches, so cards without a source address are not taken
        // for repeats of one another.
        std::string v = b.value(key, std::string());
        return !v.empty() && c.body.value(key, std::string()) == v;
      };
      for (const auto& c : cards_) {
        // Held cards are compared in arrival order and the first match is named as the conflict.
        // Within one card the source address wins over the picture digest when both are equal.
        const char* code = same(c, "sourceUrl") ? "duplicate_source_url" : same(c, "imageSha256") ? "duplicate_inspiration" : nullptr;
        if (!code) continue;
        Json refusal{{"code", code}, {"message", "社区已有相同灵感"},
                     {"conflictTarget", {{"kind", "inspiration"}, {"id", c.id}, {"url", "/inspirations/" + c.id}}}};
        return FakeReply::Json(base::Marshal(refusal), 409);
      }
    }
    std::string id = "i" + std::to_string(nextId_++);
    std::string auth = r.Header("Authorization");
    // The owner is the token after the seven characters of "Bearer "; other authorization forms
    // leave it empty. The GET route derives the viewer in the same way, so the two can be
    // compared.
    cards_.push_back(Card{id, auth.rfind("Bearer ", 0) == 0 ? auth.substr(7) : std::string(), b});
    return FakeReply::Json(base::Marshal(Json{{"id", id}, {"url", "/inspirations/" + id}}));
  });
  site_.API("GET", std::string(kInspirations) + "/*", [this](const RecordedRequest& r) {
    std::lock_guard<std::mutex> l(mu_);
    // The extra one skips the slash after the base path: "/api/inspirations/i3" gives "i3".
    std::string id = r.path.substr(std::string(kInspirations).size() + 1);
    std::string auth = r.Header("Authorization");
    std::string viewer = auth.rfind("Bearer ", 0) == 0 ? auth.substr(7) : std::string();
    for (const auto& c : cards_) {
      if (c.id != id) continue;
      auto a = authors_.find(c.owner);
      // A viewer without a token is never the owner, even of a card whose own owner is empty.
      Json rec{{"id", c.id},
               {"title", c.body.value("title", std::string())},
               {"price", c.body.value("price", 0)},
               {"author", a == authors_.end() ? std::string() : a->second},
               {"isMine", !viewer.empty() && viewer == c.owner}};
      return FakeReply::Json(base::Marshal(Json{{"inspiration", rec}}));
    }
    return FakeReply::Json(R"({"code":"not_found","message":"灵感不存在"})", 404);
  });
  site_.API("GET", kTasks, [this](const RecordedRequest& r) {
    std::lock_guard<std::mutex> l(mu_);
    // The task id is tried before the request id. Empty values are skipped, so an absent parameter
    // cannot match an entry.
    for (const auto& k : {r.Query("id"), r.Query("requestId")}) {
      if (auto it = taskWorks_.find(k); !k.empty() && it != taskWorks_.end()) {
        return FakeReply::Json(base::Marshal(Json{{"id", k}, {"workId", it->second}, {"genId", "gen-" + k}}));
      }
    }
    // An unknown task is reported as done without a workId, so the caller learns that no work is
    // linked to it.
    return FakeReply::Json(R"({"status":"done"})");
  });
}

void FakeSitePublish::SetPublishDelay(std::chrono::milliseconds d) {
  std::lock_guard<std::mutex> l(mu_);
  delay_ = d;
}

void FakeSitePublish::RefuseNext(int n, std::string code) {
  std::lock_guard<std::mutex> l(mu_);
  refuse_ = n;
  refuseCode_ = std::move(code);
}

void FakeSitePublish::FailNext(int n) {
  std::lock_guard<std::mutex> l(mu_);
  fail_ = n;
}

void FakeSitePublish::IdsOnly(bool on) {
  std::lock_guard<std::mutex> l(mu_);
  idsOnly_ = on;
}

void FakeSitePublish::DedupCards(bool on) {
  std::lock_guard<std::mutex> l(mu_);
  dedup_ = on;
}

void FakeSitePublish::Author(std::string token, std::string username) {
  std::lock_guard<std::mutex> l(mu_);
  authors_[std::move(token)] = std::move(username);
}

int FakeSitePublish::CardsStarted() const {
  std::lock_guard<std::mutex> l(mu_);
  return cardsStarted_;
}

std::vector<Json> FakeSitePublish::Cards() const {
  std::lock_guard<std::mutex> l(mu_);
  std::vector<Json> out;
  for (const auto& c : cards_) out.push_back(c.body);
  return out;
}

void FakeSitePublish::KnowMedia(std::string rawSha256, std::string mediaId, std::string url) {
  std::lock_guard<std::mutex> l(mu_);
  media_[std::move(rawSha256)] = {std::move(mediaId), std::move(url)};
}

// Writes to the map that accepted publications fill from requestId, so a later entry for the same
// id replaces the earlier one.
void FakeSitePublish::TaskWork(std::string id, std::string workID) {
  std::lock_guard<std::mutex> l(mu_);
  taskWorks_[std::move(id)] = std::move(workID);
}

std::vector<Json> FakeSitePublish::Works() const {
  std::lock_guard<std::mutex> l(mu_);
  return works_;
}

// Work publications are not kept in bodies_; for kGenerations this returns an empty list and
// Works() has the bodies.
std::vector<Json> FakeSitePublish::Bodies(const std::string& path) const {
  std::lock_guard<std::mutex> l(mu_);
  auto it = bodies_.find(path);
  return it == bodies_.end() ? std::vector<Json>{} : it->second;
}

// Run ids come out in key order, each once, however often they were repeated.
std::vector<std::string> FakeSitePublish::Repeated() const {
  std::lock_guard<std::mutex> l(mu_);
  std::vector<std::string> out;
  for (const auto& [k, n] : seen_) {
    if (n > 1) out.push_back(k);
  }
  return out;
}

int FakeSitePublish::Started() const {
  std::lock_guard<std::mutex> l(mu_);
  return started_;
}

}  // namespace velmora::testing
