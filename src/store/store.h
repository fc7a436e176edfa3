// The local database: one SQLite file (`db.sqlite` in the data root) holding generation runs
// (works) with their images, a trigram full-text index of runs, generic JSON documents and
// key-value entries.
//
// Usage:
//   auto db = store::DB::Open((dataRoot / store::kFileName).string());  // Result<shared_ptr<DB>>
//   if (!db) return base::Fail(db.error());
//   store::Run run{.ID = base::NewID("run"), .Mode = "single", .Title = "猫"};
//   std::vector<store::Image> imgs(4);            // give each an ID and Idx
//   VTRY((*db)->InsertRun(run, imgs));            // completes times, RunID, Status in place
//   VTRY((*db)->UpdateImage(imgs[0].ID, {{"status", "done"}, {"width", 1024}}));
//   auto page = (*db)->ListRuns({.Search = "小猫咪", .Limit = 60});  // page->Runs, page->Total
//   auto got = (*db)->GetRun(id);
//   if (!got && store::IsNotFound(got.error())) { /* 404 */ }
//
// Conventions:
// - Every operation returns a Result/Status; nothing throws. A missing row is `ErrNotFound`
//   (test with `IsNotFound(err)`); other errors carry SQLite's message unchanged and a
//   `SQLiteError` payload with the result codes.
// - Time stamps are `Now()` texts (UTC RFC 3339, up to nine fraction digits, suffix Z); they are
//   compared as text.
// - Raw JSON fields (`Recipe`, `Meta`, `Data`) hold the stored JSON text; empty means "{}".
//   ToJson() splices them into answers as JSON values.
// - Writes (InsertRun, UpdateRun, UpdateImage, SoftDeleteRun, PutDoc, DeleteDocHard, SetKV,
//   UpdateKV, RewritePathPrefix) are serialised by the store's write lock; reads take no lock and run on
//   a pool of at most 4 connections (WAL lets them proceed during a write).
// - Outside input only ever reaches SQL as bound parameters; update column names are checked
//   against fixed whitelists.
// - A DB is thread-safe; share one handle per process.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace velmora::store {

// The database file's name inside the data root.
inline constexpr char kFileName[] = "db.sqlite";

// The store's time stamp (see base::Now): every created_at/updated_at the store writes.
std::string Now();

// The store's one "not found" error (kind kNotFound, message "not found").
inline const base::Error ErrNotFound{"not found", base::ErrorKind::kNotFound};
inline bool IsNotFound(const base::Error& e) { return e.Is(base::ErrorKind::kNotFound); }

// A conditional write found a row changed (or gone) since it was read (kind kConflict).
inline const base::Error ErrChanged{"changed since it was read", base::ErrorKind::kConflict};
inline bool IsChanged(const base::Error& e) { return e.Is(base::ErrorKind::kConflict); }

// Payload of errors that came from SQLite (Error::As<SQLiteError>()).
struct SQLiteError {
  int code = 0;           // primary result code, e.g. SQLITE_BUSY
  int extended_code = 0;  // extended result code
};

// One generation run (a work) as stored. JSON keys are the camelCase of the field names; see
// ToJson.
struct Image;
struct Run {
  std::string ID;
  std::string CreatedAt;  // kept when given to InsertRun, else Now()
  std::string UpdatedAt;
  std::string Mode;  // quick, single, series, article, canvas, edit
  std::string Title;
  std::string OriginalRequest;
  std::string PromptZh;
  std::string PromptEn;
  std::string Recipe;  // raw JSON
  std::string Model;
  std::string ModelLabel;
  std::string Source;  // site or provider
  int64_t CostCents = 0;
  int64_t FreeCount = 0;
  std::string Status;  // queued, running, done, partial, failed, canceled
  std::string Error;
  std::string Dir;  // the run folder
  bool Starred = false;
  std::string ParentID;  // for edits: the run this one revises
  std::string GroupID;   // article, canvas or series the run belongs to
  std::string RemoteRunID;
  std::string PublishedWorkID;
  std::string PublishedURL;
  std::string PublishedInspirationID;
  std::string PublishedInspirationURL;
  std::string Meta;  // raw JSON
  std::vector<Image> Images;  // filled by GetRun and ListRuns; "images" left out when empty
};

// One image of a run as stored.
struct Image {
  std::string ID;
  std::string RunID;
  int64_t Idx = 0;
  std::string Status;  // queued, running, done, failed, canceled
  std::string Path;
  std::string Thumb;
  int64_t Width = 0;
  int64_t Height = 0;
  std::string SHA256;
  std::string Theme;
  std::string Prompt;
  std::string Error;
  std::string RemoteTaskID;
  int64_t CostCents = 0;
  std::string CreatedAt;
  std::string UpdatedAt;
  std::string Meta;  // raw JSON: the image's job description
};

// A generic JSON document addressed by (Kind, ID).
struct Doc {
  std::string Kind;
  std::string ID;
  std::string Name;
  std::string Data;  // raw JSON
  std::string CreatedAt;
  std::string UpdatedAt;
  std::string RemoteID;
  int64_t RemoteRev = 0;
  bool Dirty = false;
  bool Deleted = false;
};

base::Json ToJson(const Image& img);
base::Json ToJson(const Run& run);
base::Json ToJson(const Doc& doc);
// Appends exactly base::Marshal(ToJson(x)) without building the tree: for long lists.
void AppendJSON(std::string& out, const Image& img);
void AppendJSON(std::string& out, const Run& run);
void AppendJSON(std::string& out, const Doc& doc);

// The filter and page of ListRuns.
struct RunQuery {
  std::string Search;     // free text; 3+ code points use the full-text index, shorter ones LIKE
  std::string Mode;       // exact; empty for any
  bool Starred = false;   // only starred runs
  std::string Published;  // "yes"/"1" published only, "no"/"0" unpublished only, else no filter
  std::string GroupID;    // exact; empty for any
  std::string Status;     // exact run status; empty for any
  bool HasImages = false; // only runs with a finished image file
  int Limit = 0;          // 1..500, anything else means 60
  int64_t Offset = 0;
};

// How AppendRunsPage writes a page. A run whose stored title keepTitle refuses is read whole
// with its images and handed to fix before it is written (both must be set for that).
struct RunPageOptions {
  std::function<bool(std::string_view title)> keepTitle;
  std::function<void(Run&)> fix;
};

struct RunList {
  std::vector<Run> Runs;  // newest first, each with its images
  int64_t Total = 0;      // runs matching the filter, all pages
};

// A value of an update change: text, integer, yes/no (stored 1/0) or raw JSON (stored as text).
struct RawJSONValue {
  std::string text;
};
class Value {
 public:
  Value(const char* s) : v_(std::string(s)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  template <class T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>, int> = 0>
  Value(T i) : v_(static_cast<int64_t>(i)) {}
  Value(bool b) : v_(b) {}
  Value(RawJSONValue r) : v_(std::move(r)) {}
  const std::variant<std::string, int64_t, bool, RawJSONValue>& get() const { return v_; }

 private:
  std::variant<std::string, int64_t, bool, RawJSONValue> v_;
};
// Column name -> new value.
using Changes = std::map<std::string, Value>;

struct PathRewriteStats {
  int64_t Runs = 0;    // runs whose folder was rewritten
  int64_t Images = 0;  // images whose file or thumbnail path was rewritten
  int64_t Docs = 0;    // documents whose data was rewritten
};
base::Json ToJson(const PathRewriteStats& s);

// Rewrites path when it is oldRoot or lies below it (after cleaning; on this platform paths
// compare case-sensitively with "/" separators). Returns the new path and true, or the path
// unchanged (not even cleaned) and false.
std::pair<std::string, bool> RewritePath(std::string_view path, std::string_view oldRoot,
                                         std::string_view newRoot);

class Pool;

class DB {
 public:
  // Opens (creating when missing) the database file: WAL, foreign keys, the schema and the
  // migrations of earlier files. A schema failure is "init schema: <cause>".
  static base::Result<std::shared_ptr<DB>> Open(const std::string& path);
  ~DB();
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  // Closes the pool; later calls fail with "sql: database is closed".
  base::Status Close();

  // ---- runs and images ----
  // Inserts the run, its images (in list order) and its full-text row in one transaction.
  // Completes the records in place: run CreatedAt (when empty) and UpdatedAt; each image's
  // RunID, CreatedAt/UpdatedAt (always Now), Status ("queued" when empty).
  base::Status InsertRun(Run& run, std::vector<Image>& images);
  // Changes whitelisted columns (see kRunColumns/kImageColumns in store.cpp) and sets
  // updated_at. An unknown column fails with `field "x" not updatable` before anything is
  // written; an empty map is a no-op; a missing id is no error.
  base::Status UpdateRun(std::string_view id, const Changes& changes);
  base::Status UpdateImage(std::string_view id, const Changes& changes);
  // Sets deleted_at (and updated_at); images, files and the full-text row stay.
  base::Status SoftDeleteRun(std::string_view id);
  // A live run with its images, or ErrNotFound.
  base::Result<Run> GetRun(std::string_view id);
  // The run's images in idx order (whatever the run's deletion state).
  base::Result<std::vector<Image>> Images(std::string_view runID);
  base::Result<Image> GetImage(std::string_view id);
  // run id -> its images in idx order; runs without images have no entry. Queries in groups of
  // at most 400 ids.
  base::Result<std::map<std::string, std::vector<Image>>> ImagesByRunIDs(
      const std::vector<std::string>& runIDs);
  // One page of live runs, newest first, with their images, and the total matching.
  base::Result<RunList> ListRuns(const RunQuery& q);
  // The same page appended to out as the answer {"items":[…],"total":N} and a newline, the bytes
  // of AppendJSON for each run: the rows are written as they are read, without records between
  // (only runs that opt.fix changes are read into one). For pages of long lists.
  base::Status AppendRunsPage(const RunQuery& q, std::string& out, const RunPageOptions& opt = {});
  // Images queued or running, by created_at then idx, whatever their run's state.
  base::Result<std::vector<Image>> ActiveImages();
  // {"runs", "images", "costCents"} over live runs (finished images), read from the totals the
  // schema's triggers keep in step with every write; errors give zeros.
  std::map<std::string, int64_t> Stats();

  // ---- documents and key-value entries ----
  // Upserts by (Kind, ID); keeps the stored created_at. Completes CreatedAt (when empty) and
  // UpdatedAt (always Now) in place.
  base::Status PutDoc(Doc& doc);
  // PutDoc for each document, in one transaction: all are stored or none.
  base::Status PutDocs(std::vector<Doc>& docs);
  // Rewrites documents read before, in one transaction, each only while its stored updated_at is
  // still seenUpdatedAt[i]: when another write changed or removed one meanwhile, nothing is
  // stored and the error is ErrChanged. Sets every UpdatedAt (created_at stays) and gives the
  // documents version of this write, for caches that apply it themselves (see DocsChangedSince).
  base::Result<uint64_t> PutDocsIfUnchanged(std::vector<Doc>& docs, const std::vector<std::string>& seenUpdatedAt);
  // The document, soft-deleted or not, or ErrNotFound.
  base::Result<Doc> GetDoc(std::string_view kind, std::string_view id);
  // The same without its data (Data empty): what a write replacing the data keeps, without
  // reading a large document into memory.
  base::Result<Doc> GetDocFields(std::string_view kind, std::string_view id);
  // Documents of one kind, most recently stored first (those stored at the same time by id).
  base::Result<std::vector<Doc>> ListDocs(std::string_view kind, bool includeDeleted);
  // The same documents (live ones only) handed to each one at a time, in that order, with no list
  // of them all held: for caches that keep their own compact form of a long list. each must not
  // call the store.
  base::Status EachDoc(std::string_view kind, const std::function<void(const Doc&)>& each);
  // Removes the row; a missing row is no error.
  base::Status DeleteDocHard(std::string_view kind, std::string_view id);
  // Stores the JSON encoding of value under key, replacing any earlier value.
  base::Status SetKV(std::string_view key, const base::Json& value);
  // Decodes the value stored under key into dst; ErrNotFound when missing.
  base::Status GetKV(std::string_view key, base::Json& dst);
  // Changes the value under key with no other write between its read and its write (the store's
  // write lock is held throughout): every change of an entry made of parts, such as a list that
  // several requests add to at once, goes through here, never through GetKV and SetKV. change
  // gets the stored value, or nullptr when there is none (an unreadable value reads as none), and
  // returns the value to store; an error leaves the entry as it was and is returned. change must
  // not write to this store. Gives the stored value.
  using KVChange = std::function<base::Result<base::Json>(const base::Json* current)>;
  base::Result<base::Json> UpdateKV(std::string_view key, const KVChange& change);

  // Moves every stored path below oldRoot to newRoot (run folders, image files and thumbnails,
  // strings anywhere inside document data) in one transaction: all or nothing. Blank roots or
  // the same folder do nothing.
  base::Result<PathRewriteStats> RewritePathPrefix(std::string_view oldRoot,
                                                   std::string_view newRoot);

  // Changes whenever documents are written (PutDoc, DeleteDocHard, RewritePathPrefix through this
  // handle); never the same for two handles, so a cache keyed by it cannot mix stores up.
  uint64_t DocsVersion() const { return docsVersion_.load(std::memory_order_acquire); }
  // The ids of the documents of kind written (put or removed) through this handle after the
  // documents version since (and not after until), so that a cache built at since can catch up on
  // just those; nullopt when the handle no longer remembers that far back or a write touched
  // documents of every kind. Each id once, in the order first written.
  std::optional<std::vector<std::string>> DocsChangedSince(uint64_t since, std::string_view kind,
                                                           uint64_t until = UINT64_MAX) const;

  // Number of statements prepared so far (all connections); lets tests and benchmarks check
  // that statements are reused.
  int64_t PreparedStatements() const;

  // Hands back the page caches of the connections not in use (each fills again as it reads):
  // for quiet times after a burst of reading.
  void ReleaseMemory();

 private:
  explicit DB(std::unique_ptr<Pool> pool);
  base::Status update(std::string_view table, const std::vector<std::string_view>& whitelist,
                      std::string_view id, const Changes& changes);

  std::unique_ptr<Pool> sql_;  // at most 4 open connections
  std::mutex mu_;              // the write lock
  std::atomic<uint64_t> docsVersion_;

  // The last document writes, each with the version it gave the store: an empty kind stands for
  // a write over every kind. Writes before floor are forgotten.
  friend struct DocsWrite;
  struct DocChange {
    uint64_t version;
    std::string kind, id;
  };
  mutable std::mutex changesMu_;
  std::vector<DocChange> changes_;
  uint64_t changesFloor_ = 0;
};

}  // namespace velmora::store
