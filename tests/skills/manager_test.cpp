// Store operations: listing order, reading odd folders, switching, editing and removing.
#include <gtest/gtest.h>

#include "base/files.h"
#include "base/ids.h"
#include "skills/manager.h"
#include "support/tempdir.h"

namespace velmora::skills {
namespace {

// Runs a Manager over a store in a temporary folder and checks its results both through the
// manager and by reading the files back. The put helper writes skill folders straight to disk,
// past the manager, so that odd names and broken meta data can be tried. The built-in skill is
// absent until a test calls EnsureBuiltin. A separate table at the end covers version comparison.
class Store : public ::testing::Test {
 protected:
  Store() : m(tmp.path() / "skills", opts()) {}
  static ManagerOptions opts() {
    ManagerOptions o;
    // The front matter says 2.0.0 while builtinVersion says 2.1.0; the listing test expects 2.1.0,
    // so the option wins.
    o.builtinText = "---\nname: velmora-skill\ndisplay_name: Built in\nversion: 2.0.0\n---\n\n# B\nbuilt-in text\n";
    o.builtinVersion = "2.1.0";
    return o;
  }
  // Without meta no meta.json is written. A failed ASSERT ends only this helper, not the calling
  // test.
  void put(const std::string& id, const std::string& file, const std::string& text, const std::string& meta = "") {
    fs::create_directories(m.Dir() / id);
    ASSERT_TRUE(base::WriteFile(m.Dir() / id / file, text));
    if (!meta.empty()) {
      ASSERT_TRUE(base::WriteFile(m.Dir() / id / "meta.json", meta));
    }
  }
  // Must stay declared before m, whose constructor takes its path from it.
  testing::TempDir tmp;
  Manager m;
};

TEST_F(Store, ListsBuiltinFirstThenNewestThenName) {
  ASSERT_TRUE(m.EnsureBuiltin());
  ASSERT_TRUE(m.SetEnabled("velmora-skill", false));
  // Written before "a" with the same time, so the expected order a, b can only come from the
  // tie-break by name.
  put("b", "SKILL.md", "# Bee\n", R"({"installedAt":100})");
  put("a", "SKILL.md", "# Ant\n", R"({"installedAt":100})");
  put("c", "SKILL.md", "# Cat\n", R"({"installedAt":200})");
  put("nofile", "README.md", "x");
  auto list = m.List();
  ASSERT_TRUE(list);
  std::vector<std::string> ids;
  for (auto& s : *list) ids.push_back(s.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"velmora-skill", "c", "a", "b"}));
  EXPECT_FALSE((*list)[0].enabled);
  EXPECT_TRUE((*list)[0].builtin);
  EXPECT_EQ((*list)[0].version, "2.1.0");
  EXPECT_EQ((*list)[0].name, "Built in");
}

TEST_F(Store, LowerCaseFileAndBrokenMeta) {
  put("low", "skill.md", "no heading here\n", "{not json");
  // Ids are trimmed and lower-cased before the lookup, so "LOW " finds "low".
  auto s = m.Get("LOW ");
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->name, "low");
  EXPECT_TRUE(s->enabled);
  EXPECT_EQ(s->source, "");
  EXPECT_GT(s->installedAt, 0);  // the file's time
  int64_t fileTime = s->installedAt;
  ASSERT_TRUE(m.SetEnabled("low", true));
  EXPECT_EQ(readMeta(m.Dir() / "low", "low").installedAt, fileTime);

  // Storing drops the leading blank line, turns CRLF into LF and leaves one final newline, giving
  // "# New\nline\n". The hash is taken over that stored text.
  auto u = m.UpdateContent("low", "\r\n# New\r\nline\r\n\r\n");
  ASSERT_TRUE(u) << u.error().message();
  EXPECT_TRUE(fs::exists(m.Dir() / "low" / "SKILL.md"));
  // Holds only on a case-sensitive file system; elsewhere both names reach the same file.
  EXPECT_FALSE(fs::exists(m.Dir() / "low" / "skill.md"));
  auto stored = base::ReadFile(m.Dir() / "low" / "SKILL.md");
  EXPECT_EQ(*stored, "# New\nline\n");
  EXPECT_EQ(u->contentSha, base::Sha256Hex(*stored));
  EXPECT_TRUE(readMeta(m.Dir() / "low", "low").customized);

  auto blank = m.UpdateContent("low", " \n ");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().message(), "SKILL.md 内容不能为空");
  EXPECT_EQ(*base::ReadFile(m.Dir() / "low" / "SKILL.md"), "# New\nline\n");
}

TEST_F(Store, ErrorsAndRemoval) {
  ASSERT_TRUE(m.EnsureBuiltin());
  struct Case { std::string id; std::string want; } refused[] = {
      {"!!", "Skill ID 无效"},
      {" Velmora-Skill ", "内置官方Velmora Skill 不可删除，如需停用请将其关闭或取消勾选"},
      {"missing", "未找到 Skill：missing"},
  };
  // The padded, mixed-case built-in id must be normalized before the built-in check, or it would
  // slip past the refusal.
  for (const auto& c : refused) {
    auto st = m.Remove(c.id);
    ASSERT_FALSE(st) << c.id;
    EXPECT_EQ(st.error().message(), c.want);
  }
  EXPECT_EQ(m.Get("missing").error().message(), "未找到 Skill：missing");
  EXPECT_FALSE(m.SetEnabled("missing", false));
  EXPECT_FALSE(fs::exists(m.Dir() / "missing"));

  put("empty", "README.md", "x");  // not a skill, but still removable by its id
  EXPECT_FALSE(m.Get("empty"));
  EXPECT_TRUE(m.Remove("empty"));
  EXPECT_FALSE(fs::exists(m.Dir() / "empty"));
}

TEST_F(Store, BuiltinUpgradesOnlyAnUncustomisedOlderCopy) {
  ASSERT_TRUE(m.EnsureBuiltin());
  auto meta = readMeta(m.Dir() / "velmora-skill", "velmora-skill");
  EXPECT_TRUE(meta.builtin);
  EXPECT_EQ(meta.source, "builtin:velmora-client");
  // An older copy is replaced…
  meta.version = "1.0.0";
  ASSERT_TRUE(writeMeta(m.Dir() / "velmora-skill", meta));
  ASSERT_TRUE(base::WriteFile(m.Dir() / "velmora-skill" / "SKILL.md", "old\n"));
  ASSERT_TRUE(m.EnsureBuiltin());
  EXPECT_NE(*base::ReadFile(m.Dir() / "velmora-skill" / "SKILL.md"), "old\n");
  // …a customised one is not.
  ASSERT_TRUE(m.UpdateContent("velmora-skill", "mine"));
  // Read again because UpdateContent has set the customized flag; writing back the earlier meta
  // would clear it and the copy would be replaced.
  meta = readMeta(m.Dir() / "velmora-skill", "velmora-skill");
  meta.version = "1.0.0";
  ASSERT_TRUE(writeMeta(m.Dir() / "velmora-skill", meta));
  ASSERT_TRUE(m.EnsureBuiltin());
  EXPECT_EQ(*base::ReadFile(m.Dir() / "velmora-skill" / "SKILL.md"), "mine\n");
}

TEST(CompareSemver, Cases) {
  // No row expects 0: where the numbers agree, the wanted results follow plain text order, so
  // "1.2" sorts below "1.2.0" and "1.2.3-beta" above "1.2.3".
  struct Case { const char *a, *b; int want; } cases[] = {
      {"2.1.0", "2.0.9", 1}, {"1.2", "1.2.0", -1}, {"v1.10.0", "1.9.0", 1}, {"1.2.3-beta", "1.2.3", 1},
      {"2.1.0", "v2.1.0", -1}, {"", "0.0.1", -1}, {"V1.2", "0.2.0", 1}, {"2.x.3", "2.0.3", 1},
  };
  for (const auto& c : cases) EXPECT_EQ(compareSemver(c.a, c.b), c.want) << c.a << " vs " << c.b;
}

}  // namespace
}  // namespace velmora::skills
