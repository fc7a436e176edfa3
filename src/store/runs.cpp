// Runs, their images and the full-text index of runs.
#include <algorithm>
#include <array>
#include <charconv>
#include <unordered_map>

#include "base/strings.h"
#include "store/pool.h"
#include "store/store.h"
#include "store/util.h"

namespace velmora::store {

namespace {

// The 26 stored columns of a run in schema order (deleted_at is not part of the record).
#define VELMORA_RUN_COLS(p)                                                                      \
  p "id, " p "created_at, " p "updated_at, " p "mode, " p "title, " p "original_request, " p    \
    "prompt_zh, " p "prompt_en, " p "recipe, " p "model, " p "model_label, " p "source, " p      \
    "cost_cents, " p "free_count, " p "status, " p "error, " p "dir, " p "starred, " p           \
    "parent_id, " p "group_id, " p "remote_run_id, " p "published_work_id, " p "published_url, " \
    p "published_inspiration_id, " p "published_inspiration_url, " p "meta"
// Seventeen columns, read by position 0 to 16 in scanImage and appendImageRow and bound in this
// order by InsertRun. Those places and the placeholders of kInsertImage have to follow any change
// here.
#define VELMORA_IMAGE_COLS                                                                  \
  "id, run_id, idx, status, path, thumb, width, height, sha256, theme, prompt, error, " \
  "remote_task_id, cost_cents, created_at, updated_at, meta"

// deleted_at isn't listed, so a new run gets the schema's default for it. The 26 placeholders
// match the 26 columns of the macro, and InsertRun binds them in that order.
const std::string kInsertRun =
    "INSERT INTO runs (" VELMORA_RUN_COLS("") ") VALUES "
    "(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)";
const std::string kInsertImage =
    "INSERT INTO images (" VELMORA_IMAGE_COLS ") VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)";
const std::string kInsertFTS = "INSERT INTO runs_fts (run_id, text) VALUES (?, ?)";
// A soft-deleted run isn't found here, so GetRun reports it as not found although its row exists.
const std::string kGetRun =
    "SELECT " VELMORA_RUN_COLS("r.") " FROM runs r WHERE r.id = ? AND r.deleted_at = ''";
const std::string kImages = "SELECT " VELMORA_IMAGE_COLS " FROM images WHERE run_id = ? ORDER BY idx";
const std::string kGetImage = "SELECT " VELMORA_IMAGE_COLS " FROM images WHERE id = ?";
// Looks at the image's own status alone; whether its run is soft-deleted plays no part.
const std::string kActiveImages = "SELECT " VELMORA_IMAGE_COLS
                                  " FROM images WHERE status IN ('queued', 'running') "
                                  "ORDER BY created_at, idx";
// Kept current by the schema's triggers.
const std::string kStats = "SELECT runs, images, cost_cents FROM stats WHERE id = 1";

// Keeps the parameters of one IN list bounded: 1000 ids are read as groups of 400, 400 and 200.
// Each group size is a statement text of its own in the connection's cache.
constexpr size_t kIDGroup = 400;
// Images per run assumed when sizing a page's buffer (a generation makes four).
constexpr size_t kImagesGuess = 4;

// Fixed at start: the only columns callers may change.
const std::vector<std::string_view> kRunWhitelist = {
    "title", "status", "error", "cost_cents", "free_count", "starred", "remote_run_id",
    "published_work_id", "published_url", "published_inspiration_id",
    "published_inspiration_url", "deleted_at", "meta", "prompt_zh", "prompt_en", "dir"};
// updated_at is missing from both lists because update sets it in each statement it builds.
// Columns that tie an image to its run, such as run_id and idx, can't be changed this way.
const std::vector<std::string_view> kImageWhitelist = {
    "status", "path", "thumb", "width", "height", "sha256", "error", "remote_task_id",
    "cost_cents", "meta", "prompt"};

// The indexes follow VELMORA_RUN_COLS, 0 to 25. Images stays empty; callers fill it from a second
// query.
Run scanRun(const Stmt& s) {
  Run r;
  r.ID = s.Text(0);
  r.CreatedAt = s.Text(1);
  r.UpdatedAt = s.Text(2);
  r.Mode = s.Text(3);
  r.Title = s.Text(4);
  r.OriginalRequest = s.Text(5);
  r.PromptZh = s.Text(6);
  r.PromptEn = s.Text(7);
  r.Recipe = s.Text(8);
  r.Model = s.Text(9);
  r.ModelLabel = s.Text(10);
  r.Source = s.Text(11);
  r.CostCents = s.Int(12);
  r.FreeCount = s.Int(13);
  r.Status = s.Text(14);
  r.Error = s.Text(15);
  r.Dir = s.Text(16);
  r.Starred = s.Int(17) == 1;
  r.ParentID = s.Text(18);
  r.GroupID = s.Text(19);
  r.RemoteRunID = s.Text(20);
  r.PublishedWorkID = s.Text(21);
  r.PublishedURL = s.Text(22);
  r.PublishedInspirationID = s.Text(23);
  r.PublishedInspirationURL = s.Text(24);
  r.Meta = s.Text(25);
  return r;
}

Image scanImage(const Stmt& s) {
  Image m;
  m.ID = s.Text(0);
  m.RunID = s.Text(1);
  m.Idx = s.Int(2);
  m.Status = s.Text(3);
  m.Path = s.Text(4);
  m.Thumb = s.Text(5);
  m.Width = s.Int(6);
  m.Height = s.Int(7);
  m.SHA256 = s.Text(8);
  m.Theme = s.Text(9);
  m.Prompt = s.Text(10);
  m.Error = s.Text(11);
  m.RemoteTaskID = s.Text(12);
  m.CostCents = s.Int(13);
  m.CreatedAt = s.Text(14);
  m.UpdatedAt = s.Text(15);
  m.Meta = s.Text(16);
  return m;
}

// Expects a statement that is already bound, and reads it to its end in the order the query gives.
std::vector<Image> readImages(Stmt& s) {
  std::vector<Image> out;
  while (s.Step()) out.push_back(scanImage(s));
  return out;
}

// The images of the given runs, one query per group of kIDGroup ids.
std::map<std::string, std::vector<Image>> imagesByRunIDs(Conn& c, const std::vector<std::string>& ids) {
  // A run without images gets no entry, so callers look ids up with find. The ids should be
  // distinct: one repeated in two groups would have its images added twice.
  std::map<std::string, std::vector<Image>> out;
  for (size_t start = 0; start < ids.size(); start += kIDGroup) {
    size_t n = std::min(kIDGroup, ids.size() - start);
    std::string sql = "SELECT " VELMORA_IMAGE_COLS " FROM images WHERE run_id IN (";
    for (size_t i = 0; i < n; ++i) sql += i ? ",?" : "?";
    // Ordering by run first and idx second leaves each run's vector sorted by idx as rows are
    // simply appended.
    sql += ") ORDER BY run_id, idx";
    Stmt s = c.Prepare(sql);
    for (size_t i = 0; i < n; ++i) s.Bind(ids[start + i]);
    while (s.Step()) {
      Image m = scanImage(s);
      std::string key = m.RunID;
      out[key].push_back(std::move(m));
    }
  }
  return out;
}

}  // namespace

// Makes a user's text literal inside a LIKE pattern: 50%_a becomes 50\%\_a. It works only together
// with ESCAPE '\' in the query, as listSQL writes it.
std::string escapeLike(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == '\\' || c == '%' || c == '_') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// Gives back a view, not a copy, so the result lives no longer than the argument it came from.
// Writers use it to store "{}" in place of an empty JSON text.
std::string_view rawOr(std::string_view raw, std::string_view def) { return raw.empty() ? def : raw; }

base::Json ToJson(const Image& m) {
  base::Json j = base::Json::object();
  j["id"] = m.ID;
  j["runId"] = m.RunID;
  j["idx"] = m.Idx;
  j["status"] = m.Status;
  j["path"] = m.Path;
  j["thumb"] = m.Thumb;
  j["width"] = m.Width;
  j["height"] = m.Height;
  j["sha256"] = m.SHA256;
  j["theme"] = m.Theme;
  j["prompt"] = m.Prompt;
  j["error"] = m.Error;
  j["remoteTaskId"] = m.RemoteTaskID;
  j["costCents"] = m.CostCents;
  j["createdAt"] = m.CreatedAt;
  j["updatedAt"] = m.UpdatedAt;
  j["meta"] = rawJSONValue(m.Meta);
  return j;
}

base::Json ToJson(const Run& r) {
  base::Json j = base::Json::object();
  j["id"] = r.ID;
  j["createdAt"] = r.CreatedAt;
  j["updatedAt"] = r.UpdatedAt;
  j["mode"] = r.Mode;
  j["title"] = r.Title;
  j["originalRequest"] = r.OriginalRequest;
  j["promptZh"] = r.PromptZh;
  j["promptEn"] = r.PromptEn;
  j["recipe"] = rawJSONValue(r.Recipe);
  j["model"] = r.Model;
  j["modelLabel"] = r.ModelLabel;
  j["source"] = r.Source;
  j["costCents"] = r.CostCents;
  j["freeCount"] = r.FreeCount;
  j["status"] = r.Status;
  j["error"] = r.Error;
  j["dir"] = r.Dir;
  j["starred"] = r.Starred;
  j["parentId"] = r.ParentID;
  j["groupId"] = r.GroupID;
  j["remoteRunId"] = r.RemoteRunID;
  j["publishedWorkId"] = r.PublishedWorkID;
  j["publishedUrl"] = r.PublishedURL;
  j["publishedInspirationId"] = r.PublishedInspirationID;
  j["publishedInspirationUrl"] = r.PublishedInspirationURL;
  j["meta"] = rawJSONValue(r.Meta);
  // A run without images has no "images" member at all, not an empty array. Both text writers keep
  // to the same rule.
  if (!r.Images.empty()) {
    base::Json imgs = base::Json::array();
    for (const auto& m : r.Images) imgs.push_back(ToJson(m));
    j["images"] = std::move(imgs);
  }
  return j;
}

namespace {

// Writers of one "key":value member; the first member of an object is written with sep false.
void key(std::string& out, std::string_view k) {
  out.push_back('"');
  out.append(k);  // fixed ASCII keys: nothing to escape
  out.append("\":");
}
void str(std::string& out, std::string_view k, std::string_view v) {
  out.push_back(',');
  key(out, k);
  base::AppendJSONString(out, v);
}
void num(std::string& out, std::string_view k, int64_t v) {
  out.push_back(',');
  key(out, k);
  // The longest 64-bit value, -9223372036854775808, has 20 characters, so 24 bytes are enough and
  // to_chars can't run out of room. It adds no terminator, hence the append up to r.ptr.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}
// For values that are JSON text already; they go in unescaped, and an empty one becomes null to
// keep the object well formed.
void raw(std::string& out, std::string_view k, std::string_view v) {
  out.push_back(',');
  key(out, k);
  out.append(v.empty() ? std::string_view("null") : v);
}

}  // namespace

// appendImageRow writes the same object from a database row, so a member added, renamed or moved
// here has to change there as well.
void AppendJSON(std::string& out, const Image& m) {
  out.append("{\"id\":");
  base::AppendJSONString(out, m.ID);
  str(out, "runId", m.RunID);
  num(out, "idx", m.Idx);
  str(out, "status", m.Status);
  str(out, "path", m.Path);
  str(out, "thumb", m.Thumb);
  num(out, "width", m.Width);
  num(out, "height", m.Height);
  str(out, "sha256", m.SHA256);
  str(out, "theme", m.Theme);
  str(out, "prompt", m.Prompt);
  str(out, "error", m.Error);
  str(out, "remoteTaskId", m.RemoteTaskID);
  num(out, "costCents", m.CostCents);
  str(out, "createdAt", m.CreatedAt);
  str(out, "updatedAt", m.UpdatedAt);
  raw(out, "meta", m.Meta);
  out.push_back('}');
}

// The text form of a run already in memory. appendRunRow repeats its members for rows read
// directly, and AppendRunsPage mixes both in one list, so the two must give the same shape.
void AppendJSON(std::string& out, const Run& r) {
  out.append("{\"id\":");
  base::AppendJSONString(out, r.ID);
  str(out, "createdAt", r.CreatedAt);
  str(out, "updatedAt", r.UpdatedAt);
  str(out, "mode", r.Mode);
  str(out, "title", r.Title);
  str(out, "originalRequest", r.OriginalRequest);
  str(out, "promptZh", r.PromptZh);
  str(out, "promptEn", r.PromptEn);
  raw(out, "recipe", r.Recipe);
  str(out, "model", r.Model);
  str(out, "modelLabel", r.ModelLabel);
  str(out, "source", r.Source);
  num(out, "costCents", r.CostCents);
  num(out, "freeCount", r.FreeCount);
  str(out, "status", r.Status);
  str(out, "error", r.Error);
  str(out, "dir", r.Dir);
  out.append(r.Starred ? ",\"starred\":true" : ",\"starred\":false");
  str(out, "parentId", r.ParentID);
  str(out, "groupId", r.GroupID);
  str(out, "remoteRunId", r.RemoteRunID);
  str(out, "publishedWorkId", r.PublishedWorkID);
  str(out, "publishedUrl", r.PublishedURL);
  str(out, "publishedInspirationId", r.PublishedInspirationID);
  str(out, "publishedInspirationUrl", r.PublishedInspirationURL);
  raw(out, "meta", r.Meta);
  if (!r.Images.empty()) {
    out.append(",\"images\":[");
    for (size_t i = 0; i < r.Images.size(); ++i) {
      if (i) out.push_back(',');
      AppendJSON(out, r.Images[i]);
    }
    out.push_back(']');
  }
  out.push_back('}');
}

// Stores the run, its images and its search text in one transaction, so a run can't be left half
// written. The ids come from the caller. Times, run ids and default statuses are set in the
// caller's objects along the way and remain there if the insert fails.
base::Status DB::InsertRun(Run& run, std::vector<Image>& images) {
  return guarded<base::Status>([&]() -> base::Status {
    std::lock_guard<std::mutex> lk(mu_);
    auto lease = VTRY(sql_->Get());
    Conn& c = *lease;
    std::string t = Now();
    // A given creation time is kept for the run, whereas its images take the current time in any
    // case.
    if (run.CreatedAt.empty()) run.CreatedAt = t;
    run.UpdatedAt = t;
    Tx tx(c);
    tx.Begin();
    {
      // The run's row goes in before the images whose run_id points to it.
      Stmt s = c.Prepare(kInsertRun);
      s.Bind(run.ID).Bind(run.CreatedAt).Bind(run.UpdatedAt).Bind(run.Mode).Bind(run.Title);
      s.Bind(run.OriginalRequest).Bind(run.PromptZh).Bind(run.PromptEn);
      s.Bind(rawOr(run.Recipe, "{}")).Bind(run.Model).Bind(run.ModelLabel).Bind(run.Source);
      s.Bind(run.CostCents).Bind(run.FreeCount).Bind(run.Status).Bind(run.Error).Bind(run.Dir);
      s.Bind(run.Starred).Bind(run.ParentID).Bind(run.GroupID).Bind(run.RemoteRunID);
      s.Bind(run.PublishedWorkID).Bind(run.PublishedURL).Bind(run.PublishedInspirationID);
      s.Bind(run.PublishedInspirationURL).Bind(rawOr(run.Meta, "{}"));
      s.Exec();
    }
    for (auto& m : images) {
      m.RunID = run.ID;
      m.CreatedAt = t;
      m.UpdatedAt = t;
      // An image without a status starts as queued, which is one of the two states ActiveImages
      // looks for.
      if (m.Status.empty()) m.Status = "queued";
      Stmt s = c.Prepare(kInsertImage);
      s.Bind(m.ID).Bind(m.RunID).Bind(m.Idx).Bind(m.Status).Bind(m.Path).Bind(m.Thumb);
      s.Bind(m.Width).Bind(m.Height).Bind(m.SHA256).Bind(m.Theme).Bind(m.Prompt).Bind(m.Error);
      s.Bind(m.RemoteTaskID).Bind(m.CostCents).Bind(m.CreatedAt).Bind(m.UpdatedAt);
      s.Bind(rawOr(m.Meta, "{}"));
      s.Exec();
    }
    {
      std::string text;
      // The 3 is for the line breaks between the four texts, so the buffer is allocated once.
      text.reserve(run.Title.size() + run.OriginalRequest.size() + run.PromptZh.size() +
                   run.PromptEn.size() + 3);
      text.append(run.Title).append("\n").append(run.OriginalRequest).append("\n");
      text.append(run.PromptZh).append("\n").append(run.PromptEn);
      Stmt s = c.Prepare(kInsertFTS);
      s.Bind(run.ID).Bind(text);
      s.Exec();
    }
    tx.Commit();
    return {};
  });
}

// Builds one UPDATE from the changed columns. Changing title and starred of a run gives UPDATE
// runs SET updated_at = ?, title = ?, starred = ? WHERE id = ?. The table name goes into the SQL
// as it is and must be a fixed text of the callers here. An id that matches no row still counts as
// success.
base::Status DB::update(std::string_view table, const std::vector<std::string_view>& whitelist,
                        std::string_view id, const Changes& changes) {
  // Without this, an empty change set would still move updated_at.
  if (changes.empty()) return {};
  return guarded<base::Status>([&]() -> base::Status {
    std::lock_guard<std::mutex> lk(mu_);
    std::string sql = "UPDATE ";
    sql.append(table).append(" SET updated_at = ?");
    for (const auto& [col, v] : changes) {
      // One unknown column refuses the whole call, before a connection is taken, so no part of the
      // changes is applied.
      if (std::find(whitelist.begin(), whitelist.end(), col) == whitelist.end()) {
        return base::Fail(base::Error("field " + goQuote(col) + " not updatable"));
      }
      // The name is one of the whitelist's fixed texts, never the caller's bytes beyond that.
      sql.append(", ").append(col).append(" = ?");
    }
    sql.append(" WHERE id = ?");
    auto lease = VTRY(sql_->Get());
    Stmt s = lease->Prepare(sql);
    s.Bind(Now());
    // Second walk over the same unchanged list, so the values meet their placeholders in the order
    // the columns were written: the time first, then the changes, the id last.
    for (const auto& [col, v] : changes) {
      std::visit(
          [&](const auto& x) {
            using T = std::decay_t<decltype(x)>;
            // The wrapper has no Bind overload of its own; its text is bound as it stands, without
            // the "{}" that the inserts put in for an empty one.
            if constexpr (std::is_same_v<T, RawJSONValue>) {
              s.Bind(x.text);
            } else {
              s.Bind(x);
            }
          },
          v.get());
    }
    s.Bind(id);
    s.Exec();
    return {};
  });
}

base::Status DB::UpdateRun(std::string_view id, const Changes& changes) {
  return update("runs", kRunWhitelist, id, changes);
}

base::Status DB::UpdateImage(std::string_view id, const Changes& changes) {
  return update("images", kImageWhitelist, id, changes);
}

// The row and its images stay; a time in deleted_at is what hides the run from GetRun and the
// lists. Since that column may also be changed through UpdateRun, setting it back to an empty text
// makes the run visible again.
base::Status DB::SoftDeleteRun(std::string_view id) {
  return update("runs", kRunWhitelist, id, Changes{{"deleted_at", Now()}});
}

// Looks the run up first, so a missing or soft-deleted one ends in ErrNotFound before its images
// are read.
base::Result<Run> DB::GetRun(std::string_view id) {
  return guarded<base::Result<Run>>([&]() -> base::Result<Run> {
    auto lease = VTRY(sql_->Get());
    Run r;
    {
      Stmt s = lease->Prepare(kGetRun);
      s.Bind(id);
      if (!s.Step()) return base::Fail(ErrNotFound);
      r = scanRun(s);
    }
    Stmt s = lease->Prepare(kImages);
    s.Bind(id);
    r.Images = readImages(s);
    return r;
  });
}

// An unknown run gives an empty list, not ErrNotFound, since the runs table isn't consulted.
base::Result<std::vector<Image>> DB::Images(std::string_view runID) {
  return guarded<base::Result<std::vector<Image>>>([&]() -> base::Result<std::vector<Image>> {
    auto lease = VTRY(sql_->Get());
    Stmt s = lease->Prepare(kImages);
    s.Bind(runID);
    return readImages(s);
  });
}

base::Result<Image> DB::GetImage(std::string_view id) {
  return guarded<base::Result<Image>>([&]() -> base::Result<Image> {
    auto lease = VTRY(sql_->Get());
    Stmt s = lease->Prepare(kGetImage);
    s.Bind(id);
    if (!s.Step()) return base::Fail(ErrNotFound);
    return scanImage(s);
  });
}

base::Result<std::map<std::string, std::vector<Image>>> DB::ImagesByRunIDs(
    const std::vector<std::string>& runIDs) {
  using R = base::Result<std::map<std::string, std::vector<Image>>>;
  // Answers without borrowing a connection, which could mean waiting for one.
  if (runIDs.empty()) return std::map<std::string, std::vector<Image>>{};
  return guarded<R>([&]() -> R {
    auto lease = VTRY(sql_->Get());
    return imagesByRunIDs(*lease, runIDs);
  });
}

namespace {

// The statements of one ListRuns query: its filter with the bound texts, and the page size.
struct ListSQL {
  // May carry an INDEXED BY clause, so it has to be used as the whole FROM text.
  std::string from = "runs r";
  std::string where = "r.deleted_at = ''";
  // One text for each placeholder in where, in the same order; both the count and the page bind
  // them from the front.
  std::vector<std::string> args;
  bool everyLive = true;  // no filter: the count is the store's kept total
  int limit = 60;
};

// Turns the query into SQL text and its bound values. User texts reach the statement through args
// alone, and each branch that adds a condition has to clear everyLive, or the total would ignore
// that condition.
ListSQL listSQL(const RunQuery& q) {
  ListSQL l;
  std::string& where = l.where;
  std::vector<std::string>& args = l.args;
  if (!q.Search.empty()) {
    l.everyLive = false;
    std::string_view text = base::TrimSpace(q.Search);
    // Counted in characters, not bytes, after trimming. A search of nothing but spaces counts 0,
    // and its pattern %% then matches any text.
    if (base::RuneCount(text) < 3) {
      where += " AND (r.title LIKE ? ESCAPE '\\' OR r.original_request LIKE ? ESCAPE '\\' OR "
               "r.recipe LIKE ? ESCAPE '\\')";
      std::string pat = "%" + escapeLike(text) + "%";
      // Three copies, one for each of the three LIKE placeholders.
      args.insert(args.end(), 3, pat);
    } else {
      // "+" keeps the planner off the live-runs index: the few matching ids, looked up by
      // key, are far cheaper than walking every live run to test each against the match.
      where = "+r.deleted_at = '' AND r.id IN (SELECT run_id FROM runs_fts WHERE runs_fts MATCH ?)";
      // The search is passed as one quoted phrase with inner quotes doubled, so a "b" becomes "a
      // ""b""". Words such as OR and signs such as * are then matched as text, not read as query
      // operators. The where text above is replaced, not extended, which works because the search
      // is the first filter handled.
      args.push_back("\"" + base::ReplaceAll(text, "\"", "\"\"") + "\"");
    }
  }
  if (!q.Mode.empty()) {
    l.everyLive = false;
    where += " AND r.mode = ?";
    args.push_back(q.Mode);
  }
  if (q.Starred) {
    l.everyLive = false;
    where += " AND r.starred = 1";
  }
  // Either kind of publication counts as published, so the opposite filter asks for both ids to be
  // empty. Any other value, the empty one included, sets no filter.
  if (q.Published == "yes" || q.Published == "1") {
    l.everyLive = false;
    where += " AND (r.published_work_id != '' OR r.published_inspiration_id != '')";
  } else if (q.Published == "no" || q.Published == "0") {
    l.everyLive = false;
    where += " AND r.published_work_id = '' AND r.published_inspiration_id = ''";
  }
  if (!q.GroupID.empty()) {
    l.everyLive = false;
    where += " AND r.group_id = ?";
    args.push_back(q.GroupID);
  }
  if (!q.Status.empty()) {
    l.everyLive = false;
    where += " AND r.status = ?";
    args.push_back(q.Status);
  }
  if (q.HasImages) {
    l.everyLive = false;
    // The kept count of the run's finished pictures (see the schema); the term is written as
    // in the partial indexes so that the planner can use them.
    where += " AND r.pictures > 0";
  }
  // The planner takes the live-runs index for any filter on live runs (its equality on
  // deleted_at wins over scanning a partial index), which walks every live run to count a few
  // thousand: the partial index of the filter is named instead. A group or a search narrows
  // better through its own index.
  if (q.Search.empty() && q.GroupID.empty()) {
    // INDEXED BY is binding in SQLite, not a hint: if the index is missing or can't serve the
    // conditions, the statement fails to prepare. The case with both filters has to come first, or
    // the starred index would be taken for it.
    if (q.Starred && q.HasImages) {
      l.from = "runs r INDEXED BY runs_starred_pictures";
    } else if (q.Starred) {
      l.from = "runs r INDEXED BY runs_starred_live";
    } else if (q.HasImages) {
      l.from = "runs r INDEXED BY runs_live_pictures";
    }
  }
  // A limit out of range falls back to 60 and isn't clamped: 500 is kept, while 501, 0 and
  // negative numbers all give 60.
  l.limit = (q.Limit >= 1 && q.Limit <= 500) ? q.Limit : 60;
  return l;
}

// Counts all matches, not just one page. The kept total and COUNT(*) both stand in column 0, so
// one read serves either statement; kStats has no placeholders, so nothing is bound for it.
int64_t countRuns(Conn& c, const ListSQL& l) {
  Stmt s = c.Prepare(l.everyLive ? kStats : "SELECT COUNT(*) FROM " + l.from + " WHERE " + l.where);
  if (!l.everyLive) {
    for (const auto& a : l.args) s.Bind(a);
  }
  return s.Step() ? s.Int(0) : 0;
}

// Uses the same FROM and WHERE as countRuns, so page and total follow the same filter. The
// returned Stmt still belongs to c's cache and has to end before the lease does. An offset past
// the last match simply gives no rows.
Stmt pageRuns(Conn& c, const ListSQL& l, int64_t offset) {
  Stmt s = c.Prepare("SELECT " VELMORA_RUN_COLS("r.") " FROM " + l.from + " WHERE " + l.where +
                     " ORDER BY r.created_at DESC LIMIT ? OFFSET ?");
  for (const auto& a : l.args) s.Bind(a);
  s.Bind(static_cast<int64_t>(l.limit)).Bind(offset);
  return s;
}

// The images statement of a group of n run ids (see imagesByRunIDs).
std::string imagesOfSQL(size_t n) {
  // The text is the same as the one imagesByRunIDs builds, so both share a cached statement for a
  // given group size. For n = 3 the list reads (?,?,?).
  std::string sql = "SELECT " VELMORA_IMAGE_COLS " FROM images WHERE run_id IN (";
  for (size_t i = 0; i < n; ++i) sql += i ? ",?" : "?";
  sql += ") ORDER BY run_id, idx";
  return sql;
}

// A run's row as AppendJSON(Run) writes it, without its images and the closing brace.
void appendRunRow(std::string& out, const Stmt& s) {
  // Goes from the row's views directly to out, without building a Run. The object is left open so
  // that AppendRunsPage can add the images before closing it.
  out.append("{\"id\":");
  base::AppendJSONString(out, s.View(0));
  str(out, "createdAt", s.View(1));
  str(out, "updatedAt", s.View(2));
  str(out, "mode", s.View(3));
  str(out, "title", s.View(4));
  str(out, "originalRequest", s.View(5));
  str(out, "promptZh", s.View(6));
  str(out, "promptEn", s.View(7));
  raw(out, "recipe", s.View(8));
  str(out, "model", s.View(9));
  str(out, "modelLabel", s.View(10));
  str(out, "source", s.View(11));
  num(out, "costCents", s.Int(12));
  num(out, "freeCount", s.Int(13));
  str(out, "status", s.View(14));
  str(out, "error", s.View(15));
  str(out, "dir", s.View(16));
  out.append(s.Int(17) == 1 ? ",\"starred\":true" : ",\"starred\":false");
  str(out, "parentId", s.View(18));
  str(out, "groupId", s.View(19));
  str(out, "remoteRunId", s.View(20));
  str(out, "publishedWorkId", s.View(21));
  str(out, "publishedUrl", s.View(22));
  str(out, "publishedInspirationId", s.View(23));
  str(out, "publishedInspirationUrl", s.View(24));
  raw(out, "meta", s.View(25));
}

// An image's row as AppendJSON(Image) writes it.
void appendImageRow(std::string& out, const Stmt& s) {
  // Complete object, closing brace included; the commas between images are left to the caller.
  out.append("{\"id\":");
  base::AppendJSONString(out, s.View(0));
  str(out, "runId", s.View(1));
  num(out, "idx", s.Int(2));
  str(out, "status", s.View(3));
  str(out, "path", s.View(4));
  str(out, "thumb", s.View(5));
  num(out, "width", s.Int(6));
  num(out, "height", s.Int(7));
  str(out, "sha256", s.View(8));
  str(out, "theme", s.View(9));
  str(out, "prompt", s.View(10));
  str(out, "error", s.View(11));
  str(out, "remoteTaskId", s.View(12));
  num(out, "costCents", s.Int(13));
  str(out, "createdAt", s.View(14));
  str(out, "updatedAt", s.View(15));
  raw(out, "meta", s.View(16));
  out.push_back('}');
}

}  // namespace

// Counts the matches, reads one page of runs, then fetches the images of all runs on the page
// together instead of one query per run.
base::Result<RunList> DB::ListRuns(const RunQuery& q) {
  return guarded<base::Result<RunList>>([&]() -> base::Result<RunList> {
    ListSQL l = listSQL(q);
    auto lease = VTRY(sql_->Get());
    RunList out;
    out.Total = countRuns(*lease, l);
    {
      // The block resets the page's statement before the images are queried on the same
      // connection.
      Stmt s = pageRuns(*lease, l, q.Offset);
      out.Runs.reserve(static_cast<size_t>(l.limit));
      while (s.Step()) out.Runs.push_back(scanRun(s));
    }
    if (!out.Runs.empty()) {
      std::vector<std::string> ids;
      ids.reserve(out.Runs.size());
      for (const auto& r : out.Runs) ids.push_back(r.ID);
      auto imgs = imagesByRunIDs(*lease, ids);
      for (auto& r : out.Runs) {
        auto it = imgs.find(r.ID);
        // A run that isn't in the map keeps its empty vector. The images are moved, which is fine
        // as each run appears once.
        if (it != imgs.end()) r.Images = std::move(it->second);
      }
    }
    return out;
  });
}

// Writes what ListRuns would give as JSON text, mostly without building records. Rows and images
// are collected in two buffers, with a Slot per run noting where its parts lie, and joined at the
// end. out isn't touched before the last read is done, so a database error leaves it as it was.
base::Status DB::AppendRunsPage(const RunQuery& q, std::string& out, const RunPageOptions& opt) {
  return guarded<base::Status>([&]() -> base::Status {
    ListSQL l = listSQL(q);
    auto lease = VTRY(sql_->Get());
    Conn& c = *lease;
    int64_t total = countRuns(c, l);

    // The runs' rows one after the other in rows; a run the caller changes is read whole.
    struct Slot {
      // Offsets, not pointers or views, because rows and imgs may move as they grow; fixed is an
      // index for the same reason.
      size_t begin = 0, end = 0;        // its row in rows
      size_t imgBegin = 0, imgEnd = 0;  // its images in imgs
      int fixed = -1;                   // index into fixed, or -1
    };
    std::vector<Slot> slots;
    std::vector<std::string> ids;
    std::vector<Run> fixed;
    std::string rows;
    slots.reserve(static_cast<size_t>(l.limit));
    ids.reserve(static_cast<size_t>(l.limit));
    rows.reserve(static_cast<size_t>(l.limit) * 1024);
    {
      Stmt s = pageRuns(c, l, q.Offset);
      while (s.Step()) {
        Slot slot;
        // Copied, since the view ends with the next Step. ids and slots grow together, so ids[i]
        // belongs to slots[i].
        ids.emplace_back(s.View(0));
        // Both callbacks have to be set for a run to take the slower way; without either one, rows
        // are copied as text.
        if (opt.keepTitle && opt.fix && !opt.keepTitle(s.View(4))) {
          slot.fixed = static_cast<int>(fixed.size());
          fixed.push_back(scanRun(s));
        } else {
          slot.begin = rows.size();
          appendRunRow(rows, s);
          slot.end = rows.size();
        }
        slots.push_back(slot);
      }
    }

    // Their images, which arrive grouped by run.
    std::string imgs;
    if (!ids.empty()) {
      // Maps an id to its position on the page. The keys are views into ids, which therefore must
      // not change while the map is in use.
      std::unordered_map<std::string_view, size_t> at;
      at.reserve(ids.size() * 2);
      for (size_t i = 0; i < ids.size(); ++i) at.emplace(ids[i], i);
      // 700 bytes per image is an estimate that only saves reallocations: a page of 60 runs
      // reserves 60 * 4 * 700 = 168000 bytes.
      imgs.reserve(ids.size() * kImagesGuess * 700);
      for (size_t start = 0; start < ids.size(); start += kIDGroup) {
        size_t n = std::min(kIDGroup, ids.size() - start);
        Stmt s = c.Prepare(imagesOfSQL(n));
        for (size_t i = 0; i < n; ++i) s.Bind(ids[start + i]);
        Slot* cur = nullptr;
        std::string_view curID;
        while (s.Step()) {
          std::string_view runID = s.View(1);
          // The lookup is done once per run, on the first row with a new id. This needs the rows
          // ordered by run_id: if a run came up again later, its imgBegin would be set anew and
          // its earlier images lost.
          if (!cur || runID != curID) {
            auto it = at.find(runID);
            if (it == at.end()) continue;  // not one of ours (cannot happen: bound by id)
            cur = &slots[it->second];
            // Taken from ids and not from runID, whose text is gone after the next Step.
            curID = ids[it->second];
            cur->imgBegin = imgs.size();
          }
          // These images are kept as records, because AppendJSON(Run) writes them after the
          // caller's change. The slot's range in imgs isn't used then.
          if (cur->fixed >= 0) {
            fixed[static_cast<size_t>(cur->fixed)].Images.push_back(scanImage(s));
            continue;
          }
          // No comma before a run's first image. With two images of 600 bytes each, the first run
          // covers 0 to 1201 and the next one begins at 1201.
          if (imgs.size() != cur->imgBegin) imgs.push_back(',');
          appendImageRow(imgs, s);
          cur->imgEnd = imgs.size();
        }
      }
    }

    // Runs after the images are attached, so the callback sees the whole run.
    for (auto& r : fixed) opt.fix(r);
    // The 16 per run covers the images member, the brackets and the separators, 14 characters at
    // most; 64 covers the outer object with its total. The 4096 for a changed run is a guess.
    out.reserve(out.size() + rows.size() + imgs.size() + slots.size() * 16 + 64 +
                (fixed.empty() ? 0 : fixed.size() * 4096));
    out.append("{\"items\":[");
    for (size_t i = 0; i < slots.size(); ++i) {
      const Slot& slot = slots[i];
      if (i) out.push_back(',');
      if (slot.fixed >= 0) {
        AppendJSON(out, fixed[static_cast<size_t>(slot.fixed)]);
        continue;
      }
      out.append(rows, slot.begin, slot.end - slot.begin);
      // A run without images still has both offsets at 0, and the member is left out.
      if (slot.imgEnd > slot.imgBegin) {
        out.append(",\"images\":[");
        out.append(imgs, slot.imgBegin, slot.imgEnd - slot.imgBegin);
        out.push_back(']');
      }
      out.push_back('}');
    }
    out.append("],\"total\":");
    char buf[24];
    auto end = std::to_chars(buf, buf + sizeof buf, total);
    out.append(buf, end.ptr);
    out.append("}\n");
    return {};
  });
}

// Queued and running images of all runs, oldest first, and by idx where the creation time is the
// same, as it is for the images of one InsertRun.
base::Result<std::vector<Image>> DB::ActiveImages() {
  return guarded<base::Result<std::vector<Image>>>([&]() -> base::Result<std::vector<Image>> {
    auto lease = VTRY(sql_->Get());
    Stmt s = lease->Prepare(kActiveImages);
    return readImages(s);
  });
}

std::map<std::string, int64_t> DB::Stats() {
  // The three keys are filled in up front, so they exist whatever happens. The error is dropped on
  // purpose of the signature: a caller can't tell a failed read from a store that is empty.
  std::map<std::string, int64_t> out{{"runs", 0}, {"images", 0}, {"costCents", 0}};
  (void)guarded<base::Status>([&]() -> base::Status {
    auto lease = VTRY(sql_->Get());
    Stmt s = lease->Prepare(kStats);
    if (s.Step()) {
      out["runs"] = s.Int(0);
      out["images"] = s.Int(1);
      out["costCents"] = s.Int(2);
    }
    return {};
  });
  return out;
}

}  // namespace velmora::store
