// Conversion of web-service items into pack records, and the small catalog questions.
#include <gtest/gtest.h>

#include "catalog/community.h"

namespace velmora::catalog {
namespace {

using base::Json;

// The list is derived once from the service's base address. The thumbnail table below shows that
// it covers both velmora.example and img.velmora.example.
const std::vector<std::string> kHosts = serviceImageHosts("https://velmora.example");

// Each call starts from an empty snapshot, so its lists hold at most the one converted item.
// convertCommunityItem appends to the snapshot it is given, which lets later tests pass an already
// filled one to build up several records.
CommunitySnapshot convert(const std::string& item, bool official = false) {
  CommunitySnapshot out;
  convertCommunityItem(Json::parse(item), official, kHosts, out);
  return out;
}

// Being unlocked and having a readable prompt are separate matters: CS-003 and CS-004 are
// unlocked, one by its flag and one by ownership, yet their prompts stay hidden and their Traits
// empty.
TEST(CommunityConvert, PricesAndPromptVisibility) {
  struct Case {
    const char* item;
    bool official;
    int64_t cost;
    const char* traits;
    bool hidden, unlocked;
    const char* source;
  } cases[] = {
      // A community item costs at least 1 and never carries its prompt.
      {R"({"code":"CS-001","unlockCost":0,"definition":"secret"})", false, 1, "", true, false, "community"},
      {R"({"code":"CS-002","unlockCost":-5,"sourceType":" community "})", false, 1, "", true, false, "community"},
      {R"({"code":"CS-003","unlockCost":0,"unlocked":true})", false, 1, "", true, true, "community"},
      {R"({"code":"CS-004","isMine":true})", false, 1, "", true, true, "community"},
      // An exclusive item keeps its price, even 0.
      {R"({"code":"EX-001","sourceType":"exclusive","unlockCost":0,"definition":"d"})", false, 0, "", true, false,
       "exclusive"},
      // Official, free and open: the prompt is usable with any model.
      {R"({"code":"OF-001","definition":"  def  ","description":"desc"})", true, 0, "def", false, true, "official"},
      {R"({"code":"OF-002","definition":" ","description":" desc "})", true, 0, "desc", false, true, "official"},
      // Official with a price, or marked hidden, stays protected.
      {R"({"code":"OF-003","unlockCost":5,"definition":"d"})", true, 5, "", true, false, "official"},
      {R"({"code":"OF-004","promptHidden":true,"definition":"d"})", true, 0, "", true, false, "official"},
  };
  for (const auto& c : cases) {
    auto snap = convert(c.item, c.official);
    // This has to stop the test on failure, because an item that gave no style would leave
    // Styles[0] out of range.
    ASSERT_EQ(snap.Styles.size(), 1u) << c.item;
    const auto& st = snap.Styles[0];
    EXPECT_EQ(st.UnlockCost, c.cost) << c.item;
    // Traits come from the definition, trimmed, so "  def  " gives "def". A blank definition falls
    // back to the trimmed description, which is how OF-002 gets "desc".
    EXPECT_EQ(st.Traits, c.traits) << c.item;
    EXPECT_EQ(st.PromptHidden, c.hidden) << c.item;
    // SiteModelOnly has no column of its own because it must follow the hidden flag in each row:
    // an item whose prompt is withheld is also bound to the site's model.
    EXPECT_EQ(st.SiteModelOnly, c.hidden) << c.item;
    EXPECT_EQ(st.Unlocked, c.unlocked) << c.item;
    EXPECT_EQ(st.Source, c.source) << c.item;
  }
}

TEST(CommunityConvert, IdentityNamesAndAuthors) {
  // Code and id are both blank once trimmed, so there is nothing to number the record by and the
  // item is dropped, even though it has a name.
  EXPECT_TRUE(convert(R"({"code":"  ","id":"","name":"x"})").Styles.empty());
  auto idOnly = convert(R"({"id":" cs-abc ","authorName":" ","author":" bob "})");
  ASSERT_EQ(idOnly.Styles.size(), 1u);
  EXPECT_EQ(idOnly.Styles[0].Number, "cs-abc");  // case kept
  // With no name in the item, its number stands in for both the generation name and the Chinese
  // name.
  EXPECT_EQ(idOnly.Styles[0].GenerationName, "cs-abc");
  EXPECT_EQ(idOnly.Styles[0].NameZh, "cs-abc");
  // A blank authorName counts as absent, so the trimmed author is used, and both author fields get
  // the same value.
  EXPECT_EQ(idOnly.Styles[0].AuthorName, "bob");
  EXPECT_EQ(idOnly.Styles[0].Author, "bob");

  // When both are present, code wins over id.
  auto named = convert(R"({"code":"CS-9","id":"x","name":" 名字 ","personalResourceId":" p1 "})");
  EXPECT_EQ(named.Styles[0].Number, "CS-9");
  EXPECT_EQ(named.Styles[0].NameZh, " 名字 ");  // untrimmed
  EXPECT_EQ(named.Styles[0].PersonalResourceID, "p1");
}

// Where the group comes from depends on the source: a community item gets one fixed group, while
// an exclusive item has its own group text parsed.
TEST(CommunityConvert, StyleGroups) {
  // The item claims an exclusive group here. It must be ignored, or a shared item could list
  // itself among the exclusive ones.
  auto community = convert(R"({"code":"CS-1","group":"EX 限定 / Limited"})");
  EXPECT_EQ(community.Styles[0].Group, "USR 社区共享画风 / Community");
  EXPECT_EQ(community.Styles[0].GroupCode, "USR");
  EXPECT_EQ(community.Styles[0].GroupZh, "社区共享");
  EXPECT_EQ(community.Styles[0].GroupEn, "Community");

  auto ex = convert(R"({"code":"EX-1","sourceType":"exclusive","group":"EX 限定 / Limited"})");
  EXPECT_EQ(ex.Styles[0].GroupCode, "EX");
  EXPECT_EQ(ex.Styles[0].GroupZh, "限定");
  EXPECT_EQ(ex.Styles[0].GroupEn, "Limited");

  // With no group text, the group is built from the part of the code before the dash: "ab-003"
  // gives "AB", followed by the standard exclusive title.
  auto empty = convert(R"({"code":"ab-003","sourceType":"exclusive"})");
  EXPECT_EQ(empty.Styles[0].Group, "AB 官网限定画风 / Exclusive");
  EXPECT_EQ(empty.Styles[0].GroupCode, "AB");
}

TEST(ParseExclusiveStyleGroup, Table) {
  struct Case {
    const char *group, *code, *wantGroup, *wantCode, *zh, *en;
  } cases[] = {
      {"EX 限定 / Limited", "EX-1", "EX 限定 / Limited", "EX", "限定", "Limited"},
      {"ex 限定", "x", "ex 限定", "EX", "限定", "限定"},
      {"ABCDE 名称 / Name", "QQ-1", "ABCDE 名称 / Name", "QQ", "ABCDE 名称", "Name"},  // first word too long
      {"限定 / Lim", "-1", "限定 / Lim", "EXCLUSIVE", "限定", "Lim"},
      {"", "abcde-1", "EXCLUSIVE 官网限定画风 / Exclusive", "EXCLUSIVE", "官网限定", "Exclusive"},
      {"  ", "nodash", "EXCLUSIVE 官网限定画风 / Exclusive", "EXCLUSIVE", "官网限定", "Exclusive"},
      {"", "zz-9", "ZZ 官网限定画风 / Exclusive", "ZZ", "官网限定", "Exclusive"},
  };
  // The short first word of the group is the code; otherwise the code's prefix before the dash is
  // used, and EXCLUSIVE if that fails too. "ABCDE" is too long, so "QQ-1" supplies "QQ" and the
  // word stays in the Chinese name. "-1", "abcde-1" and "nodash" have no usable prefix. Without a
  // "/", as in "ex 限定", the same name serves for both languages.
  for (const auto& c : cases) {
    auto g = parseExclusiveStyleGroup(c.group, c.code);
    EXPECT_EQ(g.group, c.wantGroup) << c.group;
    EXPECT_EQ(g.code, c.wantCode) << c.group;
    EXPECT_EQ(g.zh, c.zh) << c.group;
    EXPECT_EQ(g.en, c.en) << c.group;
  }
}

TEST(CommunityConvert, Layouts) {
  auto official = convert(R"({"code":"OL-1","kind":"layout"})", true);
  ASSERT_EQ(official.Layouts.size(), 1u);
  EXPECT_TRUE(official.Styles.empty());
  // An official layout with neither category nor group falls back to this category.
  EXPECT_EQ(official.Layouts[0].Category, "social_card");
  EXPECT_EQ(official.Layouts[0].Name, "OL-1");
  // Official categories are trimmed and their dashes become underscores, so " poster-wide " turns
  // into "poster_wide". The group gets the same treatment when it has to stand in for a missing
  // category.
  EXPECT_EQ(convert(R"({"code":"OL-2","kind":"layout","category":" poster-wide "})", true).Layouts[0].Category,
            "poster_wide");
  EXPECT_EQ(convert(R"({"code":"OL-3","kind":"layout","group":"a-b"})", true).Layouts[0].Category, "a_b");

  auto community = convert(R"({"code":"CL-1","kind":"layout","category":"poster-x","definition":"p"})");
  // A community category keeps its dash, unlike an official one.
  EXPECT_EQ(community.Layouts[0].Category, "poster-x");
  EXPECT_EQ(community.Layouts[0].PromptZh, "");
  // The item names no price, and the minimum of 1 for community styles holds for layouts as well.
  EXPECT_EQ(community.Layouts[0].UnlockCost, 1);
  EXPECT_EQ(convert(R"({"code":"CL-2","kind":"layout"})").Layouts[0].Category, "community");
  // Only exactly "layout" makes a layout.
  EXPECT_EQ(convert(R"({"code":"CL-3","kind":"Layout"})").Styles.size(), 1u);
}

TEST(CommunityThumbProxyURL, Table) {
  struct Case {
    const char *in, *want;
  } cases[] = {
      {"", ""},
      {"   ", ""},
      {"https://img.velmora.example/images/a b.png", "/files/remote?url=%2Fimages%2Fa+b.png&w=480"},
      {"https://velmora.example/images/a%20b.png?x=1", "/files/remote?url=%2Fimages%2Fa+b.png&w=480"},
      {"/images/x.png", "/files/remote?url=%2Fimages%2Fx.png&w=480"},
      {"data:image/png;base64,AAAA", "data:image/png;base64,AAAA"},
      {"/files/remote?url=x", "/files/remote?url=x"},
      // Not a service image host, not secure, or not below /images/: the whole address.
      {"https://elsewhere.example/images/a.png", "/files/remote?url=https%3A%2F%2Felsewhere.example%2Fimages%2Fa.png&w=480"},
      {"http://img.velmora.example/images/a.png", "/files/remote?url=http%3A%2F%2Fimg.velmora.example%2Fimages%2Fa.png&w=480"},
      {"https://img.velmora.example/uploads/a.png", "/files/remote?url=https%3A%2F%2Fimg.velmora.example%2Fuploads%2Fa.png&w=480"},
  };
  // For a service image only the path is passed on: "/images/a%20b.png?x=1" loses its query, is
  // decoded to "a b.png" and is encoded again as "a+b.png". Data addresses and ones that already
  // go through /files/remote come back unchanged, so a proxied address is not wrapped twice.
  for (const auto& c : cases) EXPECT_EQ(communityThumbProxyURL(c.in, kHosts), c.want) << c.in;
}

TEST(CommunitySnapshot, HiddenIdsAndSanitisedCopy) {
  // Ids are trimmed and upper-cased before duplicates are dropped, so " fa-001 " and "FA-001"
  // become one entry. Blanks go, and the first appearance sets the order.
  EXPECT_EQ(normalizeHiddenIDs({" fa-001 ", "", "FA-001", "fb-2", "  "}), (std::vector<std::string>{"FA-001", "FB-2"}));
  CommunitySnapshot snap;
  EXPECT_FALSE(snap.isHidden("FA-001"));
  // The list is set by hand with a trailing space, so the match below works only if isHidden
  // normalises the stored ids as well as the one asked for.
  snap.HiddenIDs = {"FA-001 "};
  EXPECT_TRUE(snap.isHidden(" fa-001"));
  EXPECT_FALSE(snap.isHidden(" "));
  EXPECT_FALSE(snap.isHidden("FA-002"));

  snap = convert(R"({"code":"CS-1","unlocked":true,"isMine":true,"personalResourceId":"p"})");
  // Both calls append to the same snapshot, so Styles[0] is the community item, Styles[1] the
  // official one and Layouts[0] the community layout. The index checks below rely on that order.
  convertCommunityItem(Json::parse(R"({"code":"OF-1"})"), true, kHosts, snap);
  convertCommunityItem(Json::parse(R"({"code":"CL-1","kind":"layout","unlocked":true,"isMine":true,"personalResourceId":"q"})"),
                       false, kHosts, snap);
  snap.HiddenIDs = {"X"};
  // The public copy drops what belongs to one viewer, the unlocked and owner flags and the
  // personal id, from community styles and layouts alike. The hidden ids stay.
  auto pub = sanitizePublicCommunitySnapshot(snap);
  EXPECT_FALSE(pub.Styles[0].Unlocked);
  EXPECT_FALSE(pub.Styles[0].IsMine);
  EXPECT_EQ(pub.Styles[0].PersonalResourceID, "");
  EXPECT_TRUE(pub.Styles[1].Unlocked);  // official stays unlocked
  EXPECT_FALSE(pub.Layouts[0].Unlocked);
  EXPECT_EQ(pub.Layouts[0].PersonalResourceID, "");
  EXPECT_EQ(pub.HiddenIDs, snap.HiddenIDs);
  EXPECT_TRUE(snap.Styles[0].IsMine);  // the original is untouched

  // JSON round trip, and the omitted hidden list.
  auto back = CommunitySnapshot::FromJson(base::Marshal(snap.ToJson()));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Styles.size(), 2u);
  // The round trip starts from the full snapshot, not the public copy, so the personal id must
  // survive it.
  EXPECT_EQ(back->Layouts[0].PersonalResourceID, "q");
  EXPECT_EQ(back->HiddenIDs, snap.HiddenIDs);
  CommunitySnapshot none;
  EXPECT_EQ(base::Marshal(none.ToJson()), R"({"styles":[],"layouts":[]})");
  // A wrong type and unreadable text both give an empty result, which a caller can test for.
  EXPECT_FALSE(CommunitySnapshot::FromJson("{\"styles\":3}"));
  EXPECT_FALSE(CommunitySnapshot::FromJson("not json"));
}

TEST(ProtectedResources, InspectAndLookalikes) {
  EXPECT_TRUE(looksLikeProtectedCode("  usr-12 "));
  EXPECT_TRUE(looksLikeProtectedCode("cs-1"));
  EXPECT_TRUE(looksLikeProtectedCode("LX-9"));
  EXPECT_FALSE(looksLikeProtectedCode("FA-002"));
  // The prefix must match up to the dash: "CSX-1" begins with "CS" but is not taken as protected.
  EXPECT_FALSE(looksLikeProtectedCode("CSX-1"));

  auto snap = convert(R"({"code":"CS-001","name":" ","unlockCost":7,"image":"/images/a.png"})");
  convertCommunityItem(Json::parse(R"({"code":"CL-001","kind":"layout","name":"版式"})"), false, kHosts, snap);
  // The code is looked up trimmed and without regard to case, and the answer carries the number as
  // the snapshot has it.
  auto st = inspectProtectedResource(snap, "style", " cs-001 ");
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->known);
  EXPECT_EQ(st->code, "CS-001");
  EXPECT_EQ(st->kind, "style");
  EXPECT_EQ(st->source, "community");
  EXPECT_EQ(st->name, "CS-001");  // blank name: the number
  EXPECT_EQ(st->unlockCost, 7);
  EXPECT_EQ(st->image, "/files/remote?url=%2Fimages%2Fa.png&w=480");
  auto lay = inspectProtectedResource(snap, "layout", "cl-001");
  ASSERT_TRUE(lay);
  EXPECT_EQ(lay->kind, "layout");
  EXPECT_EQ(lay->name, "版式");
  // A layout code asked as a style is not found, but looks protected.
  auto look = inspectProtectedResource(snap, "Style", "cl-001");
  ASSERT_TRUE(look);
  EXPECT_FALSE(look->known);
  // For a guess the kind comes back just as it was asked, while the code is upper-cased.
  EXPECT_EQ(look->kind, "Style");
  EXPECT_EQ(look->code, "CL-001");
  EXPECT_EQ(look->name, "CL-001");
  // This code is neither in the snapshot nor protected by its look, so there is no answer at all,
  // not even a guess.
  EXPECT_FALSE(inspectProtectedResource(snap, "style", "FA-002"));
  EXPECT_FALSE(inspectProtectedResource(snap, "style", "  "));
}

// The "pack " prefix in the generation name tells a pack style from a community copy with the same
// number. The list is filled directly, so reindex has to run after the last push to take in every
// style.
resources::PackPtr smallPack(std::vector<std::string> numbers) {
  auto p = std::make_shared<resources::Pack>();
  for (auto& n : numbers) {
    resources::Style s;
    s.Number = n;
    s.GenerationName = "pack " + n;
    s.Source = "official";
    p->Styles.push_back(s);
  }
  p->reindex();
  return p;
}

TEST(ResolveStyleFromSnapshot, CommunityFirstThenPack) {
  auto pack = smallPack({"FA-002", "FB-001"});
  auto snap = convert(R"({"code":"FB-001","name":"community copy"})");
  // FB-001 is in both places, and the community record must win over the pack's.
  EXPECT_EQ(resolveStyleFromSnapshot(pack.get(), " fb-001", snap)->GenerationName, "community copy");
  // The pack lookup also accepts a number without its padding zeros: "fa-2" finds FA-002.
  EXPECT_EQ(resolveStyleFromSnapshot(pack.get(), "fa-2", snap)->Number, "FA-002");
  EXPECT_FALSE(resolveStyleFromSnapshot(pack.get(), "ZZ-1", snap));
  EXPECT_FALSE(resolveStyleFromSnapshot(pack.get(), " ", snap));
  // Without a pack the snapshot can still answer, but a number found only in the pack cannot be
  // resolved.
  EXPECT_TRUE(resolveStyleFromSnapshot(nullptr, "FB-001", snap));
  EXPECT_FALSE(resolveStyleFromSnapshot(nullptr, "FA-002", snap));
}

TEST(DefaultFreePackStyle, SkipsCommunityNumbers) {
  CommunitySnapshot none;
  EXPECT_EQ(defaultFreePackStyle(smallPack({"FB-001", "FA-006", "FA-002"}).get(), none).Number, "FA-002");
  auto snap = convert(R"({"code":"fa-002"})");
  // The community code "fa-002" rules out FA-002 despite its lower case. FA-006 is then taken
  // ahead of FB-001, although FB-001 stands first in the pack.
  EXPECT_EQ(defaultFreePackStyle(smallPack({"FB-001", "FA-006", "FA-002"}).get(), snap).Number, "FA-006");
  EXPECT_EQ(defaultFreePackStyle(smallPack({"FA-002", "FB-001"}).get(), snap).Number, "FB-001");
  // Every pack style is a community one: the pack's default.
  EXPECT_EQ(defaultFreePackStyle(smallPack({"FA-002"}).get(), snap).Number, "FA-002");
  // With no pack there is still a built-in style to return, and the snapshot holding "fa-002" does
  // not rule it out.
  auto bare = defaultFreePackStyle(nullptr, snap);
  EXPECT_EQ(bare.Number, "FA-002");
  EXPECT_EQ(bare.NameZh, "手绘插画");
}

}  // namespace
}  // namespace velmora::catalog
