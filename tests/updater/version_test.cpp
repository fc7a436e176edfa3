// Version order and rollout buckets: the tables of cases that decide whether an install updates.
#include <gtest/gtest.h>

#include "updater/rollout.h"
#include "updater/version.h"

namespace velmora::updater {
namespace {

// Missing parts count as 0 and build text after + is ignored. A pre-release ranks below its
// release; its parts compare as numbers where both are numeric, so beta.2 is below beta.10, and a
// word ranks above a number. A proper version is newer than dev or an empty one, never the
// reverse.
TEST(Newer, OrdersVersions) {
  struct Case {
    const char* a;
    const char* b;
    bool newer;
  } cases[] = {
      {"1.2.0", "1.2", false},
      {"1.2.1", "v1.2", true},
      {"1.2.3+build7", "1.2.3", false},
      {"1.2.0", "1.2.0-beta.1", true},
      {"1.2.0-beta.1", "1.2.0", false},
      {"1.2.0-beta.2", "1.2.0-beta.10", false},
      {"1.2.0-beta.10", "1.2.0-beta.2", true},
      {"1.2.0-rc.1", "1.2.0-beta.9", true},
      {"1.2.0-alpha", "1.2.0-alpha.1", false},
      {"1.2.0-alpha", "1.2.0-1", true},
      {"0.10.0", "0.9.9", true},
      {"v0.6.28", "v0.6.28", false},
      {"0.1", "dev", true},
      {"0.1", "", true},
      {"dev", "dev", false},
      {"dev", "", false},
      {"dev", "0.1", false},
      {"", "0.1", false},
      {"1.x.0", "1.0.1", false},  // a part that is not a number counts 0
  };
  for (const auto& c : cases) EXPECT_EQ(Newer(c.a, c.b), c.newer) << c.a << " vs " << c.b;
}

TEST(Rollout, BucketAndShareDecideTheDownload) {
  EXPECT_EQ(RolloutBucket("", "v0.7.0"), 67);
  // A blank install key falls back to the same bucket as anon.
  EXPECT_EQ(RolloutBucket("  ", "0.7.0"), RolloutBucket("anon", "0.7.0"));

  Release r;
  r.tag_name = "v0.7.0";
  // Without a spread the share alone decides.
  r.spreadHours = 0.0;
  const auto now = std::chrono::system_clock::now();
  struct Case {
    int64_t percent;
    // An install is included when its bucket is below the share: 67 is below 68 but not below 67.
    // A share of 0 admits everyone, as does one over 100, and a negative one admits nobody.
    bool download;
  } cases[] = {{68, true}, {67, false}, {0, true}, {150, true}, {-1, false}};
  for (const auto& c : cases) {
    r.rolloutPercent = c.percent;
    auto d = EvaluateAutoDownload(r, "", now);
    EXPECT_EQ(d.downloadNow, c.download) << c.percent;
    // Exclusion by share sets no time, since waiting would not change the bucket.
    EXPECT_FALSE(d.notBefore) << c.percent;
  }
  EXPECT_FALSE(EvaluateAutoDownload(std::nullopt, "", now).downloadNow);
}

TEST(Rollout, SpreadDefersByBucket) {
  Release r;
  r.tag_name = "v0.7.0";
  r.published_at = "2026-12-20T08:00:00Z";
  auto published = *base::ParseRFC3339(r.published_at);
  // Bucket 67 of a default 2-hour spread: 80.4 minutes after publication.
  auto d = EvaluateAutoDownload(r, "", published + std::chrono::minutes(10));
  EXPECT_FALSE(d.downloadNow);
  ASSERT_TRUE(d.notBefore);
  EXPECT_EQ(*d.notBefore - published, std::chrono::seconds(4824));
  // The limit is inclusive: at exactly 4824 seconds the download may start.
  EXPECT_TRUE(EvaluateAutoDownload(r, "", published + std::chrono::seconds(4824)).downloadNow);

  r.published_at = "not a time";
  // A publication time that cannot be read gives nothing to count from, so there is no delay.
  EXPECT_TRUE(EvaluateAutoDownload(r, "", published).downloadNow);
  r.published_at = "2026-12-20T08:00:00Z";
  r.spreadHours = 0.0;
  EXPECT_TRUE(EvaluateAutoDownload(r, "", published).downloadNow);
}

}  // namespace
}  // namespace velmora::updater
