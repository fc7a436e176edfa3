// Installs from text, bytes, archives, folders and links (links against a fake code host).
#include <gtest/gtest.h>

#include "base/files.h"
#include "base/ids.h"
#include "skills/manager.h"
#include "support/fake_code_host.h"
#include "support/tempdir.h"
#include "support/zip_writer.h"

namespace velmora::skills {
namespace {

using testing::FakeReply;
using testing::MakeZip;

// The manager's skills folder and the src folder for test input are siblings in one temporary
// directory. Members are built in declaration order, so tmp must stay declared before m, which
// takes its path from it.
class Installs : public ::testing::Test {
 protected:
  Installs() : m(tmp.path() / "skills", opts()) { fs::create_directories(tmp.path() / "src"); }
  // This runs while m is being constructed and before host exists, so it must not use either of
  // them. The client it sets allows loopback addresses, which the fake code host needs, and keeps
  // the package size limit.
  ManagerOptions opts() {
    ManagerOptions o;
    o.http = testing::GuardedLoopbackClient(std::chrono::seconds(10), kMaxPackageBytes);
    o.builtinText = "# Built in\n";
    return o;
  }
  fs::path src(const std::string& rel, const std::string& text) {
    fs::path p = tmp.path() / "src" / rel;
    fs::create_directories(p.parent_path());
    EXPECT_TRUE(base::WriteFile(p, text));
    return p;
  }
  // A missing file becomes a marker text, so a failed comparison shows it plainly and does not
  // read an empty result.
  std::string read(const std::string& rel) {
    auto r = base::ReadFile(m.Dir() / rel);
    return r ? *r : "<missing>";
  }
  testing::TempDir tmp;
  Manager m;
  testing::FakeCodeHost host;
};

TEST_F(Installs, InlineWritesFrontMatterAndMeta) {
  auto s = m.InstallInline("x", "", "", " \r\n ", "");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "Skill 指令内容不能为空");

  // With no id given, the name supplies it: "Notes: v2" becomes "notes-v2", the colon and space
  // together turning into one dash. The colon also forces quotes around the name in the front
  // matter, and the first line of the text serves as the description.
  s = m.InstallInline("", "Notes: v2", "", "Plain first line\nmore", "");
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->id, "notes-v2");
  EXPECT_EQ(read("notes-v2/SKILL.md"),
            "---\nname: \"Notes: v2\"\ndescription: Plain first line\n---\n\nPlain first line\nmore\n");
  auto meta = readMeta(m.Dir() / "notes-v2", "notes-v2");
  EXPECT_EQ(meta.source, "inline");
  // The hash covers the stored file with its generated front matter, not the text that was passed
  // in.
  EXPECT_EQ(meta.contentSha, base::Sha256Hex(read("notes-v2/SKILL.md")));

  // Text already opening a front matter is stored as it is.
  s = m.InstallInline("kept", "", "", "---\nname: x\n---\nbody", "chat");
  ASSERT_TRUE(s);
  // One newline is added at the end; the rest is stored unchanged.
  EXPECT_EQ(read("kept/SKILL.md"), "---\nname: x\n---\nbody\n");
  // The built-in id stays the built-in skill's.
  s = m.InstallInline("velmora-skill", "", "", "mine", "");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->id, "velmora-skill-imported");
}

TEST_F(Installs, BytesPickTheirIds) {
  // The text has no heading or front matter to name it, so the id comes from the file name without
  // folder and extension.
  auto s = m.InstallFromBytes("dir/notes.md", "plain line\n", "upload:notes.md");
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->id, "notes");
  EXPECT_EQ(s->source, "upload:notes.md");
  // Nameless SKILL.md files get time-based ids that never share a folder.
  auto a = m.InstallFromBytes("SKILL.md", "one\n", "x");
  auto b = m.InstallFromBytes("SKILL.md", "two\n", "x");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->id.rfind("skill-", 0), 0u);
  EXPECT_NE(a->id, b->id);
  EXPECT_EQ(m.InstallFromBytes("a.md", "", "x").error().message(), "上传文件内容为空");
  // One byte over the limit is enough to be refused.
  EXPECT_EQ(m.InstallFromBytes("a.md", std::string(kMaxPackageBytes + 1, 'a'), "x").error().message(),
            "文件大小超过 16MB 限制");
}

TEST_F(Installs, ArchiveTakesTheSkillFolderOnly) {
  // The entries around the skill folder test what is left out: a file above it, a path that climbs
  // out of it and a symbolic link, which the third value marks.
  std::string zip = MakeZip({{"README.md", "top"},
                             {"pkg/my-skill/skill.md", "no name here\n"},
                             {"pkg/my-skill/ref/a.txt", "A"},
                             {"pkg/my-skill/../../evil.txt", "x"},
                             {"pkg/my-skill/link", "/etc/passwd", true}});
  auto s = m.InstallFromBytes("Pack.zip", zip, "upload:Pack.zip");
  ASSERT_TRUE(s) << s.error().message();
  // The skill file has no name of its own, so the folder that holds it gives the id. Its
  // lower-case file name is stored as SKILL.md.
  EXPECT_EQ(s->id, "my-skill");
  EXPECT_EQ(read("my-skill/SKILL.md"), "no name here\n");
  EXPECT_EQ(read("my-skill/ref/a.txt"), "A");
  EXPECT_FALSE(fs::exists(m.Dir() / "my-skill" / "README.md"));
  EXPECT_FALSE(fs::exists(m.Dir() / "my-skill" / "link"));
  EXPECT_FALSE(fs::exists(m.Dir() / "evil.txt"));

  EXPECT_EQ(m.InstallFromBytes("x.zip", MakeZip({{"a.txt", "x"}}), "s").error().message(), "压缩包中未找到 SKILL.md");
  EXPECT_EQ(m.InstallFromBytes("x.zip", "not a zip", "s").error().message().rfind("ZIP 解析失败：", 0), 0u);
}

TEST_F(Installs, FailedArchiveKeepsTheSkillItReplaces) {
  ASSERT_TRUE(m.InstallFromBytes("p.zip", MakeZip({{"p/SKILL.md", "# p\nold"}}), "s"));
  std::vector<testing::ZipEntry> many{{"p/SKILL.md", "# p\nnew"}};
  // Together with SKILL.md this makes 65 entries, one more than the limit of 64.
  for (int i = 0; i < 64; ++i) many.push_back({"p/f" + std::to_string(i), "x"});
  auto s = m.InstallFromBytes("p.zip", MakeZip(many), "s");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "ZIP 文件数量超过上限（64）");
  // The archive has the same id as the installed skill, so it would have replaced it. The old text
  // must survive, which means nothing may be removed before the new content is complete.
  EXPECT_EQ(read("p/SKILL.md"), "# p\nold");
  auto list = m.List();
  ASSERT_TRUE(list);
  EXPECT_EQ(list->size(), 1u);  // no staging folder is listed
}

TEST_F(Installs, FolderCopiesAtMost64FilesAndNoLinksOut) {
  // The file has a version but no name, so the heading "# x" gives the id, not the folder name
  // "tool".
  src("pkg/tool/SKILL.md", "---\nversion: 0.3\n---\n# x\n");
  src("pkg/tool/skill.md", "a second variant");
  src("pkg/tool/.git/HEAD", "ref");
  // The 70 files alone exceed the limit. A folder install then copies up to 64 files and still
  // succeeds, where a ZIP with too many entries fails as a whole.
  for (int i = 0; i < 70; ++i) src("pkg/tool/files/f" + std::to_string(100 + i), "x");
  // A file one byte over the limit for single files is skipped and does not stop the install.
  src("pkg/tool/big.bin", std::string(kMaxPackageFileBytes + 1, 'b'));
  fs::create_symlink("/etc", tmp.path() / "src" / "pkg" / "tool" / "etc");
  // The path passed in is the parent folder, so the skill has to be found one level further down,
  // in tool.
  auto s = m.InstallFromSource(base::Context::Background(), (tmp.path() / "src" / "pkg").string());
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->id, "x");
  EXPECT_EQ(s->version, "0.3");
  EXPECT_EQ(read("x/SKILL.md"), "---\nversion: 0.3\n---\n# x\n");
  EXPECT_FALSE(fs::exists(m.Dir() / "x" / "skill.md"));
  EXPECT_FALSE(fs::exists(m.Dir() / "x" / ".git"));
  EXPECT_FALSE(fs::exists(m.Dir() / "x" / "etc"));
  EXPECT_FALSE(fs::exists(m.Dir() / "x" / "big.bin"));
  // meta.json is not counted because the install writes it itself; the 64 include SKILL.md.
  int files = 0;
  for (auto& e : fs::recursive_directory_iterator(m.Dir() / "x"))
    if (e.is_regular_file() && e.path().filename() != "meta.json") ++files;
  EXPECT_EQ(files, 64);
  EXPECT_EQ(readMeta(m.Dir() / "x", "x").contentSha, base::Sha256Hex(read("x/SKILL.md")));
}

TEST_F(Installs, FolderRulesAndErrors) {
  // Here the skill file is two levels below the given folder, which is deeper than the search
  // goes.
  src("deep/skills/one/SKILL.md", "# one");
  EXPECT_EQ(m.InstallFromSource(base::Context::Background(), (tmp.path() / "src" / "deep").string()).error().message(),
            "目录中未找到 SKILL.md 文件");
  // The text has no name, so the folder name becomes the id. It collides with the built-in skill's
  // and gets the "-imported" suffix.
  src("velmora-skill/SKILL.md", "text only");
  auto s = m.InstallFromLocalWithSource(tmp.path() / "src" / "velmora-skill", "harness:claude:/x");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->id, "velmora-skill-imported");
  EXPECT_EQ(s->source, "harness:claude:/x");
  // The link prefix is matched in lower case only, so this input is taken for a local path and
  // reported as not found.
  EXPECT_EQ(m.InstallFromSource(base::Context::Background(), "HTTPS://x/y").error().message(),
            "找不到本地路径：HTTPS://x/y");
  EXPECT_EQ(m.InstallFromSource(base::Context::Background(), "  ").error().message(), "请提供 Skill 路径、链接或目录");
}

// A bare repository link does not name a branch, so main is tried first and then master. A blob
// link names the file itself, and a tree link gets SKILL.md appended. Links that fit none of these
// forms come back unchanged as the only candidate.
TEST(SkillLinks, Candidates) {
  struct Case { std::string in; std::vector<std::string> want; } cases[] = {
      {"https://github.com/o/r", {"https://raw.githubusercontent.com/o/r/main/SKILL.md",
                                  "https://raw.githubusercontent.com/o/r/master/SKILL.md"}},
      {"https://GitHub.com/o/r.git?x=1#y", {"https://raw.githubusercontent.com/o/r/main/SKILL.md",
                                             "https://raw.githubusercontent.com/o/r/master/SKILL.md"}},
      {"https://github.com/o/r/blob/dev/a/SKILL.md", {"https://raw.githubusercontent.com/o/r/dev/a/SKILL.md"}},
      {"https://github.com/o/r/tree/main/skills/x/", {"https://raw.githubusercontent.com/o/r/main/skills/x/SKILL.md"}},
      {"https://gist.github.com/o/r", {"https://gist.github.com/o/r"}},
      {"https://github.com/o", {"https://github.com/o"}},
  };
  for (const auto& c : cases) EXPECT_EQ(expandSkillURLCandidates(c.in), c.want) << c.in;
  EXPECT_EQ(fileNameFromURLPath("/o/r/main/SKILL.md"), "SKILL.md");
  // A file called SKILL.md says nothing about the skill, so its folder lends the name:
  // foo/SKILL.md gives "foo.md". Directly under the branch, as in the check above, there is no
  // such folder and the name stays.
  EXPECT_EQ(fileNameFromURLPath("/o/r/main/foo/SKILL.md"), "foo.md");
  EXPECT_EQ(fileNameFromURLPath("/a/pack.zip"), "pack.zip");
}

TEST_F(Installs, LinksThroughTheGuardedClient) {
  auto ctx = base::Context::Background();
  // The content has no name, so the id "tool" can only come from the folder in the link.
  std::string md = host.RawFile("o", "r", "main", "tool/SKILL.md", "plain\n");
  auto s = m.InstallFromSource(ctx, md);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->id, "tool");
  EXPECT_EQ(s->source, md);
  EXPECT_TRUE(s->updatable);
  EXPECT_EQ(host.http.Last()->Header("User-Agent"), "velmora-client");

  // Neither the link's ending nor the content type says ZIP, so the bytes themselves have to show
  // that this is an archive.
  std::string zip = host.Serve("/o/r/raw/main/bundle", FakeReply::Bytes(MakeZip({{"z/SKILL.md", "# zed"}}),
                                                                        "application/octet-stream"));
  s = m.InstallFromSource(ctx, zip);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->id, "zed");

  std::string page = host.Serve("/page", FakeReply::Bytes("<html>hi</html>", "text/html; charset=utf-8"));
  EXPECT_EQ(m.InstallFromSource(ctx, page).error().message(), "链接返回了网页而非 SKILL.md：" + page);
  // The text/html type alone must not cause a refusal: this reply has the same type as the page
  // above but holds a real skill file, and it installs.
  std::string htmlSkill = host.Serve("/h/SKILL.md", FakeReply::Bytes("---\nname: from-html\n---\nx", "text/html"));
  EXPECT_EQ(m.InstallFromSource(ctx, htmlSkill)->id, "from-html");
  EXPECT_EQ(m.InstallFromSource(ctx, host.URL("/none")).error().message(),
            "下载失败（HTTP 404）：" + host.URL("/none"));
  // The body is 10 bytes over the package limit, so the download itself has to be refused with the
  // size message.
  std::string big = host.Oversize("/big", size_t(kMaxPackageBytes) + 10);
  EXPECT_EQ(m.InstallFromSource(ctx, big).error().message(), "远程 Skill 包超过 16MB 限制");
}

TEST(SkillLinks, GuardRefusesLoopbackInProduction) {
  testing::TempDir tmp;
  // The manager is built without the fixture's options, because those allow loopback addresses and
  // would defeat the test.
  Manager m(tmp.path());  // the production client
  testing::FakeCodeHost host;
  std::string md = host.RawFile("o", "r", "main", "SKILL.md", "x");
  EXPECT_FALSE(m.InstallFromSource(base::Context::Background(), md));
  // The refusal must come before any request is made: a failed install alone could also mean that
  // the server was contacted and its answer rejected.
  EXPECT_EQ(host.http.Requests().size(), 0u);
}

}  // namespace
}  // namespace velmora::skills
