// The community resource catalog.
#include "catalog/community.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <unordered_set>

#include "base/json_codec.h"
#include "base/log.h"
#include "base/strings.h"
#include "netutil/url.h"
#include "site/client.h"
#include "site/paths.h"
#include "store/store.h"

namespace velmora::catalog {

using base::Json;
using resources::Layout;
using resources::Style;

namespace {

// Codes and ids take this form before they enter a set or are looked up, so " cs-001 " and
// "CS-001" count as one resource.
std::string trimUpper(std::string_view s) { return base::ToUpper(base::TrimSpace(s)); }
std::string trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

// One resource as the service lists it; every key may be missing.
struct remoteItem {
  std::string ID, Code, Kind, SourceType, Group, Category, Name, Description, Definition, Image, Author,
      AuthorName, PersonalResourceID;
  int64_t UnlockCost = 0;
  // A missing flag reads as false. For an official item costing less than 1, a missing
  // promptHidden therefore makes convertItem pass the prompt on.
  bool Unlocked = false, IsMine = false, PromptHidden = false, SiteModelOnly = false;

  // The item's identity: the first non-blank of code and id, trimmed, upper-cased.
  std::string key() const {
    // Blank means empty after trimming, so a code of spaces falls back to the id. With both blank
    // the key is empty, and convertItem drops such an item.
    std::string c = trimUpper(Code);
    return c.empty() ? trimUpper(ID) : c;
  }
};

base::Result<remoteItem> readItem(const Json& j) {
  remoteItem it;
  // A null entry becomes an item without code or id rather than an error, so it cannot fail the
  // list around it.
  if (j.is_null()) return it;
  using R = remoteItem;
  static const base::FieldTable<R> table("server.communityRemoteItem", {
      base::Field("id", &R::ID), base::Field("code", &R::Code), base::Field("kind", &R::Kind),
      base::Field("sourceType", &R::SourceType), base::Field("group", &R::Group),
      base::Field("category", &R::Category), base::Field("name", &R::Name),
      base::Field("description", &R::Description), base::Field("definition", &R::Definition),
      base::Field("image", &R::Image), base::Field("author", &R::Author), base::Field("authorName", &R::AuthorName),
      base::Field("unlockCost", &R::UnlockCost), base::Field("unlocked", &R::Unlocked),
      base::Field("isMine", &R::IsMine), base::Field("promptHidden", &R::PromptHidden),
      base::Field("siteModelOnly", &R::SiteModelOnly), base::Field("personalResourceId", &R::PersonalResourceID),
  });
  VTRY(table.Decode(j, it));
  return it;
}

// A list of items under key (missing or null: none). A wrong type fails the whole answer, as
// decoding the answer into its record would.
base::Status readItems(const Json& obj, const char* key, std::vector<remoteItem>& out) {
  // Items are appended as they are read, so after a failure out may hold the entries before the
  // bad one; callers must drop it when the status is an error.
  auto f = obj.find(key);
  if (f == obj.end() || f->is_null()) return {};
  if (!f->is_array()) return base::Fail(base::MismatchError(key, base::JsonKind::kList, *f));
  for (size_t i = 0; i < f->size(); ++i) {
    auto item = readItem((*f)[i]);
    // The path of the bad entry is put in front of the error, for example "items[3]" for the
    // fourth entry.
    if (!item) return base::Fail(base::MismatchUnder(fmt::format("{}[{}]", key, i), item.error()));
    out.push_back(std::move(*item));
  }
  return {};
}

base::Status readStrings(const Json& obj, const char* key, std::vector<std::string>& out) {
  auto f = obj.find(key);
  if (f == obj.end() || f->is_null()) return {};
  struct Strings {
    std::vector<std::string> v;
  };
  // Built on each call because the field name is the key parameter; a static table would keep the
  // key of the first call for all later ones.
  const base::FieldTable<Strings> table("server.community", {base::Field(key, &Strings::v)});
  Strings got;
  VTRY(table.Decode(obj, got));
  out.insert(out.end(), got.v.begin(), got.v.end());
  return {};
}

// The common form of both service answers: readCommunityList and readBootCatalog each fill it, so
// the conversion that follows need not know which request succeeded.
struct communityList {
  std::vector<remoteItem> items, officialItems;
  std::vector<std::string> hiddenIds;
};

base::Result<communityList> readCommunityList(const Json& j) {
  communityList l;
  // A null answer is an empty list and not a failure, so the caller does not go on to the boot
  // surface because of it.
  if (j.is_null()) return l;
  if (!j.is_object()) return base::Fail(base::MismatchError("", base::JsonKind::kObject, j));
  struct OkOnly {
    bool ok = false;
  };
  static const base::FieldTable<OkOnly> okTable("server.communityListResp", {base::Field("ok", &OkOnly::ok)});
  // Decoded for its type alone: the value of ok is not consulted, and the lists below are read
  // whatever it says.
  OkOnly ignored;
  VTRY(okTable.Decode(j, ignored));
  VTRY(readItems(j, "items", l.items));
  VTRY(readItems(j, "officialItems", l.officialItems));
  VTRY(readStrings(j, "hiddenIds", l.hiddenIds));
  return l;
}

// Folds the catalog boot surface into a community list: every service item there keeps its
// prompt on the service.
base::Result<communityList> readBootCatalog(const Json& j) {
  communityList l;
  if (j.is_null()) return l;
  if (!j.is_object()) return base::Fail(base::MismatchError("", base::JsonKind::kObject, j));
  std::vector<remoteItem> community, exclusive, official, overrides;
  std::vector<std::string> hidden, unlockedIDs;
  VTRY(readItems(j, "communityResources", community));
  VTRY(readItems(j, "exclusiveResources", exclusive));
  VTRY(readItems(j, "officialResources", official));
  VTRY(readItems(j, "officialOverrides", overrides));
  VTRY(readStrings(j, "hiddenCatalogIds", hidden));
  VTRY(readStrings(j, "unlockedIds", unlockedIDs));
  std::string username;
  if (auto u = j.find("user"); u != j.end() && !u->is_null()) {
    if (!u->is_object()) return base::Fail(base::MismatchError("user", base::JsonKind::kObject, *u));
    struct User {
      std::string username;
    };
    static const base::FieldTable<User> userTable("server.user", {base::Field("username", &User::username)});
    User user;
    VTRY(userTable.Decode(*u, user));
    username = std::move(user.username);
  }
  // Upper-cased to match key(); without that, an unlocked id "cl-7" would not be found for the
  // item "CL-7".
  std::set<std::string> unlocked;
  for (const auto& id : unlockedIDs) unlocked.insert(trimUpper(id));
  for (auto* list : {&community, &exclusive}) {
    // Each item is copied because its fields are adjusted before it joins the merged list.
    for (auto it : *list) {
      std::string key = it.key();
      if (base::TrimSpace(it.SourceType).empty()) it.SourceType = "community";
      // The boot lists are matched to the signed-in user by author name, ignoring case. The
      // empty-name test keeps items without an author from counting as owned when the answer has
      // no user.
      if (!username.empty() && base::EqualFold(username, it.Author)) it.IsMine = true;
      // Own items count as unlocked even when unlockedIds does not name them. This must follow the
      // ownership test above, which may just have set IsMine.
      if (it.IsMine || unlocked.count(key)) it.Unlocked = true;
      if (it.SourceType == "community" && it.UnlockCost < 1) it.UnlockCost = 1;
      it.PromptHidden = true;
      it.SiteModelOnly = true;
      l.items.push_back(std::move(it));
    }
  }
  l.officialItems = std::move(official);
  l.officialItems.insert(l.officialItems.end(), overrides.begin(), overrides.end());
  l.hiddenIds = std::move(hidden);
  return l;
}

// Turns one service item into a Layout or Style and appends it to out. The official argument
// decides the source whatever the item says of itself, and it is a condition for the prompt being
// copied. An item without code and id adds nothing.
void convertItem(const remoteItem& it, bool official, const std::vector<std::string>& hosts,
                 CommunitySnapshot& out) {
  // Same choice as key(), but in the service's own letter case, since this id is shown to the
  // user. Lookups by code must therefore ignore case.
  std::string id = trimmed(it.Code);
  if (id.empty()) id = trimmed(it.ID);
  if (id.empty()) return;
  std::string source = trimmed(it.SourceType);
  if (source.empty()) source = "community";
  if (official) source = "official";
  int64_t cost = it.UnlockCost;
  // Community items cost at least 1: a missing or zero cost becomes 1, while an exclusive item
  // keeps its 0.
  if (source == "community" && cost < 1) cost = 1;
  // The one test for a readable prompt. An official item with cost 0 and promptHidden false is
  // open: its prompt is copied and it counts as unlocked. With cost 5, or from a non-official
  // list, the prompt stays empty and both PromptHidden and SiteModelOnly are set.
  bool open = official && !it.PromptHidden && cost < 1;
  std::string thumb = communityThumbProxyURL(it.Image, hosts);
  std::string prompt;
  if (open) {
    prompt = trimmed(it.Definition);
    if (prompt.empty()) prompt = trimmed(it.Description);
  }
  std::string authorName = trimmed(it.AuthorName);
  if (authorName.empty()) authorName = trimmed(it.Author);
  bool hasName = !base::TrimSpace(it.Name).empty();

  // Only the exact kind "layout" makes a layout; every other kind, an empty one included, becomes
  // a style. Callers that must refuse other kinds have to filter first, as the data catalog step
  // does.
  if (it.Kind == "layout") {
    Layout l;
    if (official) {
      std::string c = trimmed(it.Category);
      if (c.empty()) c = trimmed(it.Group);
      if (c.empty()) c = "social_card";
      // Brings official categories to the underscore spelling: "social-card" becomes
      // "social_card", the same as the default above.
      l.Category = base::ReplaceAll(c, "-", "_");
    } else {
      l.Category = trimmed(it.Category);
      if (l.Category.empty()) l.Category = "community";
    }
    l.ID = id;
    l.Name = hasName ? it.Name : id;
    l.Image = thumb;
    l.RemoteImageURL = trimmed(it.Image);
    l.PromptZh = prompt;
    l.Description = trimmed(it.Description);
    l.Author = trimmed(it.Author);
    l.AuthorName = authorName;
    l.Source = source;
    l.UnlockCost = cost;
    l.Unlocked = open || it.Unlocked || it.IsMine;
    l.IsMine = it.IsMine;
    l.PromptHidden = !open;
    l.SiteModelOnly = !open;
    l.PersonalResourceID = trimmed(it.PersonalResourceID);
    out.Layouts.push_back(std::move(l));
    return;
  }
  Style s;
  // Exclusive and official styles get their group from the service's group text and the code; all
  // others share the one USR group.
  if (source == "exclusive" || official) {
    GroupParts g = parseExclusiveStyleGroup(it.Group, id);
    s.Group = g.group;
    s.GroupCode = g.code;
    s.GroupZh = g.zh;
    s.GroupEn = g.en;
  } else {
    s.Group = "USR 社区共享画风 / Community";
    s.GroupCode = "USR";
    s.GroupZh = "社区共享";
    s.GroupEn = "Community";
  }
  s.Number = id;
  s.GenerationName = hasName ? it.Name : id;
  s.NameZh = s.GenerationName;
  s.Traits = prompt;
  s.Image = thumb;
  s.RemoteImageURL = trimmed(it.Image);
  s.Source = source;
  s.Author = trimmed(it.Author);
  s.AuthorName = authorName;
  s.Description = trimmed(it.Description);
  s.UnlockCost = cost;
  s.Unlocked = open || it.Unlocked || it.IsMine;
  s.IsMine = it.IsMine;
  s.PromptHidden = !open;
  s.SiteModelOnly = !open;
  s.PersonalResourceID = trimmed(it.PersonalResourceID);
  out.Styles.push_back(std::move(s));
}

// Reads a snapshot back from the form ToJson writes. It is all or nothing: one entry that does not
// decode rejects the whole copy, so the caller turns to another source instead of showing a
// catalog with gaps.
std::optional<CommunitySnapshot> decodeSnapshotJson(const Json& j) {
  if (!j.is_object()) return std::nullopt;
  CommunitySnapshot snap;
  if (auto f = j.find("styles"); f == j.end() || f->is_null()) {
    // Null or missing is kept apart from an empty array, so that writing the snapshot again gives
    // null and not [].
    snap.StylesNull = true;
  } else {
    if (!f->is_array()) return std::nullopt;
    snap.Styles.reserve(f->size());
    for (const auto& e : *f) {
      auto st = Style::FromJson(e);
      if (!st) return std::nullopt;
      snap.Styles.push_back(std::move(*st));
    }
  }
  if (auto f = j.find("layouts"); f == j.end() || f->is_null()) {
    snap.LayoutsNull = true;
  } else {
    if (!f->is_array()) return std::nullopt;
    snap.Layouts.reserve(f->size());
    for (const auto& e : *f) {
      auto l = Layout::FromJson(e);
      if (!l) return std::nullopt;
      snap.Layouts.push_back(std::move(*l));
    }
  }
  static const base::FieldTable<CommunitySnapshot> hiddenTable("catalog.CommunitySnapshot",
                                                               {base::Field("hiddenIds", &CommunitySnapshot::HiddenIDs)});
  if (!hiddenTable.Decode(j, snap)) return std::nullopt;
  return snap;
}

// The snapshot for "no catalog at all": both lists serialize as null, whereas a fetched list that
// happens to be empty may be [].
CommunitySnapshot nullSnapshot() {
  CommunitySnapshot s;
  s.StylesNull = s.LayoutsNull = true;
  return s;
}

// The login's stored copy, else the public one; a copy counts only when it has content.
CommunitySnapshot loadPersistedCommunityCatalog(const CatalogEnv& env, const std::string& loginKey,
                                                       const std::string& publicKey) {
  if (!env.db) return nullSnapshot();
  std::vector<std::string> keys{loginKey};
  // Without a token fingerprint difference there is just one key, which is then read once.
  if (publicKey != loginKey) keys.push_back(publicKey);
  for (const auto& k : keys) {
    Json v;
    if (!env.db->GetKV(k, v)) continue;
    auto snap = decodeSnapshotJson(v);
    // A copy that holds nothing but hidden ids is passed over, as is one that does not decode.
    // Falling through to the public copy loses the login's own state, because that copy was stored
    // with ownership cleared.
    if (snap && (!snap->Styles.empty() || !snap->Layouts.empty())) return std::move(*snap);
  }
  return nullSnapshot();
}

}  // namespace

// ---- snapshot record ----

bool CommunitySnapshot::isHidden(std::string_view id) const {
  // A blank id is never hidden, even if the list itself holds a blank entry. The entries are
  // trimmed and compared without case here because a decoded snapshot need not have passed through
  // normalizeHiddenIDs.
  std::string want = trimUpper(id);
  if (want.empty() || HiddenIDs.empty()) return false;
  for (const auto& h : HiddenIDs) {
    if (base::EqualFold(base::TrimSpace(h), want)) return true;
  }
  return false;
}

Json CommunitySnapshot::ToJson() const {
  Json j = Json::object();
  // The null flag counts only while the list is empty; once items have been added, the array is
  // written whatever the flag says.
  if (StylesNull && Styles.empty()) {
    j["styles"] = nullptr;
  } else {
    Json a = Json::array();
    for (const auto& s : Styles) a.push_back(s.ToJson());
    j["styles"] = std::move(a);
  }
  if (LayoutsNull && Layouts.empty()) {
    j["layouts"] = nullptr;
  } else {
    Json a = Json::array();
    for (const auto& l : Layouts) a.push_back(l.ToJson());
    j["layouts"] = std::move(a);
  }
  if (!HiddenIDs.empty()) j["hiddenIds"] = HiddenIDs;
  return j;
}

std::optional<CommunitySnapshot> CommunitySnapshot::FromJson(std::string_view data) {
  auto parsed = base::ParseJSON(data);
  if (!parsed) return std::nullopt;
  return decodeSnapshotJson(*parsed);
}

// ---- conversion pieces ----

GroupParts parseExclusiveStyleGroup(std::string_view groupIn, std::string_view code) {
  std::string group = trimmed(groupIn);
  std::string c = trimUpper(code);
  std::string prefix;
  // The part before the first dash: "CS-012" gives "CS". A code without a dash, or starting with
  // one, gives no prefix.
  if (size_t dash = c.find('-'); dash != std::string::npos && dash > 0) prefix = c.substr(0, dash);
  if (!group.empty()) {
    std::string_view head = group, en;
    if (size_t slash = group.find('/'); slash != std::string::npos) {
      head = std::string_view(group).substr(0, slash);
      en = std::string_view(group).substr(slash + 1);
    }
    std::string h = trimmed(head);
    std::string e = trimmed(en);
    size_t blank = h.find(' ');
    if (blank != std::string::npos) {
      std::string first = h.substr(0, blank);
      std::string second = trimmed(std::string_view(h).substr(blank + 1));
      // Only a first word of two to four bytes is taken as the group code. In "Midnight City /
      // City" the first word has eight, so the whole head stays the name and the code comes from
      // the prefix, or is EXCLUSIVE.
      if (first.size() >= 2 && first.size() <= 4) {
        return {group, trimUpper(first), second, e.empty() ? second : e};
      }
    }
    return {group, prefix.empty() ? "EXCLUSIVE" : prefix, h, e.empty() ? h : e};
  }
  // With no group text the prefix alone names the group, but only up to four bytes; a longer one
  // ends in the general EXCLUSIVE group.
  if (!prefix.empty() && prefix.size() <= 4) {
    return {prefix + " 官网限定画风 / Exclusive", prefix, "官网限定", "Exclusive"};
  }
  return {"EXCLUSIVE 官网限定画风 / Exclusive", "EXCLUSIVE", "官网限定", "Exclusive"};
}

std::vector<std::string> serviceImageHosts(std::string_view base) {
  auto u = netutil::ParseURL(base::TrimSpace(base));
  // With an unreadable base the list is empty, and communityThumbProxyURL then shortens no image
  // address to a path.
  if (!u || u->host.empty()) return {};
  std::string host = u->host;
  if (host.rfind("www.", 0) == 0) host = host.substr(4);
  // The service serves its media itself and from its image sub-domain.
  return {host, "img." + host};
}

// Gives the local proxy address for an image, scaled through w=480. Images on the service's own
// hosts are reduced to their decoded path, so "/images/a%20b.png?v=2" on such a host is passed as
// "/images/a b.png"; other addresses are passed whole.
std::string communityThumbProxyURL(std::string_view image, const std::vector<std::string>& imageHosts) {
  std::string v = trimmed(image);
  if (v.empty()) return {};
  // Already local or inline images are returned as they are; wrapping a proxied address again
  // would make the proxy fetch itself.
  if (v.rfind("/files/remote", 0) == 0 || v.rfind("data:", 0) == 0) return v;
  if (v.rfind("https://", 0) == 0) {
    std::string_view rest = std::string_view(v).substr(8);
    size_t end = rest.find_first_of("/?#");
    std::string_view host = rest.substr(0, end);
    // The user part and the port are cut off so that the bare host is compared. Searching for the
    // last '@' matters, as the host begins after that one.
    if (size_t at = host.rfind('@'); at != std::string_view::npos) host = host.substr(at + 1);
    // A bracketed IPv6 host has colons of its own, so nothing is cut from it.
    if (size_t colon = host.rfind(':'); colon != std::string_view::npos && host.find(']') == std::string_view::npos) {
      host = host.substr(0, colon);
    }
    std::string_view path = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
    path = path.substr(0, path.find_first_of("?#"));
    bool ours = false;
    for (const auto& h : imageHosts) ours = ours || base::EqualFold(h, host);
    std::string decoded;
    // A path with a broken percent escape is used undecoded instead of failing the image.
    if (!netutil::PathUnescape(path, &decoded)) decoded = path;
    // Both conditions are needed: another path on the service's host, such as a page, keeps its
    // full address.
    if (ours && decoded.rfind("/images/", 0) == 0) v = decoded;
  }
  return "/files/remote?url=" + netutil::QueryEscape(v) + "&w=480";
}

// Makes the copy that is stored under the public key, which all logins on the same base may read.
// Unlocks of non-official items, ownership and personal resource ids belong to one account and are
// cleared; official items keep their Unlocked flag.
CommunitySnapshot sanitizePublicCommunitySnapshot(const CommunitySnapshot& snap) {
  CommunitySnapshot out = snap;
  for (auto& s : out.Styles) {
    if (s.Source != "official") s.Unlocked = false;
    s.IsMine = false;
    s.PersonalResourceID.clear();
  }
  for (auto& l : out.Layouts) {
    if (l.Source != "official") l.Unlocked = false;
    l.IsMine = false;
    l.PersonalResourceID.clear();
  }
  return out;
}

// Keeps the first of each id in its original order: {" a-1", "", "A-1", "b-2"} becomes {"A-1",
// "B-2"}.
std::vector<std::string> normalizeHiddenIDs(const std::vector<std::string>& ids) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (const auto& raw : ids) {
    std::string id = trimUpper(raw);
    if (id.empty() || !seen.insert(id).second) continue;
    out.push_back(std::move(id));
  }
  return out;
}

void convertCommunityItem(const Json& item, bool official, const std::vector<std::string>& imageHosts,
                          CommunitySnapshot& out) {
  auto it = readItem(item);
  // An item that does not decode is skipped without a report; out is left as it was.
  if (!it) return;
  convertItem(*it, official, imageHosts, out);
}

// ---- building the catalog ----

namespace {

// Pairs the snapshot with the serialized text of each style. styleJSON[i] belongs to Styles[i],
// and the texts must be made before the snapshot is moved away.
CatalogView viewOf(CommunitySnapshot snap) {
  auto v = std::make_shared<CachedCatalog>();
  v->styleJSON.reserve(snap.Styles.size());
  for (const auto& st : snap.Styles) v->styleJSON.push_back(base::Marshal(st.ToJson()));
  v->snap = std::move(snap);
  return v;
}

// The decoded form of the latest memory copy per cache key: requests within the copy's life
// share one decoding instead of parsing the whole catalog each time. An entry is used only while
// the cache holds exactly the text it was decoded from.
struct memoEntry {
  std::string raw;
  CatalogView view;
  uint64_t seq = 0;  // the cache entry it was last seen in, 0 when not known
};
// Guards both memo() and offlineViews(). It is not recursive, so the helpers that lock it must not
// be called while it is held.
std::mutex memoMu;
std::map<std::string, memoEntry>& memo() {
  static std::map<std::string, memoEntry> m;
  return m;
}
constexpr size_t kMemoEntries = 8;

// Stores a decoded catalog beside its exact text. The view is built before the lock is taken, as
// serializing every style is the slow part. The new entry has sequence number 0 until a later
// lookup finds it in the cache.
CatalogView remember(const std::string& key, std::string raw, const CommunitySnapshot& snap) {
  CatalogView view = viewOf(snap);
  std::lock_guard<std::mutex> l(memoMu);
  auto& m = memo();
  // When eight entries are held, a new key pushes out the one that sorts first, not the oldest.
  // That costs a later decoding at most: callers holding the view keep it alive.
  if (m.size() >= kMemoEntries && !m.count(key)) m.erase(m.begin());
  m[key] = memoEntry{std::move(raw), view};
  return view;
}

CatalogView decodedMemoryCopy(const std::string& key, std::string raw, uint64_t seq) {
  {
    std::lock_guard<std::mutex> l(memoMu);
    auto f = memo().find(key);
    // The full text is compared because the cache may hold a newer catalog under the same key.
    if (f != memo().end() && f->second.raw == raw) {
      if (seq) f->second.seq = seq;
      return f->second.view;
    }
  }
  // Parsing happens without the lock, so two threads may decode the same text at once; the later
  // one then replaces the entry, and both views are valid.
  auto snap = CommunitySnapshot::FromJson(raw);
  if (!snap) return nullptr;
  CatalogView view = remember(key, std::move(raw), *snap);
  std::lock_guard<std::mutex> l(memoMu);
  // The lock was released after remember, so another thread may have replaced the entry. The
  // number is noted only if the entry still holds this very view; otherwise it would be tied to
  // another text.
  if (auto f = memo().find(key); f != memo().end() && f->second.view == view) f->second.seq = seq;
  return view;
}

// The decoded catalog of the cache entry with that sequence number, if it was decoded already.
CatalogView memoBySeq(const std::string& key, uint64_t seq) {
  std::lock_guard<std::mutex> l(memoMu);
  auto f = memo().find(key);
  if (f != memo().end() && f->second.seq == seq) return f->second.view;
  return nullptr;
}

// The answer built from the stored copies while the service cannot be reached, by memory key: kept
// (one object, so that what is derived from it stays cached too) while the service's host is held,
// dropped by the next fetch that succeeds and when the catalog is invalidated.
std::map<std::string, CatalogView>& offlineViews() {
  static std::map<std::string, CatalogView> m;
  return m;
}

CatalogView offlineView(const std::string& key) {
  std::lock_guard<std::mutex> l(memoMu);
  auto f = offlineViews().find(key);
  return f == offlineViews().end() ? nullptr : f->second;
}

void setOfflineView(const std::string& key, CatalogView view) {
  std::lock_guard<std::mutex> l(memoMu);
  // A null view removes the entry, so offlineView never finds a stored null.
  if (view) offlineViews()[key] = std::move(view);
  else offlineViews().erase(key);
}

// The catalogs being fetched from the service right now, by memory key: one request fetches,
// the others answer with the stale copy meanwhile (or, without one, wait for that fetch).
std::mutex flightMu;
std::condition_variable flightDone;
std::set<std::string>& inFlight() {
  static std::set<std::string> s;
  return s;
}
// Ends the flight however the fetch leaves, early return or exception. Without it the key would
// stay in inFlight and later callers could wait for ever.
struct flightTicket {
  std::string key;
  ~flightTicket() {
    {
      std::lock_guard<std::mutex> l(flightMu);
      inFlight().erase(key);
    }
    // The condition variable serves all keys, so every waiter is woken and checks its own key
    // again. The lock is already released here, so they can take it at once.
    flightDone.notify_all();
  }
};

}  // namespace

// Answers from the fresh memory copy or the offline view; otherwise one caller per key fetches. It
// asks for the resource list, then the boot surface, adds the open data catalog, and stores the
// result. If both requests fail, the stale memory copy or the stored copies answer. With refresh
// the shortcuts before the fetch are skipped, but a failed fetch still falls back to them. The
// result is never null, and callers rely on that.
CatalogView buildCommunityCatalogView(const CatalogEnv& env, const base::Context& ctx, bool refresh) {
  if (!env.site) {
    // One shared copy, so that what is derived from it (the own aliases) stays cached too.
    static const CatalogView none = viewOf(nullSnapshot());
    return none;
  }
  const site::Client& site = *env.site;
  std::string base = site.Base();
  // Part of the memory and login keys, so that one login's unlocks are not served to another. The
  // public key leaves it out and is shared.
  std::string fp = site.TokenFingerprint();
  std::string memKey = std::string(kCommunityMemoryPrefix) + ":" + base + ":" + fp;
  std::string loginKey = std::string(kCommunityStorePrefix) + ":" + base + ":" + fp;
  std::string publicKey = std::string(kCommunityStorePrefix) + ":" + base + ":public";

  auto fromMemory = [&](base::Duration age) -> CatalogView {
    if (!env.cacheGet) return nullptr;
    // Most requests find the entry they decoded last time: no copy and no comparison of it.
    std::optional<uint64_t> seq;
    if (env.cacheSeq) {
      seq = env.cacheSeq(memKey, age);
      // No entry young enough for this age, so fetching the text would be pointless.
      if (!seq) return nullptr;
      if (auto view = memoBySeq(memKey, *seq)) return view;
    }
    auto raw = env.cacheGet(memKey, age);
    if (!raw) return nullptr;
    return decodedMemoryCopy(memKey, std::move(*raw), seq.value_or(0));
  };
  if (!refresh) {
    if (auto view = fromMemory(kCommunityFresh)) return view;
    // Offline: the stored copies answer until the hold on the service's host ends.
    if (auto view = offlineView(memKey)) {
      if (site.Held()) return view;
      setOfflineView(memKey, nullptr);
    }
  }
  {
    std::unique_lock<std::mutex> l(flightMu);
    // Another caller is fetching this key. The lock is given up around the memory lookups, since
    // they may decode a whole catalog and would block other keys meanwhile.
    while (inFlight().count(memKey)) {
      if (!refresh) {
        l.unlock();
        if (auto view = fromMemory(kCommunityStale)) return view;
        if (auto view = offlineView(memKey)) return view;
        l.lock();
        // The fetch may have ended while the lock was released. Its wake-up would then be gone,
        // and waiting now could last until some other fetch ends.
        if (!inFlight().count(memKey)) break;
      }
      flightDone.wait(l);
      // A fresh copy left by the other fetch spares a second one. If that fetch failed, the loop
      // ends and this caller tries itself. A refresh caller does not take the other's result and
      // fetches in its turn.
      if (!refresh) {
        l.unlock();
        if (auto view = fromMemory(kCommunityFresh)) return view;
        l.lock();
      }
    }
    // Done under the same lock as the loop's last check, so two callers cannot both start.
    inFlight().insert(memKey);
  }
  flightTicket ticket{memKey};

  // One deadline for all the requests below, so a slow first request leaves less time for the
  // others.
  auto [rctx, cancel] = base::WithTimeout(ctx, kCommunityDeadline);
  struct cancelOnExit {
    base::CancelFunc f;
    ~cancelOnExit() { f(); }
  } guard{cancel};

  bool signedIn = !site.Token().empty();
  // Set when a login's catalog had to come from the boot surface, which is asked through Public.
  // Such a result must not be kept as the login's own copy.
  bool bootFallbackSignedIn = false;
  communityList list;
  bool got = false;
  {
    Json answer;
    base::Status st = signedIn ? site.Do(rctx, "GET", site::paths::kCommunityResources, nullptr, &answer)
                               : site.Public(rctx, "GET", site::paths::kCommunityResources, nullptr, &answer);
    if (st) {
      auto l = readCommunityList(answer);
      if (l) {
        list = std::move(*l);
        got = true;
      }
    }
  }
  // Reached when the request failed and also when its answer did not decode.
  if (!got) {
    Json answer;
    std::string path = std::string(site::paths::kBoot) + "?surface=catalog";
    if (site.Public(rctx, "GET", path, nullptr, &answer)) {
      auto l = readBootCatalog(answer);
      if (l) {
        list = std::move(*l);
        got = true;
        bootFallbackSignedIn = signedIn;
      }
    }
  }
  if (!got) {
    // Nothing is written here, so the next call asks the service again (once its host is no
    // longer held).
    if (auto view = fromMemory(kCommunityStale)) return view;
    CatalogView view = viewOf(loadPersistedCommunityCatalog(env, loginKey, publicKey));
    // The view is kept only while the host is held; otherwise the next call should try the service
    // again.
    if (site.Held()) setOfflineView(memKey, view);
    return view;
  }
  // The service has answered, so the offline copy must not outlive this point.
  setOfflineView(memKey, nullptr);

  std::vector<std::string> hosts = serviceImageHosts(base);
  CommunitySnapshot snap;
  snap.HiddenIDs = normalizeHiddenIDs(list.hiddenIds);
  // Keys of everything already listed; the data catalog below may only add to them, never repeat
  // one.
  std::unordered_set<std::string> seen;
  for (const auto& it : list.items) {
    seen.insert(it.key());
    convertItem(it, false, hosts, snap);
  }
  for (const auto& it : list.officialItems) {
    seen.insert(it.key());
    convertItem(it, true, hosts, snap);
  }

  {
    Json answer;
    // This step is optional: if the request or the decoding fails, the catalog is returned without
    // these extras.
    if (site.Public(rctx, "GET", site::paths::kDataCatalog, nullptr, &answer) && answer.is_object()) {
      std::vector<remoteItem> res;
      if (readItems(answer, "resources", res) && !res.empty()) {
        resources::PackPtr pack = env.pack ? env.pack() : nullptr;
        for (auto it : res) {
          if (it.Kind != "style" && it.Kind != "layout") continue;
          std::string key = it.key();
          if (key.empty() || seen.count(key) || snap.isHidden(key)) continue;
          // Resources that the local pack already has are left out. Without a pack, nothing is
          // filtered here.
          if (pack && (it.Kind == "style" ? pack->Style(key).has_value() : pack->Layout(key).has_value())) continue;
          seen.insert(key);
          // These four values, with official passed as true, are what makes convertItem treat the
          // item as open, so that its prompt is copied and PromptHidden comes out false.
          it.SourceType = "official";
          it.UnlockCost = 0;
          it.PromptHidden = false;
          it.SiteModelOnly = false;
          it.Unlocked = true;
          convertItem(it, true, hosts, snap);
        }
      }
    }
  }

  bool content = !snap.empty();
  CatalogView view;
  // The normal case fills memory and both stored copies. After a boot fallback for a login, only
  // the public copy is written: the login's fuller stored copy survives, and with nothing in
  // memory the next call asks the service again.
  if (!bootFallbackSignedIn) {
    if (env.cacheSet) {
      try {
        // The cached text and the memo's text must be the same string, or the next lookup would
        // decode it again. If anything here throws, view stays empty and the answer is built at
        // the end instead.
        std::string raw = base::Marshal(snap.ToJson());
        env.cacheSet(memKey, raw);
        view = remember(memKey, std::move(raw), snap);
      } catch (...) {
      }
    }
    // An empty catalog is not stored, so it cannot replace the last useful copy.
    if (env.db && content) {
      (void)env.db->SetKV(loginKey, snap.ToJson());
      (void)env.db->SetKV(publicKey, sanitizePublicCommunitySnapshot(snap).ToJson());
    }
  } else if (env.db && content) {
    (void)env.db->SetKV(publicKey, sanitizePublicCommunitySnapshot(snap).ToJson());
  }
  return view ? view : viewOf(std::move(snap));
}

CommunitySnapshot buildCommunityCatalog(const CatalogEnv& env, const base::Context& ctx, bool refresh) {
  return buildCommunityCatalogView(env, ctx, refresh)->snap;
}

void invalidateCommunityCache(const CatalogEnv& env) {
  // Dropping by prefix covers every base and login. The memo can stay, since its entries count
  // only while the cache holds their text; the stored copies also stay, for use when the service
  // cannot be reached.
  if (env.cacheDrop) env.cacheDrop(kCommunityMemoryPrefix);
  std::lock_guard<std::mutex> l(memoMu);
  offlineViews().clear();
}

// ---- questions about one code ----

namespace {

// The pointer leads into snap and is valid only as long as that lives. With duplicate codes the
// first in list order wins.
const Style* findStyleIn(const CommunitySnapshot& snap, std::string_view id) {
  for (const auto& st : snap.Styles) {
    if (base::EqualFold(st.Number, id)) return &st;
  }
  return nullptr;
}

const Layout* findLayoutIn(const CommunitySnapshot& snap, std::string_view id) {
  for (const auto& l : snap.Layouts) {
    if (base::EqualFold(l.ID, id)) return &l;
  }
  return nullptr;
}

// Sets known, which tells a resource found in the catalog from one that lookalikeView only infers
// from its code.
std::optional<ProtectedResource> viewOfStyle(const Style& st) {
  ProtectedResource v;
  v.code = st.Number;
  v.kind = "style";
  v.source = st.Source;
  v.name = !base::TrimSpace(st.NameZh).empty()           ? st.NameZh
           : !base::TrimSpace(st.GenerationName).empty() ? st.GenerationName
                                                         : st.Number;
  v.image = st.Image;
  v.unlockCost = st.UnlockCost;
  v.unlocked = st.Unlocked;
  v.isMine = st.IsMine;
  v.known = true;
  return v;
}

std::optional<ProtectedResource> viewOfLayout(const Layout& l) {
  ProtectedResource v;
  v.code = l.ID;
  v.kind = "layout";
  v.source = l.Source;
  v.name = l.Name;
  v.image = l.Image;
  v.unlockCost = l.UnlockCost;
  v.unlocked = l.Unlocked;
  v.isMine = l.IsMine;
  v.known = true;
  return v;
}

// The answer for a code that is not in the catalog but has a protected form: code and name are the
// upper-cased code, and known is not set. Any other code gives nothing.
std::optional<ProtectedResource> lookalikeView(std::string_view kind, const std::string& code) {
  if (!looksLikeProtectedCode(code)) return std::nullopt;
  ProtectedResource v;
  v.code = v.name = base::ToUpper(code);
  v.kind = std::string(kind);
  return v;
}

}  // namespace

std::optional<Style> findCommunityStyleWithRefresh(const CatalogEnv& env, const base::Context& ctx,
                                                   std::string_view id, bool refresh) {
  std::string want = trimUpper(id);
  // Tested before the catalog is built, so a blank id causes no request.
  if (want.empty()) return std::nullopt;
  // Held in a local so that the snapshot outlives the pointer taken from it; the result is a copy.
  CatalogView view = buildCommunityCatalogView(env, ctx, refresh);
  const CommunitySnapshot& snap = view->snap;
  if (const Style* st = findStyleIn(snap, want)) return *st;
  return std::nullopt;
}

std::optional<Layout> findCommunityLayoutWithRefresh(const CatalogEnv& env, const base::Context& ctx,
                                                     std::string_view id, bool refresh) {
  std::string want = trimUpper(id);
  if (want.empty()) return std::nullopt;
  CatalogView view = buildCommunityCatalogView(env, ctx, refresh);
  const CommunitySnapshot& snap = view->snap;
  if (const Layout* l = findLayoutIn(snap, want)) return *l;
  return std::nullopt;
}

std::optional<ProtectedResource> inspectProtectedResource(const CommunitySnapshot& snap,
                                                          std::string_view kind, std::string_view codeIn) {
  std::string code = trimmed(codeIn);
  if (code.empty()) return std::nullopt;
  std::string want = base::ToUpper(code);
  // Every kind other than "layout" is looked up among the styles.
  if (kind == "layout") {
    if (const Layout* l = findLayoutIn(snap, want)) return viewOfLayout(*l);
  } else if (const Style* st = findStyleIn(snap, want)) {
    return viewOfStyle(*st);
  }
  return lookalikeView(kind, code);
}

std::optional<ProtectedResource> inspectProtectedResourceWithRefresh(const CatalogEnv& env,
                                                                     const base::Context& ctx,
                                                                     std::string_view kind,
                                                                     std::string_view codeIn, bool refresh) {
  // Same answers as inspectProtectedResource, but this one may fetch the catalog, and so may block
  // until the service replies or the deadline passes.
  std::string code = trimmed(codeIn);
  if (code.empty()) return std::nullopt;
  if (kind == "layout") {
    if (auto l = findCommunityLayoutWithRefresh(env, ctx, code, refresh)) return viewOfLayout(*l);
  } else if (auto st = findCommunityStyleWithRefresh(env, ctx, code, refresh)) {
    return viewOfStyle(*st);
  }
  return lookalikeView(kind, code);
}

bool looksLikeProtectedCode(std::string_view code) {
  std::string c = trimUpper(code);
  // The form alone decides: " cs-12" matches after trimming and upper-casing, "CSX-1" does not.
  // The dash is part of each prefix.
  for (std::string_view p : {"CS-", "CL-", "FX-", "LX-", "USR-"}) {
    if (c.rfind(p, 0) == 0) return true;
  }
  return false;
}

std::optional<Style> resolveStyleFromSnapshot(const resources::Pack* pack, std::string_view id,
                                              const CommunitySnapshot& snap) {
  std::string want = trimUpper(id);
  if (want.empty()) return std::nullopt;
  // The snapshot is asked before the pack, so a community style hides a pack style with the same
  // code.
  if (const Style* st = findStyleIn(snap, want)) return *st;
  if (pack) return pack->Style(id);
  return std::nullopt;
}

Style defaultFreePackStyle(const resources::Pack* pack, const CommunitySnapshot& snap) {
  std::unordered_set<std::string> community;
  for (const auto& st : snap.Styles) community.insert(trimUpper(st.Number));
  if (pack) {
    for (const char* code : {"FA-002", "FA-006", "FA-018"}) {
      // A pack code that the snapshot also lists is skipped, because resolveStyleFromSnapshot
      // would resolve it to the community style instead of the free one.
      if (community.count(code)) continue;
      if (auto st = pack->Style(code)) return *st;
    }
    // With the preferred codes missing or taken, the first pack style whose code is not in the
    // snapshot serves.
    for (const auto& st : pack->Styles) {
      if (!community.count(trimUpper(st.Number))) return st;
    }
  }
  return resources::defaultPackStyle(pack);
}

// ---- the list and unlocking ----

Json communityListJson(const CommunitySnapshot& snap) {
  // Going through ToJson keeps the difference between null and an empty array; hiddenIds is left
  // behind and does not reach the list.
  Json j = snap.ToJson();
  Json out = Json::object();
  out["styles"] = std::move(j["styles"]);
  out["layouts"] = std::move(j["layouts"]);
  out["total"] = snap.Styles.size() + snap.Layouts.size();
  return out;
}

base::Result<UnlockResult> unlockCommunityResource(const CatalogEnv& env, const base::Context& ctx,
                                                   std::string_view codeIn) {
  const site::Client* site = env.site;
  if (!site || !site->LoggedIn()) return base::Fail(site::ErrLoginRequired());
  std::string code = trimUpper(codeIn);
  if (code.empty()) return base::Fail("缺少资源编号", base::ErrorKind::kInvalidArgument);
  Json empty = Json::object();
  std::string path = std::string(site::paths::kCommunityResources) + "/" + netutil::PathEscape(code) + "/unlock";
  auto raw = site->Send(ctx, "POST", path, &empty);
  if (!raw) {
    // Only a 404 leads to the general unlock request. Any other error, such as a failed
    // connection, is returned at once, so that the unlock is not sent a second time in another
    // form.
    const auto* apiErr = raw.error().As<site::APIError>();
    if (!apiErr || apiErr->Status != 404) return base::Fail(raw.error());
    Json body{{"targetType", "asset"}, {"targetId", code}};
    raw = site->Send(ctx, "POST", site::paths::kUnlocks, &body);
    if (!raw) return base::Fail(raw.error());
  }
  // Done before the answer is read: the unlock has already succeeded, and cached copies still show
  // the resource as locked even if the answer turns out unreadable.
  invalidateCommunityCache(env);
  auto parsed = base::ParseJSON(*raw);
  if (parsed && parsed->is_object()) {
    Json out = std::move(*parsed);
    // The unlocked content is taken out and both flags are set, so the caller learns of the unlock
    // but does not receive the prompt in that field.
    out.erase("unlockedContent");
    out["promptHidden"] = true;
    out["siteModelOnly"] = true;
    return UnlockResult{code, std::move(out)};
  }
  // A successful reply that is not a JSON object still counts as an unlock, and a minimal answer
  // is made for it.
  return UnlockResult{code, Json{{"ok", true}, {"targetId", code}, {"promptHidden", true}, {"siteModelOnly", true}}};
}

}  // namespace velmora::catalog
