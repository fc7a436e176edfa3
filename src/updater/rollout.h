// Staged rollout of automatic downloads: each install falls in one of 100 buckets per version;
// a release may limit the share of buckets and spread their start over hours.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/timeutil.h"
#include "updater/records.h"

namespace velmora::updater {

// SHA-256 of key ("anon" when blank) + ":" + version (one leading "v" dropped); its first two
// bytes, big-endian, modulo 100.
int RolloutBucket(std::string_view key, std::string_view version);

struct RolloutDecision {
  bool downloadNow = false;
  std::optional<base::SysTime> notBefore;  // set when the download is deferred
};
RolloutDecision EvaluateAutoDownload(const std::optional<Release>& r, std::string_view key, base::SysTime now);

}  // namespace velmora::updater
