// The words users get for a failed transfer: what failed (the caller's prefix), what to do, and
// the transport's own text (with the address it tried) as the detail.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/context.h"
#include "netutil/http.h"
#include "support/fake_http.h"

namespace velmora::netutil {
namespace {

const base::Context& Bg() {
  static base::Context c = base::Context::Background();
  return c;
}

base::Error lookupFailure(const std::string& url) {
  TransportOptions o;
  o.resolver = [](const base::Context&, const std::string&) -> base::Result<std::vector<std::string>> {
    return base::Fail("no such host");
  };
  ClientOptions co;
  co.transport = Transport::New(o);
  Client c(co);
  auto r = c.Get(Bg(), url);
  EXPECT_FALSE(r);
  return r ? base::Error("unexpected answer") : r.error();
}

TEST(FailureText, WhatFailedWhatToDoThenTheCause) {
  const std::string url = "https://market.example.test/index.json";
  base::Error raw = lookupFailure(url);
  base::Error wrapped = base::Error::Prefix("下载插件失败：", raw);

  auto words = DescribeNetFailure(wrapped);
  ASSERT_TRUE(words);
  EXPECT_EQ(words->message, "下载插件失败：找不到服务器地址，请检查网络连接、地址是否填写正确，或代理设置");
  EXPECT_EQ(words->detail, raw.message());
  EXPECT_NE(words->detail.find(url), std::string::npos) << "the detail names the address tried";
  EXPECT_EQ(UserErrorText(wrapped), words->message + std::string(kDetailSeparator) + raw.message());

  // Without a prefix the advice stands alone, as the sign-in has always shown it.
  auto bare = DescribeNetFailure(raw);
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->message, "找不到服务器地址，请检查网络连接、地址是否填写正确，或代理设置");

  // A refused port.
  Client plain;
  auto refused = plain.Get(Bg(), "http://127.0.0.1:" + std::to_string(testing::ClosedLoopbackPort()) + "/x");
  ASSERT_FALSE(refused);
  auto r = DescribeNetFailure(base::Error::Prefix("读取插件市场失败：", refused.error()));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->message.rfind("读取插件市场失败：无法连接到服务器", 0), 0u) << r->message;

  // Errors that are no transport failure keep their own text.
  EXPECT_FALSE(DescribeNetFailure(base::Error("插件包格式无效")));
  EXPECT_FALSE(DescribeNetFailure(base::Error::Prefix("x：", base::CancelledError())));
  EXPECT_EQ(UserErrorText(base::Error("插件包格式无效")), "插件包格式无效");
}

// A download tried at every mirror: the last failure in words, each address's own text after it
// in the order tried; an answer that is no transport failure keeps its text.
TEST(FailureText, EveryMirrorTriedIsNamed) {
  const std::string first = "https://gitee.example.test/pack.json", second = "https://github.example.test/pack.json";
  base::Error a = lookupFailure(first), b = lookupFailure(second);
  struct Case {
    const char* name;
    std::vector<base::Error> attempts;
    std::string want;
  };
  const std::string advice = "找不到服务器地址，请检查网络连接、地址是否填写正确，或代理设置";
  const Case cases[] = {
      {"two unreachable mirrors", {a, b},
       "下载图库 JSON 失败：" + advice + std::string(kDetailSeparator) + a.message() + "；" + b.message()},
      {"one unreachable mirror", {a}, "下载图库 JSON 失败：" + advice + std::string(kDetailSeparator) + a.message()},
      {"an answer, then an unreachable mirror", {base::Error("HTTP 404"), b},
       "下载图库 JSON 失败：" + advice + std::string(kDetailSeparator) + "HTTP 404；" + b.message()},
      {"one answer only", {base::Error("HTTP 404")}, "下载图库 JSON 失败：HTTP 404"},
      {"two answers", {base::Error("HTTP 500"), base::Error("HTTP 404")},
       "下载图库 JSON 失败：HTTP 404" + std::string(kDetailSeparator) + "HTTP 500；HTTP 404"},
      {"nothing tried", {}, "下载图库 JSON 失败："},
  };
  for (const auto& c : cases) {
    base::Error got = AttemptsFailed("下载图库 JSON 失败：", c.attempts);
    EXPECT_EQ(got.message(), c.want) << c.name;
    // Already in words: the request wrapper has nothing to word again.
    EXPECT_FALSE(DescribeNetFailure(got)) << c.name;
  }
  EXPECT_EQ(UserErrorWords(base::Error::Prefix("自定义模型：", a)), "自定义模型：" + advice);
  EXPECT_EQ(UserErrorWords(base::Error("格式无效")), "格式无效");
}

// Only what a transport reported is told as a network failure; local errors keep their words
// even when they read like one.
TEST(FailureText, LocalErrorsAreNoNetworkFailure) {
  const base::Error local[] = {
      base::Error("解析上传文件失败：multipart: NextPart: unexpected EOF", base::ErrorKind::kInvalidArgument),
      base::Error("EOF"),
      base::Error::Prefix("读取文件失败：", base::Error("read x: connection reset by peer")),
      base::Error("write |1: broken pipe", base::ErrorKind::kIO),
      base::Error::Prefix("运行 codex 失败：", base::DeadlineError()),
  };
  for (const auto& e : local) {
    EXPECT_EQ(ClassifyNetFailure(e), NetFailure::kNone) << e.message();
    EXPECT_FALSE(DescribeNetFailure(e)) << e.message();
    EXPECT_EQ(UserErrorText(e), e.message());
  }

  // The same kinds from an outgoing request are.
  testing::FakeHttpServer srv;
  testing::FakeReply slow = testing::FakeReply::Bytes("late", "text/plain");
  slow.delay = std::chrono::seconds(3);
  srv.Reply("GET", "/slow", slow);
  auto [ctx, cancel] = base::WithTimeout(Bg(), std::chrono::milliseconds(200));
  auto late = Client().Get(ctx, srv.URL() + "/slow");
  cancel();
  ASSERT_FALSE(late);
  EXPECT_EQ(ClassifyNetFailure(base::Error::Prefix("下载图片失败：", late.error())), NetFailure::kTimeout)
      << late.error().message();
  auto [done, stop] = base::WithTimeout(Bg(), std::chrono::milliseconds(0));
  auto never = Client().Get(done, srv.URL() + "/slow");
  stop();
  ASSERT_FALSE(never);
  EXPECT_EQ(ClassifyNetFailure(never.error()), NetFailure::kTimeout) << never.error().message();
}

// Deadlines and resets name the other side: the web service's calls say 官网, others 服务器.
TEST(FailureText, PeerNamedInTimeoutsAndResets) {
  EXPECT_EQ(NetFailureAdvice(NetFailure::kTimeout), "连接服务器超时，请检查当前网络或代理设置后重试");
  EXPECT_EQ(NetFailureAdvice(NetFailure::kTimeout, "官网"), "连接官网超时，请检查当前网络或代理设置后重试");
  EXPECT_EQ(NetFailureAdvice(NetFailure::kReset).rfind("连接服务器时被远端", 0), 0u);
  EXPECT_EQ(NetFailureAdvice(NetFailure::kNone), "");
}

// git prints the transport's texts; an error that notes the kind is described like our own.
TEST(FailureText, OutsideProgramsWords) {
  struct Case {
    const char* text;
    NetFailure want;
  } cases[] = {
      {"fatal: unable to access 'https://gitee.com/a/b.git/': Could not resolve host: gitee.com", NetFailure::kNameNotFound},
      {"fatal: unable to access 'https://x/': Could not resolve proxy: p", NetFailure::kProxyNotFound},
      {"fatal: unable to access 'https://x/': Failed to connect to x port 443: Connection refused", NetFailure::kCannotConnect},
      {"fatal: unable to access 'https://x/': Failed to connect to x port 443: Network is unreachable", NetFailure::kOffline},
      {"fatal: unable to access 'https://x/': Operation timed out after 300000 milliseconds", NetFailure::kTimeout},
      {"fatal: repository 'https://x/' not found", NetFailure::kNone},
  };
  for (const auto& c : cases) EXPECT_EQ(ClassifyNetFailureText(c.text), c.want) << c.text;

  base::Error git = base::Error("fetch --depth 1 origin HEAD: exit status 128 (fatal: unable to access "
                                "'https://gitee.com/a/b.git/': Could not resolve host: gitee.com)")
                        .WithPayload(NetFailureNote{NetFailure::kNameNotFound});
  auto words = DescribeNetFailure(base::Error::Prefix("Git 拉取插件失败：", git));
  ASSERT_TRUE(words);
  EXPECT_EQ(words->message, "Git 拉取插件失败：找不到服务器地址，请检查网络连接、地址是否填写正确，或代理设置");
  EXPECT_EQ(words->detail, git.message());
}

}  // namespace
}  // namespace velmora::netutil
