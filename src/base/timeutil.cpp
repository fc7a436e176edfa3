/*
 * Turns clock times into text and RFC 3339 text back into times. The UTC forms go through utcTm
 * and the local ones through localFormat, both built on the re-entrant libc calls, so threads
 * share no result buffer. Parsing folds a zone offset into UTC, so the original offset is not
 * kept.
 */
#include "base/timeutil.h"

#include <cstdio>
#include <ctime>

namespace velmora::base {

namespace {
std::tm utcTm(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  return tm;
}
}  // namespace

std::string FormatRFC3339Nano(SysTime t) {
  using namespace std::chrono;
  auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns / 1000000000;
  int64_t frac = ns % 1000000000;
  // Division rounds toward zero, so times before 1970 leave a negative remainder: -1 ns becomes
  // second -1 with fraction 999999999.
  if (frac < 0) { frac += 1000000000; secs -= 1; }
  std::tm tm = utcTm(static_cast<std::time_t>(secs));
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                        tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out(buf, static_cast<size_t>(n));
  if (frac) {
    char fb[16];
    // Nine padded digits keep the leading zeros before the trailing ones are cut: 1000000 ns gives
    // "001000000", then ".001".
    std::snprintf(fb, sizeof fb, "%09lld", static_cast<long long>(frac));
    std::string f(fb);
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += "." + f;
  }
  out += "Z";
  return out;
}

std::string FormatRFC3339(SysTime t) {
  using namespace std::chrono;
  // Whole seconds leave the fraction zero, so no decimal point is written.
  return FormatRFC3339Nano(time_point_cast<seconds>(t));
}

std::string Now() { return FormatRFC3339Nano(std::chrono::system_clock::now()); }

std::optional<SysTime> ParseRFC3339(std::string_view s) {
  int Y, M, D, h, m, sec;
  if (s.size() < 20) return std::nullopt;
  std::string str(s);
  // The separator (T, t or a space) is matched but not stored, hence six results for seven parts.
  if (std::sscanf(str.c_str(), "%4d-%2d-%2d%*1[Tt ]%2d:%2d:%2d", &Y, &M, &D, &h, &m, &sec) != 6) return std::nullopt;
  // The date and time up to the seconds take 19 characters, so a fraction or the zone comes next.
  size_t i = 19;
  int64_t frac_ns = 0;
  if (i < str.size() && str[i] == '.') {
    ++i;
    int digits = 0;
    while (i < str.size() && str[i] >= '0' && str[i] <= '9') {
      // Digits past the ninth are skipped. Fewer are scaled up below: ".5" gives 5, then
      // 500000000.
      if (digits < 9) { frac_ns = frac_ns * 10 + (str[i] - '0'); ++digits; }
      ++i;
    }
    if (digits == 0) return std::nullopt;
    while (digits++ < 9) frac_ns *= 10;
  }
  int offset = 0;
  if (i >= str.size()) return std::nullopt;
  if (str[i] == 'Z' || str[i] == 'z') {
    ++i;
  } else if (str[i] == '+' || str[i] == '-') {
    int oh, om;
    if (std::sscanf(str.c_str() + i + 1, "%2d:%2d", &oh, &om) != 2) return std::nullopt;
    // Seconds ahead of UTC: "+08:00" gives 28800, which is subtracted below to reach UTC.
    offset = (oh * 60 + om) * 60 * (str[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return std::nullopt;
  }
  // Text left over after the zone makes the whole stamp invalid.
  if (i != str.size()) return std::nullopt;
  std::tm tm{};
  tm.tm_year = Y - 1900;
  tm.tm_mon = M - 1;
  tm.tm_mday = D;
  tm.tm_hour = h;
  tm.tm_min = m;
  tm.tm_sec = sec;
  // timegm reads the fields as UTC, so the machine's own time zone plays no part.
  std::time_t t = timegm(&tm);
  using namespace std::chrono;
  // SysTime counts nanoseconds: a stamp outside its range (about 1678 to 2262) is refused rather
  // than overflowed.
  constexpr int64_t kMaxSeconds = duration_cast<seconds>(SysTime::duration::max()).count() - 1;
  // kMaxSeconds stops one second short of the limit, which leaves room to add frac_ns.
  if (t - offset > kMaxSeconds || t - offset < -kMaxSeconds) return std::nullopt;
  return SysTime(seconds(t - offset)) + duration_cast<SysTime::duration>(nanoseconds(frac_ns));
}

namespace {

std::string localFormat(SysTime t, const char* format) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, format, &tm);
  return buf;
}

}  // namespace

std::string LocalDate(SysTime t) { return localFormat(t, "%Y-%m-%d"); }

// Dots in the time keep out colons, which some file systems refuse in names.
std::string LocalFileStamp(SysTime t) { return localFormat(t, "%Y-%m-%d %H.%M.%S"); }

// The text carries no zone mark, so a reader has to know that it is UTC.
std::string CompactUTC(SysTime t) {
  std::tm tm = utcTm(std::chrono::system_clock::to_time_t(t));
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%S", &tm);
  return buf;
}

int64_t UnixMillis(SysTime t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

}  // namespace velmora::base
