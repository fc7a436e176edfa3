// The guards never hand out a path outside the vault root: not lexically, not through a symbolic
// link planted in the vault, not for a target whose folders do not exist yet.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <filesystem>

#include "base/files.h"
#include "vault/links.h"
#include "vault/notes.h"
#include "vault/paths.h"
#include "vault/write.h"
#include "support/file_size_limit.h"
#include "vault_fixture.h"

namespace velmora::vault {
namespace {

namespace fs = std::filesystem;
using testing::VaultFixture;

struct Case {
  const char* path;
  const char* error;  // empty: accepted
};

TEST(VaultGuard, NoteGuardRefusesEveryEscape) {
  VaultFixture v;
  fs::create_directories(v.tmp / "outside");
  v.tmp.Write("outside/secret.md", "secret");
  fs::create_directory_symlink(v.tmp / "outside", v.root() / "link");
  fs::create_symlink(v.tmp / "outside/secret.md", v.root() / "direct.md");
  fs::create_symlink(v.tmp / "outside/new.md", v.root() / "dangling.md");
  const Case cases[] = {
      {"", "请指定 Markdown 文件路径"},
      {" / ", "请指定 Markdown 文件路径"},
      {"C:/x.md", "文件路径只能是文章库内的相对路径"},
      {"../x.md", "不允许访问文章库目录之外的路径"},
      {"a/../../x.md", "不允许访问文章库目录之外的路径"},
      {"..\\..\\x.md", "不允许访问文章库目录之外的路径"},
      {"..", "不允许访问文章库目录之外的路径"},
      {"/etc/passwd.md", ""},  // the leading "/" is dropped: a note inside the vault
      {"a\x01.md", "名称包含非法字符"},
      {"note.txt", "仅支持 .md 或 .markdown 文件"},
      {"link/secret.md", "不允许访问文章库目录之外的符号链接"},
      {"link/new/deeper/x.md", "不允许访问文章库目录之外的符号链接"},
      {"direct.md", "不允许访问文章库目录之外的符号链接"},
      {"dangling.md", "不允许访问文章库目录之外的符号链接"},
      {".hidden/ok.md", ""},
      {"..plan.md", ""},
      {"\\notes\\Idea.md ", ""},
  };
  for (const auto& c : cases) {
    auto r = ResolveNote(v.root(), c.path, false);
    if (std::string(c.error).empty()) {
      ASSERT_TRUE(r) << c.path << ": " << r.error().message();
      EXPECT_TRUE(base::IsStrictlyWithin(v.root(), r->abs)) << c.path;
    } else {
      ASSERT_FALSE(r) << c.path;
      EXPECT_EQ(r.error().message(), c.error) << c.path;
      EXPECT_TRUE(r.error().Is(base::ErrorKind::kInvalidArgument));
    }
  }
  auto nul = ResolveNote(v.root(), std::string_view("a\0b.md", 6), false);
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().message(), "名称包含非法字符");
  EXPECT_FALSE(ResolveEntry(v.root(), std::string_view("a\0b.png", 7), false));
}

TEST(VaultGuard, EntryGuardRefusesHiddenAndIllegalNames) {
  VaultFixture v;
  const Case cases[] = {
      {"", "请指定文章库内的相对路径"},
      {"a:b", "路径只能是文章库内的相对路径"},
      {".velmora/boards/x.canvas", "名称无效或不能以点号开头"},
      {"a/.git/config", "名称无效或不能以点号开头"},
      {"a/b?.png", "名称包含非法字符"},
      {"a/b|c", "名称包含非法字符"},
      {"../x", "不允许访问文章库目录之外的路径"},
      {"img/p.png/", ""},
  };
  for (const auto& c : cases) {
    auto r = ResolveEntry(v.root(), c.path, false);
    if (std::string(c.error).empty()) {
      ASSERT_TRUE(r) << c.path;
      EXPECT_EQ(r->rel, "img/p.png");
    } else {
      ASSERT_FALSE(r) << c.path;
      EXPECT_EQ(r.error().message(), c.error) << c.path;
    }
  }
  auto rootItself = ResolveEntry(v.root(), "", true);
  ASSERT_TRUE(rootItself);
  EXPECT_EQ(rootItself->rel, "");
}

TEST(VaultGuard, AnyFileGuardAdmitsDotNamesButNotGit) {
  VaultFixture v;
  EXPECT_TRUE(ResolveAnyFile(v.root(), ".obsidian/plugins/x/data.json"));
  auto git = ResolveAnyFile(v.root(), "a/.GIT/config");
  ASSERT_FALSE(git);
  EXPECT_EQ(git.error().message(), "不允许访问 .git 目录");
}

TEST(VaultGuard, SaveRefusesToWriteThroughALinkedFolderOrNote) {
  VaultFixture v;
  fs::create_directories(v.tmp / "outside");
  fs::create_directory_symlink(v.tmp / "outside", v.root() / "out");
  auto env = v.env();
  SaveNoteRequest req;
  req.path = "out/sub/planted";
  req.content = "x";
  auto r = SaveNote(env, req);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "不允许访问文章库目录之外的符号链接");
  EXPECT_FALSE(fs::exists(v.tmp / "outside/sub"));
  // A link inside the vault that points at another note of the vault is not written through.
  v.Write("real.md", "real");
  fs::create_symlink(v.root() / "real.md", v.root() / "alias.md");
  req.path = "alias.md";
  EXPECT_FALSE(SaveNote(env, req));
  EXPECT_EQ(v.Read("real.md"), "real");
}

TEST(VaultNotes, SaveAddsExtensionAndReadRoundTripsWithMeta) {
  VaultFixture v;
  auto env = v.env();
  SaveNoteRequest req;
  req.path = "notes/idea";
  req.content = "intro\r\n# Big Idea\r\nbody";
  req.meta = base::Json{{"style", "ink"}};
  auto saved = SaveNote(env, req);
  ASSERT_TRUE(saved) << saved.error().message();
  EXPECT_EQ((*saved)["path"], "notes/idea.md");
  EXPECT_EQ((*saved)["title"], "Big Idea");
  EXPECT_EQ(v.Read("notes/idea.md"), "intro\n# Big Idea\nbody");
  // No temporary file is left beside the note.
  int entries = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator(v.root() / "notes")) ++entries;
  EXPECT_EQ(entries, 1);
  auto read = ReadNote(env, "notes/idea.md");
  ASSERT_TRUE(read);
  EXPECT_EQ(base::Marshal((*read)["meta"]), R"({"style":"ink"})");
  // Case-sensitive identity: Idea.md is another note with its own (absent) metadata.
  v.Write("notes/Idea.md", "other");
  auto other = ReadNote(env, "notes/Idea.md");
  ASSERT_TRUE(other);
  EXPECT_TRUE((*other)["meta"].is_null());
  EXPECT_NE(MetaKey(v.root() / "notes/idea.md"), MetaKey(v.root() / "notes/Idea.md"));
}

TEST(VaultNotes, ReadLimitIsEightMiBExactly) {
  VaultFixture v;
  auto env = v.env();
  v.Write("big.md", std::string(kMaxNoteBytes, 'a'));
  v.Write("bigger.md", std::string(kMaxNoteBytes + 1, 'a'));
  EXPECT_TRUE(ReadNote(env, "big.md"));
  auto r = ReadNote(env, "bigger.md");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Markdown 文件过大（超过 8MB 限制）");
  auto missing = ReadNote(env, "nope.md");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "找不到 Markdown 文件：nope.md");
}

TEST(VaultNotes, PreviewCutsAtACodePoint) {
  VaultFixture v;
  auto env = v.env();
  // 524,287 ASCII bytes then a three-byte character straddling the 512 KiB cut.
  v.Write("long.txt", std::string(kPreviewBytes - 1, 'a') + "\xE4\xB8\xAD" + "tail");
  auto p = PreviewFile(env, "long.txt");
  ASSERT_TRUE(p);
  EXPECT_TRUE((*p)["truncated"].get<bool>());
  EXPECT_EQ((*p)["content"].get<std::string>().size(), kPreviewBytes - 1);
  v.Write("img/a b.png", "png");
  auto img = PreviewFile(env, "img/a b.png");
  ASSERT_TRUE(img);
  EXPECT_FALSE(img->contains("content"));
  EXPECT_EQ((*img)["assetUrl"], "/files/vault-asset?path=img%2Fa+b.png");
  v.Write("x.exe", "MZ");
  EXPECT_EQ(PreviewFile(env, "x.exe").error().message(), "暂不支持在线预览该文件格式");
}

TEST(VaultNotes, EmbedCopiesOnlyPicturesFromAllowedRoots) {
  VaultFixture v;
  fs::create_directories(v.tmp / "works");
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(32, '\0');
  v.tmp.Write("works/cover.png", png);
  v.tmp.Write("works/fake.png", "not a picture");
  v.tmp.Write("secret/key.png", png);
  std::vector<std::string> roots = base::AllowedRoots({(v.tmp / "works").string()});
  std::vector<ImageSlot> slots = {
      {"cover", "", "", (v.tmp / "works/cover.png").string()},
      {"inline", "line three", "", (v.tmp / "works/fake.png").string()},
      {"inline", "line seven", "Pic", (v.tmp / "secret/key.png").string()},
      {"inline", "line seven", "Seven", (v.tmp / "works/cover.png").string()},
  };
  std::string content = "# Title\nline two\nline three\nline seven";
  Embedded e = EmbedImages(v.root(), v.root() / "Note.md", content, "T", slots, roots);
  EXPECT_EQ(e.written, 2);
  EXPECT_EQ(e.content, "# Title\n\n![T](assets/Note/01.png)\n\nline two\nline three\nline seven\n\n"
                       "![Seven](assets/Note/04.png)\n");
  EXPECT_TRUE(fs::exists(v.root() / "assets/Note/01.png"));
  EXPECT_FALSE(fs::exists(v.root() / "assets/Note/02.png"));
  EXPECT_FALSE(fs::exists(v.root() / "assets/Note/03.png"));
  // Saving the answered content again places nothing twice.
  Embedded again = EmbedImages(v.root(), v.root() / "Note.md", e.content, "T", slots, roots);
  EXPECT_EQ(again.content, e.content);
}

// A note's pictures go to its assets folder; a linked one that points out of the vault gets
// nothing, and no folder is made where it points.
TEST(VaultNotes, EmbedNeverWritesThroughALinkedAssetsFolder) {
  VaultFixture v;
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(32, '\0');
  v.tmp.Write("works/cover.png", png);
  fs::create_directories(v.tmp / "outside");
  fs::create_directory_symlink(v.tmp / "outside", v.root() / "assets");
  fs::create_directories(v.root() / "inner");
  fs::create_symlink(v.tmp / "outside" / "gone", v.root() / "inner" / "assets");  // dangling
  std::vector<std::string> roots = base::AllowedRoots({(v.tmp / "works").string()});
  std::vector<ImageSlot> slots = {{"cover", "", "", (v.tmp / "works/cover.png").string()}};
  for (const char* note : {"Note.md", "inner/Note.md"}) {
    SCOPED_TRACE(note);
    Embedded e = EmbedImages(v.root(), v.root() / note, "# Title\ntext", "T", slots, roots);
    EXPECT_EQ(e.written, 0);
    EXPECT_EQ(e.content, "# Title\ntext");
  }
  EXPECT_TRUE(fs::is_empty(v.tmp / "outside"));

  // Saved through the route's own call: the note is written, the picture is not.
  auto env = v.env();
  env.imageRoots = [&] { return roots; };
  SaveNoteRequest req;
  req.path = "Note.md";
  req.content = "# Title\ntext";
  req.embedImages = true;
  req.slots = slots;
  auto saved = SaveNote(env, req);
  ASSERT_TRUE(saved) << saved.error().message();
  EXPECT_EQ((*saved)["writtenImages"], 0);
  EXPECT_TRUE(fs::is_empty(v.tmp / "outside"));
}

std::vector<std::string> entriesOf(const fs::path& dir) {
  std::vector<std::string> out;
  for (auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// The one write of every vault file: never through a link out of the vault, never half done.
TEST(VaultWrite, RefusesLinksOutOfTheVaultAndReplacesTheFileWhole) {
  VaultFixture v;
  fs::create_directories(v.tmp / "outside");
  fs::create_symlink(v.tmp / "outside/new.md", v.root() / "dangling.md");
  fs::create_directory_symlink(v.tmp / "outside", v.root() / "linked");
  fs::create_symlink(v.tmp / "outside/gone", v.root() / "gone");
  v.Write("real.md", "real");
  fs::create_symlink("real.md", v.root() / "alias.md");
  struct Case {
    const char* rel;
    bool ok;
  } cases[] = {
      {"dangling.md", false},
      {"linked/x.md", false},
      {"linked/new/x.md", false},
      {"gone/x.md", false},
      {"alias.md", false},  // a link is never replaced by the write
      {"fresh/deeper/x.md", true},
  };
  for (const auto& c : cases) {
    auto st = WriteVaultFile(v.root(), v.root() / c.rel, "text");
    EXPECT_EQ(static_cast<bool>(st), c.ok) << c.rel;
  }
  EXPECT_TRUE(fs::is_empty(v.tmp / "outside"));
  EXPECT_EQ(v.Read("real.md"), "real");
  EXPECT_EQ(v.Read("fresh/deeper/x.md"), "text");

  // A write that fails part way (the disk full) keeps the earlier text and leaves no temporary.
  {
    testing::FileSizeLimit limit(64 * 1024);
    EXPECT_FALSE(WriteVaultFile(v.root(), v.root() / "real.md", std::string(1 << 20, 'x')));
  }
  EXPECT_EQ(v.Read("real.md"), "real");
  EXPECT_EQ(entriesOf(v.root()), (std::vector<std::string>{"alias.md", "dangling.md", "fresh", "gone", "linked", "real.md"}));
}

// Many writes through one batch: a folder is checked once, yet every file in it is still checked
// for being a link, and a folder swapped for a link after it was opened is never written through.
TEST(VaultWrite, BatchChecksEveryFileAndLeavesNoTemporaries) {
  VaultFixture v;
  fs::create_directories(v.tmp / "outside");
  fs::create_directory_symlink(v.tmp / "outside", v.root() / "linked");
  v.Write("notes/a.md", "old a");
  v.Write("notes/b.md", "old b");
  fs::create_symlink(v.tmp / "outside/alias.md", v.root() / "notes/alias.md");
  v.Write("top.md", "old top");
  base::ResolvedRoot root(v.root());
  {
    VaultWriteBatch batch(root);
    struct Case {
      const char* rel;
      const char* text;
      bool ok;
    } cases[] = {
        {"notes/a.md", "new a", true},
        {"notes/alias.md", "x", false},  // its folder already open and passed
        {"linked/x.md", "x", false},
        {"notes/b.md", "new b", true},
        {"fresh/deeper/x.md", "new x", true},
        {"top.md", "first", true},
        {"top.md", "second", true},  // the same file twice in one batch
    };
    for (const auto& c : cases) {
      auto st = batch.Write(v.root() / c.rel, c.text);
      EXPECT_EQ(static_cast<bool>(st), c.ok) << c.rel;
    }
    // The open folder swapped for a link out of the vault: the write stays in the vault.
    fs::rename(v.root() / "notes", v.root() / "moved");
    fs::create_directory_symlink(v.tmp / "outside", v.root() / "notes");
    EXPECT_TRUE(batch.Write(v.root() / "notes/c.md", "c"));
    batch.Finish();
  }
  EXPECT_TRUE(fs::is_empty(v.tmp / "outside"));
  EXPECT_EQ(v.Read("moved/a.md"), "new a");
  EXPECT_EQ(v.Read("moved/b.md"), "new b");
  EXPECT_EQ(v.Read("fresh/deeper/x.md"), "new x");
  EXPECT_EQ(v.Read("top.md"), "second");
  EXPECT_EQ(entriesOf(v.root() / "moved"), (std::vector<std::string>{"a.md", "alias.md", "b.md", "c.md"}));
  EXPECT_EQ(entriesOf(v.root()), (std::vector<std::string>{"fresh", "linked", "moved", "notes", "top.md"}));
}

// A rename whose links stand in many folders: the batch never holds more folders open than a
// low descriptor limit allows.
TEST(VaultWrite, RewriteAcrossManyFoldersStaysWithinTheDescriptorLimit) {
  VaultFixture v;
  v.Write("Target.md", "# Target\n");
  constexpr int kFolders = 200;
  for (int i = 0; i < kFolders; ++i) v.Write("d" + std::to_string(i) + "/n.md", "See [[Target]].\n");
  fs::rename(v.root() / "Target.md", v.root() / "Moved.md");
  rlimit old{};
  ::getrlimit(RLIMIT_NOFILE, &old);
  int open = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator("/proc/self/fd")) ++open;
  rlimit low = old;
  low.rlim_cur = static_cast<rlim_t>(open + 100);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  int written = RewriteLinksOnRename(v.root().string(), {{"Target.md", "Moved.md"}});
  ::setrlimit(RLIMIT_NOFILE, &old);
  EXPECT_EQ(written, kFolders);
  for (int i = 0; i < kFolders; i += 37) EXPECT_EQ(v.Read("d" + std::to_string(i) + "/n.md"), "See [[Moved]].\n") << i;
}

}  // namespace
}  // namespace velmora::vault
