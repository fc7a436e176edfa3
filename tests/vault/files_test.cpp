// File management: rename with link rewriting and metadata, case-only renames, refusals,
// duplicates and deletes.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "vault/files.h"
#include "vault/notes.h"
#include "vault/paths.h"
#include "vault_fixture.h"

namespace velmora::vault {
namespace {

namespace fs = std::filesystem;
using testing::VaultFixture;

TEST(VaultFiles, RenameMovesNoteMetaAndRewritesLinks) {
  VaultFixture v;
  auto env = v.env();
  SaveNoteRequest req;
  req.path = "Old.md";
  req.content = "# Old";
  req.meta = base::Json{{"k", 1}};
  ASSERT_TRUE(SaveNote(env, req));
  v.Write("Other.md", "see [[Old]]");
  // The target has no extension and a folder that does not exist yet: the rename keeps ".md" and
  // makes the folder.
  auto r = Rename(env, "Old.md", "dir/New");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ((*r)["to"], "dir/New.md");
  // The count is of files rewritten. The link named the note without a folder, so it becomes
  // [[New]] and not [[dir/New]].
  EXPECT_EQ((*r)["updatedLinkFiles"], 1);
  EXPECT_EQ(v.Read("Other.md"), "see [[New]]");
  // Metadata is stored under a key made from the note's absolute path, so a rename has to move the
  // entry to the new key, or the note would lose it.
  EXPECT_TRUE(v.meta.count(MetaKey(v.root() / "dir/New.md")));
  EXPECT_FALSE(v.meta.count(MetaKey(v.root() / "Old.md")));
}

TEST(VaultFiles, CaseOnlyRenameIsARenameAndExistingTargetsAreRefused) {
  VaultFixture v;
  auto env = v.env();
  v.Write("note.md", "n");
  v.Write("other.md", "o");
  // This needs a file system that tells case apart: on one that does not, "note.md" would still be
  // found after the rename and the check below would fail.
  auto r = Rename(env, "note.md", "Note.md");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(fs::exists(v.root() / "Note.md"));
  EXPECT_FALSE(fs::exists(v.root() / "note.md"));
  EXPECT_EQ(Rename(env, "Note.md", "other.md").error().message(), "目标路径已存在：other.md");
  v.Write("d/x.md", "x");
  // The target lies inside the folder being moved, so the move is refused before the question of
  // whether "d/sub" exists matters.
  EXPECT_EQ(Rename(env, "d", "d/sub").error().message(), "不能将文件夹移动到自身子目录内");
  EXPECT_EQ(Rename(env, "gone.md", "x.md").error().message(), "找不到原路径：gone.md");
  v.Write("pic.png", "p");
  // A target without an extension takes the source's, so "photo" becomes "photo.png"; an explicit
  // extension is checked against the supported ones.
  auto img = Rename(env, "pic.png", "photo");
  ASSERT_TRUE(img);
  EXPECT_EQ((*img)["to"], "photo.png");
  EXPECT_EQ(Rename(env, "photo.png", "photo.exe").error().message(), "目标文件扩展名不在受支持范围内");
}

TEST(VaultFiles, FolderMoveRewritesEveryNoteInside) {
  VaultFixture v;
  auto env = v.env();
  v.Write("a/x.md", "x");
  v.Write("a/deep/y.md", "y");
  // Two link forms are covered: a wiki link by path without extension and a Markdown link with it.
  // In both only the folder prefix changes, so "a/deep/y" becomes "c/deep/y".
  v.Write("top.md", "[[a/deep/y]] [x](a/x.md)");
  auto r = Rename(env, "a", "c");
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["isDir"], true);
  EXPECT_EQ(v.Read("top.md"), "[[c/deep/y]] [x](c/x.md)");
}

// A save, a rename or a new folder that fails on a name too long for the file system takes the
// folders it made on the way away again; folders that were there before stay.
TEST(VaultFiles, AFailedOverLongPathLeavesNoFoldersBehind) {
  VaultFixture v;
  auto env = v.env();
  v.Write("kept/n.md", "n");
  // Common Linux file systems allow 255 bytes in one name, so 300 fails at that component, after
  // the parent folders could already have been made.
  const std::string longName(300, 'a');
  // The listing includes folders, so even an empty one left behind shows up. It is sorted because
  // directory iteration has no fixed order.
  auto listing = [&] {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(v.root())) out.push_back(fs::relative(e.path(), v.root()).string());
    std::sort(out.begin(), out.end());
    return out;
  };
  const auto before = listing();
  SaveNoteRequest save;
  save.content = "x";
  // The cases fail in different places: a file name below two new folders, a file name below one
  // old and one new folder, and a folder name in the middle of the path. Comparing after each save
  // shows which one left something.
  for (const std::string& path : {"new/deeper/" + longName + ".md", "kept/more/" + longName + ".md",
                                  "new/" + longName + "/x.md"}) {
    save.path = path;
    EXPECT_FALSE(SaveNote(env, save)) << path;
    EXPECT_EQ(listing(), before) << path;
  }
  // An unchanged listing also proves that the source "kept/n.md" is still in its place after the
  // failed move.
  EXPECT_FALSE(Rename(env, "kept/n.md", "moved/deeper/" + longName));
  EXPECT_EQ(listing(), before);
  EXPECT_FALSE(MakeDir(env, "made/" + longName));
  EXPECT_EQ(listing(), before);
  // The same paths with a name that fits make their folders and keep them.
  save.path = "new/deeper/ok.md";
  ASSERT_TRUE(SaveNote(env, save));
  EXPECT_EQ(v.Read("new/deeper/ok.md"), "x");
}

TEST(VaultFiles, DuplicateMkdirAndDeletes) {
  VaultFixture v;
  auto env = v.env();
  v.Write("n/Idea.md", "body");
  auto d1 = Duplicate(env, "n/Idea.md");
  // The first copy's name is taken by now, so the second gets the number 2, and neither call
  // overwrites anything.
  auto d2 = Duplicate(env, "n/Idea.md");
  ASSERT_TRUE(d1 && d2);
  EXPECT_EQ((*d1)["path"], "n/Idea 副本.md");
  EXPECT_EQ((*d2)["path"], "n/Idea 副本 2.md");
  EXPECT_EQ(v.Read("n/Idea 副本 2.md"), "body");
  EXPECT_TRUE(MakeDir(env, "x/y"));
  EXPECT_EQ(MakeDir(env, "x/y").error().message(), "该文件夹已存在：x/y");
  EXPECT_EQ(MakeDir(env, "n/Idea.md").error().message(), "同名文件已存在：n/Idea.md");
  EXPECT_TRUE(DeleteFile(env, "n/Idea 副本.md"));
  EXPECT_EQ(DeleteFile(env, "n/Idea 副本.md").error().message(), "找不到文件：n/Idea 副本.md");
  // Deleting a folder that holds a link to outside removes the link, not its target.
  fs::create_directories(v.tmp / "outside");
  v.tmp.Write("outside/keep.md", "keep");
  // The link sits inside the folder deleted next, so a delete that followed links would empty
  // "outside" as well.
  fs::create_directory_symlink(v.tmp / "outside", v.root() / "n/out");
  EXPECT_TRUE(DeleteDir(env, "n"));
  EXPECT_FALSE(fs::exists(v.root() / "n"));
  EXPECT_TRUE(fs::exists(v.tmp / "outside/keep.md"));
  EXPECT_EQ(DeleteDir(env, "n").error().message(), "找不到该文件夹：n");
  // An empty path would mean the vault root itself, which must not be deletable.
  EXPECT_FALSE(DeleteDir(env, ""));
}

TEST(VaultFiles, RevealPassesTheFolderOfAFile) {
  VaultFixture v;
  auto env = v.env();
  v.Write("a/b.md", "");
  ASSERT_TRUE(Reveal(env, "a/b.md", false));
  ASSERT_TRUE(Reveal(env, "", false));
  // For a file the folder around it is passed on, and for an empty path the vault root.
  EXPECT_EQ(v.opened, (std::vector<std::string>{(v.root() / "a").string(), v.root().string()}));
  EXPECT_EQ(Reveal(env, "zz", false).error().message(), "本地路径不存在");
}

}  // namespace
}  // namespace velmora::vault
