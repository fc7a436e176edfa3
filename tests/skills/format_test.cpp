// The skill file's front matter, ids, quoting and the meta.json record.
#include <gtest/gtest.h>

#include "base/strings.h"
#include "base/files.h"
#include "skills/format.h"
#include "support/tempdir.h"

namespace velmora::skills {
namespace {

TEST(SanitizeID, Cases) {
  struct Case { std::string in, want; } cases[] = {
      {"My Skill!", "my-skill"},
      {"!!!", ""},
      {"  画图 助手 ", "画图-助手"},
      {"a - b", "a---b"},  // runs are replaced one by one, never merged with dashes already there
      {"__x__", "x"},
      {"Ünïcode_Ok", "ünïcode_ok"},
      {std::string(60, 'a'), std::string(48, 'a')},
      {std::string(47, 'a') + "-b", std::string(47, 'a') + "-"},  // nothing trimmed after the cut
  };
  for (const auto& c : cases) EXPECT_EQ(SanitizeID(c.in), c.want) << c.in;
}

TEST(Frontmatter, NameDescriptionBodyVersion) {
  auto fm = ParseFrontmatterFull("\r\n---\r\nname: 'plain'\r\ndisplay_name: \"Shown\"\r\n# note: x\r\nversion: 1.2.0\r\n---\r\n\r\n# Head\r\nFirst line.\r\n");
  EXPECT_EQ(fm.name, "Shown");
  EXPECT_EQ(fm.version, "1.2.0");
  EXPECT_EQ(fm.body, "# Head\nFirst line.");
  EXPECT_EQ(fm.description, "First line.");

  // No front matter: the heading names it; the fence line is skipped, not the lines inside it.
  fm = ParseFrontmatterFull("# Title\n```\ncode\n```\nafter");
  EXPECT_EQ(fm.name, "Title");
  EXPECT_EQ(fm.description, "code");

  // An opening without a closing line is no front matter: "---" is the first body line.
  fm = ParseFrontmatterFull("---\nname: x\nbody");
  EXPECT_EQ(fm.name, "");
  EXPECT_EQ(fm.description, "---");

  // A closing line right after the opening one is not found.
  fm = ParseFrontmatterFull("---\n---\ntext");
  EXPECT_EQ(fm.body, "---\n---\ntext");

  // A later key wins; description cut at 120 runes plus an ellipsis.
  std::string long130(130, 'd');
  fm = ParseFrontmatterFull("---\nname: a\nname: b\n---\n" + long130);
  EXPECT_EQ(fm.name, "b");
  EXPECT_EQ(base::RuneCount(fm.description), 121u);
  EXPECT_EQ(fm.description.substr(0, 120), std::string(120, 'd'));
}

TEST(YamlQuote, QuotesOnlyWhenNeeded) {
  EXPECT_EQ(yamlQuote("plain text"), "plain text");
  EXPECT_EQ(yamlQuote("a\nb"), "a b");
  EXPECT_EQ(yamlQuote("a: <b>"), "\"a: \\u003cb\\u003e\"");
}

TEST(Meta, KeyOrderNoFinalNewlineAndLenientRead) {
  testing::TempDir tmp;
  MetaFile m;
  m.id = "x";
  m.source = "inline";
  m.installedAt = 5;
  ASSERT_TRUE(writeMeta(tmp.path(), m));
  auto text = base::ReadFile(tmp.path() / "meta.json");
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "{\n  \"id\": \"x\",\n  \"enabled\": true,\n  \"source\": \"inline\",\n  \"installedAt\": 5\n}");

  ASSERT_TRUE(base::WriteFile(tmp.path() / "meta.json", R"({"id":"","enabled":"no","source":"s","installedAt":7})"));
  MetaFile r = readMeta(tmp.path(), "folder");
  EXPECT_EQ(r.id, "folder");
  EXPECT_TRUE(r.enabled);  // wrong type keeps the default
  EXPECT_EQ(r.source, "s");
  EXPECT_EQ(r.installedAt, 7);
}

}  // namespace
}  // namespace velmora::skills
