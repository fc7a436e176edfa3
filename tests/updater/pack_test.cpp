// Resource-pack updates from a signed manifest: planning, applying, refused paths and manifests,
// and the copy of a shipped pack.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "base/ids.h"
#include "support/fake_release_feed.h"
#include "support/tempdir.h"
#include "updater/pack.h"
#include "updater/updater.h"

namespace velmora::updater {
namespace {

namespace fs = std::filesystem;
using testing::FakeReply;
using testing::ReadAll;

class PackTest : public ::testing::Test {
 protected:
  PackTest() : feed(key) {
    pack = (tmp / "resources").string();
    Options o;
    o.version = "v1.0.0";
    o.resourceBases = {feed.PackBase()};
    o.publicKey = key.PublicKey();
    o.http = netutil::NewClient(std::chrono::seconds(10));
    o.packRetryPause = std::chrono::milliseconds(1);
    u = std::make_shared<Updater>(std::move(o));
  }
  // A local pack as an earlier apply left it.
  void local(const std::string& version, const std::map<std::string, std::string>& files) {
    std::string list;
    for (const auto& [p, b] : files) {
      tmp.Write("resources/" + p, b);
      if (!list.empty()) list += ",";
      list += "{\"path\":\"" + p + "\",\"size\":" + std::to_string(b.size()) + ",\"sha256\":\"" + base::Sha256Hex(b) + "\"}";
    }
    tmp.Write("resources/manifest.json", "{\"version\":\"" + version + "\",\"files\":[" + list + "]}");
  }

  testing::TempDir tmp;
  testing::TestSigner key;
  testing::FakeReleaseFeed feed;
  std::string pack;
  std::shared_ptr<Updater> u;
  base::Context ctx = base::Context::Background();
};

TEST_F(PackTest, PlansAndAppliesTheDifference) {
  local("1", {{"references/styles.json", "[1]"}, {"references/old.json", "gone"}, {"images/a.png", "A"}});
  tmp.Write("resources/images/a.png", "edited on disk");  // listed with the remote hash, changed since
  feed.PublishPack("2", {{"references/styles.json", "[1]"}, {"images/a.png", "A"}, {"images/b.png", "BB"}});
  auto plan = PlanResources(*u, ctx, pack);
  ASSERT_TRUE(plan) << plan.error().message();
  std::vector<std::string> changed;
  for (const auto& f : plan->Changed) changed.push_back(f.path);
  EXPECT_EQ(changed, (std::vector<std::string>{"images/a.png", "images/b.png"}));
  EXPECT_EQ(plan->Removed, (std::vector<std::string>{"references/old.json"}));
  EXPECT_EQ(plan->Bytes, 3);
  Status st = u->GetStatus();
  EXPECT_EQ(st.resourceLocal, "1");
  EXPECT_EQ(st.resourceNew, "2");
  EXPECT_EQ(st.resourceFiles, 2);
  EXPECT_EQ(st.resourceBytes, 3);

  std::vector<std::pair<int, int>> progress;
  ASSERT_TRUE(ApplyResources(*u, ctx, pack, *plan, [&](int d, int t) { progress.emplace_back(d, t); }));
  EXPECT_EQ(progress, (std::vector<std::pair<int, int>>{{1, 2}, {2, 2}}));
  EXPECT_EQ(ReadAll(tmp / "resources/images/a.png"), "A");
  EXPECT_EQ(ReadAll(tmp / "resources/images/b.png"), "BB");
  EXPECT_FALSE(fs::exists(tmp / "resources/references/old.json"));
  EXPECT_FALSE(fs::exists(pack + ".staging"));
  EXPECT_EQ(readManifest(pack).version, "2");
  EXPECT_EQ(u->GetStatus().resourceLocal, "2");
  EXPECT_TRUE(u->GetStatus().resourceNew.empty());

  // Up to date now: an empty plan.
  auto again = PlanResources(*u, ctx, pack);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->Changed.empty());
  EXPECT_TRUE(again->Removed.empty());
  EXPECT_TRUE(u->GetStatus().resourceNew.empty());
  EXPECT_EQ(u->GetStatus().resourceFiles, 0);
}

TEST_F(PackTest, AManifestChangedAfterSigningIsSkippedForTheNextBase) {
  feed.PublishPack("2", {{"a.txt", "a"}}, /*tamperVersion=*/"3");
  testing::FakeReleaseFeed good(key);
  good.PublishPack("2", {{"a.txt", "a"}});
  Options o = u->options();
  o.resourceBases = {feed.PackBase(), good.PackBase()};
  Updater two(o);
  auto plan = PlanResources(two, ctx, pack);
  ASSERT_TRUE(plan) << plan.error().message();
  EXPECT_EQ(plan->Base, good.PackBase());

  o.resourceBases = {feed.PackBase()};
  Updater one(o);
  auto bad = PlanResources(one, ctx, pack);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "签名校验失败，已拒绝此更新");
}

TEST_F(PackTest, RefusedPathsAndBadFilesLeaveThePackAlone) {
  local("1", {{"references/styles.json", "[1]"}});
  Plan plan;
  plan.Base = feed.PackBase();
  plan.Version = "2";
  plan.raw = "{}";
  for (const char* bad : {"../escape.txt", "/etc/passwd", "a/../../b"}) {
    plan.Changed = {{bad, 1, base::Sha256Hex("x")}};
    auto st = ApplyResources(*u, ctx, pack, plan);
    ASSERT_FALSE(st) << bad;
    EXPECT_EQ(st.error().message(), std::string("资源路径非法：") + bad);
  }
  EXPECT_FALSE(fs::exists(tmp / "escape.txt"));

  feed.server().Reply("GET", "/pack/images/c.png", FakeReply::Bytes("not c", "image/png"));
  plan.Changed = {{"images/c.png", 1, base::Sha256Hex("c")}};
  auto st = ApplyResources(*u, ctx, pack, plan);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "images/c.png 校验失败");

  plan.Changed = {{"images/missing.png", 1, base::Sha256Hex("m")}};
  st = ApplyResources(*u, ctx, pack, plan);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "下载 images/missing.png 失败：下载失败：404");
  EXPECT_EQ(feed.server().Count("/pack/images/missing.png"), 3u);
  EXPECT_EQ(readManifest(pack).version, "1");
  EXPECT_FALSE(fs::exists(pack + ".staging"));

  // A removed path that climbs out is left alone.
  tmp.Write("outside.txt", "keep");
  plan.Changed.clear();
  plan.Removed = {"../outside.txt"};
  ASSERT_TRUE(ApplyResources(*u, ctx, pack, plan));
  EXPECT_TRUE(fs::exists(tmp / "outside.txt"));
}

TEST_F(PackTest, OverlappingAppliesTakeTurns) {
  feed.PublishPack("2", {{"a.txt", "a"}, {"b.txt", "b"}});
  FakeReply slow = FakeReply::Bytes("a", "text/plain");
  slow.delay = std::chrono::milliseconds(150);
  feed.server().Reply("GET", "/pack/a.txt", slow);
  auto plan = PlanResources(*u, ctx, pack);
  ASSERT_TRUE(plan);
  base::Status first, second;
  std::thread t1([&] { first = ApplyResources(*u, ctx, pack, *plan); });
  std::thread t2([&] { second = ApplyResources(*u, ctx, pack, *plan); });
  t1.join();
  t2.join();
  EXPECT_TRUE(first) << first.error().message();
  EXPECT_TRUE(second) << second.error().message();
  EXPECT_EQ(ReadAll(tmp / "resources/a.txt"), "a");
  EXPECT_EQ(ReadAll(tmp / "resources/b.txt"), "b");
}

TEST(InstallBundled, CopiesOnceIntoAnEmptyFolder) {
  testing::TempDir tmp;
  tmp.Write("shipped/manifest.json", R"({"version":"5"})");
  tmp.Write("shipped/references/styles.json", "[5]");
  tmp.Write("shipped/images/x.png", "X");
  const std::string target = (tmp / "pack").string();
  ASSERT_TRUE(InstallBundled((tmp / "shipped").string(), target));
  EXPECT_EQ(ReadAll(tmp / "pack/images/x.png"), "X");
  EXPECT_EQ(ReadAll(tmp / "pack/references/styles.json"), "[5]");

  // An installed pack stays, even when the shipped one is newer.
  tmp.Write("shipped/references/styles.json", "[6]");
  ASSERT_TRUE(InstallBundled((tmp / "shipped").string(), target));
  EXPECT_EQ(ReadAll(tmp / "pack/references/styles.json"), "[5]");

  auto st = InstallBundled((tmp / "nothing").string(), (tmp / "other").string());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "no bundled pack");
}

}  // namespace
}  // namespace velmora::updater
