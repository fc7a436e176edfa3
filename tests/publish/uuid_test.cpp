/*
 * Checks that name-based UUIDs match known values, that a malformed namespace gives an empty
 * string, and that a run's key is stable and differs between runs.
 */
#include <gtest/gtest.h>

#include "publish/uuid.h"

namespace velmora::publish {
namespace {

TEST(UUID, Version5MatchesKnownValuesAndIsStable) {
  // Reference values of RFC 4122 name-based UUIDs (DNS and URL namespaces).
  EXPECT_EQ(UUIDv5("6ba7b810-9dad-11d1-80b4-00c04fd430c8", "python.org"), "886313e1-3b8a-5372-9b90-0c9aee199e5d");
  EXPECT_EQ(UUIDv5(kURLNamespace, "http://python.org/"), "4c565f0d-3f5a-5890-b41b-20cf47701c5e");
  EXPECT_EQ(UUIDv5("not-a-uuid", "x"), "");

  std::string k = WorkKey("run_123");
  EXPECT_EQ(k, "88356307-d7e2-511c-9858-3cd3632c00ad");
  EXPECT_EQ(k, WorkKey("run_123"));
  EXPECT_NE(k, WorkKey("run_124"));
  ASSERT_EQ(k.size(), 36u);
  EXPECT_EQ(k[14], '5');
  // Index 14 is the version digit, index 19 the variant: 5 and 9 in the key above.
  EXPECT_NE(std::string("89ab").find(k[19]), std::string::npos);
}

}  // namespace
}  // namespace velmora::publish
