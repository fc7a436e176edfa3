/*
 * Checks which pack becomes the process-wide one at start: the folder named by VELMORA_PACK_DIR,
 * the built-in copy extracted into the given folder, or none. Each test runs BootPack on temporary
 * folders and then reads Current(), along with captured stderr where a failure has to be reported.
 */
#include <gtest/gtest.h>

#include "resources/boot.h"
#include "resources/resources.h"
#include "support/tempdir.h"

namespace velmora::resources {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

class BootPackTest : public ::testing::Test {
 protected:
  // Current() is global, so a pack left by another test could satisfy or break the checks on it;
  // hence it starts out null.
  void SetUp() override { saved_ = Current(); SetCurrent(nullptr); }
  void TearDown() override { SetCurrent(saved_); }
  PackPtr saved_;
};

TEST_F(BootPackTest, BrokenPackFromEnvironmentFallsBackToBuiltin) {
  TempDir broken, data;
  broken.Write("references/styles.json", "[{broken");
  ScopedEnv env("VELMORA_PACK_DIR", broken.path().string());
  const std::string packDir = (data / "resources").string();
  ::testing::internal::CaptureStderr();
  BootPack(packDir, "");
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("加载本地资源包 " + broken.path().string() + " 失败：styles.json: "), std::string::npos) << log;
  ASSERT_TRUE(Current());
  EXPECT_EQ(Current()->Dir, packDir);
  EXPECT_EQ(Current()->Version, "skill-" + BuiltinVersion());
}

TEST_F(BootPackTest, EnvironmentPackWinsAndOldBuiltinCopyIsRefreshed) {
  TempDir other, data;
  other.Write("references/styles.json", R"([{"number": "ZZ-001"}])");
  // The "[]" text marks the stale copy, and marker 0.1 is below the built-in version, so a refresh
  // is due.
  data.Write("resources/references/styles.json", "[]");
  data.Write("resources/builtin_version.json", R"({"version": "0.1"})");
  ScopedEnv env("VELMORA_PACK_DIR", other.path().string());
  BootPack((data / "resources").string(), "");
  ASSERT_TRUE(Current());
  EXPECT_EQ(Current()->Dir, other.path().string());
  EXPECT_TRUE(Current()->Style("ZZ-001"));
  // The extracted copy was refreshed even though another pack was chosen.
  EXPECT_NE(testing::ReadAll(data / "resources/references/styles.json"), "[]");
}

TEST_F(BootPackTest, NothingWorksAndTheProcessGoesOn) {
  TempDir data;
  // A plain file at the target path leaves no room for a folder, so extraction has to fail.
  data.Write("blocker", "a file where the pack folder should be");
  ScopedEnv env("VELMORA_PACK_DIR", std::nullopt);
  ::testing::internal::CaptureStderr();
  BootPack((data / "blocker").string(), "");
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("释放内置参考资源包失败："), std::string::npos) << log;
  EXPECT_FALSE(Current());
}

}  // namespace
}  // namespace velmora::resources
