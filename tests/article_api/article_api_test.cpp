// The four article routes through the real router, with the fake provider, the fake web
// service's article-plan and AI chat calls, fixture Word files and pages on 127.0.0.1.
#include "article/docx_fixture.h"
#include "article/import.h"
#include "planning_api/live_planning.h"
#include <filesystem>
#include <mutex>

#include "platform/host.h"
#include "server/h_article.h"
#include "support/fake_http.h"
#include "support/outside_attacks.h"
#include "ziputil/ziputil.h"

namespace velmora::server {
namespace {

using base::Json;
using testing::FakeProvider;
using testing::FakeReply;
using testing::FakeSitePlanning;

// Short name for the service's dedicated plan endpoint. Tests script its replies and read the
// bodies sent to it under this one key.
constexpr const char* kArticlePlanPath = FakeSitePlanning::kArticlePlan;

// Runs each test against the live planning server of the base class, with a works folder of its
// own. The works folder is a saved setting rather than a member of the server, so it has to be put
// back after each test.
class ArticleAPI : public testing::LivePlanning {
 protected:
  // The base set-up goes first, because srv and dir are used right after it.
  void SetUp() override {
    LivePlanning::SetUp();
    // Pages come from a fake that stands for a public site; everything else of this machine and
    // of private networks stays refused.
    srv->OutsideGuard = testing::AttackGuard();
    // The manager is made after the guard is in place, so the guard applies whether it is read
    // here or at each request.
    srv->Article = newArticleManager(*srv);
    // The old folder is saved in the same update that replaces it, so no other change can fall
    // between the two. Exports then land under the test's own directory, where the export and
    // reveal tests look for them.
    ASSERT_TRUE(settings::Update([&](settings::Settings& s) {
      savedWorks = s.worksDir;
      s.worksDir = (dir.path() / "works").string();
      return base::Status{};
    }));
  }
  // Undoes SetUp in reverse order: the works folder is restored first, then the base is torn down.
  // A failed restore is ignored and does not fail the test.
  void TearDown() override {
    (void)settings::Update([&](settings::Settings& s) {
      s.worksDir = savedWorks;
      return base::Status{};
    });
    LivePlanning::TearDown();
  }
  // Posts one file as a hand-built multipart form. The file name goes into the header as it is, so
  // it must hold no quote or line break, and the bytes must not contain the boundary. Another
  // field name lets a test send a form without the expected file.
  Answer upload(const std::string& filename, const std::string& bytes, const std::string& field = "file") {
    // The boundary has four dashes of its own. Each delimiter in the body adds two more, six in
    // all, and the last one also ends in two dashes; the Content-Type header carries the bare form
    // with four. The line break before the closing delimiter belongs to the delimiter, so the
    // file's bytes arrive unchanged.
    std::string b = "----velmoraBoundary";
    std::string body = "--" + b + "\r\nContent-Disposition: form-data; name=\"" + field + "\"; filename=\"" + filename +
                       "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + bytes + "\r\n--" + b + "--\r\n";
    auto r = testing::Request(port, "POST", "/api/article/import",
                              {{"X-Velmora-Token", srv->Token}, {"Content-Type", "multipart/form-data; boundary=" + b}}, body);
    Answer a;
    a.status = r.status;
    // A reply that is not JSON leaves the body at its default, so the test can still report the
    // status.
    if (auto p = base::ParseJSON(r.body)) a.body = *p;
    return a;
  }
  // Gives the content of the last message in the provider's chat call number n, counted from 0
  // over the whole test, or an empty string if that call has no messages. Calls made to the
  // service or an agent tool do not move the count.
  std::string userMessage(size_t n = 0) {
    Json msgs = providerMessages(n);
    return msgs.empty() ? "" : msgs.back()["content"].get<std::string>();
  }
  std::string savedWorks;
};

// Four blocks: a heading and three lines of text. Several tests depend on its exact wording, its
// block count and its character offsets.
const char* kArticle = "# 春日\n\n清晨的公园里，老人在打太极。\n孩子们在草地上追逐风筝。\n傍晚，湖面映着晚霞。";

// The steps share one provider and must stay in order: each takes the reply queued just before it,
// and the indexes 0, 1 and 2 used below assume one chat call for each earlier step.
TEST_F(ArticleAPI, EditCasesThroughTheProvider) {
  useProvider();
  ASSERT_TRUE(srv->Skills->InstallInline("tone", "语气", "", "---\nname: 语气\n---\n保持温和。", "test"));

  // Whole article, patches: only the applicable one is applied; the skill joins the system prompt.
  provider.QueueChat(FakeProvider::ChatText(
      R"({"patches":[{"find":"不存在","replace":"x"},{"find":"老人在打太极","replace":"老人们在打太极拳"}],"summary":"润色"})"));
  // The padded title and instruction come back trimmed in the checks below. Two model references
  // are sent, and textModelRef wins over modelRef. No skillIds are given, yet the installed skill
  // is used; an empty list, as in the next request, means no skills.
  auto e = post("/api/article/edit", Json{{"title", " 春日 "}, {"content", kArticle}, {"instruction", " 润色第一段 "},
                                          {"modelRef", "ignored"}, {"textModelRef", "fakep:chat-1"},
                                          {"history", {{{"role", "user"}, {"content", "之前的问题"}}, {{"role", "system"}, {"content", "x"}}}},
                                          {"sessionKey", " s1 "}});
  ASSERT_EQ(e.status, 200) << e.body.dump();
  EXPECT_EQ(e.body["mode"], "edit");
  EXPECT_EQ(e.body["title"], "春日");
  EXPECT_EQ(e.body["summary"], "润色");
  EXPECT_NE(e.body["content"].get<std::string>().find("老人们在打太极拳"), std::string::npos);
  EXPECT_EQ(e.body["usedSkills"], (Json{{{"id", "tone"}, {"name", "语气"}}}));
  EXPECT_EQ(e.body["source"], "provider");
  EXPECT_EQ(e.body["model"], "chat-1");
  Json msgs = providerMessages(0);
  ASSERT_EQ(msgs.size(), 3u);  // system, the one admitted history turn, the user message
  EXPECT_NE(msgs[0]["content"].get<std::string>().find("<skill id=\"tone\""), std::string::npos);
  EXPECT_EQ(msgs[1], (Json{{"role", "user"}, {"content", "之前的问题"}}));
  EXPECT_EQ(userMessage(0), std::string("【用户要求】\n润色第一段\n\n【当前标题】\n春日\n\n【当前 Markdown 正文】\n") + kArticle);
  EXPECT_TRUE(provider.RequestsTo("/chat/completions")[0].json.contains("response_format"));

  // Selection rewrite: no history, the context sections, an echoed context stripped.
  provider.QueueChat(FakeProvider::ChatText(R"({"replacement":"孩子们在草地上放飞风筝。","summary":"更生动"})"));
  // The offsets count characters, not bytes: the heading takes 4, two line breaks bring it to 6,
  // the first sentence of 14 to 20, and its line break to 21. The selection is 12 characters long
  // and so ends at 33. Its surrounding spaces are not part of that range and are trimmed.
  auto s = post("/api/article/edit", Json{{"content", kArticle}, {"instruction", "更生动"}, {"selection", " 孩子们在草地上追逐风筝。 "},
                                          {"selectionStart", 21}, {"selectionEnd", 33}, {"skillIds", Json::array()},
                                          {"textModelRef", "fakep:chat-1"}, {"history", {{{"role", "user"}, {"content", "不发"}}}}});
  ASSERT_EQ(s.status, 200) << s.body.dump();
  EXPECT_EQ(s.body["mode"], "selection");
  EXPECT_EQ(s.body["selection"], "孩子们在草地上追逐风筝。");
  EXPECT_EQ(s.body["replacement"], "孩子们在草地上放飞风筝。");
  EXPECT_EQ(s.body["usedSkills"], Json::array());
  ASSERT_EQ(providerMessages(1).size(), 2u);  // the system prompt and the one user message
  // The excerpts are the article on either side of 21 and 33, with the line breaks at the cuts
  // trimmed. The selected sentence appears only in its own section, so the model sees it once.
  EXPECT_EQ(userMessage(1),
            "【修改要求】\n更生动\n\n【前文摘录（仅用于衔接，严禁输出到 replacement）】\n# 春日\n\n清晨的公园里，老人在打太极。\n\n"
            "【选中待改片段】\n（只改写并输出这一段，严禁带入标题或前后文）\n孩子们在草地上追逐风筝。\n\n"
            "【后文摘录（仅用于衔接，严禁输出到 replacement）】\n傍晚，湖面映着晚霞。");

  // Advice with a selection at the very start: only the text after, in the context section.
  provider.QueueChat(FakeProvider::ChatText("  这是比喻。 "));
  // The mode is trimmed and read without regard to case. No offsets are sent, so the place of the
  // selection has to be found from its text.
  auto a = post("/api/article/edit", Json{{"content", kArticle}, {"instruction", "这是什么修辞"}, {"mode", " ADVISE "},
                                          {"selection", "# 春日"}, {"textModelRef", "fakep:chat-1"}, {"skillIds", Json::array()}});
  ASSERT_EQ(a.status, 200) << a.body.dump();
  EXPECT_EQ(a.body["mode"], "advise");
  EXPECT_EQ(a.body["reply"], "这是比喻。");
  EXPECT_EQ(a.body["selection"], "# 春日");
  // Nothing stands before the heading, so the label for preceding text is left out rather than
  // sent empty.
  EXPECT_EQ(userMessage(2).find("前文："), std::string::npos);
  EXPECT_NE(userMessage(2).find("【附近上下文（仅帮助理解语境，不要诊断其他段落）】\n后文：清晨的公园里"), std::string::npos);
  // Advice is plain text, so this call asks for no response format, while the edit call above does
  // because its reply is read as a record.
  EXPECT_FALSE(provider.RequestsTo("/chat/completions")[2].json.contains("response_format"));

  // No-edit answer in edit mode comes back as advice without a selection key.
  provider.QueueChat(FakeProvider::ChatText(R"({"noEdit":true,"reply":"你好！"})"));
  auto hi = post("/api/article/edit", Json{{"content", kArticle}, {"instruction", "你好"}, {"textModelRef", "fakep:chat-1"}});
  EXPECT_EQ(hi.body["mode"], "advise");
  EXPECT_EQ(hi.body["reply"], "你好！");
  EXPECT_FALSE(hi.body.contains("selection"));

  // Refusals: a blank instruction before any AI call; empty replies per case.
  size_t calls = provider.RequestsTo("/chat/completions").size();
  auto blank = post("/api/article/edit", Json{{"content", kArticle}, {"instruction", "   "}});
  EXPECT_EQ(blank.status, 400);
  EXPECT_EQ(blank.body["error"], "请输入希望 AI 处理文章的具体要求");
  EXPECT_EQ(provider.RequestsTo("/chat/completions").size(), calls);
  provider.QueueChat(FakeProvider::ChatText("   "));
  // The reply is only spaces: it counts as empty after trimming and becomes an error instead of a
  // blank answer.
  auto empty = post("/api/article/edit", Json{{"content", kArticle}, {"instruction", "问"}, {"mode", "advise"}, {"textModelRef", "fakep:chat-1"}});
  EXPECT_EQ(empty.status, 400);
  EXPECT_EQ(empty.body["error"], "AI 返回的回复为空，请重试或换个文本模型");
  // A number where the instruction text belongs is refused as a bad request. The body is sent raw
  // to get past the typed helper.
  EXPECT_EQ(send("POST", "/api/article/edit", "{\"instruction\":5}").status, 400);

  // An edit record whose patches all miss, or a selection record with nothing in it, is refused:
  // its JSON is never offered as the article or the rewrite.
  provider.QueueChat(FakeProvider::ChatText(R"({"patches":[{"find":"原文里没有的句子","replace":"x"}],"summary":"改了"})"));
  // In the first step a patch that missed was skipped because another one applied. Here no patch
  // applies, so the whole edit fails and the answer carries no content that could overwrite the
  // article.
  auto missed = post("/api/article/edit", Json{{"content", kArticle}, {"instruction", "润色"}, {"textModelRef", "fakep:chat-1"}});
  EXPECT_EQ(missed.status, 400) << missed.body.dump();
  EXPECT_EQ(missed.body["error"], "AI 给出的修改没有对上文章原文，文章未改动，请重试或换个说法");
  EXPECT_FALSE(missed.body.contains("content"));
  provider.QueueChat(FakeProvider::ChatText(R"({"replacement":"","text":" ","content":"","summary":"无"})"));
  // Replacement, text and content are all blank in this record; the summary alone has words, and
  // it is not taken for a rewrite.
  auto none = post("/api/article/edit", Json{{"content", kArticle}, {"instruction", "更生动"}, {"selection", "孩子们在草地上追逐风筝。"},
                                             {"textModelRef", "fakep:chat-1"}});
  EXPECT_EQ(none.status, 400) << none.body.dump();
  EXPECT_EQ(none.body["error"], "AI 返回的局部改写结果为空，请重试或换个文本模型");
}

// A text model that cannot be reached: the local plan says why in words, not in the
// transport's text.
TEST_F(ArticleAPI, PlanFallbackReasonIsInWords) {
  // Nothing listens on this port, so the connection fails without any outside network. It is the
  // only provider, which leaves the local plan as the way out.
  ASSERT_TRUE(testing::UseOnlyProvider(testing::FakeProviderSetting(
      "http://127.0.0.1:" + std::to_string(testing::ClosedLoopbackPort()) + "/v1", "text", {{"chat-1", "text"}})));
  auto p = post("/api/article/plan", Json{{"title", "春日"}, {"content", kArticle}});
  ASSERT_EQ(p.status, 200) << p.body.dump();
  EXPECT_EQ(p.body["source"], "local");
  // Reading with a default keeps a missing reason from throwing; the prefix check below then fails
  // with a readable message.
  const std::string reason = p.body.value("fallbackReason", "");
  EXPECT_EQ(reason.rfind("自定义模型：", 0), 0u) << reason;
  EXPECT_NE(reason.find("无法连接到服务器"), std::string::npos) << reason;
  EXPECT_EQ(reason.find("Failed to connect"), std::string::npos) << reason;
  EXPECT_EQ(reason.find("127.0.0.1"), std::string::npos) << reason;
}

// Nobody is signed in and no provider is set up, so each plan here comes from the local rules and
// its slots can be checked exactly.
TEST_F(ArticleAPI, PlanFallsBackToTheLocalRulePlan) {
  // A null includeCover counts as not given, and the default is a cover: three paragraphs give one
  // cover and three inline slots.
  auto p = post("/api/article/plan", Json{{"title", ""}, {"content", "## 第一段很重要\n第二段\n第三段"}, {"includeCover", nullptr}});
  ASSERT_EQ(p.status, 200) << p.body.dump();
  EXPECT_EQ(p.body["source"], "local");
  EXPECT_EQ(p.body["fallbackReason"], "未登录Velmora账号且未配置自定义文本模型");
  EXPECT_EQ(p.body["recommendedStyles"], Json({"FA-013", "FB-001", "FE-001"}));
  ASSERT_EQ(p.body["slots"].size(), 4u);
  EXPECT_EQ(p.body["slots"][0], (Json{{"id", "slot_cover"}, {"role", "cover"}, {"anchor", ""}, {"title", "文章封面"},
                                      {"theme", "第一段很重要\n第二段\n第三段"}, {"ratio", "2.35:1"}}));
  EXPECT_EQ(p.body["slots"][1]["id"], "slot_1");
  EXPECT_EQ(p.body["slots"][1]["title"], "正文配图 1");
  // The anchor keeps its heading marks because it has to be found in the article as written, while
  // the theme describes a picture and drops them.
  EXPECT_EQ(p.body["slots"][1]["anchor"], "## 第一段很重要");
  EXPECT_EQ(p.body["slots"][1]["theme"], "第一段很重要");
  EXPECT_EQ(p.body["slots"][3]["ratio"], "4:3");

  // 20 paragraphs without a cover: paragraphs 0, 5, 10, 15 numbered from 0; 6 with a cover: five inline.
  std::string twenty, six;
  for (int i = 0; i < 20; ++i) twenty += "段落" + std::to_string(i) + "\n";
  for (int i = 0; i < 6; ++i) six += "段落" + std::to_string(i) + "\n";
  auto t = post("/api/article/plan", Json{{"content", twenty}, {"includeCover", false}});
  ASSERT_EQ(t.body["slots"].size(), 4u);
  // The number in an id is the slot's position in the list. Without a cover the first inline slot
  // is slot_0; with one, as above, it is slot_1.
  EXPECT_EQ(t.body["slots"][0]["id"], "slot_0");
  EXPECT_EQ(t.body["slots"][3]["anchor"], "段落15");
  auto s = post("/api/article/plan", Json{{"content", six}, {"coverRatio", "16:9"}});
  ASSERT_EQ(s.body["slots"].size(), 6u);
  EXPECT_EQ(s.body["slots"][0]["ratio"], "16:9");
  // Slot 0 is the cover, so index 5 is the fifth inline slot, placed at the fifth paragraph. The
  // sixth paragraph lies past the last slot.
  EXPECT_EQ(s.body["slots"][5]["anchor"], "段落4");

  // Spaces and line breaks alone count as no article, so even the local plan is refused.
  auto none = post("/api/article/plan", Json{{"content", "  \n "}});
  EXPECT_EQ(none.status, 400);
  EXPECT_EQ(none.body["error"], "请先输入或导入文章正文");
  // A model reference that names the service needs a signed-in account. The answer is 401 rather
  // than the local plan that the automatic choice would give.
  EXPECT_EQ(post("/api/article/plan", Json{{"content", "x"}, {"modelRef", "site:auto-x"}}).status, 401);
}

// Walks down the automatic chain from its first step: plan endpoint, the service's chat, the
// provider, the local plan. The provider is set up only halfway, so the first two answers cannot
// come from it.
TEST_F(ArticleAPI, PlanThroughTheServiceItsChatAndAProvider) {
  signIn();
  // The dedicated endpoint answers with slots whose anchor is snapped onto the article.
  fake.Script(kArticlePlanPath, {FakeReply::Json(R"({"slots":[{"role":"inline","theme":"太极","anchor":"## 老人在打太极"}],"recommendedStyles":["FA-013"]})")});
  auto a = post("/api/article/plan", Json{{"title", "春日"}, {"content", kArticle}, {"styleId", "FB-001"}, {"modelRef", "site:auto"}});
  ASSERT_EQ(a.status, 200) << a.body.dump();
  ASSERT_EQ(a.body["source"], "site") << a.body.dump();
  EXPECT_EQ(a.body["model"], "官方文章规划服务");
  // The reply's anchor has heading marks that the article lacks at this place. Without them the
  // words are found in the text, and that form is returned.
  EXPECT_EQ(a.body["slots"][0]["anchor"], "老人在打太极");
  auto body = fake.Bodies(kArticlePlanPath).at(0);
  EXPECT_EQ(body["styleId"], "FB-001");
  EXPECT_EQ(body["blocks"].size(), 4u);
  // The request did not mention a cover, so the default is what reaches the service.
  EXPECT_EQ(body["includeCover"], true);

  // A template answer leads to the service's AI chat.
  fake.Script(kArticlePlanPath, {FakeReply::Json(R"({"source":"template","slots":[{"theme":"模板"}]})")});
  fake.Script(FakeSitePlanning::kAIChat, {FakeSitePlanning::AIChatContent(R"(好的：{"slots":[{"role":"cover","theme":"封面图"}]})")});
  // The chat reply has words in front of its JSON; the object is picked out of the text around it.
  auto b = post("/api/article/plan", Json{{"content", kArticle}});
  ASSERT_EQ(b.status, 200) << b.body.dump();
  EXPECT_EQ(b.body["source"], "site");
  EXPECT_EQ(b.body["model"], "velmora-text");
  // The chat reply named no styles and none are filled in, unlike the local plan, which brings
  // three of its own.
  EXPECT_EQ(b.body["recommendedStyles"], nullptr);
  auto chat = fake.Bodies(FakeSitePlanning::kAIChat).back();
  EXPECT_EQ(chat["featureScope"], "article_plan");
  EXPECT_EQ(chat["jsonMode"], true);

  // Service failing in both steps, a provider answering: the automatic chain takes the provider.
  useProvider();
  // Both service steps must fail before the provider gets its turn, so each is given a failure.
  // Neither path is scripted again, and the two requests after this one also count on the service
  // failing.
  fake.Script(kArticlePlanPath, {FakeSitePlanning::Failure(500)});
  fake.Script(FakeSitePlanning::kAIChat, {FakeSitePlanning::Failure(500)});
  provider.QueueChat(FakeProvider::ChatText(R"({"slots":[{"theme":"湖面","anchor":"湖面映着晚霞"}]})"));
  auto c = post("/api/article/plan", Json{{"content", kArticle}});
  ASSERT_EQ(c.status, 200) << c.body.dump();
  EXPECT_EQ(c.body["source"], "provider");
  EXPECT_EQ(c.body["provider"], "fakep");
  // Index 0 is right here although several plans came before: those were answered by the service,
  // and this is the provider's first chat call.
  EXPECT_NE(userMessage(0).find("请分析下面文章，规划配图位（包含封面：true）。\n文章标题：（未命名）"), std::string::npos);

  // The same with an unusable provider reply: the local plan, with both reasons.
  provider.QueueChat(FakeProvider::ChatText("没有 JSON"));
  auto d = post("/api/article/plan", Json{{"content", kArticle}});
  ASSERT_EQ(d.status, 200) << d.body.dump();
  EXPECT_EQ(d.body["source"], "local");
  std::string reason = d.body["fallbackReason"];
  // The reasons stand in the order of the tries. A result of 0 from rfind with start 0 means the
  // text begins with the service's part; the provider's part follows later.
  EXPECT_EQ(reason.rfind("官方接口：", 0), 0u) << reason;
  EXPECT_NE(reason.find("；AI 文本规划失败："), std::string::npos) << reason;
  EXPECT_NE(reason.find("自定义模型：自定义文本模型返回的配图规划无法解析"), std::string::npos) << reason;

  // Named service route: both steps failing is the answer, never a fallback.
  auto e = post("/api/article/plan", Json{{"content", kArticle}, {"modelRef", "site:auto-x"}});
  // The provider is still set up, so a fallback would be possible. Naming the service rules it
  // out, and the failure is passed on as 500.
  EXPECT_EQ(e.status, 500) << e.body.dump();
}

// A plan asked of a named tool either comes from that tool or fails; neither the provider nor the
// local rules step in.
TEST_F(ArticleAPI, PlanByAnAgentToolNeverFallsBack) {
  useHarness(R"(计划如下：{"slots":[{"role":"inline","theme":"湖面","anchor":"湖面映着晚霞"}]})");
  auto a = post("/api/article/plan", Json{{"content", kArticle}, {"modelRef", "harness:mytool"}});
  ASSERT_EQ(a.status, 200) << a.body.dump();
  EXPECT_EQ(a.body["source"], "harness");
  EXPECT_EQ(a.body["harness"], "mytool");
  EXPECT_EQ(a.body["slots"][0]["anchor"], "湖面映着晚霞");
  useHarness("没有规划");
  useProvider();  // present, yet never tried for a named tool
  auto b = post("/api/article/plan", Json{{"content", kArticle}, {"modelRef", "harness:mytool"}});
  EXPECT_EQ(b.status, 400);
  EXPECT_EQ(b.body["error"], "本地 Harness 返回的配图规划无法解析");
  // The error alone would not show that the provider was left out; the empty request list does.
  EXPECT_TRUE(provider.RequestsTo("/chat/completions").empty());
}

TEST_F(ArticleAPI, ImportWordTextPagesAndPastedText) {
  auto w = upload("周报.DOCX", article::MakeDocx(article::SampleDocumentXML()));
  ASSERT_EQ(w.status, 200) << w.body.dump();
  EXPECT_EQ(w.body["title"], "周报");
  EXPECT_EQ(w.body["content"], "第一段分成 三段 & 合一\n\n单元格一\n\n单元格二\n\n最后一段");
  auto bad = upload("坏.docx", "不是压缩包");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body["error"].get<std::string>().rfind("DOCX 解析失败：", 0), 0u);
  // The form is well formed, but its file sits under another field name, which counts as no
  // upload.
  EXPECT_EQ(upload("a.md", "x", "other").body["error"], "缺少上传文件");
  EXPECT_EQ(upload("a.md", "# 你好").body, (Json{{"title", "a"}, {"content", "# 你好"}}));
  // A Word file of 21 MB, most of it one picture, is read up to the upload's 30 MiB; a text of
  // more than 30 MiB is refused, not cut.
  std::string pictured = article::MakeDocxWithPicture("图后只有一句话", article::NoisyPNG(21'000'000));
  // Guards the test itself: if the picture had been compressed away, the upload would be small and
  // would show nothing about large files.
  ASSERT_GT(pictured.size(), size_t{21'000'000});
  auto album = upload("图集.docx", pictured);
  EXPECT_EQ(album.body, (Json{{"title", "图集"}, {"content", "图后只有一句话"}}));
  // The cap is inclusive: exactly the limit passes and one byte more is refused. It applies to the
  // file, not to the form around it, which is always a little larger.
  EXPECT_EQ(upload("a.txt", std::string(article::kMaxUploadBytes, 'a')).status, 200);
  auto over = upload("a.txt", std::string(article::kMaxUploadBytes + 1, 'a'));
  EXPECT_EQ(over.status, 400);
  EXPECT_EQ(over.body["error"], "上传文件超过 30MB 上限");

  testing::FakeHttpServer site(8, testing::kPublicFakeAddress);
  const std::string siteURL = "http://page.test:" + std::to_string(site.port());
  // Served with status 404 on purpose: the import below still succeeds, because the page's text
  // counts and not its status.
  site.Reply("GET", "/post", FakeReply::Bytes("<title>页面</title><p>正文&amp;</p>", "text/html", 404));
  site.Reply("GET", "/big", FakeReply::Bytes(std::string(article::kMaxPageBytes + 10, 'a'), "text/html"));
  // The first address is an allowed one, but the redirect leaves http, and the import must fail
  // there too.
  site.Reply("GET", "/away", FakeReply::Redirect("ftp://127.0.0.1/x"));
  auto page = post("/api/article/import", Json{{"url", siteURL + "/post"}});
  ASSERT_EQ(page.status, 200) << page.body.dump();
  EXPECT_EQ(page.body, (Json{{"title", "页面"}, {"content", "页面正文&"}}));  // a title end tag breaks no line
  EXPECT_EQ(site.Last()->Header("User-Agent"), "Mozilla/5.0 VelmoraClient");
  auto big = post("/api/article/import", Json{{"url", siteURL + "/big"}});
  EXPECT_EQ(big.status, 400);
  EXPECT_EQ(big.body["error"], "网页内容超过 4MB 上限");
  EXPECT_EQ(post("/api/article/import", Json{{"url", siteURL + "/away"}}).status, 400);
  // The prefix is compared with regard to case, so a scheme in capitals is refused. It is also
  // checked before the address: the first link points at this machine, yet gets the message about
  // the link's form.
  for (const char* u : {"HTTP://127.0.0.1/", "file:///etc/passwd", "ftp://x/"}) {
    auto r = post("/api/article/import", Json{{"url", u}});
    EXPECT_EQ(r.status, 400) << u;
    EXPECT_EQ(r.body["error"], "文章链接必须以 http:// 或 https:// 开头") << u;
  }
  // This link passes the prefix check, but a space in the host makes it no valid address.
  EXPECT_EQ(post("/api/article/import", Json{{"url", "http://a b/"}}).status, 400);
  // Pasted text comes back exactly as sent, spaces included, and without a title key.
  EXPECT_EQ(post("/api/article/import", Json{{"content", "  粘贴  "}}).body, (Json{{"content", "  粘贴  "}}));
  EXPECT_EQ(post("/api/article/import", Json::object()).body, (Json{{"content", ""}}));
}

// The secret server stands for a device on this machine, and the public fake offers redirects that
// lead to it. Each attack must be refused by its message, and the secret server must stay
// untouched.
TEST_F(ArticleAPI, PageImportNeverReachesThisMachineOrPrivateNetworks) {
  testing::FakeHttpServer secret(4);
  secret.Reply("GET", "/secret", FakeReply::Bytes("<title>路由器</title><p>admin</p>", "text/html"));
  testing::FakeHttpServer site(8, testing::kPublicFakeAddress);
  for (const auto& [path, location] : testing::OutsideRedirects(secret.port())) site.Reply("GET", path, FakeReply::Redirect(location));
  for (const auto& a : testing::OutsideAttacks(secret.port(), site.port())) {
    auto r = post("/api/article/import", Json{{"url", a.url}});
    EXPECT_EQ(r.status, 400) << a.what << ": " << r.body.dump();
    std::string err = r.body.is_object() ? r.body.value("error", "") : "";
    // Two messages are accepted, one for a local address and one for a name that resolves to one,
    // since the list holds more than one kind of attack.
    EXPECT_TRUE(err == "出于安全限制，不支持抓取本机或局域网地址" || err == "出于安全限制，目标域名解析到本机或局域网地址")
        << a.what << ": " << err;
  }
  // A refusal in the answer is not enough, as a request might have gone out before it. The count
  // shows that none arrived, by redirect or directly.
  EXPECT_EQ(secret.Requests().size(), 0u);
  // The guard is the import's only road: a page on the fake public site still imports.
  site.Reply("GET", "/ok", FakeReply::Bytes("<title>公开</title><p>正文</p>", "text/html"));
  EXPECT_EQ(post("/api/article/import", Json{{"url", "http://page.test:" + std::to_string(site.port()) + "/ok"}}).status, 200);
}

TEST_F(ArticleAPI, ExportWritesIntoTheWorksFolder) {
  auto png = dir.Write("works/gen/pic.png", FakeProvider::PNG()).string();
  auto h = post("/api/article/export", Json{{"title", "春日"}, {"content", kArticle}, {"format", "wechat_html"},
                                            {"slots", {{{"role", "inline"}, {"anchor", "晚霞"}, {"title", "晚霞"}, {"imagePath", png}}}}});
  ASSERT_EQ(h.status, 200) << h.body.dump();
  EXPECT_EQ(h.body["ok"], true);
  // The file name is the article's title with an ending for the format, inside the articles folder
  // under works.
  EXPECT_EQ(h.body["path"], (dir.path() / "works" / "articles" / "春日.wechat.html").string());
  EXPECT_NE(h.body["html"].get<std::string>().find("alt=\"晚霞\""), std::string::npos);
  auto z = post("/api/article/export", Json{{"title", "春日"}, {"content", kArticle}, {"format", "markdown_zip"},
                                            {"slots", {{{"role", "cover"}, {"imagePath", png}}}}});
  ASSERT_EQ(z.status, 200) << z.body.dump();
  auto list = ziputil::ListEntries(ziputil::Source::File(z.body["path"].get<std::string>()));
  ASSERT_TRUE(list);
  // One picture and the article make two entries, with the Markdown second.
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[1].Name, "春日.md");
  EXPECT_EQ(send("POST", "/api/article/export", "{\"slots\":3}").status, 400);
}

TEST_F(ArticleAPI, RevealOpensTheExportFolderOnly) {
  // Records the folders it is asked to open instead of opening them. The lock is needed because
  // the call may come from a server thread while the test reads the list.
  struct Host : platform::NopHost {
    base::Status OpenPath(const std::string& p) override {
      std::lock_guard<std::mutex> l(mu);
      opened.push_back(p);
      return {};
    }
    std::mutex mu;
    std::vector<std::string> opened;
  };
  // Shared, because the server holds the host while the test still needs it to read what was
  // opened.
  auto host = std::make_shared<Host>();
  srv->setHost(host);
  // Nothing exported yet: no folder to open, and none is made by asking.
  auto none = post("/api/article/export/reveal", Json::object());
  EXPECT_EQ(none.status, 404) << none.body.dump();
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "works" / "articles"));
  ASSERT_EQ(post("/api/article/export", Json{{"title", "春日"}, {"content", kArticle}, {"format", "wechat_html"}}).status, 200);
  // A path in the body is not followed: the folder opened is the export folder.
  auto r = post("/api/article/export/reveal", Json{{"path", dir.path().string()}});
  ASSERT_EQ(r.status, 200) << r.body.dump();
  std::lock_guard<std::mutex> l(host->mu);
  // Comparing the whole list also shows that the refused request above opened nothing: exactly one
  // folder was opened, and it is not the one named in the body.
  EXPECT_EQ(host->opened, std::vector<std::string>{(dir.path() / "works" / "articles").string()});
}

}  // namespace
}  // namespace velmora::server
