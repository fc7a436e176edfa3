// The link grammar, the resolver's order, the links view (backlinks, graph, mentions), linkify
// and the rewriting of links after a rename.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "vault/links.h"
#include "vault_fixture.h"

namespace velmora::vault {
namespace {

using testing::VaultFixture;

// The links answer read back as JSON.
base::Result<base::Json> linksJson(const VaultEnv& env, const std::string& active) {
  auto text = LinksView(env, active);
  if (!text) return base::Fail(text.error());
  return base::ParseJSON(*text);
}

TEST(VaultLinks, ResolverOrderFolderPathNameAliasAttachment) {
  VaultFixture v;
  v.Write("a/b.md", "");
  v.Write("a/Note.md", "");
  v.Write("Note.md", "");
  v.Write("Notes/NOTE2.md", "");
  v.Write("Idea.md", "---\naliases: [Other Name, X]\n---\n");
  v.Write("Plan.md", "---\naliases:\n  - \"Master Plan\"\ntags: x\n---\n");
  v.Write("img/pic.png", "p");
  v.Write("my note.md", "");
  // One name in two folders: the first note in index order (by lower-cased path) is the one.
  v.Write("Zeta/dup.md", "");
  v.Write("alpha/Dup.md", "");
  v.Write("files/scans/Page 1.PDF", "p");
  LinkIndex idx = LinkIndex::Build(v.root().string());
  struct Case {
    const char* target;
    const char* from;
    const char* path;
    bool image;
  } cases[] = {
      {"Note", "a/b.md", "a/Note.md", false},
      {"Note", "", "Note.md", false},
      {"../Note", "a/b.md", "Note.md", false},
      {"../../../Note", "a/b.md", "Note.md", false},
      {"note2", "", "Notes/NOTE2.md", false},
      {"Other Name", "", "Idea.md", false},
      {"Master Plan", "", "Plan.md", false},
      {"pic.png", "", "img/pic.png", true},
      {"my%20note.md", "", "my note.md", false},
      {"dup", "", "alpha/Dup.md", false},
      {"DUP.md", "", "alpha/Dup.md", false},
      {"zeta/DUP", "", "Zeta/dup.md", false},
      {"notes/note2", "", "Notes/NOTE2.md", false},
      {"x", "", "Idea.md", false},
      {"IMG/PIC.PNG", "", "img/pic.png", true},
      {"scans/page 1.pdf", "", "files/scans/Page 1.PDF", false},
      {"page 1.pdf", "", "files/scans/Page 1.PDF", false},
      {"cans/page 1.pdf", "", "", false},
      {"missing.webp", "", "", true},
  };
  for (const auto& c : cases) {
    Resolution r = idx.Resolve(c.target, c.from);
    EXPECT_EQ(r.path, c.path) << c.target;
    EXPECT_EQ(r.found, std::string(c.path) != "") << c.target;
    EXPECT_EQ(r.isImage, c.image) << c.target;
  }
}

TEST(VaultLinks, ParsesWikiAndMarkdownLinksOutsideCodeFencesAndFrontMatter) {
  VaultFixture v;
  LinkIndex idx = LinkIndex::Build(v.root().string());
  std::string text =
      "---\nrel: [[InFront]]\n---\n"
      "see [[Note#Section|Shown]] and [t](Other.md \"title\") and `[[Code]]`\n"
      "```\n[[Fenced]]\n~~~\n"
      "![[pic.png]] [[Note#^block]] [[Note|A|B]] [x](https://e.com) [y](#here) [[#only]]";
  auto links = idx.ParseLinks("", text);
  ASSERT_EQ(links.size(), 5u);
  EXPECT_EQ(links[0].target, "Note");
  EXPECT_EQ(links[0].heading, "Section");
  EXPECT_EQ(links[0].alias, "Shown");
  EXPECT_EQ(links[0].line, 4);
  EXPECT_EQ(links[1].target, "Other.md");
  EXPECT_TRUE(links[1].isMarkdown);
  EXPECT_TRUE(links[2].isEmbed);
  EXPECT_TRUE(links[2].isImage);
  EXPECT_EQ(links[2].line, 8);
  EXPECT_EQ(links[3].heading, "^block");
  EXPECT_EQ(links[4].alias, "A|B");
}

// The text search behind mentions and the rename's note filter gives find's answer: at every
// start, for needles of every length (one byte, shorter and longer than a vector, absent), in
// texts whose bytes repeat enough that first and last bytes line up often, and in a text made to
// line them up everywhere (the search must stay linear there and still find the needle at the end).
TEST(VaultLinks, TextSearchAgreesWithFind) {
  std::string text;
  unsigned seed = 7;
  for (int i = 0; i < 700; ++i) {
    seed = seed * 1103515245 + 12345;
    text += "abc[]T"[(seed >> 16) % 6];
  }
  std::vector<std::string> needles = {"a", "ab", "abc", "c[", "T]", "zz", text.substr(300, 17), text.substr(650, 50),
                                      text.substr(10, 2) + "x", text.substr(680)};
  for (const auto& nd : needles)
    for (size_t from = 0; from <= text.size() + 1; from += 13)
      EXPECT_EQ(FindText(text, nd, from), std::string_view(text).find(nd, from)) << nd << " from " << from;
  std::string flood(1 << 16, 'a');
  std::string needle = std::string(100, 'a') + "b" + std::string(100, 'a');
  EXPECT_EQ(FindText(flood, needle), std::string::npos);
  EXPECT_EQ(FindText(flood + needle, needle), flood.size());
}

TEST(VaultLinks, MentionSearchRespectsWordBoundaries) {
  EXPECT_EQ(FindMentionIndex("Foobar foo", "foo"), 7);
  EXPECT_EQ(FindMentionIndex("foo_bar", "foo"), -1);
  EXPECT_EQ(FindMentionIndex("我们的计划书", "计划"), 9);
  EXPECT_EQ(FindMentionIndex("x", ""), -1);
}

TEST(VaultLinks, ViewGivesBacklinksGraphAndMentions) {
  VaultFixture v;
  v.Write("A.md", "[[B]] and again [[B]]\n[[Plan]] [[A]]\n![[pic.png]] [m](Missing.md)");
  v.Write("B.md", "---\naliases: [Master Plan]\n---\n# Bee\n");
  v.Write("C.md", "our master plan works\n`b` [[plan]]\nb is here");
  v.Write("pic.png", "p");
  auto env = v.env();
  auto r = linksJson(env, "B");
  ASSERT_TRUE(r);
  const base::Json& j = *r;
  EXPECT_EQ(j["activePath"], "B.md");
  ASSERT_EQ(j["backlinks"].size(), 2u);
  EXPECT_EQ(j["backlinks"][0]["sourcePath"], "A.md");
  // One edge A→B, one A→unresolved:plan, one C→unresolved:plan; no self edge.
  EXPECT_EQ(j["graph"]["edges"].size(), 3u);
  const base::Json& nodes = j["graph"]["nodes"];
  EXPECT_EQ(nodes[0]["id"], "B.md");  // the current node first
  EXPECT_EQ(nodes[0]["isCurrent"], true);
  bool sawPlan = false;
  for (const auto& n : nodes) {
    if (n["id"] == "unresolved:plan") {
      sawPlan = true;
      EXPECT_EQ(n["degree"], 2);
      EXPECT_EQ(n["exists"], false);
      EXPECT_EQ(n["path"], "Plan.md");
    }
  }
  EXPECT_TRUE(sawPlan);
  // "B" has one character: only the alias is searched; "b" inside code is masked anyway.
  ASSERT_EQ(j["unlinkedMentions"].size(), 1u);
  EXPECT_EQ(j["unlinkedMentions"][0]["matchText"], "master plan");
  EXPECT_EQ(j["unlinkedMentions"][0]["line"], 1);

  auto empty = linksJson(env, "");
  ASSERT_TRUE(empty);
  EXPECT_TRUE((*empty)["outgoing"].empty());
  EXPECT_TRUE((*empty)["backlinks"].is_array());
}

// Mentions are searched on each note lower-cased once: names in any letter case and in Chinese are
// found on their own line, never inside front matter, fenced blocks, inline code or links.
TEST(VaultLinks, MentionsOfLatinAndChineseNamesOutsideCodeAndLinks) {
  VaultFixture v;
  v.Write("计划书.md", "---\naliases: [Road Map]\n---\n# 计划\n");
  v.Write("a.md", "---\ntitle: 计划书\n---\n```\n计划书\n```\n`计划书` [[计划书]]\n新的计划书在这里\n");
  v.Write("b.md", "[the ROAD MAP](计划书.md)\r\nsee road maps\r\nsee the Road map.\r\n");
  v.Write("c.md", "nothing to see\n");
  auto r = linksJson(v.env(), "计划书.md");
  ASSERT_TRUE(r);
  const base::Json& m = (*r)["unlinkedMentions"];
  ASSERT_EQ(m.size(), 2u) << m.dump();
  EXPECT_EQ(m[0]["sourcePath"], "a.md");
  EXPECT_EQ(m[0]["line"], 8);
  EXPECT_EQ(m[0]["matchText"], "计划书");
  EXPECT_EQ(m[1]["sourcePath"], "b.md");
  EXPECT_EQ(m[1]["line"], 3);
  EXPECT_EQ(m[1]["matchText"], "Road map");
  EXPECT_EQ((*r)["backlinks"].size(), 2u);
}

TEST(VaultLinks, IndexByteBudgetNamesTheNotesItLeavesOut) {
  VaultFixture v;
  v.Write("a.md", std::string(600, 'a'));
  v.Write("b.md", std::string(600, 'b'));
  LinkIndex idx = LinkIndex::Build(v.root().string(), 1000);
  ASSERT_EQ(idx.notes.size(), 1u);
  EXPECT_EQ(idx.skipped, (std::vector<std::string>{"b.md"}));
}

TEST(VaultLinks, LinkifyKeepsTheLinesOwnWords) {
  VaultFixture v;
  v.Write("n.md", "my idea\r\nthe [[idea]] only\n");
  auto env = v.env();
  auto r = Linkify(env, {"n.md", 1, "idea", "Big Plan"});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ((*r)["updatedLine"], "my [[Big Plan|idea]]");
  EXPECT_EQ(v.Read("n.md"), "my [[Big Plan|idea]]\nthe [[idea]] only\n");
  EXPECT_EQ(Linkify(env, {"n.md", 2, "idea", "Idea"}).error().message(),
            "该行未找到可转换的未链接提及（可能已是双链）");
  EXPECT_EQ(Linkify(env, {"n.md", 0, "idea", "Idea"}).error().message(), "缺少要转换的文本或目标笔记名");
  EXPECT_EQ(Linkify(env, {"n.md", 4, "idea", "Idea"}).error().message(), "行号超出文档范围");
  ASSERT_TRUE(Linkify(env, {"n.md", 3, "x", "Idea"}).error().message() == "该行未找到可转换的未链接提及（可能已是双链）");
}

TEST(VaultRewrite, RewritesWikiAndMarkdownLinksToTheNewPlace) {
  VaultFixture v;
  // The move has happened already: b/New.md is where a/Old.md was.
  v.Write("b/New.md", "self");
  v.Write("a/x.md",
          "[[Old]] ![[Old]] [[a/Old#Part|see]] [[Old.md]] [t](Old.md) [u](Old) [w](https://e.com/Old.md)\r\n"
          "```\n[[Old]]\n```\n`[[Old]]`");
  v.Write("b/y.md", "[t](../a/Old.md#x)");
  v.Write("z.md", "nothing here");
  int n = RewriteLinksOnRename(v.root().string(), {{"a/Old.md", "b/New.md"}, {"same.md", "same.md"}});
  EXPECT_EQ(n, 2);
  EXPECT_EQ(v.Read("a/x.md"),
            "[[New]] ![[New]] [[b/New#Part|see]] [[New.md]] [t](b/New.md) [u](Old) [w](https://e.com/Old.md)\n"
            "```\n[[Old]]\n```\n`[[Old]]`");
  EXPECT_EQ(v.Read("b/y.md"), "[t](New.md#x)");
  EXPECT_EQ(v.Read("z.md"), "nothing here");
  EXPECT_EQ(RewriteLinksOnRename(v.root().string(), {{"", "x.md"}}), 0);
}

// A rename and its reverse give back every note byte for byte, whatever form its links take;
// examples in inline code and fenced code are never touched, front matter links are, and an
// encoded Markdown destination stays encoded.
TEST(VaultRewrite, RenameAndItsReverseGiveBackEveryNote) {
  VaultFixture v;
  const std::map<std::string, std::string> notes = {
      {"Old name.md", "# Old name\n\n## Part two\n\nA block. ^blk1\n"},
      {"links.md",
       "---\nrelated: \"[[Old name]]\"\ntags: [a]\n---\n"
       "[[Old name]] [[Old name|别名]] [[Old name#Part two]] [[Old name#^blk1]] ![[Old name]] [[Old name.md]]\n"
       "[t](Old%20name.md) [h](Old%20name.md#part-two) ![e](Old%20name.md) [w](https://e.com/Old%20name.md)\n"
       "Code: `[[Old name]]` and `[t](Old%20name.md)` stay; after code [[Old name]] changes.\n"
       "```md\n[[Old name]] [t](Old%20name.md)\n```\n"
       "~~~\n![[Old name]]\n~~~\n"},
      {"sub/deep.md", "[[Old name|回到]] and [[sub/deep]]\n"},
      {"other.md", "no links to it\n"},
  };
  for (const auto& [rel, text] : notes) v.Write(rel, text);
  auto move = [&](const std::string& from, const std::string& to) {
    std::filesystem::rename(v.root() / from, v.root() / to);
    return RewriteLinksOnRename(v.root().string(), {{from, to}});
  };

  EXPECT_EQ(move("Old name.md", "New name.md"), 2);
  EXPECT_EQ(v.Read("links.md"),
            "---\nrelated: \"[[New name]]\"\ntags: [a]\n---\n"
            "[[New name]] [[New name|别名]] [[New name#Part two]] [[New name#^blk1]] ![[New name]] [[New name.md]]\n"
            "[t](New%20name.md) [h](New%20name.md#part-two) ![e](New%20name.md) [w](https://e.com/Old%20name.md)\n"
            "Code: `[[Old name]]` and `[t](Old%20name.md)` stay; after code [[New name]] changes.\n"
            "```md\n[[Old name]] [t](Old%20name.md)\n```\n"
            "~~~\n![[Old name]]\n~~~\n");
  EXPECT_EQ(v.Read("sub/deep.md"), "[[New name|回到]] and [[sub/deep]]\n");

  EXPECT_EQ(move("New name.md", "Old name.md"), 2);
  for (const auto& [rel, text] : notes) EXPECT_EQ(v.Read(rel), text) << rel;

  // Into a name with blanks from one without: the destination is encoded so it stays a link,
  // and the way back gives the plain form again.
  v.Write("plain.md", "[p](other.md) [[other]]\n");
  EXPECT_EQ(move("other.md", "第二 篇.md"), 1);
  EXPECT_EQ(v.Read("plain.md"), "[p](第二%20篇.md) [[第二 篇]]\n");
  EXPECT_EQ(move("第二 篇.md", "other.md"), 1);
  EXPECT_EQ(v.Read("plain.md"), "[p](other.md) [[other]]\n");
  EXPECT_EQ(v.Read("sub/deep.md"), notes.at("sub/deep.md"));
}

}  // namespace
}  // namespace velmora::vault
