#include "secrets/secrets.h"

#include <gtest/gtest.h>

#include <thread>

#include "support/tempdir.h"

namespace velmora::secrets {
namespace {

using velmora::testing::ScopedEnv;

TEST(Secrets, ModeIsExactlyLowerCaseMemory) {
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {"memory", true}, {"Memory", false}, {"MEMORY", false}, {" memory", false}, {"memory ", false},
      {"", false},      {std::nullopt, false}};
  for (const auto& [value, want] : cases) {
    ScopedEnv env("VELMORA_SECRETS", value);
    EXPECT_EQ(MemoryMode(), want) << value.value_or("<unset>");
  }
}

TEST(Secrets, MemoryStoreSetGetDelete) {
  ScopedEnv env("VELMORA_SECRETS", "memory");
  auto missing = Get("never-stored");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNotFound(missing.error()));
  EXPECT_EQ(missing.error().message(), "secret not found");

  ASSERT_TRUE(Set("site-token", "tok-1"));
  EXPECT_EQ(Get("site-token").value_or(""), "tok-1");
  ASSERT_TRUE(Set("site-token", "tok-2"));  // replaces
  EXPECT_EQ(Get("site-token").value_or(""), "tok-2");
  ASSERT_TRUE(Delete("site-token"));
  EXPECT_FALSE(Get("site-token"));
  EXPECT_TRUE(Delete("site-token"));  // deleting nothing is fine
  EXPECT_TRUE(Delete("never-stored"));

  // Provider keys are looked up by exactly their key.
  ASSERT_TRUE(Set("provider:Abc", "sk-1"));
  EXPECT_EQ(Get("provider:Abc").value_or(""), "sk-1");
  EXPECT_FALSE(Get("provider:abc"));
  ASSERT_TRUE(Delete("provider:Abc"));

  // No size limit of the keyring applies in memory.
  std::string big(2561, 'x');
  ASSERT_TRUE(Set("big", big));
  EXPECT_EQ(Get("big").value_or(""), big);
  ASSERT_TRUE(Delete("big"));
}

TEST(Secrets, KeyringRefusesOversizedValueBeforeStoring) {
  // Fails on the size alone, so no keyring is contacted.
  ScopedEnv env("VELMORA_SECRETS", std::nullopt);
  auto r = Set("site-token", std::string(kMaxValueBytes + 1, 'x'));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "data passed to Set was too big");
  ScopedEnv env2("VELMORA_SECRETS", "Memory");  // not memory mode either
  EXPECT_FALSE(Set("site-token", std::string(kMaxValueBytes + 1, 'x')));
}

TEST(Secrets, MemoryStoreIsSafeForConcurrentUse) {
  ScopedEnv env("VELMORA_SECRETS", "memory");
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([i] {
      std::string key = "provider:p" + std::to_string(i);
      for (int k = 0; k < 200; ++k) {
        ASSERT_TRUE(Set(key, std::to_string(k)));
        ASSERT_EQ(Get(key).value_or(""), std::to_string(k));
        (void)Get("site-token");
      }
      ASSERT_TRUE(Delete(key));
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < 8; ++i) EXPECT_FALSE(Get("provider:p" + std::to_string(i)));
}

}  // namespace
}  // namespace velmora::secrets
