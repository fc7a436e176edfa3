// Generic documents, key-value entries and the rewriting of stored paths.
#include <algorithm>
#include <atomic>
#include <unordered_set>

#include "base/files.h"
#include "base/strings.h"
#include "store/pool.h"
#include "store/store.h"
#include "store/util.h"

namespace velmora::store {

namespace {

// The order of these ten columns is a contract. scanDoc reads them by position and the writers
// bind kPutDoc's ten values in the same order, so a column added in the middle means changing the
// macro, the placeholders, the binds and each later index in scanDoc together.
#define VELMORA_DOC_COLS \
  "kind, id, name, data, created_at, updated_at, remote_id, remote_rev, dirty, deleted"

// created_at is left out of the conflict branch, so a document written again keeps the stored time
// of its first insert while the other non-key columns take the new values.
const std::string kPutDoc =
    "INSERT INTO docs (" VELMORA_DOC_COLS ") VALUES (?,?,?,?,?,?,?,?,?,?) "
    "ON CONFLICT(kind, id) DO UPDATE SET name = excluded.name, data = excluded.data, "
    "updated_at = excluded.updated_at, remote_id = excluded.remote_id, "
    "remote_rev = excluded.remote_rev, dirty = excluded.dirty, deleted = excluded.deleted";
// The condition on updated_at makes this a compare-and-set: a row that is gone, or whose time has
// moved on since the caller read it, matches nothing, and PutDocsIfUnchanged then sees a change
// count of 0.
const std::string kPutDocIfUnchanged =
    "UPDATE docs SET name = ?, data = ?, updated_at = ?, remote_id = ?, remote_rev = ?, dirty = ?, deleted = ? "
    "WHERE kind = ? AND id = ? AND updated_at = ?";
// Rows marked deleted are still found by key; of the queries here, kListDocs alone filters them
// out.
const std::string kGetDoc = "SELECT " VELMORA_DOC_COLS " FROM docs WHERE kind = ? AND id = ?";
// The empty text stands where data would be, so the later columns keep their positions and scanDoc
// can read this row too, without the document's text being loaded.
const std::string kGetDocFields =
    "SELECT kind, id, name, '', created_at, updated_at, remote_id, remote_rev, dirty, deleted "
    "FROM docs WHERE kind = ? AND id = ?";
// The id settles ties: PutDocs gives a whole batch one update time, and without a second key the
// order within that batch would be unspecified.
const std::string kListDocs =
    "SELECT " VELMORA_DOC_COLS " FROM docs WHERE kind = ? AND deleted = 0 ORDER BY updated_at DESC, id";
const std::string kListDocsAll =
    "SELECT " VELMORA_DOC_COLS " FROM docs WHERE kind = ? ORDER BY updated_at DESC, id";
const std::string kDeleteDoc = "DELETE FROM docs WHERE kind = ? AND id = ?";
const std::string kSetKV =
    "INSERT INTO kv (key, value) VALUES (?, ?) ON CONFLICT(key) DO UPDATE SET value = excluded.value";
const std::string kGetKV = "SELECT value FROM kv WHERE key = ?";

// Works on any row with the VELMORA_DOC_COLS layout. Texts are copied out of the statement, so the
// Doc stays valid after the next Step; a flag is true just for a stored 1, the value Bind(bool)
// writes.
Doc scanDoc(const Stmt& s) {
  Doc d;
  d.Kind = s.Text(0);
  d.ID = s.Text(1);
  d.Name = s.Text(2);
  d.Data = s.Text(3);
  d.CreatedAt = s.Text(4);
  d.UpdatedAt = s.Text(5);
  d.RemoteID = s.Text(6);
  d.RemoteRev = s.Int(7);
  d.Dirty = s.Int(8) == 1;
  d.Deleted = s.Int(9) == 1;
  return d;
}

std::string cleanPath(std::string_view p) { return base::Clean(std::string(p)).string(); }

// Two folder paths that name the same folder once cleaned (case-sensitive on this platform).
bool samePathRoot(std::string_view a, std::string_view b) { return cleanPath(a) == cleanPath(b); }

// Rewrites every string inside v that RewritePath rewrites; true when anything changed.
bool rewriteJSONPaths(base::Json& v, std::string_view oldRoot, std::string_view newRoot) {
  bool changed = false;
  if (v.is_object() || v.is_array()) {
    // The recursive call stands on the left of || so that it runs for each element. The other way
    // round, the first change would short-circuit the rest and leave later paths with the old
    // root.
    for (auto& e : v) changed = rewriteJSONPaths(e, oldRoot, newRoot) || changed;
  } else if (v.is_string()) {
    auto [p, ok] = RewritePath(v.get_ref<const std::string&>(), oldRoot, newRoot);
    if (ok) {
      v = std::move(p);
      changed = true;
    }
  }
  return changed;
}

}  // namespace

namespace {

// Shared by all DB objects in the process, so one store's versions rise but may have gaps. It
// starts at 1 because DocsWrite keeps 0 for "no version yet".
std::atomic<uint64_t> g_nextDocsVersion{1};

// Enough for a batch move of a thousand items with room for the writes around it.
constexpr size_t kDocChangesKept = 2048;

}  // namespace

// Gives the store a new documents version once the write is over (also after a failed one:
// readers then only look again), and notes what the write touched. An empty kind: every kind.
struct DocsWrite {
  DB& db;
  std::vector<std::pair<std::string, std::string>> touched;  // (kind, id)
  uint64_t version = 0;  // set by finish
  DocsWrite(DB& d, std::string kind, std::string id) : db(d) { touched.emplace_back(std::move(kind), std::move(id)); }
  DocsWrite(DB& d, const std::vector<Doc>& docs) : db(d) {
    for (const auto& doc : docs) touched.emplace_back(doc.Kind, doc.ID);
  }
  DocsWrite(const DocsWrite&) = delete;
  DocsWrite& operator=(const DocsWrite&) = delete;
  // Writers create the DocsWrite outside their guarded call, so this runs once the lambda has
  // ended: the transaction is committed or rolled back and mu_ is free again.
  ~DocsWrite() { finish(); }
  // The version of this write, given once (after the write's commit or failure).
  uint64_t finish() {
    // A second call must not go further: the first one has moved the kinds and ids out of touched.
    if (version) return version;
    std::lock_guard<std::mutex> l(db.changesMu_);
    // The number is drawn under changesMu_, so entries are appended in rising version order. The
    // trimming below relies on that when it takes the last dropped entry as the newest one.
    version = g_nextDocsVersion.fetch_add(1);
    auto& kept = db.changes_;
    // A write larger than the whole list, say 3000 documents, could not be noted even in an empty
    // one.
    if (touched.size() > kDocChangesKept) {
      // Forgotten writes are covered by the floor: a cache older than it builds afresh.
      db.changesFloor_ = version;
      kept.clear();
    } else {
      if (kept.size() + touched.size() > kDocChangesKept) {
        // The oldest writes go; a cache from before the newest of them builds afresh.
        size_t drop = kept.size() + touched.size() - kDocChangesKept;
        db.changesFloor_ = std::max(db.changesFloor_, kept[drop - 1].version);
        kept.erase(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(drop));
      }
      for (auto& [kind, id] : touched) kept.push_back({version, std::move(kind), std::move(id)});
    }
    // Stored after the list is filled, so a reader that sees the new version can already find its
    // changes through DocsChangedSince.
    db.docsVersion_.store(version, std::memory_order_release);
    return version;
  }
};

// Draws from the same counter but notes no change and publishes nothing to a store.
uint64_t nextDocsVersion() { return g_nextDocsVersion.fetch_add(1); }

// The ids of one kind written after since, up to and including until, in order of first change. No
// value means the list can't answer and the caller has to read everything again; an empty vector
// means that nothing of this kind was touched.
std::optional<std::vector<std::string>> DB::DocsChangedSince(uint64_t since, std::string_view kind,
                                                             uint64_t until) const {
  std::lock_guard<std::mutex> l(changesMu_);
  if (since < changesFloor_) return std::nullopt;
  std::vector<std::string> ids;
  // The views point into changes_, which can't move while changesMu_ is held. A document written
  // five times in the range is listed once.
  std::unordered_set<std::string_view> seen;
  for (const auto& c : changes_) {
    if (c.version <= since || c.version > until) continue;
    // A write of every kind, as RewritePathPrefix notes it, names no ids, so no list would be
    // complete.
    if (c.kind.empty()) return std::nullopt;
    if (c.kind == kind && seen.insert(c.id).second) ids.push_back(c.id);
  }
  return ids;
}

base::Json ToJson(const Doc& d) {
  base::Json j = base::Json::object();
  j["kind"] = d.Kind;
  j["id"] = d.ID;
  j["name"] = d.Name;
  j["data"] = rawJSONValue(d.Data);
  j["createdAt"] = d.CreatedAt;
  j["updatedAt"] = d.UpdatedAt;
  j["remoteId"] = d.RemoteID;
  j["remoteRev"] = d.RemoteRev;
  j["dirty"] = d.Dirty;
  j["deleted"] = d.Deleted;
  return j;
}

// Writes the same members as ToJson(Doc) straight into text; a field added to one has to be added
// to the other.
void AppendJSON(std::string& out, const Doc& d) {
  out.append("{\"kind\":");
  base::AppendJSONString(out, d.Kind);
  out.append(",\"id\":");
  base::AppendJSONString(out, d.ID);
  out.append(",\"name\":");
  base::AppendJSONString(out, d.Name);
  out.append(",\"data\":");
  // Data goes in unescaped and so must already be JSON text. An empty one becomes null, since
  // nothing after the colon would break the object.
  out.append(d.Data.empty() ? std::string_view("null") : std::string_view(d.Data));
  out.append(",\"createdAt\":");
  base::AppendJSONString(out, d.CreatedAt);
  out.append(",\"updatedAt\":");
  base::AppendJSONString(out, d.UpdatedAt);
  out.append(",\"remoteId\":");
  base::AppendJSONString(out, d.RemoteID);
  out.append(",\"remoteRev\":");
  out.append(std::to_string(d.RemoteRev));
  out.append(d.Dirty ? ",\"dirty\":true" : ",\"dirty\":false");
  out.append(d.Deleted ? ",\"deleted\":true}" : ",\"deleted\":false}");
}

base::Json ToJson(const PathRewriteStats& s) {
  return base::Json{{"runs", s.Runs}, {"images", s.Images}, {"docs", s.Docs}};
}

// Inserts or replaces without looking at the stored update time; PutDocsIfUnchanged is the form
// that does. The caller's Doc gets its times before the database is reached, so it carries them
// even when the write fails.
base::Status DB::PutDoc(Doc& d) {
  DocsWrite written{*this, d.Kind, d.ID};
  return guarded<base::Status>([&]() -> base::Status {
    std::lock_guard<std::mutex> lk(mu_);
    std::string t = Now();
    if (d.CreatedAt.empty()) d.CreatedAt = t;
    d.UpdatedAt = t;
    auto lease = VTRY(sql_->Get());
    Stmt s = lease->Prepare(kPutDoc);
    // Binding in place spares a copy of a large document. It holds because d.Data isn't touched
    // before s is gone, and the "{}" used for empty data is a literal.
    s.Bind(d.Kind).Bind(d.ID).Bind(d.Name).BindInPlace(rawOr(d.Data, "{}")).Bind(d.CreatedAt);
    s.Bind(d.UpdatedAt).Bind(d.RemoteID).Bind(d.RemoteRev).Bind(d.Dirty).Bind(d.Deleted);
    s.Exec();
    return {};
  });
}

// One transaction and one time for the whole batch: either each document is stored or none is, and
// one DocsWrite gives them a single version.
base::Status DB::PutDocs(std::vector<Doc>& docs) {
  if (docs.empty()) return {};
  DocsWrite written{*this, docs};
  return guarded<base::Status>([&]() -> base::Status {
    std::lock_guard<std::mutex> lk(mu_);
    std::string t = Now();
    auto lease = VTRY(sql_->Get());
    Conn& c = *lease;
    Tx tx(c);
    tx.Begin();
    for (auto& d : docs) {
      if (d.CreatedAt.empty()) d.CreatedAt = t;
      d.UpdatedAt = t;
      // Prepare hands out the connection's one cached statement for this text. The Stmt has to end
      // with each pass, which resets it and clears the bindings for the next document.
      Stmt s = c.Prepare(kPutDoc);
      s.Bind(d.Kind).Bind(d.ID).Bind(d.Name).Bind(rawOr(d.Data, "{}")).Bind(d.CreatedAt);
      s.Bind(d.UpdatedAt).Bind(d.RemoteID).Bind(d.RemoteRev).Bind(d.Dirty).Bind(d.Deleted);
      s.Exec();
    }
    tx.Commit();
    return {};
  });
}

// Updates existing rows only, and all or none of them: seenUpdatedAt[i] is the time the caller
// last read for docs[i]. A missing row counts as changed. On success the result is the version of
// this very write.
base::Result<uint64_t> DB::PutDocsIfUnchanged(std::vector<Doc>& docs, const std::vector<std::string>& seenUpdatedAt) {
  if (docs.size() != seenUpdatedAt.size()) return base::Fail(base::InvalidArgument("one update time per document"));
  if (docs.empty()) return DocsVersion();  // nothing written
  DocsWrite written{*this, docs};
  auto st = guarded<base::Status>([&]() -> base::Status {
    std::lock_guard<std::mutex> lk(mu_);
    std::string t = Now();
    auto lease = VTRY(sql_->Get());
    Conn& c = *lease;
    Tx tx(c);
    tx.Begin();
    for (size_t i = 0; i < docs.size(); ++i) {
      Doc& d = docs[i];
      Stmt s = c.Prepare(kPutDocIfUnchanged);
      s.Bind(d.Name).Bind(rawOr(d.Data, "{}")).Bind(t).Bind(d.RemoteID).Bind(d.RemoteRev).Bind(d.Dirty);
      s.Bind(d.Deleted).Bind(d.Kind).Bind(d.ID).Bind(seenUpdatedAt[i]);
      s.Exec();
      // SQLite counts matched rows, even if the new values equal the old, so anything but 1 means
      // the row was missing or had another time. Leaving here destroys tx uncommitted, which
      // undoes the earlier updates of the batch.
      if (sqlite3_changes(c.db().getHandle()) != 1) return base::Fail(ErrChanged);  // rolled back
    }
    tx.Commit();
    // Set after the commit, so a failed call leaves the caller's documents with the times they
    // had.
    for (auto& d : docs) d.UpdatedAt = t;
    return {};
  });
  // Called by hand, not left to the destructor, because the number is needed for the result. It
  // comes before the error check, so a failed write moves the version as well.
  uint64_t v = written.finish();
  if (!st) return base::Fail(st.error());
  return v;
}

base::Result<Doc> DB::GetDoc(std::string_view kind, std::string_view id) {
  return guarded<base::Result<Doc>>([&]() -> base::Result<Doc> {
    auto lease = VTRY(sql_->Get());
    Stmt s = lease->Prepare(kGetDoc);
    s.Bind(kind).Bind(id);
    if (!s.Step()) return base::Fail(ErrNotFound);
    return scanDoc(s);
  });
}

// Data comes back empty, not as stored. Passing such a Doc to PutDoc would replace the stored data
// with "{}".
base::Result<Doc> DB::GetDocFields(std::string_view kind, std::string_view id) {
  return guarded<base::Result<Doc>>([&]() -> base::Result<Doc> {
    auto lease = VTRY(sql_->Get());
    Stmt s = lease->Prepare(kGetDocFields);
    s.Bind(kind).Bind(id);
    if (!s.Step()) return base::Fail(ErrNotFound);
    return scanDoc(s);
  });
}

base::Result<std::vector<Doc>> DB::ListDocs(std::string_view kind, bool includeDeleted) {
  return guarded<base::Result<std::vector<Doc>>>([&]() -> base::Result<std::vector<Doc>> {
    auto lease = VTRY(sql_->Get());
    Stmt s = lease->Prepare(includeDeleted ? kListDocsAll : kListDocs);
    s.Bind(kind);
    std::vector<Doc> out;
    while (s.Step()) out.push_back(scanDoc(s));
    return out;
  });
}

// Hands over one document at a time, so the whole kind is never held in memory. The reference is
// good until the callback returns, since d is then overwritten. The connection stays leased
// throughout, and a standard exception from the callback ends the loop as an error result.
base::Status DB::EachDoc(std::string_view kind, const std::function<void(const Doc&)>& each) {
  return guarded<base::Status>([&]() -> base::Status {
    auto lease = VTRY(sql_->Get());
    Stmt s = lease->Prepare(kListDocs);
    s.Bind(kind);
    Doc d;
    while (s.Step()) {
      d = scanDoc(s);
      each(d);
    }
    return {};
  });
}

// Removes the row itself, unlike a write with Deleted set. An id that doesn't exist is no error,
// and still yields a new version.
base::Status DB::DeleteDocHard(std::string_view kind, std::string_view id) {
  DocsWrite written{*this, std::string(kind), std::string(id)};
  return guarded<base::Status>([&]() -> base::Status {
    std::lock_guard<std::mutex> lk(mu_);
    auto lease = VTRY(sql_->Get());
    Stmt s = lease->Prepare(kDeleteDoc);
    s.Bind(kind).Bind(id);
    s.Exec();
    return {};
  });
}

base::Status DB::SetKV(std::string_view key, const base::Json& value) {
  // Encoded before the lock: any Json value has an encoding, so nothing can fail here.
  std::string text = base::Marshal(value);
  return guarded<base::Status>([&]() -> base::Status {
    std::lock_guard<std::mutex> lk(mu_);
    auto lease = VTRY(sql_->Get());
    Stmt s = lease->Prepare(kSetKV);
    s.Bind(key).Bind(text);
    s.Exec();
    return {};
  });
}

base::Status DB::GetKV(std::string_view key, base::Json& dst) {
  return guarded<base::Status>([&]() -> base::Status {
    std::string text;
    {
      // The inner block gives the connection back before the text is parsed.
      auto lease = VTRY(sql_->Get());
      Stmt s = lease->Prepare(kGetKV);
      s.Bind(key);
      if (!s.Step()) return base::Fail(ErrNotFound);
      text = s.Text(0);
    }
    dst = VTRY(base::ParseJSON(text));
    return {};
  });
}

// Read, change and write happen under one hold of mu_, so no other writer of this store gets in
// between. The callback must not call a method that takes mu_, such as SetKV: the mutex isn't
// recursive and the thread would wait for itself.
base::Result<base::Json> DB::UpdateKV(std::string_view key, const KVChange& change) {
  return guarded<base::Result<base::Json>>([&]() -> base::Result<base::Json> {
    std::lock_guard<std::mutex> lk(mu_);
    auto lease = VTRY(sql_->Get());
    std::optional<base::Json> current;
    {
      Stmt s = lease->Prepare(kGetKV);
      s.Bind(key);
      if (s.Step()) {
        // A stored text that doesn't parse is treated like a missing key: the callback gets a null
        // pointer and its result replaces the text.
        if (auto v = base::ParseJSON(s.Text(0))) current = std::move(*v);
      }
    }
    // An error from the callback ends the call here, before anything is written.
    base::Json next = VTRY(change(current ? &*current : nullptr));
    Stmt s = lease->Prepare(kSetKV);
    s.Bind(key).Bind(base::Marshal(next));
    s.Exec();
    return next;
  });
}

// Moves a path from one root to another. With roots /data/old and /new, /data/old/a.png becomes
// /new/a.png. The flag is false for a path outside the old root, which comes back exactly as
// given, neither trimmed nor cleaned.
std::pair<std::string, bool> RewritePath(std::string_view path, std::string_view oldRoot,
                                         std::string_view newRoot) {
  std::string_view trimmed = base::TrimSpace(path);
  if (trimmed.empty()) return {std::string(path), false};
  std::string p = cleanPath(trimmed);
  std::string o = cleanPath(oldRoot);
  std::string n = cleanPath(newRoot);
  if (p == o) return {n, true};
  std::string prefix = o;
  // The slash keeps the match on whole folder names: /data/older doesn't start with /data/old/. A
  // root of "/" already ends in one and gets no second.
  if (prefix.empty() || prefix.back() != '/') prefix.push_back('/');
  if (p.compare(0, prefix.size(), prefix) == 0) {
    std::string_view rest = std::string_view(p).substr(prefix.size());
    while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
    return {cleanPath(n + "/" + std::string(rest)), true};
  }
  return {std::string(path), false};
}

base::Result<PathRewriteStats> DB::RewritePathPrefix(std::string_view oldRootIn,
                                                     std::string_view newRootIn) {
  std::string_view oldTrim = base::TrimSpace(oldRootIn);
  std::string_view newTrim = base::TrimSpace(newRootIn);
  PathRewriteStats st;
  // Blank or equal roots are no error: the counts stay 0, and no document version is used up.
  if (oldTrim.empty() || newTrim.empty() || samePathRoot(oldTrim, newTrim)) return st;
  std::string oldRoot = cleanPath(oldTrim);
  std::string newRoot = cleanPath(newTrim);

  // Which documents will change isn't known yet, so the write is noted for every kind, and
  // DocsChangedSince then gives no list across it.
  DocsWrite written{*this, "", ""};
  return guarded<base::Result<PathRewriteStats>>([&]() -> base::Result<PathRewriteStats> {
    std::lock_guard<std::mutex> lk(mu_);
    auto lease = VTRY(sql_->Get());
    Conn& c = *lease;
    Tx tx(c);
    tx.Begin();

    // Runs: read everything first, then write, so no statement reads rows it is changing.
    std::vector<std::pair<std::string, std::string>> runs;
    {
      // No filter on deleted_at: soft-deleted runs are moved too, so their folders still fit if
      // they are brought back.
      Stmt s = c.Prepare("SELECT id, dir FROM runs WHERE dir != ''");
      while (s.Step()) {
        auto [dir, ok] = RewritePath(s.Text(1), oldRoot, newRoot);
        if (ok) runs.emplace_back(s.Text(0), std::move(dir));
      }
    }
    for (const auto& [id, dir] : runs) {
      Stmt s = c.Prepare("UPDATE runs SET dir = ? WHERE id = ?");
      s.Bind(dir).Bind(id);
      s.Exec();
    }
    st.Runs = static_cast<int64_t>(runs.size());

    struct ImagePaths {
      std::string id, path, thumb;
    };
    std::vector<ImagePaths> images;
    {
      Stmt s = c.Prepare("SELECT id, path, thumb FROM images WHERE path != '' OR thumb != ''");
      while (s.Step()) {
        auto [path, pathChanged] = RewritePath(s.Text(1), oldRoot, newRoot);
        auto [thumb, thumbChanged] = RewritePath(s.Text(2), oldRoot, newRoot);
        // One changed column is enough. The other then holds the text RewritePath gave back
        // unchanged, so writing both columns does no harm.
        if (pathChanged || thumbChanged) {
          images.push_back({s.Text(0), std::move(path), std::move(thumb)});
        }
      }
    }
    for (const auto& m : images) {
      Stmt s = c.Prepare("UPDATE images SET path = ?, thumb = ? WHERE id = ?");
      s.Bind(m.path).Bind(m.thumb).Bind(m.id);
      s.Exec();
    }
    st.Images = static_cast<int64_t>(images.size());

    struct DocData {
      std::string kind, id, data;
    };
    std::vector<DocData> docs;
    {
      Stmt s = c.Prepare("SELECT kind, id, data FROM docs WHERE data != '' AND data != '{}'");
      while (s.Step()) {
        auto v = base::ParseJSON(s.Text(2));
        if (!v) continue;  // not JSON: left as it is
        // Documents without a matching path are skipped, so their text isn't re-encoded and keeps
        // its exact bytes.
        if (!rewriteJSONPaths(*v, oldRoot, newRoot)) continue;
        docs.push_back({s.Text(0), s.Text(1), base::Marshal(*v)});
      }
    }
    for (const auto& d : docs) {
      // Only the data: updated_at, dirty and the sync fields stay as they were.
      Stmt s = c.Prepare("UPDATE docs SET data = ? WHERE kind = ? AND id = ?");
      s.Bind(d.data).Bind(d.kind).Bind(d.id);
      s.Exec();
    }
    st.Docs = static_cast<int64_t>(docs.size());

    tx.Commit();
    return st;
  });
}

}  // namespace velmora::store
