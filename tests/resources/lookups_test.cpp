/*
 * Tests the queries on a pack in memory: finding styles, layouts, colours and tones by loosely
 * written codes, ranking styles by text, listing similar ones, resolving image paths and choosing
 * a default style. Most packs here are built by hand, and reindex() is called once the records are
 * in place and before the first query. Text search compares pairs of neighbouring characters, and
 * similar styles come from a stored list or, without one, from the same ranking. The last test
 * runs these queries from several threads on one pack.
 */
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "resources/resources.h"
#include "support/tempdir.h"

namespace velmora::resources {
namespace {

Style mk(std::string number, std::string traits = "", std::string name = "", std::string group = "", std::string ref = "") {
  Style s;
  s.Number = std::move(number);
  s.Traits = std::move(traits);
  s.GenerationName = std::move(name);
  s.Group = std::move(group);
  s.Reference = std::move(ref);
  return s;
}

std::shared_ptr<Pack> samplePack() {
  auto p = std::make_shared<Pack>();
  p->Styles = {mk("FA-002", "水彩 晕染", "Soft Watercolor", "FA 手绘 / Hand"), mk("FA-006", "铅笔 素描", "Pencil"),
               mk("FB-001", "水彩 铅笔", "Mixed"), mk("fc-001", "x")};
  // Alias 002 points at FA-006 although FA-002 exists, so the result shows which way a bare number
  // went. Alias 003 leads to a code the pack lacks.
  p->Aliases = {{"002", "FA-006"}, {"003", "ZZ-999"}};
  Layout a, b, c, d;
  a.ID = "SB-001";
  b.ID = "IP-002";
  // IG-036 is stored next to IP-002, so a lookup that tried the pack's own ids first would be
  // noticed.
  c.ID = "IG-036";
  d.ID = "IP-001";
  p->Layouts = {a, b, c, d};
  Color col;
  col.ID = "C-07";
  p->Colors = {col};
  Tone t;
  t.ID = "t-01";
  p->Tones = {t};
  p->reindex();
  return p;
}

TEST(PackLookups, StyleReferenceForms) {
  auto p = samplePack();
  struct Case {
    const char* ref;
    const char* want;  // nullptr: not found
  } cases[] = {
      {"  #fa2 ", "FA-002"}, {"FA-2", "FA-002"}, {"fa_0002", "FA-002"}, {"2", "FA-006"},
      {"3", nullptr},  // legacy number whose target is not in the pack
      {"fc-001", "fc-001"},  // exact stored form first
      {"FB001", "FB-001"},   {"", nullptr}, {"#", nullptr}, {"ZZ-001", nullptr},
  };
  // Case, a leading #, the separator and the zeros don't matter: "fa_0002" becomes FA-002. A bare
  // "2" is padded to 002 and goes through the aliases to FA-006.
  for (const auto& c : cases) {
    auto s = p->Style(c.ref);
    if (!c.want) {
      EXPECT_FALSE(s) << c.ref;
    } else {
      ASSERT_TRUE(s) << c.ref;
      EXPECT_EQ(s->Number, c.want) << c.ref;
    }
  }
  // One or three letters before the digits don't form a style code, so "abc1" is upper-cased but
  // neither split nor padded.
  EXPECT_EQ(p->CanonicalStyle("A-12"), "A-12");
  EXPECT_EQ(p->CanonicalStyle("abc1"), "ABC1");
  EXPECT_EQ(p->CanonicalStyle(" # "), "");
  // Surplus leading zeros go before padding, so 0042 gives 042; pad3 doesn't shorten 1234.
  EXPECT_EQ(p->CanonicalStyle("0042"), "042");
  EXPECT_EQ(detail::pad3("7"), "007");
  EXPECT_EQ(detail::pad3("0"), "000");
  EXPECT_EQ(detail::pad3("1234"), "1234");
}

TEST(PackLookups, LayoutsColoursTones) {
  auto p = samplePack();
  EXPECT_EQ(p->Layout("ig-036")->ID, "IP-002");  // legacy table comes first
  EXPECT_EQ(p->Layout("SC-023")->ID, "IP-001");
  EXPECT_EQ(p->Layout("  sb-001 ")->ID, "SB-001");
  EXPECT_FALSE(p->Layout("SB-002"));
  EXPECT_EQ(p->Color(" c-07")->ID, "C-07");
  EXPECT_EQ(p->Tone("T-01")->ID, "t-01");
  EXPECT_FALSE(p->Tone("T-02"));
}

TEST(PackLookups, WithCustomOwnCodesWin) {
  auto p = samplePack();
  Style own = mk("FA-002", "own traits");
  own.Source = "mine";
  Layout ownL;
  ownL.ID = "SB-001";
  ownL.Source = "mine";
  auto c = p->WithCustom({own}, {ownL});
  // The custom style is added beside the pack's FA-002, not in its place, which makes one more;
  // the lookup then prefers the custom one.
  EXPECT_EQ(c->Styles.size(), p->Styles.size() + 1);
  EXPECT_EQ(c->Style("FA-002")->Source, "mine");
  EXPECT_EQ(c->Layout("SB-001")->Source, "mine");
  EXPECT_EQ(p->Style("FA-002")->Source, "");  // receiver unchanged
  EXPECT_EQ(c->Groups.size(), p->Groups.size());
  // The own style takes part in text ranking of the copy.
  auto r = c->SearchStyles("own traits", 5);
  ASSERT_FALSE(r.empty());
  EXPECT_EQ(r[0].Traits, "own traits");
}

TEST(PackLookups, ImagePath) {
  testing::TempDir d;
  d.Write("images/colors/C-01.webp", "x");
  // Creates images/dir as a real folder, so that its refusal below is not just a missing path.
  d.Write("images/dir/.keep", "");
  Pack p;
  p.ImageRoot = d.path().string();
  // Leading ../ steps are dropped before the path is joined to ImageRoot; a .. further inside is
  // refused.
  EXPECT_EQ(*p.ImagePath("../../../images/colors/C-01.webp"), (d / "images/colors/C-01.webp").string());
  EXPECT_FALSE(p.ImagePath("images/../x.webp"));
  EXPECT_FALSE(p.ImagePath("img/x.webp"));
  EXPECT_FALSE(p.ImagePath("images/dir"));
  EXPECT_FALSE(p.ImagePath("images/missing.webp"));
  // The explicit length 10 keeps the zero byte and the b after it; without it the string would end
  // at "images/a".
  EXPECT_FALSE(p.ImagePath(std::string("images/a\0b", 10)));
  EXPECT_FALSE(p.ImagePath(""));
}

TEST(PackRanking, Grams) {
  // A pair is two code points in one number, the first in the upper half. The result is sorted by
  // that number, so 插画 (U+63D2 first) precedes 水彩 (U+6C34 first) although the text has them the
  // other way round.
  auto pair = [](char32_t a, char32_t b) { return (static_cast<uint64_t>(a) << 32) | b; };
  EXPECT_EQ(detail::grams("ab c"), std::vector<uint64_t>{pair('a', 'b')});
  EXPECT_EQ(detail::grams("水彩，插画"), (std::vector<uint64_t>{pair(U'插', U'画'), pair(U'水', U'彩')}));
  EXPECT_TRUE(detail::grams("x").empty());
  EXPECT_EQ(detail::grams("AbAb").size(), 2u);  // ab and ba, lower-cased, each once
  EXPECT_EQ(detail::grams("a\tb").size(), 2u);  // tabs do not separate
}

TEST(PackRanking, SearchScoresAndOrder) {
  auto p = samplePack();
  auto r = p->SearchStyles("水彩", 10);
  ASSERT_EQ(r.size(), 2u);
  // FB-001's text is shorter, so the same single hit scores higher.
  EXPECT_EQ(r[0].Number, "FB-001");
  EXPECT_EQ(r[1].Number, "FA-002");
  EXPECT_TRUE(p->SearchStyles("水", 10).empty());  // one character: no pairs
  EXPECT_TRUE(p->SearchStyles("水彩", 0).empty());
  EXPECT_EQ(p->SearchStyles("水彩", 1).size(), 1u);

  // Equal scores keep pack order.
  auto q = std::make_shared<Pack>();
  q->Styles = {mk("A-1", "ab"), mk("A-2", "zz"), mk("A-3", "ab")};
  q->reindex();
  auto t = q->SearchStyles("ab", 5);
  ASSERT_EQ(t.size(), 2u);
  EXPECT_EQ(t[0].Number, "A-1");
  EXPECT_EQ(t[1].Number, "A-3");
}

TEST(PackRanking, SimilarStyles) {
  auto p = std::make_shared<Pack>();
  // All 25 styles have the same traits, so the text score can't explain the order taken from a
  // stored list.
  for (int i = 0; i < 25; ++i) p->Styles.push_back(mk("FA-" + detail::pad3(std::to_string(i)), "水彩"));
  std::vector<std::string> list;
  for (int i = 1; i <= 20; ++i) list.push_back("FA-" + detail::pad3(std::to_string(i)));
  p->Similar["FA-000"] = list;
  p->Similar["FA-021"] = {"FA-021"};
  // The unknown "nope" is dropped and "fa-1" resolves to FA-001 again, which leaves two entries
  // out of three.
  p->Similar["FA-022"] = {"FA-001", "nope", "fa-1"};
  p->reindex();
  auto s = p->SimilarStyles("FA-000", 12);
  ASSERT_EQ(s.size(), 12u);
  EXPECT_EQ(s[0].Number, "FA-001");
  EXPECT_EQ(s[11].Number, "FA-012");
  EXPECT_TRUE(p->SimilarStyles("FA-021", 12).empty());  // only itself: no text fallback
  auto dup = p->SimilarStyles("FA-022", 12);
  ASSERT_EQ(dup.size(), 2u);  // repeats are kept
  EXPECT_EQ(dup[1].Number, "FA-001");
  EXPECT_TRUE(p->SimilarStyles("XX-404", 12).empty());
  // Without a list, text ranking excludes the style itself.
  auto t = p->SimilarStyles("FA-023", 3);
  ASSERT_EQ(t.size(), 3u);
  for (const auto& x : t) EXPECT_NE(x.Number, "FA-023");
}

TEST(DefaultStyle, Chain) {
  auto p = samplePack();
  EXPECT_EQ(defaultPackStyle(p.get()).Number, "FA-002");
  auto q = std::make_shared<Pack>();
  // FB-001 comes first, yet FA-018 is chosen; the first style counts only when the preferred codes
  // are absent.
  q->Styles = {mk("FB-001"), mk("FA-018")};
  q->reindex();
  EXPECT_EQ(defaultPackStyle(q.get()).Number, "FA-018");
  auto r = std::make_shared<Pack>();
  r->Styles = {mk("FB-001")};
  r->reindex();
  EXPECT_EQ(defaultPackStyle(r.get()).Number, "FB-001");
  auto none = defaultPackStyle(nullptr);
  EXPECT_EQ(none.Number, "FA-002");
  EXPECT_EQ(none.NameZh, "手绘插画");
  // The temporary pack lives until the end of the full expression, so the pointer is valid during
  // the call.
  EXPECT_EQ(defaultPackStyle(&*std::make_shared<Pack>()).Number, "FA-002");
}

}  // namespace
}  // namespace velmora::resources

namespace velmora::resources {
namespace {

// Readers share one pack; the ranking data is built once, by whichever reader comes first.
TEST(PackRanking, ConcurrentReadersAndCustomCopies) {
  auto p = std::make_shared<Pack>();
  for (int i = 0; i < 300; ++i) p->Styles.push_back(mk("FA-" + detail::pad3(std::to_string(i)), i % 2 ? "水彩晕染" : "铅笔素描"));
  p->reindex();
  PackPtr shared = p;
  std::vector<std::thread> ts;
  std::atomic<int> bad{0};
  for (int t = 0; t < 8; ++t) {
    // t is captured by value because the loop changes it while the thread runs. Threads with an
    // odd t query their own custom copy, the others the shared pack itself.
    ts.emplace_back([&, t] {
      for (int k = 0; k < 20; ++k) {
        auto view = (t % 2) ? shared->WithCustom({mk("MY-001", "水彩")}, {}) : shared;
        // Half of the 300 styles carry 水彩, so both limits can be filled and a shorter result means
        // broken ranking data.
        if (view->SearchStyles("水彩", 3).size() != 3) bad++;
        if (view->SimilarStyles("FA-001", 5).size() != 5) bad++;
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
}  // namespace velmora::resources
