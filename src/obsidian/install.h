// Bringing plugins into the store from outside: the repository parser, the curated picks of the
// community catalogue, and the addresses of release files (install.cpp; the installers
// themselves are Manager methods declared in store.h).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "obsidian/records.h"

namespace velmora::obsidian {

// "owner/repo" from what a user pastes: owner/repo, a repository web address (with or without
// "www.", ".git", "/releases[/tag/x]", "/tree/...", "/blob/...", "?..." or "#...").
base::Result<std::string> ParseGitHubRepo(std::string_view text);

struct CuratedPick {
  std::string id, repo, name, author, tag, summary;
  int order = 0;
};
const std::vector<CuratedPick>& curatedPicks();
// The rank of an item among the picks (by id, else by repo; any case), 999 when none.
int curatedOrder(const CatalogItem& item);
CatalogItem pickItem(const CuratedPick& p);

// Only https, or http from an exact loopback host: code and indexes never come in clear text
// over the network.
bool codeAddressAllowed(std::string_view url);

}  // namespace velmora::obsidian
