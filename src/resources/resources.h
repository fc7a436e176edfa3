// The reference pack: drawing styles, layouts, theme colours, tones and assets, with the model
// capability profiles, the legacy style-number table, similar-style lists and prompt rules.
//
// A pack directory holds a reference folder (references/ or the agent-skill form
// skills/velmora-style-prompter/references/) with styles.json and optional siblings; Load reads
// it into an immutable Pack. One process-wide current pack sits behind a reader-writer lock;
// readers copy the pointer and keep using what they got even after a newer pack replaces it.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/embedfs.h"
#include "base/error.h"
#include "base/json.h"

namespace velmora::resources {

using base::Json;

// One drawing style. JSON keys are those of the pack files and of every API answer.
struct Style {
  std::string Number;          // "number": the style code (FA-002), its identity
  std::string Group;           // "group": "FA  中文组名 / English group"
  std::string GroupCode;       // "groupCode", derived at load
  std::string GroupZh;         // "groupZh", derived at load
  std::string GroupEn;         // "groupEn", derived at load
  std::string Reference;       // "reference"
  std::string GenerationName;  // "generation_name"
  std::string Traits;          // "traits"
  std::string Image;           // "image"
  std::vector<std::string> Images;  // "images", omitted when empty
  std::string RemoteImageURL;  // "remoteImageUrl", omitted when empty
  std::string Grid;            // "grid", omitted when empty
  std::string Source;          // "source": official, mine or a community source
  std::string Author;          // the rest are omitted when empty / zero / false
  std::string AuthorName;
  std::string License;
  std::string NameZh;
  std::string Description;
  std::string TraitsEn;
  std::vector<std::string> Tags;
  int64_t UnlockCost = 0;
  bool Unlocked = false;
  bool IsMine = false;
  bool PromptHidden = false;
  std::string PersonalResourceID;
  bool SiteModelOnly = false;

  Json ToJson() const;
  static base::Result<Style> FromJson(const Json& j);
};

// One layout (picture type) with its bilingual prompt text.
struct Layout {
  std::string ID;        // "id", upper-cased at load
  std::string Category;  // "category"
  std::string Name;      // "name" (Chinese)
  std::string NameEn;    // "name_en"
  std::string Image;     // "image"
  std::vector<std::string> Images;  // "images", omitted when empty
  std::string RemoteImageURL;       // "remoteImageUrl", omitted when empty
  std::string PromptFile;           // "prompt_file", omitted when empty
  std::vector<std::string> Keywords;  // "keywords", always written
  std::string PromptZh;  // "prompt_zh"
  std::string PromptEn;  // "prompt_en"
  std::string Description;
  std::string Author;
  std::string AuthorName;
  std::string License;
  std::string Source;  // "source"
  int64_t UnlockCost = 0;
  bool Unlocked = false;
  bool IsMine = false;
  bool PromptHidden = false;
  std::string PersonalResourceID;
  bool SiteModelOnly = false;

  Json ToJson() const;
  static base::Result<Layout> FromJson(const Json& j);
};

struct Color {
  std::string ID, Category, CategoryZh, CategoryEn, NameZh, NameEn, QuoteZh, QuoteEn, Image,
      PromptZh, PromptEn, Hex;

  Json ToJson() const;
  static base::Result<Color> FromJson(const Json& j);
};

struct Tone {
  std::string ID, NameZh, NameEn, Category, CategoryZh, CategoryEn, DescZh, DescEn, Image;

  Json ToJson() const;
  static base::Result<Tone> FromJson(const Json& j);
};

// A character, prop or scene picture; Kind comes from the file it was read from.
struct Asset {
  std::string ID, Kind, Name, NameEn, Image, Layout;
  std::vector<std::string> Tags;

  Json ToJson() const;
  static base::Result<Asset> FromJson(const Json& j);
};

struct Group {
  std::string Code, Zh, En;
  int64_t Count = 0;

  Json ToJson() const;
};

struct CapabilityProfile {
  std::string NameActivation;    // "name_activation"
  std::string TraitsActivation;  // "traits_activation"
  std::string Note;              // "note"
  // "styles": style number -> overrides of the profile values for that style.
  std::map<std::string, std::map<std::string, std::string>> Styles;
};

// model_capabilities.json.
struct Capabilities {
  Json Default = Json::object();  // "default": arbitrary values, the fallback profile
  std::map<std::string, CapabilityProfile> Models;  // "models"

  static base::Result<Capabilities> FromJson(const Json& j);
};

// The version record of version.json and of a pack's manifest.json, and the built-in marker
// builtin_version.json, which also names the content of the built-in files it was written from.
struct BuiltinMeta {
  std::string Version;        // "version"
  std::string ContentSha256;  // "contentSha256", marker only; omitted when empty

  Json ToJson() const;
  // A value that is neither an object nor null is "version file is not an object".
  static base::Result<BuiltinMeta> FromJson(const Json& j);
};

// A loaded pack. Not changed after Load returns; WithCustom makes new values.
class Pack {
 public:
  std::string Dir;        // the pack root given to Load
  std::string ImageRoot;  // where pack-relative images/... paths resolve
  std::string Version;
  std::vector<resources::Style> Styles;    // file order
  std::vector<resources::Layout> Layouts;  // file order
  std::vector<resources::Color> Colors;    // file order
  std::vector<resources::Tone> Tones;      // file order
  std::vector<resources::Asset> Assets;    // characters, props, scenes; sorted by id
  resources::Capabilities Capabilities;
  std::map<std::string, std::string> Aliases;  // legacy style number -> current number
  std::map<std::string, std::vector<std::string>> Similar;  // number -> similar numbers, best first
  std::string Rules;  // raw bytes of prompt_rules.json, or empty
  std::vector<resources::Group> Groups;  // sorted by code

  // Lookups give copies; a miss gives nullopt.
  std::optional<resources::Style> Style(std::string_view ref) const;
  std::string CanonicalStyle(std::string_view ref) const;
  std::optional<resources::Layout> Layout(std::string_view id) const;
  std::optional<resources::Color> Color(std::string_view id) const;
  std::optional<resources::Tone> Tone(std::string_view id) const;
  // The file behind a pack-relative images/... path, when it exists and is not a folder.
  std::optional<std::string> ImagePath(std::string_view p) const;
  std::vector<resources::Style> SimilarStyles(std::string_view ref, int n) const;
  std::vector<resources::Style> SearchStyles(std::string_view text, int n) const;
  // A copy with the user's own styles and layouts appended (later codes win in lookups).
  std::shared_ptr<const Pack> WithCustom(const std::vector<resources::Style>& styles,
                                         const std::vector<resources::Layout>& layouts) const;

  // Rebuilds the lookup indexes. Only for a pack no other thread sees yet (Load, WithCustom,
  // and code that assembles a pack by hand, such as tests).
  void reindex();

 private:
  const resources::Style* findStyle(std::string_view ref) const;
  std::vector<resources::Style> rankByText(std::string_view text, int n, std::string_view exclude) const;

  void reindexMaps();

  std::unordered_map<std::string, size_t> styleIdx_, layoutIdx_, colorIdx_, toneIdx_;
  // Character pairs of each style's ranking text, computed on first use and shared with the
  // WithCustom copies (whose leading styles are the same records).
  struct GramChunk;
  std::vector<std::shared_ptr<GramChunk>> gramChunks_;
};

using PackPtr = std::shared_ptr<const Pack>;

// Reads a pack directory. Fails only when no reference folder exists or styles.json cannot be
// read or decoded.
base::Result<PackPtr> Load(const std::string& dir);
// The first non-empty candidate with a reference folder; else "no resource pack found".
base::Result<std::string> Locate(const std::vector<std::string>& candidates);

// The current pack (nullptr until the first SetCurrent).
PackPtr Current();
void SetCurrent(PackPtr p);

// The built-in copy carried in the executable: its version and the hash of its files (paths and
// bytes), which tells two builds of one version apart.
std::string BuiltinVersion();
std::string BuiltinContentSha256();
bool HasBuiltinMarker(const std::string& dir);
base::Status EnsureBuiltin(const std::string& dir);

// The default style for planning and catalog fallbacks: FA-002, FA-006 or FA-018 when the pack
// has one, else its first style, else a bare FA-002.
resources::Style defaultPackStyle(const Pack* p);

// Internals exposed for tests.
namespace detail {
std::string normImage(std::string_view p);
base::Result<std::string> refDir(const std::string& dir);
std::map<std::string, std::vector<std::string>> parseSimilarity(std::string_view data);
std::pair<std::string, std::string> splitLangs(std::string_view text);
bool isLegacyDateManifest(const std::string& path);
// Reads a version file (BuiltinMeta) from disk.
base::Result<BuiltinMeta> readVersionFile(const std::string& path);
// EnsureBuiltin with the built-in tree and its version given.
base::Status ensureBuiltin(const std::string& dir, const base::EmbeddedFS& tree, const std::string& version);
std::string contentSha256(const base::EmbeddedFS& tree);
int compareBuiltinSemver(std::string_view a, std::string_view b);
std::string pad3(std::string_view digits);
// Character pairs of a text, each packed as (first << 32 | second), sorted and unique.
std::vector<uint64_t> grams(std::string_view text);
}  // namespace detail

}  // namespace velmora::resources
