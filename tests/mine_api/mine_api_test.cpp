// The personal resources routes over the real server and their effect on the merged pack.
#include "resources_api/live.h"
#include "base/ids.h"
#include "server/h_mine.h"
#include "support/fake_provider.h"

namespace velmora::server {
namespace {

using base::Json;

// Each test runs against a live server whose personal resources live under a temporary profile
// directory. Requests carry the server's own token, and the helpers build on send, which keeps the
// status and the parsed JSON of one exchange.
class MineAPI : public testing::LiveServer {
 protected:
  void Configure() override { srv->Mine = newMineManager(*srv); }
  // The body goes out exactly as given, so tests can send broken JSON or a multipart form. An
  // answer that is not JSON leaves the Answer's body at its default while the status is still set.
  Answer send(const std::string& method, const std::string& target, const std::string& body,
              std::string contentType = "application/json") {
    auto r = testing::Request(port, method, target,
                              {{"X-Velmora-Token", srv->Token}, {"Content-Type", contentType}}, body);
    Answer a;
    a.status = r.status;
    if (auto p = base::ParseJSON(r.body)) a.body = *p;
    return a;
  }
  Answer post(const std::string& target, const Json& body) { return send("POST", target, base::Marshal(body)); }
  std::vector<std::string> styleCodes() { return codes(get("/api/resources/styles").body["items"]); }

  // Must stay above profileEnv: members are built in declaration order, and the variable takes its
  // value from this directory's path.
  testing::TempDir profileDir;
  testing::ScopedEnv profileEnv{"VELMORA_PROFILE_HOME", profileDir.path().string()};
};

bool has(const std::vector<std::string>& v, const std::string& x) { return std::find(v.begin(), v.end(), x) != v.end(); }

TEST_F(MineAPI, OwnStyleCreatedEditedDeletedShowsInTheMergedPack) {
  EXPECT_FALSE(has(styleCodes(), "MY-S-001"));  // the merged pack is cached from here on
  // The kind is spelled Styles here, style for the edit and styles for the listing; the routes
  // take all three for the same kind.
  auto saved = post("/api/mine/Styles", Json{{"name", "暖阳水彩"}, {"traits", "水彩晕染"}});
  ASSERT_EQ(saved.status, 200) << saved.body.dump();
  std::string docId = saved.body["docId"];
  EXPECT_TRUE(has(styleCodes(), "MY-S-001"));

  // Sending the docId turns the save into an edit. The style keeps its code MY-S-001 under the new
  // name, and the total of 1 below shows that no second record was made.
  auto edited = post("/api/mine/style", Json{{"docId", docId}, {"name", "改名水彩"}, {"traits", "更淡的水彩"}});
  ASSERT_EQ(edited.status, 200);
  auto one = get("/api/resources/styles/MY-S-001");
  EXPECT_EQ(one.body["style"]["nameZh"], "改名水彩") << one.body.dump();
  auto list = get("/api/mine/styles");
  ASSERT_EQ(list.body["total"], 1);
  EXPECT_EQ(list.body["items"][0]["traits"], "更淡的水彩");

  // Deletion goes by docId, not by the MY-S-001 code. The pack read afterwards must already be
  // without the style, so a cached copy may not outlive the delete.
  EXPECT_EQ(send("DELETE", "/api/mine/style/" + docId, "").status, 200);
  EXPECT_FALSE(has(styleCodes(), "MY-S-001"));
  EXPECT_EQ(get("/api/mine/style").body["total"], 0);
}

TEST_F(MineAPI, RefusalsAreBadRequests) {
  auto unknown = get("/api/mine/foo");
  EXPECT_EQ(unknown.status, 400);
  EXPECT_EQ(unknown.body["error"], "未知个人资源类型：foo");
  EXPECT_EQ(post("/api/mine/inspiration", Json::object()).status, 400);
  EXPECT_EQ(send("DELETE", "/api/mine/inspiration/x-1", "").status, 400);
  // The traits describe a girl in a school uniform, a subject and not a manner of drawing. With
  // strict set, that is refused with a code of its own.
  auto strict = post("/api/mine/style", Json{{"name", "人"}, {"traits", "一个穿着校服的女孩"}, {"strict", true}});
  EXPECT_EQ(strict.status, 400);
  EXPECT_EQ(strict.body["code"], "trait_subject_violation");
  EXPECT_EQ(post("/api/mine/layout", Json{{"name", "x"}}).body["error"], "图型名称与排版约束不能为空");
  // Sent through send because post marshals a Json value and could not produce malformed text.
  EXPECT_EQ(send("POST", "/api/mine/style", "{nope").status, 400);
}

TEST_F(MineAPI, PictureIntakeByFileAndDataURLAndItsRefusals) {
  const std::string png = testing::FakeProvider::PNG();
  // The line break before the closing boundary belongs to the delimiter and not to the picture, so
  // the server gets exactly the bytes of png. The equal paths below depend on that.
  std::string form = "--b0\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.png\"\r\n\r\n" + png +
                     "\r\n--b0--\r\n";
  auto byFile = send("POST", "/api/mine/upload", form, "multipart/form-data; boundary=b0");
  ASSERT_EQ(byFile.status, 200) << byFile.body.dump();
  auto byData = post("/api/images/import", Json{{"name", "x"}, {"dataUrl", "data:image/png;base64," + base::Base64Encode(png)}});
  ASSERT_EQ(byData.status, 200);
  // One upload is named a.png and the other x, yet both give the same path and url: the same bytes
  // end up as one stored picture.
  EXPECT_EQ(byFile.body["path"], byData.body["path"]);
  EXPECT_EQ(byFile.body["url"], byData.body["url"]);
  // No width was sent, so the 2 has to come from the picture itself.
  EXPECT_EQ(byData.body["width"], 2);

  // An empty error means that only the 400 status is checked for that row.
  struct Case {
    std::string target, body, contentType, error;
  } cases[] = {
      {"/api/mine/upload", R"({"dataUrl":"data:image/png;base64,@@"})", "application/json", ""},
      {"/api/mine/upload", R"({"dataUrl":"nope"})", "application/json", "不是有效的 data URL"},
      {"/api/mine/upload", "{}", "application/json", "缺少 dataUrl 或 url"},
      {"/api/mine/upload", R"({"url":"file:///etc/passwd"})", "application/json", "仅支持 http/https 图片链接"},
      {"/api/mine/upload", "--b0\r\nContent-Disposition: form-data; name=\"file\"\r\n\r\nplain text\r\n--b0--\r\n",
       "multipart/form-data; boundary=b0", "不是支持的图片格式"},
      {"/api/mine/upload", form, "Multipart/Form-Data; boundary=b0", ""},  // read as JSON, which it is not
      {"/api/mine/upload", "--b0\r\nContent-Disposition: form-data; name=\"other\"\r\n\r\nv\r\n--b0--\r\n",
       "multipart/form-data; boundary=b0", "缺少文件字段 file"},
  };
  for (const auto& c : cases) {
    auto a = send("POST", c.target, c.body, c.contentType);
    EXPECT_EQ(a.status, 400) << c.body.substr(0, 40) << " " << a.body.dump();
    if (!c.error.empty()) {
      EXPECT_EQ(a.body["error"], c.error);
    }
  }
}

TEST_F(MineAPI, AssetsAndCategories) {
  auto cat = post("/api/mine/asset-categories", Json{{"label", "动物"}});
  ASSERT_EQ(cat.status, 200);
  // The server chooses the key; the asset's kind and the later delete both refer to the category
  // by it.
  std::string key = cat.body["category"]["key"];
  EXPECT_EQ(cat.body["items"].size(), 5u);
  auto asset = post("/api/mine/assets", Json{{"name", "猫"}, {"kind", key}, {"image", "/p/cat.png"}});
  ASSERT_EQ(asset.status, 200);
  EXPECT_EQ(asset.body["asset"]["id"], "MY-AS-001");
  auto del = send("DELETE", "/api/mine/asset-categories/" + key, "");
  // The cat is the one asset in the deleted category, so one is migrated. It is kept and falls
  // back to the kind "other".
  EXPECT_EQ(del.body["migrated"], 1);
  EXPECT_EQ(get("/api/mine/asset").body["items"][0]["kind"], "other");
  EXPECT_EQ(send("DELETE", "/api/mine/asset-categories/prop", "").body["error"], "内置分类不可删除");
  // Four built-in categories remain: the added one made five, its deletion took it away again, and
  // the refused delete of prop changed nothing.
  EXPECT_EQ(get("/api/mine/asset-categories").body["items"].size(), 4u);
}

}  // namespace
}  // namespace velmora::server
