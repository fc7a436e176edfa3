// Install records: where each installed plugin came from, kept in its folder as .install.json
// (two-space JSON, no trailing newline) beside .source (the source text). A folder with only
// .source has its record derived from that text; a linked folder (.link) reads as "local".
//
// Also the comparisons the update checks use (versions, commits) and the two origin lookups
// (latest npm version, head commit of a git repository).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json_codec.h"
#include "plugins/install_sources.h"

namespace velmora::plugins {

struct InstallMeta {
  std::string type;  // "market", "npm", "git", "url", "local"
  std::string source, marketUrl, marketSource, package, registry, repoUrl, subdir, commit;
  int64_t installedAt = 0;
  int64_t updatedAt = 0;
  std::string updatedFrom, updatedTo;
};
const base::FieldTable<InstallMeta>& JsonTable(const InstallMeta*);

// The record of a plugin folder (see the header comment); nullopt when there is none.
std::optional<InstallMeta> ReadInstallMeta(const std::string& folder, const InstallSources& src = {});
// The record derived from a source text alone.
std::optional<InstallMeta> DeriveInstallMeta(std::string_view source, const InstallSources& src = {});
// Writes .install.json (installedAt = now when zero) and .source when the record has a source.
base::Status WriteInstallMeta(const std::string& folder, const InstallMeta& meta);
// The same for <pluginsDir>/<id>, after checking the id and that the folder exists.
base::Status SaveInstallMeta(const std::string& pluginsDir, const std::string& id, const InstallMeta& meta);

struct Semver {
  int64_t major = 0, minor = 0, patch = 0;
  std::string prerelease;
  bool ok = false;
};
// "v1.2.3", "1.2.3-beta.1", "1.2.3+build"; two- or four-part versions do not parse.
Semver ParseSemver(std::string_view text);
// Whether a is newer than b (false when either does not parse).
bool NewerVersion(std::string_view a, std::string_view b);
// Case-insensitive; an abbreviated hash matches its full form; an empty side never matches.
bool SameCommit(std::string_view a, std::string_view b);
// The first 7 characters of the trimmed text.
std::string ShortCommit(std::string_view commit);

// The "latest" dist-tag of a package, asking the given registry or the default ones in turn.
base::Result<std::string> ResolveNPMLatestVersion(const base::Context& ctx, const InstallSources& src,
                                                  const std::string& package, const std::string& registry);
// The commit of the repository's HEAD: git ls-remote, else GitHub's API for GitHub addresses.
base::Result<std::string> ResolveGitHeadCommit(const base::Context& ctx, const InstallSources& src,
                                               const std::string& repoUrl);

// Runs git with the safety options (install_sources.h) in dir; the combined output on success,
// else "<args>: <error> (<last bytes of output>)".
// `config` ("-c" options, as GuardGitAddress returns) goes before the command.
base::Result<std::string> RunGit(const base::Context& ctx, const InstallSources& src, const std::string& dir,
                                 const std::vector<std::string>& args, size_t tailBytes = 260,
                                 const std::vector<std::string>& config = {});

}  // namespace velmora::plugins
