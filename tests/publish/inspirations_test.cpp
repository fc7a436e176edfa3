#include <gtest/gtest.h>

#include <map>

#include "base/ids.h"
#include "publish/inspirations.h"
#include "publish/uuid.h"
#include "publish/works.h"
#include "publish_env.h"

namespace velmora::publish {
namespace {

using base::Json;
using testing::FakeSitePublish;

// The inspiration library as a map of cards.
struct Library {
  std::map<std::string, Json> cards;
  InspirationStore Store() {
    InspirationStore s;
    s.read = [this](const std::string& id) -> base::Result<Json> {
      auto it = cards.find(id);
      if (it == cards.end()) return base::Fail(store::ErrNotFound);
      return it->second;
    };
    s.save = [this](const Json& item) -> base::Result<Json> {
      cards[item.value("id", std::string())] = item;
      return item;
    };
    s.list = [this]() -> base::Result<std::vector<Json>> {
      std::vector<Json> out;
      for (auto& [id, c] : cards) out.push_back(c);
      return out;
    };
    s.normalizeTags = [](const std::vector<std::string>& in) {
      std::vector<std::string> out;
      for (auto t : in) {
        if (!t.empty() && t[0] == '#') t.erase(0, 1);
        if (std::find(out.begin(), out.end(), t) == out.end()) out.push_back(t);
      }
      return out;
    };
    return s;
  }
};

InspirationPublishOptions priced(int64_t p) {
  InspirationPublishOptions o;
  o.price = p;
  return o;
}

TEST(PublishInspiration, FirstPublishSendsTheCardAndLinksItsRun) {
  testenv::Fixture f;
  Library lib;
  auto env = f.Env();
  env.inspirations = lib.Store();
  f.Seed("run_d", 1, "{}", R"({"directPrompt":true})");  // a direct-prompt run
  auto pic = f.tmp.Write("insp/a.png", media::testimg::Make("png", 80, 60));
  lib.cards["insp_1"] = Json{{"id", "insp_1"}, {"title", ""}, {"rawText", "原文提示词"}, {"imagePath", pic.string()},
                             {"runId", "run_d"}, {"tags", {"#猫", "#猫"}}};

  for (int64_t bad : {0, 21}) {
    auto r = publishInspirationInternal(env, base::Context::Background(), "insp_1", priced(bad));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "灵感提示词须设置 1~20 积分解锁，暂不支持免费分享");
  }
  auto r = publishInspirationInternal(env, base::Context::Background(), "insp_1", priced(3));
  ASSERT_TRUE(r) << r.error().message();
  auto sent = f.pub.Bodies(FakeSitePublish::kInspirations);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["title"], "灵感分享");
  EXPECT_EQ(sent[0]["prompt"], "原文提示词");
  EXPECT_EQ(sent[0]["tags"], Json({"#猫", "#猫"}));  // first publish: as they stand
  EXPECT_EQ(sent[0]["sourceRunId"], WorkKey("run_d"));
  EXPECT_EQ(sent[0]["sourceChannel"], "client");
  EXPECT_EQ(sent[0]["imageUrl"].get<std::string>().rfind("data:image/jpeg;base64,", 0), 0u);
  EXPECT_EQ(sent[0]["imageSha256"].get<std::string>().size(), 64u);

  std::string full = f.site.URL() + "/inspirations/i1";
  EXPECT_EQ((*r)["fullUrl"], full);
  EXPECT_EQ(lib.cards["insp_1"]["publishedId"], "i1");
  EXPECT_EQ(lib.cards["insp_1"]["publishedUrl"], full);
  EXPECT_EQ(lib.cards["insp_1"]["prompt"], "原文提示词");
  auto run = *f.db->GetRun("run_d");
  EXPECT_EQ(run.PublishedInspirationID, "i1");
  EXPECT_EQ(run.PublishedInspirationURL, full);

  // One run, one kind of publication.
  WorkPublishOptions w;
  w.price = 2;
  auto work = publishWorkInternal(env, base::Context::Background(), "run_d", w);
  ASSERT_FALSE(work);

  // A published card: edits are saved and pushed, tags normalised, the price changed.
  InspirationPublishOptions edit = priced(5);
  edit.title = "新标题";
  edit.tags = {"#猫", "猫", "#狗"};
  auto upd = publishInspirationInternal(env, base::Context::Background(), "insp_1", edit);
  ASSERT_TRUE(upd) << upd.error().message();
  EXPECT_EQ((*upd)["alreadyPublished"], true);
  EXPECT_EQ((*upd)["cloudSynced"], true);
  EXPECT_EQ(lib.cards["insp_1"]["tags"], Json({"猫", "狗"}));
  EXPECT_EQ(lib.cards["insp_1"]["publishedPrice"], 5);
  auto pushes = f.pub.Bodies("/api/inspirations/i1/update");
  ASSERT_EQ(pushes.size(), 1u);
  EXPECT_EQ(pushes[0]["title"], "新标题");
  EXPECT_EQ(f.pub.Bodies("/api/inspirations/i1/pricing").size(), 1u);
  EXPECT_EQ(f.pub.Bodies(FakeSitePublish::kInspirations).size(), 1u);  // never a second card

  // The bulk push takes every published card.
  auto all = syncPublishedInspirations(env, base::Context::Background(), std::nullopt);
  ASSERT_TRUE(all);
  EXPECT_EQ((*all)["total"], 1);
  EXPECT_EQ((*all)["synced"], 1);
  EXPECT_TRUE((*all)["errors"].is_null());
}

TEST(PublishInspiration, RefusalsOfSkillRunsMissingPromptOrPictureAndAnUnwiredLibrary) {
  testenv::Fixture f;
  Library lib;
  auto env = f.Env();
  env.inspirations = lib.Store();
  f.Seed("run_skill", 1);  // made with a recipe
  lib.cards["a"] = Json{{"id", "a"}, {"prompt", "p"}, {"imageUrl", "https://img.example/a.png"}, {"runId", "run_skill"}};
  lib.cards["b"] = Json{{"id", "b"}, {"imageUrl", "https://img.example/b.png"}};
  lib.cards["c"] = Json{{"id", "c"}, {"prompt", "p"}};
  lib.cards["d"] = Json{{"id", "d"}, {"prompt", "p"}, {"imageUrl", "https://img.example/d.png"}, {"runId", "deleted_run"}};
  struct Case {
    std::string id, message;
  } cases[] = {
      {"a", "该图片使用Velmora Skill 配方生成，请前往画廊发布为「社区作品」，不可重复发布到灵感库"},
      {"b", "分享灵感卡需要包含提示词"},
      {"c", "分享灵感卡需要至少一张图片"},
  };
  for (const auto& c : cases) {
    auto r = publishInspirationInternal(env, base::Context::Background(), c.id, priced(2));
    ASSERT_FALSE(r) << c.id;
    EXPECT_EQ(r.error().message(), c.message);
  }
  // A card whose run is gone goes out without the run's checks and key; a remote picture as is.
  auto d = publishInspirationInternal(env, base::Context::Background(), "d", priced(2));
  ASSERT_TRUE(d) << d.error().message();
  auto sent = f.pub.Bodies(FakeSitePublish::kInspirations);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_FALSE(sent[0].contains("sourceRunId"));
  EXPECT_EQ(sent[0]["imageUrl"], "https://img.example/d.png");
  EXPECT_EQ(sent[0]["imageSha256"], "");

  auto bare = f.Env();
  auto r = publishInspirationInternal(bare, base::Context::Background(), "d", priced(2));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::ErrorKind::kUnavailable));
}

// The front end sends the card's picture re-encoded as WebP; that one is used as it is, also
// when the card's own file has gone, and with its digest. Any other ready picture only stands in
// for a file that cannot be read, without a digest.
TEST(PublishInspiration, ReadyPictureFromTheFrontEnd) {
  testenv::Fixture f;
  Library lib;
  auto env = f.Env();
  env.inspirations = lib.Store();
  const std::string small = media::testimg::Make("webp", 300, 200);
  const std::string smallURL = "data:image/webp;base64," + base::Base64Encode(small);
  const std::string wideURL = "data:image/webp;base64," + base::Base64Encode(media::testimg::Make("webp", 1100, 20));
  const std::string jpegURL = "data:image/jpeg;base64," + base::Base64Encode(media::testimg::Make("jpeg", 40, 30));
  const std::string onDisk = f.tmp.Write("insp/on-disk.png", media::testimg::Make("png", 80, 60)).string();
  const std::string gone = (f.tmp.path() / "insp" / "gone.png").string();
  struct Case {
    const char* what;
    std::string imagePath, encoded;
    std::string wantURL;  // empty: a JPEG made from the file
    bool wantDigest;
  } cases[] = {
      {"small WebP, file present", onDisk, smallURL, smallURL, true},
      {"small WebP, file gone", gone, smallURL, smallURL, true},
      {"too wide WebP, file present", onDisk, wideURL, "", true},
      {"JPEG data URL, file gone", gone, jpegURL, jpegURL, false},
      {"address, file gone", gone, "https://img.example/p.png", "https://img.example/p.png", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::string id = "card" + std::to_string(++n);
    lib.cards[id] = Json{{"id", id}, {"prompt", "p"}, {"imagePath", c.imagePath}};
    InspirationPublishOptions o = priced(2);
    o.encoded = "  " + c.encoded + "\n";  // trimmed first
    auto r = publishInspirationInternal(env, base::Context::Background(), id, o);
    ASSERT_TRUE(r) << c.what << ": " << r.error().message();
    Json sent = f.pub.Bodies(FakeSitePublish::kInspirations).back();
    std::string url = sent["imageUrl"];
    if (c.wantURL.empty()) {
      EXPECT_EQ(url.rfind("data:image/jpeg;base64,", 0), 0u) << c.what;
    } else {
      EXPECT_EQ(url, c.wantURL) << c.what;
    }
    std::string bytes;
    if (c.wantDigest) {
      ASSERT_TRUE(DataURLBytes(url, &bytes)) << c.what;
      EXPECT_EQ(sent["imageSha256"], base::Sha256Hex(bytes)) << c.what;
    } else {
      EXPECT_EQ(sent["imageSha256"], "") << c.what;
    }
  }
  EXPECT_EQ(base::Sha256Hex(small), f.pub.Bodies(FakeSitePublish::kInspirations)[1]["imageSha256"]);

  // Without a ready picture a card whose file has gone is refused, saying why.
  lib.cards["lost"] = Json{{"id", "lost"}, {"prompt", "p"}, {"imagePath", gone}};
  auto lost = publishInspirationInternal(env, base::Context::Background(), "lost", priced(2));
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().message().rfind("读取或压缩本地灵感图失败：", 0), 0u) << lost.error().message();
}

// A repeat of a card the service holds is refused with the held card named; the workbench takes
// that card as its own publication only when the card is the user's.
TEST(PublishInspiration, ARefusedRepeatAdoptsOnlyTheUsersOwnCard) {
  testenv::Fixture f;
  Library lib;
  auto env = f.Env();
  env.inspirations = lib.Store();
  f.pub.DedupCards(true);
  f.Seed("run_d", 1, "{}", R"({"directPrompt":true})");
  auto card = [&](const std::string& id, const std::string& post, int w, const std::string& run = "") {
    auto pic = f.tmp.Write("insp/" + id + ".png", media::testimg::Make("png", w, 40));
    lib.cards[id] = Json{{"id", id}, {"title", "雨夜街角"}, {"prompt", "rainy neon street, ink"},
                         {"imagePath", pic.string()}, {"sourceUrl", post}, {"runId", run}};
  };
  auto publishAs = [&](const std::string& token, const std::string& id) {
    f.site.SetToken(token);
    *f.token = token;
    return publishInspirationInternal(env, base::Context::Background(), id, priced(4));
  };
  // The repeat's refusal, as the auto-share retry meets it: the card was stored on the service
  // but the workbench never recorded the answer.
  auto repeat = [&](const std::string& id) {
    Json kept = lib.cards[id];
    lib.cards[id]["publishedId"] = "";
    lib.cards[id]["publishedUrl"] = "";
    auto r = publishAs("tok", id);
    EXPECT_FALSE(r) << kept.dump();
    return r ? base::Error("accepted") : r.error();
  };
  const std::string base = f.site.URL();

  // Published with this very sign-in: the service marks the card as the viewer's.
  card("insp_own", "https://x.com/a/status/1", 60, "run_d");
  ASSERT_TRUE(publishAs("tok", "insp_own"));
  ASSERT_TRUE(f.db->UpdateRun("run_d", {{"published_inspiration_id", ""}, {"published_inspiration_url", ""}}));
  base::Error refusal = repeat("insp_own");
  auto own = adoptOwnPublishedInspiration(env, base::Context::Background(), "insp_own", refusal, 2);
  ASSERT_TRUE(own) << own.error().message();
  ASSERT_TRUE(*own);
  EXPECT_EQ(**own, base + "/inspirations/i1");
  EXPECT_EQ(lib.cards["insp_own"]["publishedId"], "i1");
  EXPECT_EQ(lib.cards["insp_own"]["publishedUrl"], base + "/inspirations/i1");
  EXPECT_EQ(lib.cards["insp_own"]["publishedPrice"], 4);  // the price the service holds
  EXPECT_EQ(f.db->GetRun("run_d")->PublishedInspirationID, "i1");
  EXPECT_FALSE(f.Events("work_published").empty());

  // Published before a new sign-in of the same account: known by the author's username.
  ASSERT_TRUE(f.db->SetKV("account_user", Json{{"id", 7}, {"username", "zhang"}}));
  f.pub.Author("tok-before", "Zhang");
  card("insp_relogin", "https://x.com/a/status/2", 70);
  ASSERT_TRUE(publishAs("tok-before", "insp_relogin"));
  refusal = repeat("insp_relogin");
  own = adoptOwnPublishedInspiration(env, base::Context::Background(), "insp_relogin", refusal, 2);
  ASSERT_TRUE(own && *own);
  EXPECT_EQ(lib.cards["insp_relogin"]["publishedId"], "i2");

  // Somebody else clipped the same post first: theirs, never adopted.
  f.pub.Author("tok-li", "li");
  card("insp_theirs", "https://x.com/a/status/3", 80);
  ASSERT_TRUE(publishAs("tok-li", "insp_theirs"));
  refusal = repeat("insp_theirs");
  own = adoptOwnPublishedInspiration(env, base::Context::Background(), "insp_theirs", refusal, 2);
  ASSERT_TRUE(own);
  EXPECT_FALSE(*own);
  EXPECT_EQ(lib.cards["insp_theirs"]["publishedId"], "");

  // Failures that name no held card of the user are no adoption either.
  struct Case {
    const char* what;
    site::APIError err;
  } cases[] = {
      {"a work holds it", {409, "already_published_as_work", "已发布", R"({"conflictTarget":{"id":"i1","url":"/inspirations/i1"}})"}},
      {"no held card named", {409, "duplicate_inspiration", "重复", R"({"code":"duplicate_inspiration"})"}},
      {"not a refusal", {500, "internal", "服务异常", R"({"conflictTarget":{"id":"i1"}})"}},
      {"unknown card", {409, "duplicate_inspiration", "重复", R"({"conflictTarget":{"id":"i404"}})"}},
  };
  for (const auto& c : cases) {
    auto r = adoptOwnPublishedInspiration(env, base::Context::Background(), "insp_theirs", site::MakeAPIError(c.err), 2);
    if (std::string(c.what) == "unknown card") {
      EXPECT_FALSE(r) << c.what;  // the lookup failed: the caller cannot decide, so it says so
      continue;
    }
    ASSERT_TRUE(r) << c.what;
    EXPECT_FALSE(*r) << c.what;
  }
  EXPECT_EQ(lib.cards["insp_theirs"]["publishedId"], "");
}

}  // namespace
}  // namespace velmora::publish
