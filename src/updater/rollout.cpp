/*
 * Decides whether an install may fetch a release by itself now, later or not at all. Key and
 * version hash to a stable bucket, which is compared with the release's percentage and then scaled
 * over the spread hours to give a start time counted from publication.
 */
#include "updater/rollout.h"

#include <chrono>
#include <cmath>

#include "base/ids.h"
#include "base/strings.h"
#include "updater/version.h"

namespace velmora::updater {

int RolloutBucket(std::string_view key, std::string_view version) {
  std::string k(base::TrimSpace(key));
  if (k.empty()) k = "anon";
  std::string v = TrimV(base::TrimSpace(version));
  std::string sum = base::Sha256(k + ":" + v);
  unsigned n = (unsigned(static_cast<unsigned char>(sum[0])) << 8) | static_cast<unsigned char>(sum[1]);
  return int(n % 100);
}

RolloutDecision EvaluateAutoDownload(const std::optional<Release>& r, std::string_view key, base::SysTime now) {
  RolloutDecision d;
  if (!r) return d;
  int64_t percent = r->rolloutPercent;
  if (percent < 0) return d;
  // Zero and values above 100 let every bucket in, whereas a negative value has already ended with
  // neither a download nor a start time.
  if (percent == 0 || percent > 100) percent = 100;
  int bucket = RolloutBucket(key, r->tag_name);
  if (bucket >= percent) return d;
  double spread = r->spreadHours ? *r->spreadHours : 2.0;
  auto published = base::ParseRFC3339(base::TrimSpace(r->published_at));
  if (!(spread > 0) || !published) {
    d.downloadNow = true;
    return d;
  }
  // Bucket 30 with a spread of 2 hours starts 0.6 hours, or 36 minutes, after publication; bucket
  // 0 starts at publication.
  double hours = double(bucket) / 100.0 * spread;
  double ns = hours * 3600e9;
  // A spread so large that it does not fit is a deferral without end in practice.
  if (!std::isfinite(ns) || ns > 3e18) ns = 3e18;
  auto notBefore = *published + std::chrono::duration_cast<base::SysTime::duration>(
                                    std::chrono::nanoseconds(static_cast<int64_t>(ns)));
  if (now < notBefore) {
    d.notBefore = notBefore;
    return d;
  }
  d.downloadNow = true;
  return d;
}

}  // namespace velmora::updater
