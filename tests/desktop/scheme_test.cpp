/*
 * Checks that the desktop entry for velmora links is written to a folder and made the default
 * through xdg-mime. The command runner is injected, so Runs records each command line and no real
 * xdg-mime touches the machine's settings.
 */
#include "desktop/scheme.h"

#include <gtest/gtest.h>

#include "support/tempdir.h"

namespace velmora::desktop {
namespace {

using testing::ReadAll;
using testing::TempDir;

// Stands in for the command runner and returns answer each time; a default Status counts as
// success. The function from fn() points back at this object, which therefore has to outlive it.
struct Runs {
  std::vector<std::vector<std::string>> calls;
  base::Status answer;
  std::function<base::Status(const std::vector<std::string>&)> fn() {
    return [this](const std::vector<std::string>& argv) {
      calls.push_back(argv);
      return answer;
    };
  }
};

TEST(RegisterScheme, WritesOnlyWhenMissingOrDifferent) {
  TempDir dir;
  Runs runs;
  // The applications folder does not exist yet, so registering has to create it.
  SchemeEnv env{"/opt/Velmora App/velmora", (dir / "applications").string(), runs.fn()};
  auto first = RegisterScheme(env);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_TRUE(first->written);
  std::string text = ReadAll(dir / "applications" / kSchemeEntryName);
  // The quotes keep the blank in the path from splitting it, while %u stays outside them as a
  // field code for the link.
  EXPECT_NE(text.find("Exec=\"/opt/Velmora App/velmora\" %u\n"), std::string::npos);
  EXPECT_NE(text.find("MimeType=x-scheme-handler/velmora;\n"), std::string::npos);
  ASSERT_EQ(runs.calls.size(), 1u);
  EXPECT_EQ(runs.calls[0],
            (std::vector<std::string>{"xdg-mime", "default", kSchemeEntryName, "x-scheme-handler/velmora"}));

  // The same executable again: the user's defaults are left alone.
  auto again = RegisterScheme(env);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->written);
  EXPECT_EQ(runs.calls.size(), 1u);

  // The executable moved: the entry follows it.
  env.exe = "/usr/local/bin/velmora";
  auto moved = RegisterScheme(env);
  ASSERT_TRUE(moved);
  EXPECT_TRUE(moved->written);
  EXPECT_NE(ReadAll(dir / "applications" / kSchemeEntryName).find("Exec=\"/usr/local/bin/velmora\" %u"),
            std::string::npos);
  EXPECT_EQ(runs.calls.size(), 2u);
}

TEST(RegisterScheme, ReportsAFailingXdgMime) {
  TempDir dir;
  Runs runs;
  runs.answer = base::Fail("xdg-mime: exit status 4");
  // The folder holds no entry yet, so registration gets as far as the command, whose message must
  // come back unchanged.
  auto r = RegisterScheme({"/opt/v/velmora", dir.path().string(), runs.fn()});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "xdg-mime: exit status 4");
}

TEST(SchemeEntry, QuotesTheExecLineByTheDesktopEntryRules) {
  std::string e = SchemeEntry("/home/a\"b/$x`y`/100%/back\\slash");
  // Quote, dollar, backtick and backslash each gain a backslash, and a percent sign is doubled so
  // it is not read as a field code: 100% becomes 100%%.
  EXPECT_NE(e.find("Exec=\"/home/a\\\"b/\\$x\\`y\\`/100%%/back\\\\slash\" %u\n"), std::string::npos) << e;
}

}  // namespace
}  // namespace velmora::desktop
