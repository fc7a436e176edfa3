// The inspiration routes over the real server and its access rules.
#include "resources_api/live.h"
#include "base/ids.h"
#include "inspirations/library.h"
#include "netutil/ipaddr.h"
#include "server/h_inspirations.h"
#include "settings/settings.h"
#include "support/fake_http.h"

#include <set>
#include <thread>

namespace velmora::server {
namespace {

using base::Json;

// Runs the live server with an inspiration library whose network guard is set up for the tests,
// plus a second local server, pages, that plays the outside web site.
class InspirationsAPI : public testing::LiveServer {
 protected:
  void Configure() override {
    netutil::GuardOptions g;
    // Only page.test resolves, to this machine; other names fail at once, so the guard's lookups
    // do not depend on real DNS.
    g.resolver = [](const base::Context&, const std::string& host) -> base::Result<std::vector<std::string>> {
      if (host == "page.test") return std::vector<std::string>{"127.0.0.1"};
      return base::Fail(base::Error("no such host", base::ErrorKind::kNetwork));
    };
    g.address_allowed = [](const netutil::IP& ip) { return ip.String() == "127.0.0.1" || !netutil::IsBlockedAddress(ip); };
    srv->Inspirations = newInspirationsLibrary(*srv, g);
    (void)settings::EnsureClipToken();  // the start-up makes it; reads only report it
  }
  // Background work of the library is waited for while the server still exists, so this must come
  // before the base TearDown. The null checks cover a set-up that stopped early.
  void TearDown() override {
    if (srv && srv->Inspirations) srv->Inspirations->waitIdle();
    LiveServer::TearDown();
  }
  // Adds the workbench token only when the caller gives no headers. A reply that is not JSON is
  // kept as plain text, so a failing test can still print it.
  Answer send(const std::string& method, const std::string& target, const std::string& body,
              std::map<std::string, std::string> headers = {}) {
    if (headers.empty()) headers = {{"X-Velmora-Token", srv->Token}};
    headers["Content-Type"] = "application/json";
    auto r = testing::Request(port, method, target, headers, body);
    Answer a;
    a.status = r.status;
    if (auto p = base::ParseJSON(r.body)) a.body = *p;
    else a.body = r.body;
    return a;
  }
  Answer post(const std::string& target, const Json& body) { return send("POST", target, base::Marshal(body)); }
  // Uses the host name the fixture's resolver knows, so the request passes the guard by name and
  // ends at the pages server.
  std::string page(const std::string& path) { return "http://page.test:" + std::to_string(pages.port()) + path; }
  testing::FakeHttpServer pages;
};

TEST_F(InspirationsAPI, CreateListPatchDelete) {
  // "#猫" and "猫" are the same tag once the mark is gone, so a single one is stored.
  auto made = post("/api/inspirations", Json{{"prompt", "雨夜街景里的橘猫"}, {"folder", "我的猫"}, {"tags", {"#猫", "猫"}}});
  ASSERT_EQ(made.status, 200) << made.body.dump();
  std::string id = made.body["item"]["id"];
  EXPECT_EQ(made.body["item"]["folder"], "我的猫");
  EXPECT_EQ(made.body["item"]["tags"], Json::array({"猫"}));

  // The query is 橘猫 in percent encoding, which occurs inside the prompt.
  auto list = get("/api/inspirations?sync=0&q=%E6%A9%98%E7%8C%AB");
  ASSERT_EQ(list.status, 200) << list.body.dump();
  ASSERT_EQ(list.body["items"].size(), 1u);
  // No category was sent; it is worked out from the text, where 街景 leads to 场景氛围.
  EXPECT_EQ(list.body["items"][0]["category"], "场景氛围");
  EXPECT_EQ(list.body["totalCount"], 1);
  // Saving into a folder that is not yet listed adds it, at the end of the list.
  EXPECT_EQ(list.body["folders"].back(), "我的猫");
  EXPECT_EQ(std::string(list.body["clipToken"]).rfind("vmc_", 0), 0u);
  EXPECT_EQ(list.body["clipEndpoint"], "http://127.0.0.1:" + std::to_string(port));
  EXPECT_TRUE(list.body.contains("clipExtensionExists"));
  EXPECT_EQ(list.body["siteBase"], fake.URL());
  // No hits must give an empty array and not null, so that a page can loop over it.
  EXPECT_EQ(get("/api/inspirations?sync=0&q=nothing-like-this").body["items"], Json::array());

  auto fav = send("PATCH", "/api/inspirations/" + id, R"({"favorite":true})");
  ASSERT_EQ(fav.status, 200);
  EXPECT_EQ(fav.body["item"]["favorite"], true);
  EXPECT_EQ(send("PATCH", "/api/inspirations/insp_missing", R"({"favorite":true})").status, 404);
  auto bad = send("PATCH", "/api/inspirations/" + id, R"({"folder":"全部"})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body["error"], "「全部」为系统保留名称，请换一个分组名");
  // A single string is refused rather than taken as a list of one tag.
  EXPECT_EQ(send("PATCH", "/api/inspirations/" + id, R"({"tags":"nope"})").status, 400);

  EXPECT_EQ(send("DELETE", "/api/inspirations/" + id, "").status, 200);
  EXPECT_EQ(send("DELETE", "/api/inspirations/" + id, "").status, 200);  // already gone: still ok
  EXPECT_EQ(get("/api/inspirations?sync=0").body["totalCount"], 0);
  EXPECT_EQ(post("/api/inspirations", Json::object()).body["error"], "请至少提供图片或提示词内容");
}

TEST_F(InspirationsAPI, FolderRoutes) {
  // The name is stored cleaned, "新 组", and the second request is refused because it equals that
  // stored form.
  auto made = post("/api/inspirations/folders", Json{{"name", "  新  组 "}});
  ASSERT_EQ(made.status, 200) << made.body.dump();
  EXPECT_EQ(made.body["name"], "新 组");
  EXPECT_EQ(post("/api/inspirations/folders", Json{{"name", "新 组"}}).body["error"], "分组「新 组」已存在");
  auto it = post("/api/inspirations", Json{{"prompt", "x"}, {"folder", "新 组"}});
  std::string id = it.body["item"]["id"];
  auto renamed = send("PATCH", "/api/inspirations/folders", R"({"oldName":"新 组","newName":"旧组"})");
  ASSERT_EQ(renamed.status, 200);
  // The count is of records carried over to the new name, here the one just created in the folder.
  EXPECT_EQ(renamed.body["updatedCount"], 1);
  // The reserved marker, refused as a folder name, is accepted here and means taking the record
  // out of its folder; the answer shows that as an empty name.
  auto moved = post("/api/inspirations/batch-folder", Json{{"ids", {id}}, {"folder", "__ungrouped__"}});
  EXPECT_EQ(moved.body["folder"], "");
  EXPECT_EQ(moved.body["updatedCount"], 1);
  // Each given id is processed and counted, a repeated one too.
  auto thrice = post("/api/inspirations/batch-folder", Json{{"ids", {id, id, " " + id}}, {"folder", "旧组"}});
  ASSERT_EQ(thrice.status, 200);
  EXPECT_EQ(thrice.body["updatedCount"], 3);
  // The query parameter wins over the body.
  auto del = send("DELETE", "/api/inspirations/folders?name=%E6%97%A7%E7%BB%84", R"({"name":"别的"})");
  ASSERT_EQ(del.status, 200) << del.body.dump();
  EXPECT_EQ(del.body["name"], "旧组");
  // One record, although the move before reported three: that figure counted the ids given, this
  // one the records in the folder.
  EXPECT_EQ(del.body["movedToUngrouped"], 1);
  EXPECT_EQ(send("DELETE", "/api/inspirations/folders", "").body["error"], "缺少要删除的分组名称");
  auto batch = post("/api/inspirations/batch-delete", Json{{"ids", {id, id}}});
  // Deleting counts differently from moving: the repeated id adds nothing, as its record is
  // already gone.
  EXPECT_EQ(batch.body["deleted"], 1);
}

// Folder changes that arrive at once each answer what the list then holds: none is lost.
TEST_F(InspirationsAPI, ParallelFolderChangesAreAllKept) {
  // From the second round on, 30 creations and 30 deletions run together, so a read and write of
  // the folder list that is not kept as one step would soon lose a change.
  constexpr int kRounds = 8, kParallel = 30;
  for (int round = 0; round < kRounds; ++round) {
    std::vector<std::string> names;
    for (int i = 0; i < kParallel; ++i) names.push_back("r" + std::to_string(round) + "-" + std::to_string(i));
    // Sized before the threads start, so each client writes to its own element and the vector
    // never moves; no lock is needed.
    std::vector<Answer> answers(kParallel);
    std::vector<std::thread> clients;
    for (int i = 0; i < kParallel; ++i) {
      // The index is captured by value because the loop changes it. The rest is captured by
      // reference, which holds because the threads are joined within the same round.
      clients.emplace_back([&, i] { answers[size_t(i)] = post("/api/inspirations/folders", Json{{"name", names[size_t(i)]}}); });
    }
    // The previous round's folders go away meanwhile, also in parallel.
    std::vector<Answer> removed(round ? kParallel : 0);
    for (size_t i = 0; i < removed.size(); ++i) {
      clients.emplace_back([&, i, round] {
        removed[i] = send("DELETE", "/api/inspirations/folders?name=r" + std::to_string(round - 1) + "-" + std::to_string(i), "");
      });
    }
    // Answers may be read only after this, and the list is fetched once the round's changes are
    // done.
    for (auto& c : clients) c.join();
    auto list = get("/api/inspirations?sync=0");
    ASSERT_EQ(list.status, 200);
    std::set<std::string> held;
    for (const auto& f : list.body["folders"]) held.insert(f.get<std::string>());
    for (int i = 0; i < kParallel; ++i) {
      ASSERT_EQ(answers[size_t(i)].status, 200) << answers[size_t(i)].body.dump();
      // A 200 is a promise that the folder is in the list; a change overwritten by a parallel one
      // would show up here.
      EXPECT_TRUE(held.count(names[size_t(i)])) << "round " << round << ": " << names[size_t(i)] << " answered 200 but is gone";
      if (round) {
        EXPECT_EQ(removed[size_t(i)].status, 200);
        EXPECT_FALSE(held.count("r" + std::to_string(round - 1) + "-" + std::to_string(i))) << "round " << round;
      }
    }
  }
}

TEST_F(InspirationsAPI, LinkReadingRefusesLocalAddresses) {
  pages.Reply("GET", "/p", testing::FakeReply::Bytes("<title>T</title><p>a readable paragraph</p>", "text/html"));
  auto ok = post("/api/inspirations/fetch-url", Json{{"url", page("/p")}});
  ASSERT_EQ(ok.status, 200) << ok.body.dump();
  EXPECT_EQ(ok.body["extracted"]["text"], "a readable paragraph");
  // A page without pictures gives null here, not an empty array.
  EXPECT_TRUE(ok.body["extracted"]["images"].is_null());
  // Covers a loopback address, a local name and a link-local address. localhost gets the same
  // refusal text although the fixture's resolver does not know it, so the answer does not hang on
  // a lookup.
  for (const std::string& url : {std::string("http://127.0.0.1:") + std::to_string(pages.port()) + "/p",
                                 std::string("http://localhost:") + std::to_string(port) + "/api/settings",
                                 std::string("http://169.254.169.254/latest/meta-data/")}) {
    auto refused = post("/api/inspirations/fetch-url", Json{{"url", url}});
    EXPECT_EQ(refused.status, 400) << url;
    EXPECT_EQ(refused.body["error"], "出于安全限制，不支持抓取本机或局域网地址") << url;
  }
  EXPECT_EQ(post("/api/inspirations/fetch-url", Json{{"url", "hello"}}).status, 400);
}

TEST_F(InspirationsAPI, ClipperRoutesTakeThePairingToken) {
  std::string token = settings::EnsureClipToken();
  std::map<std::string, std::string> ext = {{"Origin", "chrome-extension://abcdefghijklmnop"},
                                                          {"X-Velmora-Clip-Token", token}};
  auto ping = send("GET", "/api/inspirations/clip/ping", "", ext);
  ASSERT_EQ(ping.status, 200) << ping.body.dump();
  EXPECT_EQ(ping.body["app"], "velmora-client");
  EXPECT_EQ(ping.body["loggedIn"], false);
  auto clip = send("POST", "/api/inspirations/clip", R"({"text":"clipped words","autoOrganize":false,"sourceChannel":"X"})", ext);
  ASSERT_EQ(clip.status, 200) << clip.body.dump();
  // The channel "X" is stored in lower case.
  EXPECT_EQ(clip.body["item"]["source"], "x");
  EXPECT_EQ(send("POST", "/api/inspirations/clip", "{}", ext).body["error"], "剪藏内容至少需要包含图片或文字");
  // The origin is right and the token wrong; the next request has it the other way round. Both
  // must fit, so each gets 403.
  auto wrong = send("POST", "/api/inspirations/clip", R"({"text":"x"})",
                    {{"Origin", "chrome-extension://abcdefghijklmnop"}, {"X-Velmora-Clip-Token", "vmc_wrong"}});
  EXPECT_EQ(wrong.status, 403);
  auto web = send("POST", "/api/inspirations/clip", R"({"text":"x"})", {{"Origin", "https://evil.example"}, {"X-Velmora-Clip-Token", token}});
  EXPECT_EQ(web.status, 403);
  // Only the accepted clip was stored; the empty one and the two refused ones left no record.
  EXPECT_EQ(get("/api/inspirations?sync=0").body["totalCount"], 1);
}

TEST_F(InspirationsAPI, OrganiseWithoutAnyAIIsABadRequest) {
  auto it = post("/api/inspirations", Json{{"prompt", "a prompt"}});
  std::string id = it.body["item"]["id"];
  // The fixture has neither a login nor a text model configured, which the user can put right, so
  // the answer is a 400 with instructions.
  auto r = post("/api/inspirations/" + id + "/organize", Json::object());
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body["error"], "请先登录Velmora账号，或在「设置 → 第三方接口」配置文本模型以使用 AI 整理");
  // The id is checked before the AI set-up: with no AI available either, an unknown record still
  // gets 404.
  EXPECT_EQ(post("/api/inspirations/insp_none/organize", Json::object()).status, 404);
  // The record was made from a prompt alone, so there is no picture address to fetch again.
  auto refetch = post("/api/inspirations/" + id + "/refetch-image", Json::object());
  EXPECT_EQ(refetch.status, 400);
  EXPECT_EQ(refetch.body["error"], "该灵感没有可重新拉取的图片地址");
}

}  // namespace
}  // namespace velmora::server
