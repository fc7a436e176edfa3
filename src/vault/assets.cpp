/*
 * Finds the file behind an embed or link and picks its answer headers by extension. FindAsset
 * tries literal candidates in order, the note's own folder first, and consults the link index only
 * when none of them is a regular file. AssetHeadersFor looks at the name alone and never touches
 * the disk.
 */
#include "vault/assets.h"

#include <sys/stat.h>

#include <map>

#include "base/strings.h"
#include "netutil/url.h"
#include "vault/links.h"
#include "vault/paths.h"
#include "vault/warm_index.h"

namespace velmora::vault {

namespace fs = std::filesystem;

namespace {

// Regular files only: a symbolic link in the vault is never served.
bool servable(const fs::path& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

std::optional<fs::path> FindAsset(const VaultEnv& env, const std::string& pathIn, const std::string& fromIn) {
  auto rootR = ActiveVaultDir(env);
  if (!rootR) return std::nullopt;
  const std::string& root = *rootR;
  std::string path(base::TrimSpace(pathIn)), from(base::TrimSpace(fromIn));
  if (path.empty()) return std::nullopt;
  std::string decoded(base::TrimSpace(base::ReplaceAll(path, "\\", "/")));
  // A failed or empty decoding leaves the text as it was, so a name that is not valid
  // percent-encoding is still looked up.
  if (std::string d; netutil::PathUnescape(decoded, &d) && !d.empty()) decoded = d;
  if (decoded.starts_with("./")) decoded = decoded.substr(2);
  std::vector<std::string> cands;
  std::string fromSlashed = base::ReplaceAll(from, "\\", "/");
  // From "a/b.md" and "img.png" the joined text is "a/img.png". A note in the root has no slash
  // and adds nothing, since the plain path below covers it.
  if (size_t s = fromSlashed.rfind('/'); s != std::string::npos) {
    std::string folder = fromSlashed.substr(0, s);
    if (!folder.empty() && folder != "." && folder != "/") cands.push_back(CleanFromRoot(folder + "/" + decoded));
  }
  cands.push_back(decoded);
  // The undecoded spelling comes last, for a file whose real name holds a sequence such as "%20".
  if (path != decoded) cands.push_back(path);
  for (const auto& c : cands) {
    auto r = ResolveAnyFile(root, c);
    if (r && servable(r->abs)) return r->abs;
  }
  // The index gets the text as written plus the note's path; its answer still has to pass
  // ResolveAnyFile and servable.
  Resolution res = WarmIndex::Of(root).Index().Resolve(path, from);
  auto r = ResolveAnyFile(root, res.found ? res.path : decoded);
  if (r && servable(r->abs)) return r->abs;
  return std::nullopt;
}

AssetHeaders AssetHeadersFor(const std::string& name) {
  static const std::map<std::string, std::string> types = {
      {"aac", "audio/aac"},   {"m4a", "audio/mp4"},       {"mp3", "audio/mpeg"},        {"wav", "audio/wav"},
      {"ogg", "audio/ogg"},   {"opus", "audio/opus"},     {"flac", "audio/flac"},       {"mp4", "video/mp4"},
      {"m4v", "video/mp4"},   {"webm", "video/webm"},     {"ogv", "video/ogg"},         {"mov", "video/quicktime"},
      {"mkv", "video/x-matroska"}, {"webp", "image/webp"}, {"avif", "image/avif"},      {"pdf", "application/pdf"},
      {"svg", "image/svg+xml"}};
  std::string ext = LowerExt(name);
  AssetHeaders h;
  if (auto it = types.find(ext); it != types.end()) h.contentType = it->second;
  // Markup that a browser may run as a document gets the flag. "svg" has both a type and the flag,
  // "html" the flag with an empty type.
  for (const char* a : {"svg", "htm", "html", "mht", "mhtml", "svgz", "xml", "xsl", "xhtml"})
    if (ext == a) h.sandbox = true;
  return h;
}

}  // namespace velmora::vault
