// The gallery routes over the real server, with a pack that has one picture, gallery files in the
// data root's galleries folder and asset documents in the store.
#include <filesystem>

#include "appdir/appdir.h"
#include "base/files.h"
#include "galleries/manager.h"
#include "resources_api/live.h"
#include "server/h_galleries.h"
#include "settings/settings.h"
#include "support/fake_http.h"
#include "support/fake_provider.h"
#include "support/fake_code_host.h"
#include "support/fake_gallery_market.h"

namespace velmora::server {
namespace {

namespace fs = std::filesystem;
using base::Json;

// Fixture for the gallery routes. Its helpers talk to the running server over HTTP and write
// gallery files straight to disk, so a test changes what the server offers by adding files,
// documents or settings and then asks the routes.
class GalleriesAPI : public testing::LiveServer {
 protected:
  // Works in a fixed order: the pack is changed and published first, the galleries folder is
  // emptied next, and the manager is built last. The manager built here uses the default client,
  // so a test that talks to a fake market replaces it with one that may reach loopback.
  void Configure() override {
    // The pack is held through a shared pointer, so the changes go into a copy and other holders
    // of the old one do not see them.
    auto p = std::make_shared<resources::Pack>(*pack);
    p->ImageRoot = (dir / "pack").string();
    p->Dir = (dir / "pack").string();
    dir.Write("pack/images/styles/fa1.png", testing::FakeProvider::PNG());
    // The path is relative to the image root set above, so it names the PNG just written. The
    // picture test reads it back as the image of FA-001.
    p->Styles[0].Image = "images/styles/fa1.png";
    // The entries were edited after the copy, so the lookups are rebuilt before the pack becomes
    // the current one.
    p->reindex();
    pack = p;
    resources::SetCurrent(pack);
    galleries = appdir::Galleries();
    std::error_code ec;
    // A folder that does not exist yet is no error for remove_all, and other errors land in ec.
    // The create_directories call below takes no error code, so a folder that cannot be made
    // throws and stops the test.
    fs::remove_all(galleries, ec);
    fs::create_directories(galleries);
    srv->Galleries = newGalleriesManager(*srv);
    // The official market points at a closed loopback port: no listing ever leaves the machine.
    ASSERT_TRUE(settings::Update([](settings::Settings& s) {
      settings::MarketSource official = settings::OfficialGalleryMarket();
      official.url = "http://127.0.0.1:9/index.json";
      official.mirrors.clear();
      // The whole list is replaced, which leaves the official source as the sole subscription at
      // the start of each test.
      s.galleryMarkets = {official};
      s.preferredMarketMirror.clear();
      return base::Status{};
    }));
  }
  // Returns the reply unparsed, for tests that check headers, picture bytes or plain text. The
  // token goes along with each request, and a Content-Type is sent only with a body. The map holds
  // one value per header name, and names differing in case count as different.
  testing::RawResponse raw(const std::string& method, const std::string& target, const std::string& body = {},
                           std::vector<std::pair<std::string, std::string>> extra = {}) {
    std::vector<std::pair<std::string, std::string>> h{{"X-Velmora-Token", srv->Token}};
    if (!body.empty()) h.emplace_back("Content-Type", "application/json");
    for (auto& e : extra) h.push_back(e);
    std::map<std::string, std::string> m(h.begin(), h.end());
    return testing::Request(port, method, target, m, body);
  }
  // Sends the body exactly as given, so tests can post malformed JSON such as "{nope". A reply
  // that is not JSON leaves the Answer's body as constructed, while the status is still filled in.
  Answer post(const std::string& target, const std::string& body) {
    auto r = raw("POST", target, body);
    Answer a;
    a.status = r.status;
    if (auto j = base::ParseJSON(r.body)) a.body = *j;
    return a;
  }
  // The file name without its extension becomes the gallery's id in the routes: poses.json answers
  // under /api/galleries/poses. Relative image paths in it start at the galleries folder. A failed
  // ASSERT leaves this helper but not the calling test.
  void gallery(const std::string& name, const Json& j) {
    ASSERT_TRUE(base::WriteFile(fs::path(galleries) / name, base::Marshal(j)));
  }
  // Absolute or not, the folder is kept as a string, so it is wrapped in fs::path wherever a file
  // name is joined to it.
  std::string galleries;
};

// Covers the read-only JSON routes: the order of the listing, paging, search, and ids that match
// whatever their case.
TEST_F(GalleriesAPI, ListItemsAndOneItem) {
  putDoc("asset", "a1", Json{{"id", "a1"}, {"name", "猫"}, {"kind", "character"}});
  putDoc("asset", "a2", Json{{"id", "a2"}, {"name", "伞"}, {"kind", "prop"}});
  auto list = get("/api/galleries");
  ASSERT_EQ(list.status, 200) << list.body.dump();
  std::vector<std::string> ids;
  for (const auto& g : list.body["galleries"]) ids.push_back(g["id"]);
  // Guards the fixed positions read below: index 4 needs at least five entries.
  ASSERT_GE(ids.size(), 5u);
  EXPECT_EQ(ids[3], "tones");
  EXPECT_EQ(ids[4], "assets");
  EXPECT_EQ(list.body["galleries"][4]["count"], 2);

  // A limit that is not a number and a negative offset do not fail the request: both documents
  // come back from the start. The same gallery is listed as "assets" but answers to "my-assets",
  // and the reply repeats that name.
  auto all = get("/api/galleries/my-assets/items?limit=abc&offset=-5");
  ASSERT_EQ(all.status, 200);
  EXPECT_EQ(all.body["kind"], "my-assets");
  EXPECT_EQ(all.body["total"], 2);
  EXPECT_EQ(all.body["items"].size(), 2u);
  // Offset 10 lies beyond the four styles. The items must then be an empty array and not null, and
  // the total still says 4.
  auto past = get("/api/galleries/styles/items?offset=10&limit=2");
  EXPECT_TRUE(past.body["items"].is_array());
  EXPECT_TRUE(past.body["items"].empty());
  EXPECT_EQ(past.body["total"], 4);
  // The search ignores case and total counts the matches before paging. Three ids match fa-00;
  // offset 1 skips FA-001 and limit 2 keeps the remaining two, so the page starts at FA-002 while
  // total stays 3.
  auto page = get("/api/galleries/styles/items?q=fa-00&limit=2&offset=1");
  ASSERT_EQ(page.body["items"].size(), 2u);
  EXPECT_EQ(page.body["items"][0]["id"], "FA-002");
  EXPECT_EQ(page.body["total"], 3);

  // Gallery and item are asked for in the wrong case. The reply, including the picture address,
  // uses the stored spelling.
  auto one = get("/api/galleries/Styles/items/fa-001");
  ASSERT_EQ(one.status, 200);
  EXPECT_EQ(one.body["item"]["id"], "FA-001");
  EXPECT_EQ(one.body["item"]["imageUrl"], "/api/galleries/styles/items/FA-001/image");
  // The picture's place on disk stays inside the server; clients get the route in imageUrl
  // instead.
  EXPECT_FALSE(one.body["item"].contains("ImagePath"));

  auto noGallery = get("/api/galleries/nope/items");
  EXPECT_EQ(noGallery.status, 404);
  EXPECT_EQ(noGallery.body["error"], "找不到画廊 nope");
  auto noItem = get("/api/galleries/styles/items/nope");
  EXPECT_EQ(noItem.status, 404);
  EXPECT_EQ(noItem.body["error"], "找不到画廊资源 styles/nope");
}

// Ordinary pictures are cacheable and carry no policy header, while formats that can run script
// are served in a way that keeps them from acting as a page of this server.
TEST_F(GalleriesAPI, PictureRouteServesFilesAndSandboxesActiveContent) {
  auto ok = raw("GET", "/api/galleries/styles/items/FA-001/image");
  ASSERT_EQ(ok.status, 200);
  EXPECT_EQ(ok.header("Content-Type"), "image/png");
  EXPECT_EQ(ok.header("Cache-Control"), "public, max-age=86400");
  EXPECT_EQ(ok.body, testing::FakeProvider::PNG());
  EXPECT_EQ(ok.header("Content-Security-Policy"), "");
  // Byte ranges include both ends, so 0-3 asks for four bytes.
  auto range = raw("GET", "/api/galleries/styles/items/FA-001/image", {}, {{"Range", "bytes=0-3"}});
  EXPECT_EQ(range.status, 206);
  EXPECT_EQ(range.body, testing::FakeProvider::PNG().substr(0, 4));

  ASSERT_TRUE(base::WriteFile(fs::path(galleries) / "x.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"><script>alert(1)</script></svg>"));
  ASSERT_TRUE(base::WriteFile(fs::path(galleries) / "x.html", "<script>alert(1)</script>"));
  // The far item names a cache file that was never written, so serving it depends on fetching the
  // remote address.
  gallery("odd.json", Json{{"items", Json::array({Json{{"id", "svg"}, {"image", "x.svg"}}, Json{{"id", "page"}, {"image", "x.html"}},
                                                  Json{{"id", "far"}, {"remoteImage", "http://127.0.0.1:9/x.png"}, {"image", "cache/odd/far.png"}}})}});
  for (const char* id : {"svg", "page"}) {
    auto r = raw("GET", std::string("/api/galleries/odd/items/") + id + "/image");
    ASSERT_EQ(r.status, 200) << id;
    // The sandbox policy stops scripts if a browser does render the reply, and the attachment
    // disposition makes it a download when opened directly.
    EXPECT_EQ(r.header("Content-Security-Policy"), "sandbox") << id;
    EXPECT_EQ(r.header("Content-Disposition"), "attachment") << id;
  }
  // A picture that cannot be fetched (the guarded client refuses loopback) is a plain 404.
  auto far = raw("GET", "/api/galleries/odd/items/far/image");
  EXPECT_EQ(far.status, 404);
  EXPECT_EQ(far.body, "404 page not found\n");
  // An unknown item gives the same status as a picture that could not be fetched.
  EXPECT_EQ(raw("GET", "/api/galleries/odd/items/none/image").status, 404);
}

// A variant is looked for in the body, then in the query, and failing both the first one listed is
// taken.
TEST_F(GalleriesAPI, MaterializeTakesTheBodyVariantElseTheQuery) {
  ASSERT_TRUE(base::WriteFile(fs::path(galleries) / "front.png", testing::FakeProvider::PNG()));
  ASSERT_TRUE(base::WriteFile(fs::path(galleries) / "side.png", testing::FakeProvider::PNG()));
  gallery("poses.json", Json{{"items", Json::array({Json{{"id", "p1"},
                                                         {"name", "站"},
                                                         {"variants", Json::array({Json{{"key", "front"}, {"label", "正面"}, {"image", "front.png"}},
                                                                                   Json{{"key", "side"}, {"label", "侧面"}, {"image", "side.png"}}})}}})}});
  // The first row has both and the body wins. In the second the body does not parse and in the
  // third its variant is blank, so the query decides. These two ask for side because front would
  // also come out if the query were ignored. The last row gives neither and gets front.
  struct Case {
    std::string target, body, variant;
  } cases[] = {
      {"/api/galleries/poses/items/p1/materialize?variant=front", R"({"variant":"side"})", "side"},
      {"/api/galleries/poses/items/p1/materialize?variant=side", "{nope", "side"},
      {"/api/galleries/poses/items/p1/materialize?variant=side", R"({"variant":"  "})", "side"},
      {"/api/galleries/poses/items/p1/materialize", "", "front"},
  };
  for (const auto& c : cases) {
    auto r = post(c.target, c.body);
    ASSERT_EQ(r.status, 200) << c.body << r.body.dump();
    EXPECT_EQ(r.body["variant"], c.variant) << c.body;
    // Each picture is named after its variant key, so the expected path follows from the case:
    // side gives side.png in the galleries folder.
    EXPECT_EQ(r.body["path"], (fs::path(galleries) / (c.variant + ".png")).string());
    EXPECT_EQ(r.body["localOnly"], true);
  }
  auto missing = post("/api/galleries/poses/items/nope/materialize", "");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body["error"], "找不到画廊资源 poses/nope");
}

// A gallery registered on the running manager appears in the next listing, after the built-in
// ones.
TEST_F(GalleriesAPI, ChangesAreAnnouncedAndRegistrationsListed) {
  galleries::Registration r;
  r.ID = "plug-gal";
  r.Owner = "p1";
  r.Name = "插件图库";
  ASSERT_TRUE(srv->Galleries->registry().Register(r));
  auto list = get("/api/galleries");
  EXPECT_EQ(list.body["galleries"].back()["id"], "plug-gal");
  // The source is put together from the owner: p1 gives plugin:p1.
  EXPECT_EQ(list.body["galleries"].back()["source"], "plugin:p1");
}

// Follows two gallery references from the generate request into the image's stored spec and the
// run's metadata, then turns the stored reference back into a picture path.
TEST_F(GalleriesAPI, GalleryReferencesReachTheGeneratedJob) {
  testing::FakeProvider provider;
  ASSERT_TRUE(settings::Update([&](settings::Settings& s) {
    settings::Provider p;
    p.id = "prov1";
    p.name = "本机接口";
    p.baseUrl = provider.BaseURL();
    p.enabled = true;
    settings::Model m;
    m.id = "img-1";
    m.kind = "image";
    // The model has to accept reference images, since the test expects the pose picture among the
    // refs of the job.
    m.canRefImage = true;
    p.models = {m};
    s.providers = std::vector<settings::Provider>{p};
    return base::Status{};
  }));
  ASSERT_TRUE(base::WriteFile(fs::path(galleries) / "pose.png", testing::FakeProvider::PNG()));
  gallery("poses.json", Json{{"name", "姿态"},
                             {"items", Json::array({Json{{"id", "p1"}, {"name", "站立"}, {"promptZh", "双手叉腰"}, {"image", "pose.png"}}})}});
  // modelRef joins the provider id and the model id with a colon. The pose is asked for as P1
  // although the file says p1; the run later records p1.
  Json body{{"modelRef", "prov1:img-1"},
            {"input", Json{{"theme", "海边"}}},
            {"galleryRefs", Json::array({Json{{"kind", "styles"}, {"id", "FA-002"}}, Json{{"kind", "poses"}, {"id", "P1"}}})}};
  auto r = post("/api/generate", base::Marshal(body));
  ASSERT_EQ(r.status, 200) << r.body.dump();
  std::string runID = r.body["run"]["id"];
  auto imgs = db->Images(runID);
  ASSERT_TRUE(imgs);
  ASSERT_EQ(imgs->size(), 1u);
  // The image row's Meta holds the spec of the job as JSON, with the final prompt and the
  // reference paths.
  auto spec = base::ParseJSON((*imgs)[0].Meta);
  ASSERT_TRUE(spec);
  std::string prompt = spec->value("prompt", std::string());
  // The text is built from the gallery's name, the item's name and its promptZh, in that order.
  EXPECT_NE(prompt.find("【姿态参考：站立】双手叉腰"), std::string::npos) << prompt;
  EXPECT_NE(prompt.find("Hand Drawn"), std::string::npos) << prompt;  // the style code from the reference
  // Two references were sent, but the style adds words to the prompt and no picture, so the pose
  // is the single ref.
  ASSERT_EQ((*spec)["refs"].size(), 1u);
  EXPECT_EQ((*spec)["refs"][0], base::Resolve(fs::path(galleries) / "pose.png").string());
  auto run = db->GetRun(runID);
  ASSERT_TRUE(run);
  auto meta = base::ParseJSON(run->Meta);
  ASSERT_TRUE(meta);
  EXPECT_EQ((*meta)["refs"][0]["source"], "gallery");
  EXPECT_EQ((*meta)["refs"][0]["galleryId"], "poses");
  EXPECT_EQ((*meta)["refs"][0]["itemId"], "p1");
  // Reused later, the stored reference becomes the gallery's picture again.
  Json stored = (*meta)["refs"][0];
  // Without the local path the route has to find the picture again through galleryId and itemId.
  stored.erase("localPath");
  auto again = post("/api/inspirations/materialize-refs",
                    base::Marshal(Json{{"refSpecs", Json::array({stored, Json{{"source", "gallery"}, {"galleryId", "poses"}, {"itemId", "gone"}}})}}));
  // One reference that cannot be found does not fail the request: the good one lands in paths and
  // the other in errors.
  ASSERT_EQ(again.status, 200) << again.body.dump();
  ASSERT_EQ(again.body["paths"].size(), 1u);
  EXPECT_EQ(again.body["paths"][0], base::Resolve(fs::path(galleries) / "pose.png").string());
  ASSERT_EQ(again.body["errors"].size(), 1u);
  EXPECT_EQ(again.body["errors"][0]["error"], "图库参考图暂不可用");
  ASSERT_TRUE(settings::Update([](settings::Settings& s) {
    // The entry points at a fake provider that ends with this test, so it is taken out of the
    // settings.
    s.providers.reset();
    return base::Status{};
  }));
}

// The market view merges what the subscribed sources offer with what is already in the galleries
// folder, and two routes give the same answer.
TEST_F(GalleriesAPI, MarketViewListsSubscribedAndInstalledPacks) {
  testing::FakeHttpServer market;
  market.Reply("GET", "/index.json", testing::FakeReply::Json(base::Marshal(Json{
                                         {"title", Json{{"zh", "外部市场"}}},
                                         {"galleries", Json::array({Json{{"id", "poses"}, {"name", "姿态"}, {"categories", {"pose"}}}})}})));
  auto before = settings::Get().galleryMarkets;
  ASSERT_TRUE(settings::Update([&](settings::Settings& s) {
    settings::MarketSource src;
    src.id = "ext";
    src.url = market.URL() + "/index.json";
    src.enabled = true;
    s.galleryMarkets = {src};
    s.preferredMarketMirror = "github";
    return base::Status{};
  }));
  // The fake market listens on loopback, which the fixture's manager refuses, so this one gets a
  // client that may go there. Its limits are 10 seconds and 25 << 20, or 26214400 bytes. It has to
  // be in place before the first market request.
  srv->Galleries = newGalleriesManager(*srv, testing::GuardedLoopbackClient(std::chrono::seconds(10), int64_t(25) << 20));
  // A loose gallery file that no market lists still counts as an installed pack, and it comes
  // after the market's own.
  gallery("local-one.json", Json{{"items", Json::array({Json{{"id", "x"}}})}});
  for (const char* route : {"/api/galleries/market", "/api/galleries/packs"}) {
    auto r = get(route);
    ASSERT_EQ(r.status, 200) << r.body.dump();
    EXPECT_EQ(r.body["defaultMirror"], "github");  // the preferred mirror of the settings
    ASSERT_EQ(r.body["sources"].size(), 1u);
    // The source was saved without a name, so the title of its index is shown.
    EXPECT_EQ(r.body["sources"][0]["name"], "外部市场");
    ASSERT_EQ(r.body["packs"].size(), 2u);
    EXPECT_EQ(r.body["packs"][0]["id"], "poses");
    EXPECT_EQ(r.body["packs"][1]["id"], "local-one");
    EXPECT_EQ(r.body["packs"][1]["installed"], true);
  }
  EXPECT_EQ(market.Count("/index.json"), 1u);  // the second listing reads the cached index
  // The mirror in the query overrides the one in the settings, and refresh is accepted in
  // capitals. It bypasses the cached index, which brings the count to two.
  EXPECT_EQ(get("/api/galleries/market?mirror=gitee&refresh=TRUE").body["defaultMirror"], "gitee");
  EXPECT_EQ(market.Count("/index.json"), 2u);
  ASSERT_TRUE(settings::Update([&](settings::Settings& s) {
    s.galleryMarkets = before;
    s.preferredMarketMirror.clear();
    return base::Status{};
  }));
}

// Takes packs through their whole life: subscribing, installing as JSON and as ZIP, browsing,
// uninstalling with and without the cache, and unsubscribing. Later steps rely on earlier ones,
// such as the picture fetched before cachedFiles is checked.
TEST_F(GalleriesAPI, SubscribeInstallBrowseAndRemoveAPack) {
  testing::FakeGalleryMarket market;
  std::string pic = market.AddPicture("stand.png", testing::FakeProvider::PNG());
  market.AddPack("poses", "姿态",
                 Json{{"name", "姿态"},
                      {"imageBaseUrl", market.http.URL() + "/img/"},
                      {"items", Json::array({Json{{"id", "p1"}, {"name", "站立"}, {"remoteImage", "stand.png"}}})}},
                 {"pose"});
  market.AddZipPack("costumes", "服装",
                    {{"gallery.json", base::Marshal(Json{{"items", Json::array({Json{{"id", "c1"}, {"image", "img/c1.png"}}})}})},
                     {"img/c1.png", testing::FakeProvider::PNG()}},
                    "2.0");
  market.Publish();
  auto before = settings::Get().galleryMarkets;
  srv->Galleries = newGalleriesManager(*srv, testing::GuardedLoopbackClient(std::chrono::seconds(10), int64_t(25) << 20));

  // The prefix is compared as typed, so a scheme in capitals is turned down.
  EXPECT_EQ(post("/api/galleries/market/sources", base::Marshal(Json{{"url", "HTTPS://x.test/i.json"}})).body["error"],
            "图库市场地址必须以 http:// 或 https:// 开头");
  // Blanks around the address are trimmed before it is stored, which is why the clean address
  // below counts as a duplicate.
  auto added = post("/api/galleries/market/sources", base::Marshal(Json{{"url", " " + market.IndexURL() + " "}}));
  ASSERT_EQ(added.status, 200) << added.body.dump();
  std::string sourceID = added.body["id"];
  EXPECT_EQ(sourceID.rfind("gal_mkt_", 0), 0u);
  // The prefix has 8 characters, which leaves 8 for the rest of the id.
  EXPECT_EQ(sourceID.size(), 16u);
  // The fixture cleared the preferred mirror, so this is the fallback.
  EXPECT_EQ(added.body["defaultMirror"], "gitee");
  auto dup = post("/api/galleries/market/sources", base::Marshal(Json{{"url", market.IndexURL()}}));
  EXPECT_EQ(dup.status, 400);
  EXPECT_EQ(dup.body["error"], "已订阅过该图库市场源：测试图库市场");

  // Ids are trimmed and matched without regard to case, so "POSES " finds poses. When at least one
  // pack installs, the reply is 200 and the failures are listed beside it; when none does, as in
  // the next request, it is a 400.
  auto inst = post("/api/galleries/market/install", base::Marshal(Json{{"ids", {"POSES ", "nowhere"}}}));
  ASSERT_EQ(inst.status, 200) << inst.body.dump();
  ASSERT_EQ(inst.body["installed"].size(), 1u);
  EXPECT_EQ(inst.body["installed"][0]["id"], "poses");
  ASSERT_EQ(inst.body["errors"].size(), 1u);
  EXPECT_EQ(inst.body["errors"][0], "安装「nowhere」失败：图库市场中未找到该扩展图库");
  auto none = post("/api/galleries/market/install", base::Marshal(Json{{"id", "nowhere"}}));
  EXPECT_EQ(none.status, 400);
  EXPECT_EQ(none.body["error"], "安装「nowhere」失败：图库市场中未找到该扩展图库");
  EXPECT_EQ(post("/api/galleries/market/install", "{}").body["error"], "请选择要安装的扩展图库");

  // The installed pack is a gallery now; its picture is fetched once into the pack's cache.
  auto items = get("/api/galleries/poses/items");
  ASSERT_EQ(items.status, 200) << items.body.dump();
  ASSERT_EQ(items.body["items"].size(), 1u);
  auto image = raw("GET", "/api/galleries/poses/items/p1/image");
  ASSERT_EQ(image.status, 200);
  EXPECT_EQ(image.body, testing::FakeProvider::PNG());
  EXPECT_EQ(raw("GET", "/api/galleries/poses/items/p1/image").status, 200);
  // Two requests for the picture cost one download.
  EXPECT_EQ(market.http.Count("/img/stand.png"), 1u);
  auto listed = get("/api/galleries/market");
  bool found = false;
  for (const auto& p : listed.body["packs"]) {
    if (p["id"] == "poses") {
      found = true;
      EXPECT_EQ(p["installed"], true);
      // The one file is the picture stored by the image request above.
      EXPECT_EQ(p["cachedFiles"], 1);
    }
  }
  EXPECT_TRUE(found);

  // A ZIP pack brings its pictures: they are served from the pack's folder, never fetched.
  size_t marketCalls = market.http.Requests().size();
  auto zipped = post("/api/galleries/market/install", base::Marshal(Json{{"id", " Costumes"}}));
  ASSERT_EQ(zipped.status, 200) << zipped.body.dump();
  EXPECT_EQ(zipped.body["installed"][0]["installedVersion"], "2.0");
  EXPECT_EQ(zipped.body["installed"][0]["sourceType"], "zip");
  // With nothing gone wrong, errors is null and not an empty array.
  EXPECT_TRUE(zipped.body["errors"].is_null());
  auto zimage = raw("GET", "/api/galleries/costumes/items/c1/image");
  ASSERT_EQ(zimage.status, 200);
  EXPECT_EQ(zimage.body, testing::FakeProvider::PNG());
  // The index came from the cache and the picture from the unpacked folder, so installing and
  // viewing added one request.
  EXPECT_EQ(market.http.Requests().size(), marketCalls + 1);  // the archive alone
  ASSERT_EQ(post("/api/galleries/packs/costumes/uninstall", "{}").status, 200);
  EXPECT_FALSE(fs::exists(fs::path(galleries) / "costumes"));

  // purgeCache false removes the gallery but leaves its downloaded pictures.
  auto kept = post("/api/galleries/packs/poses/uninstall", base::Marshal(Json{{"purgeCache", false}}));
  ASSERT_EQ(kept.status, 200) << kept.body.dump();
  EXPECT_EQ(get("/api/galleries/poses/items").status, 404);
  EXPECT_TRUE(fs::exists(fs::path(galleries) / "cache" / "poses"));
  // The gallery is already gone, yet uninstalling again succeeds. The body does not parse, so the
  // default applies, and that clears the cache too.
  EXPECT_EQ(post("/api/galleries/market/poses/uninstall", "{nope").status, 200);
  EXPECT_FALSE(fs::exists(fs::path(galleries) / "cache" / "poses"));
  // The cache folder lies among the galleries, so its name is refused as a pack id; otherwise the
  // pictures of all packs could go at once.
  EXPECT_EQ(post("/api/galleries/market/cache/uninstall", "").body["error"], "无法卸载内置或无效图库 \"cache\"");

  // A typed link installs the pack file directly.
  auto typed = post("/api/galleries/packs/install", base::Marshal(Json{{"source", market.http.URL() + "/packs/poses.json"}, {"ids", {"x"}}}));
  ASSERT_EQ(typed.status, 200) << typed.body.dump();
  EXPECT_EQ(typed.body["installed"][0]["id"], "poses");
  EXPECT_EQ(typed.body["installed"][0]["marketName"], "手动安装");

  auto removed = raw("DELETE", "/api/galleries/market/sources/" + sourceID);
  EXPECT_EQ(removed.status, 200);
  // The id is gone after the first removal, so the same request now fails.
  EXPECT_EQ(raw("DELETE", "/api/galleries/market/sources/" + sourceID).status, 400);
  ASSERT_TRUE(settings::Update([&](settings::Settings& s) {
    // Brings the official source back before the next request, which must be refused because the
    // source is official and not because it is missing.
    s.galleryMarkets = before;
    return base::Status{};
  }));
  auto official = raw("DELETE", "/api/galleries/market/sources/" + settings::OfficialGalleryMarket().id);
  EXPECT_EQ(official.status, 400);
  EXPECT_NE(official.body.find("官方图库市场源不可删除"), std::string::npos);
}

// A pack file states its own version, which the market's listing need not share: the install
// records the market's version, so the pack is current after installing and after each update.
TEST_F(GalleriesAPI, MarketVersionIsRecordedAndComparedAcrossUpdates) {
  testing::FakeGalleryMarket market;
  // The file says 0.9 and the listing 1.2.0, so the checks show which of the two was recorded.
  market.AddPack("poses", "姿态",
                 Json{{"format", 1}, {"id", "poses"}, {"name", "姿态"}, {"version", "0.9"},
                      {"items", Json::array({Json{{"id", "p1"}, {"name", "站立"}, {"remoteImage", "stand.png"}}})}},
                 {"pose"}, "1.2.0");
  market.Publish();
  auto before = settings::Get().galleryMarkets;
  srv->Galleries = newGalleriesManager(*srv, testing::GuardedLoopbackClient(std::chrono::seconds(10), int64_t(25) << 20));
  ASSERT_EQ(post("/api/galleries/market/sources", base::Marshal(Json{{"url", market.IndexURL()}})).status, 200);

  // Returns the market's entry for poses. It uses EXPECT and ADD_FAILURE because a fatal ASSERT
  // returns without a value and would not compile in a lambda that returns Json.
  auto listed = [&](const std::string& query) {
    auto r = get("/api/galleries/market" + query);
    EXPECT_EQ(r.status, 200) << r.body.dump();
    for (const auto& p : r.body["packs"])
      if (p["id"] == "poses") return p;
    ADD_FAILURE() << "poses not listed: " << r.body.dump();
    return Json();
  };
  // Installs through the market and returns the first installed entry; called again on an
  // installed pack, it updates it.
  auto install = [&] {
    auto r = post("/api/galleries/market/install", base::Marshal(Json{{"id", "poses"}}));
    EXPECT_EQ(r.status, 200) << r.body.dump();
    return r.body["installed"][0];
  };

  Json got = install();
  EXPECT_EQ(got["installedVersion"], "1.2.0");
  // An absent hasUpdate counts as false, here and below.
  EXPECT_FALSE(got.value("hasUpdate", false));
  Json p = listed("");
  EXPECT_EQ(p["installed"], true);
  EXPECT_EQ(p["installedVersion"], "1.2.0");
  EXPECT_FALSE(p.value("hasUpdate", false));

  market.SetVersion("poses", "1.3.0");
  market.Publish();
  // The index is cached, so the new version shows up only with a refresh. The listing now says
  // 1.3.0 and the install record 1.2.0, which makes an update available.
  p = listed("?refresh=1");
  EXPECT_EQ(p["version"], "1.3.0");
  EXPECT_EQ(p["installedVersion"], "1.2.0");
  EXPECT_TRUE(p.value("hasUpdate", false));

  EXPECT_EQ(install()["installedVersion"], "1.3.0");
  // No refresh is needed: the cached index already has 1.3.0, and the installed version is now the
  // same.
  p = listed("");
  EXPECT_EQ(p["installedVersion"], "1.3.0");
  EXPECT_FALSE(p.value("hasUpdate", false));

  // A link typed by hand has no market version: the file's own one is recorded.
  auto typed = post("/api/galleries/packs/install", base::Marshal(Json{{"source", market.http.URL() + "/packs/poses.json"}}));
  ASSERT_EQ(typed.status, 200) << typed.body.dump();
  EXPECT_EQ(typed.body["installed"][0]["installedVersion"], "0.9");

  ASSERT_TRUE(settings::Update([&](settings::Settings& s) {
    s.galleryMarkets = before;
    return base::Status{};
  }));
}

}  // namespace
}  // namespace velmora::server
