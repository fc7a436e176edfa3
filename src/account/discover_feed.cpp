// The discovery wall's route side: the cache, the three parallel fetches and the fallbacks.
#include <array>
#include <condition_variable>
#include <mutex>

#include "account/discover.h"
#include "account/manager.h"
#include "base/task.h"
#include "base/timeutil.h"
#include "site/paths.h"

namespace velmora::account {

using base::Json;
using namespace std::chrono_literals;

namespace {

// A feed saved 299 seconds ago is returned as it is, one saved 300 seconds ago is fetched anew.
constexpr auto kFresh = 300s;

// A feed counts only for the address it was built from, since its cards link there. Age isn't
// checked here, because an old feed still serves as the fallback.
bool usable(const Json& feed, const std::string& base) {
  return feed.is_object() && feed.value("siteBase", Json("")) == Json(base) && feed.contains("items") &&
         feed["items"].is_array();
}

}  // namespace

Json Manager::Discover(const base::Context& ctx) {
  auto site = env_.site ? env_.site() : nullptr;
  std::string base = site ? site->Base() : std::string();
  Json cached = env_.kvGet ? env_.kvGet(kDiscoveryKey) : Json(nullptr);
  bool haveCache = usable(cached, base);
  if (haveCache) {
    auto at = base::ParseRFC3339(cached.value("cachedAt", std::string()));
    if (at && std::chrono::system_clock::now() - *at < kFresh) return cached;
  }

  Json docs[3];
  bool ok = false;
  if (site) {
    // One deadline covers all three requests together.
    auto timed = base::WithTimeout(ctx, env_.discoverDeadline);
    base::Context fctx = timed.first;
    base::CancelFunc cancel = timed.second;
    const std::string paths[3] = {std::string(site::paths::kWorksFeed) + "?sort=newest&limit=100",
                                  std::string(site::paths::kBoot) + "?surface=discover",
                                  std::string(site::paths::kDataCatalog)};
    struct Shared {
      std::mutex mu;
      std::condition_variable cv;
      int done = 0;
      bool failed = false;
    };
    // Shared ownership matters here: the last task may still be releasing the lock when the
    // waiting function goes on and returns.
    auto sh = std::make_shared<Shared>();
    auto out = std::make_shared<std::array<Json, 3>>();
    for (int i = 0; i < 3; ++i) {
      base::Go(
          [site, fctx, cancel, sh, out, i, p = paths[i]] {
            Json v;
            auto st = site->Public(fctx, "GET", p, nullptr, &v);
            std::lock_guard<std::mutex> l(sh->mu);
            if (st) (*out)[i] = std::move(v);
            else if (!sh->failed) {
              sh->failed = true;
              cancel();  // the other two end early
            }
            // Counted on failure too, as the wait below ends only at 3. It therefore relies on
            // each request returning once the context is cancelled or timed out.
            sh->done++;
            sh->cv.notify_all();
          },
          "discover-fetch");
    }
    {
      std::unique_lock<std::mutex> l(sh->mu);
      sh->cv.wait(l, [&] { return sh->done == 3; });
      ok = !sh->failed;
    }
    cancel();
    // Nothing writes to out once done is 3, so the copy needs no lock.
    for (int i = 0; i < 3; ++i) docs[i] = (*out)[i];
  }
  if (ok) {
    auto works = decodeItems(docs[0].is_object() && docs[0].contains("items") ? docs[0]["items"] : Json(nullptr));
    DiscoveryBoot boot = DiscoveryBoot::FromJson(docs[1]);
    auto resources =
        decodeItems(docs[2].is_object() && docs[2].contains("resources") ? docs[2]["resources"] : Json(nullptr));
    // All three documents must have their list, though it may be empty. Otherwise the stored feed
    // is kept and not replaced by a partial wall.
    if (works && boot.TopicsPresent && resources) {
      Json items = Json::array();
      for (const auto& c : buildDiscoveryCards(base, *works, *resources, boot)) items.push_back(c.ToJson());
      Json feed{{"siteBase", base}, {"cachedAt", base::FormatRFC3339Nano(std::chrono::system_clock::now())},
                {"items", items}};
      if (env_.kvSet) env_.kvSet(kDiscoveryKey, feed);
      return feed;
    }
  }
  if (haveCache) {
    // The flag goes on a copy and isn't stored. cachedAt keeps its old time, so the next call
    // tries the service again.
    Json stale = cached;
    stale["offline"] = true;
    return stale;
  }
  // The empty wall isn't stored either, so it can't hold back the next attempt.
  return Json{{"siteBase", base}, {"cachedAt", "0001-01-01T00:00:00Z"}, {"offline", true}, {"items", Json::array()}};
}

}  // namespace velmora::account
