/*
 * Turns a configured market source into an ordered list of addresses and reads the first one that
 * yields a usable index. Each address goes through the single-index reader, which looks in its
 * cache, downloads, parses and checks the result before storing it. The field tables drive the
 * decoding and, through their nesting, cover the index, its galleries and each gallery's source.
 * Readers on several threads share the cache under a mutex that is released while the network is
 * in use.
 */
#include "galleries/market_index.h"

#include <set>

#include "base/json.h"
#include "base/strings.h"
#include "fmt/format.h"

namespace velmora::galleries {

using base::Field;

// The pointer argument only selects the overload by type and is never read.
const base::FieldTable<MarketGallerySource>& JsonTable(const MarketGallerySource*) {
  static const base::FieldTable<MarketGallerySource> t("galleries.MarketGallerySource", {
      Field("type", &MarketGallerySource::type),
      Field("url", &MarketGallerySource::url).OmitEmpty(),
      Field("baseUrl", &MarketGallerySource::baseUrl).OmitEmpty(),
      Field("packId", &MarketGallerySource::packId).OmitEmpty(),
      Field("dataPath", &MarketGallerySource::dataPath).OmitEmpty(),
      Field("mirrors", &MarketGallerySource::mirrors).OmitEmpty(),
      Field("upstreamUrl", &MarketGallerySource::upstreamUrl).OmitEmpty(),
      Field("mirrorUrl", &MarketGallerySource::mirrorUrl).OmitEmpty(),
  });
  return t;
}

const base::FieldTable<MarketGallery>& JsonTable(const MarketGallery*) {
  static const base::FieldTable<MarketGallery> t("galleries.MarketGallery", {
      Field("id", &MarketGallery::id),
      Field("version", &MarketGallery::version).OmitEmpty(),
      Field("name", &MarketGallery::name),
      Field("nameEn", &MarketGallery::nameEn).OmitEmpty(),
      Field("badge", &MarketGallery::badge).OmitEmpty(),
      Field("description", &MarketGallery::description).OmitEmpty(),
      Field("author", &MarketGallery::author).OmitEmpty(),
      Field("license", &MarketGallery::license).OmitEmpty(),
      Field("homepage", &MarketGallery::homepage).OmitEmpty(),
      Field("categories", &MarketGallery::categories).OmitEmpty(),
      Field("labels", &MarketGallery::labels).OmitEmpty(),
      Field("multiVariant", &MarketGallery::multiVariant).OmitEmpty(),
      Field("localOnly", &MarketGallery::localOnly).OmitEmpty(),
      Field("promptRole", &MarketGallery::promptRole).OmitEmpty(),
      Field("supportsRefImage", &MarketGallery::supportsRefImage).OmitEmpty(),
      Field("source", &MarketGallery::source),
  });
  return t;
}

const base::FieldTable<MarketIndex>& JsonTable(const MarketIndex*) {
  static const base::FieldTable<MarketIndex> t("galleries.MarketIndex", {
      Field("format", &MarketIndex::format),
      Field("title", &MarketIndex::title),
      Field("description", &MarketIndex::description),
      Field("mirrors", &MarketIndex::mirrors).OmitEmpty(),
      Field("metadata", &MarketIndex::metadata),
      Field("galleries", &MarketIndex::galleries),
  });
  return t;
}

namespace {

// Used when the reader is constructed without a client; the 25 seconds are its timeout.
std::shared_ptr<netutil::Client> defaultClient() {
  netutil::GuardOptions g;
  g.max_body = kMaxMarketIndexBytes;
  g.max_redirects = 10;
  return netutil::NewGuardedClient(std::chrono::seconds(25), g);
}

}  // namespace

std::vector<MirrorCandidate> marketSourceCandidates(const settings::MarketSource& src, std::string_view mirror) {
  std::vector<MirrorCandidate> out;
  std::set<std::string> seen;
  auto take = [&](const std::string& name, const std::string& raw) {
    std::string url(base::TrimSpace(raw));
    // Addresses are compared after trimming, and a repeat is dropped, so one address is never
    // tried twice and keeps the mirror name it was first found under.
    if (url.empty() || !market::IsHTTPAddress(url) || !seen.insert(url).second) return;
    out.push_back({name, url});
  };
  if (!src.mirrors.empty()) {
    for (const auto& name : market::MirrorOrder(mirror)) {
      if (auto it = src.mirrors.find(name); it != src.mirrors.end()) take(name, it->second);
    }
    // This pass runs over all mirrors again to pick up the names outside the preferred order;
    // those already taken fall out as repeats. With gitee = A, github = B, cdn = A, the source's
    // own address B and "github" preferred, the result is github B, then gitee A.
    for (const auto& [name, url] : src.mirrors) take(name, url);
  }
  take("", src.url);
  return out;
}

MarketIndexReader::MarketIndexReader(std::shared_ptr<netutil::Client> http)
    : http_(http ? std::move(http) : defaultClient()) {}

base::Result<MarketIndex> MarketIndexReader::FetchMarketIndex(const base::Context& ctx, std::string_view rawURL,
                                                              bool refresh) {
  // The trimmed address is also the cache key, so stray spaces do not lead to a second entry.
  std::string url(base::TrimSpace(rawURL));
  if (!market::IsHTTPAddress(url)) return base::Fail("图库市场地址必须以 http:// 或 https:// 开头");
  // A refresh skips only this lookup; its result is still stored below for later readers.
  if (!refresh) {
    std::lock_guard<std::mutex> l(mu_);
    auto it = cache_.find(url);
    // Ages come from the steady clock, so setting the system time does not affect them. With the
    // default maxAge an index 299 seconds old is served and one of 300 seconds is fetched again.
    // The copy returned is made while the lock is held.
    if (it != cache_.end() && std::chrono::steady_clock::now() - it->second.fetchedAt < maxAge) return it->second.index;
  }
  netutil::Request req;
  req.url = url;
  req.headers = {{"User-Agent", "velmora-client"}, {"Accept", "application/json"}};
  // The cap is set on the request as well, because a client passed to the constructor need not
  // carry the default one's limit.
  req.max_body = kMaxMarketIndexBytes;
  auto resp = VTRY(http_->Do(ctx, std::move(req)));
  if (resp.status != 200) return base::Fail(fmt::format("HTTP {}", resp.status));
  MarketIndex index;
  auto j = base::ParseJSON(resp.body);
  if (!j) return base::Fail(base::Error::Prefix("图库市场索引 JSON 无法解析：", j.error()));
  if (auto st = base::DecodeJSON(*j, index); !st) {
    return base::Fail(base::Error::Prefix("图库市场索引 JSON 无法解析：", st.error()));
  }
  // An index without galleries counts as a failure, so it is not cached and
  // FetchMarketIndexForSource moves on to the next address.
  if (index.galleries.empty()) return base::Fail("图库市场索引中不包含任何 galleries 条目");
  // The lock is taken only now, after the download. Two callers that miss together both fetch, and
  // the later store replaces the earlier.
  std::lock_guard<std::mutex> l(mu_);
  cache_[url] = Cached{std::chrono::steady_clock::now(), index};
  return index;
}

base::Result<FetchedIndex> MarketIndexReader::FetchMarketIndexForSource(const base::Context& ctx, std::string_view mirror,
                                                                        bool refresh, const settings::MarketSource& src) {
  auto candidates = marketSourceCandidates(src, mirror);
  if (candidates.empty()) return base::Fail("图库市场源未配置有效地址");
  std::optional<base::Error> last;
  for (const auto& c : candidates) {
    // Order outranks the cache: an earlier address is downloaded even when a later one has a fresh
    // entry. Any error, be it a bad status, broken JSON or an empty list, leads on to the next
    // candidate.
    auto idx = FetchMarketIndex(ctx, c.url, refresh);
    if (idx) return FetchedIndex{c.mirror, c.url, std::move(*idx)};
    last = idx.error();
  }
  // The list was not empty, so the loop ran at least once and last holds a value here.
  return base::Fail(*last);
}

}  // namespace velmora::galleries
