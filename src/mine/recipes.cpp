// Own recipes: files of the profile folder mirrored as "recipe" documents with the sync fields.
#include <map>
#include <set>

#include "base/ids.h"
#include "base/strings.h"
#include "mine/codes.h"
#include "mine/mine.h"
#include "profile/profile.h"

namespace velmora::mine {

namespace {

base::Error bad(std::string msg) { return base::Error(std::move(msg), base::ErrorKind::kInvalidArgument); }

// True for an empty string; the caller passes slices of fixed length.
bool isHex(std::string_view s) {
  for (char c : s) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// The textual forms a UUID parser takes: canonical, 32 digits, urn:uuid: and braces.
bool parsesAsUUID(std::string_view s) {
  // The urn form is 9 + 36 = 45 characters and the braced one 36 + 2 = 38; both come down to the
  // canonical 36.
  if (s.size() == 45 && base::ToLower(s.substr(0, 9)) == "urn:uuid:") s = s.substr(9);
  if (s.size() == 38 && s.front() == '{' && s.back() == '}') s = s.substr(1, 36);
  if (s.size() == 32) return isHex(s);
  if (s.size() != 36 || s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-') return false;
  return isHex(s.substr(0, 8)) && isHex(s.substr(9, 4)) && isHex(s.substr(14, 4)) && isHex(s.substr(19, 4)) &&
         isHex(s.substr(24));
}

bool builtinRecipe(const profile::Recipe& r) { return r.Builtin || r.ID.rfind("rcp_builtin_", 0) == 0; }

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx): é is C3 A9, where just C3
// counts, so it gives 1.
size_t codePoints(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// The sync status of a listed recipe from its document (if any).
void applyStatus(profile::Recipe& r, const store::Doc* d) {
  if (d && !d->RemoteID.empty()) {
    r.Remote = profile::RecipeRemote{d->RemoteID, d->RemoteRev, r.Remote ? r.Remote->InputFingerprint : ""};
    r.SyncStatus = d->Dirty ? "pending" : "synced";
  } else if (d) {
    r.SyncStatus = d->Dirty ? "pending" : "local";
  } else {
    // Without a document the file's own remote id decides.
    r.SyncStatus = r.Remote && !r.Remote->ID.empty() ? "synced" : "local";
  }
  r.Builtin = false;
}

}  // namespace

// Files come first and documents fill in the recipes whose file is missing; listed keeps a recipe
// from appearing twice.
base::Result<Json> Manager::ListRecipes() {
  std::map<std::string, store::Doc> docs;
  std::vector<store::Doc> live;
  if (auto all = env_.db->ListDocs("recipe", true)) {
    for (const auto& d : *all) {
      // Tombstones stay in this map so that a file whose deletion is still pending is left out
      // below.
      docs[d.ID] = d;
      if (!d.Deleted) live.push_back(d);
    }
  }
  Json items = Json::array();
  std::set<std::string> listed;
  auto files = profile::ListRecipes();
  for (auto r : files ? *files : std::vector<profile::Recipe>{}) {
    if (builtinRecipe(r)) continue;
    auto it = docs.find(r.ID);
    if (it != docs.end() && it->second.Deleted) continue;
    applyStatus(r, it == docs.end() ? nullptr : &it->second);
    listed.insert(r.ID);
    items.push_back(r.ToJson());
  }
  for (const auto& d : live) {
    auto j = base::ParseJSON(d.Data);
    if (!j || !j->is_object()) continue;
    auto r = profile::Recipe::FromJson(*j);
    if (!r || r->ID.empty() || builtinRecipe(*r) || listed.count(r->ID)) continue;
    applyStatus(*r, &d);
    listed.insert(r->ID);
    items.push_back(r->ToJson());
  }
  size_t n = items.size();
  return Json{{"items", std::move(items)}, {"total", n}};
}

base::Result<Json> Manager::PutRecipe(profile::Recipe r) {
  r.Name = std::string(base::TrimSpace(r.Name));
  if (r.Name.empty()) return base::Fail(bad("请填写配方名称"));
  if (codePoints(r.Name) > 60) return base::Fail(bad("配方名称不能超过 60 个字符"));
  r.Builtin = false;
  r.References.clear();
  std::string id(base::TrimSpace(r.ID));
  // Saving a built-in recipe makes a copy under a new id, so the built-in one is not overwritten.
  if (id.empty() || id.rfind("rcp_builtin_", 0) == 0) {
    id = base::NewUUID();
  } else if (!parsesAsUUID(id)) {
    // Not an id of ours: the record moves to a new id and the old one goes.
    (void)profile::DeleteRecipe(id);
    (void)env_.db->DeleteDocHard("recipe", id);
    id = base::NewUUID();
  }
  r.ID = id;
  store::Doc doc;
  // The service's id and revision carry over to the new document; without them the edit would look
  // like a recipe that was never sent.
  if (auto prev = env_.db->GetDoc("recipe", id); prev && !prev->RemoteID.empty()) {
    r.Remote = profile::RecipeRemote{prev->RemoteID, prev->RemoteRev, r.Remote ? r.Remote->InputFingerprint : ""};
    doc.RemoteID = prev->RemoteID;
    doc.RemoteRev = prev->RemoteRev;
  }
  r.SyncStatus = "pending";
  // The file goes before the document: if it cannot be written, nothing is marked for sync.
  if (auto st = profile::SaveRecipe(r); !st) return base::Fail(bad(st.error().message()));
  doc.Kind = "recipe";
  doc.ID = id;
  doc.Name = r.Name;
  doc.Data = r.ToJson().dump();
  doc.Dirty = true;
  (void)env_.db->PutDoc(doc);  // the file is the record; the document only carries sync state
  kick(SyncKind::kRecipes);
  return Json{{"recipe", r.ToJson()}};
}

void Manager::DeleteRecipe(const std::string& id) {
  (void)profile::DeleteRecipe(id);  // refuses ids with path characters
  auto d = env_.db->GetDoc("recipe", id);
  if (!d) return;
  // Never sent, so no tombstone is needed. Any other recipe stays as a dirty tombstone until the
  // service has confirmed the deletion.
  if (d->RemoteID.empty()) {
    (void)env_.db->DeleteDocHard("recipe", id);
    return;
  }
  d->Dirty = true;
  d->Deleted = true;
  // A sync is asked for only if the tombstone was stored.
  if (env_.db->PutDoc(*d)) kick(SyncKind::kRecipes);
}

}  // namespace velmora::mine
