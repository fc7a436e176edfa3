/*
 * Translates community codes of the user's own published resources into the codes their local
 * copies carry. Stored documents are reduced to small records by listOwn, catalog items to another
 * record type, and match joins the two into a map: by publication record, then remote id, then
 * name. For a shared catalog the result sits in one process-wide slot behind a mutex and is reused
 * while store, document version and catalog object stay the same. resolveOwnCode asks the pack
 * before it loads the catalog, so a code the pack holds comes back as it went in.
 */
#include "catalog/own_community.h"

#include <mutex>
#include <unordered_map>

#include "base/json_codec.h"
#include "base/strings.h"
#include "store/store.h"

namespace velmora::catalog {

using base::Json;

namespace {

std::string trimUpper(std::string_view s) { return base::ToUpper(base::TrimSpace(s)); }

struct ownLocalRes {
  std::string docID, remoteID, code, name;
};

}  // namespace

// The keys of an own style or layout document that name it.
struct OwnRecord {
  std::string number, id, name, nameZh, genName;
};

// The pointer argument just selects the overload and is not read, which is why listOwn can pass
// null.
const base::FieldTable<OwnRecord>& JsonTable(const OwnRecord*) {
  static const base::FieldTable<OwnRecord> t("catalog.ownLocalRes", {
      base::Field("number", &OwnRecord::number),
      base::Field("id", &OwnRecord::id),
      base::Field("name", &OwnRecord::name),
      base::Field("nameZh", &OwnRecord::nameZh),
      base::Field("generation_name", &OwnRecord::genName),
  });
  return t;
}

namespace {

struct remote {
  std::string code, name, personalID;
  bool mine = false;
};

std::vector<ownLocalRes> listOwn(store::DB* db, const char* kind) {
  std::vector<ownLocalRes> out;
  auto docs = db->ListDocs(kind, false);
  if (!docs) return out;
  for (const auto& d : *docs) {
    auto parsed = base::ParseJSON(d.Data);
    if (!parsed || !parsed->is_object()) continue;
    auto rec = JsonTable(static_cast<const OwnRecord*>(nullptr)).Parse(*parsed);
    if (!rec) continue;
    const auto& [number, id, name, nameZh, genName] = *rec;
    // A style goes by its number, a layout by its id. A document without that value is skipped,
    // since an alias would have nothing to lead to.
    std::string code = std::string_view(kind) == "style" ? number : id;
    if (base::TrimSpace(code).empty()) continue;
    out.push_back({d.ID, d.RemoteID, code, base::FirstNonBlank({d.Name, nameZh, genName, name})});
  }
  return out;
}

void match(store::DB* db, const std::vector<ownLocalRes>& own, const std::vector<remote>& catalog,
           std::map<std::string, std::string>& out) {
  // Publication records first: they name the community code outright.
  for (const auto& e : own) {
    auto state = publishedState(db, e.docID);
    if (!state) continue;
    auto parsed = base::ParseJSON(*state);
    if (!parsed || !parsed->is_object()) continue;
    auto c = parsed->find("code");
    if (c == parsed->end() || !c->is_string()) continue;
    std::string key = trimUpper(c->get<std::string>());
    if (key.empty()) continue;
    out[key] = e.code;
  }
  std::unordered_map<std::string, std::string> byRemote;
  std::unordered_map<std::string, std::vector<std::string>> byName;
  for (const auto& e : own) {
    // If two documents share a remote id, the later one in the list wins. Names are collected
    // instead, so that a clash can be seen below.
    if (!e.remoteID.empty()) byRemote[e.remoteID] = e.code;
    std::string_view n = base::TrimSpace(e.name);
    if (!n.empty()) byName[base::ToLower(n)].push_back(e.code);
  }
  for (const auto& r : catalog) {
    std::string key = trimUpper(r.code);
    // An entry from a publication record is kept, and items that are not the user's own are passed
    // over, so a stranger's item with the same name gets no alias.
    if (key.empty() || out.count(key) || !r.mine) continue;
    if (!r.personalID.empty()) {
      auto f = byRemote.find(std::string(base::TrimSpace(r.personalID)));
      if (f != byRemote.end() && !f->second.empty()) {
        out[key] = f->second;
        continue;
      }
    }
    // A name shared by two own entries is ambiguous: no alias rather than a guess.
    auto n = byName.find(base::ToLower(base::TrimSpace(r.name)));
    if (n != byName.end() && n->second.size() == 1) out[key] = n->second.front();
  }
}

}  // namespace

std::optional<std::string> OwnAliases::lookup(std::string_view kind, std::string_view code) const {
  const auto& m = kind == "layout" ? layouts : styles;
  auto f = m.find(trimUpper(code));
  if (f == m.end() || f->second.empty()) return std::nullopt;
  return f->second;
}

std::optional<std::string> publishedState(store::DB* db, std::string_view docID) {
  if (!db) return std::nullopt;
  auto d = db->GetDoc("resource_publish", docID);
  // An empty object, {}, is two bytes long and so counts as no record.
  if (!d || d->Data.size() <= 2) return std::nullopt;
  return d->Data;
}

OwnAliases ownCommunityAliases(store::DB* db, const CommunitySnapshot& snap) {
  OwnAliases a;
  if (!db) return a;
  std::vector<remote> styles, layouts;
  for (const auto& s : snap.Styles) {
    styles.push_back({s.Number, base::FirstNonBlank({s.NameZh, s.GenerationName}), s.PersonalResourceID, s.IsMine});
  }
  for (const auto& l : snap.Layouts) layouts.push_back({l.ID, l.Name, l.PersonalResourceID, l.IsMine});
  match(db, listOwn(db, "style"), styles, a.styles);
  match(db, listOwn(db, "layout"), layouts, a.layouts);
  return a;
}

std::shared_ptr<const OwnAliases> ownCommunityAliases(store::DB* db, const CatalogView& view) {
  struct Entry {
    store::DB* db = nullptr;
    uint64_t version = 0;
    // Weak, so the slot does not keep an outdated catalog alive. Once that catalog is gone lock()
    // gives null, which cannot equal the non-null view.
    std::weak_ptr<const CachedCatalog> view;
    std::shared_ptr<const OwnAliases> aliases;
  };
  static std::mutex mu;
  static Entry last;
  if (!db || !view) return std::make_shared<const OwnAliases>();
  // Read before the documents are: a write during the build leaves a version that no longer
  // matches, so the next call builds again.
  uint64_t version = db->DocsVersion();
  {
    std::lock_guard<std::mutex> lk(mu);
    if (last.db == db && last.version == version && last.view.lock() == view) return last.aliases;
  }
  // Built outside the lock, so a slow read does not hold up other callers. Two of them may build
  // at once; the later store into the slot wins.
  auto built = std::make_shared<const OwnAliases>(ownCommunityAliases(db, view->snap));
  std::lock_guard<std::mutex> lk(mu);
  last = Entry{db, version, view, built};
  return built;
}

std::string resolveOwnCode(const CatalogEnv& env, const base::Context& ctx, std::string_view kind,
                           const std::string& code) {
  if (base::TrimSpace(code).empty() || !env.site) return code;
  if (auto pack = env.pack ? env.pack() : nullptr) {
    bool has = kind == "layout" ? pack->Layout(code).has_value() : pack->Style(code).has_value();
    if (has) return code;
  }
  CatalogView view = buildCommunityCatalogView(env, ctx, false);
  // snap refers into the shared catalog, so view has to stay in scope while it is used.
  const CommunitySnapshot& snap = view->snap;
  if (auto local = ownCommunityAliases(env.db, snap).lookup(kind, code)) return *local;
  return code;
}

}  // namespace velmora::catalog
