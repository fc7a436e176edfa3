// The vault list in the settings and the tree of the active vault.
#include <gtest/gtest.h>

#include <filesystem>

#include "vault/paths.h"
#include "vault/roots.h"
#include "vault_fixture.h"

namespace velmora::vault {
namespace {

namespace fs = std::filesystem;
using testing::VaultFixture;

// Takes one level only and keeps the order of the nodes, so comparing the result checks sorting as
// well as membership.
std::vector<std::string> names(const base::Json& nodes) {
  std::vector<std::string> out;
  for (const auto& n : nodes) out.push_back(n["name"]);
  return out;
}

TEST(VaultTree, FoldersFirstByLowerNameAndOnlyVaultFiles) {
  VaultFixture v;
  v.Write("Beta.md", "b");
  v.Write("alpha.md", "a");
  v.Write("Zed/x.md", "x");
  v.Write("tool.exe", "MZ");
  v.Write(".hidden/n.md", "n");
  v.Write("node_modules/m.md", "m");
  // A folder whose files are all left out disappears from the tree, while the truly empty folder
  // created below stays.
  v.Write("onlyjunk/a.exe", "x");
  fs::create_directories(v.root() / "empty");
  fs::create_symlink(v.root() / "alpha.md", v.root() / "linked.md");
  int files = 0;
  base::Json tree = ScanTree(v.root().string(), &files);
  // Names compare lower-cased within each group: by raw bytes "Zed" would come before "empty" and
  // "Beta.md" before "alpha.md".
  EXPECT_EQ(names(tree), (std::vector<std::string>{"empty", "Zed", "alpha.md", "Beta.md"}));
  // Counts files at every depth but no folders: Zed/x.md, alpha.md and Beta.md. The symlink to
  // alpha.md adds nothing.
  EXPECT_EQ(files, 3);
  EXPECT_FALSE(tree[0].contains("children"));
  EXPECT_EQ(tree[1]["children"][0]["path"], "Zed/x.md");
  EXPECT_EQ(tree[2]["kind"], "file");
  EXPECT_EQ(tree[2]["ext"], "md");
}

TEST(VaultTree, StopsAtThreeThousandFiles) {
  VaultFixture v;
  // Ten files more than the limit, all in one folder, so both the count and the child list must
  // stop at 3000.
  for (int i = 0; i < 3010; ++i) v.Write(fmt::format("n/{:04d}.md", i), "");
  int files = 0;
  base::Json tree = ScanTree(v.root().string(), &files);
  EXPECT_EQ(files, 3000);
  EXPECT_EQ(tree[0]["children"].size(), 3000u);
}

TEST(VaultRoots, DefaultFolderThenAddAndRemove) {
  VaultFixture v;
  // With no active folder set, the vault falls back to articles under worksDir. The fixture
  // doesn't create that path, so the directory check below shows that the lookup did.
  v.cfg.activeDir.clear();
  auto env = v.env();
  auto active = ActiveVaultDir(env);
  ASSERT_TRUE(active);
  EXPECT_EQ(*active, (v.tmp / "works/articles").string());
  EXPECT_TRUE(fs::is_directory(*active));
  base::Json p = TreePayload(env, *active);
  ASSERT_EQ(p["vaults"].size(), 1u);
  EXPECT_EQ(p["vaults"][0]["isDefault"], true);

  fs::create_directories(v.tmp / "b");
  // The empty default folder does not join the list.
  ASSERT_TRUE(AddVault(env, (v.tmp / "b").string(), false));
  EXPECT_EQ(v.cfg.dirs, (std::vector<std::string>{(v.tmp / "b").string()}));
  EXPECT_EQ(v.cfg.activeDir, (v.tmp / "b").string());  // blank active becomes the added one
  fs::create_directories(v.tmp / "c");
  // The trailing slash and the repeated add name the same folder, so the list holds just b and c.
  ASSERT_TRUE(AddVault(env, (v.tmp / "c/").string(), true));
  ASSERT_TRUE(AddVault(env, (v.tmp / "c").string(), true));
  EXPECT_EQ(v.cfg.dirs.size(), 2u);
  // Case-sensitive on Linux: C is another folder (and does not exist).
  auto missing = AddVault(env, (v.tmp / "C").string(), true);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "找不到该本地目录：" + (v.tmp / "C").string());

  // Removing the active c hands the role to the remaining b. Removing b too leaves the setting
  // blank, and the lookup gives the default folder again.
  ASSERT_TRUE(RemoveVault(env, (v.tmp / "c").string()));
  EXPECT_EQ(v.cfg.activeDir, (v.tmp / "b").string());
  ASSERT_TRUE(RemoveVault(env, (v.tmp / "b").string()));
  EXPECT_EQ(v.cfg.activeDir, "");
  EXPECT_EQ(*ActiveVaultDir(env), (v.tmp / "works/articles").string());
  EXPECT_EQ(SetRoot(env, " ").error().message(), "请选择或输入本地文章目录路径");
  EXPECT_EQ(RemoveVault(env, "").error().message(), "请指定要移出的本地目录");
}

TEST(VaultPaths, TitlesKindsAndKeys) {
  // "#Title" has no blank after the hash, so it is no heading and the later "# Real" wins. In the
  // next case a level-two heading doesn't count either, and the file name without its extension is
  // used.
  EXPECT_EQ(ExtractTitle("#Title\nx\n\n# Real\n", "a/b.md"), "Real");
  EXPECT_EQ(ExtractTitle("## Sub\n", "a/My Note.md"), "My Note");
  EXPECT_EQ(ExtractTitle("intro\r\n# \r\n#  Real Title \r\nx", "a/b.md"), "Real Title");  // CR LF endings
  EXPECT_EQ(ExtractTitle("", "My Note.md"), "My Note");
  EXPECT_EQ(ClassifyFileKind("a.b/IMG.PNG").kind, "image");
  EXPECT_EQ(ClassifyFileKind("a.b/IMG.PNG").ext, "png");
  // The dot belongs to the folder name, so the file has no extension and no kind.
  EXPECT_EQ(ClassifyFileKind("dir.md/noext").kind, "");
  EXPECT_EQ(MetaKey("/v/Note.md").size(), 27u);
  // The path is normalised before the key is made, so "/v/./Note.md" and "/v/Note.md" share one.
  EXPECT_EQ(MetaKey("/v/./Note.md"), MetaKey("/v/Note.md"));
  EXPECT_NE(NoteBoardPath("Note.md"), NoteBoardPath("note.md"));
  EXPECT_EQ(NoteBoardPath("\\Note.md "), NoteBoardPath("Note.md"));
}

}  // namespace
}  // namespace velmora::vault
