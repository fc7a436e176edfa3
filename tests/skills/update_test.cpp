// Updates of the built-in skill from its published files, and the start of discovery.
#include <gtest/gtest.h>

#include <tuple>

#include "base/files.h"
#include "base/ids.h"
#include "base/json.h"
#include "skills/discover.h"
#include "skills/manager.h"
#include "support/fake_code_host.h"
#include "support/tempdir.h"

namespace velmora::skills {
namespace {

// Serves a newer built-in skill, or failing replies, from a fake code host and runs the manager's
// check and update against them. A test publishes its replies, then calls make with the mirror
// addresses; m is null before that, and file needs it. The tests compare the returned result with
// the stored SKILL.md and meta data. A last test, without this fixture, covers the path keys used
// by discovery.
class BuiltinUpdate : public ::testing::Test {
 protected:
  // May be called again in one test: the new Manager opens the same folder, so the stored copy
  // carries over while the mirrors change.
  void make(std::vector<BuiltinMirror> mirrors) {
    ManagerOptions o;
    o.http = testing::GuardedLoopbackClient(std::chrono::seconds(10), kMaxPackageBytes);
    o.builtinText = "---\nname: velmora-skill\nversion: 2.0.0\n---\n# Built in\n";
    o.builtinVersion = "2.1.0";
    o.builtinMirrors = std::move(mirrors);
    m = std::make_unique<Manager>(tmp.path() / "skills", o);
    ASSERT_TRUE(m->EnsureBuiltin());
  }
  std::string file(const std::string& id) {
    auto r = base::ReadFile(m->Dir() / id / "SKILL.md");
    return r ? *r : "<missing>";
  }
  testing::TempDir tmp;
  testing::FakeCodeHost host;
  std::unique_ptr<Manager> m;
};

TEST_F(BuiltinUpdate, ChecksThenUpdatesKeepingTheUsersCopy) {
  std::string skill = host.Serve("/s/SKILL.md", testing::FakeReply::Bytes("# Built in\r\nnewer\r\n", "text/plain"));
  std::string version = host.Serve("/s/version.json", testing::FakeReply::Json(R"({"version":" 2.2.0 "})"));
  // The first mirror has no addresses and must be passed over for the second. The blanks around "
  // 2.2.0 " are trimmed before it is reported.
  make({{"", ""}, {skill, version}});
  auto ctx = base::Context::Background();

  auto check = m->CheckUpdate(ctx, "velmora-skill");
  ASSERT_TRUE(check) << check.error().message();
  EXPECT_EQ(check->latestVersion, "2.2.0");
  EXPECT_TRUE(check->updateAvailable);
  // The check's result is remembered, so a plain Get shows it too.
  EXPECT_TRUE(m->Get("velmora-skill")->updateAvailable);

  ASSERT_TRUE(m->UpdateContent("velmora-skill", "my own rules"));
  auto up = m->Update(ctx, "velmora-skill");
  ASSERT_TRUE(up) << up.error().message();
  EXPECT_TRUE(up->changed);
  EXPECT_EQ(up->skill.version, "2.2.0");
  EXPECT_FALSE(up->skill.updateAvailable);
  EXPECT_EQ(file("velmora-skill"), "# Built in\nnewer\n");
  // With the flag cleared, the official text counts as unedited again and a later EnsureBuiltin
  // may replace it.
  EXPECT_FALSE(readMeta(m->Dir() / "velmora-skill", "velmora-skill").customized);
  // The edited text was kept as a skill of its own, switched off.
  auto backup = m->Get("velmora-skill-custom-backup");
  ASSERT_TRUE(backup) << backup.error().message();
  EXPECT_EQ(backup->content, "my own rules\n");
  EXPECT_FALSE(backup->enabled);
  EXPECT_FALSE(backup->builtin);

  auto again = m->Update(ctx, "velmora-skill");
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->changed);
}

TEST_F(BuiltinUpdate, FailuresNeverWriteATruncatedSkill) {
  // 2u << 20 is 2097152, so this file is one byte over 2 MiB.
  std::string big = host.Oversize("/big/SKILL.md", (2u << 20) + 1);
  make({{big, ""}});
  std::string before = file("velmora-skill");
  auto up = m->Update(base::Context::Background(), "velmora-skill");
  ASSERT_FALSE(up);
  // rfind with position 0 tests for a prefix; the cause after it is left open.
  EXPECT_EQ(up.error().message().rfind("拉取官方Velmora Skill 失败：", 0), 0u);
  EXPECT_EQ(file("velmora-skill"), before);

  // A mirror that answers with an error is a failed check; a build with no mirror at all could
  // not check, which the result says apart from a failure.
  std::string gone = host.Serve("/gone/version.json", testing::FakeReply::Bytes("down", "text/plain", 503));
  // The blank " " in the second row counts as no address, just like the empty list in the third.
  for (const auto& [mirrors, message, notConfigured] :
       {std::tuple{std::vector<BuiltinMirror>{{big, gone}}, "HTTP 503", false},
        std::tuple{std::vector<BuiltinMirror>{{"", " "}}, "未配置远端版本镜像", true},
        std::tuple{std::vector<BuiltinMirror>{}, "未配置远端版本镜像", true}}) {
    make(mirrors);
    auto check = m->CheckUpdate(base::Context::Background(), "velmora-skill");
    ASSERT_FALSE(check);
    EXPECT_EQ(check.error().message(), message);
    // The error carries the whole result as its payload, so a caller can tell the two cases apart
    // without parsing the message.
    auto* r = check.error().As<UpdateCheckResult>();
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->error, message);
    EXPECT_EQ(r->notConfigured, notConfigured) << message;
    auto all = m->CheckAllUpdates(base::Context::Background());
    ASSERT_EQ(all.size(), 1u);
    // The key is written to the JSON only when it is true.
    EXPECT_EQ(base::EncodeJSON(all[0]).contains("notConfigured"), notConfigured) << message;
  }
  // Uses the manager from the last row, the one with no mirrors, so the order of the rows matters
  // here.
  EXPECT_EQ(m->Update(base::Context::Background(), "velmora-skill").error().message(),
            "拉取官方Velmora Skill 失败：无法连接官方Velmora Skill 镜像源");
}

TEST(Discovery, PathKeysKeepCase) {
  testing::TempDir tmp;
  // Two separate folders exist only on a case-sensitive file system.
  fs::create_directories(tmp.path() / "A");
  fs::create_directories(tmp.path() / "a");
  EXPECT_NE(normPathKey((tmp.path() / "A").string()), normPathKey((tmp.path() / "a").string()));
  EXPECT_EQ(normPathKey((tmp.path() / "A" / ".." / "a" / ".").string()), normPathKey((tmp.path() / "a").string()));
}

}  // namespace
}  // namespace velmora::skills
