/*
 * Keeps the user's saved inspirations: lists, creates, edits, deletes, files in folders, and
 * fetches their pictures. Reads go through an immutable Snapshot of compact entries, tied to a
 * documents version; when that version moves on, snapshot() builds a successor that shares the
 * unchanged entries, and readers of the old one are not disturbed. Writes go to the store, not
 * into a snapshot, though batchFolder may also offer the successor it can derive itself. After a
 * write, an "inspirations" event is emitted for listeners. Work that outlives a call runs as a
 * counted task, which the destructor waits for.
 */
#include "inspirations/library.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "base/files.h"
#include "base/ids.h"
#include "base/strings.h"
#include "base/task.h"
#include "media/media.h"
#include "inspirations/fetch_guard.h"
#include "inspirations/xclean.h"
#include "netutil/http.h"
#include "netutil/url.h"
#include "site/client.h"
#include "telemetry/scrub.h"
#include "works/image_helpers.h"
#include "works/runs.h"

namespace velmora::inspirations {

namespace {

std::string trim(std::string_view s) { return std::string(base::TrimSpace(s)); }
bool blank(std::string_view s) { return base::TrimSpace(s).empty(); }

// "__ungrouped__" means none; a non-empty name must pass the folder rules.
base::Result<std::string> folderArg(std::string_view raw) {
  std::string f = trim(raw);
  // An empty result is how a record says it has no folder, so the key and a blank argument both
  // end as "" and never reach the name rules, whose failure would otherwise be returned to the
  // caller.
  if (f == kUngroupedKey || f.empty()) return std::string();
  return cleanInspirationFolderName(f);
}

}  // namespace

// The pointer parameter is unnamed and never read; its type alone picks the overload. The table is
// a function-local static, so it is built on the first call, also when threads race for it, and
// the returned reference stays valid.
const base::FieldTable<CreateRequest>& JsonTable(const CreateRequest*) {
  using C = CreateRequest;
  static const base::FieldTable<C> t("inspirations.CreateRequest", {
      base::Field("title", &C::title),
      base::Field("imagePath", &C::imagePath).PathText(),
      base::Field("imageDataUrl", &C::imageDataUrl),
      base::Field("imageUrl", &C::imageUrl),
      base::Field("prompt", &C::prompt),
      base::Field("promptZh", &C::promptZh),
      base::Field("rawText", &C::rawText),
      base::Field("notes", &C::notes),
      base::Field("source", &C::source),
      base::Field("sourceUrl", &C::sourceUrl),
      base::Field("sourceAuthor", &C::sourceAuthor),
      base::Field("runId", &C::runId),
      base::Field("workId", &C::workId),
      base::Field("suggestedStyle", &C::suggestedStyle),
      base::Field("folder", &C::folder),
      base::Field("slots", &C::slots),
      base::Field("tags", &C::tags),
      base::Field("recipe", &C::recipe),
      base::Field("refSpecs", &C::refSpecs),
      base::Field("autoOrganize", &C::autoOrganize),
      base::Field("syncCollection", &C::syncCollection),
      base::Field("autoShareSkip", &C::autoShareSkip),
      base::Field("autoSharePrice", &C::autoSharePrice),
  });
  return t;
}

// Picked by parameter type like the table above. A field listed here can be changed by a patch,
// but patch() must also copy it into the record, and count it as content if it is more than a
// personal mark.
const base::FieldTable<PatchRequest>& JsonTable(const PatchRequest*) {
  using P = PatchRequest;
  static const base::FieldTable<P> t("inspirations.PatchRequest", {
      base::Field("title", &P::title),
      base::Field("prompt", &P::prompt),
      base::Field("promptZh", &P::promptZh),
      base::Field("notes", &P::notes),
      base::Field("folder", &P::folder),
      base::Field("suggestedStyle", &P::suggestedStyle),
      base::Field("sourceUrl", &P::sourceUrl),
      base::Field("tags", &P::tags),
      base::Field("slots", &P::slots),
      base::Field("recipe", &P::recipe),
      base::Field("favorite", &P::favorite),
      base::Field("liked", &P::liked),
  });
  return t;
}

// ---- list ----

struct Library::Snapshot {
  // One item as the snapshot keeps it: where each text ends, then the texts one after another,
  // in one buffer (the tags last), the rest beside. A snapshot holds every item of the library,
  // so the decoded record (two dozen strings, most of them empty) is made only for the items an
  // answer lists, and the lower-cased search text only while a query looks at the item.
  struct Entry {
    // The order matters twice: the enumerators index the end offsets, and those from kTitle on
    // must run as kDataTexts does. A new text goes before kTexts, with its row in that table at
    // the same place.
    enum Text : uint8_t {
      kId, kName, kUpdatedAt, kTitle, kImagePath, kImageUrl, kPrompt, kPromptZh, kRawText, kFolder, kNotes,
      kSource, kSourceUrl, kSourceAuthor, kRunId, kWorkId, kPublishedId, kPublishedUrl, kSuggestedStyle,
      kCreatedAt, kTexts
    };
    struct Rare {  // what few items have
      std::vector<Slot> slots;
      Json recipe, refSpecs;
    };
    // ends[count] (where each Text ends in the texts, then where each tag ends; two bytes each,
    // four when the texts pass 64 KiB), then the texts.
    std::unique_ptr<char[]> buf;
    // Number of offsets, kTexts plus the tags. There are 20 fixed texts, so an entry with two tags
    // has a count of 22, and its offsets take 44 bytes, or 88 when wide.
    uint32_t count = 0;
    bool wide = false;
    std::shared_ptr<const Rare> rare;  // null: no slots, recipe or reference list
    size_t idHash = 0;  // of the id: finding a few items among all reads no texts
    int64_t publishedPrice = 0;
    uint8_t category = 0;  // row of inspirationCategories(); the table's size for kOtherCategory
    bool aiOrganized = false, favorite = false, liked = false;

    size_t endSize() const { return wide ? sizeof(uint32_t) : sizeof(uint16_t); }
    uint32_t end(size_t i) const {
      // The buffer is a plain char array, so offsets are copied out with memcpy instead of being
      // read through a cast pointer, which would break the aliasing rules.
      if (wide) {
        uint32_t v;
        std::memcpy(&v, buf.get() + i * sizeof v, sizeof v);
        return v;
      }
      uint16_t v;
      std::memcpy(&v, buf.get() + i * sizeof v, sizeof v);
      return v;
    }
    // A text begins where the one before it ends, and the first at 0. If the id has 6 bytes and
    // the name 4, the ends start 6, 10, so at(1) is the 4 bytes from offset 6. An empty text
    // repeats the previous end. The view points into buf and lives only as long as the entry.
    std::string_view at(size_t i) const {
      uint32_t b = i ? end(i - 1) : 0;
      return std::string_view(buf.get() + count * endSize() + b, end(i) - b);
    }
    std::string_view get(Text t) const { return at(t); }
    // Needs a packed entry: before pack() has run, count is 0 and this unsigned subtraction would
    // wrap.
    size_t tagCount() const { return count - kTexts; }
    std::string_view tag(size_t i) const { return at(kTexts + i); }
    const std::string& categoryName() const;
    Item item() const;
  };
  // The documents version this snapshot reflects. snapshot() compares it with the store's, and
  // asks the store for the changes since it when the two differ.
  uint64_t version = 0;
  // Newest first, as the store lists them; shared between snapshots, so that catching up on a
  // few writes copies pointers, not items.
  std::vector<std::shared_ptr<const Entry>> entries;
  // Must stay the same length and order as entries, since a position found here is used as an
  // index there; whatever appends to one has to append to the other.
  std::vector<size_t> idHashes;  // entries[i]->idHash, side by side: a batch reads only these to find its items
  // Counts over all records, whatever the filters: made once per snapshot.
  int64_t favoriteCount = 0, ungroupedCount = 0;
  std::map<std::string, int64_t, std::less<>> folderCounts, categoryCounts;
  // Tag counts per folder scope ("" all, kUngroupedKey, a folder), made when first asked.
  mutable std::mutex tagsMu;
  // Mutable because it is filled through const snapshots that several threads share, hence the
  // mutex. It needs no invalidation: entries do not change once a snapshot is handed out, and a
  // new snapshot starts with an empty cache.
  mutable std::map<std::string, std::vector<NameCount>> tagsByScope;

  // An empty scope takes every folder, kUngroupedKey only items without one, and another scope
  // needs an exact match. That works on bare comparison because entries hold their folder already
  // trimmed.
  static bool inScope(const std::string& scope, std::string_view folder) {
    return scope.empty() || (scope == kUngroupedKey ? folder.empty() : folder == scope);
  }
  std::vector<NameCount> tags(const std::string& scope) const {
    // Held while counting too, so two requests for the same scope do not both walk all the
    // entries. The list is returned by value, as a later call may clear the cache.
    std::lock_guard<std::mutex> l(tagsMu);
    if (auto it = tagsByScope.find(scope); it != tagsByScope.end()) return it->second;
    std::map<std::string, int64_t, std::less<>> counts;
    for (const auto& e : entries) {
      if (!inScope(scope, e->get(Entry::kFolder))) continue;
      for (size_t i = 0; i < e->tagCount(); ++i) {
        std::string_view v = base::TrimSpace(e->tag(i));
        if (v.empty()) continue;
        // Looks up by view first, so that a string is made only for a tag not met before. Tags
        // that differ in case are counted apart here, although the filter in list() treats them as
        // equal.
        auto it = counts.find(v);
        if (it == counts.end()) it = counts.emplace(std::string(v), 0).first;
        it->second++;
      }
    }
    std::vector<NameCount> out;
    for (const auto& [t, n] : counts) out.push_back({t, n});
    // The map yields names in byte order and the stable sort keeps that order among equal counts:
    // a=1, b=3, c=3 comes out as b, c, a.
    std::stable_sort(out.begin(), out.end(), [](const NameCount& a, const NameCount& b) { return a.count > b.count; });
    // Scopes come from the caller's query, so the cache is bounded. It is emptied once it holds 65
    // and then starts again with the scope just counted.
    if (tagsByScope.size() > 64) tagsByScope.clear();
    tagsByScope[scope] = out;
    return out;
  }
};

namespace {

using Snapshot = Library::Snapshot;
using Entry = Snapshot::Entry;

// The record's texts and where the entry keeps them.
constexpr std::pair<Entry::Text, std::string Data::*> kDataTexts[] = {
    {Entry::kTitle, &Data::title},
    {Entry::kImagePath, &Data::imagePath},
    {Entry::kImageUrl, &Data::imageUrl},
    {Entry::kPrompt, &Data::prompt},
    {Entry::kPromptZh, &Data::promptZh},
    {Entry::kRawText, &Data::rawText},
    {Entry::kFolder, &Data::folder},
    {Entry::kNotes, &Data::notes},
    {Entry::kSource, &Data::source},
    {Entry::kSourceUrl, &Data::sourceUrl},
    {Entry::kSourceAuthor, &Data::sourceAuthor},
    {Entry::kRunId, &Data::runId},
    {Entry::kWorkId, &Data::workId},
    {Entry::kPublishedId, &Data::publishedId},
    {Entry::kPublishedUrl, &Data::publishedUrl},
    {Entry::kSuggestedStyle, &Data::suggestedStyle},
    {Entry::kCreatedAt, &Data::createdAt},
};

// Checks at compile time that row i belongs to text kTitle + i and that the rows reach kTexts: 3
// texts before the title plus 17 rows make 20. entryOf finds the member by subtracting kTitle, so
// a misplaced row would silently store one field under another's name.
constexpr bool inTextOrder() {
  for (size_t i = 0; i < std::size(kDataTexts); ++i) {
    if (kDataTexts[i].first != Entry::kTitle + i) return false;
  }
  return Entry::kTitle + std::size(kDataTexts) == Entry::kTexts;
}
static_assert(inTextOrder(), "entryOf adds the texts in this order");

// A name not in the table gives the table's size, which categoryName() turns back into
// kOtherCategory. The result is one byte, so the table must stay at 255 rows or fewer.
uint8_t categoryIndex(const std::string& name) {
  const auto& rows = inspirationCategories();
  for (size_t i = 0; i < rows.size(); ++i) {
    if (rows[i].name == name) return static_cast<uint8_t>(i);
  }
  return static_cast<uint8_t>(rows.size());
}

}  // namespace

const std::string& Snapshot::Entry::categoryName() const {
  // The function returns a reference, so the fallback name needs storage that outlives the call.
  static const std::string other = kOtherCategory;
  const auto& rows = inspirationCategories();
  return category < rows.size() ? rows[category].name : other;
}

// Rebuilds the full record from copies, so the result does not depend on the entry's life. The
// item's category and the run fields are not filled here; list() adds them for the items it
// returns.
Item Snapshot::Entry::item() const {
  Item it;
  it.id = get(kId);
  it.name = get(kName);
  it.updatedAt = get(kUpdatedAt);
  Data& d = it.data;
  for (const auto& [t, m] : kDataTexts) d.*m = get(t);
  d.tags.reserve(tagCount());
  for (size_t i = 0; i < tagCount(); ++i) d.tags.emplace_back(tag(i));
  if (rare) {
    d.slots = rare->slots;
    d.recipe = rare->recipe;
    d.refSpecs = rare->refSpecs;
  }
  d.publishedPrice = publishedPrice;
  d.aiOrganized = aiOrganized;
  d.favorite = favorite;
  d.liked = liked;
  return it;
}

Library::Library(LibraryEnv env)
    : env_(std::move(env)), store_(env_.db, env_.imageDir), reader_(env_.reader) {
  // Pictures go through the same guard as pages; the default one is the works library's own.
  if (env_.reader.guard.address_allowed || env_.reader.guard.resolver) {
    // Runs only when the caller set its own address rule or resolver. The copy keeps those rules
    // but takes the body limit for pictures, and the client gets a 20 second timeout. Otherwise
    // imageClient_ stays as it was default-made and is passed on like that in fetchImage.
    netutil::GuardOptions g = env_.reader.guard;
    g.max_body = works::kMaxRemoteImageBytes;
    imageClient_ = netutil::NewGuardedClient(std::chrono::seconds(20), g);
  }
}

// Background tasks capture this, so the members may not go away before the last of them has ended.
Library::~Library() { waitIdle(); }

namespace {

// Fills e's texts: text(t) for each Text, then the tags.
template <class TextOf>
void pack(Entry& e, TextOf text, const std::vector<std::string_view>& tags) {
  // Two passes: the first adds up the sizes, which decides the offset width and the single
  // allocation; the second writes. text is therefore called twice for each Text and must give the
  // same view both times. With 100 bytes of text and two tags, 22 offsets of 2 bytes make the
  // buffer 144 bytes long.
  size_t size = 0;
  for (int t = 0; t < Entry::kTexts; ++t) size += text(Entry::Text(t)).size();
  for (auto tag : tags) size += tag.size();
  e.count = static_cast<uint32_t>(Entry::kTexts + tags.size());
  // The largest offset is the total size, so two bytes are enough up to and including 65535; at
  // 65536 every offset takes four.
  e.wide = size > UINT16_MAX;
  const size_t endsSize = e.count * e.endSize();
  // The buffer is left uninitialised, because the offsets and texts below cover all of it.
  e.buf = std::make_unique_for_overwrite<char[]>(endsSize + size);
  char* ends = e.buf.get();
  char* out = ends + endsSize;
  uint32_t at = 0;
  auto append = [&](std::string_view v) {
    // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
    if (!v.empty()) std::memcpy(out + at, v.data(), v.size());
    at += static_cast<uint32_t>(v.size());
  };
  // The offset is written after the text is appended, so it marks the end of that text. The
  // offsets grow from the front of the buffer while the texts grow from endsSize on.
  auto add = [&](std::string_view v) {
    append(v);
    if (e.wide) {
      std::memcpy(ends, &at, sizeof at);
    } else {
      uint16_t narrow = static_cast<uint16_t>(at);
      std::memcpy(ends, &narrow, sizeof narrow);
    }
    ends += e.endSize();
  };
  for (int t = 0; t < Entry::kTexts; ++t) add(text(Entry::Text(t)));
  for (auto tag : tags) add(tag);
}

// The lower-cased text a query searches, made in out: the title, prompts, raw text, notes,
// author, suggested style, folder, category and tags, one space between each. Every joint is a
// space, so lower-casing the parts one by one gives what lower-casing the whole would.
void searchText(const Entry& e, std::string& out) {
  out.clear();
  // As the parts are joined by single spaces, a query holding a space can match across a joint: a
  // title ending in "red" followed by a prompt starting with "fox" is found by "red fox". The
  // query must already be lower-cased, as list() does.
  for (Entry::Text t : {Entry::kTitle, Entry::kPrompt, Entry::kPromptZh, Entry::kRawText, Entry::kNotes,
                        Entry::kSourceAuthor, Entry::kSuggestedStyle, Entry::kFolder}) {
    base::AppendLower(out, e.get(t));
    out.push_back(' ');
  }
  base::AppendLower(out, e.categoryName());
  out.push_back(' ');
  for (size_t i = 0; i < e.tagCount(); ++i) {
    if (i) out.push_back(' ');
    base::AppendLower(out, e.tag(i));
  }
}

// The entry of an item (its folder trimmed).
std::shared_ptr<const Entry> entryOf(const Item& it) {
  const Data& r = it.data;
  // Trimming once here lets scope tests, folder counts and the ungrouped test compare the stored
  // folder directly. A folder of blanks becomes "" and counts as ungrouped.
  std::string_view folder = base::TrimSpace(r.folder);
  auto e = std::make_shared<Entry>();
  // batchFolder hashes the ids it is given with the same std::hash over a string_view. The two
  // must stay alike, or it would find none of its items.
  e->idHash = std::hash<std::string_view>()(it.id);
  e->category = categoryIndex(inferInspirationCategory(r));
  std::vector<std::string_view> tags(r.tags.begin(), r.tags.end());
  auto text = [&](Entry::Text t) -> std::string_view {
    switch (t) {
      case Entry::kId: return it.id;
      case Entry::kName: return it.name;
      case Entry::kUpdatedAt: return it.updatedAt;
      case Entry::kFolder: return folder;
      // The remaining texts are looked up by position: kPrompt is 6 and kTitle is 3, so row 3 of
      // kDataTexts supplies the prompt. The three texts before kTitle are handled above, so the
      // index cannot go below 0.
      default: return r.*kDataTexts[t - Entry::kTitle].second;
    }
  };
  pack(*e, text, tags);
  // Rare is allocated only if at least one of the three has something in it. An empty slot list
  // with two null values leaves the pointer null and costs no allocation.
  if (!r.slots.empty() || !r.recipe.is_null() || !r.refSpecs.is_null()) {
    e->rare = std::make_shared<const Entry::Rare>(Entry::Rare{r.slots, r.recipe, r.refSpecs});
  }
  e->publishedPrice = r.publishedPrice;
  e->aiOrganized = r.aiOrganized;
  e->favorite = r.favorite;
  e->liked = r.liked;
  return e;
}

// was, stored again under the name of its title at updatedAt in another (clean) folder.
std::shared_ptr<const Entry> movedEntry(const Entry& was, std::string_view folder, std::string_view updatedAt) {
  auto e = std::make_shared<Entry>();
  e->idHash = was.idHash;
  e->category = was.category;
  // Shared with the old entry, not copied. This is sound because Rare is const once made.
  e->rare = was.rare;
  e->publishedPrice = was.publishedPrice;
  e->aiOrganized = was.aiOrganized;
  e->favorite = was.favorite;
  e->liked = was.liked;
  std::vector<std::string_view> tags;
  tags.reserve(was.tagCount());
  for (size_t i = 0; i < was.tagCount(); ++i) tags.push_back(was.tag(i));
  // The views handed to pack point into the old entry and the arguments; pack copies the bytes, so
  // the new entry depends on neither afterwards.
  auto text = [&](Entry::Text t) -> std::string_view {
    switch (t) {
      case Entry::kName: return was.get(Entry::kTitle);
      case Entry::kUpdatedAt: return updatedAt;
      case Entry::kFolder: return folder;
      default: return was.get(t);
    }
  };
  pack(*e, text, tags);
  return e;
}

// The record of an entry, with another folder.
DataView viewOf(const Entry& e, std::string_view folder) {
  DataView d;
  d.title = e.get(Entry::kTitle);
  d.imagePath = e.get(Entry::kImagePath);
  d.imageUrl = e.get(Entry::kImageUrl);
  d.prompt = e.get(Entry::kPrompt);
  d.promptZh = e.get(Entry::kPromptZh);
  d.rawText = e.get(Entry::kRawText);
  d.tags.reserve(e.tagCount());
  for (size_t i = 0; i < e.tagCount(); ++i) d.tags.push_back(e.tag(i));
  d.folder = folder;
  d.notes = e.get(Entry::kNotes);
  d.source = e.get(Entry::kSource);
  d.sourceUrl = e.get(Entry::kSourceUrl);
  d.sourceAuthor = e.get(Entry::kSourceAuthor);
  d.runId = e.get(Entry::kRunId);
  d.workId = e.get(Entry::kWorkId);
  d.publishedId = e.get(Entry::kPublishedId);
  d.publishedUrl = e.get(Entry::kPublishedUrl);
  d.publishedPrice = e.publishedPrice;
  if (e.rare) {
    d.slots = &e.rare->slots;
    d.recipe = &e.rare->recipe;
    d.refSpecs = &e.rare->refSpecs;
  }
  d.suggestedStyle = e.get(Entry::kSuggestedStyle);
  d.aiOrganized = e.aiOrganized;
  d.favorite = e.favorite;
  d.liked = e.liked;
  d.createdAt = e.get(Entry::kCreatedAt);
  return d;
}

// Adds (sign 1) or takes away (sign -1) an entry in the counts over all records.
void count(Snapshot& s, const Entry& e, int sign) {
  auto bump = [sign](std::map<std::string, int64_t, std::less<>>& m, std::string_view k) {
    auto it = m.find(k);
    if (it == m.end()) it = m.emplace(std::string(k), 0).first;
    it->second += sign;
    if (it->second == 0) m.erase(it);  // only names in use are listed
  };
  bump(s.categoryCounts, e.categoryName());
  if (e.favorite) s.favoriteCount += sign;
  std::string_view folder = e.get(Entry::kFolder);
  if (folder.empty()) s.ungroupedCount += sign;
  else bump(s.folderCounts, folder);
}

// The store's order: newest first, items stored at the same time by id.
bool storeOrder(const Entry& a, const Entry& b) {
  std::string_view ta = a.get(Entry::kUpdatedAt), tb = b.get(Entry::kUpdatedAt);
  if (ta != tb) return ta > tb;
  return a.get(Entry::kId) < b.get(Entry::kId);
}

// old without the entries drop(position, entry) names, with the fresh ones merged in the store's
// order; counts adjusted.
template <class Drop>
std::shared_ptr<Snapshot> merged(const Snapshot& old, Drop drop, std::vector<std::shared_ptr<const Entry>> fresh) {
  // Both lists must be in the same order for one pass to merge them. Say old is C at 9, B at 5, A
  // at 2 and B was stored again at 10: the new B goes in before C, the old B is dropped at its
  // place, and the result is B, C, A.
  std::sort(fresh.begin(), fresh.end(), [](const auto& a, const auto& b) { return storeOrder(*a, *b); });
  auto s = std::make_shared<Snapshot>();
  s->favoriteCount = old.favoriteCount;
  s->ungroupedCount = old.ungroupedCount;
  s->folderCounts = old.folderCounts;
  s->categoryCounts = old.categoryCounts;
  s->entries.reserve(old.entries.size() + fresh.size());
  s->idHashes.reserve(old.entries.size() + fresh.size());
  auto keep = [&](const std::shared_ptr<const Entry>& e, size_t hash) {
    s->entries.push_back(e);
    s->idHashes.push_back(hash);
  };
  size_t f = 0;
  for (size_t i = 0; i < old.entries.size(); ++i) {
    const auto& e = old.entries[i];
    if (drop(i, *e)) {
      // The copied counts still include the dropped entry. A replaced item is thus taken away once
      // here and added once below, while an entry that stays needs no counting.
      count(*s, *e, -1);
      continue;
    }
    // The fresh entries that belong before e go in first. f only moves forward, so the merge is
    // linear in the number of entries.
    for (; f < fresh.size() && storeOrder(*fresh[f], *e); ++f) keep(fresh[f], fresh[f]->idHash);
    keep(e, old.idHashes[i]);
  }
  for (; f < fresh.size(); ++f) keep(fresh[f], fresh[f]->idHash);
  for (const auto& e : fresh) count(*s, *e, 1);
  return s;
}

}  // namespace

// Returns null when a read fails for a reason other than a missing document, and snapshot() then
// rebuilds from all documents. Deleted and missing items add nothing fresh, yet their ids are
// still in the changed set, so their old entries disappear. The version is left for the caller to
// set.
std::shared_ptr<Library::Snapshot> Library::catchUp(const Snapshot& old, const std::vector<std::string>& ids) {
  std::vector<std::shared_ptr<const Entry>> fresh;
  for (const auto& id : ids) {
    auto doc = env_.db->GetDoc(kDocKind, id);
    if (!doc) {
      if (store::IsNotFound(doc.error())) continue;  // removed
      return nullptr;
    }
    if (!doc->Deleted) fresh.push_back(entryOf(itemFromDoc(*doc)));
  }
  // Holds views into ids, so ids must stay alive until merged has returned.
  std::unordered_set<std::string_view> changed(ids.begin(), ids.end());
  return merged(old, [&](size_t, const Entry& e) { return changed.count(e.get(Entry::kId)) > 0; }, std::move(fresh));
}

namespace {

// old with the entries at the given places replaced by fresh ones, written by the library itself
// at that documents version; null when another write came between the snapshot and it (the next
// read then catches up from the store as after any write).
std::shared_ptr<Snapshot> adopted(const store::DB& db, const Snapshot& old, const std::vector<size_t>& at,
                                  std::vector<std::shared_ptr<const Entry>> fresh, uint64_t version) {
  // Asks which inspirations changed after the snapshot's version, up to the given one. If the
  // library wrote a and b and the answer is a and b, its entries tell the whole story. If c is
  // there too, the snapshot lacks that write and must not claim this version.
  auto between = db.DocsChangedSince(old.version, kDocKind, version);
  if (!between) return nullptr;
  std::unordered_set<std::string_view> ids;
  for (const auto& e : fresh) ids.insert(e->get(Entry::kId));
  for (const auto& id : *between) {
    if (!ids.count(id)) return nullptr;
  }
  std::vector<bool> dropped(old.entries.size());
  // The places are positions in old.entries, so they must have been found in this very snapshot.
  for (size_t i : at) dropped[i] = true;
  auto s = merged(old, [&](size_t i, const Entry&) { return bool(dropped[i]); }, std::move(fresh));
  s->version = version;
  return s;
}

}  // namespace

// Accepts null, so the result of adopted can be passed straight in. A snapshot of the same or an
// older version is ignored, which keeps a slow thread from putting back an earlier state.
void Library::install(std::shared_ptr<const Snapshot> s) {
  if (!s) return;
  std::lock_guard<std::mutex> l(snapMu_);
  if (!snap_ || snap_->version < s->version) snap_ = std::move(s);
}

std::shared_ptr<const Library::Snapshot> Library::snapshot() {
  // The version is read before any document. A write that lands while the snapshot is being built
  // may already be in it, but the snapshot still carries the earlier number, so the next call
  // reads that item again instead of missing it.
  uint64_t v = env_.db->DocsVersion();
  std::shared_ptr<const Snapshot> old;
  {
    std::lock_guard<std::mutex> l(snapMu_);
    if (snap_ && snap_->version == v) return snap_;
    // Only the pointer is taken under the lock. Building happens outside it, so other readers are
    // not held up; two threads may build at once, and the version test at the end decides which
    // result stays.
    old = snap_;
  }
  // A few writes since the last snapshot: only the items they touched are read again.
  std::shared_ptr<Snapshot> s;
  if (old) {
    if (auto ids = env_.db->DocsChangedSince(old->version, kDocKind)) s = catchUp(*old, *ids);
  }
  if (!s) {
    // Row by row: a list of every stored document beside the entries made from it would leave,
    // once freed, holes between the entries that the heap can never hand back.
    s = std::make_shared<Snapshot>();
    auto each = env_.db->EachDoc(kDocKind, [&](const store::Doc& d) {
      s->entries.push_back(entryOf(itemFromDoc(d)));
      s->idHashes.push_back(s->entries.back()->idHash);
    });
    // Null tells the caller that the documents could not be read; snap_ is left as it was.
    if (!each) return nullptr;
    s->entries.shrink_to_fit();
    s->idHashes.shrink_to_fit();
    for (const auto& e : s->entries) count(*s, *e, 1);
  }
  s->version = v;
  std::lock_guard<std::mutex> l(snapMu_);
  // A snapshot from a thread that began at an earlier version does not replace a newer one, but
  // its caller still gets it, as it answers for the moment that call started.
  if (!snap_ || snap_->version <= v) snap_ = s;
  return s;
}

// Works on the copy being returned and stores nothing. Run data is looked up for every listed item
// with a run id, since a run can change without its inspiration changing. Without a readable run
// the item stays as it is.
void Library::fillRunFields(Item& it) {
  if (blank(it.data.runId)) return;
  auto run = env_.db->GetRun(trim(it.data.runId));
  if (!run) return;
  it.runPublishedWorkId = run->PublishedWorkID;
  it.runPublishedUrl = run->PublishedURL;
  it.runIsSkill = !works::isDirectPromptRun(works::resolveRunRecipe({}, *run), *run);
  // References saved with the item win; those of the run only fill in for null or an empty array.
  if (it.data.refSpecs.is_null() || (it.data.refSpecs.is_array() && it.data.refSpecs.empty())) {
    auto refs = works::extractRunRefMeta(*run);
    if (!refs.empty()) {
      Json a = Json::array();
      for (const auto& r : refs) a.push_back(r.ToJson());
      it.data.refSpecs = std::move(a);
    }
  }
}

base::Result<ListPage> Library::list(const base::Context&, const ListQuery& q) {
  if (q.sync && signedIn()) {
    // The pull goes on after this call has returned, so it has its own background context with the
    // pull limit instead of the request's. This answer does not wait for it; the event tells
    // listeners to list again if anything came in.
    startTask([this] {
      auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), env_.pullLimit);
      int n = pullCloudClipsBestEffort(ctx);
      cancel();
      if (n > 0) emit("inspirations", Json{{"updated", true}, {"synced", true}});
    });
  }
  std::vector<std::string> saved = store_.peekSavedInspirationFolders();
  auto snap = snapshot();
  if (!snap) {
    // A snapshot gives no reason for its failure, so the documents are listed once more to obtain
    // the store's error. The general message is used if this second read succeeds.
    auto docs = env_.db->ListDocs(kDocKind, false);
    return base::Fail(docs ? base::Error("读取灵感库失败") : docs.error());
  }

  const std::string query = base::ToLower(base::TrimSpace(q.q));
  const std::string source = base::ToLower(base::TrimSpace(q.source));
  const std::string folder = trim(q.folder);
  const std::string category = trim(q.category);
  std::vector<std::string> wanted;
  std::set<std::string> seenWanted;
  for (const auto& t : q.tags) {
    // A leading # is optional and repeats are found without regard to case: "#Cat", "cat" and " "
    // leave the single wanted tag "Cat". An item has to carry every wanted tag.
    std::string v(base::TrimPrefix(base::TrimSpace(t), "#"));
    if (v.empty() || !seenWanted.insert(base::ToLower(v)).second) continue;
    wanted.push_back(v);
  }

  ListPage page;
  std::string hay;  // one buffer for every item's search text
  for (const auto& ep : snap->entries) {
    const Entry& e = *ep;
    if (!Snapshot::inScope(folder, e.get(Entry::kFolder)) || (q.favorite && !e.favorite)) continue;
    if (!source.empty() && source != "all") {
      std::string_view src = e.get(Entry::kSource);
      // web_clip is a group name covering four stored sources. Other filter values are compared
      // with the item's own source in lower case.
      if (source == "web_clip") {
        if (src != "x" && src != "chrome" && src != "web" && src != "chatgpt") continue;
      } else if (base::ToLower(src) != source) {
        continue;
      }
    }
    if (!category.empty() && category != "all" && e.categoryName() != category) continue;
    bool tagsOk = true;
    for (const auto& w : wanted) {
      bool has = false;
      for (size_t i = 0; i < e.tagCount() && !has; ++i) has = base::EqualFold(base::TrimSpace(e.tag(i)), w);
      if (!has) {
        tagsOk = false;
        break;
      }
    }
    if (!tagsOk) continue;
    // The text search comes last because it has to build the search text; the cheaper filters have
    // already ruled out what they can.
    if (!query.empty()) {
      searchText(e, hay);
      if (hay.find(query) == std::string::npos) continue;
    }
    Item it = e.item();
    it.category = e.categoryName();
    fillRunFields(it);
    page.items.push_back(std::move(it));
  }
  // These totals cover the whole library, so they do not shrink with the filters. Only the tag
  // counts further down follow the chosen folder.
  page.totalCount = int64_t(snap->entries.size());
  page.favoriteCount = snap->favoriteCount;
  page.ungroupedCount = snap->ungroupedCount;
  const auto& folderCounts = snap->folderCounts;
  const auto& categoryCounts = snap->categoryCounts;
  // Saved folders come first in their saved order, with 0 for an empty one. Folders that exist
  // only on items follow in byte order, so no item is in a folder the list does not show.
  for (const auto& f : saved) {
    auto it = folderCounts.find(f);
    page.folderItems.push_back({f, it == folderCounts.end() ? 0 : it->second});
  }
  for (const auto& [name, n] : folderCounts) {  // map order = byte order
    if (std::find(saved.begin(), saved.end(), name) == saved.end()) page.folderItems.push_back({name, n});
  }
  for (const auto& row : inspirationCategories()) {
    if (auto it = categoryCounts.find(row.name); it != categoryCounts.end()) page.categories.push_back({row.name, it->second});
  }
  if (auto it = categoryCounts.find(kOtherCategory); it != categoryCounts.end()) {
    page.categories.push_back({kOtherCategory, it->second});
  }
  page.tags = snap->tags(folder);
  return page;
}

// Writes the answer directly into one string. extra is inserted unescaped just before the closing
// brace, so it must be empty or begin with a comma and hold valid JSON members.
std::string ListPageJSON(const ListPage& page, std::string_view extra) {
  std::string out;
  out.reserve(512 + page.items.size() * 1024);
  out.append("{\"ok\":true,\"items\":[");
  for (size_t i = 0; i < page.items.size(); ++i) {
    if (i) out.push_back(',');
    AppendJSON(out, page.items[i]);
  }
  out.append("],\"totalCount\":" + std::to_string(page.totalCount));
  out.append(",\"favoriteCount\":" + std::to_string(page.favoriteCount));
  out.append(",\"ungroupedCount\":" + std::to_string(page.ungroupedCount));
  auto counts = [&](const char* key, const char* nameKey, const std::vector<NameCount>& v, bool nullWhenEmpty) {
    out.append(",\"");
    out.append(key);
    out.append("\":");
    // Empty tags are written as null, while empty folder and category lists are written as [].
    if (v.empty() && nullWhenEmpty) {
      out.append("null");
      return;
    }
    out.push_back('[');
    for (size_t i = 0; i < v.size(); ++i) {
      if (i) out.push_back(',');
      out.append("{\"");
      out.append(nameKey);
      out.append("\":");
      base::AppendJSONString(out, v[i].name);
      out.append(",\"count\":" + std::to_string(v[i].count) + "}");
    }
    out.push_back(']');
  };
  counts("folderItems", "name", page.folderItems, false);
  counts("categories", "category", page.categories, false);
  out.append(",\"folders\":[");
  for (size_t i = 0; i < page.folderItems.size(); ++i) {
    if (i) out.push_back(',');
    base::AppendJSONString(out, page.folderItems[i].name);
  }
  out.push_back(']');
  counts("tags", "tag", page.tags, true);
  out.append(extra);
  out.append("}\n");
  return out;
}

// ---- shared helpers ----

void Library::emit(const std::string& type, const Json& data) const {
  if (env_.emit) env_.emit(type, data);
}

// True needs a site client as well as a positive answer from the hook, so code that has checked
// this may use env_.site without testing it for null.
bool Library::signedIn() const { return env_.site && env_.signedIn && env_.signedIn(); }

// The environment's own fetcher takes over completely when set, and imageClient_ then plays no
// part. Otherwise the page address goes along as the referer.
base::Result<std::string> Library::fetchImage(const base::Context& ctx, const std::string& url,
                                              const std::string& referer) {
  if (env_.fetchImage) return env_.fetchImage(ctx, url, referer);
  return works::fetchRemoteImageBytes(ctx, url, {referer}, imageClient_);
}

void Library::report(const std::string& route, const std::string& url, const std::string& message) const {
  if (!env_.reportError) return;
  telemetry::ErrorReport r;
  r.Category = "clip_image_fail";
  r.Severity = "warn";
  r.Source = "backend";
  r.Route = route;
  r.Domain = telemetry::SanitizeDomain(url);
  r.Message = message;
  env_.reportError(r);
}

void Library::autoShare(bool skip, int64_t price, const Item& item) const {
  if (env_.maybeScheduleAutoShare) env_.maybeScheduleAutoShare(skip, price, item);
}

// The count goes up before the task is launched, so a waitIdle that starts right after this
// returns cannot miss it.
void Library::startTask(std::function<void()> fn) {
  {
    std::lock_guard<std::mutex> l(tasksMu_);
    ++tasks_;
  }
  base::Go([this, fn = std::move(fn)] {
    fn();
    // The count is lowered and the waiters are notified under the lock. A waiting destructor
    // cannot get past its wait until this guard is released, so the condition variable still
    // exists during the notify.
    std::lock_guard<std::mutex> l(tasksMu_);
    if (--tasks_ == 0) tasksCv_.notify_all();
  });
}

void Library::waitIdle() {
  std::unique_lock<std::mutex> l(tasksMu_);
  tasksCv_.wait(l, [this] { return tasks_ == 0; });
}

// ---- create ----

base::Result<std::string> decodePictureDataURL(std::string_view text) {
  // Everything after the first comma is decoded as base64: "data:image/png;base64,AAAA" gives
  // three zero bytes. The part before the comma is not examined here; create() has already
  // required the "data:image/" start.
  if (text.substr(0, 5) != "data:") return base::Fail(base::Error("不是有效的 data URL"));
  size_t comma = text.find(',');
  if (comma == std::string_view::npos) return base::Fail(base::Error("data URL 缺少编码内容"));
  std::string out;
  if (!base::Base64Decode(text.substr(comma + 1), &out)) return base::Fail(base::Error("illegal base64 data"));
  return out;
}

// Gives back the path that the environment's hook resolved from ref, and no copy of the file is
// made. Without a hook local pictures are refused. The content decides, not the file name: it must
// be decodable, or be recognised as AVIF or HEIC by the second sniff.
base::Result<std::string> Library::checkedLocalPicture(const std::string& ref) {
  if (!env_.localPicture) return base::Fail(base::InvalidArgument("不支持读取本地图片"));
  std::string path = VTRY(env_.localPicture(ref));
  // Only pictures: the file's first bytes must be a known image signature, and its size is capped.
  auto data = base::ReadFileLimited(path, size_t(kMaxLocalPictureBytes));
  if (!data) return base::Fail(base::InvalidArgument("无法读取本地图片（不存在或超过 40 MiB）"));
  if (media::SniffDecodable(*data).empty() && works::sniffImageExt(*data) != ".avif" && works::sniffImageExt(*data) != ".heic") {
    return base::Fail(base::InvalidArgument("本地文件不是支持的图片格式"));
  }
  return path;
}

base::Result<SavedItem> Library::create(const base::Context& ctx, CreateRequest req) {
  std::optional<std::string> link;
  // A bare link in the raw text counts only if the prompt is blank or repeats it; a link in the
  // prompt only if the raw text is blank; the source link only if there is no text and no picture
  // either. In all other cases the user has supplied content, and it is not replaced by that of a
  // page.
  if (auto u = isBareURL(req.rawText); u && (blank(req.prompt) || trim(req.prompt) == trim(req.rawText))) link = u;
  else if (auto u2 = isBareURL(req.prompt); u2 && blank(req.rawText)) link = u2;
  else if (blank(req.rawText) && blank(req.prompt) && blank(req.imageDataUrl) && blank(req.imagePath)) {
    if (auto u3 = isBareURL(req.sourceUrl)) link = u3;
  }
  // A link the guard will not fetch (a local or private address) is kept as a plain link, unread.
  std::string linkWarning;
  std::optional<ExtractedInspiration> read;
  if (link) {
    auto got = reader_.extractInspirationFromURL(ctx, *link);
    if (!got && isRefusedAddress(got.error())) {
      linkWarning = "出于安全限制，没有读取本机或局域网地址的内容，已按链接保存";
      req.rawText = *link;
      req.sourceUrl = *link;
      req.autoOrganize = false;  // there is nothing read to organise
    } else if (!got) {
      // Other read errors end the call before anything has been stored.
      return base::Fail(got.error());
    } else {
      read = std::move(*got);
    }
  }
  if (read) {
    ExtractedInspiration& ex = *read;
    if (blank(ex.text) && ex.images.empty()) {
      std::string w = trim(ex.warning);
      return base::Fail(base::InvalidArgument(
          w.empty() ? "未能从该链接抓取到正文或配图，请改用「Chrome 灵感捕手」剪藏或手动粘贴内容" : w));
    }
    // The page's text replaces the link in both fields, whereas title, author and picture address
    // only fill blanks, so what the user typed there is kept.
    req.rawText = req.prompt = ex.text;
    req.sourceUrl = blank(ex.sourceUrl) ? *link : ex.sourceUrl;
    if (blank(req.sourceAuthor)) req.sourceAuthor = ex.author;
    if (blank(req.title)) req.title = ex.title;
    if (!ex.platform.empty()) req.source = ex.platform;
    if (blank(req.imageUrl) && !ex.images.empty()) req.imageUrl = ex.images.front();
  }
  if (blank(req.sourceUrl)) req.sourceUrl = extractFirstNetworkURL({req.rawText, req.prompt, req.notes});

  // Made ahead of the save because the picture bytes are stored under the item's id.
  std::string id = base::NewID("insp");
  std::string imagePath, warning = linkWarning;
  // The first picture given wins: local file, then data URL, then remote address. A bad local file
  // or data URL ends the call, whereas a failed download only leaves a warning, since the record
  // still keeps the remote address.
  if (!blank(req.imagePath)) {
    imagePath = VTRY(checkedLocalPicture(trim(req.imagePath)));
  } else if (std::string du = trim(req.imageDataUrl); du.rfind("data:image/", 0) == 0) {
    auto bytes = decodePictureDataURL(du);
    if (!bytes) return base::Fail(base::InvalidArgument("图片格式无效：" + bytes.error().message()));
    imagePath = VTRY(store_.saveInspirationImageBytes(id, *bytes));
  } else if (std::string iu = trim(req.imageUrl); iu.rfind("http", 0) == 0) {
    auto bytes = fetchImage(ctx, iu, trim(req.sourceUrl));
    if (bytes) {
      if (auto p = store_.saveInspirationImageBytes(id, *bytes)) imagePath = *p;
    } else {
      report("POST /api/inspirations", iu, bytes.error().message());
      warning = "远端图片下载到本地失败，已保留原图链接（可在详情页点击重新拉取）";
    }
  }
  // Tested after the link and picture steps, as either may have supplied the content. A remote
  // address alone is enough, even if its download failed.
  if (imagePath.empty() && blank(req.imageUrl) && blank(req.prompt) && blank(req.rawText)) {
    return base::Fail(base::InvalidArgument("请至少提供图片或提示词内容"));
  }
  std::string folder = trim(req.folder);
  if (folder == kUngroupedKey) folder.clear();
  if (!folder.empty()) {
    if (auto c = cleanInspirationFolderName(folder)) {
      folder = *c;
      store_.ensureInspirationFolder(folder);
    }
  }
  Json refSpecs = req.refSpecs;
  if ((refSpecs.is_null() || (refSpecs.is_array() && refSpecs.empty())) && !blank(req.runId)) {
    if (auto run = env_.db->GetRun(trim(req.runId))) {
      Json a = Json::array();
      for (const auto& r : works::extractRunRefMeta(*run)) a.push_back(r.ToJson());
      if (!a.empty()) refSpecs = std::move(a);
    }
  }
  Data d;
  d.title = trim(req.title);
  d.imageUrl = trim(req.imageUrl);
  d.promptZh = trim(req.promptZh);
  d.rawText = trim(req.rawText);
  d.notes = trim(req.notes);
  d.sourceUrl = trim(req.sourceUrl);
  d.sourceAuthor = trim(req.sourceAuthor);
  d.runId = trim(req.runId);
  d.workId = trim(req.workId);
  d.suggestedStyle = trim(req.suggestedStyle);
  // A blank prompt takes the raw text, so an item created from text alone still has a prompt.
  d.prompt = trim(blank(req.prompt) ? req.rawText : req.prompt);
  d.imagePath = imagePath;
  d.tags = normalizeInspirationTags(req.tags);
  d.source = blank(req.source) ? "import" : trim(req.source);
  d.slots = req.slots;
  d.recipe = req.recipe;
  d.refSpecs = refSpecs;
  d.folder = folder;
  // Saved before the collection, organising and folder steps, so a failure in one of those cannot
  // lose the item.
  Item item = VTRY(store_.saveInspiration(id, std::move(d)));

  if (req.syncCollection && !item.data.workId.empty() && signedIn()) {
    Json body{{"bucket", "works"}, {"targetId", item.data.workId}, {"action", "set"}};
    (void)env_.site->Send(ctx, "POST", "/api/collections/toggle", &body);
  }
  bool organised = false;
  std::string organizeError;
  if (req.autoOrganize && (!blank(item.data.rawText) || !blank(item.data.prompt))) {
    // A failed organise does not fail the create: its message is returned beside the item, which
    // stays as saved.
    if (auto o = organizeInspirationItem(ctx, item)) {
      item = *o;
      organised = true;
    } else {
      organizeError = netutil::UserErrorText(o.error());
    }
  }
  // An organised item is left alone, as is one that already has a folder. The event and the
  // sharing call come after this, so they see the final item.
  if (!organised && blank(item.data.folder)) item = autoAssignInspirationFolder(ctx, item);
  emit("inspirations", Json{{"updated", true}, {"id", item.id}});
  autoShare(req.autoShareSkip, req.autoSharePrice, item);
  return SavedItem{item, warning, std::nullopt, "", false, std::move(organizeError)};
}

// ---- patch, delete ----

base::Result<SavedItem> Library::patch(const base::Context& ctx, std::string_view rawId, const PatchRequest& req) {
  // A field missing from the request keeps its value, while one that is present but empty clears
  // it. Every change is made on a copy and stored in one save, so a bad folder name returns with
  // the record untouched.
  std::string id = trim(rawId);
  Item cur = VTRY(store_.readInspiration(id));
  Data d = cur.data;
  if (req.title) d.title = trim(*req.title);
  if (req.prompt) d.prompt = trim(*req.prompt);
  if (req.promptZh) d.promptZh = trim(*req.promptZh);
  if (req.notes) d.notes = trim(*req.notes);
  if (req.suggestedStyle) d.suggestedStyle = trim(*req.suggestedStyle);
  if (req.sourceUrl) d.sourceUrl = trim(*req.sourceUrl);
  if (req.folder) {
    d.folder = VTRY(folderArg(*req.folder));
    if (!d.folder.empty()) store_.ensureInspirationFolder(d.folder);
  }
  if (req.tags) d.tags = normalizeInspirationTags(*req.tags);
  if (req.slots) d.slots = *req.slots;
  if (req.recipe) d.recipe = *req.recipe;
  if (req.favorite) d.favorite = *req.favorite;
  if (req.liked) d.liked = *req.liked;
  SavedItem out;
  out.item = VTRY(store_.saveInspiration(cur.id, std::move(d)));
  // Favourite and liked are left out: a patch with only favorite set gives socialOnly = true and
  // does not touch the published copy, while favorite together with title counts as content.
  bool content = req.title || req.prompt || req.promptZh || req.notes || req.tags || req.slots || req.suggestedStyle ||
                 req.sourceUrl || req.recipe || req.folder;
  out.socialOnly = !content;
  emit("inspirations", Json{{"updated", true}, {"id", out.item.id}, {"socialOnly", out.socialOnly}});
  if (content && !out.item.data.publishedId.empty() && signedIn() && env_.syncPublished) {
    // The local save is already done, so a slow or failing sync is given at most 12 seconds and
    // ends up in the result's fields, not as an error of the patch.
    auto [c, cancel] = base::WithTimeout(ctx, std::chrono::seconds(12));
    auto r = env_.syncPublished(c, out.item);
    cancel();
    if (!r) {
      out.cloudSynced = false;
      out.cloudSyncError = r.error().message();
    } else if (*r) {
      out.cloudSynced = true;
    }
  }
  return out;
}

base::Status Library::remove(std::string_view rawId) {
  std::string id = trim(rawId);
  // The picture's path is taken from the record, so the record has to be read before it is
  // deleted.
  if (auto it = store_.readInspiration(id)) store_.cleanupInspirationLocalImage(it->data.imagePath);
  VTRY(store_.deleteInspiration(id));
  if (env_.removeAutoShareByTarget) env_.removeAutoShareByTarget(id);
  emit("inspirations", Json{{"updated", true}, {"deleted", id}});
  return {};
}

// Blank and repeated ids are skipped, and an item that cannot be deleted does not stop the rest.
// The result counts actual deletions: "a", " a " and "" make one attempt, so at most 1.
base::Result<int64_t> Library::batchDelete(const std::vector<std::string>& ids) {
  if (ids.empty()) return base::Fail(base::InvalidArgument("请先选择要删除的灵感"));
  std::set<std::string> seen;
  int64_t n = 0;
  for (const auto& raw : ids) {
    std::string id = trim(raw);
    if (id.empty() || !seen.insert(id).second) continue;
    if (auto it = store_.readInspiration(id)) store_.cleanupInspirationLocalImage(it->data.imagePath);
    if (store_.deleteInspiration(id)) {
      ++n;
      // A deleted item must not stay queued for sharing, as with the single delete.
      if (env_.removeAutoShareByTarget) env_.removeAutoShareByTarget(id);
    }
  }
  emit("inspirations", Json{{"updated", true}, {"batchDeleted", n}});
  return n;
}

// ---- folders ----

base::Result<std::vector<std::string>> Library::folderCreate(std::string_view name, std::string* clean) {
  std::string c = VTRY(cleanInspirationFolderName(name));
  // The duplicate test runs inside the update, on the same list the name is added to; a test made
  // beforehand could be out of date by the time of the change.
  auto saved = VTRY(store_.updateInspirationFolders([&](std::vector<std::string>& list) -> base::Status {
    if (std::find(list.begin(), list.end(), c) != list.end()) {
      return base::Fail(base::InvalidArgument("分组「" + c + "」已存在"));
    }
    list.push_back(c);
    return base::Ok();
  }));
  if (clean) *clean = c;
  emit("inspirations", Json{{"updated", true}, {"folders", true}});
  return saved;
}

base::Result<Library::Renamed> Library::folderRename(std::string_view rawOld, std::string_view rawNew) {
  std::string oldName = trim(rawOld);
  if (oldName.empty()) return base::Fail(base::InvalidArgument("缺少原分组名称"));
  std::string newName = VTRY(cleanInspirationFolderName(rawNew));
  Renamed out;
  out.oldName = oldName;
  out.newName = newName;
  out.folders = VTRY(store_.updateInspirationFolders([&](std::vector<std::string>& list) -> base::Status {
    // Renaming a folder to its own name is allowed, so the clash test is skipped for it. A folder
    // known only from items is not in the list, and its new name is then appended.
    if (oldName != newName && std::find(list.begin(), list.end(), newName) != list.end()) {
      return base::Fail(base::InvalidArgument("分组「" + newName + "」已存在"));
    }
    auto at = std::find(list.begin(), list.end(), oldName);
    if (at != list.end()) *at = newName;
    else list.push_back(newName);
    return base::Ok();
  }));
  // The folder list is changed first and the items are then saved one at a time. updatedCount
  // holds only those whose save succeeded, so it can be lower than the number of items in the
  // folder.
  auto items = VTRY(store_.listInspirations());
  for (auto& it : items) {
    if (trim(it.data.folder) != oldName) continue;
    it.data.folder = newName;
    if (store_.saveInspiration(it.id, it.data)) out.updatedCount++;
  }
  emit("inspirations", Json{{"updated", true}, {"folders", true}});
  return out;
}

// Items outlive their folder: they are moved to ungrouped, and movedToUngrouped counts the
// successful saves. A name that is not in the saved list is no error, as items may still carry it.
base::Result<Library::Deleted> Library::folderDelete(std::string_view rawName) {
  std::string name = trim(rawName);
  if (name.empty()) return base::Fail(base::InvalidArgument("缺少要删除的分组名称"));
  Deleted out;
  out.name = name;
  out.folders = VTRY(store_.updateInspirationFolders([&](std::vector<std::string>& list) {
    list.erase(std::remove(list.begin(), list.end(), name), list.end());
    return base::Ok();
  }));
  auto items = VTRY(store_.listInspirations());
  for (auto& it : items) {
    if (trim(it.data.folder) != name) continue;
    it.data.folder.clear();
    if (store_.saveInspiration(it.id, it.data)) out.movedToUngrouped++;
  }
  emit("inspirations", Json{{"updated", true}, {"folders", true}});
  return out;
}

base::Result<std::pair<std::string, int64_t>> Library::batchFolder(const std::vector<std::string>& ids,
                                                                  std::string_view rawFolder) {
  if (ids.empty()) return base::Fail(base::InvalidArgument("请先选择至少一条灵感"));
  std::string folder = VTRY(folderArg(rawFolder));
  if (!folder.empty()) store_.ensureInspirationFolder(folder);
  // How often each id was given: a repeated id is moved again (to the same folder) and counted
  // each time.
  std::unordered_map<std::string_view, int64_t> wanted;
  // A cheap first test: the scan compares hashes and looks at an id's text only on a hit, which
  // also weeds out different ids with equal hashes.
  std::unordered_set<size_t> hashes;
  for (const auto& raw : ids) {
    std::string_view id = base::TrimSpace(raw);
    if (id.empty()) continue;
    ++wanted[id];
    hashes.insert(std::hash<std::string_view>()(id));
  }
  // Shared by every successful way out, so the event is sent even when no item matched and the
  // count is 0.
  auto done = [&](int64_t n) {
    emit("inspirations", Json{{"updated", true}, {"folders", true}});
    return std::make_pair(folder, n);
  };
  // The items come from the decoded snapshot instead of being read and decoded one by one; each is
  // stored only if nothing wrote it since the snapshot saw it, else the snapshot catches up and the
  // move is tried again.
  for (int attempt = 0; attempt < 3; ++attempt) {
    // Taken anew on each attempt: after a clash it includes the write that got in the way.
    auto snap = snapshot();
    if (!snap) break;
    std::vector<size_t> at;
    for (size_t i = 0; i < snap->idHashes.size(); ++i) {
      if (hashes.count(snap->idHashes[i]) && wanted.count(snap->entries[i]->get(Entry::kId))) at.push_back(i);
    }
    if (at.empty()) return done(0);
    // These views and the records point into the snapshot's entries; snap keeps them alive to the
    // end of the attempt.
    std::vector<std::string_view> movedIds, seen;
    std::vector<DataView> records;
    for (size_t i : at) {
      const Entry& e = *snap->entries[i];
      movedIds.push_back(e.get(Entry::kId));
      seen.push_back(e.get(Entry::kUpdatedAt));
      records.push_back(viewOf(e, folder));
    }
    std::vector<std::shared_ptr<const Entry>> fresh;
    base::Result<uint64_t> version;
    // One record lacking the defaults sends the whole batch down the slower path, so that it is
    // still stored by a single call.
    if (std::all_of(records.begin(), records.end(), Store::hasSaveDefaults)) {
      // The usual case: the documents are written straight from the snapshot's texts.
      std::string updatedAt;
      version = store_.saveViewsIfUnchanged(movedIds, records, seen, &updatedAt);
      if (version) {
        for (size_t i : at) fresh.push_back(movedEntry(*snap->entries[i], folder, updatedAt));
      }
    } else {
      // Some record was stored without what a save fills in: through the record, as any save.
      std::vector<Item> moved;
      // The items keep the updatedAt of the snapshot, with only the folder changed, before they go
      // to the conditional save.
      for (size_t i : at) {
        moved.push_back(snap->entries[i]->item());
        moved.back().data.folder = folder;
      }
      version = store_.saveInspirationsIfUnchanged(moved);
      if (version) {
        for (const auto& it : moved) fresh.push_back(entryOf(it));
      }
    }
    if (!version) {
      // Only a clash with another write is worth a new attempt; any other error is returned at
      // once.
      if (store::IsChanged(version.error())) continue;
      return base::Fail(version.error());
    }
    // Spares the next read from decoding the moved items again. If adopted gives null nothing is
    // installed, and snapshot() catches up from the store.
    install(adopted(*env_.db, *snap, at, std::move(fresh), *version));
    int64_t n = 0;
    // Adds up how often each moved id was asked for: with a, a, b and an unknown c, two records
    // are written and the result is 3.
    for (std::string_view id : movedIds) n += wanted[id];
    return done(n);
  }
  // Still clashing with other writes: read each item as it is now and store them together.
  std::vector<Item> moved;
  int64_t n = 0;
  // This save does not test for changes in between, so it cannot clash as the attempts above did.
  // Reading right before it keeps the time short in which another write could be overwritten. Ids
  // that cannot be read are left out of the count.
  for (const auto& [id, times] : wanted) {
    auto it = store_.readInspiration(id);
    if (!it) continue;
    it->data.folder = folder;
    moved.push_back(std::move(*it));
    n += times;
  }
  VTRY(store_.saveInspirations(moved));
  return done(n);
}

base::Result<Item> Library::refetchImage(const base::Context& ctx, std::string_view rawId) {
  Item it = VTRY(store_.readInspiration(trim(rawId)));
  std::string address = trim(it.data.imageUrl);
  std::string source = trim(it.data.sourceUrl);
  // The stored picture address is preferred. Only when it is blank is the source page read again
  // and its first picture taken.
  if (address.empty() && source.rfind("http", 0) == 0) {
    if (auto ex = reader_.extractInspirationFromURL(ctx, source); ex && !ex->images.empty()) address = trim(ex->images.front());
  }
  if (address.empty()) return base::Fail(base::InvalidArgument("该灵感没有可重新拉取的图片地址"));
  auto bytes = fetchImage(ctx, address, source);
  if (!bytes) return base::Fail(base::InvalidArgument("重新拉取图片失败：" + bytes.error().message()));
  std::string path = VTRY(store_.saveInspirationImageBytes(it.id, *bytes));
  it.data.imagePath = path;
  // Stores the address along with the path, so that one found on the page is used directly next
  // time. Failures up to here return before the record is saved.
  it.data.imageUrl = address;
  Item saved = VTRY(store_.saveInspiration(it.id, it.data));
  emit("inspirations", Json{{"updated", true}, {"id", saved.id}});
  return saved;
}

}  // namespace velmora::inspirations
