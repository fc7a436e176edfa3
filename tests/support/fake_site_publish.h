// The community publishing side of the fake web service, on top of FakeSite: work publication
// (POST /api/v1/me/generations, remembered by externalRunId), media resolution of reference
// digests, inspiration cards with their updates and price changes, and the task lookup that
// finds works the service made itself. Answers can be delayed or scripted to refuse (409 codes).
// With DedupCards on, cards behave as the service's do: a repeat of a held card is refused with
// 409 and the held card as `conflictTarget`, and GET /api/inspirations/<id> shows a held card,
// with `isMine` for the token that published it.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/json.h"
#include "support/fake_site.h"

namespace velmora::testing {

class FakeSitePublish {
 public:
  static constexpr const char* kGenerations = "/api/v1/me/generations";
  static constexpr const char* kResolve = "/api/media/resolve-refs";
  static constexpr const char* kInspirations = "/api/inspirations";
  static constexpr const char* kTasks = "/api/studio/tasks";

  // Installs the routes on site (which must outlive this object).
  explicit FakeSitePublish(FakeSite& site);

  // Work and card publications wait this long before they answer (for kills in the middle).
  void SetPublishDelay(std::chrono::milliseconds d);
  // The next n work or card publications answer 409 with this code.
  void RefuseNext(int n, std::string code);
  // The next n work publications answer 500.
  void FailNext(int n);
  // Work replies leave out "url" and give the id only in "workIds".
  void IdsOnly(bool on);
  // A card that repeats a held card's source address or picture digest is refused:
  // "duplicate_source_url" / "duplicate_inspiration".
  void DedupCards(bool on);
  // The author shown for cards published with this token (empty: none).
  void Author(std::string token, std::string username);
  // Raw SHA-256 digests that the service already holds (resolve answers matched for them).
  void KnowMedia(std::string rawSha256, std::string mediaId, std::string url);
  // A task id (or request id) the service made a work from.
  void TaskWork(std::string taskOrRequestID, std::string workID);

  // Every accepted work publication body, in arrival order.
  std::vector<base::Json> Works() const;
  // Bodies by path: card publications, resolve requests, updates ("/api/inspirations/<id>/update").
  std::vector<base::Json> Bodies(const std::string& path) const;
  // externalRunIds that reached the service more than once.
  std::vector<std::string> Repeated() const;
  int Started() const;  // work publications received (also those still waiting)
  int CardsStarted() const;  // card publications received (also those still waiting)
  // Cards held (accepted publications), in arrival order.
  std::vector<base::Json> Cards() const;

 private:
  FakeSite& site_;
  mutable std::mutex mu_;
  std::chrono::milliseconds delay_{0};
  int refuse_ = 0, fail_ = 0, started_ = 0, nextId_ = 1;
  std::string refuseCode_;
  bool idsOnly_ = false, dedup_ = false;
  int cardsStarted_ = 0;
  struct Card {
    std::string id, owner;  // owner: the publishing token
    base::Json body;
  };
  std::vector<Card> cards_;
  std::map<std::string, std::string> authors_;
  std::map<std::string, std::pair<std::string, std::string>> media_;
  std::map<std::string, std::string> taskWorks_;
  std::vector<base::Json> works_;
  std::map<std::string, std::vector<base::Json>> bodies_;
  std::map<std::string, int> seen_;
};

}  // namespace velmora::testing
