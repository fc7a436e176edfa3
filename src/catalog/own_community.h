// The user's own published community codes: a style or layout the user published gets a
// community code of the service's own, while the local copy keeps its local code. These maps
// lead from the community code back to the local one, so that generation and browsing use the
// user's resource (with its prompt) rather than the protected community entry.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "catalog/community.h"

namespace velmora::store {
class DB;
}

namespace velmora::catalog {

struct OwnAliases {
  std::map<std::string, std::string> styles;   // community code (trimmed, upper) -> local code
  std::map<std::string, std::string> layouts;

  // Kind exactly "layout" reads the layout map, anything else the style map.
  std::optional<std::string> lookup(std::string_view kind, std::string_view code) const;
};

// The stored publication record of a personal-resource document (its raw data), when there is
// one with more than two bytes.
std::optional<std::string> publishedState(store::DB* db, std::string_view docID);

// The alias maps for a catalog; without a store both are empty.
OwnAliases ownCommunityAliases(store::DB* db, const CommunitySnapshot& snap);
// The same for a shared catalog copy, kept until the store's documents or the copy change (the
// style list asks on every request; the answer only moves when one of those does).
std::shared_ptr<const OwnAliases> ownCommunityAliases(store::DB* db, const CatalogView& view);

// A community code the user published becomes the user's local code; anything else comes back
// unchanged. Never fails.
std::string resolveOwnCode(const CatalogEnv& env, const base::Context& ctx, std::string_view kind,
                           const std::string& code);

}  // namespace velmora::catalog
