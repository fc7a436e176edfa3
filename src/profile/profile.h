// The personal profile folder: the user's own library (styles and layouts with their bilingual
// prompts), saved recipes, per-account synchronisation states, and two files other tools write
// (config.json pointing at an outside asset library, cloud_auth.json of the skill sign-in).
//
// Nothing is cached; every call reads the files anew. Read-modify-write of one file is
// serialised within the process by a lock per file path; each write is atomic.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace velmora::profile {

using base::Json;

struct PersonalResource {
  std::string ID;        // id
  std::string Kind;      // kind
  std::string Name;      // name
  std::string PromptZh;  // prompt_zh
  std::string PromptEn;  // prompt_en
  std::string License;   // license
  std::string Version;   // version (default 1.0.0 when written)
  std::string Section;   // section (default owned when written)
  Json Origin;           // origin: any value; null when empty
  std::vector<std::string> Examples;  // examples, omitted when empty
  std::string SHA256;     // sha256, omitted when empty
  std::string Path;       // path, omitted when empty
  std::string CreatedAt;  // created_at, omitted when empty
  std::string UpdatedAt;  // updated_at, omitted when empty
  std::map<std::string, Json> Extra;  // every other key, kept as it was

  // One object, keys sorted; a field's key wins over an Extra key of the same name.
  Json ToJson() const;
  static base::Result<PersonalResource> FromJson(const Json& j);
};

struct RecipeRemote {
  std::string ID;                // id
  int64_t Revision = 0;          // revision
  std::string InputFingerprint;  // inputFingerprint, omitted when empty
};

struct Recipe {
  int64_t SchemaVersion = 0;
  std::string ID;
  std::string Name;
  std::string Kind;
  std::vector<std::string> StyleIDs;
  std::string LayoutID;
  std::vector<std::string> Colors;
  std::vector<std::string> Tones;
  std::vector<std::string> Moods;
  std::string Whitespace;
  std::string Ratio;
  std::string Mode;
  std::string Subject;
  std::vector<std::string> References;
  std::string Prompt;
  bool PromptCustomized = false;
  std::string Model;   // omitted when empty
  std::string Notes;   // omitted when empty
  std::optional<RecipeRemote> Remote;  // omitted when absent
  std::string SyncStatus;  // omitted when empty
  bool Builtin = false;    // omitted when false
  std::string CreatedAt;
  std::string UpdatedAt;

  Json ToJson() const;
  static base::Result<Recipe> FromJson(const Json& j);
};

struct SyncResource {
  std::string UID;   // uid
  std::string Code;  // code
  int64_t Revision = 0;
};

struct SyncState {
  Json Assets = Json::object();   // arbitrary values
  Json Cursors = Json::object();  // paging cursors of the service
  std::map<std::string, SyncResource> Resources;

  Json ToJson() const;
};

struct TukuAsset {
  std::string ID, Kind, Name, NameEn, Image, FilePath, CreatedAt, UpdatedAt;

  Json ToJson() const;
};

// VELMORA_PROFILE_HOME, else <data root>/profile when VELMORA_HOME is set, else
// ~/.velmora-style, else <data root>/profile. Not created.
std::string Home();
std::string LibraryPath();

// Entries and the other top-level keys (schema_version always present).
base::Result<std::pair<std::vector<PersonalResource>, Json>> ReadLibrary();
base::Status UpsertLibrary(PersonalResource entry);
base::Status DeleteLibrary(const std::string& id);

std::string SyncStatePath(const std::string& account);
SyncState ReadSyncState(const std::string& account);
base::Status WriteSyncState(const std::string& account, const SyncState& state);

std::string RecipesDir();
base::Result<std::vector<Recipe>> ListRecipes();
// Fills the defaults into the caller's record and writes it.
base::Status SaveRecipe(Recipe& r);
base::Status DeleteRecipe(const std::string& id);

std::string TukuDir();
std::vector<TukuAsset> ListTukuAssets();
// The user name of the skill's sign-in, and whether both a token and a name are there.
std::pair<std::string, bool> SkillAuthDetected();

}  // namespace velmora::profile
