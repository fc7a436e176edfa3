/*
 * Runs the publishing of works against a temporary store and a fake web service. A test seeds a
 * run, publishes it, then compares three places: the returned answer, the request the service
 * received and the row left in the store. The later tests cover runs made on the site, which look
 * up a work that already exists there, and the reference pictures that are prepared for sending.
 * State carries over within a test, so the order of its steps matters, but nothing is shared
 * between tests.
 */
#include <gtest/gtest.h>

#include "base/files.h"
#include "base/ids.h"
#include "publish/refspecs.h"
#include "publish/uuid.h"
#include "publish/works.h"
#include "publish_env.h"
#include "site/client.h"

namespace velmora::publish {
namespace {

using base::Json;
using testing::FakeSitePublish;

WorkPublishOptions priced(int64_t p) {
  WorkPublishOptions o;
  o.price = p;
  return o;
}

TEST(PublishWork, SendsTheRunWithItsKeyPicturesRecipeAndTextThenDedupes) {
  testenv::Fixture f;
  // Fourteen pictures go over the limit of twelve, and the default recipe's three styles go over
  // the limit of two, so both cuts show in the request.
  store::Run run = f.Seed("run_a", 14);
  auto env = f.Env();
  WorkPublishOptions o = priced(5);
  o.notes = "  创作说明  ";
  auto r = publishWorkInternal(env, base::Context::Background(), "run_a", o);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ((*r)["workId"], "w1");
  EXPECT_EQ((*r)["url"], "https://site.example/works/w1");
  EXPECT_EQ((*r)["price"], 5);

  auto works = f.pub.Works();
  ASSERT_EQ(works.size(), 1u);
  const Json& b = works[0];
  std::string key = WorkKey("run_a");
  EXPECT_EQ(b["externalRunId"], key);
  EXPECT_EQ(b["sourceRunId"], key);
  EXPECT_EQ(b["requestId"], "skill-history-" + key);
  EXPECT_EQ(b["originClient"], "skill");
  EXPECT_EQ(b["visibility"], "public");
  EXPECT_EQ(b["title"], "小猫晒太阳");
  EXPECT_EQ(b["notes"], "创作说明");
  // The style and layout names are appended to the user's own words. All three styles appear in
  // this text, though the structured recipe below carries only the first two.
  EXPECT_EQ(b["originalRequest"], "春天的小猫 【画风：水彩、赛璐璐、油画 】【图型：单图 】");
  EXPECT_EQ(b["recipe"]["styles"], Json({"水彩", "赛璐璐"}));
  EXPECT_EQ(b["recipe"]["layout"], "单图");
  ASSERT_EQ(b["images"].size(), 12u);  // the first 12 of 14
  EXPECT_EQ(b["images"][0]["name"], "0.jpg");
  std::string bytes;
  // The prefix data:image/jpeg;base64, is 23 characters long. The digest must cover the decoded
  // JPEG that is sent, not the PNG on disk.
  ASSERT_TRUE(base::Base64Decode(b["images"][0]["dataUrl"].get<std::string>().substr(23), &bytes));
  EXPECT_EQ(b["images"][0]["sha256"], base::Sha256Hex(bytes));
  EXPECT_FALSE(b.contains("refSpecs"));

  auto stored = *f.db->GetRun("run_a");
  EXPECT_EQ(stored.PublishedWorkID, "w1");
  EXPECT_EQ(stored.PublishedURL, "https://site.example/works/w1");
  ASSERT_EQ(f.Events("work_published").size(), 1u);

  // Once a work, always the same answer, whatever the options, and nothing is sent.
  auto again = publishWorkInternal(env, base::Context::Background(), "run_a", priced(4));
  // A price of 4 is refused for an unpublished run, so success here shows that the stored
  // publication is looked up before the price is judged.
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)["deduped"], true);
  EXPECT_EQ((*again)["alreadyPublished"], true);
  EXPECT_EQ(f.pub.Works().size(), 1u);
}

TEST(PublishWork, RefusalsComeBeforeAnythingIsSent) {
  testenv::Fixture f;
  f.Seed("run_ok", 1);
  f.Seed("run_direct", 1, "{}", R"({"directPrompt":true})");
  store::Run insp = f.Seed("run_insp", 1);
  // Setting the column directly is enough to make the run count as a published inspiration; no
  // card has to be sent first.
  ASSERT_TRUE(f.db->UpdateRun("run_insp", {{"published_inspiration_id", "i9"}}));
  auto env = f.Env();
  auto titled = [](std::string t) {
    WorkPublishOptions o;
    o.price = 2;
    o.title = std::move(t);
    return o;
  };
  WorkPublishOptions notFinished = priced(2);
  // No picture of the run has this id, so the selection ends up empty.
  notFinished.imageIds = {"nope"};
  WorkPublishOptions longNotes = priced(2);
  longNotes.notes = std::string(2001, 'a');
  std::string t61;
  // Each character takes three bytes in UTF-8: 61 of them make 183 bytes. The limit counts
  // characters, since the 60-character title further down has 180 bytes and passes.
  for (int i = 0; i < 61; ++i) t61 += "字";
  struct Case {
    std::string run;
    WorkPublishOptions opts;
    std::string message;
  } cases[] = {
      {"run_ok", priced(0), "作品配方与提示词不支持免费查看，请选择 1 / 2 / 3 / 5 / 10 / 20 积分"},
      {"run_ok", priced(4), "作品解锁积分须为允许档位（1 / 2 / 3 / 5 / 10 / 20）"},
      {"run_ok", priced(21), "作品解锁积分须为允许档位（1 / 2 / 3 / 5 / 10 / 20）"},
      {"run_ok", titled(t61), "作品标题最多 60 字"},
      {"run_ok", longNotes, "创作说明最多 2000 字"},
      {"run_ok", notFinished, "没有可发布的已完成图片"},
      {"run_direct", priced(2), "该图片为提示词直出（未调用Velmora Skill，无画风配方），请发布至社区「灵感库」"},
      {"run_insp", priced(2), "该图片已发布至社区灵感广场，同一张图片不可重复发布为社区作品"},
  };
  // Several cases share run_ok, which works only while each one is refused: a success would turn
  // the following cases into deduped answers.
  for (const auto& c : cases) {
    auto r = publishWorkInternal(env, base::Context::Background(), c.run, c.opts);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().message(), c.message);
    EXPECT_TRUE(r.error().Is(base::ErrorKind::kInvalidArgument)) << c.message;
  }
  auto missing = publishWorkInternal(env, base::Context::Background(), "nope", priced(2));
  ASSERT_FALSE(missing);
  // An unknown run keeps the store's not-found error, unlike the invalid-argument refusals above.
  EXPECT_TRUE(store::IsNotFound(missing.error()));
  // Has to stand before the accepted publication below, which does reach the service.
  EXPECT_TRUE(f.pub.Works().empty());

  // 60 characters and price 20 pass.
  std::string t60 = t61.substr(0, t61.size() - 3);
  WorkPublishOptions ok = titled(t60);
  ok.price = 20;
  ASSERT_TRUE(publishWorkInternal(env, base::Context::Background(), "run_ok", ok));
  // An accepted title also replaces the run's own title in the store.
  EXPECT_EQ(f.db->GetRun("run_ok")->Title, t60);

  // Signed out: the client's login error, nothing read or sent.
  *f.token = "";
  // This run would be refused as a direct-prompt one if signed in, so the login error shows that
  // the sign-in is checked first.
  auto out = publishWorkInternal(env, base::Context::Background(), "run_direct", priced(2));
  ASSERT_FALSE(out);
  EXPECT_TRUE(site::IsLoginRequired(out.error()));
}

TEST(PublishWork, ReplyWithOnlyWorkIdsGivesTheServiceAddress) {
  testenv::Fixture f;
  f.Seed("run_b", 1);
  f.pub.IdsOnly(true);
  auto r = publishWorkInternal(f.Env(), base::Context::Background(), "run_b", priced(2));
  ASSERT_TRUE(r) << r.error().message();
  // With no address in the reply, one is built from the client's base address and the work id.
  EXPECT_EQ((*r)["url"], f.site.URL() + "/t/work-w1");
}

TEST(PublishWork, ServiceRefusalsPassThroughAndWriteNothing) {
  testenv::Fixture f;
  f.Seed("run_c", 1);
  f.pub.RefuseNext(1, "already_published_as_work");
  auto r = publishWorkInternal(f.Env(), base::Context::Background(), "run_c", priced(2));
  ASSERT_FALSE(r);
  // The typed error survives the call, so a caller can still branch on the status and code.
  const auto* api = r.error().As<site::APIError>();
  ASSERT_NE(api, nullptr);
  EXPECT_EQ(api->Status, 409);
  EXPECT_EQ(api->Code, "already_published_as_work");
  EXPECT_EQ(f.db->GetRun("run_c")->PublishedWorkID, "");
}

TEST(Reconcile, SiteMadeRunsFindTheirWorkAndMissesAreAskedAgainOnlyLater) {
  testenv::Fixture f;
  std::map<std::string, std::string> cache;
  auto env = f.Env();
  // The duration is ignored here, so a stored mark stays valid for the whole test.
  env.cacheGet = [&](const std::string& k, base::Duration) -> std::optional<std::string> {
    auto it = cache.find(k);
    if (it == cache.end()) return std::nullopt;
    return it->second;
  };
  env.cacheSet = [&](const std::string& k, std::string v) { cache[k] = std::move(v); };

  f.Seed("run_site", 1, "{}", "{}", "site");
  // The picture's remote task id is what the service is asked about; here t1 leads to work w77.
  ASSERT_TRUE(f.db->UpdateImage("run_site-img0", {{"remote_task_id", "t1"}}));
  f.pub.TaskWork("t1", "w77");
  // Read after the picture was updated. The call fills in this same object as well as the stored
  // row, and both are checked.
  store::Run run = *f.db->GetRun("run_site");
  reconcileSitePublishedWork(env, base::Context::Background(), run);
  EXPECT_EQ(run.PublishedWorkID, "w77");
  EXPECT_EQ(run.PublishedURL, f.site.URL() + "/t/work-w77");
  EXPECT_EQ(run.RemoteRunID, "gen-t1");
  EXPECT_EQ(f.db->GetRun("run_site")->PublishedWorkID, "w77");
  auto ev = f.Events("work_published");
  ASSERT_EQ(ev.size(), 1u);
  // Marks a publication that was found by looking it up, not one made by a publish call.
  EXPECT_EQ(ev[0]["auto"], true);

  // A finished site-made run without a work is asked once, then left alone while marked.
  f.Seed("run_none", 1, "{}", "{}", "site");
  ASSERT_TRUE(f.db->UpdateImage("run_none-img0", {{"remote_task_id", "t2"}}));
  store::Run none = *f.db->GetRun("run_none");
  // The first half of the test has already made requests to this route, so only the difference
  // counts.
  size_t before = f.site.http().Count(FakeSitePublish::kTasks);
  reconcileSitePublishedWork(env, base::Context::Background(), none);
  size_t asked = f.site.http().Count(FakeSitePublish::kTasks) - before;
  EXPECT_GE(asked, 1u);
  EXPECT_EQ(cache.count("reconcile_miss:run_none"), 1u);
  reconcileSitePublishedWork(env, base::Context::Background(), none);
  // The mark left by the first miss answers the second call, and no further request goes out.
  EXPECT_EQ(f.site.http().Count(FakeSitePublish::kTasks) - before, asked);

  // A run made by a provider is never asked about.
  f.Seed("run_local", 1);
  // Seed's default source is provider, which is what keeps this run out of the lookup.
  store::Run local = *f.db->GetRun("run_local");
  size_t n = f.site.http().Count(FakeSitePublish::kTasks);
  reconcileSitePublishedWork(env, base::Context::Background(), local);
  EXPECT_EQ(f.site.http().Count(FakeSitePublish::kTasks), n);
}

TEST(RefSpecs, KnownReferencesByIdLocalPicturesMatchedOrInlineAtMostSix) {
  testenv::Fixture f;
  auto known = f.tmp.Write("refs/known.png", media::testimg::Make("png", 40, 40));
  auto fresh = f.tmp.Write("refs/fresh.png", media::testimg::Make("png", 30, 30));
  // The service knows the file by the digest of its bytes as they are on disk, before any
  // re-encoding.
  f.pub.KnowMedia(base::Sha256Hex(*base::ReadFile(known)), "m1", "https://cdn.example/m1.png");
  auto rec = [](std::string source, auto fill) {
    works::RunRefMeta m;
    m.source = std::move(source);
    fill(m);
    return m;
  };
  // Nine references go in. The first and sixth are skipped, and the ninth falls beyond the limit,
  // which leaves the six checked below. Skipped entries use up no place among the six but still
  // count for position.
  std::vector<works::RunRefMeta> refs = {
      rec("catalog", [](auto&) {}),                                       // no code: skipped
      rec("catalog", [](auto& m) { m.code = "S-01"; }),                  // index 2 by position
      rec("media_ref", [](auto& m) { m.mediaId = "mm"; }),                // label "参考图 3"
      rec("gallery", [](auto& m) { m.galleryId = "g"; m.itemId = "it"; m.index = 9; }),
      rec("upload", [&](auto& m) { m.localPath = known.string(); m.role = "pose"; }),
      rec("upload", [&](auto& m) { m.localPath = (f.tmp.path() / "refs/missing.png").string(); }),  // unreadable: skipped
      rec("upload", [&](auto& m) { m.localPath = fresh.string(); m.label = "我的草图"; }),
      rec("catalog", [](auto& m) { m.code = "S-02"; }),
      rec("catalog", [](auto& m) { m.code = "S-03"; }),                  // beyond 6
  };
  auto specs = preparePublishRefSpecs(f.Env(), base::Context::Background(), refs, {});
  ASSERT_TRUE(specs) << specs.error().message();
  ASSERT_EQ(specs->size(), 6u);
  const auto& s = *specs;
  // Positions count from 1 over the input list: the skipped first entry still makes this one
  // number 2. An index given explicitly, like the 9 below, is kept.
  EXPECT_EQ(s[0], Json({{"index", 2}, {"source", "catalog"}, {"code", "S-01"}, {"label", "S-01"}}));
  EXPECT_EQ(s[1]["label"], "参考图 3");
  EXPECT_EQ(s[2]["index"], 9);
  EXPECT_EQ(s[2]["source"], "gallery");
  // The upload became a reference to the service's own copy, so no picture data is sent. Its label
  // falls back to the file name without extension.
  EXPECT_EQ(s[3]["source"], "media_ref");
  EXPECT_EQ(s[3]["mediaId"], "m1");
  EXPECT_EQ(s[3]["role"], "pose");
  EXPECT_EQ(s[3]["label"], "known");
  EXPECT_FALSE(s[3].contains("dataUrl"));
  EXPECT_EQ(s[4]["source"], "upload");
  EXPECT_EQ(s[4]["label"], "我的草图");
  // The digest belongs to the original PNG, while the data beside it is the re-encoded JPEG.
  EXPECT_EQ(s[4]["rawSha256"], base::Sha256Hex(*base::ReadFile(fresh)));
  EXPECT_EQ(s[4]["dataUrl"].get<std::string>().rfind("data:image/jpeg;base64,", 0), 0u);
  EXPECT_EQ(s[5]["code"], "S-02");
  // Both readable local pictures are looked up in a single request.
  ASSERT_EQ(f.pub.Bodies(FakeSitePublish::kResolve).size(), 1u);

  // A local file that is no picture ends the whole preparation.
  auto text = f.tmp.Write("refs/notes.png", "plain text");
  // Unlike a missing file, which is skipped, a readable file that cannot be decoded is an error.
  auto bad = preparePublishRefSpecs(f.Env(), base::Context::Background(), {rec("upload", [&](auto& m) { m.localPath = text.string(); })}, {});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message().rfind("压缩参考图 notes.png 失败：", 0), 0u) << bad.error().message();

  // Files outside the allowed folders are left out like unreadable ones.
  auto env = f.Env();
  // The picture used below is readable and known to the service, so only this guard can keep it
  // out.
  env.allowed = [](const std::string&) { return false; };
  auto none = preparePublishRefSpecs(env, base::Context::Background(), {rec("upload", [&](auto& m) { m.localPath = known.string(); })}, {});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

}  // namespace
}  // namespace velmora::publish
