// The front-matter line grammar, lossless patching, the cover rule and the table view.
#include <gtest/gtest.h>

#include "vault/frontmatter.h"
#include "vault_fixture.h"

namespace velmora::vault {
namespace {

using testing::VaultFixture;

TEST(VaultFrontmatter, ReadsTheLineGrammar) {
  // One input holds the odd cases: CRLF ends, a comment between list items, a tab indent, a blank
  // item and an empty flow slot (both dropped). A "#" after a value stays part of it, lines
  // without a colon or without a key are skipped, and "last:" with nothing below it reads as an
  // empty list.
  Frontmatter fm = ParseFrontmatter(
      "---\r\ntitle: 'Quoted'\r\ntags:\r\n  - a\r\n  # note\r\n\t- 'b c'\r\n  -  \r\nflow: ['x', , y ]\r\nempty: [ ]\r\n"
      "note: v # kept\r\nbad line\r\n:nokey\r\nlast:\r\n---\r\nbody");
  EXPECT_EQ(base::Marshal(PropertiesJson(fm.props)),
            R"({"empty":[],"flow":["x","y"],"last":[],"note":"v # kept","tags":["a","b c"],"title":"Quoted"})");
  EXPECT_EQ(fm.body, "body");
  // Without a closing fence there is no block, and in the next check a space after the opening
  // dashes has the same effect.
  EXPECT_TRUE(ParseFrontmatter("---\nopen: x\nno close").props.empty());
  EXPECT_TRUE(ParseFrontmatter("--- \nx: y\n---\n").props.empty());
  // List items must be indented: "- item" at the line start is not taken, so k stays an empty
  // list.
  EXPECT_EQ(base::Marshal(ParseFrontmatter("---\nk:\n- item\n---\n").props.at("k")), "[]");
}

TEST(VaultFrontmatter, PatchKeepsUntouchedLinesByteForByte) {
  struct Case {
    const char* name;
    std::string in;
    std::map<std::string, base::Json> set;
    std::vector<std::string> remove;
    std::string out;
  } cases[] = {
      {"case kept", "---\nStatus: old\n# c\nkeep:  spaced\ntags:\n  - a\n  - b\n---\nbody",
       {{"status", "写作中"}, {"tags", base::Json::array({"x", "a:b"})}}, {},
       "---\nStatus: 写作中\n# c\nkeep:  spaced\ntags: [x, \"a:b\"]\n---\nbody"},
      {"new block", "text", {{"b", "12:30"}, {"A", "x"}}, {}, "---\nA: x\nb: \"12:30\"\n---\n\ntext"},
      {"remove last", "---\nk: v\n---\n\nbody", {}, {" K "}, "body"},
      {"set and remove", "---\nk: v\n---\nbody", {{"k", "w"}, {"bad:key", "x"}}, {"k"}, "body"},
      {"nothing", "plain\r\ntext", {}, {}, "plain\r\ntext"},
      {"crlf", "---\r\nk: v\r\n---\r\nb", {{"k", "w"}}, {}, "---\r\nk: w\r\n---\r\nb"},
  };
  // Keys match whatever their case and the file's spelling stays, so "status" updates "Status". A
  // replaced list collapses to one flow line, with "a:b" quoted for its colon. When a key is both
  // set and removed the removal wins, a key containing a colon is not written, and a block left
  // without properties goes away with its fences.
  for (const auto& c : cases) EXPECT_EQ(PatchFrontmatter(c.in, c.set, c.remove), c.out) << c.name;
  EXPECT_EQ(FormatScalar(""), "\"\"");
  EXPECT_EQ(FormatScalar("say \"hi\""), R"("say \"hi\"")");
  EXPECT_EQ(FormatScalar("-dash\tok"), "-dash\tok");
}

TEST(VaultFrontmatter, CoverFromPropertiesThenFirstEmbedThenFirstImage) {
  EXPECT_EQ(FirstCoverImage({{"banner", " b.png "}}, ""), "b.png");
  // A list under "cover" is not used, and the Markdown image is chosen although the embed of p.png
  // stands before it.
  EXPECT_EQ(FirstCoverImage({{"cover", base::Json::array({"x.png"})}}, "![[Note]] ![[p.png]] ![a](i/c.jpg)"), "i/c.jpg");
  EXPECT_EQ(FirstCoverImage({}, "![[pic.webp|200]]"), "pic.webp");
  // With a query after the extension the target does not count as a picture.
  EXPECT_EQ(FirstCoverImage({}, "![a](x.png?v=1)"), "");
}

TEST(VaultFrontmatter, TableRowsColumnsStatusAndLinkCounts) {
  VaultFixture v;
  v.Write("a/One.md", "---\nstatus: 草稿\ntags: [x]\ntitle: Shown\n---\n  中文 body  ");
  // Feeds both link counts below. Two links to One give One a single backlink, and the outlinks
  // are 3: One, Two itself and the missing Nowhere, with the repeat merged and the picture embed
  // left out.
  v.Write("a/b/Two.md", "[[One]] [[One]] [[Two]] [[Nowhere]] ![[p.png]]");
  v.Write("Top.md", "---\nstatus:\n  - a\n---\n");
  auto env = v.env();
  auto all = Table(env, "", false);
  ASSERT_TRUE(all);
  // An empty directory means the whole vault even without the recursive flag; "/a/" below lists
  // only the notes directly in that folder.
  ASSERT_EQ((*all)["rows"].size(), 3u);
  auto t = Table(env, "/a/", false);
  ASSERT_TRUE(t);
  const base::Json& rows = (*t)["rows"];
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["title"], "Shown");
  // Characters of the trimmed body are counted, not words or bytes: 2 Chinese, 1 space and 4
  // letters make 7.
  EXPECT_EQ(rows[0]["wordCount"], 7);
  EXPECT_EQ(rows[0]["backlinkCount"], 1);
  EXPECT_EQ((*t)["statusOptions"].back(), "草稿");
  auto rec = Table(env, "a", true);
  ASSERT_EQ((*rec)["rows"].size(), 2u);
  for (const auto& r : (*rec)["rows"]) {
    if (r["path"] == "a/b/Two.md") {
      EXPECT_EQ(r["outlinkCount"], 3);
    }
  }
  // The date column comes first even though no note here has a date property.
  EXPECT_EQ(base::Marshal((*all)["columns"][0]), R"({"key":"date","type":"date"})");
  // One.md has a plain status and Top.md a list; a single list is enough to make the whole column
  // multi_select.
  bool multi = false;
  for (const auto& c : (*all)["columns"]) {
    if (c["key"] == "status") multi = c["type"] == "multi_select";
  }
  EXPECT_TRUE(multi);
  // Two dots are refused even inside a folder name.
  EXPECT_EQ(Table(env, "a..b", true).error().message(), "非法目录路径");
}

TEST(VaultFrontmatter, PatchRouteWritesAndAnswersProperties) {
  VaultFixture v;
  v.Write("n.md", "hello");
  auto env = v.env();
  auto r = PatchNoteFrontmatter(env, {"n.md", {{"status", "已发布"}}, {}});
  ASSERT_TRUE(r);
  EXPECT_EQ(v.Read("n.md"), "---\nstatus: 已发布\n---\n\nhello");
  EXPECT_EQ((*r)["properties"]["status"], "已发布");
  EXPECT_FALSE(PatchNoteFrontmatter(env, {"../n.md", {}, {}}));
}

}  // namespace
}  // namespace velmora::vault
