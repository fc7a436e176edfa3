/*
 * Turns one written picture address into the ordered list of absolute http(s) addresses to try.
 * expandRemoteWithMirrors drives the rest: it takes the gallery's bases from mirrorBases, joins
 * paths to them through resolveRemoteURL, and passes each result through addCandidate, which drops
 * what cannot be used. Nothing is fetched and no state is kept, so the order of the list comes
 * from the arguments alone.
 */
#include "galleries/remote.h"

#include <algorithm>

#include "base/strings.h"
#include "netutil/url.h"

namespace velmora::galleries {

namespace {

// The test is case-sensitive and wants the scheme at the very start, so callers trim first.
bool isHTTP(std::string_view s) { return s.rfind("https://", 0) == 0 || s.rfind("http://", 0) == 0; }

void addCandidate(std::vector<std::string>& out, std::string_view c) {
  std::string v(base::TrimSpace(c));
  // A relative path that could not be resolved ends here, because resolveRemoteURL hands back the
  // plain ref on failure.
  if (v.empty() || !isHTTP(v)) return;
  if (std::find(out.begin(), out.end(), v) == out.end()) out.push_back(std::move(v));
}

// Mirror bases in order: the preferred one, "gitee", "github", then the rest by name.
std::vector<std::string> mirrorBases(std::string_view preferred, const std::map<std::string, std::string>& table) {
  std::vector<std::string> names;
  // A name counts once, at its first place: with "github" preferred and both known names in the
  // table, the order is github, gitee, then the others.
  auto take = [&](const std::string& n) {
    if (n.empty() || !table.count(n)) return;
    if (std::find(names.begin(), names.end(), n) == names.end()) names.push_back(n);
  };
  take(base::ToLower(base::TrimSpace(preferred)));
  take("gitee");
  take("github");
  for (const auto& [n, _] : table) take(n);  // std::map: ascending byte order
  std::vector<std::string> bases;
  for (const auto& n : names) {
    std::string b(base::TrimSpace(table.at(n)));
    // Blank bases are dropped, which is what allows b.back() in expandRemoteWithMirrors.
    if (!b.empty()) bases.push_back(std::move(b));
  }
  return bases;
}

}  // namespace

std::string resolveRemoteURL(std::string_view baseIn, std::string_view refIn) {
  std::string ref(base::TrimSpace(refIn));
  if (ref.empty() || isHTTP(ref)) return ref;
  if (baseIn.empty()) return ref;
  auto b = netutil::ParseURL(baseIn);
  if (!b) return ref;
  auto r = netutil::ResolveReference(*b, ref);
  if (!r) return ref;
  return r->String();
}

std::vector<std::string> mirrorFallbacks(std::string_view remote, const std::map<std::string, std::string>& poseAtlas) {
  auto gitee = poseAtlas.find("gitee"), github = poseAtlas.find("github");
  if (gitee == poseAtlas.end() || github == poseAtlas.end()) return {};
  const std::string &a = gitee->second, &b = github->second;
  // Swaps the prefix and keeps the rest of the address; an empty base is not allowed to match,
  // since it would be a prefix of anything.
  if (!a.empty() && remote.rfind(a, 0) == 0) return {b + std::string(remote.substr(a.size()))};
  if (!b.empty() && remote.rfind(b, 0) == 0) return {a + std::string(remote.substr(b.size()))};
  return {};
}

std::vector<std::string> expandRemoteWithMirrors(std::string_view remoteIn, std::string_view preferred,
                                                 const std::map<std::string, std::string>& table,
                                                 const std::map<std::string, std::string>& poseAtlas) {
  std::string remote(base::TrimSpace(remoteIn));
  std::vector<std::string> out;
  if (remote.empty()) return out;
  std::vector<std::string> bases = table.empty() ? std::vector<std::string>{} : mirrorBases(preferred, table);
  if (isHTTP(remote)) {
    std::string rel;
    for (const auto& b : bases) {
      // The closing slash keeps a base ending in "pack" from matching an address under "pack2".
      std::string folder = b.back() == '/' ? b : b + "/";
      if (remote.rfind(folder, 0) == 0) {
        rel = remote.substr(folder.size());
        break;
      }
    }
    addCandidate(out, remote);
    if (!rel.empty()) {
      for (const auto& b : bases) addCandidate(out, resolveRemoteURL(b, rel));
    }
    for (const auto& f : mirrorFallbacks(remote, poseAtlas)) addCandidate(out, f);
    return out;
  }
  // A relative address cannot be tried as written, so an empty table gives an empty list.
  for (const auto& b : bases) addCandidate(out, resolveRemoteURL(b, remote));
  return out;
}

}  // namespace velmora::galleries
