/*
 * Derives kind names, code numbers and picture lists purely from the arguments, with no state kept
 * between calls. AssetCodePrefix supplies a prefix that NextCode can continue. NextCode reserves
 * nothing: given the same documents it returns the same code, so a caller must store the new item
 * before asking again and keep other savers out meanwhile.
 */
#include "mine/codes.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <set>

#include "base/json.h"
#include "base/strings.h"

namespace velmora::mine {

std::string NormMineKind(std::string_view kind) {
  std::string k = base::ToLower(base::TrimSpace(kind));
  for (const char* base : {"style", "layout", "recipe", "asset"}) {
    if (k == base || k == std::string(base) + "s") return base;
  }
  return std::string(kind);
}

std::string AssetCodePrefix(std::string_view category) {
  if (category == "character") return "MY-CH-";
  if (category == "prop") return "MY-PR-";
  if (category == "scene") return "MY-SCN-";
  return "MY-AS-";
}

namespace {

// A formatted scan of one decimal integer: leading blanks, a sign, digits; the rest ignored.
bool scanInt(std::string_view rest, long long& out) {
  size_t i = 0;
  while (i < rest.size() && (rest[i] == ' ' || rest[i] == '\t' || rest[i] == '\n' || rest[i] == '\r')) ++i;
  size_t start = i;
  if (i < rest.size() && (rest[i] == '+' || rest[i] == '-')) ++i;
  size_t digits = i;
  while (i < rest.size() && rest[i] >= '0' && rest[i] <= '9') ++i;
  // A prefix followed by no digits, as in "MY-S-abc", carries no number and does not count towards
  // the series.
  if (i == digits) return false;
  std::string num(rest.substr(start, i - start));
  // strtoll sets errno on overflow but does not clear it on success, so an old ERANGE would
  // otherwise reject a good number.
  errno = 0;
  long long v = std::strtoll(num.c_str(), nullptr, 10);
  // An overflowing number is dropped instead of letting the clamped value become the highest of
  // the series.
  if (errno == ERANGE) return false;
  out = v;
  return true;
}

}  // namespace

std::string NextCode(const std::vector<store::Doc>& docs, std::string_view prefix) {
  // Starting at zero makes an empty series begin at 001 and keeps negative numbers from winning.
  long long best = 0;
  for (const auto& d : docs) {
    auto j = base::ParseJSON(d.Data);
    if (!j || !j->is_object()) continue;
    std::string code;
    if (auto it = j->find("number"); it != j->end() && it->is_string() && !it->get<std::string>().empty()) {
      code = it->get<std::string>();
    } else if (auto id = j->find("id"); id != j->end() && id->is_string()) {
      code = id->get<std::string>();
    }
    if (code.size() < prefix.size() || std::string_view(code).substr(0, prefix.size()) != prefix) continue;
    long long n = 0;
    // With prefix "MY-S-", the codes "MY-S-007" and "MY-S-12b" give 7 and 12, so the result is
    // "MY-S-013".
    if (scanInt(std::string_view(code).substr(prefix.size()), n) && n > best) best = n;
  }
  std::string num = std::to_string(best + 1);
  // Pads short numbers only; 1000 keeps its four digits.
  if (num.size() < 3) num.insert(0, 3 - num.size(), '0');
  return std::string(prefix) + num;
}

ImageList CleanLocalImageList(std::string_view primary, const std::vector<std::string>& list) {
  ImageList out;
  std::set<std::string> seen;
  auto add = [&](std::string_view p) {
    std::string t(base::TrimSpace(p));
    if (t.empty() || out.images.size() >= 5 || !seen.insert(t).second) return;
    out.images.push_back(std::move(t));
  };
  add(primary);
  for (const auto& p : list) add(p);
  if (!out.images.empty()) out.image = out.images.front();
  return out;
}

}  // namespace velmora::mine
