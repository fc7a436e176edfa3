// The web service's AI calls against the fake web service.
#include "site/ai.h"

#include <gtest/gtest.h>

#include "support/fake_http.h"
#include "support/fake_site.h"

namespace velmora::site {
namespace {

using testing::FakeReply;
using testing::FakeSite;

// The client's callbacks capture this fixture, so it must stay at one address while the client is
// in use. Members are destroyed in reverse order, so the fixture lets go of its client before
// token and site. The token the client sends is kept apart from the one the fake site was given,
// which lets a test sign the client out on its own.
struct AIFixture {
  FakeSite site;
  std::string token = "tok-ai";
  std::shared_ptr<Client> client;

  AIFixture() {
    // The memory of unavailable endpoints is reset without naming a client, so it is not tied to
    // one. Without this call a 403 or 404 remembered in one test could make the same endpoint fail
    // at once in the next.
    ResetEndpointMemoryForTest();
    site.SetToken("tok-ai");
    ClientConfig cfg;
    cfg.version = "9.9.9";
    // The added slash must be trimmed by the client, or the request path would start with two
    // slashes and miss the registered routes.
    cfg.base = [this] { return site.URL() + "/"; };
    cfg.token = [this]() -> base::Result<std::string> { return token; };
    client = std::make_shared<Client>(cfg);
  }
};

// The static keeps the context alive after the call, which the returned reference depends on.
const base::Context& Bg() {
  static base::Context c = base::Context::Background();
  return c;
}

TEST(SiteAI, AIChatSendsOnlySetFieldsAndReadsTheAnswer) {
  AIFixture f;
  // The reply carries a field the result does not need, "extra", to show that unknown keys do not
  // fail the decoding.
  f.site.API("POST", "/api/ai/chat", FakeReply::Json(R"({"ok":true,"capability":"text","service":"velmora-ai",
      "content":"你好","text":"你好","finishReason":"tool_calls",
      "toolCalls":[{"id":"c1","type":"function","function":{"name":"generate_images","arguments":"{}"}}],
      "usage":{"input_tokens":5,"output_tokens":2},"billing":{"cents":1},"extra":"ignored"})"));
  AIChatRequest req;
  req.capability = "text";
  req.messages = {providers::ChatMessage::Text("system", "s"), providers::ChatMessage::Text("user", "u")};
  // An explicit false still has to reach the body. Only fields left unset are dropped, so false
  // and unset must stay distinct in the request.
  req.jsonMode = false;
  req.featureScope = "client_chat";
  auto r = AIChat(*f.client, Bg(), req);
  ASSERT_TRUE(r) << r.error().what();
  EXPECT_TRUE(r->ok);
  EXPECT_EQ(r->service, "velmora-ai");
  EXPECT_EQ(r->content, "你好");
  ASSERT_EQ(r->toolCalls.size(), 1u);
  EXPECT_EQ(r->toolCalls[0].function.name, "generate_images");
  // The usage object has no total, so the helper adds the two counts: 5 input and 2 output tokens
  // give 7.
  auto usage = providers::ExtractTokenUsage(r->usage);
  ASSERT_TRUE(usage);
  EXPECT_EQ(usage->total_tokens, 7);

  auto last = f.site.http().Last();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->Header("Authorization"), "Bearer tok-ai");
  auto body = *base::ParseJSON(last->body);
  // The comparison is on text, so it also fixes the key order and fails if an unset field shows
  // up, for example as null.
  EXPECT_EQ(base::Marshal(body),
            R"({"capability":"text","messages":[{"role":"system","content":"s"},{"role":"user","content":"u"}],)"
            R"("jsonMode":false,"featureScope":"client_chat"})");
}

TEST(SiteAI, ErrorsLoginAndUndecodable) {
  AIFixture f;
  f.site.API("POST", "/api/ai/chat", FakeReply::Json(R"({"code":"insufficient_cash","message":"余额不足"})", 402));
  auto r = AIChat(*f.client, Bg(), AIChatRequest{});
  ASSERT_FALSE(r);
  const APIError* e = r.error().As<APIError>();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Status, 402);
  EXPECT_EQ(e->Code, "insufficient_cash");

  // This replaces the 402 reply on the same route. The status is now a success, so the failure has
  // to come from decoding the body. Calling rfind with position 0 and comparing with 0 is a
  // starts-with check, since the parser's own text follows the prefix.
  f.site.API("POST", "/api/ai/chat", FakeReply::Json("<html>"));
  r = AIChat(*f.client, Bg(), AIChatRequest{});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().what().rfind("网站返回无法解析：", 0), 0u) << r.error().what();

  // Valid JSON of the wrong shape must fail too: content is a number where text is expected.
  f.site.API("POST", "/api/ai/chat", FakeReply::Json(R"({"content":5})"));
  r = AIChat(*f.client, Bg(), AIChatRequest{});
  ASSERT_FALSE(r);

  // Only the client's side is signed out. The request count is taken now because the two earlier
  // parts of this test have already sent requests.
  f.token.clear();
  size_t before = f.site.http().Requests().size();
  for (int i = 0; i < 6; ++i) {
    // The start value is an error that is not a login error, so a case that forgot to assign raw
    // would fail the check below the switch.
    base::Result<std::string> raw = base::Fail("unset");
    switch (i) {
      case 0: raw = ChatPlan(*f.client, Bg(), base::Json::object()); break;
      case 1: raw = BatchPlan(*f.client, Bg(), base::Json::object()); break;
      case 2: raw = ArticlePlan(*f.client, Bg(), base::Json::object()); break;
      case 3: raw = AnalyzeStyle(*f.client, Bg(), {"data:image/png;base64,AA"}, "style"); break;
      // CanvasAssistant and AIChat return other result types, so only their error is carried over
      // into raw for the shared check.
      case 4: {
        auto j = CanvasAssistant(*f.client, Bg(), base::Json::object());
        ASSERT_FALSE(j);
        raw = base::Fail(j.error());
        break;
      }
      case 5: {
        auto j = AIChat(*f.client, Bg(), AIChatRequest{});
        ASSERT_FALSE(j);
        raw = base::Fail(j.error());
        break;
      }
    }
    ASSERT_FALSE(raw) << i;
    EXPECT_TRUE(IsLoginRequired(raw.error())) << i;
  }
  EXPECT_EQ(f.site.http().Requests().size(), before);  // nothing was sent
}

TEST(SiteAI, PlansReturnTheRawAnswer) {
  AIFixture f;
  // The plan calls hand back the service's text byte for byte. Comparing with the same string
  // would catch a parse and re-encode that changed spacing, order or escaping.
  const std::string answer = R"({"items":[{"theme":"猫"}],"note":"原样返回"})";
  for (const char* path : {"/api/studio/chat-plan", "/api/studio/batch-plan", "/api/studio/article-plan"})
    f.site.API("POST", path, FakeReply::Json(answer));
  base::Json body = base::Json::object({{"theme", "猫"}});
  auto a = ChatPlan(*f.client, Bg(), body);
  auto b = BatchPlan(*f.client, Bg(), body);
  auto c = ArticlePlan(*f.client, Bg(), body);
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(*a, answer);
  EXPECT_EQ(*b, answer);
  EXPECT_EQ(*c, answer);
  EXPECT_EQ(f.site.http().Last()->body, R"({"theme":"猫"})");
}

TEST(SiteAI, DedicatedEndpointsRememberForbiddenAndMissing) {
  AIFixture f;
  f.site.API("POST", "/api/studio/canvas-assistant", FakeReply::Json(R"({"code":"nope","message":"no"})", 404));
  f.site.API("POST", "/api/studio/analyze-style", FakeReply::Json(R"({"reply":"ok"})"));

  auto r = CanvasAssistant(*f.client, Bg(), base::Json::object());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().As<APIError>()->Code, "nope");  // the first answer is the service's own
  // The count after the first call is the baseline: the second call must leave it unchanged.
  size_t sent = f.site.http().Count("/api/studio/canvas-assistant");
  r = CanvasAssistant(*f.client, Bg(), base::Json::object());
  ASSERT_FALSE(r);
  // The remembered failure keeps the status 404 but has its own code and message, so callers can
  // tell it from the service's first answer, whose code was "nope".
  const APIError* e = r.error().As<APIError>();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Status, 404);
  EXPECT_EQ(e->Code, "endpoint_unavailable");
  EXPECT_EQ(e->Message, "网站暂未开放该专用端点");
  EXPECT_EQ(f.site.http().Count("/api/studio/canvas-assistant"), sent);  // failed at once

  // Another endpoint of the same service is not affected.
  auto s = AnalyzeStyle(*f.client, Bg(), {"data:image/png;base64,AA"}, "style", "m1");
  ASSERT_TRUE(s) << s.error().what();
  EXPECT_EQ(*s, R"({"reply":"ok"})");
  auto body = *base::ParseJSON(f.site.http().Last()->body);
  EXPECT_EQ(base::Marshal(body), R"({"images":["data:image/png;base64,AA"],"purpose":"style","model":"m1"})");

  // A 403 of the style analysis is remembered with its own status; a 500 is not remembered.
  f.site.API("POST", "/api/studio/analyze-style", FakeReply::Json(R"({"message":"boom"})", 500));
  // Had this 500 been remembered, the next call would never reach the 403 reply registered after
  // it, and the last call would not report 403.
  ASSERT_FALSE(AnalyzeStyle(*f.client, Bg(), {}, "style"));
  f.site.API("POST", "/api/studio/analyze-style", FakeReply::Json(R"({"message":"forbidden"})", 403));
  ASSERT_FALSE(AnalyzeStyle(*f.client, Bg(), {}, "style"));
  auto again = AnalyzeStyle(*f.client, Bg(), {}, "style");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().As<APIError>()->Status, 403);
  EXPECT_EQ(again.error().As<APIError>()->Code, "endpoint_unavailable");
}

TEST(SiteAI, CanvasAssistantAnswerIsParsed) {
  AIFixture f;
  f.site.API("POST", "/api/studio/canvas-assistant", FakeReply::Json(R"({"reply":"好","nodes":[]})"));
  auto r = CanvasAssistant(*f.client, Bg(), base::Json::object());
  ASSERT_TRUE(r) << r.error().what();
  EXPECT_EQ((*r)["reply"], "好");
  // Unlike the plan calls, this one parses its answer, so a broken body is an error with the same
  // prefix AIChat uses.
  f.site.API("POST", "/api/studio/canvas-assistant", FakeReply::Json("{broken"));
  r = CanvasAssistant(*f.client, Bg(), base::Json::object());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().what().rfind("网站返回无法解析：", 0), 0u);
}

}  // namespace
}  // namespace velmora::site

namespace velmora::site {
namespace {

// Each answer takes 600 ms while the client gives up after 200 ms. AIChat and ChatPlan must still
// succeed, which shows that they run under a longer limit of their own.
TEST(SiteAI, LongCallsAreNotCutByTheClientsOwnLimit) {
  FakeSite site;
  site.SetToken("tok");
  ClientConfig cfg;
  cfg.version = "1";
  cfg.base = [&] { return site.URL(); };
  cfg.token = []() -> base::Result<std::string> { return std::string("tok"); };
  // Stands in for the 60-second client: far shorter than the answers take.
  cfg.http = netutil::NewClient(std::chrono::milliseconds(200));
  Client c(cfg);
  FakeReply slow = FakeReply::Json(R"({"content":"慢"})");
  // The delay has to be set before the reply is registered on the three routes below.
  slow.delay = std::chrono::milliseconds(600);
  site.API("POST", "/api/ai/chat", slow);
  site.API("POST", "/api/studio/chat-plan", slow);
  site.API("POST", "/api/other", slow);
  auto r = AIChat(c, base::Context::Background(), AIChatRequest{});
  ASSERT_TRUE(r) << r.error().what();
  EXPECT_EQ(r->content, "慢");
  EXPECT_TRUE(ChatPlan(c, base::Context::Background(), base::Json::object()));
  // An ordinary call keeps the client's limit.
  base::Json empty = base::Json::object();
  // This is the control: with the same delay and the same client, a plain Send has to time out.
  // Without it the test would also pass if the 200 ms limit did nothing.
  EXPECT_FALSE(c.Send(base::Context::Background(), "POST", "/api/other", &empty));
}

}  // namespace
}  // namespace velmora::site
