// The discovery wall of the home view: recent works, inspirations, discussion topics and
// community or official styles and layouts from three public documents of the web service,
// mixed in a fixed rhythm with one work per author, each a card linking into the service's web
// pages. Built at most every five minutes per base address; the last good wall is the offline
// fallback.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/json.h"

namespace velmora::account {

// One item of any of the service's lists (keys matched without regard to case).
struct DiscoverySourceItem {
  std::string ID, Kind, Status, Title, Name, Author, AuthorUsername, AuthorName;
  int64_t ExtraWorkCount = 0;
  std::string Category, WorkID, TopicID, DiscussionKind, Summary, Image, ImageURL, CoverURL;
  base::Json Images;  // array or null
  int64_t Width = 0, Height = 0;
  double AspectRatio = 0;
  int64_t PublishedAtMs = 0, CreatedAtMs = 0, Price = 0, UnlockCount = 0;
  int64_t ForkCount = 0, FavoriteCount = 0, CommentCount = 0;
  std::vector<std::string> Tags;
  std::optional<double> QualityR;

  // Fields of the wrong type keep their zero value.
  static DiscoverySourceItem FromJson(const base::Json& j);
};

struct DiscoveryBoot {
  std::vector<DiscoverySourceItem> Topics, Inspirations, OfficialOverrides, OfficialResources, CommunityResources,
      ExclusiveResources;
  bool TopicsPresent = false;
  std::vector<std::string> RankStyle, RankLayout;

  static DiscoveryBoot FromJson(const base::Json& j);
};

struct DiscoveryCard {
  std::string id, kind, title, href, image;
  double aspectRatio = 0;
  std::string author, authorKey;
  int64_t extraWorkCount = 0;
  std::string moreHref, summary;
  int64_t publishedAtMs = 0, price = 0, unlockCount = 0;
  std::vector<std::string> tags;
  double rankScore = 0;  // not written

  base::Json ToJson() const;
};

// A list of items decoded from a JSON array (null or not an array: nullopt).
std::optional<std::vector<DiscoverySourceItem>> decodeItems(const base::Json& list);

std::string discoveryImage(const DiscoverySourceItem& it);
std::string discoveryLink(const std::string& base, const std::string& kind, const std::string& id);
std::string discoveryAuthorLink(const std::string& base, const std::string& authorKey);
std::vector<DiscoveryCard> collapseDiscoveryWorks(const std::string& base, std::vector<DiscoveryCard> works);
// At most 50 cards.
std::vector<DiscoveryCard> buildDiscoveryCards(const std::string& base, const std::vector<DiscoverySourceItem>& works,
                                               const std::vector<DiscoverySourceItem>& resources,
                                               const DiscoveryBoot& boot);

// The service's public domain and the forum hosts (for it and for local development).
inline constexpr const char* kPublicDomain = "velmora.art";
inline constexpr const char* kForumHost = "forum.velmora.art";
inline constexpr const char* kDevForumHost = "forum.velmora.localhost";
inline constexpr const char* kDiscoveryKey = "site_discovery_v3";

}  // namespace velmora::account
