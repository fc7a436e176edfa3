// The request wrappers: results, error bodies and statuses, throws, telemetry, and the JSON
// helpers every handler uses.
#include <gtest/gtest.h>

#include "server/server.h"
#include "store/store.h"
#include "test_env.h"

namespace velmora::server {
namespace {

using testing::FakeTelemetry;
using testing::MakeRequest;

// One recorded answer. body holds the parsed JSON, or a null Json when the bytes do not parse, as
// with an empty 204; w keeps the raw bytes and headers for tests that compare them exactly.
struct Answer {
  int status;
  Json body;
  http::RecordingWriter w;
};

class Wrap : public ::testing::Test {
 protected:
  // The fake has to be owned by a shared_ptr before Install runs, because Install calls
  // shared_from_this, which throws on an unowned object. The hooks then hold their own reference
  // to it. Googletest builds a new fixture for each test, so reports start empty each time.
  void SetUp() override {
    srv = std::make_unique<Server>("vtest");
    tel = std::make_shared<FakeTelemetry>();
    tel->Install(srv->hooks);
  }
  // Wraps fn with h, as a JSON route would be, and runs it against a recording writer. The request
  // is taken by value so that a default or temporary one becomes an lvalue the wrapped handler can
  // take by reference.
  Answer run(Handler fn, http::Request r = MakeRequest("GET", "/api/x")) {
    Answer a;
    h(*srv, std::move(fn))(a.w, r);
    a.status = a.w.Code();
    auto j = base::ParseJSON(a.w.Body());
    a.body = j ? *j : Json();
    return a;
  }
  std::unique_ptr<Server> srv;
  std::shared_ptr<FakeTelemetry> tel;
};

TEST_F(Wrap, ResultIsJSONWithNewline) {
  auto a = run([](Server&, http::ResponseWriter&, http::Request&) -> HandlerResult {
    return Json{{"ok", true}, {"html", "<b>&"}};
  });
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.w.Body(), "{\"ok\":true,\"html\":\"\\u003cb\\u003e\\u0026\"}\n");
  EXPECT_EQ(a.w.headers().Get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(a.w.headers().Get("Cache-Control"), "no-store");
  // Raw JSON goes out byte for byte.
  a = run([](Server&, http::ResponseWriter&, http::Request&) -> HandlerResult { return base::RawJSON("[1, 2]"); });
  // The space after the comma survives and no newline is added, unlike the Json result above.
  EXPECT_EQ(a.w.Body(), "[1, 2]");
  // No result: the handler answered itself.
  a = run([](Server&, http::ResponseWriter& w, http::Request&) -> HandlerResult {
    w.WriteHeader(204);
    return std::nullopt;
  });
  // With nullopt the wrapper adds neither a body nor a status of its own, so the handler must have
  // answered before returning it.
  EXPECT_EQ(a.status, 204);
  EXPECT_EQ(a.w.Body(), "");
}

TEST_F(Wrap, ErrorStatusesAndBodies) {
  struct Case {
    std::string name;
    base::Error err;
    int status;
    Json body;
  };
  // Two upstream errors that differ in their status. Zero means there is none to pass on, so the
  // answer falls back to 502, while 429 goes to the client unchanged.
  site::APIError siteZero{0, "upstream", "bad", ""};
  site::APIError site429{429, "rate_limited", "慢一点", ""};
  // Extra members are laid over the standard body: with message "原文" and an extra "error" of "替换",
  // the client sees "替换", and "field" is added beside the code. Prefix changes only the text, so
  // the 403 and its code "deny" survive under "外层：", and ErrNotFound still gives 404 behind a
  // prefix. An error without a code answers with an empty "code" member, not a missing one.
  std::vector<Case> cases = {
      {"api error", apiError(409, "冲突了", "conflict"), 409, Json{{"error", "冲突了"}, {"code", "conflict"}}},
      {"extra replaces message", apiError(400, "原文", "c", Json{{"error", "替换"}, {"field", 3}}), 400,
       Json{{"error", "替换"}, {"code", "c"}, {"field", 3}}},
      {"wrapped api error", base::Error::Prefix("外层：", apiError(403, "内层", "deny")), 403,
       Json{{"error", "外层：内层"}, {"code", "deny"}}},
      {"site error without status", base::Error("网站错误").WithPayload(siteZero), 502,
       Json{{"error", "网站错误"}, {"code", "upstream"}}},
      {"site error with status", base::Error("慢一点").WithPayload(site429), 429,
       Json{{"error", "慢一点"}, {"code", "rate_limited"}}},
      {"store not found", store::ErrNotFound, 404, Json{{"error", "找不到该记录"}, {"code", ""}}},
      {"store not found, prefixed", base::Error::Prefix("读取作品失败：", store::ErrNotFound), 404,
       Json{{"error", "读取作品失败：找不到该记录"}, {"code", ""}}},
      {"plain error", base::Error("炸了"), 500, Json{{"error", "炸了"}, {"code", ""}}},
  };
  for (auto& c : cases) {
    base::Error e = c.err;
    auto a = run([e](Server&, http::ResponseWriter&, http::Request&) -> HandlerResult { return base::Fail(e); });
    EXPECT_EQ(a.status, c.status) << c.name;
    EXPECT_EQ(a.body, c.body) << c.name << ": " << a.w.Body();
  }
  // Only the two 5xx answers were reported, as http_5xx with the normalised route.
  auto reps = tel->Reports();
  ASSERT_EQ(reps.size(), 2u);
  EXPECT_EQ(reps[0].Category, "http_5xx");
  // Reports keep the order of the cases, so the first is the upstream error whose status 0 became
  // 502. The upstream 429 is below 500 and leaves no report.
  EXPECT_EQ(reps[0].Status, 502);
  EXPECT_EQ(reps[0].Route, "GET /api/x");
  EXPECT_EQ(reps[1].Message, "炸了");
}

TEST_F(Wrap, ConflictTargetGetsFullURL) {
  site::ClientConfig cfg;
  // The base ends in a slash and the conflict url starts with one; the expected address has a
  // single slash between them.
  cfg.base = [] { return std::string("https://site.example/"); };
  cfg.token = []() -> base::Result<std::string> { return std::string(); };
  srv->Site = std::make_shared<site::Client>(cfg);
  // The last member is the upstream body as text. The wrapper has to parse it to find
  // conflictTarget, then adds fullUrl beside the members already there, which is why id is still 7
  // afterwards.
  site::APIError se{409, "duplicate", "重复", R"({"error":"重复","conflictTarget":{"url":"/works/7","id":7}})"};
  auto a = run([se](Server&, http::ResponseWriter&, http::Request&) -> HandlerResult {
    return base::Fail(base::Error("重复").WithPayload(se));
  });
  EXPECT_EQ(a.status, 409);
  EXPECT_EQ(a.body["conflictTarget"]["fullUrl"], "https://site.example/works/7");
  EXPECT_EQ(a.body["conflictTarget"]["id"], 7);
}

TEST_F(Wrap, TelemetryRoutesAreNotReported) {
  // The same kind of plain error is reported on /api/x in ErrorStatusesAndBodies; under the
  // telemetry path it must leave no report.
  run([](Server&, http::ResponseWriter&, http::Request&) -> HandlerResult { return base::Fail("x"); },
      MakeRequest("POST", "/api/telemetry/event"));
  EXPECT_TRUE(tel->Reports().empty());
}

TEST_F(Wrap, ThrowBecomes500AndIsReported) {
  auto a = run([](Server&, http::ResponseWriter&, http::Request&) -> HandlerResult {
    throw std::runtime_error("boom");
  });
  EXPECT_EQ(a.status, 500);
  // The client gets a fixed text and code; the exception's own "boom" stays out of the body.
  EXPECT_EQ(a.body, (Json{{"error", "内部错误"}, {"code", "internal_error"}}));
  auto reps = tel->Reports();
  // One throw gives one report, filed as http_panic. It is not reported a second time as http_5xx,
  // although the answer is a 500.
  ASSERT_EQ(reps.size(), 1u);
  EXPECT_EQ(reps[0].Category, "http_panic");
  EXPECT_EQ(reps[0].Severity, "critical");
  EXPECT_EQ(reps[0].Status, 500);
  EXPECT_FALSE(reps[0].Stack.empty());
  // A JSON type mismatch inside a handler is caught the same way.
  a = run([](Server&, http::ResponseWriter&, http::Request&) -> HandlerResult {
    Json j = "text";
    // get<int> on a string throws while the handler is still running, so the wrapper's catch
    // covers it and the handler needs no check of its own.
    return Json{{"n", j.get<int>()}};
  });
  EXPECT_EQ(a.status, 500);
}

// Domain errors carry no status: their kind picks it from the one table, their code goes along.
TEST_F(Wrap, DomainErrorKindsAnswerTheirStatus) {
  using K = base::ErrorKind;
  struct Case {
    base::Error err;
    int status;
    std::string code;
  };
  // Kinds with an entry of their own pass their code on, and a prefix keeps both kind and code.
  // kCancelled and kIO fall through to 500; there the code is dropped, so "cancelled" becomes an
  // empty string while the message still goes out.
  std::vector<Case> cases = {
      {base::Error("缺少资源编号", K::kInvalidArgument), 400, ""},
      {base::Error("坏编号", K::kInvalidArgument, "bad_code"), 400, "bad_code"},
      {base::Error::Prefix("外层：", base::Error("内层", K::kPermission, "deny")), 403, "deny"},
      {base::Error("没有", K::kNotFound, "missing"), 404, "missing"},
      {base::Error("已存在", K::kExists, "exists"), 409, "exists"},
      {base::Error("稍后再试", K::kUnavailable, "busy"), 503, "busy"},
      {base::Error("取消了", K::kCancelled, "cancelled"), 500, ""},
      {base::Error("读写失败", K::kIO), 500, ""},
  };
  for (auto& c : cases) {
    base::Error e = c.err;
    auto a = run([e](Server&, http::ResponseWriter&, http::Request&) -> HandlerResult { return base::Fail(e); });
    EXPECT_EQ(a.status, c.status) << e.message();
    EXPECT_EQ(a.body, (Json{{"error", e.message()}, {"code", c.code}})) << e.message();
  }
  http::RecordingWriter w;
  auto r = MakeRequest("GET", "/files/x");
  // The media wrapper maps kinds to statuses too: kInvalidArgument gives 400 here as it does under
  // h.
  observeMedia(*srv, "GET /files/local", [](Server&, http::ResponseWriter&, http::Request&) -> HandlerResult {
    return base::Fail("坏参数", K::kInvalidArgument);
  })(w, r);
  EXPECT_EQ(w.Code(), 400);
}

TEST_F(Wrap, MediaObserverReports) {
  // Runs one media request whose handler answers with the given status through http::Error and
  // returns nullopt. The observer therefore has to learn the status from the writer, not from the
  // handler's result. The label names the route, while target carries the real query.
  auto media = [&](int status, std::string label, std::string target = "/files/x") {
    http::RecordingWriter w;
    auto r = MakeRequest("GET", target);
    observeMedia(*srv, label, [status](Server&, http::ResponseWriter& w, http::Request&) -> HandlerResult {
      // The padding is deliberate input: the report must show "upstream 503" without the spaces.
      if (status == 429) w.Header().Set("X-Velmora-Upstream-Status", " 503 ");
      http::Error(w, "x", status);
      return std::nullopt;
    })(w, r);
    return w.Code();
  };
  EXPECT_EQ(media(404, "GET /files/local"), 404);
  EXPECT_EQ(media(200, "GET /files/pack"), 200);
  EXPECT_TRUE(tel->Reports().empty());
  // The reported domain is the host alone, in lower case and without the port:
  // CDN.Example.com:8443 becomes cdn.example.com.
  media(429, "GET /files/remote", "/files/remote?url=https://CDN.Example.com:8443/a.png");
  // A loopback address is reported under the name localhost instead of its number.
  media(403, "GET /files/remote", "/files/remote?url=http://127.0.0.1/x");
  media(403, "GET /files/local");
  media(500, "GET /files/pack");
  auto reps = tel->Reports();
  // Four failing calls leave three reports. The expected domains belong to the 429, the 403 for
  // the loopback url and the 500, so the 403 on GET /files/local adds none.
  ASSERT_EQ(reps.size(), 3u);
  EXPECT_EQ(reps[0].Severity, "warn");
  EXPECT_EQ(reps[0].Domain, "cdn.example.com");
  EXPECT_EQ(reps[0].Message, "GET /files/remote returned HTTP 429 (upstream 503)");
  EXPECT_EQ(reps[1].Domain, "localhost");
  EXPECT_EQ(reps[2].Severity, "error");
  // This request has no url parameter, so the domain comes from the route itself. Severity follows
  // the status: warn for the 4xx reports, error for the 500.
  EXPECT_EQ(reps[2].Domain, "pack");
  EXPECT_EQ(reps[2].Category, "media_proxy_err");
}

TEST_F(Wrap, MediaThrowAnswersPlain500OnlyWhenNothingWasWritten) {
  http::RecordingWriter w;
  auto r = MakeRequest("GET", "/files/local");
  // Nothing has been written when this throws, so the observer can still choose the answer. It is
  // plain text, not the JSON body h would send.
  observeMedia(*srv, "GET /files/local", [](Server&, http::ResponseWriter&, http::Request&) -> HandlerResult {
    throw std::runtime_error("bad");
  })(w, r);
  EXPECT_EQ(w.Code(), 500);
  EXPECT_EQ(w.Body(), "internal error\n");
  http::RecordingWriter w2;
  // Status and bytes are already out here. A 500 or an error text added now would corrupt the
  // partial answer, so the observer must leave it as it stands.
  observeMedia(*srv, "GET /files/local", [](Server&, http::ResponseWriter& w, http::Request&) -> HandlerResult {
    w.WriteHeader(206);
    w.Write("part");
    throw std::runtime_error("bad");
  })(w2, r);
  EXPECT_EQ(w2.Code(), 206);
  EXPECT_EQ(w2.Body(), "part");
}

TEST(Decode, BodiesAndMessages) {
  Json out = Json{{"keep", 1}};
  EXPECT_TRUE(decode(MakeRequest("POST", "/x", {}, ""), out));
  EXPECT_EQ(out, (Json{{"keep", 1}}));  // empty body: untouched
  // Whitespace alone is not an empty body: it is an error with detail "EOF", whereas zero bytes
  // succeed and leave out as it was.
  auto st = decode(MakeRequest("POST", "/x", {}, " \n\t "), out);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().As<APIError>()->Status, 400);
  EXPECT_EQ(st.error().message().rfind("请求格式错误：", 0), 0u);
  EXPECT_EQ(st.error().As<APIError>()->Extra.value("detail", ""), "EOF");
  // The parser's text is the detail; the message says where, in Chinese.
  st = decode(MakeRequest("POST", "/x", {}, "{\"a\":1,\n \"b\" 2}"), out);
  ASSERT_FALSE(st);
  // Columns count from 1 on the line of the fault. The second line is a space, "b" in columns 2 to
  // 4, a space, then the 2 where a colon belongs, in column 6.
  EXPECT_EQ(st.error().message(), "请求格式错误：请求内容不是有效的 JSON（第 2 行第 6 列）");
  EXPECT_NE(st.error().As<APIError>()->Extra.value("detail", "").find("parse error"), std::string::npos);
  // One value is read; what follows is not looked at.
  EXPECT_TRUE(decode(MakeRequest("POST", "/x", {}, "{\"a\":1} trailing"), out));
  // A successful decode replaces the whole value; the earlier "keep" member is gone, not merged.
  EXPECT_EQ(out, (Json{{"a", 1}}));
}

TEST(Decode, OverCapAndDeepBodiesAreRefused) {
  Json out = Json{{"keep", 1}};
  auto r = MakeRequest("POST", "/x", {}, "{}");
  // The body "{}" would parse, so the flag alone must cause the refusal.
  r.body_over_limit = true;  // the transport stopped reading at the cap
  auto st = decode(r, out);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().As<APIError>()->Status, 400);
  EXPECT_EQ(st.error().message(), "请求格式错误：请求内容超过 64MB 上限");
  EXPECT_EQ(st.error().As<APIError>()->Extra.value("detail", ""), "http: request body too large");
  // A 1 followed by spaces is valid JSON, so only the length, one byte over the cap, can make this
  // fail.
  std::string big(http::kMaxBodyBytes + 1, ' ');
  big[0] = '1';
  st = decode(MakeRequest("POST", "/x", {}, big), out);  // a synthetic request is not cut either
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "请求格式错误：请求内容超过 64MB 上限");
  // The brackets balance, so depth is the only fault: 100000 levels against a limit of 512.
  st = decode(MakeRequest("POST", "/x", {}, std::string(100000, '[') + std::string(100000, ']')), out);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().As<APIError>()->Status, 400);
  EXPECT_EQ(st.error().message(), "请求格式错误：JSON 嵌套超过 512 层");
  EXPECT_EQ(st.error().As<APIError>()->Extra.value("detail", ""), "exceeded max depth of 512");
  // None of the refused bodies touched out, so a caller's defaults survive a failure.
  EXPECT_EQ(out, (Json{{"keep", 1}}));
}

// The defaults differ from zero and empty, so a test can tell a field left alone from one that was
// reset.
struct Sample {
  std::string name = "n";
  int64_t count = 1;
};

// The pointer is never read; its type selects this overload for Sample. The table is built on the
// first call and shared afterwards.
const base::FieldTable<Sample>& JsonTable(const Sample*) {
  static const base::FieldTable<Sample> t("server.sample",
                                          {base::Field("name", &Sample::name), base::Field("count", &Sample::count)});
  return t;
}

TEST(Decode, IntoRecord) {
  Sample s;
  EXPECT_TRUE(decodeInto(MakeRequest("POST", "/x", {}, ""), s));
  EXPECT_EQ(s.name, "n");
  // Unknown members such as "other" are ignored, and a field absent from the body keeps its value.
  EXPECT_TRUE(decodeInto(MakeRequest("POST", "/x", {}, R"({"count":5,"other":true})"), s));
  EXPECT_EQ(s.count, 5);
  EXPECT_EQ(s.name, "n");
  // 1e300 is a whole number but far beyond int64_t. It has to be refused, because converting it
  // would be undefined.
  auto st = decodeInto(MakeRequest("POST", "/x", {}, R"({"count":1e300})"), s);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().As<APIError>()->Status, 400);
  EXPECT_EQ(st.error().message(), "请求格式错误：字段 count 应为整数，收到的是数字");
  EXPECT_EQ(st.error().As<APIError>()->Extra.value("detail", ""), R"("count" should be a whole number, got a number)");
  st = decodeInto(MakeRequest("POST", "/x", {}, R"({"name":{"a":1}})"), s);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "请求格式错误：字段 name 应为文字，收到的是对象");
  st = decodeInto(MakeRequest("POST", "/x", {}, "[1]"), s);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "请求格式错误：应为 JSON 对象，收到的是列表");
  EXPECT_EQ(st.error().As<APIError>()->Extra.value("detail", ""), "the value should be an object, got a list");
  EXPECT_EQ(s.count, 5);
}

TEST(Qint, Values) {
  // %2B7 decodes to "+7", so a leading plus is accepted. Text, an empty value, a missing name and
  // a number too large for 64 bits give the default 9; of a repeated name the first value counts.
  auto r = MakeRequest("GET", "/x?w=abc&n=-5&p=%2B7&e=&big=99999999999999999999&w2=1&w2=2");
  EXPECT_EQ(qint(r, "w", 9), 9);
  EXPECT_EQ(qint(r, "n", 9), -5);
  EXPECT_EQ(qint(r, "p", 9), 7);
  EXPECT_EQ(qint(r, "e", 9), 9);
  EXPECT_EQ(qint(r, "missing", 9), 9);
  EXPECT_EQ(qint(r, "big", 9), 9);
  EXPECT_EQ(qint(r, "w2", 9), 1);
}

TEST(NotImplemented, Answers501) {
  // Routes whose subsystem is not built yet are registered with this handler.
  Server s("v");
  http::RecordingWriter w;
  auto r = MakeRequest("GET", "/api/anything");
  // The handler goes through h like any other, so its error takes the common body with "error" and
  // "code".
  h(s, notImplemented)(w, r);
  EXPECT_EQ(w.Code(), 501);
  EXPECT_EQ(*base::ParseJSON(w.Body()), (Json{{"error", "该功能尚未实现"}, {"code", "not_implemented"}}));
}

}  // namespace
}  // namespace velmora::server
