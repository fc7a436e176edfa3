// AI drafting of own styles and layouts through the real server against the fake provider:
// extraction from pictures, distillation from a prompt and name suggestions.
#include "base/ids.h"
#include "resources_api/live.h"
#include "server/h_mine.h"
#include "settings/settings.h"
#include "support/fake_provider.h"

namespace velmora::server {
namespace {

using base::Json;
using testing::FakeProvider;

// Drives the drafting and naming endpoints of a live server over HTTP, with a fake provider
// configured as the model behind them. A test queues the model's raw reply first, because the post
// that follows consumes it before returning. It then checks the JSON answer and, in some tests,
// the chat request the provider received. Configure registers a single vision model, which serves
// picture and text requests alike; the refusal tests rely on the provider seeing nothing or on a
// reply that cannot be used.
class Analyze : public testing::LiveServer {
 protected:
  void Configure() override {
    srv->Mine = newMineManager(*srv);
    settings::Provider p;
    p.id = "fakev";
    p.name = "测试视觉";
    p.kind = "openai";
    p.purpose = "all";
    p.baseUrl = provider.BaseURL();
    p.enabled = true;
    settings::Model m;
    m.id = "vision-1";
    m.kind = "text";
    // Marks the text model as able to read pictures; the picture tests depend on it being chosen.
    m.canVision = true;
    p.models = {m};
    ASSERT_TRUE(settings::Update([&](settings::Settings& s) {
      s.providers = std::vector<settings::Provider>{p};
      return base::Status{};
    }));
  }
  void TearDown() override {
    LiveServer::TearDown();
    (void)settings::Update([](settings::Settings& s) {
      // Leaves an empty provider list, since the address saved in Configure belongs to a fake that
      // ends with this fixture.
      s.providers = std::vector<settings::Provider>{};
      return base::Status{};
    });
  }
  Answer post(const std::string& target, const Json& body) {
    auto r = testing::Request(port, "POST", target, {{"X-Velmora-Token", srv->Token}, {"Content-Type", "application/json"}},
                              base::Marshal(body));
    Answer a;
    a.status = r.status;
    // A reply that is not JSON leaves the body at its initial value, while the status is kept
    // either way.
    if (auto p = base::ParseJSON(r.body)) a.body = *p;
    return a;
  }
  std::string pngDataURL() { return "data:image/png;base64," + base::Base64Encode(FakeProvider::PNG()); }

  FakeProvider provider;
};

TEST_F(Analyze, PicturesGoToTheVisionProviderAndComeBackAsASuggestion) {
  // The JSON comes wrapped in a Markdown code fence, which has to be removed before parsing. Its
  // single description then fills both the Chinese and the English traits.
  provider.QueueChat(FakeProvider::ChatText("```json\n{\"name\":\"暖阳水彩\",\"description\":\"水彩晕染，柔和笔触\"}\n```"));
  auto a = post("/api/mine/analyze", Json{{"images", {pngDataURL()}}, {"mode", "vision"}, {"kind", "style"}});
  ASSERT_EQ(a.status, 200) << a.body.dump();
  EXPECT_EQ(a.body["source"], "provider");
  EXPECT_EQ(a.body["name"], "暖阳水彩");
  EXPECT_EQ(a.body["traitsZh"], "水彩晕染，柔和笔触");
  EXPECT_EQ(a.body["traitsEn"], "水彩晕染，柔和笔触");
  EXPECT_EQ(a.body["model"], "测试视觉:vision-1");
  EXPECT_TRUE(a.body["matches"].is_array());
  EXPECT_TRUE(a.body["violations"].is_array());
  auto sent = provider.RequestsTo("/chat/completions");
  ASSERT_EQ(sent.size(), 1u);
  const auto& content = sent[0].json["messages"][0]["content"];
  // One picture makes two content parts, with the picture second and its data URL passed on
  // unchanged.
  ASSERT_EQ(content.size(), 2u);
  EXPECT_EQ(content[1]["type"], "image_url");
  EXPECT_EQ(content[1]["image_url"]["url"], pngDataURL());
  EXPECT_TRUE(sent[0].json.contains("response_format"));

  // A layout reply with only English prompt text fills every field with it, and no matches.
  provider.QueueChat(FakeProvider::ChatText(R"({"promptEn":"three stacked bands"})"));
  // The kind is matched after trimming and lowercasing, so " Layout " is answered as "layout". No
  // mode is sent, and pictures are still analysed.
  auto l = post("/api/mine/analyze", Json{{"images", {pngDataURL()}}, {"kind", " Layout "}});
  ASSERT_EQ(l.status, 200) << l.body.dump();
  EXPECT_EQ(l.body["kind"], "layout");
  EXPECT_EQ(l.body["description"], "three stacked bands");
  EXPECT_EQ(l.body["promptZh"], "three stacked bands");
  EXPECT_FALSE(l.body.contains("matches"));
  EXPECT_EQ(l.body["violations"], Json::array());
}

TEST_F(Analyze, RefusalsAndUnreadableReplies) {
  // An empty request is treated as picture analysis, hence the message asking for a picture.
  EXPECT_EQ(post("/api/mine/analyze", Json::object()).body["error"], "请先选择、粘贴或拖入参考图");
  // A local file outside the allowed roots is never read or sent.
  auto outside = post("/api/mine/analyze", Json{{"images", {"/etc/passwd"}}});
  EXPECT_NE(outside.status, 200);
  // A result of 0 from rfind means the message starts with this text. It names only the last part
  // of the path, not the folder.
  EXPECT_EQ(std::string(outside.body["error"]).rfind("无法读取图片 passwd：", 0), 0u) << outside.body.dump();
  EXPECT_TRUE(provider.RequestsTo("/chat/completions").empty());

  provider.QueueChat(FakeProvider::ChatText("不是 JSON"));
  auto junk = post("/api/mine/analyze", Json{{"images", {pngDataURL()}}});
  EXPECT_EQ(junk.status, 400);
  EXPECT_EQ(junk.body["error"], "视觉解析模型返回格式无法解析，请确认所选模型支持看图（Vision）并重试");
  // Valid JSON is not enough: a description of blanks counts as missing even though a name is
  // present, and gives a different message from the unparsable reply above.
  provider.QueueChat(FakeProvider::ChatText(R"({"name":"x","description":"  "})"));
  EXPECT_EQ(post("/api/mine/analyze", Json{{"images", {pngDataURL()}}}).body["error"],
            "视觉解析模型未返回有效特征描述，请重试或切换支持视觉识图的模型");
}

TEST_F(Analyze, NoProviderAndSignedOutSaysWhatToDo) {
  // Removes the provider that Configure added, so neither request below has a model to go to.
  ASSERT_TRUE(settings::Update([](settings::Settings& s) {
    s.providers = std::vector<settings::Provider>{};
    return base::Status{};
  }));
  auto a = post("/api/mine/analyze", Json{{"images", {pngDataURL()}}});
  EXPECT_EQ(a.status, 503);
  EXPECT_EQ(a.body["code"], "analyze_unavailable");
  // Source text without pictures or a mode selects prompt distillation, which fails with 400 and
  // its own advice, where pictures gave 503 and a code.
  auto d = post("/api/mine/analyze", Json{{"sourceText", "a girl, watercolor"}});
  EXPECT_EQ(d.status, 400);
  EXPECT_EQ(d.body["error"], "请先登录Velmora账号，或选择第三方接口 / 本地 AI Harness 进行提示词提炼");
}

TEST_F(Analyze, PromptModeDistilsAndIgnoresPictures) {
  // The title marks around the name are stripped from the answer.
  provider.QueueChat(FakeProvider::ChatText(R"({"name":"《晨雾水墨》","description":"水墨晕染，留白"})"));
  std::string longPrompt;
  for (int i = 0; i < 9000; ++i) longPrompt += "字";
  // The same path is refused in picture mode, so a 200 here shows that prompt mode does not look
  // at the pictures.
  auto a = post("/api/mine/analyze", Json{{"mode", "prompt"}, {"images", {"/etc/passwd"}}, {"sourceText", longPrompt}});
  ASSERT_EQ(a.status, 200) << a.body.dump();
  EXPECT_EQ(a.body["mode"], "prompt");
  EXPECT_EQ(a.body["name"], "晨雾水墨");
  EXPECT_EQ(a.body["traitsZh"], "水墨晕染，留白");
  auto sent = provider.RequestsTo("/chat/completions");
  ASSERT_EQ(sent.size(), 1u);
  std::string text = sent[0].json["messages"][0]["content"];
  // Each character is three bytes, so 24,000 bytes are 8,000 characters and 24,003 are 8,001. The
  // longer prefix must be absent and the shorter one present, which pins the cut to exactly that
  // character.
  EXPECT_EQ(text.find(longPrompt.substr(0, 8000 * 3 + 3)), std::string::npos) << "capped at 8,000 characters";
  EXPECT_NE(text.find(longPrompt.substr(0, 8000 * 3)), std::string::npos);

  EXPECT_EQ(post("/api/mine/analyze", Json{{"mode", "prompt"}}).body["error"], "请先填写或带入提示词内容，再进行提炼");
}

TEST_F(Analyze, NameSuggestions) {
  // Each case is a reply shape the name must be dug out of: fenced JSON, plain text where only the
  // first line counts and title marks go, curly quotes, a blank name that falls back to the title,
  // and 90 letters cut to 24.
  struct Case {
    std::string reply, want;
  } cases[] = {
      {"```json\n{\"name\":\"暖阳水彩\"}\n```", "暖阳水彩"},
      {"《晨光》\n因为它很亮", "晨光"},
      {"“雾里看花”", "雾里看花"},
      {R"({"name":" ","title":"标题名"})", "标题名"},
      {std::string(30 * 3, 'x'), std::string(24, 'x')},
  };
  for (const auto& c : cases) {
    provider.QueueChat(FakeProvider::ChatText(c.reply));
    auto a = post("/api/mine/suggest-name", Json{{"description", "水彩晕染"}});
    ASSERT_EQ(a.status, 200) << c.reply << " " << a.body.dump();
    EXPECT_EQ(a.body["name"], c.want) << c.reply;
    EXPECT_EQ(a.body["source"], "provider");
  }
  // Nothing is left once the marks are stripped, so this is an error instead of an empty name.
  provider.QueueChat(FakeProvider::ChatText("《》"));
  EXPECT_EQ(post("/api/mine/suggest-name", Json{{"description", "x"}}).body["error"], "AI 未返回有效名称，请重试或换一个模型");
  // A blank description is refused with its own message; no reply is queued for this request.
  EXPECT_EQ(post("/api/mine/suggest-name", Json{{"description", " "}}).body["error"], "请先填写描述内容，再让 AI 推荐名称");
}

}  // namespace
}  // namespace velmora::server
