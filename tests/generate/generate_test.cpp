// The road of one generation through the running server: a provider is added, POST
// /api/generate makes a run, the job manager produces its images, job and run events arrive on
// the event stream, and the run reads back with its files. Then the route's refusals.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/ids.h"
#include "base/strings.h"
#include "env.h"
#include "resources/resources.h"
#include "server/h_generate.h"
#include "support/tempdir.h"
#include "support/wait.h"

namespace velmora::testing {
namespace {

namespace fs = std::filesystem;
using base::Json;

// Taken from the loaded pack so that the tests need not fix a style number; empty when no pack is
// current or it has no styles.
std::string firstStyle() {
  auto pack = resources::Current();
  return pack && !pack->Styles.empty() ? pack->Styles.front().Number : std::string();
}

// Every test gets a server of its own, while the data root, the settings and the pack are shared
// by the process.
class Generate : public ::testing::Test {
 protected:
  void SetUp() override {
    live = std::make_unique<LiveServer>();
    // LiveServer and EnsurePack do not report their failures, so both are caught here: port 0
    // means listening failed, and an empty style means the pack did not load.
    ASSERT_GT(live->port, 0);
    ASSERT_FALSE(firstStyle().empty());
  }
  // Registers the fake provider through the public route, so the tests also depend on that route
  // storing the key and models. img-1 is an image model that takes references; chat-1 is a text
  // model, there to be refused for pictures and listed apart.
  void addProvider() {
    Json p{{"id", "prov1"},
           {"name", "本机接口"},
           {"purpose", "image"},
           {"baseUrl", live->provider.BaseURL()},
           {"enabled", true},
           {"apiKey", "sk-test"},
           {"models", Json::array({Json{{"id", "img-1"}, {"label", "图一"}, {"kind", "image"}, {"canRefImage", true}},
                                   Json{{"id", "chat-1"}, {"kind", "text"}}})}};
    auto r = live->Call("POST", "/api/providers", p);
    ASSERT_EQ(r.status, 200) << r.body;
  }
  void signIn() {
    // The server's client reads the token under the same mutex, possibly from another thread. The
    // value has to equal the one LiveServer gave to site.SetToken.
    std::lock_guard<std::mutex> l(live->tokenMu);
    live->token = "tok";
  }
  // Gives -1, which no real count can be, when the list cannot be read. Tests compare with a count
  // taken earlier instead of expecting an empty store.
  int64_t runCount() {
    auto page = live->srv->DB->ListRuns({});
    return page ? page->Total : -1;
  }
  std::unique_ptr<LiveServer> live;
};

TEST_F(Generate, ProviderRunEndToEnd) {
  addProvider();
  // Opened before the request, because frames sent before the reader connects would not be seen.
  EventReader events(live->port, live->srv->Token);
  std::string style = firstStyle();
  Json body{{"mode", "single"},
            {"modelRef", "prov1:img-1"},
            {"items", Json::array({Json{{"theme", "海边的小猫"}, {"style", style}, {"ratio", "1:1"}},
                                   Json{{"theme", "雪山日出"}, {"style", style}}})},
            {"recipe", Json{{"styleIds", Json::array({style})}}}};
  auto r = live->Call("POST", "/api/generate", body);
  ASSERT_EQ(r.status, 200) << r.body;
  std::string runID = r.json["run"].value("id", std::string());
  ASSERT_FALSE(runID.empty());
  // The reply describes the run as it was made, before its images are produced; the event stream
  // tells the rest.
  EXPECT_EQ(r.json["run"]["status"], "queued");
  EXPECT_EQ(r.json["run"]["source"], "provider");
  EXPECT_EQ(r.json["run"]["title"], "海边的小猫");
  ASSERT_EQ(r.json["images"].size(), 2u);
  EXPECT_EQ(r.json["images"][1]["theme"], "雪山日出");

  // The wait matches any run event with status done, which is enough while this server has only
  // one run in progress.
  ASSERT_TRUE(events.WaitFor("run", "status", "done", std::chrono::seconds(20)));
  int jobEvents = 0;
  for (const auto& e : events.Events()) {
    if (e["type"] == "job" && e["data"]["runId"] == runID) jobEvents++;
  }
  EXPECT_GE(jobEvents, 5);  // 2 × running, 2 × done, run running/done

  auto work = live->Call("GET", "/api/works/" + runID);
  ASSERT_EQ(work.status, 200) << work.body;
  // Accepts the run either wrapped in a run field or as the whole reply.
  Json run = work.json.contains("run") ? work.json["run"] : work.json;
  EXPECT_EQ(run["status"], "done");
  ASSERT_EQ(run["images"].size(), 2u);
  std::string dir = run.value("dir", std::string());
  EXPECT_TRUE(base::Contains(dir, live->works));
  for (const auto& img : run["images"]) {
    EXPECT_EQ(img["status"], "done");
    EXPECT_TRUE(fs::exists(img.value("path", std::string())));
    EXPECT_TRUE(fs::exists(img.value("thumb", std::string())));
  }
  // Files are numbered from 01 by the image's place in the run, with a JPEG thumbnail under the
  // same number.
  EXPECT_TRUE(fs::exists(fs::path(dir) / "01.png"));
  EXPECT_TRUE(fs::exists(fs::path(dir) / "02.png"));
  EXPECT_TRUE(fs::exists(fs::path(dir) / ".thumbs" / "01.jpg"));
  // The folder carries its own record of the run, which must agree with what the route returned:
  // finished, with two images.
  auto doc = base::ParseJSON(ReadAll(fs::path(dir) / "run.json"));
  ASSERT_TRUE(doc);
  EXPECT_EQ((*doc)["status"], "done");
  EXPECT_EQ((*doc)["images"].size(), 2u);

  // The provider got the built prompt with the key and the model id.
  auto reqs = live->provider.RequestsTo("/images/generations");
  // One call is made for each image. The model goes out as img-1, without the prov1: prefix that
  // only modelRef uses.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].authorization, "Bearer sk-test");
  EXPECT_EQ(reqs[0].json["model"], "img-1");
  EXPECT_FALSE(reqs[0].json.value("prompt", std::string()).empty());
}

TEST_F(Generate, QuickWindowFormAndDirectPrompts) {
  addProvider();
  // The short form: one input and a count instead of items, so 3 becomes three images of the same
  // theme.
  Json quick{{"mode", "quick"},
             {"modelRef", "prov1:img-1"},
             {"count", 3},
             {"input", Json{{"theme", "一只橘猫"}, {"style", firstStyle()}, {"ratio", "3:4"}}}};
  auto r = live->Call("POST", "/api/generate", quick);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json["images"].size(), 3u);
  EXPECT_EQ(r.json["run"]["mode"], "quick");

  // A direct prompt needs no style or theme; the text is used as written apart from the trimmed
  // ends.
  Json direct{{"modelRef", "prov1:img-1"},
              {"directPrompt", true},
              {"items", Json::array({Json{{"prompt", "  一幅水彩风景，远山和湖  "}}})}};
  r = live->Call("POST", "/api/generate", direct);
  ASSERT_EQ(r.status, 200) << r.body;
  // In a reply meta is a nested object, so dumping and parsing it again gives a document to look
  // into.
  auto spec = base::ParseJSON(r.json["images"][0]["meta"].dump());
  ASSERT_TRUE(spec);
  EXPECT_EQ((*spec)["prompt"], "一幅水彩风景，远山和湖");
  EXPECT_EQ((*spec)["directPrompt"], true);
  EXPECT_EQ(r.json["run"]["meta"]["directPrompt"], true);
}

TEST_F(Generate, SiteRunWithQuoteAndConfirmation) {
  signIn();
  // At 150 cents and no free images, two items cost 300, while LiveServer sets the limit to 200.
  live->gen->SetPrice(150, 0);
  Json body{{"modelRef", "site:gpt-image-2.6"},
            {"items", Json::array({Json{{"theme", "城市夜景"}, {"style", firstStyle()}},
                                   Json{{"theme", "森林"}, {"style", firstStyle()}}})}};
  int64_t before = runCount();
  auto r = live->Call("POST", "/api/generate", body);
  ASSERT_EQ(r.status, 200) << r.body;
  // 2 × 150 is above the limit of 200: a confirmation, nothing stored.
  EXPECT_EQ(r.json["needConfirm"], true);
  EXPECT_EQ(r.json["totalCents"], 300);
  EXPECT_EQ(r.json["limitCents"], 200);
  EXPECT_EQ(r.json["count"], 2);
  EXPECT_EQ(runCount(), before);

  // The same body with the flag set passes the limit that stopped it before. The first request
  // already took a quote, which is why the tasks below carry the second one.
  body["confirmed"] = true;
  EventReader events(live->port, live->srv->Token);
  r = live->Call("POST", "/api/generate", body);
  ASSERT_EQ(r.status, 200) << r.body;
  std::string runID = r.json["run"].value("id", std::string());
  EXPECT_EQ(r.json["run"]["source"], "site");
  EXPECT_EQ(r.json["run"]["costCents"], 300);
  // The first wait ties the events to this run, since the status wait after it names no run id.
  ASSERT_TRUE(events.WaitFor("run", "runId", runID, std::chrono::seconds(20)));
  ASSERT_TRUE(events.WaitFor("run", "status", "done", std::chrono::seconds(20)));
  auto run = live->srv->DB->GetRun(runID);
  ASSERT_TRUE(run);
  EXPECT_EQ(run->Status, "done");
  auto tasks = live->gen->Tasks();
  // Each image is its own task at the service, and both belong to one run.
  ASSERT_EQ(tasks.size(), 2u);
  EXPECT_EQ(tasks[0].quoteId, "q2");  // the confirmed request's own quote
}

TEST_F(Generate, RefusalsAreClearAndStoreNothing) {
  addProvider();
  TempDir outside;
  // A valid picture in a folder that is not allowed, so the 403 can come only from its place.
  fs::path stray = outside.Write("stray.png", FakeProvider::PNG());
  std::string style = firstStyle();
  Json item{{"theme", "猫"}, {"style", style}};
  struct Case {
    std::string name;
    Json body;
    int status;
    std::string code;
    // A fragment that the message must contain, so the wording around it may change.
    std::string text;
  };
  // The rows lean on the state set up above: prov1 exists and nobody is signed in, which the
  // login_required row needs. Place and content of a reference are separate checks: the stray
  // picture gives 403, while settings.json lies in an allowed folder and gives 400 because it is
  // no picture.
  std::vector<Case> cases = {
      {"no items", Json{{"modelRef", "prov1:img-1"}}, 400, "invalid_request", "生成条目"},
      {"not an object", Json::array({1}), 400, "invalid_request", "JSON"},
      {"unknown provider", Json{{"modelRef", "nope:img-1"}, {"items", Json::array({item})}}, 400,
       "provider_unavailable", "所选自定义接口不可用"},
      {"unknown model of a provider", Json{{"modelRef", "prov1:img-9"}, {"items", Json::array({item})}}, 400,
       "invalid_model", "img-9"},
      {"text model", Json{{"modelRef", "prov1:chat-1"}, {"items", Json::array({item})}}, 400, "invalid_model",
       "不是图像模型"},
      {"bare word", Json{{"modelRef", "bogus"}, {"items", Json::array({item})}}, 400, "invalid_model", "无效的模型"},
      {"harness", Json{{"modelRef", "harness:codex"}, {"items", Json::array({item})}}, 400, "invalid_model",
       "Harness"},
      {"service model signed out", Json{{"modelRef", "site:gpt-image-2.6"}, {"items", Json::array({item})}}, 401,
       "login_required", "登录"},
      {"community style on a provider",
       Json{{"modelRef", "prov1:img-1"}, {"items", Json::array({Json{{"theme", "猫"}, {"style", "CS-0001"}}})}}, 400,
       "site_model_required", "仅支持官网模型"},
      {"unknown style",
       Json{{"modelRef", "prov1:img-1"}, {"items", Json::array({Json{{"theme", "猫"}, {"style", "ZZ-999"}}})}}, 400,
       "prompt_failed", "找不到画风"},
      {"blank direct prompt",
       Json{{"modelRef", "prov1:img-1"}, {"directPrompt", true}, {"items", Json::array({Json{{"prompt", " "}}})}},
       400, "invalid_request", "提示词不能为空"},
      {"reference outside the allowed folders",
       Json{{"modelRef", "prov1:img-1"}, {"items", Json::array({item})}, {"refs", Json::array({stray.string()})}},
       403, "ref_forbidden", "允许的目录"},
      {"reference by relative path",
       Json{{"modelRef", "prov1:img-1"}, {"items", Json::array({item})}, {"refs", Json::array({"../../etc/passwd"})}},
       400, "invalid_ref", "参考图不可用"},
      {"mask outside the allowed folders",
       Json{{"modelRef", "prov1:img-1"}, {"items", Json::array({item})}, {"mask", "/etc/passwd"}}, 403,
       "ref_forbidden", "允许的目录"},
      {"a file of the data root that is not a picture",
       Json{{"modelRef", "prov1:img-1"}, {"items", Json::array({item})},
            {"refs", Json::array({TestHome() + "/settings.json"})}},
       400, "invalid_ref", "不是有效图片"},
      {"reference that is not an image",
       Json{{"modelRef", "prov1:img-1"}, {"items", Json::array({item})},
            {"refs", Json::array({"data:image/png;base64,PGh0bWw+"})}},
       400, "invalid_ref", "不是有效图片"},
  };
  // Far more items than any plan makes: refused whole, before anything is queued.
  Json many = Json::array();
  for (int i = 0; i < 10000; i++) many.push_back(item);
  cases.push_back({"10,000 items", Json{{"modelRef", "prov1:img-1"}, {"items", many}}, 400, "invalid_request",
                   "一次最多生成 200 张图片"});
  // Keeps indexes 0 to 200, which is 201 items and so one above the limit.
  many.erase(many.begin() + 201, many.end());
  cases.push_back({"201 items", Json{{"modelRef", "prov1:img-1"}, {"items", many}}, 400, "invalid_request",
                   "一次最多生成 200 张图片"});
  // Taken once before the loop and compared after it, so a run stored by one of the rows would be
  // noticed.
  int64_t before = runCount();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = live->Call("POST", "/api/generate", c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.json.value("code", std::string()), c.code) << r.body;
    EXPECT_TRUE(base::Contains(r.json.value("error", std::string()), c.text)) << r.body;
  }
  EXPECT_EQ(runCount(), before);

  // The service's own refusal of a quote comes back unchanged.
  signIn();
  live->gen->InsufficientCash(true);
  auto r = live->Call("POST", "/api/generate", Json{{"modelRef", "site:x"}, {"items", Json::array({item})}});
  EXPECT_EQ(r.status, 200) << r.body;  // quotes do not charge; the submission does
  std::string runID = r.json["run"].value("id", std::string());
  std::string status;
  // The predicate ends on either final status, so a run that wrongly succeeds is reported at once
  // instead of using up the limit. If time runs out, status is still empty and the check after the
  // wait fails.
  WaitFor([&] {
    auto run = live->srv->DB->GetRun(runID);
    if (!run || (run->Status != "failed" && run->Status != "done")) return false;
    status = run->Status;
    EXPECT_TRUE(base::Contains(run->Images[0].Error, "余额不足")) << run->Images[0].Error;
    return true;
  }, std::chrono::seconds(20), std::chrono::milliseconds(20));
  EXPECT_EQ(status, "failed");
}

TEST_F(Generate, CommunityStylesNeedTheServiceAndAnUnlock) {
  addProvider();
  signIn();
  // Two styles that differ in what matters here: CS-LOCK has yet to be unlocked for 50, and
  // CS-OPEN is unlocked and brings its definition.
  live->site.API("GET", "/api/v1/community/resources",
                 FakeReply::Json(R"({"items":[{"code":"CS-LOCK","kind":"style","name":"水墨猫","unlockCost":50,"unlocked":false},)"
                                 R"({"code":"CS-OPEN","kind":"style","name":"蜡笔","unlockCost":20,"unlocked":true,"definition":"蜡笔质感"}]})"));
  auto call = [&](const std::string& model, const std::string& style) {
    return live->Call("POST", "/api/generate",
                      Json{{"modelRef", model}, {"items", Json::array({Json{{"theme", "猫"}, {"style", style}}})}});
  };
  int64_t before = runCount();
  auto r = call("site:gpt-image-2.6", "CS-LOCK");
  // The refusal carries the price, the name and the code as fields of their own, so a client can
  // offer the unlock without taking the message apart.
  EXPECT_EQ(r.status, 402) << r.body;
  EXPECT_EQ(r.json["code"], "asset_locked");
  EXPECT_EQ(r.json["unlockCost"], 50);
  EXPECT_EQ(r.json["name"], "水墨猫");
  EXPECT_EQ(r.json["resourceCode"], "CS-LOCK");
  EXPECT_TRUE(base::Contains(r.json.value("error", std::string()), "50 积分"));
  // Being unlocked does not help with a provider's model: community styles are tied to service
  // models, and that is refused with 400.
  r = call("prov1:img-1", "CS-OPEN");
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_EQ(r.json["code"], "site_model_required");
  EXPECT_EQ(runCount(), before);
  // Unlocked, with a service model: the run is made from the community style.
  r = call("site:gpt-image-2.6", "CS-OPEN");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(runCount(), before + 1);
}

TEST_F(Generate, ReferencesFromUploadsAndTheWorksFolder) {
  addProvider();
  // LiveServer only names the works folder in the settings, so the test creates it before writing
  // into it.
  fs::create_directories(live->works);
  // The braces around the next statement close the stream, so the picture is complete on disk
  // before the server reads it.
  fs::path ref = fs::path(live->works) / "ref.png";
  { std::ofstream(ref) << FakeProvider::PNG(); }
  std::string dataURL = "data:image/png;base64," + base::Base64Encode(FakeProvider::PNG());
  // Two ways to name a reference: the local-file address with the path in p, and a data URL
  // holding the picture itself.
  Json body{{"modelRef", "prov1:img-1"},
            {"items", Json::array({Json{{"theme", "猫"}, {"style", firstStyle()}}})},
            {"refs", Json::array({"/files/local?p=" + ref.string(), dataURL})}};
  auto r = live->Call("POST", "/api/generate", body);
  ASSERT_EQ(r.status, 200) << r.body;
  Json refs = r.json["run"]["meta"]["refs"];
  ASSERT_EQ(refs.size(), 2u);
  // The index counts from 1 and follows the order sent. The first entry keeps pointing at the file
  // in the works folder, by its resolved path, while the uploaded one is written to a file under
  // uploads.
  EXPECT_EQ(refs[0]["index"], 1);
  EXPECT_EQ(refs[0]["localPath"], base::Resolve(ref).string());
  EXPECT_EQ(refs[1]["source"], "upload");
  EXPECT_TRUE(base::Contains(refs[1].value("localPath", std::string()), "uploads"));
  // With references the provider is asked for an edit.
  WaitFor([&] { return !live->provider.RequestsTo("/images/edits").empty(); }, std::chrono::seconds(20),
          std::chrono::milliseconds(20));
  EXPECT_EQ(live->provider.RequestsTo("/images/edits").size(), 1u);
  auto run = live->srv->DB->GetRun(r.json["run"].value("id", std::string()));
  ASSERT_TRUE(run);
  EXPECT_EQ(run->Images[0].Error, "");
}

TEST_F(Generate, ModelsQuoteAndPromptPreview) {
  addProvider();
  // The service is signed out and has no model list: the catalog still answers.
  auto m = live->Call("GET", "/api/models");
  ASSERT_EQ(m.status, 200) << m.body;
  // The keys are there even when there is nothing to list, so a client can read them without
  // testing for each.
  for (const char* k : {"site", "siteAI", "providers", "textProviders", "harnesses", "sceneModels", "defaultModel",
                        "defaultTextModel", "defaultVisionModel", "costLimitCents", "loggedIn"}) {
    EXPECT_TRUE(m.json.contains(k)) << k;
  }
  EXPECT_EQ(m.json["loggedIn"], false);
  ASSERT_EQ(m.json["providers"].size(), 1u);
  // prov1 has two models, but each list shows only its own kind: img-1 here and chat-1 under
  // textProviders.
  EXPECT_EQ(m.json["providers"][0]["models"].size(), 1u);
  EXPECT_EQ(m.json["providers"][0]["models"][0]["ref"], "prov1:img-1");
  EXPECT_EQ(m.json["textProviders"][0]["models"][0]["id"], "chat-1");
  // The settings name no default and the service offers no models, so the provider's image model
  // is chosen. Once the service lists one, that one takes its place below.
  EXPECT_EQ(m.json["defaultModel"], "prov1:img-1");

  // With a model list from the service.
  signIn();
  live->site.API("GET", std::string("/api/studio/models"),
                 FakeReply::Json(R"({"image":[{"id":"gpt-image-2.6","label":"官网图像","priceCents":30}],"ai":[{"id":"chat-x"}]})"));
  // The earlier call may have left its answer for the model list in the cache; without this the
  // new list might not be seen.
  live->srv->dropMarketCache("site_models:");
  m = live->Call("GET", "/api/models");
  ASSERT_EQ(m.status, 200);
  ASSERT_EQ(m.json["site"].size(), 1u);
  EXPECT_EQ(m.json["site"][0]["ref"], "site:gpt-image-2.6");
  EXPECT_EQ(m.json["siteAI"][0]["ref"], "site:chat-x");
  EXPECT_EQ(m.json["defaultModel"], "site:gpt-image-2.6");
  EXPECT_EQ(m.json["loggedIn"], true);

  auto q = live->Call("POST", "/api/quote", Json{{"modelRef", "prov1:img-1"}, {"resolution", "1k"}, {"count", 1}});
  ASSERT_EQ(q.status, 200) << q.body;
  EXPECT_EQ(q.json["source"], "provider");
  // A provider run costs nothing at the service, so its quote is zero.
  EXPECT_EQ(q.json["totalCents"], 0);
  // With a price of 40 and one free image, three images cost 2 × 40 = 80.
  live->gen->SetPrice(40, 1);
  q = live->Call("POST", "/api/quote", Json{{"modelRef", "site:gpt-image-2.6"}, {"count", 3}});
  ASSERT_EQ(q.status, 200) << q.body;
  EXPECT_EQ(q.json["source"], "site");
  EXPECT_EQ(q.json["totalCents"], 80);
  EXPECT_EQ(q.json["freeCount"], 1);
  EXPECT_FALSE(q.json.value("quoteId", std::string()).empty());
  q = live->Call("POST", "/api/quote");  // no body: the default model, one image
  EXPECT_EQ(q.status, 200) << q.body;
  EXPECT_EQ(q.json["count"], 1);

  auto p = live->Call("POST", "/api/prompt", Json{{"style", firstStyle()}, {"theme", "小狗"}, {"modelRef", "prov1:img-1"}});
  ASSERT_EQ(p.status, 200) << p.body;
  // The preview returns the text meant for the model as well as a version under zh, and makes no
  // run.
  EXPECT_FALSE(p.json.value("forGeneration", std::string()).empty());
  EXPECT_TRUE(p.json.contains("zh"));
  // The preview applies the same rule as a real run: a community style with a provider's model is
  // refused.
  p = live->Call("POST", "/api/prompt", Json{{"style", "CS-0001"}, {"modelRef", "prov1:img-1"}});
  EXPECT_EQ(p.status, 400);
  EXPECT_EQ(p.json["code"], "site_model_required");
}

TEST_F(Generate, MaterializeReferences) {
  fs::create_directories(live->works);
  fs::path ref = fs::path(live->works) / "kept.png";
  { std::ofstream(ref) << FakeProvider::PNG(); }
  live->site.AddFile("/uploads/a.png", FakeProvider::PNG(), "image/png");
  live->site.AddFile("/uploads/page.png", "<html></html>", "text/html");
  // The four specs cover a file on disk, a picture from the service, a page served under a .png
  // name and a gallery entry.
  Json body{{"refSpecs", Json::array({Json{{"index", 1}, {"source", "upload"}, {"localPath", ref.string()}},
                                      Json{{"index", 2}, {"source", "media_ref"}, {"url", "/uploads/a.png"}},
                                      Json{{"index", 3}, {"source", "media_ref"}, {"url", "/uploads/page.png"}},
                                      Json{{"index", 4}, {"source", "gallery"}, {"galleryId", "tamsel-poses"}}})}};
  auto r = live->Call("POST", "/api/inspirations/materialize-refs", body);
  ASSERT_EQ(r.status, 200) << r.body;
  // References are handled one by one: two become paths and two are reported under errors, while
  // the status stays 200, so one bad reference does not cost the others.
  ASSERT_EQ(r.json["paths"].size(), 2u);
  EXPECT_EQ(r.json["paths"][0], base::Resolve(ref).string());
  EXPECT_TRUE(fs::exists(r.json["refs"][1].value("localPath", std::string())));
  ASSERT_EQ(r.json["errors"].size(), 2u);
  EXPECT_EQ(r.json["errors"][0]["index"], 2);
}

}  // namespace
}  // namespace velmora::testing
