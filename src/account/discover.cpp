/*
 * Builds the cards of the discovery wall from decoded service documents; it fetches and stores
 * nothing itself. The FromJson functions turn loose JSON into typed items, with zero values for
 * what is missing or mistyped. buildDiscoveryCards filters those items, makes cards with pictures
 * and links, sorts them in one bucket per kind, folds the works of one author together and deals
 * the buckets out in a repeating pattern. The order of these steps matters: the first copy of an
 * item wins, and folding keeps whichever work the sort put first.
 */
#include "account/discover.h"

#include <algorithm>
#include <map>
#include <set>

#include "base/strings.h"
#include "netutil/url.h"

namespace velmora::account {

using base::Json;

namespace {

// The value of key in obj: an exact match first, else one ignoring case.
const Json* field(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  if (auto it = obj.find(std::string(key)); it != obj.end()) return &*it;
  for (auto it = obj.begin(); it != obj.end(); ++it)
    if (base::EqualFold(it.key(), key)) return &it.value();
  return nullptr;
}

std::string text(const Json& o, std::string_view k) {
  const Json* v = field(o, k);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

// A fraction is cut toward zero, so 3.7 gives 3. The bounds keep the cast inside the int64_t
// range, which ends near 9.22e18; a number beyond them gives 0.
int64_t integer(const Json& o, std::string_view k) {
  const Json* v = field(o, k);
  if (!v || !v->is_number()) return 0;
  if (v->is_number_integer()) return v->get<int64_t>();
  double d = v->get<double>();
  return d > -9e18 && d < 9e18 ? static_cast<int64_t>(d) : 0;
}

double number(const Json& o, std::string_view k) {
  const Json* v = field(o, k);
  return v && v->is_number() ? v->get<double>() : 0;
}

std::string trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

std::vector<std::string> strings(const Json* v) {
  std::vector<std::string> out;
  if (!v || !v->is_array()) return out;
  for (const auto& e : *v)
    if (e.is_string()) out.push_back(e.get<std::string>());
  return out;
}

std::string hostPort(const netutil::URL& u, const std::string& host) {
  return u.port.empty() ? host : host + ":" + u.port;
}

}  // namespace

DiscoverySourceItem DiscoverySourceItem::FromJson(const Json& j) {
  DiscoverySourceItem it;
  it.ID = text(j, "id");
  it.Kind = text(j, "kind");
  it.Status = text(j, "status");
  it.Title = text(j, "title");
  it.Name = text(j, "name");
  it.Author = text(j, "author");
  if (j.is_object()) {
    auto au = j.find("author_username");
    if (au != j.end() && au->is_string()) it.AuthorUsername = au->get<std::string>();
  }
  it.AuthorName = text(j, "authorName");
  it.ExtraWorkCount = integer(j, "extraWorkCount");
  it.Category = text(j, "category");
  it.WorkID = text(j, "workId");
  it.TopicID = text(j, "topicId");
  if (const Json* rd = field(j, "resourceDiscussion"); rd && rd->is_object()) it.DiscussionKind = text(*rd, "kind");
  it.Summary = text(j, "summary");
  it.Image = text(j, "image");
  it.ImageURL = text(j, "imageUrl");
  it.CoverURL = text(j, "coverUrl");
  if (const Json* im = field(j, "images"); im && im->is_array()) it.Images = *im;
  it.Width = integer(j, "width");
  it.Height = integer(j, "height");
  it.AspectRatio = number(j, "aspectRatio");
  it.PublishedAtMs = integer(j, "publishedAtMs");
  it.CreatedAtMs = integer(j, "createdAtMs");
  it.Price = integer(j, "price");
  it.UnlockCount = integer(j, "unlockCount");
  it.ForkCount = integer(j, "forkCount");
  it.FavoriteCount = integer(j, "favoriteCount");
  it.CommentCount = integer(j, "commentCount");
  it.Tags = strings(field(j, "tags"));
  if (const Json* q = field(j, "quality"); q && q->is_object()) it.QualityR = number(*q, "r");
  return it;
}

// An empty array gives an empty list, not nullopt, so callers can tell "no items" from "no list".
// Elements that aren't objects become items without an ID, which buildDiscoveryCards drops later.
std::optional<std::vector<DiscoverySourceItem>> decodeItems(const Json& list) {
  if (!list.is_array()) return std::nullopt;
  std::vector<DiscoverySourceItem> out;
  for (const auto& e : list) out.push_back(DiscoverySourceItem::FromJson(e));
  return out;
}

DiscoveryBoot DiscoveryBoot::FromJson(const Json& j) {
  DiscoveryBoot b;
  // Returns true only when the key holds an array; otherwise dst stays empty.
  auto list = [&](std::string_view k, std::vector<DiscoverySourceItem>& dst) {
    const Json* v = field(j, k);
    if (!v) return false;
    auto items = decodeItems(*v);
    if (items) dst = std::move(*items);
    return items.has_value();
  };
  // Only the topics' result is kept: Manager::Discover takes a document without a topics array as
  // unusable, while the other lists may be missing.
  b.TopicsPresent = list("topics", b.Topics);
  list("inspirations", b.Inspirations);
  list("officialOverrides", b.OfficialOverrides);
  list("officialResources", b.OfficialResources);
  list("communityResources", b.CommunityResources);
  list("exclusiveResources", b.ExclusiveResources);
  if (const Json* r = field(j, "resourceRanking"); r && r->is_object()) {
    b.RankStyle = strings(field(*r, "style"));
    b.RankLayout = strings(field(*r, "layout"));
  }
  return b;
}

// Apart from id, kind, title and href, empty and zero fields are left out, so a reader has to take
// a missing price or count as 0.
Json DiscoveryCard::ToJson() const {
  Json j = Json::object();
  j["id"] = id;
  j["kind"] = kind;
  j["title"] = title;
  j["href"] = href;
  if (!image.empty()) j["image"] = image;
  if (aspectRatio != 0) j["aspectRatio"] = aspectRatio;
  if (!author.empty()) j["author"] = author;
  if (!authorKey.empty()) j["authorKey"] = authorKey;
  if (extraWorkCount != 0) j["extraWorkCount"] = extraWorkCount;
  if (!moreHref.empty()) j["moreHref"] = moreHref;
  if (!summary.empty()) j["summary"] = summary;
  if (publishedAtMs != 0) j["publishedAtMs"] = publishedAtMs;
  if (price != 0) j["price"] = price;
  if (unlockCount != 0) j["unlockCount"] = unlockCount;
  if (!tags.empty()) j["tags"] = tags;
  return j;
}

// Tries the single-picture fields first, cover before the others, then the first usable entry of
// Images, which may be a string or an object with "url" or "imageUrl". An empty result makes
// buildDiscoveryCards drop the item unless it is a topic.
std::string discoveryImage(const DiscoverySourceItem& it) {
  std::string p = base::FirstNonBlankTrimmed({it.CoverURL, it.ImageURL, it.Image});
  if (!p.empty()) return p;
  if (!it.Images.is_array()) return {};
  for (const auto& e : it.Images) {
    if (e.is_string() && !e.get<std::string>().empty()) return e.get<std::string>();
    if (e.is_object()) {
      std::string u = base::FirstNonBlankTrimmed({text(e, "url"), text(e, "imageUrl")});
      if (!u.empty()) return u;
    }
  }
  return {};
}

std::string discoveryLink(const std::string& base, const std::string& kind, const std::string& id) {
  auto u = netutil::ParseURL(base);
  if (!u) return base;
  std::string host = base::AsciiLower(u->host);
  std::string forum;
  std::string pub = kPublicDomain;
  // The dot in front of the domain keeps a host that merely ends in the same letters from
  // matching. Hosts outside both groups leave forum empty, and their links stay on the base's own
  // host.
  if (host == pub || (host.size() > pub.size() && host.ends_with("." + pub))) forum = kForumHost;
  else if (host.ends_with(".localhost")) forum = kDevForumHost;
  std::string origin = u->scheme + "://";
  std::string ownHost = u->HostPort();
  std::string q = "id=" + netutil::QueryEscape(id);
  // On a forum host a topic 7 opens as /?id=7&view=topic, elsewhere as /forum/?id=7&view=topic.
  // Inspirations stay on the base's host in both cases; the remaining kinds use /t/7.
  if (kind == "topic") {
    if (!forum.empty()) return origin + hostPort(*u, forum) + "/?" + q + "&view=topic";
    return origin + ownHost + "/forum/?" + q + "&view=topic";
  }
  if (kind == "inspiration") return origin + ownHost + "/?" + q + "&view=inspirations";
  std::string out = origin + (forum.empty() ? ownHost : hostPort(*u, forum)) + "/t/" + netutil::PathEscape(id);
  if (!u->query.empty()) out += "?" + u->query;
  return out;
}

std::string discoveryAuthorLink(const std::string& base, const std::string& authorKey) {
  auto u = netutil::ParseURL(base);
  if (!u) return {};
  return u->scheme + "://" + u->HostPort() + "/?author=" + netutil::QueryEscape(authorKey) + "&view=works";
}

// Keeps the first card of each author, so the input must already be in the wanted order. Works
// without any author are grouped by their own id and therefore stay separate.
std::vector<DiscoveryCard> collapseDiscoveryWorks(const std::string& base, std::vector<DiscoveryCard> works) {
  std::vector<DiscoveryCard> out;
  std::map<std::string, std::pair<size_t, int64_t>> groups;  // author -> (index, extra)
  for (auto& c : works) {
    std::string author = base::ToLower(base::FirstNonBlankTrimmed({c.authorKey, c.author, c.id}));
    auto g = groups.find(author);
    if (g == groups.end()) {
      if (!c.authorKey.empty()) c.moreHref = discoveryAuthorLink(base, c.authorKey);
      // An index is stored, not a pointer, because out may move its cards when it grows. It is
      // taken before push_back, so it names the card about to be added.
      groups[author] = {out.size(), 0};
      out.push_back(std::move(c));
      continue;
    }
    g->second.second++;
    DiscoveryCard& kept = out[g->second.first];
    // The service's own count and the cards folded here may cover the same works, so the larger
    // one is used, not the sum: a count of 2 with three cards folded gives 3.
    kept.extraWorkCount = std::max(kept.extraWorkCount, g->second.second);
  }
  return out;
}

std::vector<DiscoveryCard> buildDiscoveryCards(const std::string& base, const std::vector<DiscoverySourceItem>& works,
                                               const std::vector<DiscoverySourceItem>& resources,
                                               const DiscoveryBoot& boot) {
  std::set<std::pair<std::string, std::string>> added;
  std::map<std::string, std::vector<DiscoveryCard>> buckets;
  auto add = [&](const DiscoverySourceItem& it, const std::string& kind) {
    // A missing status counts as published; any other word drops the item.
    if (it.ID.empty() || (!it.Status.empty() && it.Status != "published")) return;
    if (added.count({kind, it.ID})) return;
    std::string pic = discoveryImage(it);
    if (pic.empty() && kind != "topic") return;
    // Marked only after the picture check, so a copy without a picture doesn't block a later one
    // that has it. The kind is part of the key because ids are compared within one kind only.
    added.insert({kind, it.ID});
    DiscoveryCard c;
    c.id = it.ID;
    c.kind = kind;
    c.title = base::FirstNonBlankTrimmed({it.Title, it.Name, it.ID});
    c.href = discoveryLink(base, kind, it.ID);
    c.image = pic;
    c.aspectRatio = it.AspectRatio;
    // Without a usable ratio it is worked out from the size: 1200 by 800 gives 1.5. With no size
    // either it stays 0, which ToJson leaves out.
    if (c.aspectRatio <= 0) {
      c.aspectRatio = it.Width > 0 && it.Height > 0 ? static_cast<double>(it.Width) / static_cast<double>(it.Height) : 0;
    }
    c.author = base::FirstNonBlankTrimmed({it.AuthorName, it.Author, it.AuthorUsername});
    // The display name is left out of the key: author is shown, while authorKey groups the works
    // and goes into the author link.
    c.authorKey = base::FirstNonBlankTrimmed({it.Author, it.AuthorUsername});
    c.extraWorkCount = std::max<int64_t>(0, it.ExtraWorkCount);
    c.summary = it.Summary;
    c.publishedAtMs = it.PublishedAtMs < 1 ? it.CreatedAtMs : it.PublishedAtMs;
    c.price = it.Price;
    c.unlockCount = it.UnlockCount;
    c.tags = it.Tags;
    if (kind == "inspiration") {
      double q = it.QualityR && *it.QualityR > 0 ? *it.QualityR * 100 : 0;
      // Example: quality 0.5, 2 forks, 1 unlock, 3 favorites and 1 comment give 50 + 6 + 4 + 6 + 2
      // = 68. Missing or negative quality adds nothing.
      c.rankScore = q + 3.0 * it.ForkCount + 4.0 * it.UnlockCount + 2.0 * it.FavoriteCount + 2.0 * it.CommentCount;
    }
    buckets[kind].push_back(std::move(c));
  };

  for (const auto& w : works) add(w, "work");
  std::set<std::string> inspTopics;
  for (const auto& i : boot.Inspirations) {
    std::string t = trimmed(i.TopicID);
    if (!t.empty()) inspTopics.insert(t);
    add(i, "inspiration");
  }
  // Counts the inspirations that really became cards. With none on the wall, topics about
  // inspirations are let through below so that the subject isn't lost altogether.
  size_t n = buckets["inspiration"].size();
  for (const auto& t : boot.Topics) {
    // Topics tied to a work or filed as showcase are left out, whether or not that work is on the
    // wall.
    if (t.Category == "showcase" || !t.WorkID.empty() || t.DiscussionKind == "work") continue;
    if (n > 0 && (t.DiscussionKind == "inspiration" || inspTopics.count(t.ID))) continue;
    add(t, "topic");
  }
  // Points into boot.OfficialOverrides, which stays unchanged during the call. When two overrides
  // share an ID, the later one wins.
  std::map<std::string, const DiscoverySourceItem*> overrides;
  for (const auto& o : boot.OfficialOverrides) overrides[o.ID] = &o;
  // The order decides between duplicates, as add keeps the first usable copy: exclusive,
  // community, official, then the separate catalog.
  for (const auto* list : {&boot.ExclusiveResources, &boot.CommunityResources, &boot.OfficialResources, &resources}) {
    // Each item is copied, so an override changes the card and not the caller's lists.
    for (DiscoverySourceItem it : *list) {
      if (it.Kind != "style" && it.Kind != "layout") continue;
      // Overrides are applied before add, so a changed status can hide an item and a new picture
      // can save one that had none. Empty or zero override fields leave the item's own value.
      if (auto o = overrides.find(it.ID); o != overrides.end()) {
        const DiscoverySourceItem& ov = *o->second;
        it.Name = trimmed(base::TrimSpace(ov.Name).empty() ? it.Name : ov.Name);
        std::string ovPic = discoveryImage(ov);
        if (!ovPic.empty()) {
          it.CoverURL = ovPic;
          it.ImageURL.clear();
          it.Image.clear();
          it.Images = nullptr;
        }
        if (ov.PublishedAtMs > 0) it.PublishedAtMs = ov.PublishedAtMs;
        if (!ov.Status.empty()) it.Status = ov.Status;
      }
      add(it, it.Kind);
    }
  }

  auto newest = [](const DiscoveryCard& a, const DiscoveryCard& b) { return a.publishedAtMs > b.publishedAtMs; };
  std::stable_sort(buckets["work"].begin(), buckets["work"].end(), newest);
  std::stable_sort(buckets["topic"].begin(), buckets["topic"].end(), newest);
  std::stable_sort(buckets["inspiration"].begin(), buckets["inspiration"].end(),
                   [](const DiscoveryCard& a, const DiscoveryCard& b) {
                     // Publishing time only breaks ties between equal scores.
                     if (a.rankScore != b.rankScore) return a.rankScore > b.rankScore;
                     return a.publishedAtMs > b.publishedAtMs;
                   });
  // Ranked cards come first in ranking order, the others follow newest first. With ranking B, A
  // and cards A, B, C the result is B, A, C.
  auto byRanking = [&](std::vector<DiscoveryCard>& cards, const std::vector<std::string>& rank) {
    if (rank.empty()) {
      std::stable_sort(cards.begin(), cards.end(), newest);
      return;
    }
    std::map<std::string, size_t> pos;
    // emplace keeps the first position of an id listed twice.
    for (size_t i = 0; i < rank.size(); ++i) pos.emplace(rank[i], i);
    std::stable_sort(cards.begin(), cards.end(), [&](const DiscoveryCard& a, const DiscoveryCard& b) {
      auto pa = pos.find(a.id), pb = pos.find(b.id);
      bool la = pa != pos.end(), lb = pb != pos.end();
      if (la != lb) return la;
      if (la) return pa->second < pb->second;
      return a.publishedAtMs > b.publishedAtMs;
    });
  };
  byRanking(buckets["style"], boot.RankStyle);
  byRanking(buckets["layout"], boot.RankLayout);
  // Has to follow the sort of the works, so that the card kept for each author is the newest.
  buckets["work"] = collapseDiscoveryWorks(base, std::move(buckets["work"]));

  // One round has 9 works, 5 inspirations and 2 each of styles, layouts and topics. With full
  // buckets, 50 cards are two rounds and the first half of a third.
  static const char* const kRhythm[20] = {"work", "inspiration", "style", "work", "work", "inspiration", "layout",
                                          "topic", "work", "work", "inspiration", "work", "style", "work",
                                          "inspiration", "topic", "work", "work", "layout", "inspiration"};
  std::map<std::string, size_t> next;
  std::vector<DiscoveryCard> out;
  while (out.size() < 50) {
    bool took = false;
    for (const char* kind : kRhythm) {
      if (out.size() >= 50) break;
      auto& b = buckets[kind];
      size_t& i = next[kind];
      // An exhausted kind is skipped and the next slot closes the gap, so a short bucket doesn't
      // shorten the wall while others still have cards.
      if (i < b.size()) {
        out.push_back(b[i++]);
        took = true;
      }
    }
    // A round that took nothing means every bucket is used up; without this check a wall below 50
    // cards would loop forever.
    if (!took) break;
  }
  return out;
}

}  // namespace velmora::account
