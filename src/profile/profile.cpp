/*
 * Keeps one user's profile as JSON files under the folder that Home() names. Library calls follow
 * one path: take the lock of the file, read all of it into entries plus the remaining top-level
 * keys, change the entries in memory, and write both back together. Sync states and recipes use
 * one file per account or recipe, so each has its own lock. The record types convert through field
 * tables, and PersonalResource also carries keys it does not know so that a rewrite keeps them.
 * The files of other tools are only read here, and a problem in them yields an empty answer
 * instead of an error.
 */
#include "profile/profile.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <set>

#include "appdir/appdir.h"
#include "base/files.h"
#include "base/ids.h"
#include "base/json_codec.h"
#include "base/strings.h"

namespace velmora::profile {

namespace fs = std::filesystem;
using base::Result;
using base::Status;

namespace {

// The personal profile is the user's own library: private to them, and the previous file kept
// as "<name>.bak" like the settings.
constexpr base::AtomicWriteOptions kProfileWrite{.backup = true, .mode = 0600};

constexpr const char* kDefaultLicense = "个人与商业创作输出允许，原包不允许再次分发";

// One lock per file path: read-modify-write of the same file never overlaps in this process.
std::mutex& fileLock(const std::string& path) {
  // mapMu guards just the lookup, so a slow write to one file does not hold up work on another.
  // The returned reference outlives that guard because entries are never erased and each mutex
  // sits on the heap. Cleaning the path first lets two spellings of one file share a lock.
  static std::mutex mapMu;
  static std::map<std::string, std::unique_ptr<std::mutex>> locks;
  std::lock_guard g(mapMu);
  auto& m = locks[base::Clean(path).string()];
  if (!m) m = std::make_unique<std::mutex>();
  return *m;
}

// Local time in RFC 3339; with nanos, a fraction of up to nine digits (trailing zeros dropped).
std::string localRFC3339(bool nanos) {
  using namespace std::chrono;
  // One clock reading supplies both the seconds and the fraction; two readings could straddle a
  // second boundary and disagree.
  auto now = system_clock::now();
  std::time_t t = system_clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  if (nanos) {
    auto ns = duration_cast<nanoseconds>(now.time_since_epoch()).count() % 1000000000;
    if (ns < 0) ns += 1000000000;
    if (ns != 0) {
      // The zero padding carries the value: 5000000 ns becomes "005000000", trimmed to ".005",
      // where unpadded digits would read as ".5".
      std::string frac = fmt::format("{:09d}", ns);
      while (!frac.empty() && frac.back() == '0') frac.pop_back();
      out += "." + frac;
    }
  }
  // tm_gmtoff counts seconds east of UTC. The sign is taken off before dividing so that hours and
  // minutes stay positive: 19800 gives "+05:30" and -12600 gives "-03:30".
  long off = tm.tm_gmtoff;
  if (off == 0) return out + "Z";
  char sign = off < 0 ? '-' : '+';
  off = off < 0 ? -off : off;
  return out + fmt::format("{}{:02d}:{:02d}", sign, off / 3600, (off % 3600) / 60);
}

// Follows symbolic links, so a link is judged by its target. Anything that exists and is not a
// directory counts, and a failed lookup counts as no file.
bool isFile(const fs::path& p) {
  std::error_code ec;
  auto st = fs::status(p, ec);
  return !ec && fs::exists(st) && !fs::is_directory(st);
}

// True just when nothing is at the path. A dangling link is present, and a lookup refused for lack
// of permission gives another file type, so callers do not mistake an unreadable file for an
// absent one.
bool pathMissing(const fs::path& p) {
  std::error_code ec;
  auto st = fs::symlink_status(p, ec);
  return st.type() == fs::file_type::not_found;
}

// Fails alike for a file that cannot be read, text that is not JSON, and JSON whose top level is
// not an object. The callers treat all three as having no data.
Result<Json> readObject(const fs::path& p) {
  auto data = VTRY(base::ReadFile(p));
  Json j = VTRY(base::ParseJSON(data));
  if (!j.is_object()) return base::Fail(base::InvalidArgument("not a JSON object"));
  return j;
}

std::string encodeFile(const Json& j) { return base::MarshalIndent(j) + "\n"; }

// The id becomes a file name, so separators and dots are refused: "a/b", ".." and "v1.2" all fail.
// Emptiness is not tested here; SaveRecipe and DeleteRecipe check it first.
bool invalidRecipeID(const std::string& id) {
  return id.find_first_of("/\\.") != std::string::npos || base::HasControlBytes(id) ||
         id.find('\0') != std::string::npos;
}

// Must list the same keys as the PersonalResource field table. A key only in the table would be
// copied into Extra as well; a key only here would be neither decoded nor kept, and the next write
// would lose it.
const std::set<std::string>& resourceKeys() {
  static const std::set<std::string> k = {"id",     "kind",     "name", "prompt_zh", "prompt_en",  "license",   "version",
                                          "section", "origin",  "examples", "sha256", "path", "created_at", "updated_at"};
  return k;
}

// One bad entry fails the whole list, which stops a later rewrite from silently dropping it. Each
// earlier entry has been pushed by then, so out.size() is the index of the bad one: a fault in the
// third reports resources[2]. A null list reads as empty.
Result<std::vector<PersonalResource>> decodeEntries(const Json& arr) {
  std::vector<PersonalResource> out;
  if (arr.is_null()) return out;
  if (!arr.is_array()) return base::Fail(base::MismatchError("resources", base::JsonKind::kList, arr));
  for (const auto& e : arr) {
    auto item = PersonalResource::FromJson(e);
    if (!item) return base::Fail(base::MismatchUnder(fmt::format("resources[{}]", out.size()), item.error()));
    out.push_back(std::move(*item));
  }
  return out;
}

// The caller must hold the library lock, from before the read that produced these entries until
// this returns.
Status writeLibrary(const std::vector<PersonalResource>& entries, Json other) {
  const fs::path path = LibraryPath();
  std::error_code ec;
  // The profile folder itself is made with default permissions, while the library folder below it
  // is made separately with 0700. Both results are ignored, and a folder that already exists keeps
  // its mode.
  fs::create_directories(path.parent_path().parent_path(), ec);
  ::mkdir(path.parent_path().c_str(), 0700);
  if (!other.is_object()) other = Json::object();
  // Each write stamps version 1, whatever number was read.
  other["schema_version"] = 1;
  Json arr = Json::array();
  for (const auto& e : entries) arr.push_back(e.ToJson());
  other["resources"] = std::move(arr);
  VTRY(base::WriteFileAtomic(path, encodeFile(base::SortedKeys(other)), kProfileWrite));
  return base::Ok();
}

// Takes no lock itself: the mutex is not recursive, and the public callers already hold it. An
// absent file is an empty library, but an unreadable or malformed one is an error, so an upsert
// cannot replace a damaged library with a single entry.
Result<std::pair<std::vector<PersonalResource>, Json>> readLibraryLocked() {
  const fs::path path = LibraryPath();
  if (pathMissing(path)) {
    Json other = Json::object();
    other["schema_version"] = 1;
    return std::make_pair(std::vector<PersonalResource>{}, other);
  }
  auto data = VTRY(base::ReadFile(path));
  Json j = VTRY(base::ParseJSON(data));
  if (j.is_null()) j = Json::object();
  if (!j.is_object()) return base::Fail(base::MismatchError("", base::JsonKind::kObject, j));
  std::vector<PersonalResource> entries;
  if (auto it = j.find("resources"); it != j.end()) {
    entries = VTRY(decodeEntries(*it));
    // The list leaves the remaining keys once decoded, so the entries exist in one place.
    // writeLibrary puts it back, and other top-level keys pass through unchanged.
    j.erase(it);
  }
  if (!j.contains("schema_version")) j["schema_version"] = 1;
  return std::make_pair(std::move(entries), std::move(j));
}

}  // namespace

// ---- records ----

Json PersonalResource::ToJson() const {
  // Extra is laid down first so that the assignments below overwrite it, and the std::map supplies
  // the sorted order.
  std::map<std::string, Json> m(Extra.begin(), Extra.end());
  m["id"] = ID;
  m["kind"] = Kind;
  m["name"] = Name;
  m["prompt_zh"] = PromptZh;
  m["prompt_en"] = PromptEn;
  m["license"] = License;
  // The defaults go into the output only; the record itself keeps its empty strings.
  m["version"] = Version.empty() ? "1.0.0" : Version;
  m["section"] = Section.empty() ? "owned" : Section;
  m["origin"] = Origin;  // null when empty
  // An empty value erases the key instead of skipping it, otherwise an Extra entry of the same
  // name would show through.
  auto opt = [&](const char* k, const std::string& v) {
    if (v.empty()) m.erase(k);
    else m[k] = v;
  };
  if (Examples.empty()) m.erase("examples");
  else m["examples"] = Examples;
  opt("sha256", SHA256);
  opt("path", Path);
  opt("created_at", CreatedAt);
  opt("updated_at", UpdatedAt);
  Json j = Json::object();
  for (auto& [k, v] : m) j[k] = v;
  return j;
}

// Reads the known keys; ToJson writes them itself (defaults, sorted keys merged with Extra).
const base::FieldTable<PersonalResource>& JsonTable(const PersonalResource*) {
  using P = PersonalResource;
  // Built on first use and shared afterwards. The unnamed pointer parameter carries no data; its
  // type alone selects the overload.
  static const base::FieldTable<P> t("profile.PersonalResource", {
      base::Field("id", &P::ID), base::Field("kind", &P::Kind), base::Field("name", &P::Name),
      base::Field("prompt_zh", &P::PromptZh), base::Field("prompt_en", &P::PromptEn),
      base::Field("license", &P::License), base::Field("version", &P::Version), base::Field("section", &P::Section),
      base::Field("origin", &P::Origin), base::Field("examples", &P::Examples).OmitEmpty(),
      base::Field("sha256", &P::SHA256).OmitEmpty(), base::Field("path", &P::Path).OmitEmpty(),
      base::Field("created_at", &P::CreatedAt).OmitEmpty(), base::Field("updated_at", &P::UpdatedAt).OmitEmpty(),
  });
  return t;
}

// Null gives an empty record, not an error. Keys without a field go to Extra:
// {"id":"a","rating":5} yields ID "a" and Extra {"rating":5}, which ToJson writes out again.
Result<PersonalResource> PersonalResource::FromJson(const Json& j) {
  PersonalResource r;
  if (j.is_null()) return r;
  if (!j.is_object()) return base::Fail(base::MismatchError("", base::JsonKind::kObject, j));
  VTRY(base::DecodeJSON(j, r));
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (!resourceKeys().count(it.key())) r.Extra[it.key()] = it.value();
  }
  return r;
}

const base::FieldTable<RecipeRemote>& JsonTable(const RecipeRemote*) {
  static const base::FieldTable<RecipeRemote> t("profile.RecipeRemote", {
      base::Field("id", &RecipeRemote::ID),
      base::Field("revision", &RecipeRemote::Revision),
      base::Field("inputFingerprint", &RecipeRemote::InputFingerprint).OmitEmpty(),
  });
  return t;
}

namespace {

using R = Recipe;
// Recipe has no Extra map, so a key missing from this table does not survive a read followed by a
// save. A new field needs a line here as well as in the struct.
const base::FieldTable<R> kRecipe("profile.Recipe", {
    base::Field("schemaVersion", &R::SchemaVersion),
    base::Field("id", &R::ID),
    base::Field("name", &R::Name),
    base::Field("kind", &R::Kind),
    base::Field("styleIds", &R::StyleIDs),
    base::Field("layoutId", &R::LayoutID),
    base::Field("colors", &R::Colors),
    base::Field("tones", &R::Tones),
    base::Field("moods", &R::Moods),
    base::Field("whitespace", &R::Whitespace),
    base::Field("ratio", &R::Ratio),
    base::Field("mode", &R::Mode),
    base::Field("subject", &R::Subject),
    base::Field("references", &R::References),
    base::Field("prompt", &R::Prompt),
    base::Field("promptCustomized", &R::PromptCustomized),
    base::Field("model", &R::Model).OmitEmpty(),
    base::Field("notes", &R::Notes).OmitEmpty(),
    base::Field("remote", &R::Remote).OmitEmpty(),
    base::Field("syncStatus", &R::SyncStatus).OmitEmpty(),
    base::Field("builtin", &R::Builtin).OmitEmpty(),
    base::Field("createdAt", &R::CreatedAt),
    base::Field("updatedAt", &R::UpdatedAt),
});

}  // namespace

Json Recipe::ToJson() const { return kRecipe.Encode(*this); }

Result<Recipe> Recipe::FromJson(const Json& j) { return kRecipe.Parse(j); }

const base::FieldTable<SyncResource>& JsonTable(const SyncResource*) {
  static const base::FieldTable<SyncResource> t("profile.SyncResource", {
      base::Field("uid", &SyncResource::UID),
      base::Field("code", &SyncResource::Code),
      base::Field("revision", &SyncResource::Revision),
  });
  return t;
}

// The key spelling is mixed, with underscores in name_en and created_at but not in filePath, and
// must stay so for existing files and readers to match.
const base::FieldTable<TukuAsset>& JsonTable(const TukuAsset*) {
  static const base::FieldTable<TukuAsset> t("profile.TukuAsset", {
      base::Field("id", &TukuAsset::ID),
      base::Field("kind", &TukuAsset::Kind),
      base::Field("name", &TukuAsset::Name),
      base::Field("name_en", &TukuAsset::NameEn),
      base::Field("image", &TukuAsset::Image),
      base::Field("filePath", &TukuAsset::FilePath),
      base::Field("created_at", &TukuAsset::CreatedAt).OmitEmpty(),
      base::Field("updated_at", &TukuAsset::UpdatedAt).OmitEmpty(),
  });
  return t;
}

// All three keys are written as objects even when a member holds something else, because
// ReadSyncState ignores a section that is not an object.
Json SyncState::ToJson() const {
  Json j = Json::object();
  j["assets"] = Assets.is_object() ? base::SortedKeys(Assets, true) : Json::object();
  j["cursors"] = Cursors.is_object() ? base::SortedKeys(Cursors, true) : Json::object();
  Json res = Json::object();
  for (const auto& [k, v] : Resources) res[k] = base::EncodeJSON(v);
  j["resources"] = std::move(res);
  return j;
}

Json TukuAsset::ToJson() const { return base::EncodeJSON(*this); }

// ---- folder ----

std::string Home() {
  // A variable set to an empty string counts as unset. The environment is consulted on each call,
  // so a change moves every path derived from here at once.
  if (const char* v = std::getenv("VELMORA_PROFILE_HOME"); v && *v) return v;
  if (const char* v = std::getenv("VELMORA_HOME"); v && *v) return (fs::path(appdir::Root()) / "profile").string();
  if (std::string h = base::HomeDir(); !h.empty()) return (fs::path(h) / ".velmora-style").string();
  return (fs::path(appdir::Root()) / "profile").string();
}

std::string LibraryPath() { return (fs::path(Home()) / "personal-library" / "library.json").string(); }

Result<std::pair<std::vector<PersonalResource>, Json>> ReadLibrary() {
  std::lock_guard g(fileLock(LibraryPath()));
  return readLibraryLocked();
}

// Replaces the first entry with the same ID in its old position, or appends a new one. The checks
// run before the lock is taken, so a rejected entry touches no file.
Status UpsertLibrary(PersonalResource entry) {
  if (entry.ID.empty() || entry.Kind.empty() || base::TrimSpace(entry.Name).empty()) {
    return base::Fail(base::InvalidArgument("资源缺少必要字段"));
  }
  if (base::TrimSpace(entry.License).empty()) entry.License = kDefaultLicense;
  // Only these two kinds need both prompts; other kinds may leave them empty.
  if ((entry.Kind == "style" || entry.Kind == "layout") &&
      (base::TrimSpace(entry.PromptZh).empty() || base::TrimSpace(entry.PromptEn).empty())) {
    return base::Fail(base::InvalidArgument("画风与图型的中英文定义均不能为空"));
  }
  std::lock_guard g(fileLock(LibraryPath()));
  auto [entries, other] = VTRY(readLibraryLocked());
  // One reading serves both stamps, so a new entry without times gets equal created and updated
  // values.
  const std::string now = localRFC3339(true);
  // A time supplied by the caller is kept. To mark an edit as new, the caller must clear UpdatedAt
  // before passing in a record it has read.
  if (entry.UpdatedAt.empty()) entry.UpdatedAt = now;
  if (entry.Version.empty()) entry.Version = "1.0.0";
  if (entry.Section.empty()) entry.Section = "owned";
  auto it = std::find_if(entries.begin(), entries.end(), [&](const PersonalResource& e) { return e.ID == entry.ID; });
  if (it != entries.end()) {
    // The stored creation time survives a replacement that does not name one.
    if (entry.CreatedAt.empty()) entry.CreatedAt = it->CreatedAt;
    // Stored unknown keys are kept and the caller's values win: {a:1, b:2} updated with {b:3}
    // becomes {a:1, b:3}. Leaving a key out therefore does not remove it.
    if (!it->Extra.empty()) {
      auto merged = it->Extra;
      for (auto& [k, v] : entry.Extra) merged[k] = v;
      entry.Extra = std::move(merged);
    }
    *it = std::move(entry);
  } else {
    if (entry.CreatedAt.empty()) entry.CreatedAt = now;
    entries.push_back(std::move(entry));
  }
  return writeLibrary(entries, std::move(other));
}

// Removes every entry with this id, duplicates included. An unknown id still succeeds and still
// rewrites the file, creating it if it was absent.
Status DeleteLibrary(const std::string& id) {
  std::lock_guard g(fileLock(LibraryPath()));
  auto [entries, other] = VTRY(readLibraryLocked());
  std::vector<PersonalResource> kept;
  for (auto& e : entries) {
    if (e.ID != id) kept.push_back(std::move(e));
  }
  return writeLibrary(kept, std::move(other));
}

// ---- sync states ----

std::string SyncStatePath(const std::string& account) {
  // Trimming and lowering the case first makes " Demo " and "demo" share a file. The name uses the
  // first 16 hex digits of the hash, so the account text can hold characters a file name cannot.
  std::string key = base::ToLower(base::TrimSpace(account));
  std::string name = fmt::format("cloud-sync-{}.json", base::Sha256Hex(key).substr(0, 16));
  return (fs::path(Home()) / name).string();
}

// Has no error result: an empty account or an unusable file gives an empty state, and each section
// is taken over only if it is an object.
SyncState ReadSyncState(const std::string& account) {
  SyncState s;
  if (account.empty()) return s;
  const std::string path = SyncStatePath(account);
  std::lock_guard g(fileLock(path));
  auto j = readObject(path);
  if (!j) return s;
  if (auto it = j->find("assets"); it != j->end() && it->is_object()) s.Assets = *it;
  if (auto it = j->find("cursors"); it != j->end() && it->is_object()) s.Cursors = *it;
  if (auto it = j->find("resources"); it != j->end() && it->is_object()) {
    for (auto r = it->begin(); r != it->end(); ++r) {
      if (!r.value().is_object()) continue;
      // Decoding goes into a fresh record, stored only on success, so a bad resource is skipped
      // without leaving half-filled values behind.
      SyncResource sr;
      if (base::DecodeJSON(r.value(), sr)) s.Resources[r.key()] = sr;
    }
  }
  return s;
}

// Replaces the whole file, so the caller must pass the complete state and not just what changed.
// An empty account writes nothing and reports success.
Status WriteSyncState(const std::string& account, const SyncState& state) {
  if (account.empty()) return base::Ok();
  const std::string path = SyncStatePath(account);
  std::lock_guard g(fileLock(path));
  return base::WriteFileAtomic(path, encodeFile(state.ToJson()), kProfileWrite);
}

// ---- recipes ----

std::string RecipesDir() { return (fs::path(Home()) / "recipes").string(); }

Result<std::vector<Recipe>> ListRecipes() {
  std::vector<Recipe> out;
  const fs::path dir = RecipesDir();
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  // A folder that does not exist yet means no recipes; any other failure to open it is reported.
  if (ec) {
    if (pathMissing(dir)) return out;
    return base::Fail(base::Errorf("open {}: {}", dir.string(), ec.message()));
  }
  for (const auto& e : it) {
    std::error_code ec2;
    if (e.is_directory(ec2)) continue;
    const std::string name = e.path().filename().string();
    // The length test comes first because size() - 5 would wrap around for a shorter name and make
    // compare throw. Backup copies end in ".bak", so they are passed over here.
    if (name.size() < 5 || name.compare(name.size() - 5, 5, ".json") != 0) continue;
    // From here a file that cannot be read, parsed or decoded, or that has no id, is skipped, so
    // one damaged recipe does not hide the others.
    auto data = base::ReadFile(e.path());
    if (!data) continue;
    auto j = base::ParseJSON(*data);
    if (!j) continue;
    auto r = Recipe::FromJson(*j);
    if (!r || r->ID.empty()) continue;
    out.push_back(std::move(*r));
  }
  // Newest first, comparing the stamps as text, which follows time for stamps with the same
  // offset. Equal stamps keep the order the directory gave.
  std::stable_sort(out.begin(), out.end(), [](const Recipe& a, const Recipe& b) { return a.UpdatedAt > b.UpdatedAt; });
  return out;
}

Status SaveRecipe(Recipe& r) {
  if (r.ID.empty()) return base::Fail(base::InvalidArgument("配方缺少 id"));
  if (invalidRecipeID(r.ID)) return base::Fail(base::InvalidArgument("配方 id 无效"));
  // Zero stands for unset, as do the empty strings below. The caller's record is changed directly,
  // so it keeps these defaults and times even if the write then fails.
  if (r.SchemaVersion == 0) r.SchemaVersion = 1;
  if (r.Kind.empty()) r.Kind = "single";
  if (r.Mode.empty()) r.Mode = "graphic-text";
  if (r.Ratio.empty()) r.Ratio = "3:4";
  const std::string now = localRFC3339(false);
  if (r.CreatedAt.empty()) r.CreatedAt = now;
  // Unlike UpsertLibrary, this overwrites any time the caller supplied; only CreatedAt is
  // preserved.
  r.UpdatedAt = now;
  const fs::path dir = RecipesDir();
  std::error_code ec;
  fs::create_directories(dir, ec);
  auto path = VTRY(base::SafeJoin(dir, r.ID + ".json"));
  std::lock_guard g(fileLock(path.string()));
  return base::WriteFileAtomic(path, encodeFile(r.ToJson()), kProfileWrite);
}

// Applies the same id checks as SaveRecipe, so both arrive at the same path and lock. Deleting a
// recipe that is already gone succeeds.
Status DeleteRecipe(const std::string& id) {
  if (id.empty()) return base::Fail(base::InvalidArgument("配方缺少 id"));
  if (invalidRecipeID(id)) return base::Fail(base::InvalidArgument("配方 id 无效"));
  auto path = VTRY(base::SafeJoin(RecipesDir(), id + ".json"));
  std::lock_guard g(fileLock(path.string()));
  std::error_code ec;
  fs::remove(path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return base::Fail(base::Errorf("remove {}: {}", path.string(), ec.message()));
  }
  return base::Ok();
}

// ---- files of other tools ----

std::string TukuDir() {
  // Any problem, from an absent file to a value that is not a string, gives the empty string,
  // which ListTukuAssets reads as no folder.
  auto j = readObject(fs::path(Home()) / "config.json");
  if (!j) return {};
  auto it = j->find("tuku_dir");
  if (it == j->end() || !it->is_string()) return {};
  return it->get<std::string>();
}

// An absent or null list and a null record are skipped, but a list or record of the wrong type
// empties the whole result, including assets already gathered.
std::vector<TukuAsset> ListTukuAssets() {
  const std::string dir = TukuDir();
  if (dir.empty()) return {};
  auto j = readObject(fs::path(dir) / "library.json");
  if (!j) return {};
  // The first name is both the JSON key and the picture folder, the second the kind given to its
  // records: id "a1" under "characters" looks for characters/a1.webp.
  static const std::pair<const char*, const char*> kLists[] = {
      {"characters", "character"}, {"props", "prop"}, {"scenes", "scene"}};
  std::vector<TukuAsset> out;
  for (const auto& [list, kind] : kLists) {
    auto it = j->find(list);
    if (it == j->end() || it->is_null()) continue;
    if (!it->is_array()) return {};
    for (const auto& rec : *it) {
      if (rec.is_null()) continue;
      if (!rec.is_object()) return {};
      TukuAsset a;
      if (!base::DecodeJSON(rec, a)) return {};
      // Set after decoding, so the list a record stands in decides its kind, whatever the record
      // says.
      a.Kind = kind;
      // The id comes from a file another tool wrote: keep the join inside the folder.
      if (base::ValidFileName(a.ID + ".webp")) {
        // An asset without a picture on disk is still listed; this step only fills in the path
        // when the file exists.
        if (auto p = base::SafeJoin(fs::path(dir) / list, a.ID + ".webp"); p && isFile(*p)) a.FilePath = p->string();
      }
      out.push_back(std::move(a));
    }
  }
  return out;
}

// The two results are independent: a file with a username but no token gives that name and false.
// The token itself is not returned.
std::pair<std::string, bool> SkillAuthDetected() {
  auto j = readObject(fs::path(Home()) / "cloud_auth.json");
  if (!j) return {"", false};
  // A missing key and a value that is not a string both read as empty, so a numeric token counts
  // as absent.
  auto str = [](const Json& o, const char* k) -> std::string {
    auto it = o.find(k);
    return (it != o.end() && it->is_string()) ? it->get<std::string>() : std::string();
  };
  bool token = !str(*j, "token").empty() || !str(*j, "access_token").empty();
  std::string user = str(*j, "username");
  // The top-level name wins; the nested user.username is consulted only when it is empty.
  if (user.empty()) {
    if (auto u = j->find("user"); u != j->end() && u->is_object()) user = str(*u, "username");
  }
  return {user, token && !user.empty()};
}

}  // namespace velmora::profile
