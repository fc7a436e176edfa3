/*
 * Checks picture paths against a root folder in two steps, first by comparing the cleaned paths
 * and then by following symbolic links. resolveSafeImage and resolveSafeTarget return a full path,
 * or an empty string on refusal, so callers have to test for empty. The first also requires the
 * file to exist.
 */
#include "galleries/paths.h"

#include <filesystem>

#include "base/files.h"
#include "base/strings.h"

namespace velmora::galleries {

namespace fs = std::filesystem;

namespace {

// If no absolute form can be made, the path is cleaned as given.
fs::path absClean(const fs::path& p) {
  std::error_code ec;
  fs::path a = fs::absolute(p, ec);
  return base::Clean(ec ? p : a);
}

// The status follows links, so a link to a file passes and a dangling one does not. A failed query
// counts as no file.
bool isFile(const fs::path& p) {
  std::error_code ec;
  auto st = fs::status(p, ec);
  return !ec && fs::exists(st) && !fs::is_directory(st);
}

// Still inside once every symbolic link on the way is followed (a dangling one too): a link in
// a gallery folder never serves a file from elsewhere, nor has a download written through it.
bool insideResolved(const fs::path& root, const fs::path& file) {
  return base::ResolveWithin(root, file).has_value();
}

}  // namespace

bool isWithin(const std::string& root, const std::string& target) {
  if (root.empty() || target.empty()) return false;
  return base::IsWithinOrEqual(absClean(root), absClean(target));
}

std::string resolveSafeImage(const std::string& root, std::string_view relIn) {
  std::string rel(base::TrimSpace(relIn));
  if (root.empty() || rel.empty() || base::HasControlBytes(rel)) return {};
  fs::path absRoot = absClean(root);
  fs::path p(rel);
  if (p.is_absolute()) {
    fs::path abs = absClean(p);
    if (!isWithin(absRoot, abs.string()) || !isFile(abs) || !insideResolved(absRoot, abs)) return {};
    return abs.string();
  }
  // The search covers the whole text, so a plain name such as "a..b.png" is refused too.
  if (rel.find("..") != std::string::npos) return {};
  fs::path joined = absRoot / p;
  if (!isWithin(absRoot, joined.string()) || !isFile(joined) || !insideResolved(absRoot, joined)) return {};
  return joined.string();
}

std::string resolveSafeTarget(const std::string& root, std::string_view relIn) {
  std::string rel(base::TrimSpace(relIn));
  if (root.empty() || rel.empty() || base::HasControlBytes(rel)) return {};
  fs::path p(rel);
  if (p.is_absolute() || rel.find("..") != std::string::npos) return {};
  fs::path absRoot = absClean(root);
  fs::path joined = base::Clean(absRoot / p);
  if (!isWithin(absRoot, joined.string()) || !insideResolved(absRoot, joined)) return {};
  return joined.string();
}

}  // namespace velmora::galleries
