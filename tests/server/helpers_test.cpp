#include <gtest/gtest.h>

#include <thread>

#include "server/server.h"
#include "test_env.h"

namespace velmora::server {
namespace {

TEST(ExtractJSON, Spans) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"好的，计划如下：{\"a\":[1,{\"b\":2}]} 希望有用", "{\"a\":[1,{\"b\":2}]}"},
      {"list: [1, 2] then {\"x\": 1}", "[1, 2]"},
      {"broken [ but {\"ok\": true}", "{\"ok\": true}"},
      {"  no json here  ", "no json here"},
      {" } before { ", "} before {"},
      {"[{\"a\":1}]", "[{\"a\":1}]"},
  };
  for (const auto& c : cases) EXPECT_EQ(extractJSON(c.in), c.want) << c.in;
}

TEST(DecodeDataURL, Cases) {
  auto ok = decodeDataURL("data:image/png;base64,iVBORw0KGgo=");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, std::string("\x89PNG\r\n\x1a\n", 8));
  EXPECT_EQ(*decodeDataURL("data:,aGk="), "hi");
  EXPECT_EQ(*decodeDataURL("data:text/plain,aGk="), "hi");  // not marked base64: still decoded
  EXPECT_EQ(decodeDataURL("DATA:image/png;base64,aGk=").error().message(), "不是有效的 data URL");
  EXPECT_EQ(decodeDataURL("data:nocomma").error().message(), "data URL 缺少编码内容");
  auto bad = decodeDataURL("data:,a*k=");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message().find("illegal base64"), std::string::npos);
}

TEST(SanitizeName, Replacements) {
  EXPECT_EQ(sanitizeName("  a/b:c?d  "), "a-b-c-d");
  EXPECT_EQ(sanitizeName("<\"q\">*|\\"), "q---");
}

TEST(DedupeShortTags, KeepsFiveShortUnique) {
  std::vector<std::string> in = {" A ", "a", " b", "", std::string(21, 'x'), "c", "d", "e", "f"};
  EXPECT_EQ(dedupeShortTags(in), (std::vector<std::string>{"A", "b", "c", "d", "e"}));
  // Length counts characters, not bytes.
  std::vector<std::string> han = {"中文标签中文标签中文标签中文标签中文标签"};
  EXPECT_EQ(dedupeShortTags(han).size(), 1u);
}

TEST(ResponseCache, AgeAndEmptyEntries) {
  Server s("v");
  s.setMarketCache("k", "");
  EXPECT_TRUE(s.getMarketCache("k", std::chrono::minutes(1)).has_value());
  EXPECT_FALSE(s.getMarketCache("k", std::chrono::seconds(0)).has_value());
  EXPECT_FALSE(s.getMarketCache("other", std::chrono::minutes(1)).has_value());
  s.setMarketCache("k", "new");
  EXPECT_EQ(*s.getMarketCache("k", std::chrono::minutes(1)), "new");
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(s.getMarketCache("k", std::chrono::milliseconds(10)).has_value());
}

TEST(InvokeLocalJSON, ResultComesBackUnchanged) {
  Server s("v");
  Handler echo = [](Server&, http::ResponseWriter& w, http::Request& r) -> HandlerResult {
    Json in;
    VTRY(decode(r, in));
    w.Write("ignored");
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.path, "/api/internal");
    EXPECT_EQ(r.headers.Get("Content-Type"), "application/json");
    EXPECT_TRUE(r.Host().empty());
    return Json{{"got", in["x"]}};
  };
  auto res = invokeLocalJSON(s, base::Context::Background(), echo, Json{{"x", 5}});
  ASSERT_TRUE(res);
  EXPECT_EQ(**res, (Json{{"got", 5}}));
  Handler fails = [](Server&, http::ResponseWriter&, http::Request&) -> HandlerResult {
    return base::Fail(apiError(402, "余额不足", "insufficient_cash"));
  };
  auto err = invokeLocalJSON(s, base::Context::Background(), fails, Json::object());
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().As<APIError>()->Code, "insufficient_cash");
}

TEST(NormalizeRoute, IdsBecomePlaceholders) {
  EXPECT_EQ(NormalizeRoute("get", "/api/works/run_20260101T000000_abcdef012345?x=1"), "GET /api/works/:id");
  EXPECT_EQ(NormalizeRoute("POST", "/api/images/img_42/retry"), "POST /api/images/:id/retry");
  EXPECT_EQ(NormalizeRoute("POST", "/api/jobs/123456/cancel"), "POST /api/jobs/:id/cancel");
  EXPECT_EQ(NormalizeRoute("GET", "/api/settings"), "GET /api/settings");
}

}  // namespace
}  // namespace velmora::server
