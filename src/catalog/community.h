// The community resource catalog: the styles and layouts the web service offers (community,
// exclusive and official items) turned into pack records, with the codes of pack resources the
// service hides from this user. Built on demand, kept 120 seconds in the response cache and in
// the store for bad days; it never fails, it only gets emptier.
//
// The catalog takes its inputs explicitly (CatalogEnv) so that it runs against any web-service
// client, store and cache; the server wires its own in one place (server/catalog_env.h).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "resources/resources.h"

namespace velmora::site {
class Client;
}
namespace velmora::store {
class DB;
}

namespace velmora::catalog {

// One catalog as cached in memory and stored in the key-value table.
struct CommunitySnapshot {
  std::vector<resources::Style> Styles;    // "styles"
  std::vector<resources::Layout> Layouts;  // "layouts"
  std::vector<std::string> HiddenIDs;      // "hiddenIds", omitted when empty
  // Nothing could be obtained (or there is no web-service client): the lists encode as null.
  bool StylesNull = false;
  bool LayoutsNull = false;

  // True when the trimmed, upper-cased id is on the hidden list (ignoring case).
  bool isHidden(std::string_view id) const;
  bool empty() const { return Styles.empty() && Layouts.empty() && HiddenIDs.empty(); }

  base::Json ToJson() const;
  // A value that does not decode is absent (nullopt).
  static std::optional<CommunitySnapshot> FromJson(std::string_view data);
};

// The view generation asks for about one style or layout code.
struct ProtectedResource {
  std::string code, kind, source, name, image;
  int64_t unlockCost = 0;
  bool unlocked = false;
  bool isMine = false;
  bool known = false;
};

// Everything the catalog reads and writes; absent parts are null/empty.
struct CatalogEnv {
  const site::Client* site = nullptr;
  store::DB* db = nullptr;
  std::function<resources::PackPtr()> pack;
  std::function<std::optional<std::string>(const std::string&, base::Duration)> cacheGet;
  // The sequence number of the entry cacheGet would return (new with each write), read without
  // copying the entry: a catalog already decoded from it is found by it.
  std::function<std::optional<uint64_t>(const std::string&, base::Duration)> cacheSeq;
  std::function<void(const std::string&, std::string)> cacheSet;
  // Drops every cache entry whose key starts with the prefix.
  std::function<void(std::string_view)> cacheDrop;
};

// Cache keys (prefix of the memory entry, and the stored copies).
inline constexpr std::string_view kCommunityMemoryPrefix = "community_resources_v2";
inline constexpr std::string_view kCommunityStorePrefix = "community_catalog_v2";
inline constexpr auto kCommunityFresh = std::chrono::seconds(120);
inline constexpr auto kCommunityStale = std::chrono::hours(24);
inline constexpr auto kCommunityDeadline = std::chrono::seconds(6);

// A catalog shared read-only between requests, with each style's JSON text already encoded
// (the style list splices them). Decoding a memory copy is done once per distinct copy.
struct CachedCatalog {
  CommunitySnapshot snap;
  std::vector<std::string> styleJSON;  // base::Marshal(snap.Styles[i].ToJson())
};
using CatalogView = std::shared_ptr<const CachedCatalog>;

// The catalog: the fresh memory copy unless refresh, else the service (community list, else the
// catalog boot surface, plus the official catalog file), else the stale memory copy, else the
// stored copies, else empty (null) lists.
CatalogView buildCommunityCatalogView(const CatalogEnv& env, const base::Context& ctx, bool refresh);
// A copy the caller may change.
CommunitySnapshot buildCommunityCatalog(const CatalogEnv& env, const base::Context& ctx, bool refresh);

// Drops every in-memory catalog (every login, every base); the stored copies stay.
void invalidateCommunityCache(const CatalogEnv& env);

std::optional<resources::Style> findCommunityStyleWithRefresh(const CatalogEnv& env, const base::Context& ctx,
                                                              std::string_view id, bool refresh);
std::optional<resources::Layout> findCommunityLayoutWithRefresh(const CatalogEnv& env, const base::Context& ctx,
                                                                std::string_view id, bool refresh);
std::optional<ProtectedResource> inspectProtectedResourceWithRefresh(const CatalogEnv& env,
                                                                     const base::Context& ctx,
                                                                     std::string_view kind,
                                                                     std::string_view code, bool refresh);
// The inspection over a given catalog (what the form above does after loading it).
std::optional<ProtectedResource> inspectProtectedResource(const CommunitySnapshot& snap,
                                                          std::string_view kind, std::string_view code);
bool looksLikeProtectedCode(std::string_view code);

// The community record of that number when the snapshot has one, else the pack's style.
std::optional<resources::Style> resolveStyleFromSnapshot(const resources::Pack* pack, std::string_view id,
                                                         const CommunitySnapshot& snap);
// A free default style that is not a community item.
resources::Style defaultFreePackStyle(const resources::Pack* pack, const CommunitySnapshot& snap);

// Pieces of the conversion, exposed for tests.
struct GroupParts {
  std::string group, code, zh, en;
};
GroupParts parseExclusiveStyleGroup(std::string_view group, std::string_view code);
// "/files/remote?url=...&w=480" for a preview address; hosts are the service's image hosts.
std::string communityThumbProxyURL(std::string_view image, const std::vector<std::string>& imageHosts);
// The service's two image hosts: "img." and "cdn." before the host of the base address.
std::vector<std::string> serviceImageHosts(std::string_view base);
CommunitySnapshot sanitizePublicCommunitySnapshot(const CommunitySnapshot& snap);
std::vector<std::string> normalizeHiddenIDs(const std::vector<std::string>& ids);
// Converts one service item into the snapshot (dropped when it has no code).
void convertCommunityItem(const base::Json& item, bool official, const std::vector<std::string>& imageHosts,
                          CommunitySnapshot& out);

// The public form of the catalog: {"styles", "layouts", "total"}.
base::Json communityListJson(const CommunitySnapshot& snap);

// Unlocks a community resource for the signed-in user (the community route, else the generic
// unlock of an asset when the service does not know that route) and drops the in-memory
// catalogs. The answer is the service's without the unlocked content, marked as keeping its
// prompt on the service. A blank code is kInvalidArgument; no session is site::ErrLoginRequired.
struct UnlockResult {
  std::string code;  // the trimmed, upper-cased code
  base::Json answer;
};
base::Result<UnlockResult> unlockCommunityResource(const CatalogEnv& env, const base::Context& ctx,
                                                   std::string_view code);

}  // namespace velmora::catalog
