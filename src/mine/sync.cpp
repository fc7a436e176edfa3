/*
 * Synchronises the local document store and the profile folder with the web service, for styles,
 * layouts, recipes, asset categories and assets. Both entry points call begin first, which takes
 * the lock, checks the sign-in and builds the Run; its counters, cursors and conflict list then
 * pass by reference from step to step. For each kind local changes are sent before the service's
 * are read, because the pull decides by the dirty flag and the base revision what to do with edits
 * the push left unsettled. The steps report no errors to their caller: what could not be sent
 * stays dirty for a later run.
 */
#include "mine/sync.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>

#include "base/files.h"
#include "base/ids.h"
#include "base/strings.h"
#include "mine/codes.h"
#include "mine/intake.h"
#include "media/media.h"
#include "netutil/url.h"
#include "profile/profile.h"
#include "site/client.h"

namespace velmora::mine {

namespace {

// Pages read in one pull of resources or assets. With limit=100 in the request that asks for at
// most 1000 items a run; the stored cursor lets a later run of the same account go on from there.
constexpr int kMaxPages = 10;
// A shift by 20 multiplies by 1048576, so this is 10485760 bytes. It limits the raw picture;
// base64 makes the request about a third larger.
constexpr size_t kMaxCoverUpload = size_t(10) << 20;
constexpr size_t kMaxCoverDownload = size_t(15) << 20;
// The local id of a style or layout is this prefix plus the service id. push cuts it off with
// sizeof(kMinePrefix) - 1, where the 1 is the terminating zero, so this has to remain an array and
// not become a pointer.
constexpr char kMinePrefix[] = "mine:";

std::string trim(std::string_view s) { return std::string(base::TrimSpace(s)); }

// Takes just the canonical 36-character form with dashes at 8, 13, 18 and 23, in either letter
// case. Dirty styles, layouts and recipes whose id fails it are skipped by the push.
bool isUUID(std::string_view s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (s[i] != '-') return false;
    } else if (!std::isxdigit(static_cast<unsigned char>(s[i]))) {
      return false;
    }
  }
  return true;
}

// A missing key, a value of another type and a non-object read as an empty string, so callers test
// for empty instead of handling type errors. A deletedAt of null therefore counts as not deleted.
std::string str(const Json& j, const char* key) {
  if (!j.is_object()) return {};
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A fractional number is cut toward zero, so 3.7 gives 3. A missing or non-numeric field, a quoted
// "3" included, gives 0, which as a revision stands for none known.
int64_t integer(const Json& j, const char* key) {
  if (!j.is_object()) return 0;
  auto it = j.find(key);
  if (it == j.end()) return 0;
  if (it->is_number_integer()) return it->get<int64_t>();
  if (it->is_number()) return static_cast<int64_t>(it->get<double>());
  return 0;
}

// Entries that are not strings are dropped and the rest keep their order: ["a", 1, "b"] gives a
// and b.
std::vector<std::string> strings(const Json& j, const char* key) {
  std::vector<std::string> out;
  if (!j.is_object()) return out;
  auto it = j.find(key);
  if (it == j.end() || !it->is_array()) return out;
  for (const auto& v : *it) {
    if (v.is_string()) out.push_back(v.get<std::string>());
  }
  return out;
}

// Unreadable data counts as an empty object, so callers fall back to their defaults instead of
// giving up the item.
Json record(const store::Doc& d) {
  auto j = base::ParseJSON(d.Data);
  if (!j || !j->is_object()) return Json::object();
  return std::move(*j);
}

// The web-service status of an error, 0 for anything that is not a service answer.
int serviceStatus(const base::Error& err) {
  if (const auto* e = err.As<site::APIError>()) return e->Status;
  return 0;
}

// A name that already ends in the suffix is returned trimmed but otherwise as it is, so a copy
// that conflicts again does not collect a second one. The size test comes first because the
// subtraction would wrap around for a shorter name.
std::string conflictName(const std::string& name) {
  std::string n = trim(name);
  if (n.size() >= kConflictSuffix.size() && n.compare(n.size() - kConflictSuffix.size(), std::string::npos, kConflictSuffix) == 0) {
    return n;
  }
  return n + std::string(kConflictSuffix);
}

}  // namespace

// Matches by prefix after trimming, so a path such as /uploads/a.png passes while a full URL with
// scheme and host does not. downloadCover relies on this to refuse other addresses before
// fetching.
bool IsRemoteResourceImageURL(std::string_view url) {
  std::string_view u = base::TrimSpace(url);
  for (std::string_view p : {"/api/library/assets/", "/uploads/", "/generated/", "/images/"}) {
    if (u.substr(0, p.size()) == p) return true;
  }
  return false;
}

// The first matching entry wins. An empty result means the service has no usable cover, and
// applyPulled then keeps the cover URL it had.
std::string FirstRemoteCoverURL(const std::vector<std::string>& examples) {
  for (const auto& e : examples) {
    if (IsRemoteResourceImageURL(e)) return trim(e);
  }
  return {};
}

// Kind style and id 12ab-34cd give USR-S12AB34CD; any other kind gets USR-L.
std::string SyncCode(std::string_view kind, std::string_view serviceID) {
  std::string out = kind == "style" ? "USR-S" : "USR-L";
  for (char c : serviceID) {
    if (c != '-') out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return out;
}

// What one full sync carries from step to step.
struct Syncer::Run {
  base::Context ctx;
  std::shared_ptr<site::Client> site;
  // Cursors and resource marks of the signed-in account. The steps change them in memory, and the
  // entry points write them back once the steps are done.
  profile::SyncState state;
  // forked counts copies of styles and layouts, the last two those of recipes and assets. Sync
  // adds the three together, while SyncRecipes reports just recipeForks.
  int64_t pushed = 0, pulled = 0, forked = 0, recipeForks = 0, assetForks = 0;
  Json conflicts = Json::array();
  bool touched = false;  // own styles or layouts were written
};

Syncer::Syncer(SyncEnv env) : env_(std::move(env)) {}

void Syncer::changed() {
  if (env_.changed) env_.changed();
}

// Takes the lock (waiting at most lockWait), checks the sign-in and asks who the user is.
base::Result<Syncer::Run> Syncer::begin(const base::Context& ctx, std::unique_lock<std::timed_mutex>& lock,
                                        std::string& account) {
  // The lock object belongs to the caller, so the mutex stays held after begin returns and until
  // the whole run is over. It is created deferred because the timed wait needs a lock not yet
  // taken.
  lock = std::unique_lock<std::timed_mutex>(mu_, std::defer_lock);
  if (!lock.try_lock_for(env_.lockWait)) {
    return base::Fail(base::Error("同步正在进行，请稍后再试", base::ErrorKind::kUnavailable).WithCode("sync_busy"));
  }
  std::shared_ptr<site::Client> client = env_.site ? env_.site() : nullptr;
  if (!client || !client->LoggedIn()) return base::Fail(site::ErrLoginRequired());
  Json me;
  // An error of this request ends the run before any document has been touched.
  VTRY(client->Do(ctx, "GET", "/api/auth/me", nullptr, &me));
  // The answer is the user itself or wraps it.
  account = str(me, "username");
  if (account.empty() && me.is_object() && me.contains("user")) account = str(me["user"], "username");
  // Without a user name the run starts from an empty state, hence from the first page, and the
  // callers do not write the state back. The cursors of one account are thus not mixed with those
  // of another.
  return Run{ctx, client, account.empty() ? profile::SyncState{} : profile::ReadSyncState(account)};
}

base::Result<Json> Syncer::Sync(const base::Context& ctx) {
  std::unique_lock<std::timed_mutex> lock;
  std::string account;
  Run run = VTRY(begin(ctx, lock, account));
  // The pushes go before the pull: an edit the service accepts is clean by the time the pull meets
  // it, while one refused with a 409 is still dirty, so applyPulled can keep it as a copy.
  push(run, "style");
  push(run, "layout");
  pull(run);
  // An empty conflict list is answered as null, not as [].
  Json conflicts = run.conflicts.empty() ? Json(nullptr) : run.conflicts;
  int64_t forked = run.forked;
  recipes(run);
  // Categories go before assets, since an asset is sent with its category key.
  categories(run);
  pushAssets(run);
  pullAssets(run);
  if (!account.empty()) (void)profile::WriteSyncState(account, run.state);  // failures are not reported
  // The callback runs while the sync lock is still held, so it must not start another sync on this
  // thread and wait for it.
  if (run.touched) changed();
  return Json{{"ok", true}, {"pushed", run.pushed}, {"pulled", run.pulled}, {"conflicts", conflicts},
              {"forked", forked + run.recipeForks + run.assetForks}};
}

// Runs the recipe step alone. The state read by begin is written back whole, so the cursors of the
// other kinds pass through unchanged.
base::Result<Json> Syncer::SyncRecipes(const base::Context& ctx) {
  std::unique_lock<std::timed_mutex> lock;
  std::string account;
  Run run = VTRY(begin(ctx, lock, account));
  recipes(run);
  if (!account.empty()) (void)profile::WriteSyncState(account, run.state);
  return Json{{"ok", true}, {"pushed", run.pushed}, {"pulled", run.pulled}, {"conflictForks", run.recipeForks}};
}

// Sends the dirty documents of one kind, tombstones included. Each document is settled on its own:
// a failure leaves it as it is in the store and the loop goes on with the next.
void Syncer::push(Run& run, const std::string& kind) {
  auto docs = env_.db->ListDocs(kind, true);
  if (!docs) return;
  for (auto doc : *docs) {
    if (!doc.Dirty) continue;
    if (doc.ID.rfind(kMinePrefix, 0) != 0) continue;
    std::string uid = doc.ID.substr(sizeof(kMinePrefix) - 1);
    if (!isUUID(uid)) continue;  // never sent; stays dirty

    if (doc.Deleted) {
      // The service has never seen this item, so there is nothing to delete there and the
      // tombstone itself can go.
      if (doc.RemoteID.empty()) {
        (void)env_.db->DeleteDocHard(kind, doc.ID);
        continue;
      }
      std::string path = "/api/v1/me/resources/" + netutil::PathEscape(uid) + "?baseRevision=" + std::to_string(doc.RemoteRev);
      auto res = run.site->Send(run.ctx, "DELETE", path);
      // Gone on the service already counts as deleted; any other failure keeps the tombstone.
      if (res || serviceStatus(res.error()) == 404) {
        (void)env_.db->DeleteDocHard(kind, doc.ID);
        run.state.Resources.erase(doc.ID);
      }
      continue;
    }

    Json rec = record(doc);
    std::string zh, en;
    if (kind == "style") {
      zh = str(rec, "traits");
      // Without an English text the main one is sent in its place, so neither half of the
      // definition is blank while the other is filled.
      en = base::FirstNonBlank({str(rec, "traitsEn"), zh});
    } else {
      zh = str(rec, "prompt_zh");
      en = base::FirstNonBlank({str(rec, "prompt_en"), zh});
    }
    std::string license = base::FirstNonBlank({str(rec, "license"), "个人使用"});
    std::string image = str(rec, "image");
    std::string cover = str(rec, "remoteImageUrl");
    // A picture is uploaded only while the record has no service URL for it. The URL goes into rec
    // and is stored with it after a confirmed push, so later pushes reuse it. A failed upload does
    // not hold the item back: it goes out with an empty examples list.
    if (!trim(image).empty() && trim(cover).empty()) {
      std::string up = uploadCover(run, image, doc.Name);
      if (!up.empty()) {
        cover = up;
        rec["remoteImageUrl"] = up;
      }
    }
    Json body{{"id", uid},
              {"kind", kind},
              {"name", doc.Name},
              {"definition", Json{{"zh", zh}, {"en", en}}},
              {"license", license},
              {"examples", cover.empty() ? Json::array() : Json::array({cover})},
              {"version", "1.0.0"},
              {"visibility", "private"},
              {"schemaVersion", 1}};
    // An item at revision 0 goes out without a base and so as a new one. Manager::Publish sets the
    // revision to 0 for this very purpose when the service has lost a resource.
    if (doc.RemoteRev > 0) body["baseRevision"] = doc.RemoteRev;
    auto res = run.site->Send(run.ctx, "PUT", "/api/v1/me/resources/" + netutil::PathEscape(uid), &body);
    if (!res) {
      if (serviceStatus(res.error()) == 409) {
        run.conflicts.push_back(Json{{"id", doc.ID}, {"kind", kind}, {"name", doc.Name}, {"error", res.error().message()}});
      }
      continue;  // stays dirty for the next run (or for the pull's conflict copy)
    }
    auto ans = base::ParseJSON(*res);
    // An answer without a resource object is no confirmation: the document stays dirty and is sent
    // again under the same uid.
    if (!ans || !ans->is_object() || !(*ans)["resource"].is_object()) continue;
    const Json& r = (*ans)["resource"];
    // The record written back is the one that was sent, with every local-only field kept.
    doc.RemoteID = base::FirstNonBlank({str(r, "id"), uid});
    doc.RemoteRev = integer(r, "revision");
    doc.Dirty = false;
    doc.Data = rec.dump();
    // State and counters follow only once the store has taken the document, so an item that failed
    // to save is not reported as pushed.
    if (!env_.db->PutDoc(doc)) continue;
    run.state.Resources[doc.ID] = profile::SyncResource{uid, SyncCode(kind, uid), doc.RemoteRev};
    run.pushed++;
    run.touched = true;
  }
}

// Reads the service's changes page by page from the saved cursor and applies each item before the
// next page is asked for. A failed request just ends the pull; the pages before it stay applied.
void Syncer::pull(Run& run) {
  std::string cursor;
  if (auto it = run.state.Cursors.find("resources"); it != run.state.Cursors.end() && it->is_string()) {
    cursor = it->get<std::string>();
  }
  // With no saved cursor the listing starts from 0, the beginning.
  if (trim(cursor).empty()) cursor = "0";
  for (int page = 0; page < kMaxPages; ++page) {
    auto res = run.site->Get(run.ctx, "/api/v1/me/resources?limit=100&since=" + netutil::QueryEscape(cursor));
    if (!res) return;
    auto ans = base::ParseJSON(*res);
    if (!ans || !ans->is_object()) return;
    const Json& items = (*ans)["items"];
    size_t n = 0;
    if (items.is_array()) {
      for (const auto& item : items) {
        if (!item.is_object()) continue;
        // Counts the objects on the page, even those applyPulled ignores, because n only has to
        // tell whether the page was empty.
        ++n;
        applyPulled(run, item);
      }
    }
    std::string next = str(*ans, "nextCursor");
    if (!next.empty()) {
      cursor = next;
      // The cursor moves after the items of its page were handled, so when the next request fails
      // a later run resumes at the page that was not read.
      run.state.Cursors["resources"] = next;
    }
    auto more = ans->find("hasMore");
    // Goes on only for a hasMore that is literally true. The n == 0 test ends the loop when the
    // service announces more but sends nothing.
    if (more == ans->end() || !more->is_boolean() || !more->get<bool>() || n == 0) return;
  }
}

// Settles one service item against its local document: first a deletion on the service, then local
// edits not yet sent, and last the overwrite with the service's version. The early returns of the
// first two keep unsent local work from reaching the overwrite.
void Syncer::applyPulled(Run& run, const Json& item) {
  std::string kind = str(item, "kind");
  if (kind != "style" && kind != "layout") return;  // other kinds are not synchronised here
  std::string uid = str(item, "id");
  if (trim(uid).empty()) return;
  std::string localID = kMinePrefix + uid;
  auto existing = env_.db->GetDoc(kind, localID);
  std::optional<store::Doc> old;
  if (existing) old = *existing;
  int64_t revision = integer(item, "revision");

  if (!str(item, "deletedAt").empty()) {
    if (old && old->Dirty && !old->Deleted) {
      // Unsent local changes outlive the deletion elsewhere: the item stays, as one never sent.
      old->RemoteID.clear();
      // RemoteID and revision are cleared together, so the next push sends the item without a
      // baseRevision and a local delete before that needs no request.
      old->RemoteRev = 0;
      (void)env_.db->PutDoc(*old);
      run.state.Resources.erase(localID);
      run.touched = true;
      return;
    }
    (void)env_.db->DeleteDocHard(kind, localID);
    (void)profile::DeleteLibrary(localID);
    run.touched = true;
    return;
  }

  // Example: a local edit is based on revision 3. If the service still reports 3, the edit is kept
  // and nothing is written. If it reports 4, the edit is stored as a copy under a new id and
  // revision 4 takes the place of the original.
  if (old && old->Dirty) {
    if (old->Deleted) {
      // Deleted here, changed there: the service's version comes back.
    } else if (old->RemoteRev == revision) {
      // The local changes are based on this very revision: keep them; the next push sends them.
      return;
    } else {
      // Edited on both sides: the local edit lives on as a copy of its own, never sent yet.
      Json rec = record(*old);
      std::string forkID = kMinePrefix + base::NewUUID();
      std::string name = conflictName(old->Name);
      auto all = env_.db->ListDocs(kind, true);
      std::vector<store::Doc> docs = all ? *all : std::vector<store::Doc>{};
      if (kind == "style") {
        // The original keeps its code, so the copy needs one of its own; the listing just above
        // includes tombstones.
        rec["number"] = NextCode(docs, "MY-S-");
        rec["nameZh"] = name;  // the prompt name (generation_name) stays as it was
      } else {
        rec["id"] = NextCode(docs, "MY-L-");
        rec["name"] = name;
      }
      rec.erase("remoteImageUrl");  // the copy uploads its own cover
      store::Doc fork;
      fork.Kind = kind;
      fork.ID = forkID;
      fork.Name = name;
      fork.Data = rec.dump();
      fork.Dirty = true;
      Json conflict{{"id", localID}, {"kind", kind}, {"name", str(item, "name")}, {"remoteRev", revision}};
      if (!env_.db->PutDoc(fork)) {
        run.conflicts.push_back(std::move(conflict));
        return;  // without its copy the local edit is not given up
      }
      conflict["fork"] = forkID;
      run.conflicts.push_back(std::move(conflict));
      run.forked++;
    }
  }

  // The conditional yields a temporary copy in either case, and binding it to a const reference
  // keeps it alive to the end of the function.
  const Json& def = item.contains("definition") && item["definition"].is_object() ? item["definition"] : Json::object();
  // Either language stands in for the other: if the service sends just en, both zh and en take
  // that text, and the same holds for just zh.
  std::string zh = base::FirstNonBlankTrimmed({str(def, "zh"), str(def, "en")});
  std::string en = base::FirstNonBlankTrimmed({str(def, "en"), zh});
  std::string cover = FirstRemoteCoverURL(strings(item, "examples"));
  std::string name = str(item, "name");
  std::string license = str(item, "license");

  // Fields the service does not carry come from the local record and survive the pull.
  Json rec = old ? record(*old) : Json::object();
  // Listed again because the conflict copy above may have been added since, and NextCode has to
  // see its code.
  auto all = env_.db->ListDocs(kind, true);
  std::vector<store::Doc> docs = all ? *all : std::vector<store::Doc>{};
  // An item that already has a code keeps it, whatever machine the change came from; a new code is
  // used just for an item without one.
  std::string code = kind == "style" ? base::FirstNonBlank({str(rec, "number"), NextCode(docs, "MY-S-")})
                                     : base::FirstNonBlank({str(rec, "id"), NextCode(docs, "MY-L-")});
  std::string oldImage = str(rec, "image");
  std::string image = oldImage;
  std::error_code ec;
  bool present = !trim(oldImage).empty() && std::filesystem::is_regular_file(trim(oldImage), ec);
  // The cover is fetched when its URL changed or the local file is gone, otherwise the local file
  // is used again. A failed download leaves the old path in place. The ec overload above keeps a
  // file system error from throwing.
  if (!cover.empty() && (cover != str(rec, "remoteImageUrl") || !present)) {
    std::string got = downloadCover(run, cover);
    if (!got.empty()) image = got;
  }
  ImageList imgs = CleanLocalImageList(image, strings(rec, "images"));
  // If the service names no cover, the URL known locally stays, so the next push does not upload
  // the same picture again.
  std::string remote = base::FirstNonBlank({cover, str(rec, "remoteImageUrl")});
  rec["image"] = imgs.image;
  if (imgs.images.empty()) rec.erase("images");
  else rec["images"] = imgs.images;
  if (remote.empty()) rec.erase("remoteImageUrl");
  else rec["remoteImageUrl"] = remote;
  rec["source"] = "mine";
  rec["license"] = license;
  if (kind == "style") {
    rec["number"] = code;
    rec["group"] = "MY 我的画风 / My Styles";
    rec["groupCode"] = "MY";
    rec["groupZh"] = "我的画风";
    rec["groupEn"] = "My Styles";
    rec["reference"] = base::FirstNonBlank({str(rec, "reference"), "自建画风"});
    rec["generation_name"] = name;
    rec["nameZh"] = name;
    rec["traits"] = zh;
    rec["traitsEn"] = en;
  } else {
    rec["id"] = code;
    rec["category"] = "mine";
    rec["name"] = name;
    rec["name_en"] = base::FirstNonBlank({str(rec, "name_en"), name});
    rec["prompt_zh"] = zh;
    rec["prompt_en"] = en;
    if (!rec.contains("keywords")) rec["keywords"] = Json::array();
  }

  store::Doc doc;
  doc.Kind = kind;
  doc.ID = localID;
  doc.Name = name;
  doc.Data = rec.dump();
  doc.RemoteID = uid;
  doc.RemoteRev = revision;
  doc.Dirty = false;
  // The document is built from scratch, so the creation time has to be carried over by hand.
  if (old) doc.CreatedAt = old->CreatedAt;
  if (!env_.db->PutDoc(doc)) return;
  if (auto pub = item.find("published"); pub != item.end()) {
    std::string raw = pub->dump();
    // A publication of two characters or less, such as {}, or null is not recorded.
    // Manager::Publish applies the same size test before it answers that an item is already
    // published.
    if (raw.size() > 2 && raw != "null") {
      store::Doc p;
      p.Kind = "resource_publish";
      p.ID = localID;
      p.Name = name;
      p.Data = raw;
      (void)env_.db->PutDoc(p);
    }
  }
  profile::PersonalResource e;
  e.ID = localID;
  e.Kind = kind;
  e.Name = name;
  e.PromptZh = zh;
  e.PromptEn = en;
  e.License = base::FirstNonBlank({license, "个人使用"});
  e.Version = base::FirstNonBlank({str(item, "version"), "1.0.0"});
  e.Section = "owned";
  e.Examples = imgs.images;
  e.Extra["local_number"] = code;
  (void)profile::UpsertLibrary(std::move(e));  // the library may refuse an item without text
  run.pulled++;
  run.touched = true;
}

// Gives the cover's address on the service, or an empty string if the picture cannot be read, the
// request fails or the answer is no object. push then simply sends the item without a cover.
std::string Syncer::uploadCover(Run& run, const std::string& image, const std::string& name) {
  std::string bytes = readPicture(image, kMaxCoverUpload);
  if (bytes.empty()) return {};
  std::string ext = base::ToLower(media::sniffImageExt(bytes));
  std::string type = ext == ".jpg" || ext == ".jpeg" ? "image/jpeg" : (ext == ".webp" ? "image/webp" : "image/png");
  std::string label = trim(name).empty() ? "自定义封面" : trim(name);
  label = base::TruncateRunes(label, 72);
  Json body{{"name", label}, {"dataUrl", "data:" + type + ";base64," + base::Base64Encode(bytes)}, {"origin", "skill"}};
  auto res = run.site->Send(run.ctx, "POST", "/api/v1/me/resources/cover", &body);
  if (!res) return {};
  auto ans = base::ParseJSON(*res);
  if (!ans || !ans->is_object()) return {};
  const Json& it = ans->contains("item") ? (*ans)["item"] : Json::object();
  std::string uid = base::FirstNonBlank({str(it, "uid"), str(*ans, "uid")});
  std::string url = base::FirstNonBlank({str(it, "imageUrl"), str(*ans, "imageUrl")});
  // If the answer has a uid but no address, the address is built from it: uid abc gives
  // /api/library/assets/abc/image, a form IsRemoteResourceImageURL accepts on a later pull.
  if (trim(url).empty() && !trim(uid).empty()) url = "/api/library/assets/" + trim(uid) + "/image";
  return trim(url);
}

// Gives the path of the stored file, or an empty string on any failure, on which the callers keep
// the picture path they had. The size is tested once the data is here, before anything is written
// to the upload folder.
std::string Syncer::downloadCover(Run& run, const std::string& url) {
  if (!IsRemoteResourceImageURL(url)) return {};
  auto got = run.site->Fetch(run.ctx, trim(url));
  if (!got || got->data.empty() || got->data.size() > kMaxCoverDownload) return {};
  auto saved = SaveUploadedBytes(env_.uploadDir, got->data);
  return saved ? saved->path : std::string();
}

// ---- recipes

namespace {

constexpr int kMaxRecipePages = 20;

// A failed delete that means the recipe is gone on the service: a 404, or a 409 naming a
// deletion. Nothing is read into the error's text.
bool goneOnService(const base::Error& err) {
  const auto* e = err.As<site::APIError>();
  if (!e) return false;
  if (e->Status == 404) return true;
  // Another 409, such as one for an outdated base revision, is not a deletion, so the tombstone is
  // kept and tried again.
  return e->Status == 409 && (e->Code.find("deleted") != std::string::npos || e->Raw.find("deleted") != std::string::npos);
}

// Ids the service gives are stored as file names: nothing that could leave the folder.
bool storableRecipeID(const std::string& id) {
  // Refusing the dot rules out .. as well as any file extension; a canonical UUID passes.
  return !id.empty() && id.find_first_of("/\\.") == std::string::npos;
}

std::vector<std::string> orEmpty(const std::vector<std::string>& v) { return v; }

// Blank ratio and mode get the same defaults as in storeServiceRecipe, so both directions agree on
// them. baseRevision is added only for a revision above 0; forkRecipe passes withBase false
// because its copy is new to the service.
Json recipeBody(const profile::Recipe& r, bool withBase) {
  Json b{{"id", r.ID},
         {"name", trim(r.Name)},
         {"styleIds", orEmpty(r.StyleIDs)},
         {"layoutId", trim(r.LayoutID)},
         {"colors", orEmpty(r.Colors)},
         {"tones", orEmpty(r.Tones)},
         {"moods", orEmpty(r.Moods)},
         {"whitespace", trim(r.Whitespace)},
         {"ratio", trim(r.Ratio).empty() ? "3:4" : trim(r.Ratio)},
         {"mode", trim(r.Mode).empty() ? "graphic-text" : trim(r.Mode)},
         {"notes", trim(r.Notes)}};
  if (withBase && r.Remote && r.Remote->Revision > 0) b["baseRevision"] = r.Remote->Revision;
  return b;
}

std::string forkName(const std::string& name) {
  std::string n = trim(name);
  if (n.size() >= kConflictSuffix.size() && n.compare(n.size() - kConflictSuffix.size(), std::string::npos, kConflictSuffix) == 0) {
    return n;
  }
  // The name is cut to 51 characters before the suffix is added, so the mark at the end survives
  // however long the name was.
  return base::TruncateRunes(n, 51) + std::string(kConflictSuffix);
}

// The document that stands for a recipe file; dirty when the service has not seen it yet (the
// next push sends it). The caller sets the remote.
store::Doc recipeDoc(const profile::Recipe& r, bool dirty) {
  store::Doc d;
  d.Kind = "recipe";
  d.ID = r.ID;
  d.Name = r.Name;
  d.Data = r.ToJson().dump();
  d.Dirty = dirty;
  return d;
}

// A recipe changed here and on the service: the local edit lives on as a copy of its own under a
// new id, with a marked name and no remote yet.
profile::Recipe recipeFork(const profile::Recipe& local) {
  profile::Recipe fork = local;
  fork.ID = base::NewUUID();
  fork.Name = forkName(local.Name);
  // A leftover remote would make the copy look synced: migrateLegacyRecipes takes a file with a
  // remote id and no document as already known to the service.
  fork.Remote.reset();
  fork.SyncStatus = "pending";
  return fork;
}

}  // namespace

// The service's recipe as stored here: the synced fields from the service, everything only this
// machine knows (subject, prompt, model, references) from the local copy.
void Syncer::storeServiceRecipe(const Json& wire, const profile::Recipe* local, const std::string& name) {
  std::string id = str(wire, "id");
  if (!storableRecipeID(id)) return;
  profile::Recipe r = local ? *local : profile::Recipe{};
  r.SchemaVersion = 1;
  if (trim(r.Kind).empty()) r.Kind = "single";
  r.SyncStatus = "synced";
  r.Builtin = false;
  r.ID = id;
  // forkRecipe passes the marked name of its copy here, so the name in the service's answer does
  // not replace it.
  r.Name = name.empty() ? str(wire, "name") : name;
  r.LayoutID = str(wire, "layoutId");
  r.Whitespace = str(wire, "whitespace");
  r.Notes = str(wire, "notes");
  r.CreatedAt = base::FirstNonBlank({str(wire, "createdAt"), r.CreatedAt});
  r.StyleIDs = strings(wire, "styleIds");
  r.Colors = strings(wire, "colors");
  r.Tones = strings(wire, "tones");
  r.Moods = strings(wire, "moods");
  r.Ratio = base::FirstNonBlank({str(wire, "ratio"), "3:4"});
  r.Mode = base::FirstNonBlank({str(wire, "mode"), "graphic-text"});
  r.Remote = profile::RecipeRemote{id, integer(wire, "revision"), ""};
  (void)profile::SaveRecipe(r);
  // Stored clean and at the service's revision, so the next local edit is sent with that revision
  // as its base.
  store::Doc d = recipeDoc(r, false);
  d.RemoteID = id;
  d.RemoteRev = integer(wire, "revision");
  (void)env_.db->PutDoc(d);
}

// Prepares recipe files for the push, which works from documents and skips ids that are not
// canonical UUIDs. Files with another id move to a new one, and files without a document get one.
// It therefore has to run before recipes lists the documents.
void Syncer::migrateLegacyRecipes() {
  auto files = profile::ListRecipes();
  if (!files) return;
  for (auto r : *files) {
    if (r.Builtin || r.ID.rfind("rcp_builtin_", 0) == 0) continue;
    if (!isUUID(r.ID)) {
      std::string old = r.ID;
      r.ID = base::NewUUID();
      r.Builtin = false;
      if (trim(r.Name).empty()) r.Name = "我的配方";
      // The new file is written before the old one is deleted, so a failed save leaves the old
      // recipe in place.
      if (!profile::SaveRecipe(r)) continue;
      (void)profile::DeleteRecipe(old);
      (void)env_.db->DeleteDocHard("recipe", old);
      store::Doc d = recipeDoc(r, true);
      (void)env_.db->PutDoc(d);
      continue;
    }
    if (env_.db->GetDoc("recipe", r.ID)) continue;
    store::Doc d = recipeDoc(r, false);
    // The file's own remote decides for a recipe without a document: with a remote id it is taken
    // as synced, without one it is marked dirty and goes out with the push that follows.
    d.RemoteID = r.Remote ? r.Remote->ID : "";
    d.RemoteRev = r.Remote ? r.Remote->Revision : 0;
    d.Dirty = d.RemoteID.empty();
    (void)env_.db->PutDoc(d);
  }
}

// Settles a push refused with a 409, whose body carries the service's version as current. That
// version takes over the original id, or the original is removed if it was deleted there. The
// local edit is still held in local, so it can then be saved as a copy under a new id and sent at
// once.
void Syncer::forkRecipe(Run& run, const std::string& raw409, const store::Doc& doc, const profile::Recipe& local) {
  if (auto ans = base::ParseJSON(raw409); ans && ans->is_object() && (*ans)["current"].is_object() &&
                                         !str((*ans)["current"], "id").empty()) {
    const Json& cur = (*ans)["current"];
    if (!str(cur, "deletedAt").empty()) {
      (void)env_.db->DeleteDocHard("recipe", doc.ID);
      (void)profile::DeleteRecipe(doc.ID);
    } else {
      storeServiceRecipe(cur, &local);
    }
  }
  profile::Recipe fork = recipeFork(local);
  (void)profile::SaveRecipe(fork);
  store::Doc d = recipeDoc(fork, true);
  (void)env_.db->PutDoc(d);  // unchecked: once sent, storeServiceRecipe writes it again
  run.recipeForks++;
  Json body = recipeBody(fork, false);
  auto res = run.site->Send(run.ctx, "PUT", "/api/v1/me/recipes/" + netutil::PathEscape(fork.ID), &body);
  if (!res) return;  // the copy stays unsent and goes out with a later run
  if (auto ans = base::ParseJSON(*res); ans && ans->is_object() && (*ans)["recipe"].is_object()) {
    // Passing the copy as the local recipe keeps the fields the service does not carry.
    storeServiceRecipe((*ans)["recipe"], &fork, fork.Name);
  }
}

// Pushes the dirty recipes, then pulls the service's changes. Each recipe is both a file and a
// document, so deletions and service versions are applied to the two together.
void Syncer::recipes(Run& run) {
  migrateLegacyRecipes();
  // forks holds the count at the start and is subtracted at the end, so the event reports the
  // copies made in this step alone.
  int64_t pushed = 0, pulled = 0, forks = run.recipeForks;
  auto docs = env_.db->ListDocs("recipe", true);
  for (auto doc : docs ? *docs : std::vector<store::Doc>{}) {
    if (!doc.Dirty || !isUUID(doc.ID)) continue;
    if (doc.Deleted) {
      if (doc.RemoteID.empty()) {
        (void)env_.db->DeleteDocHard("recipe", doc.ID);
        (void)profile::DeleteRecipe(doc.ID);
        continue;
      }
      std::string path = "/api/v1/me/recipes/" + netutil::PathEscape(doc.ID);
      if (doc.RemoteRev > 0) path += "?baseRevision=" + std::to_string(doc.RemoteRev);
      auto res = run.site->Send(run.ctx, "DELETE", path);
      if (res || goneOnService(res.error())) {
        (void)env_.db->DeleteDocHard("recipe", doc.ID);
        (void)profile::DeleteRecipe(doc.ID);
        pushed++;
      }
      continue;
    }
    auto j = base::ParseJSON(doc.Data);
    if (!j || !j->is_object()) continue;
    auto rec = profile::Recipe::FromJson(*j);
    if (!rec || trim(rec->Name).empty()) continue;
    // The document's id and remote win over what its JSON says, so the request path, the id in the
    // body and the base revision agree.
    rec->ID = doc.ID;
    if (!doc.RemoteID.empty()) rec->Remote = profile::RecipeRemote{doc.RemoteID, doc.RemoteRev, ""};
    Json body = recipeBody(*rec, true);
    auto res = run.site->Send(run.ctx, "PUT", "/api/v1/me/recipes/" + netutil::PathEscape(doc.ID), &body);
    if (!res) {
      if (const auto* e = res.error().As<site::APIError>(); e && e->Status == 409) {
        forkRecipe(run, e->Raw, doc, *rec);
        pushed++;
      }
      continue;
    }
    auto ans = base::ParseJSON(*res);
    // storeServiceRecipe saves under the id in the answer. Without one nothing is stored and the
    // recipe stays dirty.
    if (!ans || !ans->is_object() || !(*ans)["recipe"].is_object() || str((*ans)["recipe"], "id").empty()) continue;
    storeServiceRecipe((*ans)["recipe"], &*rec);
    pushed++;
  }

  std::string cursor;
  if (auto it = run.state.Cursors.find("recipes"); it != run.state.Cursors.end() && it->is_string()) cursor = it->get<std::string>();
  if (trim(cursor).empty()) cursor = "0";
  for (int page = 0; page < kMaxRecipePages; ++page) {
    // Deleted recipes are asked for too; the deletedAt branch below needs them to remove the local
    // copies.
    auto res = run.site->Get(run.ctx, "/api/v1/me/recipes?limit=100&includeDeleted=1&since=" + netutil::QueryEscape(cursor));
    if (!res) break;
    auto ans = base::ParseJSON(*res);
    if (!ans || !ans->is_object()) break;
    if ((*ans)["items"].is_array()) {
      for (const auto& item : (*ans)["items"]) {
        std::string id = str(item, "id");
        if (!storableRecipeID(id)) continue;
        auto local = env_.db->GetDoc("recipe", id);
        int64_t revision = integer(item, "revision");
        // Stays empty if there is no document or its data cannot be read; the service's version is
        // then stored without any local fields.
        std::optional<profile::Recipe> localRec;
        if (local) {
          if (auto lj = base::ParseJSON(local->Data); lj && lj->is_object()) {
            if (auto lr = profile::Recipe::FromJson(*lj)) localRec = *lr;
          }
        }
        if (!str(item, "deletedAt").empty()) {
          if (!local) {
            (void)profile::DeleteRecipe(id);
          } else if (local->Dirty && !local->Deleted) {
            // Unsent local changes outlive the deletion elsewhere: kept as a recipe never sent.
            local->RemoteID.clear();
            local->RemoteRev = 0;
            // Clearing the document's fields is not enough: with an empty RemoteID the push takes
            // the remote from the parsed JSON, and recipeBody would still send the old
            // baseRevision.
            if (localRec) {
              localRec->Remote.reset();
              local->Data = localRec->ToJson().dump();
            }
            (void)env_.db->PutDoc(*local);
          } else {
            (void)env_.db->DeleteDocHard("recipe", id);
            (void)profile::DeleteRecipe(id);
            pulled++;
          }
          continue;
        }
        // A dirty tombstone is not held back by this branch, so a recipe deleted here comes back
        // if the service lists it as live.
        if (local && local->Dirty && !local->Deleted) {
          if (local->RemoteRev == revision) continue;  // the local edit is based on it; pushed next
          // Changed on both sides: the local edit lives on as a copy of its own.
          if (localRec) {
            profile::Recipe fork = recipeFork(*localRec);
            (void)profile::SaveRecipe(fork);
            store::Doc d = recipeDoc(fork, true);
            if (!env_.db->PutDoc(d)) continue;  // without its copy the local edit is not given up
            run.recipeForks++;
          }
        }
        storeServiceRecipe(item, localRec ? &*localRec : nullptr);
        pulled++;
      }
    }
    std::string next = str(*ans, "nextCursor");
    if (!next.empty() && next != cursor) {
      cursor = next;
      run.state.Cursors["recipes"] = next;
    }
    auto more = ans->find("hasMore");
    if (more == ans->end() || !more->is_boolean() || !more->get<bool>()) break;
  }
  run.pushed += pushed;
  run.pulled += pulled;
  forks = run.recipeForks - forks;
  // The event is sent only if something was pushed, pulled or copied. Like changed, it runs under
  // the sync lock.
  if ((pushed || pulled || forks) && env_.emit) {
    env_.emit("recipes", Json{{"pushed", pushed}, {"pulled", pulled}, {"conflictForks", forks}});
  }
}

// ---- asset categories and library assets
namespace {

constexpr size_t kMaxAssetPicture = size_t(15) << 20;

// Built-in categories are neither sent nor stored as documents by categories; the comparison is
// exact and in the singular local spelling.
bool builtinKey(std::string_view k) { return k == "character" || k == "prop" || k == "scene" || k == "other"; }

Json categoryRecord(const std::string& key, const std::string& label) {
  return Json{{"key", key}, {"label", label}, {"builtin", false}};
}

}  // namespace

// Built-in names become the plural forms the service uses and an empty name becomes other. A
// custom key passes through trimmed and in lower case: " Props " gives props, " Robots " gives
// robots.
std::string ClientCatToWebCat(std::string_view cat) {
  std::string c = base::ToLower(base::TrimSpace(cat));
  if (c == "character" || c == "characters") return "characters";
  if (c == "prop" || c == "props") return "props";
  if (c == "scene" || c == "scenes") return "scenes";
  if (c.empty() || c == "other") return "other";
  return c;
}

// The way back: characters gives character. Both spellings are accepted, so a name already in the
// local form stays as it is.
std::string WebCatToClientCat(std::string_view cat) {
  std::string c = base::ToLower(base::TrimSpace(cat));
  if (c == "character" || c == "characters") return "character";
  if (c == "prop" || c == "props") return "prop";
  if (c == "scene" || c == "scenes") return "scene";
  if (c.empty() || c == "other") return "other";
  return c;
}

// Sends the dirty categories, reads the service's list and then removes synced ones missing from
// it. The list has to be read after the sending: a category just sent has a RemoteID and would
// count as deleted if an older list lacked it.
void Syncer::categories(Run& run) {
  auto docs = env_.db->ListDocs("asset_category", true);
  for (auto doc : docs ? *docs : std::vector<store::Doc>{}) {
    if (!doc.Dirty) continue;
    if (doc.Deleted) {
      if (doc.RemoteID.empty()) {
        (void)env_.db->DeleteDocHard("asset_category", doc.ID);
        continue;
      }
      auto res = run.site->Send(run.ctx, "DELETE", "/api/studio/asset-categories/" + netutil::PathEscape(doc.RemoteID));
      if (res || serviceStatus(res.error()) == 404) {
        (void)env_.db->DeleteDocHard("asset_category", doc.ID);
        run.pushed++;
      }
      continue;
    }
    Json rec = record(doc);
    std::string key = base::FirstNonBlankTrimmed({str(rec, "key"), doc.ID});
    std::string label = base::FirstNonBlankTrimmed({str(rec, "label"), doc.Name});
    if (key.empty() || label.empty() || builtinKey(key)) continue;
    Json body{{"key", key}, {"label", label}};
    auto res = run.site->Send(run.ctx, "POST", "/api/studio/asset-categories", &body);
    if (!res) continue;
    if (auto ans = base::ParseJSON(*res); ans && ans->is_object() && (*ans)["category"].is_object()) {
      const Json& c = (*ans)["category"];
      if (!trim(str(c, "key")).empty()) {
        // The service may answer with another key than the one sent. It is kept as RemoteID, which
        // the removal further down compares with the list.
        key = trim(str(c, "key"));
        label = base::FirstNonBlankTrimmed({str(c, "label"), label});
      }
    }
    doc.Data = categoryRecord(key, label).dump();
    doc.Name = label;
    doc.RemoteID = key;
    doc.Dirty = false;
    if (env_.db->PutDoc(doc)) run.pushed++;
  }

  auto list = run.site->Get(run.ctx, "/api/studio/asset-categories");
  if (!list) return;  // an unreachable service never removes local categories
  auto ans = base::ParseJSON(*list);
  if (!ans || !ans->is_object()) return;
  std::vector<Json> remote;
  // A filled custom list is taken as it is. Otherwise items is used, without the entries flagged
  // as builtin.
  if ((*ans)["custom"].is_array() && !(*ans)["custom"].empty()) {
    for (const auto& c : (*ans)["custom"]) remote.push_back(c);
  } else if ((*ans)["items"].is_array()) {
    for (const auto& c : (*ans)["items"]) {
      if (c.is_object() && !(c.contains("builtin") && c["builtin"].is_boolean() && c["builtin"].get<bool>())) remote.push_back(c);
    }
  }
  std::set<std::string> seen;
  for (const auto& c : remote) {
    std::string key = trim(str(c, "key"));
    std::string label = trim(str(c, "label"));
    std::string lower = base::ToLower(key);
    if (key.empty() || label.empty() || builtinKey(key) || lower == "prop" || lower == "scene" || lower == "character") continue;
    // Marked before the two skips below, so a category with unsent changes or without any change
    // is not taken for one missing from the service.
    seen.insert(key);
    auto local = env_.db->GetDoc("asset_category", key);
    if (local && local->Dirty) continue;
    // Nothing differs, so the write is skipped and pulled counts just real changes.
    if (local && !local->Deleted && local->Name == label && local->RemoteID == key) continue;
    store::Doc d;
    d.Kind = "asset_category";
    d.ID = key;
    d.Name = label;
    d.Data = categoryRecord(key, label).dump();
    d.RemoteID = key;
    if (local) d.CreatedAt = local->CreatedAt;
    if (env_.db->PutDoc(d)) run.pulled++;
  }
  // Synced categories the service no longer lists were deleted there; their assets go to other.
  auto live = env_.db->ListDocs("asset_category", false);
  for (const auto& d : live ? *live : std::vector<store::Doc>{}) {
    // Kept are categories never sent, those with unsent changes and those the service still lists.
    if (d.RemoteID.empty() || d.Dirty || seen.count(d.RemoteID)) continue;
    (void)env_.db->DeleteDocHard("asset_category", d.ID);
    auto assets = env_.db->ListDocs("asset", false);
    for (auto a : assets ? *assets : std::vector<store::Doc>{}) {
      Json rec = record(a);
      if (str(rec, "kind") != d.ID) continue;
      rec["kind"] = "other";
      a.Data = rec.dump();
      (void)env_.db->PutDoc(a);
    }
  }
}

// Gives the whole file or an empty string, not a cut-off part: a picture over the limit is refused
// altogether. The folder test is made on the resolved path, not on the text stored in the record.
std::string Syncer::readPicture(const std::string& image, size_t limit) {
  std::string file = trim(image);
  std::vector<std::string> roots = env_.allowedRoots ? env_.allowedRoots() : std::vector<std::string>{};
  std::filesystem::path abs = base::Resolve(file);
  // Only pictures inside the folders the workbench serves leave the machine.
  if (file.empty() || !base::InAllowedRoots(roots, abs)) return {};
  std::ifstream in(abs, std::ios::binary);
  if (!in) return {};
  std::string bytes;
  char buf[64 * 1024];
  // The last read is usually short: it sets the fail state but still delivers bytes. A file of
  // 70000 bytes arrives as 65536 and 4464, and the second part is taken only because gcount() is
  // above 0.
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    bytes.append(buf, static_cast<size_t>(in.gcount()));
    // Tested after each chunk, so a huge file is given up at most one chunk past the limit.
    if (bytes.size() > limit) return {};
  }
  if (bytes.empty() || media::SniffDecodable(bytes).empty()) return {};
  return bytes;
}

// Sends the dirty assets under their service uid, which is separate from the local code. The
// picture goes along only while the asset is new to the service; later pushes send the descriptive
// fields alone.
void Syncer::pushAssets(Run& run) {
  auto docs = env_.db->ListDocs("asset", true);
  for (auto doc : docs ? *docs : std::vector<store::Doc>{}) {
    if (!doc.Dirty) continue;
    if (doc.Deleted) {
      if (doc.RemoteID.empty()) {
        (void)env_.db->DeleteDocHard("asset", doc.ID);
        continue;
      }
      // An asset deleted while its first push was unconfirmed has a RemoteID but revision 0. It is
      // sent with 1, the lowest revision a confirmed push leaves.
      std::string path = "/api/library/assets/" + netutil::PathEscape(doc.RemoteID) +
                         "?baseRevision=" + std::to_string(doc.RemoteRev < 1 ? 1 : doc.RemoteRev);
      auto res = run.site->Send(run.ctx, "DELETE", path);
      if (res || serviceStatus(res.error()) == 404) {
        (void)env_.db->DeleteDocHard("asset", doc.ID);
        run.pushed++;
      }
      continue;
    }
    auto parsed = base::ParseJSON(doc.Data);
    if (!parsed || !parsed->is_object()) continue;
    Json rec = *parsed;
    // New to the service until a push is confirmed (a confirmed push always leaves a revision):
    // an asset whose first push lost its answer goes again, picture included, under the uid it
    // was sent with, so the service never gets it twice and a pull knows it by that uid.
    bool fresh = trim(doc.RemoteID).empty() || doc.RemoteRev < 1;
    std::string uid = trim(doc.RemoteID).empty() ? base::NewUUID() : trim(doc.RemoteID);
    Json body{{"uid", uid},
              {"cat", ClientCatToWebCat(str(rec, "kind"))},
              {"name", base::FirstNonBlank({str(rec, "name"), doc.Name, "自建资产"})},
              {"nameEn", str(rec, "name_en")},
              {"localId", str(rec, "id")},
              {"tags", rec.contains("tags") && rec["tags"].is_array() ? rec["tags"] : Json::array()},
              {"origin", "skill"}};
    if (!fresh && doc.RemoteRev > 0) body["baseRevision"] = doc.RemoteRev;
    if (fresh) {
      std::string bytes = readPicture(str(rec, "image"), kMaxAssetPicture);
      if (bytes.empty()) continue;  // stays dirty
      std::string ext = base::ToLower(media::sniffImageExt(bytes));
      std::string type = ext == ".jpg" || ext == ".jpeg" ? "image/jpeg" : (ext == ".webp" ? "image/webp" : "image/png");
      body["dataUrl"] = "data:" + type + ";base64," + base::Base64Encode(bytes);
      if (trim(doc.RemoteID).empty()) {
        doc.RemoteID = uid;  // kept before sending (still dirty, revision 0)
        doc.RemoteRev = 0;
        // If the uid cannot be stored, nothing is sent: a retry would choose another uid and the
        // service could end up with the asset twice.
        if (!env_.db->PutDoc(doc)) continue;
      }
    }
    auto res = run.site->Send(run.ctx, "PUT", "/api/library/assets/" + netutil::PathEscape(uid), &body);
    if (!res) continue;
    auto ans = base::ParseJSON(*res);
    if (!ans || !ans->is_object()) continue;
    const Json& item = (*ans)["item"].is_object() ? (*ans)["item"] : Json::object();
    doc.RemoteID = base::FirstNonBlank({str(item, "uid"), str(*ans, "uid"), uid});
    int64_t rev = integer(item, "revision");
    if (rev < 1) rev = integer(*ans, "revision");
    // The revision is looked for in the item, then at the top level, and otherwise counted on
    // locally: 0 becomes 1, 4 becomes 5. It must not stay below 1, or the next push would treat
    // the asset as new.
    if (rev < 1) rev = doc.RemoteRev + 1;
    doc.RemoteRev = rev;
    doc.Dirty = false;
    if (env_.db->PutDoc(doc)) run.pushed++;
  }
}

// Works page by page like pull, but finds the local asset by uid and has to choose a local code
// for an asset it does not know.
void Syncer::pullAssets(Run& run) {
  std::string cursor;
  if (auto it = run.state.Cursors.find("library_assets"); it != run.state.Cursors.end() && it->is_string()) {
    cursor = it->get<std::string>();
  }
  for (int page = 0; page < kMaxPages; ++page) {
    std::string path = "/api/library/assets?limit=100";
    if (!trim(cursor).empty()) path += "&since=" + netutil::QueryEscape(cursor);
    auto res = run.site->Get(run.ctx, path);
    if (!res) return;
    auto ans = base::ParseJSON(*res);
    if (!ans || !ans->is_object()) return;
    size_t n = 0;
    if ((*ans)["items"].is_array()) {
      for (const auto& item : (*ans)["items"]) {
        if (!item.is_object()) continue;
        ++n;
        std::string uid = trim(str(item, "uid"));
        if (uid.empty()) continue;
        // The local copy is the one with the service uid. Another machine numbers its own assets
        // too: a local asset with the same code but another uid (or none) is a different asset.
        std::optional<store::Doc> local;
        // Listed anew for each item, because earlier items may have added or removed assets, and
        // the uid search and the choice of a code must see the result.
        auto all = env_.db->ListDocs("asset", true);
        std::vector<store::Doc> docs = all ? *all : std::vector<store::Doc>{};
        for (const auto& d : docs) {
          if (d.RemoteID == uid) { local = d; break; }
        }
        std::string localId = trim(str(item, "localId"));
        int64_t revision = integer(item, "revision");
        if (!str(item, "deletedAt").empty()) {
          if (!local) continue;
          if (local->Dirty && !local->Deleted) {
            // Unsent local changes outlive the deletion elsewhere: kept as an asset never sent.
            local->RemoteID.clear();
            local->RemoteRev = 0;
            (void)env_.db->PutDoc(*local);
          } else {
            (void)env_.db->DeleteDocHard("asset", local->ID);
          }
          continue;
        }
        // Has to come before the conflict test below: revision 0 differs from the service's, so
        // the asset would otherwise be copied as if it had been edited on both sides. It stays
        // dirty, and the next push sends the local fields on this revision.
        if (local && local->Dirty && !local->Deleted && local->RemoteRev < 1) {
          // Its first push arrived though the answer was lost: it now stands on that revision.
          local->RemoteRev = revision;
          (void)env_.db->PutDoc(*local);
          continue;
        }
        if (local && local->Dirty && !local->Deleted) {
          if (local->RemoteRev == revision) continue;  // pushed on top next
          // Edited on both sides: the local edit becomes a copy of its own, never sent yet.
          Json rec = record(*local);
          std::string kind = str(rec, "kind");
          store::Doc fork;
          fork.Kind = "asset";
          fork.ID = NextCode(docs, AssetCodePrefix(kind.empty() ? "other" : kind));
          fork.Name = conflictName(local->Name);
          rec["id"] = fork.ID;
          rec["name"] = fork.Name;
          fork.Data = rec.dump();
          fork.Dirty = true;
          // Without its copy the local edit is not given up: the item is skipped and the local
          // asset stays untouched.
          if (!env_.db->PutDoc(fork)) continue;
          run.assetForks++;
          docs.push_back(fork);
        }
        Json old = local ? record(*local) : Json::object();
        std::string image = str(old, "image");
        std::error_code ec;
        // A picture file that still exists is kept; the service is asked for the picture only if
        // there is none.
        if (trim(image).empty() || !std::filesystem::is_regular_file(trim(image), ec)) {
          std::string got = downloadCover(run, str(item, "imageUrl"));
          if (!got.empty()) image = got;
        }
        // An asset is not stored without a picture, so a failed download leaves the store as it
        // was.
        if (trim(image).empty()) continue;
        std::string kind = WebCatToClientCat(str(item, "cat"));
        bool codeTaken = std::any_of(docs.begin(), docs.end(), [&](const store::Doc& d) { return d.ID == localId; });
        // A known asset keeps its id. For a new one the service's localId, say MY-CH-001, is used
        // if no local asset has it, tombstones included; otherwise the next code of its kind is
        // taken.
        std::string id = local ? local->ID : (!localId.empty() && !codeTaken ? localId : NextCode(docs, AssetCodePrefix(kind)));
        std::string name = base::FirstNonBlank({str(item, "name"), str(old, "name"), "自建资产"});
        // Fields the service does not carry stay as they were.
        Json rec = old;
        rec["id"] = id;
        rec["kind"] = kind;
        rec["name"] = name;
        rec["name_en"] = base::FirstNonBlank({str(item, "nameEn"), str(old, "name_en"), str(item, "name")});
        rec["image"] = image;
        rec["tags"] = item.contains("tags") && item["tags"].is_array() ? item["tags"] : Json::array();
        store::Doc d;
        d.Kind = "asset";
        d.ID = id;
        d.Name = name;
        d.Data = rec.dump();
        d.RemoteID = uid;
        d.RemoteRev = revision;
        if (local) d.CreatedAt = local->CreatedAt;
        if (env_.db->PutDoc(d)) run.pulled++;
      }
    }
    std::string next = str(*ans, "nextCursor");
    if (!next.empty()) {
      cursor = next;
      run.state.Cursors["library_assets"] = next;
    }
    auto more = ans->find("hasMore");
    // The same end test as in pull: hasMore must be true and the page must not have been empty.
    if (more == ans->end() || !more->is_boolean() || !more->get<bool>() || n == 0) return;
  }
}

}  // namespace velmora::mine
