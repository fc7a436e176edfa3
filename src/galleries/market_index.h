// The gallery market index as the galleries read it: the envelope every market shares (format,
// titles, mirrors, category names) around a non-empty list of galleries; reading one index over
// the guarded client with a five-minute cache per address (failures are not cached); and the
// order in which a source's mirrors are tried.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json_codec.h"
#include "market/market.h"
#include "netutil/http.h"
#include "settings/settings.h"

namespace velmora::galleries {

// Largest market index body accepted.
inline constexpr int64_t kMaxMarketIndexBytes = int64_t(4) << 20;

// How and where one pack is fetched.
struct MarketGallerySource {
  std::string type, url, baseUrl, packId, dataPath;
  std::map<std::string, std::string> mirrors;
  std::string upstreamUrl, mirrorUrl;
};
const base::FieldTable<MarketGallerySource>& JsonTable(const MarketGallerySource*);

// One pack of an index.
struct MarketGallery {
  std::string id, version, name, nameEn, badge, description, author, license, homepage;
  std::vector<std::string> categories, labels;
  bool multiVariant = false, localOnly = false;
  std::string promptRole;
  std::optional<bool> supportsRefImage;  // absent means true
  MarketGallerySource source;
};
const base::FieldTable<MarketGallery>& JsonTable(const MarketGallery*);

struct MarketIndex {
  int64_t format = 0;
  market::Localized title, description;
  std::map<std::string, std::string> mirrors;
  market::Metadata metadata;
  std::vector<MarketGallery> galleries;
};
const base::FieldTable<MarketIndex>& JsonTable(const MarketIndex*);

// One index address to try, with the mirror name it was found under (empty: the source's own).
struct MirrorCandidate {
  std::string mirror, url;
};

// The index addresses of a source in trial order: the preferred mirror ("github" when asked for
// it, else "gitee"), the other of the two, any other mirror, then the source's own address.
std::vector<MirrorCandidate> marketSourceCandidates(const settings::MarketSource& src, std::string_view mirror);

struct FetchedIndex {
  std::string mirror, url;
  MarketIndex index;
};

class MarketIndexReader {
 public:
  // http: the client index reads go through (null: guarded, 25 s, 4 MiB).
  explicit MarketIndexReader(std::shared_ptr<netutil::Client> http = nullptr);

  // One index. Errors: "图库市场地址必须以 http:// 或 https:// 开头", "HTTP %d",
  // "图库市场索引 JSON 无法解析：…", "图库市场索引中不包含任何 galleries 条目", the client's own.
  base::Result<MarketIndex> FetchMarketIndex(const base::Context& ctx, std::string_view url, bool refresh);
  // The first candidate of the source that gives an index; "图库市场源未配置有效地址" without any,
  // else the last candidate's error.
  base::Result<FetchedIndex> FetchMarketIndexForSource(const base::Context& ctx, std::string_view mirror, bool refresh,
                                                       const settings::MarketSource& src);

  // How long a fetched index is served from the cache.
  std::chrono::seconds maxAge{300};

 private:
  struct Cached {
    std::chrono::steady_clock::time_point fetchedAt;
    MarketIndex index;
  };
  std::shared_ptr<netutil::Client> http_;
  std::mutex mu_;  // guards cache_; never held during a fetch
  std::map<std::string, Cached> cache_;
};

}  // namespace velmora::galleries
