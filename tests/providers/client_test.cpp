// The provider client against the fake OpenAI-style provider over loopback.
#include <gtest/gtest.h>

#include "base/ids.h"
#include "providers/client.h"
#include "secrets/secrets.h"
#include "support/fake_http.h"
#include "support/fake_provider.h"
#include "support/tempdir.h"

namespace velmora::providers {
namespace {

using testing::FakeProvider;

// Fixture in which each test gets its own fake server on loopback, a provider record that points
// at it with one text and one image model, and a key in the secrets store. gtest builds a new
// fixture object for every test, so a test may change provider.models or the fake's switches
// without affecting the next one.
class ProviderClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    provider.id = "prov_" + base::RandomHex(4);
    provider.name = "Fake";
    provider.kind = "openai";
    provider.purpose = "all";
    // The added slash makes each test that uses this record also depend on the client joining base
    // and path without doubling it.
    provider.baseUrl = fake.BaseURL() + "/";
    provider.enabled = true;
    settings::Model text;
    text.id = "fake-text-1";
    text.kind = "text";
    settings::Model image;
    image.id = "fake-image-1";
    image.kind = "image";
    // Two sizes are enough to show a choice. A 1:1 request matches the first exactly. For 3:4,
    // which is 0.75, the second (1024/1536, about 0.67) is nearer than the square (1.0).
    image.sizes = {"1024x1024", "1024x1536"};
    image.canEdit = true;
    image.canRefImage = true;
    provider.models = {text, image};
    // The key is stored with blanks around it while the fake demands the bare form, so calls that
    // need the key succeed only if the client trims it. A failed ASSERT in SetUp also keeps gtest
    // from running the test body.
    ASSERT_TRUE(secrets::Set("provider:" + provider.id, "  sk-test  "));
    fake.RequireKey("sk-test");
  }
  // TearDown also runs after a failed assertion, so the entry does not outlive the test. The
  // result is dropped because NoStoredKeySendsNoAuthorization has already deleted the key by this
  // point.
  void TearDown() override { (void)secrets::Delete("provider:" + provider.id); }

  base::Context ctx = base::Context::Background();
  FakeProvider fake;
  settings::Provider provider;
};

// Yields exactly two messages. ToolLoopOverSeveralStepsWithUsage counts on that when it indexes
// the messages that were sent.
std::vector<ChatMessage> hello() { return {ChatMessage::Text("system", "你是助手"), ChatMessage::Text("user", "你好")}; }

TEST_F(ProviderClientTest, ChatSendsModelMessagesTemperatureAndKey) {
  // The reply has to be queued before the call, because Chat returns only once it has its answer.
  fake.QueueChat(FakeProvider::ChatText("你好呀"));
  auto text = Chat(ctx, "fake-text-1", hello(), false, provider);
  ASSERT_TRUE(text) << text.error().what();
  EXPECT_EQ(*text, "你好呀");
  auto reqs = fake.RequestsTo("/chat/completions");
  // This must be an ASSERT: the lines below index reqs[0], which would be undefined behaviour on
  // an empty vector.
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "/v1/chat/completions");  // trailing "/" of the base removed
  EXPECT_EQ(reqs[0].authorization, "Bearer sk-test");  // the stored key, trimmed
  EXPECT_EQ(reqs[0].json["model"], "fake-text-1");
  // Chat takes no temperature argument, so this value is supplied by the client itself.
  EXPECT_EQ(reqs[0].json["temperature"], 0.7);
  EXPECT_EQ(reqs[0].json["messages"][0]["role"], "system");
  EXPECT_FALSE(reqs[0].json.contains("response_format"));
}

TEST_F(ProviderClientTest, ChatContentPartsAndFencedJSONComeBackAsText) {
  fake.QueueChat(FakeProvider::ChatParts({"第一段", "第二段"}));
  auto text = Chat(ctx, "fake-text-1", hello(), false, provider);
  ASSERT_TRUE(text);
  // The parts are joined in order with nothing between them.
  EXPECT_EQ(*text, "第一段第二段");
  // JSON mode returns the text as the model wrote it; callers cut the JSON span out themselves.
  fake.QueueChat(FakeProvider::ChatText("```json\n{\"ok\":true}\n```"));
  text = Chat(ctx, "fake-text-1", hello(), true, provider);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "```json\n{\"ok\":true}\n```");
  auto reqs = fake.RequestsTo("/chat/completions");
  ASSERT_EQ(reqs.size(), 2u);
  // Index 1 is the JSON mode call, because the fake keeps recording requests until ClearRequests
  // and the first call of this test is still at index 0.
  EXPECT_EQ(reqs[1].json["response_format"]["type"], "json_object");
}

TEST_F(ProviderClientTest, JSONModeRefusedIsRetriedOnceWithoutResponseFormat) {
  fake.RejectResponseFormat(true);
  // One queued reply is enough for two requests: the refusal of response_format does not use it
  // up, so it is left to answer the retry.
  fake.QueueChat(FakeProvider::ChatText(R"({"a":1})"));
  auto text = Chat(ctx, "fake-text-1", hello(), true, provider);
  ASSERT_TRUE(text) << text.error().what();
  EXPECT_EQ(*text, R"({"a":1})");
  auto reqs = fake.RequestsTo("/chat/completions");
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_TRUE(reqs[0].json.contains("response_format"));
  EXPECT_FALSE(reqs[1].json.contains("response_format"));

  // Without JSON mode a 400 is not retried.
  fake.ClearRequests();
  // The refusal switch is still on here but has no effect, since a call outside JSON mode carries
  // no response_format. The 400 therefore comes from the queued reply.
  fake.QueueChat(FakeProvider::Error(400, "bad request"));
  auto err = Chat(ctx, "fake-text-1", hello(), false, provider);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().what(), "接口返回 400：bad request");
  EXPECT_EQ(fake.RequestsTo("/chat/completions").size(), 1u);

  // A 500 in JSON mode is not retried either.
  fake.ClearRequests();
  // The switch must go off first. Otherwise the JSON mode request would be refused for its
  // response_format, and the resulting retry would hide how a 500 is handled.
  fake.RejectResponseFormat(false);
  fake.QueueChat(FakeProvider::Error(500, "down"));
  err = Chat(ctx, "fake-text-1", hello(), true, provider);
  ASSERT_FALSE(err);
  EXPECT_EQ(fake.RequestsTo("/chat/completions").size(), 1u);
}

TEST_F(ProviderClientTest, ErrorForms) {
  // Each row pairs one reply with the exact error text. A body with a readable message contributes
  // that message, while the HTML page of the 502 falls back to the standard reason phrase. A 200
  // can still fail, either through an error object or because no answer can be read from it. An
  // apiStatus of 0 means that no HTTP error status is expected.
  struct Case {
    FakeProvider::Reply reply;
    std::string want;
    int apiStatus;
  } cases[] = {
      {FakeProvider::Error(401, "Incorrect API key provided"), "接口返回 401：Incorrect API key provided", 401},
      {FakeProvider::Raw(502, "<html>bad gateway</html>", "text/html"), "接口返回 502：Bad Gateway", 502},
      {FakeProvider::Raw(200, R"({"error":{"message":"overloaded"}})"), "接口返回错误：overloaded", 0},
      {FakeProvider::Raw(200, R"({"choices":[]})"), "文字模型返回无法解析", 0},
      {FakeProvider::Raw(200, "\x01\x02 garbage \xff", "application/octet-stream"), "文字模型返回无法解析", 0},
  };
  for (const auto& c : cases) {
    // Each round queues one reply and uses it up with one call, so the rows do not depend on one
    // another.
    fake.QueueChat(c.reply);
    auto r = Chat(ctx, "fake-text-1", hello(), false, provider);
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().what(), c.want);
    // As returns a pointer that may be null, and a null counts as status 0 in the comparison
    // below.
    const APIError* e = r.error().As<APIError>();
    EXPECT_EQ(e ? e->status : 0, c.apiStatus) << c.want;
  }
  // Transport failure: nobody listens on the port any more.
  settings::Provider gone = provider;
  int port;
  {
    // The inner scope destroys this server before the port is used. That gives a port number that
    // was really bound a moment ago and now has no listener.
    FakeProvider other;
    port = other.Port();
  }
  gone.baseUrl = "http://127.0.0.1:" + std::to_string(port) + "/v1";
  auto r = Chat(ctx, "m", hello(), false, gone);
  ASSERT_FALSE(r);
  // Searching backwards from position 0 can match only at position 0, so this checks that the
  // message starts with the prefix. The rest of the text depends on the transport error and is
  // left open, but is printed on failure.
  EXPECT_EQ(r.error().what().rfind("请求文字模型失败：", 0), 0u) << r.error().what();
}

TEST_F(ProviderClientTest, BaseURLMustBeHTTP) {
  // The list covers other schemes, empty and blank text, and an http scheme with no host after it.
  // They all end in the same message, so a caller cannot tell these cases apart by the text.
  for (const char* bad : {"file:///etc/passwd", "ftp://x", "", "  ", "http://", "javascript:alert(1)"}) {
    settings::Provider p = provider;
    p.baseUrl = bad;
    auto r = Chat(ctx, "m", hello(), false, p);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().what(), "接口地址必须以 http:// 或 https:// 开头");
  }
  settings::Provider ok;
  // One input checks three rules: outer blanks are trimmed, both trailing slashes go, and the
  // scheme is recognised in upper case but returned as it was written.
  ok.baseUrl = " HTTPS://api.example.com/v1// ";
  auto base = BaseURL(ok);
  ASSERT_TRUE(base);
  EXPECT_EQ(*base, "HTTPS://api.example.com/v1");
}

TEST_F(ProviderClientTest, AnswerOverSixteenMiBFails) {
  // 17 << 20 is 17,825,792 bytes, one MiB above the 16 MiB (16,777,216) in the test's name, before
  // the JSON around it is counted. The failure is reported as a failed request and not as an
  // unreadable answer, so an oversized body is not mistaken for malformed JSON.
  std::string big(17 << 20, 'a');
  fake.QueueChat(FakeProvider::ChatText(big));
  auto r = Chat(ctx, "fake-text-1", hello(), false, provider);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().what().rfind("请求文字模型失败：", 0), 0u) << r.error().what();
}

TEST_F(ProviderClientTest, ToolLoopOverSeveralStepsWithUsage) {
  ToolDef search;
  search.function.name = "search";
  search.function.description = "搜索";
  search.function.parameters = Json::parse(R"({"type":"object","properties":{"q":{"type":"string"}}})");
  // Queued replies are served in order: the first call receives the two tool calls and the second
  // receives the final text with usage.
  fake.QueueChat(FakeProvider::ChatToolCalls({{"search", R"({"q":"猫"})"}, {"search", R"({"q":"狗"})"}}));
  fake.QueueChat(FakeProvider::ChatTextWithUsage(
      "完成", Json::parse(R"({"prompt_tokens":20,"completion_tokens":3,"total_tokens":23,
                                "prompt_tokens_details":{"cached_tokens":16}})")));

  std::vector<ChatMessage> msgs = hello();
  auto step1 = ChatWithToolsCached(ctx, "fake-text-1", msgs, "velmora-chat:s1", provider, {search});
  ASSERT_TRUE(step1) << step1.error().what();
  ASSERT_EQ(step1->toolCalls.size(), 2u);
  EXPECT_EQ(step1->finishReason, "tool_calls");
  EXPECT_EQ(step1->toolCalls[1].function.arguments, R"({"q":"狗"})");

  ChatMessage assistant;
  // The assistant message that made the calls has to go into the history before the results,
  // because each result refers back to one of its call ids.
  assistant.role = "assistant";
  assistant.tool_calls = step1->toolCalls;
  msgs.push_back(assistant);
  // Every call gets its own tool message, linked through tool_call_id. The ids are copied from the
  // answer and not made up here, which is what makes the check for call_1 in both places
  // meaningful.
  for (const auto& c : step1->toolCalls) {
    ChatMessage t = ChatMessage::Text("tool", "结果 " + c.function.arguments);
    t.tool_call_id = c.id;
    msgs.push_back(t);
  }
  auto step2 = ChatWithToolsCached(ctx, "fake-text-1", msgs, "velmora-chat:s1", provider, {search});
  ASSERT_TRUE(step2) << step2.error().what();
  EXPECT_EQ(step2->text, "完成");
  ASSERT_TRUE(step2->usage);
  // The 16 comes from the nested cached_tokens. It is part of the 20 prompt tokens and is not
  // added again: the total stays 20 + 3 = 23.
  EXPECT_EQ(step2->usage->cache_read_tokens, 16);
  EXPECT_EQ(step2->usage->total_tokens, 23);

  auto reqs = fake.RequestsTo("/chat/completions");
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].json["tool_choice"], "auto");
  EXPECT_EQ(reqs[0].json["prompt_cache_key"], "velmora-chat:s1");
  EXPECT_EQ(reqs[0].json["tools"][0]["function"]["parameters"]["type"], "object");
  // This is a reference into reqs, so reqs must not be reassigned while it is in use. The five
  // messages are two from hello(), the assistant at index 2, and the tool results at 3 and 4.
  const Json& sent = reqs[1].json["messages"];
  ASSERT_EQ(sent.size(), 5u);
  EXPECT_EQ(sent[2]["tool_calls"][0]["id"], "call_1");
  EXPECT_EQ(sent[3]["tool_call_id"], "call_1");
  EXPECT_EQ(sent[4]["role"], "tool");
}

TEST_F(ProviderClientTest, ToolCallRetriesDropCacheKeyThenTools) {
  ToolDef t;
  t.function.name = "f";
  // A server that refuses the cache key: one retry without it, tools kept.
  fake.RejectCacheKey(true);
  auto r = ChatWithToolsCached(ctx, "fake-text-1", hello(), "k1", provider, {t});
  ASSERT_TRUE(r) << r.error().what();
  auto reqs = fake.RequestsTo("/chat/completions");
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_TRUE(reqs[0].json.contains("prompt_cache_key"));
  EXPECT_FALSE(reqs[1].json.contains("prompt_cache_key"));
  EXPECT_TRUE(reqs[1].json.contains("tools"));

  // Without a cache key, a server that refuses tools gets one retry without them.
  fake.ClearRequests();
  fake.RejectCacheKey(false);
  fake.RejectTools(true);
  // A key of blanks counts as no key. The first request therefore goes out without
  // prompt_cache_key, and the single retry is free to drop the tools.
  r = ChatWithToolsCached(ctx, "fake-text-1", hello(), "  ", provider, {t});
  ASSERT_TRUE(r) << r.error().what();
  reqs = fake.RequestsTo("/chat/completions");
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_FALSE(reqs[0].json.contains("prompt_cache_key"));
  EXPECT_TRUE(reqs[0].json.contains("tools"));
  EXPECT_FALSE(reqs[1].json.contains("tools"));

  // Both refused with a cache key: only one retry, so the error comes back.
  fake.ClearRequests();
  fake.RejectCacheKey(true);
  // The refusal of tools is still on from the step before. The one retry is spent on dropping the
  // cache key, so the second refusal, the 422 about tools, is final.
  r = ChatWithToolsCached(ctx, "fake-text-1", hello(), "k1", provider, {t});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().what(), "接口返回 422：tools are not supported");
  EXPECT_EQ(fake.RequestsTo("/chat/completions").size(), 2u);
}

TEST_F(ProviderClientTest, ModelListAndTest) {
  auto models = ListModels(ctx, provider);
  ASSERT_TRUE(models) << models.error().what();
  // The three models come from the fake's own list. The provider record holds only two, so this
  // also shows that the result is fetched and not read from the settings.
  ASSERT_EQ(models->size(), 3u);
  EXPECT_EQ((*models)[0].id, "fake-text-1");

  // With no model named, the test runs against the provider's text model and makes a real chat
  // call, whose answer comes back in text.
  auto t = TestProvider(ctx, provider, "", "");
  ASSERT_TRUE(t) << t.error().what();
  EXPECT_EQ(t->model, "fake-text-1");
  EXPECT_EQ(t->text, "pong");
  // An image model is only checked by listing models: no paid image is made.
  fake.ClearRequests();
  t = TestProvider(ctx, provider, "fake-image-1", "");
  ASSERT_TRUE(t) << t.error().what();
  EXPECT_EQ(t->modelCount, 3);
  EXPECT_TRUE(fake.RequestsTo("/images/generations").empty());
  EXPECT_TRUE(fake.RequestsTo("/chat/completions").empty());

  // A 200 status alone is not enough: a body that is not JSON makes the listing fail as well.
  fake.SetModelsReply(FakeProvider::Raw(200, "<html>not json</html>", "text/html"));
  models = ListModels(ctx, provider);
  ASSERT_FALSE(models);
  fake.SetModelsReply(FakeProvider::Error(403, "forbidden key"));
  models = ListModels(ctx, provider);
  ASSERT_FALSE(models);
  EXPECT_EQ(models.error().what(), "接口返回 403：forbidden key");
}

TEST_F(ProviderClientTest, NoStoredKeySendsNoAuthorization) {
  ASSERT_TRUE(secrets::Delete("provider:" + provider.id));
  // The fake has to stop demanding a key as well, or the call would be refused and the missing
  // header could not be observed on a successful request.
  fake.RequireKey("");
  auto r = Chat(ctx, "fake-text-1", hello(), false, provider);
  ASSERT_TRUE(r);
  EXPECT_EQ(fake.RequestsTo("/chat/completions")[0].authorization, "");
}

TEST_F(ProviderClientTest, ImageGenerationAsBase64AndURL) {
  ImageRequest req;
  req.model = "fake-image-1";
  req.prompt = "一只猫";
  req.ratio = "3:4";
  auto img = GenerateImage(ctx, provider, req);
  ASSERT_TRUE(img) << img.error().what();
  EXPECT_EQ(img->data, FakeProvider::PNG());
  EXPECT_EQ(img->contentType, "image/png");
  auto reqs = fake.RequestsTo("/images/generations");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].json["size"], "1024x1536");  // nearest of the model's sizes to 3:4
  EXPECT_EQ(reqs[0].json["response_format"], "b64_json");
  EXPECT_EQ(reqs[0].json["n"], 1);

  // In this mode the answer names a link in place of the bytes. GenerateImage downloads it before
  // returning, so the caller gets the same PNG either way.
  fake.SetImageMode("url");
  img = GenerateImage(ctx, provider, req);
  ASSERT_TRUE(img) << img.error().what();
  EXPECT_EQ(img->data, FakeProvider::PNG());
}

TEST_F(ProviderClientTest, ImageEditsWithReferencesAndMask) {
  testing::TempDir dir;
  auto ref1 = dir.Write("a.png", FakeProvider::PNG());
  auto ref2 = dir.Write("b.png", FakeProvider::PNG());
  auto mask = dir.Write("mask.png", FakeProvider::PNG());
  ImageRequest req;
  req.model = "fake-image-1";
  req.prompt = "换成蓝天";
  req.ratio = "1:1";
  req.refs = {ref1.string(), ref2.string()};
  req.mask = mask.string();
  auto img = GenerateImage(ctx, provider, req);
  ASSERT_TRUE(img) << img.error().what();
  auto reqs = fake.RequestsTo("/images/edits");
  ASSERT_EQ(reqs.size(), 1u);
  // Both references share the part name "image[]" and come in the order given, with the mask last.
  EXPECT_EQ(reqs[0].files, (std::vector<std::string>{"image[]", "image[]", "mask"}));
  EXPECT_EQ(reqs[0].fields["prompt"], "换成蓝天");
  EXPECT_EQ(reqs[0].fields["size"], "1024x1024");
  EXPECT_EQ(reqs[0].authorization, "Bearer sk-test");

  // A model that takes neither references nor masks gets a plain generation.
  fake.ClearRequests();
  // models[1] is the image model of the fixture. With both flags off, the references and the mask
  // are dropped without an error, although req still holds them.
  provider.models[1].canEdit = provider.models[1].canRefImage = false;
  img = GenerateImage(ctx, provider, req);
  ASSERT_TRUE(img) << img.error().what();
  EXPECT_EQ(fake.RequestsTo("/images/generations").size(), 1u);
  EXPECT_TRUE(fake.RequestsTo("/images/edits").empty());
  // References only: no mask is sent.
  fake.ClearRequests();
  provider.models[1].canRefImage = true;
  img = GenerateImage(ctx, provider, req);
  ASSERT_TRUE(img) << img.error().what();
  reqs = fake.RequestsTo("/images/edits");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].files, (std::vector<std::string>{"image[]", "image[]"}));

  provider.models[1].canEdit = true;
  // canEdit and canRefImage are both on by now. If references were not supported, the path would
  // be ignored and the call would succeed. Clearing the mask leaves the missing reference as the
  // only file to read.
  req.refs = {(dir.path() / "missing.png").string()};
  req.mask.clear();
  img = GenerateImage(ctx, provider, req);
  ASSERT_FALSE(img);
  EXPECT_EQ(img.error().what().rfind("读取参考图失败：", 0), 0u) << img.error().what();
}

TEST_F(ProviderClientTest, ImageAnswersThatAreNotImages) {
  ImageRequest req;
  req.model = "fake-image-1";
  req.prompt = "x";
  // The two messages separate different failures: something was delivered but is not a picture, or
  // nothing usable was delivered. A link with a file scheme falls in the second group, as if the
  // answer held no link, while a relative link counts as delivered. An HTTP error keeps its status
  // and message behind a prefix of its own for images.
  struct Case {
    FakeProvider::Reply reply;
    std::string want;
  } cases[] = {
      {FakeProvider::Raw(200, R"({"data":[{"b64_json":"PGh0bWw+aGk8L2h0bWw+"}]})"), "生图接口返回的不是图片"},
      {FakeProvider::Raw(200, R"({"data":[{"b64_json":"%%%not base64%%%"}]})"), "生图接口返回的不是图片"},
      {FakeProvider::Raw(200, R"({"data":[{"url":"/files/not-an-image"}]})"), "生图接口返回的不是图片"},
      {FakeProvider::Raw(200, R"({"data":[{"url":"file:///etc/passwd"}]})"), "生图接口未返回图片"},
      {FakeProvider::Raw(200, R"({"data":[]})"), "生图接口未返回图片"},
      {FakeProvider::Error(400, "content policy"), "生图接口返回 400：content policy"},
  };
  for (const auto& c : cases) {
    fake.QueueImage(c.reply);
    auto img = GenerateImage(ctx, provider, req);
    ASSERT_FALSE(img) << c.want;
    EXPECT_EQ(img.error().what(), c.want);
  }
}

TEST_F(ProviderClientTest, APictureNamedOnAnotherHostGoesThroughTheGuard) {
  // The provider on this machine is trusted for its own host only: a picture it names on another
  // loopback port (or the metadata address) is an outside address and refused.
  testing::FakeHttpServer other(4);
  // The route serves a real PNG, so the content cannot be the cause of the failure. Together with
  // the count of zero requests at the end, this shows that the refusal comes before the other
  // server is contacted.
  other.Reply("GET", "/p.png", testing::FakeReply::Bytes(FakeProvider::PNG(), "image/png"));
  ImageRequest req;
  req.model = "fake-image-1";
  req.prompt = "x";
  for (const std::string& url : {other.URL() + "/p.png", std::string("http://169.254.169.254/latest/meta-data/")}) {
    // The URL is spliced between two raw strings: the first ends just after the opening quote of
    // the value and the second begins with its closing quote.
    fake.QueueImage(FakeProvider::Raw(200, R"({"data":[{"url":")" + url + R"("}]})"));
    auto img = GenerateImage(ctx, provider, req);
    ASSERT_FALSE(img) << url;
    EXPECT_EQ(img.error().what().rfind("下载生成的图片失败：", 0), 0u) << img.error().what();
  }
  EXPECT_EQ(other.Requests().size(), 0u);
}

TEST_F(ProviderClientTest, SequentialCallsReuseConnections) {
  int before = fake.Connections();
  for (int i = 0; i < 50; ++i) {
    auto r = Chat(ctx, "fake-text-1", hello(), false, provider);
    ASSERT_TRUE(r) << r.error().what();
  }
  // Comparing with the count taken before the loop leaves out connections opened earlier. One
  // connection per call would give 50. The limit of 3 leaves a little room for a reconnect without
  // letting reuse disappear.
  EXPECT_LE(fake.Connections() - before, 3);
}

}  // namespace
}  // namespace velmora::providers
