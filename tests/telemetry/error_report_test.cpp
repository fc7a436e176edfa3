#include "telemetry/error_report.h"

#include <gtest/gtest.h>

#include <string>

#include "appdir/appdir.h"
#include "appdir/internal.h"
#include "support/tempdir.h"

namespace velmora::telemetry {
namespace {

using namespace std::chrono_literals;
using velmora::testing::ScopedEnv;
using velmora::testing::TempDir;

ErrorReport Report(std::string message) {
  ErrorReport r;
  r.Category = "http_5xx";
  r.Source = "backend";
  r.Route = "GET /api/works/:id";
  r.Message = std::move(message);
  return r;
}

TEST(ErrorFingerprint, IgnoresWhatVariesBetweenEqualErrors) {
  TempDir t;
  ScopedEnv home("VELMORA_HOME", (t.path() / "root").string());
  appdir::ResetForTest();
  const std::string root = (t.path() / "root").string();
  const std::pair<std::string, std::string> same[] = {
      {"run 123e4567-e89b-12d3-a456-426614174000 failed", "run 00000000-1111-2222-3333-444444444444 failed"},
      {"fault at 0x7ffd1234abcd", "fault at 0xdeadbeef"},
      {"image 1234567 missing", "image 99999 missing"},
      {"open /home/zhang/Pictures/a.png: denied", "open /home/li/Pictures/b.png: denied"},
      {"open /tmp/x/a (2).png: gone", "open /tmp/y/b.png: gone"},
      {"read " + root + "/works/a.png: no such file", "read " + root + "/cache/b/c.png: no such file"},
      {"mail a@b.com bounced", "mail zhang.wei@example.cn bounced"},
  };
  for (const auto& [a, b] : same) {
    EXPECT_EQ(ErrorFingerprint(Report(a)), ErrorFingerprint(Report(b))) << a << " | " << b;
  }
  appdir::ResetForTest();
}

TEST(ErrorFingerprint, GroupsByWhereAndWhatButNotBySeverityStatusOrStack) {
  const ErrorReport base = Report("boom");
  const std::string fp = ErrorFingerprint(base);
  ASSERT_EQ(fp.size(), 12u);
  EXPECT_EQ(fp.find_first_not_of("0123456789abcdef"), std::string::npos);

  ErrorReport r = base;
  r.Severity = "critical";
  r.Status = 503;
  r.Stack = "a\nb";
  r.Category = " HTTP_5xx ";  // case and blanks of category and source do not matter
  r.Source = "Backend";
  EXPECT_EQ(ErrorFingerprint(r), fp);

  ErrorReport d1 = base, d2 = base;
  d1.Domain = "https://u@CDN.example.com:8443/x";
  d2.Domain = "cdn.example.com";
  EXPECT_EQ(ErrorFingerprint(d1), ErrorFingerprint(d2));
  EXPECT_NE(ErrorFingerprint(d1), fp);

  for (auto change : {+[](ErrorReport& x) { x.Category = "http_panic"; }, +[](ErrorReport& x) { x.Source = "frontend"; },
                      +[](ErrorReport& x) { x.Route = "GET /api/settings"; },
                      +[](ErrorReport& x) { x.Location = "app.js:1:2"; }, +[](ErrorReport& x) { x.Message = "bang"; }}) {
    ErrorReport other = base;
    change(other);
    EXPECT_NE(ErrorFingerprint(other), fp);
  }
}

TEST(ErrorGate, SuppressesRepeatsForTenMinutesAndCountsThem) {
  ErrorGate gate;
  const base::SysTime t0{std::chrono::hours(1000)};
  auto v = gate.Admit("fp", "error", t0);
  EXPECT_TRUE(v.send);
  EXPECT_EQ(v.count, 1);
  for (int i = 1; i <= 4; ++i) EXPECT_FALSE(gate.Admit("fp", "error", t0 + i * 1min).send);
  v = gate.Admit("fp", "error", t0 + 11min);
  EXPECT_TRUE(v.send);
  EXPECT_EQ(v.count, 5);  // itself and the four repeats
  // Suppression runs from the last send.
  EXPECT_FALSE(gate.Admit("fp", "error", t0 + 20min).send);
  v = gate.Admit("fp", "error", t0 + 22min);
  EXPECT_TRUE(v.send);
  EXPECT_EQ(v.count, 2);
}

TEST(ErrorGate, HourlyCapsPerSeverity) {
  ErrorGate gate;
  const base::SysTime t0{std::chrono::hours(1000)};
  struct Tier {
    const char* severity;
    int cap;
  } tiers[] = {{"warn", 10}, {"error", 15}, {"critical", 20}};
  for (const Tier& tier : tiers) {
    for (int i = 0; i < tier.cap; ++i) {
      EXPECT_TRUE(gate.Admit(std::string(tier.severity) + std::to_string(i), tier.severity, t0).send);
    }
    EXPECT_FALSE(gate.Admit(std::string(tier.severity) + "-over", tier.severity, t0 + 1min).send) << tier.severity;
  }
  // An hour after the sends the tier has room again.
  EXPECT_TRUE(gate.Admit("error-later", "error", t0 + 1h + 1s).send);
}

TEST(ErrorGate, RepeatsHeldBackByTheCapAreCountedInTheNextReport) {
  ErrorGate gate;
  const base::SysTime t0{std::chrono::hours(1000)};
  ASSERT_TRUE(gate.Admit("a", "error", t0).send);
  EXPECT_FALSE(gate.Admit("a", "error", t0 + 1min).send);  // a repeat
  for (int i = 0; i < 14; ++i) ASSERT_TRUE(gate.Admit("other" + std::to_string(i), "error", t0 + 2min).send);
  EXPECT_FALSE(gate.Admit("a", "error", t0 + 11min).send);  // capped: the entry stays as it was
  auto v = gate.Admit("a", "error", t0 + 63min);
  EXPECT_TRUE(v.send);
  EXPECT_EQ(v.count, 2);
}

}  // namespace
}  // namespace velmora::telemetry
