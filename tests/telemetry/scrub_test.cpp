#include "telemetry/scrub.h"

#include <gtest/gtest.h>

#include <string>

#include "appdir/appdir.h"
#include "appdir/internal.h"
#include "base/strings.h"
#include "secrets/secrets.h"
#include "support/tempdir.h"

namespace velmora::telemetry {
namespace {

using velmora::testing::ScopedEnv;
using velmora::testing::TempDir;

// The data root is fixed per test so that its masking can be seen.
class ScrubTest : public ::testing::Test {
 protected:
  ScrubTest() : home_("VELMORA_HOME", (t_.path() / "data-of-zhang").string()) { appdir::ResetForTest(); }
  ~ScrubTest() override { appdir::ResetForTest(); }
  std::string Root() const { return (t_.path() / "data-of-zhang").string(); }

  TempDir t_;
  ScopedEnv home_;
};

struct TextCase {
  const char* name;
  std::string in;
  std::string want;
};

TEST_F(ScrubTest, ErrorTextMasksEachKindOfPersonalData) {
  const std::string jwt = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.c2lnbmF0dXJl";
  const TextCase cases[] = {
      {"bearer keeps the word", "auth failed: Bearer abc.DEF_123~+/=-x", "auth failed: Bearer <REDACTED>"},
      {"short bearer stays", "bearer abc", "bearer abc"},
      {"clipper token", "pair vmc_0123456789abcdef0123 now", "pair <REDACTED> now"},
      {"clipper token inside a word stays", "xvmc_0123456789abcdef", "xvmc_0123456789abcdef"},
      {"api key", "key sk-proj-AbCdEf123456_xyz rejected", "key <REDACTED> rejected"},
      {"github tokens", "ghp_abcdefABCDEF1234 gho_abcdefABCDEF1234 ghu_abcdefABCDEF1234",
       "<REDACTED> <REDACTED> <REDACTED>"},
      {"json web token", "jwt " + jwt + " expired", "jwt <REDACTED> expired"},
      {"query string", "GET https://x.com/a?token=1&b=2 failed", "GET https://x.com/a?<REDACTED> failed"},
      {"query stops at a quote", "url \"/p?q=1\" bad", "url \"/p?<REDACTED>\" bad"},
      {"home folder", "open /home/zhangwei/Pictures/a.png: denied", "open /home/<USER>/Pictures/a.png: denied"},
      {"users and volumes", "/Users/li/x and /Volumes/wang", "/Users/<USER>/x and /Volumes/<USER>"},
      {"superuser home stays", "open /root/.config/x", "open /root/.config/x"},
      {"email", "sent to zhang.wei+test@mail.example.cn today", "sent to <EMAIL> today"},
      {"phone", "call 13812345678 now", "call <PHONE> now"},
      {"phone inside a longer number stays", "id 913812345678", "id 913812345678"},
      {"white space folds", "  a\r\n\tb   c  ", "a b c"},
      {"empty", "   ", ""},
  };
  for (const TextCase& c : cases) EXPECT_EQ(SanitizeErrorText(c.in), c.want) << c.name;
}

// Secrets whatever their shape: the process's own, every value of the secret store this process
// handled, and key-shaped runs after a key word.
TEST_F(ScrubTest, SecretsAreMaskedWhateverTheirShape) {
  ScopedEnv mem("VELMORA_SECRETS", "memory");
  const std::string hostToken = "3f9a0c7e5b2d4816a0b1c2d3e4f5061728394a5b6c7d8e9f";  // 48 hex digits
  const std::string providerKey = "xai-Q2w3E4r5T6y7U8i9O0pLkJhG";
  const std::string shortKey = "AbCd1234";
  ASSERT_TRUE(secrets::Set("provider:p1", providerKey));
  ASSERT_TRUE(secrets::Set("provider:p2", shortKey));
  ASSERT_TRUE(secrets::Set("obsidian-secret:tiny", "s3"));
  SetProcessSecrets([&] { return std::vector<std::string>{hostToken, "vmc_clip0123456789abcdef0123456789"}; });
  const TextCase cases[] = {
      {"process token anywhere", "GET /api/x?t=1 with X-Velmora-Token " + hostToken + ": 403",
       "GET /api/x?<REDACTED> with X-Velmora-Token <REDACTED>: 403"},
      {"process token glued to words", "tok" + hostToken + "end", "tok<REDACTED>end"},
      {"provider key echoed by the provider", "401 {\"error\":\"invalid credential '" + providerKey + "'\"}",
       "401 {\"error\":\"invalid credential '<REDACTED>'\"}"},
      {"short stored key", "upstream said " + shortKey + " is revoked", "upstream said <REDACTED> is revoked"},
      {"a tiny stored value is left (it would mask words)", "s3 bucket", "s3 bucket"},
      {"api key after a word", "Incorrect API key provided: AIzaSyD-9tSrke72PouQMnMX7a7eZSW0jkFMBWY.",
       "Incorrect API key provided: <REDACTED>."},
      {"key=value", "request api_key=0123456789abcdef0123456789abcdef&x", "request api_key=<REDACTED>&x"},
      {"token in JSON", R"({"token": "dGhpcyBpcyBhIHNlY3JldCB0b2tlbiAxMjM0NQ=="})", R"({"token": "<REDACTED>"})"},
      {"secret header", "x-goog-secret: ab12cd34ef56gh78ij90", "x-goog-secret: <REDACTED>"},
      {"bearer of any shape", "Authorization: Bearer 9f8e7d6c5b4a39281706", "Authorization: Bearer <REDACTED>"},
      {"authorization without bearer", "authorization=ZXhhbXBsZTpwYXNzd29yZDEyMw", "authorization=<REDACTED>"},
      {"words after a key word stay", "token expired at 2024-01-01, key not valid", "token expired at 2024-01-01, key not valid"},
      {"a long word without digits stays", "key: ConfigurationMismatchError", "key: ConfigurationMismatchError"},
      {"a short run stays", "key abc123", "key abc123"},
      // Common key shapes wherever they stand, and any value given to a key word.
      {"google key", "maps failed for AIzaSyA1b2C3d4E5f6G7h8I9j0KlMnOpQrStUvW now",
       "maps failed for <REDACTED> now"},
      {"aws key id", "s3: AKIAIOSFODNN7EXAMPLE denied", "s3: <REDACTED> denied"},
      {"slack token", "post xoxb-123456789012-abcdefGHIJ failed", "post <REDACTED> failed"},
      {"short password", "login password=hunter2hunter2x failed", "login password=<REDACTED> failed"},
      {"one-character password", "password=a&user=b", "password=<REDACTED>&user=b"},
      {"quoted short secret", R"({"pwd":"s3cr3t","user":"li"})", R"({"pwd":"<REDACTED>","user":"li"})"},
      {"quoted word as secret", R"({"client_secret": "opensesame"})", R"({"client_secret": "<REDACTED>"})"},
      {"header value with a digit", "X-Api-Key: k9", "X-Api-Key: <REDACTED>"},
      {"authorization keeps its scheme", "token=Bearer abc", "token=Bearer abc"},
  };
  for (const TextCase& c : cases) EXPECT_EQ(SanitizeErrorText(c.in), c.want) << c.name;
  SetProcessSecrets(nullptr);
}

TEST_F(ScrubTest, DataRootIsMaskedWhereverItLies) {
  EXPECT_EQ(SanitizeErrorText("read " + Root() + "/works/a.png failed"), "read <DATA_ROOT>/works/a.png failed");
  EXPECT_EQ(SanitizeErrorText("in " + Root()), "in <DATA_ROOT>");
  // A sibling folder whose name merely begins like the root is not the root.
  EXPECT_EQ(SanitizeErrorText(Root() + "-old/x"), Root() + "-old/x");
}

TEST_F(ScrubTest, DataRootInsideTheHomeFolderIsMaskedFirst) {
  ScopedEnv home("VELMORA_HOME", "/home/zhangwei/.local/share/velmora-client");
  appdir::ResetForTest();
  EXPECT_EQ(SanitizeErrorText("db /home/zhangwei/.local/share/velmora-client/db.sqlite locked"),
            "db <DATA_ROOT>/db.sqlite locked");
}

TEST(SanitizeStack, KeepsOwnFramesFromTheProgramOnAndAtMostEightLines) {
  StackKeys keys{"velmora", "/home/dev/src/velmora"};
  std::string stack =
      "fatal error: signal 11 (SEGV)\r\n"
      "\n"
      "stack:\n"
      "/home/zhangwei/bin/velmora(_ZN7velmora6server3RunEv+0x2a) [0x55d1]\n"
      "/lib/x86_64-linux-gnu/libc.so.6(+0x3bfd0) [0x7f01]\n"
      "at /home/dev/src/velmora/src/server/wrap.cpp:120 token=Bearer abcdefghijkl\n"
      "velmora(main+0x10) [0x55d2]\n"
      "l6\nl7\nl8\nl9\n";
  std::string got = SanitizeStack(stack, keys);
  EXPECT_EQ(got,
            "fatal error: signal 11 (SEGV)\n"
            "stack:\n"
            "velmora(_ZN7velmora6server3RunEv+0x2a) [0x55d1]\n"
            "/lib/x86_64-linux-gnu/libc.so.6(+0x3bfd0) [0x7f01]\n"
            "src/server/wrap.cpp:120 token=Bearer <REDACTED>\n"
            "velmora(main+0x10) [0x55d2]\n"
            "l6\n"
            "l7");
}

TEST(SanitizeStack, ForeignPathsAreScrubbedAndTheResultCut) {
  StackKeys keys{"velmora", ""};
  EXPECT_EQ(SanitizeStack("/home/zhangwei/other(+0x1) [0x2]", keys), "/home/<USER>/other(+0x1) [0x2]");
  // A program whose name only ends like ours is not ours.
  EXPECT_EQ(SanitizeStack("/opt/notvelmora(+0x1)", keys), "/opt/notvelmora(+0x1)");
  std::string longLine(700, 'x');
  EXPECT_EQ(base::RuneCount(SanitizeStack(longLine + "\n" + longLine, keys)), 600u);
  EXPECT_EQ(SanitizeStack(" \r\n ", keys), "");
}

TEST(SanitizeStack, OwnKeysNameThisExecutable) {
  const StackKeys& k = OwnStackKeys();
  EXPECT_EQ(k.exe_name, "telemetry_tests");
  EXPECT_FALSE(k.source_root.empty());
  EXPECT_EQ(SanitizeStack("/somewhere/" + k.exe_name + "(f+0x1) [0x2]"), k.exe_name + "(f+0x1) [0x2]");
}

TEST(NormalizeRoute, MasksIdSegmentsAndDropsTheQuery) {
  struct Case {
    std::string method, path, want;
  } cases[] = {
      {"get", "/api/works/run_20260101T000000_abcdef012345?token=x", "GET /api/works/:id"},
      {" post ", "/api/images/img_1/retry", "POST /api/images/:id/retry"},
      {"", "/api/inspirations/insp_9/x", "/api/inspirations/:id/x"},
      {"GET", "/api/recipes/rcp_a", "GET /api/recipes/:id"},
      {"GET", "/api/docs/123e4567-e89b-12d3-a456-426614174000", "GET /api/docs/:id"},
      {"GET", "/api/jobs/12345", "GET /api/jobs/:id"},
      {"GET", "/api/jobs/1234", "GET /api/jobs/1234"},
      {"GET", "/api/jobs/v12345", "GET /api/jobs/v12345"},
      {"GET", "/api/a/b-123456", "GET /api/a/:id"},
      {"GET", "  ", ""},
      {"GET", "?x=1", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(NormalizeRoute(c.method, c.path), c.want) << c.path;
}

TEST(SanitizeDomain, GivesTheLowerCaseHost) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"https://user:pw@CDN.Example.com:8443/a/b?c#d", "cdn.example.com"},
      {"http://127.0.0.1:18520/api", "localhost"},
      {"127.0.0.1:18520", "localhost"},
      {"http://[::1]:80/", "localhost"},
      {"me@Images.Example.org:99/x", "images.example.org"},
      {"  ", ""},
      {std::string(100, 'a') + ".com", std::string(80, 'a')},
  };
  for (const Case& c : cases) EXPECT_EQ(SanitizeDomain(c.in), c.want) << c.in;
  // Cut by bytes, but never in the middle of a character.
  std::string han;
  for (int i = 0; i < 30; ++i) han += "图";  // 3 bytes each
  EXPECT_EQ(SanitizeDomain(han), base::TruncateRunes(han, 26));
}

TEST(NormalizeSeverity, KnownSeveritiesWinElseTheCategoryDecides) {
  struct Case {
    std::string sev, cat, want;
  } cases[] = {
      {"Critical ", "x", "critical"},  {"WARN", "http_panic", "warn"},
      {"", "http_panic", "critical"},  {"fatal", std::string(kCrashCategory), "critical"},
      {"", "media_broken", "warn"},    {"", " API_PROTOCOL_4XX", "warn"},
      {"", "clip_image_fail", "warn"}, {"info", "job_tech_fail", "error"},
  };
  for (const Case& c : cases) EXPECT_EQ(NormalizeSeverity(c.sev, c.cat), c.want) << c.sev << "/" << c.cat;
}

}  // namespace
}  // namespace velmora::telemetry
