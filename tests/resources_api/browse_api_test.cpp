// The browsing routes over the real server: the pack merged with the community catalog and the
// user's own published codes.
#include "live.h"

namespace velmora::server {
namespace {

using base::Json;
using testing::FakeSiteResources;
using testing::Item;

// FB-001 is in the pack and in the catalog; CS-MINE is the user's own MY-001 published.
const std::string kCommunity =
    R"({"ok":true,"items":[)" + Item("FB-001", R"("name":"社区水墨")") + "," +
    Item("CS-001", R"("name":"Cat Style","author":"alice")") + "," +
    Item("EX-009", R"("sourceType":"exclusive","group":"FA 手绘 / Hand","unlockCost":3)") + "," +
    Item("CS-MINE", R"("name":"我的画风","isMine":true,"personalResourceId":"r-1")") + "," +
    Item("CL-001", R"("kind":"layout","category":"poster","name":"海报")") + "," +
    Item("CL-MINE", R"("kind":"layout","isMine":true,"personalResourceId":"rl-1")") + R"(],"officialItems":[)" +
    Item("OF-001", R"("group":"OF 官方 / Official","definition":"official traits")") +
    R"(],"hiddenIds":["fa-003"]})";

// Each test starts from the same catalog and the same two own documents. The remote ids r-1 and
// rl-1 tie those documents to CS-MINE and CL-MINE, so changing an id on one side only breaks the
// own-code expectations below.
class Browse : public testing::LiveServer {
 protected:
  void Configure() override {
    fake.Community(kCommunity);
    putDoc("style", "doc-1", Json{{"number", "MY-001"}, {"nameZh", "我的画风"}, {"traits", "my traits"}}, "",
           "r-1");
    putDoc("layout", "ldoc-1", Json{{"id", "MYL-1"}, {"name", "我的版式"}, {"category", "mine"}}, "", "rl-1");
  }
};

// The expected lists are compared with their order. Community items come first in catalog order,
// then the official item, then the pack, then the user's own.
TEST_F(Browse, StyleListMergesCommunityFirstAndHidesWhatItMust) {
  auto a = get("/api/resources/styles");
  ASSERT_EQ(a.status, 200);
  // FA-003 is absent because hiddenIds names it, in lower case. CS-MINE is absent because its
  // local item MY-001 stands for it, and the CL codes are layouts, which leaves seven.
  EXPECT_EQ(codes(a.body["items"]),
            (std::vector<std::string>{"FB-001", "CS-001", "EX-009", "OF-001", "FA-001", "FA-002", "MY-001"}));
  EXPECT_EQ(a.body["total"], 7);
  EXPECT_EQ(a.body["items"][0]["source"], "community");  // the community record stands for FB-001
  EXPECT_EQ(a.body["items"][6]["source"], "mine");
  // The list is written from encoded pieces: the bytes are exactly what the JSON writer gives.
  auto raw = testing::Request(port, "GET", "/api/resources/styles", {{"X-Velmora-Token", srv->Token}});
  // a.body was parsed from an earlier reply, so writing it again must give the same key order and
  // escaping. The closing newline is not part of the JSON and has to be added here.
  EXPECT_EQ(raw.body, base::Marshal(a.body) + "\n");
  EXPECT_EQ(raw.header("Content-Type"), "application/json; charset=utf-8");
  // A second pack made current is encoded afresh.
  auto p2 = std::make_shared<resources::Pack>(*pack);
  // The change is made on a copy, so the fixture's own pack keeps its name and can be made current
  // again afterwards.
  p2->Styles[0].GenerationName = "Renamed";
  p2->reindex();
  resources::SetCurrent(p2);
  // Index 1 is the pack's first style, because OF-001 also counts as official and comes before it.
  EXPECT_EQ(get("/api/resources/styles?source=official").body["items"][1]["generation_name"], "Renamed");
  resources::SetCurrent(pack);

  // An exact code wins over the text search and over hiding, which is why fa-003 answers here but
  // is missing from the full list. Groups match in either case, while source must be spelled
  // exactly. FB-001 is grouped under USR once it is a community item, so group=fb with
  // source=community finds nothing.
  struct Case {
    std::string query;
    std::vector<std::string> want;
  } cases[] = {
      {"q=2", {"FA-002"}},         // legacy number
      {"q=fa-2", {"FA-002"}},      // canonical form
      {"q=FA002", {}},             // five bytes, no separator: searched as text
      {"q=%20fa-003%20", {"FA-003"}},  // hidden, but an exact code still answers it
      {"q=cs-mine", {"MY-001"}},   // own published code: the local item
      {"q=CS-001", {"CS-001"}},
      {"q=cat", {"CS-001"}},
      {"q=TRAITS%20OF%20fa-00", {"FA-001", "FA-002"}},
      {"group=usr", {"FB-001", "CS-001"}},
      {"group=EXCLUSIVE", {"EX-009"}},
      {"group=fa", {"EX-009", "FA-001", "FA-002"}},
      {"source=official", {"OF-001", "FA-001", "FA-002"}},
      {"source=Official", {}},
      {"source=mine", {"MY-001"}},
      {"group=fb&source=community", {}},
  };
  for (const auto& c : cases) {
    auto r = get("/api/resources/styles?" + c.query);
    ASSERT_EQ(r.status, 200) << c.query;
    EXPECT_EQ(codes(r.body["items"]), c.want) << c.query;
    // The total counts the matches of this query, not the whole list: for q=cat it is 1, not 7.
    EXPECT_EQ(r.body["total"], c.want.size()) << c.query;
    // An empty result still has to be an array. A null would also give no codes above, so the type
    // is checked separately.
    EXPECT_TRUE(r.body["items"].is_array()) << c.query;
  }
}

TEST_F(Browse, OneStyleWithItsDecision) {
  // FA-003 is in hiddenIds, yet asking for it by its code still answers. Hiding affects the
  // listing only.
  auto hidden = get("/api/resources/styles/FA-003");
  ASSERT_EQ(hidden.status, 200);
  EXPECT_EQ(hidden.body["style"]["number"], "FA-003");
  EXPECT_TRUE(hidden.body["decision"].contains("nameActivation"));

  // This code is in the pack as well as in the catalog. The community record must win here too, as
  // it does in the list.
  auto community = get("/api/resources/styles/fb-001");
  ASSERT_EQ(community.status, 200);
  EXPECT_EQ(community.body["style"]["source"], "community");
  // The whole object is compared, so an extra key that told more about a community style would
  // fail the test.
  EXPECT_EQ(community.body["decision"],
            Json::parse(R"({"activation":"网站模型云端黑盒注入","siteModelOnly":true,"promptHidden":true})"));

  // The published code leads back to the local document through r-1. The user therefore sees the
  // own traits and a decision with traitsActivation instead of the closed community one.
  auto own = get("/api/resources/styles/cs-mine");
  ASSERT_EQ(own.status, 200);
  EXPECT_EQ(own.body["style"]["number"], "MY-001");
  EXPECT_EQ(own.body["style"]["traits"], "my traits");
  EXPECT_TRUE(own.body["decision"].contains("traitsActivation"));

  auto open = get("/api/resources/styles/OF-001?model=any");
  ASSERT_EQ(open.status, 200);
  // The catalog sends this text as "definition"; the route has to return it as traits.
  EXPECT_EQ(open.body["style"]["traits"], "official traits");
  EXPECT_TRUE(open.body["decision"].contains("useReference"));

  auto missing = get("/api/resources/styles/zz-999");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body["error"], "找不到画风 zz-999");
}

TEST_F(Browse, SimilarStylesResolveThroughTheCatalogAndFillFromTheGroup) {
  auto p = std::make_shared<resources::Pack>(*pack);
  // The list names a pack style, a style that the catalog replaces and a hidden one. EX-009 is not
  // in it and can only arrive as filling, since its group text begins with FA.
  p->Similar = {{"FA-001", {"FA-002", "FB-001", "FA-003"}}};
  p->reindex();
  resources::SetCurrent(p);

  // Text that is no number falls back to the default, while zero and negative numbers give an
  // empty list. The last value does not fit in 32 bits and must not wrap round to a small or
  // negative count.
  struct Case {
    std::string n;
    std::vector<std::string> want;
  } cases[] = {
      {"", {"FA-002", "FB-001", "FA-003", "EX-009"}},
      {"?n=abc", {"FA-002", "FB-001", "FA-003", "EX-009"}},
      {"?n=2", {"FA-002", "FB-001"}},
      {"?n=0", {}},
      {"?n=-7", {}},
      {"?n=99999999999", {"FA-002", "FB-001", "FA-003", "EX-009"}},
  };
  for (const auto& c : cases) {
    auto r = get("/api/resources/styles/FA-001/similar" + c.n);
    ASSERT_EQ(r.status, 200) << c.n;
    EXPECT_EQ(codes(r.body["items"]), c.want) << c.n;
    EXPECT_FALSE(r.body.contains("total"));
  }
  auto r = get("/api/resources/styles/FA-001/similar");
  EXPECT_EQ(r.body["items"][1]["source"], "community");
  EXPECT_EQ(codes(get("/api/resources/styles/nope/similar").body["items"]), std::vector<std::string>{});
}

TEST_F(Browse, SummaryCountsGroupsAndCategories) {
  auto a = get("/api/resources/summary");
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.body["version"], "9.9.9");
  std::vector<std::pair<std::string, int64_t>> groups;
  for (const auto& g : a.body["groups"]) groups.emplace_back(g["code"], g["count"].get<int64_t>());
  // A vector of pairs is used so that the order counts as well: the two community groups stand
  // before the pack's groups.
  EXPECT_EQ(groups, (std::vector<std::pair<std::string, int64_t>>{{"EXCLUSIVE", 1}, {"USR", 2}, {"FA", 4}, {"FB", 1}}));
  EXPECT_EQ(a.body["groups"][1]["zh"], "社区共享");
  EXPECT_EQ(a.body["counts"],
            Json::parse(R"({"styles":8,"layouts":5,"colors":3,"tones":1,"assets":2})"));
  // These add up to the 5 layouts counted above. The catalog's two layouts, CL-001 and CL-MINE,
  // both count as community, whatever their own category. The list route shows four, because there
  // MYL-1 stands for CL-MINE.
  EXPECT_EQ(a.body["layoutCategories"], Json::parse(R"({"community":2,"ip":1,"mine":1,"storyboard":1})"));
  EXPECT_EQ(a.body["colorCategories"], Json::parse(R"({"cool":"冷色","warm":"暖色调"})"));
  EXPECT_EQ(a.body["toneCategories"], Json::parse(R"({"soft":"柔和"})"));
}

TEST_F(Browse, LayoutsColoursTonesAndAssets) {
  auto all = get("/api/resources/layouts");
  ASSERT_EQ(all.status, 200);
  EXPECT_EQ(codes(all.body["items"], "id"), (std::vector<std::string>{"CL-001", "SB-001", "IP-002", "MYL-1"}));
  EXPECT_EQ(codes(get("/api/resources/layouts?q=COMIC").body["items"], "id"), std::vector<std::string>{"SB-001"});
  EXPECT_EQ(codes(get("/api/resources/layouts?category=poster").body["items"], "id"),
            std::vector<std::string>{"CL-001"});
  // The category is matched exactly, unlike the search text, where COMIC finds SB-001 in any case.
  EXPECT_EQ(codes(get("/api/resources/layouts?category=Poster").body["items"], "id"), std::vector<std::string>{});
  EXPECT_EQ(codes(get("/api/resources/layouts?q=%20%E6%B5%B7%E6%8A%A5%20").body["items"], "id"),
            std::vector<std::string>{"CL-001"});  // " 海报 " trimmed

  // The colour search does not trim its text as the layout search does. A single space is looked
  // for as it stands and finds one colour of the three.
  EXPECT_EQ(codes(get("/api/resources/colors?q=%20").body["items"], "id"), std::vector<std::string>{"C-01"});
  EXPECT_EQ(codes(get("/api/resources/colors?q=%E6%9A%96").body["items"], "id"),
            (std::vector<std::string>{"C-01", "C-03"}));
  EXPECT_EQ(get("/api/resources/colors").body["total"], 3);
  EXPECT_EQ(codes(get("/api/resources/tones?q=SOFT").body["items"], "id"), std::vector<std::string>{"T-01"});
  EXPECT_EQ(codes(get("/api/resources/tones?q=x").body["items"], "id"), std::vector<std::string>{});

  putDoc("asset", "a-1", Json{{"id", "U-1"}, {"kind", "prop"}, {"name", "我的伞"}, {"extra", 1}});
  putDoc("asset", "a-2", Json{{"id", "U-2"}, {"kind", "character"}});
  // This document is stored directly, with a number where the id should be text. The asset list
  // has to leave it out and still return the others.
  store::Doc bad;
  bad.Kind = "asset";
  bad.ID = "a-3";
  bad.Data = R"({"id": 5})";
  ASSERT_TRUE(db->PutDoc(bad));
  EXPECT_EQ(codes(get("/api/resources/assets?kind=prop").body["items"], "id"),
            (std::vector<std::string>{"PR-001", "U-1"}));
  // The pack's assets come first. Among the user's own, U-2 precedes U-1 although U-1 was stored
  // earlier.
  EXPECT_EQ(codes(get("/api/resources/assets").body["items"], "id"),
            (std::vector<std::string>{"CH-001", "PR-001", "U-2", "U-1"}));
}

TEST_F(Browse, RandomCombination) {
  // The draw is random, so it is repeated to give a wrong extra slot or a community number a
  // chance to show up.
  for (int i = 0; i < 20; ++i) {
    auto a = get("/api/resources/random?noLayout=1&noTone=1");
    ASSERT_EQ(a.status, 200);
    std::vector<std::string> keys;
    for (auto it = a.body.begin(); it != a.body.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"style", "color"}));
    EXPECT_NE(a.body["style"]["number"], "FB-001");  // never a community number
  }
  EXPECT_EQ(get("/api/resources/random?layout=ig-036").body["layout"]["id"], "IP-002");
  // A community style never comes from the draw, but it may be asked for by its code.
  EXPECT_EQ(get("/api/resources/random?style=cs-001").body["style"]["source"], "community");
  // An empty value counts as no choice, so a style is drawn. An unknown code, as below, leaves the
  // slot out.
  EXPECT_EQ(get("/api/resources/random?style=").body["style"].is_object(), true);
  auto fixed = get("/api/resources/random?style=ZZ-1&layout=ZZ&color=ZZ&tone=ZZ");
  ASSERT_EQ(fixed.status, 200);
  EXPECT_EQ(fixed.body, Json::object());  // fixed values that do not resolve are not replaced
  EXPECT_EQ(get("/api/resources/random?color=c-02&tone=t-01").body["color"]["id"], "C-02");
  // The optional slots appear sometimes, never always.
  int layouts = 0, tones = 0;
  // With even odds, a slot that came out the same in all 60 draws would be a chance of 1 in 2^59,
  // so the bounds below do not fail by luck.
  for (int i = 0; i < 60; ++i) {
    auto a = get("/api/resources/random");
    layouts += a.body.contains("layout");
    tones += a.body.contains("tone");
  }
  EXPECT_GT(layouts, 0);
  EXPECT_LT(layouts, 60);
  EXPECT_GT(tones, 0);
  EXPECT_LT(tones, 60);
}

TEST_F(Browse, CatalogFailureNeverFailsTheRoutes) {
  fake.Community("", 503);
  fake.Boot("", 503);
  // The cached catalog has to go as well, or the routes could answer from it and never meet the
  // failing service.
  srv->dropMarketCache("community_resources_v2");
  auto a = get("/api/resources/styles");
  ASSERT_EQ(a.status, 200);
  // The hidden list came with the catalog, so FA-003 shows again. FB-001 is back in its place in
  // the pack, and OF-001 is gone.
  EXPECT_EQ(codes(a.body["items"]), (std::vector<std::string>{"FA-001", "FA-002", "FA-003", "FB-001", "MY-001"}));
  EXPECT_EQ(get("/api/resources/summary").status, 200);
  EXPECT_EQ(get("/api/resources/layouts").status, 200);
}

// The shipped pack behind the routes: a Chinese word finds the styles whose traits hold it,
// and the summary counts the whole catalogue.
TEST_F(Browse, ShippedPackIsSearchableInChinese) {
  // These counts are taken before the pack is swapped. They hold the same catalog and own items as
  // the later ones, so a subtraction leaves the difference between the packs.
  auto small = get("/api/resources/summary");
  ASSERT_EQ(small.status, 200);
  testing::TempDir d;
  ASSERT_TRUE(resources::EnsureBuiltin(d.path().string()));
  auto shipped = resources::Load(d.path().string());
  ASSERT_TRUE(shipped) << shipped.error().message();
  resources::SetCurrent(*shipped);

  auto r = get("/api/resources/styles?q=%E6%B0%B4%E5%BD%A9");  // 水彩
  ASSERT_EQ(r.status, 200);
  auto found = codes(r.body["items"]);
  for (const char* want : {"FA-002", "FA-007", "FA-011", "FG-003"}) {
    EXPECT_NE(std::find(found.begin(), found.end(), want), found.end()) << want;
  }
  // The loop above checks that known styles are found; this one checks the other direction, that
  // nothing is returned without the word in its traits or name.
  for (const auto& item : r.body["items"]) {
    auto s = resources::Style::FromJson(item);
    ASSERT_TRUE(s) << item.dump();
    EXPECT_NE((s->Traits + s->GenerationName).find("水彩"), std::string::npos) << s->Number;
  }
  auto ink = get("/api/resources/styles?q=%E6%B0%B4%E5%A2%A8&group=fb");  // 水墨 within its group
  ASSERT_EQ(ink.status, 200);
  EXPECT_GE(ink.body["total"].get<int64_t>(), 5);

  auto sum = get("/api/resources/summary");
  ASSERT_EQ(sum.status, 200);
  // The catalog's and the user's own items come on top of the pack's, as with the small pack.
  auto grew = [&](const char* k) {
    return sum.body["counts"][k].get<int64_t>() - small.body["counts"][k].get<int64_t>();
  };
  // The small pack has 4 styles and the shipped one 221. The summary therefore goes from 8 to 225,
  // a growth of 217.
  EXPECT_EQ(grew("styles"), 221 - 4);
  EXPECT_EQ(grew("layouts"), 188 - 2);
  // Colours and tones are compared as plain counts, since neither the catalog nor the user's
  // documents add any here.
  EXPECT_EQ(sum.body["counts"]["colors"], 36);
  EXPECT_EQ(sum.body["counts"]["tones"], 16);
  EXPECT_EQ(sum.body["groups"].size(), 2u + 9u);  // two community groups and FA..FI
  resources::SetCurrent(pack);
}

TEST_F(Browse, WithoutAPackEveryRouteAnswers503) {
  // The catalog and the user's documents are still there, but no route may answer from them alone
  // without a pack.
  resources::SetCurrent(nullptr);
  for (const char* path : {"/api/resources/summary", "/api/resources/styles", "/api/resources/styles/FA-001",
                           "/api/resources/styles/FA-001/similar", "/api/resources/layouts", "/api/resources/colors",
                           "/api/resources/tones", "/api/resources/assets", "/api/resources/random"}) {
    auto a = get(path);
    EXPECT_EQ(a.status, 503) << path;
    EXPECT_EQ(a.body["error"], "资源包未加载") << path;
  }
  resources::SetCurrent(pack);
}

}  // namespace
}  // namespace velmora::server
