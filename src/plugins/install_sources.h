// Where plugin code may come from, and the one place that decides it: the outside endpoints
// (npm registries, the code hosts), the HTTP client and git program the installers use, and the
// address rules every installer and lookup applies before it fetches or runs anything.
//
// Code arrives over https, or over plain http only from an exact loopback host (a local npm
// registry or market): the address is parsed, so "http://127.0.0.1.evil.example" is not loopback.
// No value from outside ever reaches git as an option: values beginning with "-" are refused,
// "--end-of-options" separates the rest, and only the allowed protocols may be used.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "netutil/http.h"

namespace velmora::plugins {

struct InstallSources {
  // npm registries asked in turn when an install names none (mirror first).
  std::vector<std::string> npmRegistries = {"https://registry.npmmirror.com", "https://registry.npmjs.org"};
  std::string githubHost = "github.com";
  std::string giteeHost = "gitee.com";
  std::string gitlabHost = "gitlab.com";
  std::string githubTarballBase = "https://codeload.github.com";  // /owner/repo/tar.gz/<ref>
  std::string githubAPIBase = "https://api.github.com";
  // The git program; empty means "no git on this machine".
  std::string git = "git";
  // Transports git may use (https; tests add "file" for local bare repositories).
  std::vector<std::string> gitProtocols = {"https"};
  // Client for every download (guarded). Empty: a guarded client that admits public addresses
  // and loopback.
  std::shared_ptr<netutil::Client> http;
  // Name lookups for the addresses handed to git (empty: the system resolver). Tests inject one.
  netutil::Resolver resolver;

  const std::shared_ptr<netutil::Client>& client() const;
  // The git program found on the search path (or as given with a "/"), nullopt when none.
  std::optional<std::string> gitProgram() const;
};

// https://…, or http:// whose parsed host is exactly 127.0.0.1 or localhost.
bool CodeAddressAllowed(std::string_view url);
// The raw text begins with "https://", "http://127.0.0.1" or "http://localhost" and the parsed
// address passes CodeAddressAllowed.
bool LinkAllowed(std::string_view url);

// owner/repo forms on GitHub: "owner/repo", optionally with "https://<host>/" before it and
// ".git" and "/" after it (shortForm allows the bare form). Returns {owner, repo}.
std::optional<std::pair<std::string, std::string>> MatchGitHubRepo(std::string_view text, const std::string& host,
                                                                    bool allowBare);

// A value handed to git (address, ref, subfolder) that cannot be read as an option and uses an
// allowed transport (addresses only); an error otherwise.
base::Status CheckGitValue(std::string_view value, std::string_view what);
base::Status CheckGitAddress(const InstallSources& src, std::string_view url);
// The "-c" options that pin git to the allowed protocols, never prompt and never create links.
std::vector<std::string> GitSafetyArgs(const InstallSources& src);
// The guard of every other download, for an address git will connect to: CheckGitAddress, then
// the host resolved and every address checked (loopback only when the host is written as
// 127.0.0.1, localhost or [::1], as for local registries; private, link-local, metadata and
// numeric aliases never). Returns the "-c" options that make git connect to the address that was
// checked and follow no redirect (one it followed would not be checked). A transport other than
// https that the sources allow (file, for tests) is not a network address and gets no options.
base::Result<std::vector<std::string>> GuardGitAddress(const base::Context& ctx, const InstallSources& src,
                                                       std::string_view url);

// "velmora-client", sent on every request for plugins, markets and installs.
inline constexpr std::string_view kUserAgent = "velmora-client";

// GET url; a status other than 200 fails with "HTTP %d". The body is cut at limit bytes.
base::Result<std::string> DownloadBytes(const base::Context& ctx, const InstallSources& src, const std::string& url,
                                        int64_t limit, base::Duration timeout);

}  // namespace velmora::plugins
