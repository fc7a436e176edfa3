/*
 * Checks that switching autostart on writes a desktop entry and switching it off removes it, and
 * which executables are refused as temporary. The configuration folder is redirected for each
 * entry test, so the user's own entry stays untouched.
 */
#include "platform/autostart.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/tempdir.h"

namespace velmora::platform {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

TEST(AutoStart, WritesAQuotedEntryAndRemovingTwiceSucceeds) {
  TempDir cfg;
  ScopedEnv env("XDG_CONFIG_HOME", cfg.path().string());
  ASSERT_TRUE(SetAutoStart(true, "/opt/Velmora App/velmora"));
  std::string text = testing::ReadAll(AutoStartEntryPath());
  EXPECT_NE(text.find("Exec=\"/opt/Velmora App/velmora\" --autostart\n"), std::string::npos) << text;
  ASSERT_TRUE(SetAutoStart(false));
  EXPECT_FALSE(std::filesystem::exists(AutoStartEntryPath()));
  // Removing an entry that is already gone counts as success.
  EXPECT_TRUE(SetAutoStart(false));
}

TEST(AutoStart, ATemporaryExecutableWritesNothing) {
  TempDir cfg;
  ScopedEnv env("XDG_CONFIG_HOME", cfg.path().string());
  ScopedEnv tmp("TMPDIR", "/var/tmp/velmora-test-tmp/");
  // Skipping a temporary executable is reported as success, not as an error.
  ASSERT_TRUE(SetAutoStart(true, "/var/tmp/velmora-test-tmp/build-1/velmora"));
  EXPECT_FALSE(std::filesystem::exists(AutoStartEntryPath()));
}

TEST(IsTempExecutable, MarksTestBinariesAndTheTemporaryFolder) {
  ScopedEnv tmp("TMPDIR", "/tmp");
  struct Case {
    const char* path;
    bool temp;
  };
  // Paths are normalised first, so "/tmp/../tmp/./velmora" counts as temporary. Whole folder names
  // are compared, which keeps "/tmpfoo" out.
  const Case cases[] = {
      {"", true},
      {"/tmp", true},
      {"/tmp/x/velmora", true},
      {"/tmp/../tmp/./velmora", true},
      {"/opt/velmora/velmora.test", true},
      {"/opt/velmora/velmora", false},
      {"/tmpfoo/velmora", false},
      {"/TMP/velmora", false},  // paths are case-sensitive here
  };
  for (const auto& c : cases) EXPECT_EQ(IsTempExecutable(c.path), c.temp) << c.path;
}

}  // namespace
}  // namespace velmora::platform
