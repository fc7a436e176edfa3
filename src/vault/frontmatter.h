// Front matter: the line grammar of a note's property block (texts and flat lists of texts, no
// YAML library), lossless patching of single properties, the cover picture, and the table view
// over the notes of a vault folder.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/json_codec.h"
#include "vault/roots.h"

namespace velmora::vault {

// Values are JSON strings or arrays of strings.
using Properties = std::map<std::string, base::Json>;

struct Frontmatter {
  Properties props;
  std::string body;
};
Frontmatter ParseFrontmatter(const std::string& text);
std::string FormatScalar(const std::string& s);
std::string FormatKeyLine(const std::string& key, const base::Json& value);
// Sets and removes keys; every line not touched stays byte for byte.
std::string PatchFrontmatter(const std::string& text, const std::map<std::string, base::Json>& set,
                             const std::vector<std::string>& remove);
std::string FirstCoverImage(const Properties& props, const std::string& body);
base::Json PropertiesJson(const Properties& p);

base::Result<base::Json> Table(const VaultEnv& env, const std::string& dir, bool recursive);

struct FrontmatterPatch {
  std::string path;
  std::map<std::string, base::Json> set;
  std::vector<std::string> remove;
};
const base::FieldTable<FrontmatterPatch>& JsonTable(const FrontmatterPatch*);
base::Result<base::Json> PatchNoteFrontmatter(const VaultEnv& env, const FrontmatterPatch& req);

}  // namespace velmora::vault
