/*
 * Orders release versions by splitting each text into dotted numbers and a prerelease tail, then
 * comparing the numbers first and the tails only on a tie. Newer settles empty and "dev" texts
 * before any parsing, and hands two tails to comparePrerelease only when both are present and
 * differ.
 */
#include "updater/version.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "base/strings.h"

namespace velmora::updater {

namespace {

struct Parsed {
  std::vector<int64_t> nums;
  std::string pre;
};

bool allDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// A decimal number; anything that is not one counts 0. Saturates rather than overflowing.
int64_t number(std::string_view s) {
  if (!allDigits(s)) return 0;
  int64_t v = 0;
  for (char c : s) {
    // Tested before multiplying: at or below this bound, v * 10 plus a digit still fits in 64
    // bits.
    if (v > (INT64_MAX - 9) / 10) return INT64_MAX;
    v = v * 10 + (c - '0');
  }
  return v;
}

Parsed parse(std::string_view v) {
  std::string s = TrimV(base::TrimSpace(v));
  // Build metadata is cut before the dash is sought, so "1.2.0+a-b" parses as 1, 2, 0 with no
  // prerelease.
  if (auto plus = s.find('+'); plus != std::string::npos) s.resize(plus);
  Parsed p;
  if (auto dash = s.find('-'); dash != std::string::npos) {
    p.pre = s.substr(dash + 1);
    s.resize(dash);
  }
  for (const auto& part : base::Split(s, ".")) p.nums.push_back(number(part));
  return p;
}

}  // namespace

std::string TrimV(std::string_view v) {
  if (!v.empty() && v[0] == 'v') v.remove_prefix(1);
  return std::string(v);
}

int comparePrerelease(std::string_view a, std::string_view b) {
  auto as = base::Split(a, ".");
  auto bs = base::Split(b, ".");
  size_t n = std::min(as.size(), bs.size());
  for (size_t i = 0; i < n; ++i) {
    if (as[i] == bs[i]) continue;
    bool an = allDigits(as[i]), bn = allDigits(bs[i]);
    if (an && bn) {
      int64_t x = number(as[i]), y = number(bs[i]);
      if (x != y) return x < y ? -1 : 1;
      // Same value written differently ("01" and "1"): fall back to the text.
      return as[i] < bs[i] ? -1 : 1;
    }
    // A numeric identifier ranks below a textual one: "1" comes before "beta".
    if (an != bn) return an ? -1 : 1;
    return as[i] < bs[i] ? -1 : 1;
  }
  if (as.size() == bs.size()) return 0;
  // With the shared identifiers equal, the longer list ranks higher: "rc" is below "rc.1".
  return as.size() < bs.size() ? -1 : 1;
}

bool Newer(std::string_view a, std::string_view b) {
  if (a.empty()) return false;
  if (b.empty() || b == "dev") return a != "dev";
  if (a == "dev") return false;
  Parsed pa = parse(a), pb = parse(b);
  size_t n = std::max(pa.nums.size(), pb.nums.size());
  for (size_t i = 0; i < n; ++i) {
    // Missing parts count 0, so "1.2" ties with "1.2.0".
    int64_t x = i < pa.nums.size() ? pa.nums[i] : 0;
    int64_t y = i < pb.nums.size() ? pb.nums[i] : 0;
    if (x != y) return x > y;
  }
  if (pa.pre == pb.pre) return false;
  // On equal numbers the text without a prerelease wins: "1.0.0" is newer than "1.0.0-rc.1".
  if (pa.pre.empty()) return true;
  if (pb.pre.empty()) return false;
  return comparePrerelease(pa.pre, pb.pre) > 0;
}

}  // namespace velmora::updater
