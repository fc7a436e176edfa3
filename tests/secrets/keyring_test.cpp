// Secrets through a real Secret Service keyring. run_keyring.sh starts a private session bus and
// a throw-away gnome-keyring for this binary; without that environment every test skips, so the
// user's own keyring is never written.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/secret_service.h"
#include "secrets/secrets.h"

namespace velmora::secrets {
namespace {

class KeyringTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("VELMORA_TEST_PRIVATE_KEYRING")) {
      GTEST_SKIP() << "not inside the private keyring session of run_keyring.sh";
    }
    ASSERT_FALSE(MemoryMode());
    // A keyring that does not answer at all means this machine cannot run the test.
    auto probe = platform::SecretServiceLookup(kService, "probe");
    if (!probe) GTEST_SKIP() << "the Secret Service keyring is not reachable: " << probe.error().message();
  }
};

// What an outside tool sees under the attributes the workbench uses.
std::string secretTool(const std::string& key) {
  std::string cmd = "secret-tool lookup service velmora-client key '" + key + "' 2>/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return "<no secret-tool>";
  std::string out;
  char buf[256];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  pclose(p);
  return out;
}

TEST_F(KeyringTest, StoreReadReplaceDelete) {
  auto missing = Get("site-token");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNotFound(missing.error())) << missing.error().message();

  ASSERT_TRUE(Set("site-token", "tok-一"));
  EXPECT_EQ(Get("site-token").value_or(""), "tok-一");
  if (system("command -v secret-tool >/dev/null 2>&1") == 0) {
    EXPECT_EQ(secretTool("site-token"), "tok-一");
  }

  ASSERT_TRUE(Set("site-token", "tok-2"));
  EXPECT_EQ(Get("site-token").value_or(""), "tok-2");

  ASSERT_TRUE(Delete("site-token"));
  auto gone = Get("site-token");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(IsNotFound(gone.error()));
  EXPECT_TRUE(Delete("site-token"));
  EXPECT_TRUE(Delete("never-stored"));
}

TEST_F(KeyringTest, KeysAreExactAndSizeIsLimited) {
  ASSERT_TRUE(Set("provider:Abc", "sk-upper"));
  ASSERT_TRUE(Set("provider:abc", "sk-lower"));
  EXPECT_EQ(Get("provider:Abc").value_or(""), "sk-upper");
  EXPECT_EQ(Get("provider:abc").value_or(""), "sk-lower");
  ASSERT_TRUE(Delete("provider:Abc"));
  EXPECT_EQ(Get("provider:abc").value_or(""), "sk-lower");
  ASSERT_TRUE(Delete("provider:abc"));

  std::string limit(kMaxValueBytes, 'k');
  ASSERT_TRUE(Set("provider:big", limit));
  EXPECT_EQ(Get("provider:big").value_or(""), limit);
  auto tooBig = Set("provider:big", limit + "k");
  ASSERT_FALSE(tooBig);
  EXPECT_EQ(tooBig.error().message(), "data passed to Set was too big");
  EXPECT_EQ(Get("provider:big").value_or(""), limit);  // the stored value is untouched
  ASSERT_TRUE(Delete("provider:big"));
}

TEST_F(KeyringTest, MemoryModeNeverReachesTheKeyring) {
  setenv("VELMORA_SECRETS", "memory", 1);
  ASSERT_TRUE(Set("site-token", "only-in-memory"));
  unsetenv("VELMORA_SECRETS");
  EXPECT_FALSE(Get("site-token"));
}

}  // namespace
}  // namespace velmora::secrets

// A run where every test skipped reports 77 so ctest shows it as skipped, not passed.
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  int rc = RUN_ALL_TESTS();
  const auto* u = ::testing::UnitTest::GetInstance();
  if (rc == 0 && u->test_to_run_count() > 0 && u->skipped_test_count() == u->test_to_run_count()) return 77;
  return rc;
}
