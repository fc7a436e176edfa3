// Update checks and updates: the built-in skill from the maker's web site, skills installed from
// links from their links.
#pragma once

#include <string>

#include "base/json_codec.h"

namespace velmora::skills {

struct UpdateCheckResult {
  std::string id;
  std::string name;
  bool builtin = false;
  std::string version;
  std::string latestVersion;
  bool updateAvailable = false;
  bool updatable = false;
  std::string error;
  // The check could not run because this build names no address to check against (error says
  // so); not a failure of the skill or the network.
  bool notConfigured = false;
};
const base::FieldTable<UpdateCheckResult>& JsonTable(const UpdateCheckResult*);

// Where the built-in skill's files are published (build configuration; empty: not configured,
// checks fail at once).
struct BuiltinMirror {
  std::string skillURL;
  std::string versionURL;
};

}  // namespace velmora::skills
