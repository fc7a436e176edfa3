// Every way a community plugin reaches the plugins folder: one free-form source text typed by the
// user (Install), npm packages (read from the registry's metadata and its dist.tarball; npm itself
// is never run), git repositories (the git program, through platform::Run with argv only; GitHub
// snapshots when there is no git), zip and tar.gz links, and market versions. Each ends in the
// commit of unpack.h and leaves the plugin switched off; the caller decides about enabling.
//
//     plugins::Installer inst(runtimeDir, sources);
//     auto c = inst.Install(ctx, "npm:@scope/pkg@beta");   // c->id, c->install
#pragma once

#include <map>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json_codec.h"
#include "plugins/community.h"
#include "plugins/install_records.h"
#include "plugins/install_sources.h"

namespace velmora::plugins {

// Where one market version installs from.
struct MarketSourceSpec {
  std::string type;  // "git" or "npm"
  std::string registry, url, commit, directory;
};
struct MarketVersion {
  std::string version;
  int64_t publishTimestamp = 0;
  MarketSourceSpec source;
  base::Json engines;
};
const base::FieldTable<MarketSourceSpec>& JsonTable(const MarketSourceSpec*);
const base::FieldTable<MarketVersion>& JsonTable(const MarketVersion*);

class Installer {
 public:
  Installer(std::string pluginsDir, InstallSources sources)
      : dir_(std::move(pluginsDir)), src_(std::move(sources)) {}
  const std::string& Dir() const { return dir_; }
  const InstallSources& Sources() const { return src_; }

  // link:<folder>, a quoted or bare existing folder, npm:<name>[@version], owner/repo or a GitHub
  // address, .tgz/.tar.gz and .zip links, .git and code-host links, any other https link (zip).
  base::Result<Community> Install(const base::Context& ctx, const std::string& text) const;
  base::Result<Community> InstallNPM(const base::Context& ctx, const std::string& package, const std::string& version,
                                     const std::string& registry, const std::string& source) const;
  base::Result<Community> InstallGit(const base::Context& ctx, const std::string& repoUrl, const std::string& ref,
                                     const std::string& subdir, const std::string& source) const;
  // The zip goes to a hidden file as it arrives (its directory sits at its end), then is unpacked.
  base::Result<Community> InstallZipURL(const base::Context& ctx, const std::string& url, const std::string& subdir,
                                        const std::string& source) const;
  // The tar.gz is unpacked as it arrives, never held whole; the 10-minute limit covers both.
  base::Result<Community> InstallTarGzURL(const base::Context& ctx, const std::string& url, const std::string& subdir,
                                          const std::string& source) const;
  // "market:<name>@<version> (<marketUrl>)"; writes a "market" record.
  base::Result<Community> InstallFromMarketVersion(const base::Context& ctx, const std::string& name,
                                                   const MarketVersion& v, const std::string& marketUrl) const;

  // The tarball link of package@version from the first registry that names a valid one.
  base::Result<std::string> ResolveNPMTarballURL(const base::Context& ctx, const std::string& package,
                                                 const std::string& version, const std::string& registry) const;

 private:
  base::Result<Community> viaGitCLI(const base::Context& ctx, const std::string& repoUrl, const std::string& ref,
                                    const std::string& subdir, const std::string& source) const;
  // Downloads url into a hidden file in the plugins folder (at most maxBytes) and returns its path.
  base::Result<std::string> downloadToFile(const base::Context& ctx, const std::string& url, std::string_view prefix,
                                           const std::string& failPrefix, int64_t maxBytes,
                                           const std::string& tooLarge) const;
  Community withRecord(Community c, const InstallMeta& m) const;

  std::string dir_;
  InstallSources src_;
  std::string marketName_;  // set while a market item installs: the package must be that item
};

}  // namespace velmora::plugins
