// The discovery wall's cards: one work per author, the rhythm of kinds, topic and resource
// rules, ranking order, pictures and links.
#include <gtest/gtest.h>

#include "account/discover.h"

namespace velmora::account {
namespace {

using base::Json;

// Calls the card builder and its picture and link helpers directly with items made from JSON, so
// no service or manager takes part. Works, catalog resources and the boot record go in as separate
// lists, and one ordered list of cards comes out. The tests read that order, the titles and the
// addresses, which are built on this base.
const std::string kBase = "http://127.0.0.1:8080";

// Gives each item a cover, since a work without a picture makes no card. The extra keys are
// written last, so they can replace the id or the cover as well as add fields.
DiscoverySourceItem item(const std::string& id, Json extra = Json::object()) {
  Json j{{"id", id}, {"coverUrl", "/generated/" + id + ".png"}};
  for (auto it = extra.begin(); it != extra.end(); ++it) j[it.key()] = it.value();
  return DiscoverySourceItem::FromJson(j);
}

// Joins kind and id, so one comparison checks both the order and the kind of the cards.
std::vector<std::string> ids(const std::vector<DiscoveryCard>& cards) {
  std::vector<std::string> out;
  for (const auto& c : cards) out.push_back(c.kind + ":" + c.id);
  return out;
}

TEST(Discovery, OneWorkPerAuthorWithTheLargerExtraCount) {
  std::vector<DiscoverySourceItem> works;
  // Later works are newer, so w99 must stand for the author and the other 99 become the extra
  // count.
  for (int i = 0; i < 100; ++i) works.push_back(item("w" + std::to_string(i), {{"author", "Ann"}, {"publishedAtMs", 1000 + i}}));
  auto cards = buildDiscoveryCards(kBase, works, {}, {});
  ASSERT_EQ(cards.size(), 1u);
  EXPECT_EQ(cards[0].id, "w99");
  EXPECT_EQ(cards[0].extraWorkCount, 99);
  EXPECT_EQ(cards[0].moreHref, kBase + "/?author=Ann&view=works");
  // The count stated by the item, 500, is more than the list of 100 works could yield, so the
  // stated one wins.
  works[99] = item("w99", {{"author", "ann"}, {"publishedAtMs", 5000}, {"extraWorkCount", 500}});
  EXPECT_EQ(buildDiscoveryCards(kBase, works, {}, {})[0].extraWorkCount, 500);
}

TEST(Discovery, RhythmFillsTwentySlotsPerPassUpToFifty) {
  // Slots of a kind with no items are skipped and nothing is repeated: three works give three
  // cards.
  std::vector<DiscoverySourceItem> three = {item("a", {{"author", "x"}}), item("b", {{"author", "y"}}),
                                            item("c", {{"author", "z"}})};
  EXPECT_EQ(buildDiscoveryCards(kBase, three, {}, {}).size(), 3u);

  std::vector<DiscoverySourceItem> works;
  // Each work needs an author of its own, or the 80 would fold into one card.
  for (int i = 0; i < 80; ++i) works.push_back(item("w" + std::to_string(i), {{"author", "a" + std::to_string(i)}}));
  DiscoveryBoot boot;
  boot.Inspirations = {item("i1"), item("i2")};
  boot.Topics = {item("t1"), item("t2")};
  std::vector<DiscoverySourceItem> res = {item("s1", {{"kind", "style"}}), item("s2", {{"kind", "style"}}),
                                          item("l1", {{"kind", "layout"}}), item("l2", {{"kind", "layout"}})};
  auto cards = buildDiscoveryCards(kBase, works, res, boot);
  // 80 works and 8 other items are on offer, so the cap decides the size.
  ASSERT_EQ(cards.size(), 50u);
  int worksFirstPass = 0;
  // The first pass gives 9 works and all 8 other items, 17 cards in all. With the other kinds used
  // up, later passes can only add works.
  for (size_t i = 0; i < 17; ++i) worksFirstPass += cards[i].kind == "work";
  EXPECT_EQ(worksFirstPass, 9);
  for (size_t i = 17; i < 50; ++i) EXPECT_EQ(cards[i].kind, "work") << i;
  EXPECT_EQ(cards[1].kind, "inspiration");
  EXPECT_EQ(cards[2].kind, "style");
}

TEST(Discovery, TopicsAndPictures) {
  DiscoveryBoot boot;
  // The showcase topic and the one tied to a work never become cards; the other two do while there
  // are no inspirations.
  boot.Topics = {DiscoverySourceItem::FromJson(Json{{"id", "plain"}}),
                 DiscoverySourceItem::FromJson(Json{{"id", "about-insp"}, {"resourceDiscussion", {{"kind", "inspiration"}}}}),
                 DiscoverySourceItem::FromJson(Json{{"id", "show"}, {"category", "showcase"}}),
                 DiscoverySourceItem::FromJson(Json{{"id", "w"}, {"workId", "x"}})};
  std::vector<DiscoverySourceItem> works = {DiscoverySourceItem::FromJson(Json{{"id", "nopic"}})};
  auto none = buildDiscoveryCards(kBase, works, {}, boot);
  EXPECT_EQ(ids(none), (std::vector<std::string>{"topic:plain", "topic:about-insp"}));
  EXPECT_EQ(none[0].href, kBase + "/forum/?id=plain&view=topic");
  // One inspiration removes both remaining topics: its topicId names plain, matched despite the
  // spaces, and about-insp discusses an inspiration.
  boot.Inspirations = {item("i1", {{"topicId", " plain "}})};
  auto with = buildDiscoveryCards(kBase, works, {}, boot);
  EXPECT_EQ(ids(with), std::vector<std::string>{"inspiration:i1"});
  EXPECT_EQ(with[0].href, kBase + "/?id=i1&view=inspirations");

  // Keys match in any letter case, blank entries are passed over and the address found is trimmed.
  DiscoverySourceItem pics = DiscoverySourceItem::FromJson(
      Json{{"id", "p"}, {"IMAGES", Json::array({"", Json{{"URL", " "}, {"imageurl", " /x.png "}}})}});
  EXPECT_EQ(discoveryImage(pics), "/x.png");
}

TEST(Discovery, ResourcesOverridesAndRanking) {
  DiscoveryBoot boot;
  boot.ExclusiveResources = {item("A", {{"kind", "style"}, {"name", "exclusive"}})};
  // A gets the trimmed new name, the draft status hides D, and B's blank name leaves its own in
  // place.
  boot.OfficialOverrides = {DiscoverySourceItem::FromJson(Json{{"id", "A"}, {"name", " 新名字 "}}),
                            DiscoverySourceItem::FromJson(Json{{"id", "D"}, {"status", "draft"}}),
                            DiscoverySourceItem::FromJson(Json{{"id", "B"}, {"name", "  "}})};
  // The repeated B must not bring a second card. C and E are unranked, so they follow by date, 20
  // before 10.
  boot.RankStyle = {"B", "A", "B"};
  std::vector<DiscoverySourceItem> catalog = {
      item("A", {{"kind", "style"}, {"name", "catalog"}}), item("B", {{"kind", "style"}, {"name", "own B"}}),
      item("C", {{"kind", "style"}, {"publishedAtMs", 20}}), item("E", {{"kind", "style"}, {"publishedAtMs", 10}}),
      item("D", {{"kind", "style"}}), item("X", {{"kind", "work"}})};
  auto cards = buildDiscoveryCards(kBase, {}, catalog, boot);
  // Styles take one slot per pass: the order is the ranking, then newest.
  EXPECT_EQ(ids(cards), (std::vector<std::string>{"style:B", "style:A", "style:C", "style:E"}));
  EXPECT_EQ(cards[0].title, "own B");
  EXPECT_EQ(cards[1].title, "新名字");
  EXPECT_EQ(cards[1].href, kBase + "/t/A");
}

TEST(Discovery, LinksOfTheServiceDomains) {
  // On the service's domain a topic moves to the forum host. The id is encoded for a query, so its
  // space becomes "+".
  EXPECT_EQ(discoveryLink("https://www.velmora.art", "topic", "t 1"), "https://forum.velmora.art/?id=t+1&view=topic");
  // Scheme and port survive the change of host, and the slash in the id is escaped to stay within
  // one path segment.
  EXPECT_EQ(discoveryLink("http://app.velmora.localhost:3000", "work", "w/1"),
            "http://forum.velmora.localhost:3000/t/w%2F1");
  EXPECT_EQ(discoveryLink("http://localhost:8080", "topic", "t"), "http://localhost:8080/forum/?id=t&view=topic");
  // A page chosen by query replaces the base's own query and drops its fragment.
  EXPECT_EQ(discoveryLink("https://velmora.art/?ref=app#x", "inspiration", "i"), "https://velmora.art/?id=i&view=inspirations");
  // This host merely ends in the same letters and stays as it is; a /t/ link keeps the base's
  // query.
  EXPECT_EQ(discoveryLink("https://notvelmora.art?ref=app", "style", "s"), "https://notvelmora.art/t/s?ref=app");
}

}  // namespace
}  // namespace velmora::account
