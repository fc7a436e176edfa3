// Discovery of the skills that agent tools keep in their own folders under the user's home.
// Read only: neither the tools' folders nor the skill store change.
#pragma once

#include <string>
#include <vector>

#include "base/json_codec.h"

namespace velmora::skills {

class Manager;

struct HarnessSpec {
  std::string id, name;
  std::vector<std::string> probeDirs, skillsDirs, pluginGlob;
};

struct DiscoveredSkill {
  std::string id, name, description, version, dir, clientId, clientName;
  bool installed = false;
  std::string installedId;
};
const base::FieldTable<DiscoveredSkill>& JsonTable(const DiscoveredSkill*);

struct DiscoveredClient {
  std::string id, name;
  bool detected = true;
  std::vector<std::string> skillsDirs;
  int skillCount = 0;
  std::vector<DiscoveredSkill> skills;
};
const base::FieldTable<DiscoveredClient>& JsonTable(const DiscoveredClient*);

struct DiscoveryResult {
  std::vector<DiscoveredClient> clients;
  int totalClients = 0;
  int totalSkills = 0;
};
const base::FieldTable<DiscoveryResult>& JsonTable(const DiscoveryResult*);

// The 17 agent tools for a home folder (their roots follow the tools' own folder variables).
std::vector<HarnessSpec> defaultHarnessSpecs(const std::string& home);

// The trimmed value of the variable when not blank, else def.
std::string envOr(const char* name, const std::string& def);

// Cleaned, links resolved when possible. Case is kept: Linux paths are case-sensitive.
std::string normPathKey(const std::string& path);

// home: blank = VELMORA_SKILL_DISCOVER_HOME, else the user's home. extraDir: a folder the user
// names (blank: none). Never fails.
DiscoveryResult DiscoverHarnessSkills(const Manager& m, const std::string& home, const std::string& extraDir);

}  // namespace velmora::skills
