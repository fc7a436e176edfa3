// Inspiration records: the stored record, what reads return, the category table, tag and folder
// name rules, and the library's picture files. Every save and read of an inspiration goes through
// Store; nothing else writes the documents of kind "inspiration".
#pragma once

#include <cstdint>
#include <memory>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/json_codec.h"
#include "store/store.h"

namespace velmora::inspirations {

using base::Json;

inline constexpr char kDocKind[] = "inspiration";
inline constexpr char kFoldersKey[] = "inspiration_folders";
inline constexpr char kUngroupedKey[] = "__ungrouped__";
inline constexpr char kOtherCategory[] = "其他灵感";

struct Slot {
  std::string key, label, defaultValue;
};
const base::FieldTable<Slot>& JsonTable(const Slot*);

// The stored record (document data).
struct Data {
  std::string title, imagePath, imageUrl, prompt, promptZh, rawText;
  std::vector<Slot> slots;
  std::vector<std::string> tags;
  std::string folder, notes, source, sourceUrl, sourceAuthor, runId, workId, publishedId, publishedUrl;
  int64_t publishedPrice = 0;
  Json recipe;    // free-form object; null when none
  Json refSpecs;  // list of run reference records, kept as they came; null when none
  std::string suggestedStyle;
  bool aiOrganized = false, favorite = false, liked = false;
  std::string createdAt;
};
const base::FieldTable<Data>& JsonTable(const Data*);

// What reads and handlers return: the document's id, name and update time, the derived keys
// (filled by the library list only), then the record's keys at the same level.
struct Item {
  std::string id, name, updatedAt;
  std::string category, runPublishedWorkId, runPublishedUrl;
  bool runIsSkill = false;
  Data data;
};
// Writes the item as one JSON object straight into out (no intermediate tree).
void AppendJSON(std::string& out, const Item& item);
// A record kept in another form, seen through views (valid while that form lives).
struct DataView {
  std::string_view title, imagePath, imageUrl, prompt, promptZh, rawText;
  const std::vector<Slot>* slots = nullptr;  // null: none
  std::vector<std::string_view> tags;
  std::string_view folder, notes, source, sourceUrl, sourceAuthor, runId, workId, publishedId, publishedUrl;
  int64_t publishedPrice = 0;
  const Json* recipe = nullptr;  // null: null
  const Json* refSpecs = nullptr;
  std::string_view suggestedStyle;
  bool aiOrganized = false, favorite = false, liked = false;
  std::string_view createdAt;
};
// The stored document text of a record: exactly base::Marshal(base::EncodeJSON(d)), written
// without building the tree.
std::string RecordJSON(const Data& d);
std::string RecordJSON(const DataView& d);
Json ToJson(const Item& item);

// The fixed category table, in order; each row's keywords in order.
struct Category {
  std::string name;
  std::vector<std::string> keywords;
};
const std::vector<Category>& inspirationCategories();
std::string inferInspirationCategory(const Data& d);
// Trimmed, one leading "#" removed, case-insensitively unique (first form wins), at most 12.
std::vector<std::string> normalizeInspirationTags(const std::vector<std::string>& tags);
// Trimmed with inner white space collapsed; refuses empty, reserved and over-40-character names
// (kInvalidArgument with the user-facing message).
base::Result<std::string> cleanInspirationFolderName(std::string_view name);
std::vector<std::string> defaultInspirationFolders();

// Document, folder-list and picture-file operations over one store.
class Store {
 public:
  Store(std::shared_ptr<store::DB> db, std::string imageDir);

  // Applies the save defaults (new "insp" id, derived title, source "import", creation time),
  // writes the document and returns it read back.
  base::Result<Item> saveInspiration(std::string id, Data d);
  // Stores many items in one transaction (all or none), without reading them back.
  base::Status saveInspirations(const std::vector<Item>& items);
  // Stores items read before, each only while its stored update time is still the one it was read
  // with (updatedAt), in one transaction: when another write came between, nothing is stored and
  // the error has kind kConflict. On success every item reads as stored (save defaults, name, new
  // update time) and the result is the documents version of the write (store::DB::DocsVersion).
  base::Result<uint64_t> saveInspirationsIfUnchanged(std::vector<Item>& items);
  // The same for records seen through views, whose save defaults already hold (hasSaveDefaults):
  // records[i] under ids[i], read with update time seen[i]. All get one new update time
  // (*updatedAt); each document's name is its title.
  base::Result<uint64_t> saveViewsIfUnchanged(const std::vector<std::string_view>& ids,
                                              const std::vector<DataView>& records,
                                              const std::vector<std::string_view>& seen, std::string* updatedAt);
  // A title that is not blank, a source and a creation time: a save changes nothing else.
  static bool hasSaveDefaults(const DataView& d);
  base::Result<Item> readInspiration(std::string_view id);
  // Documents newest update first, decoded (undecodable data keeps what decoded).
  base::Result<std::vector<Item>> listInspirations();
  base::Status deleteInspiration(std::string_view id);

  // The saved folder list; when none is saved yet, the defaults are saved (and old items given
  // theirs) first. The start-up and the writes call it.
  std::vector<std::string> loadSavedInspirationFolders();
  // The same list for readers: the defaults when none is saved, and nothing written.
  std::vector<std::string> peekSavedInspirationFolders();
  // Replaces the whole list (only where no other change can be lost: a list made from nothing).
  base::Result<std::vector<std::string>> saveInspirationFolders(const std::vector<std::string>& names);
  // Changes the saved list in place with no other change of it in between (a missing list starts
  // as the default folders); an error from change stores nothing. Gives the list as stored.
  base::Result<std::vector<std::string>> updateInspirationFolders(
      const std::function<base::Status(std::vector<std::string>&)>& change);
  void ensureInspirationFolder(std::string_view name);
  void backfillDefaultFoldersOnce();

  // The picture folder (created when missing).
  std::string inspirationImageDir() const;
  // Writes <dir>/<id><sniffed extension>; empty bytes write nothing and give an empty path.
  base::Result<std::string> saveInspirationImageBytes(std::string_view id, std::string_view bytes);
  // Removes the file only when it lies inside the picture folder.
  void cleanupInspirationLocalImage(std::string_view path) const;

  store::DB& db() { return *db_; }
  const std::shared_ptr<store::DB>& dbPtr() const { return db_; }

 private:
  std::shared_ptr<store::DB> db_;
  std::string imageDir_;
};

// The item of a stored document (record decoded; a blank title takes the document name).
Item itemFromDoc(const store::Doc& doc);

}  // namespace velmora::inspirations
