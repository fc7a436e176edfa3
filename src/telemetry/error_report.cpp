/*
 * Groups error reports by a short hash and decides which of them may be sent. ErrorFingerprint
 * masks the changing parts of a message, so that errors differing only in those hash alike.
 * ErrorGate::Admit counts repeats by that hash and caps sends by severity, with both maps under
 * one lock.
 */
#include "telemetry/error_report.h"

#include <re2/re2.h>

#include "base/ids.h"
#include "base/strings.h"
#include "telemetry/scrub.h"

namespace velmora::telemetry {

namespace {

using namespace std::chrono_literals;

struct FingerprintPatterns {
  // A path continues past blanks only as "name (2)", the way copies are named.
  RE2 dataPath{R"(<DATA_ROOT>(?:/(?:[^\s:,"']|\s\(\d+\))*)?)"};
  RE2 unixPath{R"(/(?:Users|home|Volumes|root|var|tmp|opt|Applications)/(?:[^\s:,"']|\s\(\d+\))+)"};
  RE2 hex{R"(0x[0-9a-fA-F]+)"};
  RE2 uuid{R"([0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12})"};
  RE2 number{R"(\b[0-9]{5,}\b)"};
};

const FingerprintPatterns& FP() {
  static const FingerprintPatterns p;
  return p;
}

std::string NormalizedMessage(std::string_view message) {
  std::string m = SanitizeErrorText(message);
  const FingerprintPatterns& p = FP();
  // Data-root paths go first: in "<DATA_ROOT>/tmp/x" the next pattern would otherwise take
  // "/tmp/x" and leave the marker behind.
  RE2::GlobalReplace(&m, p.dataPath, "<path>");
  RE2::GlobalReplace(&m, p.unixPath, "<path>");
  RE2::GlobalReplace(&m, p.hex, "0x*");
  // Before the long numbers, since a UUID starting with "12345678-" would lose that group to
  // ":num" and no longer match.
  RE2::GlobalReplace(&m, p.uuid, ":uuid");
  RE2::GlobalReplace(&m, p.number, ":num");
  return base::TruncateRunes(m, 100);
}

int HourlyCap(const std::string& severity) {
  if (severity == "warn") return 10;
  if (severity == "critical") return 20;
  return 15;
}

}  // namespace

std::string ErrorFingerprint(const ErrorReport& r) {
  std::string joined = base::Join(
      {
          base::ToLower(base::TrimSpace(r.Category)),
          base::ToLower(base::TrimSpace(r.Source)),
          std::string(base::TrimSpace(r.Route)),
          std::string(base::TrimSpace(r.Location)),
          SanitizeDomain(r.Domain),
          NormalizedMessage(r.Message),
      },
      "|");
  return base::HexEncode(base::Sha256(joined).substr(0, 6));
}

ErrorGate::Verdict ErrorGate::Admit(const std::string& fingerprint, const std::string& severity, base::SysTime now) {
  std::lock_guard<std::mutex> l(mu_);
  std::deque<base::SysTime>& times = tierTimes_[severity];
  // Not just the front: the system clock may have stepped back.
  std::erase_if(times, [&](base::SysTime t) { return !(t > now - 1h); });

  // Tested before the cap, so a repeat is counted even while its severity is at the limit.
  auto it = seen_.find(fingerprint);
  if (it != seen_.end() && now - it->second.lastSent < 10min) {
    ++it->second.suppressed;
    return {};
  }
  // After one report sent and three repeats suppressed, the next one admitted carries 4.
  int count = it != seen_.end() && it->second.suppressed > 0 ? it->second.suppressed + 1 : 1;
  // Over the cap the entry keeps its repeats, so the next report that gets through counts them.
  if (static_cast<int>(times.size()) >= HourlyCap(severity)) return {};
  seen_[fingerprint] = Seen{now, 0};
  times.push_back(now);
  return {true, count};
}

}  // namespace velmora::telemetry
