/*
 * Gathers galleries from the resource pack, from JSON files in folders and from run-time
 * registrations, and answers lists, item lookups and picture lookups over them. These queries all
 * go through snapshot, which merges the sources by id: the first source to bring an id sets the
 * header, later ones only add items. Parsed files, folder listings and registrations are shared
 * state guarded by mu_, and files are read and parsed without holding it. OnChange is called only
 * after mu_ has been released.
 */
#include "galleries/registry.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <set>
#include <unordered_set>

#include "base/files.h"
#include "base/strings.h"
#include "fmt/format.h"
#include "galleries/builtin.h"
#include "galleries/remote.h"
#include "store/util.h"

namespace velmora::galleries {

namespace fs = std::filesystem;

namespace {

// Register refuses these ids. A gallery file that uses one is not refused here; it goes through
// the usual merge in snapshot.
const std::set<std::string, std::less<>>& reservedIDs() {
  static const std::set<std::string, std::less<>> ids = {"styles", "layouts", "colors", "tones",
                                                         "characters", "props", "scenes", "assets"};
  return ids;
}

base::Error invalid(std::string msg) { return base::Error(std::move(msg), base::ErrorKind::kInvalidArgument); }

// stat follows links, so a link counts by what it points to. The empty path is ruled out before
// the call.
bool isFile(const std::string& p) {
  struct stat st {};
  return !p.empty() && ::stat(p.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// Callers pass the resolved local paths, not the names from the record, so a relative name that
// led to no file does not count as a picture.
bool hasPicture(const std::string& localImage, const std::string& remoteImage, const std::string& localThumb,
                const std::string& remoteThumb) {
  return !localImage.empty() || !remoteImage.empty() || !localThumb.empty() || !remoteThumb.empty();
}

// Adds e to the merged list: new ids are appended, known ones merged in place.
void addEntry(std::vector<GalleryEntry>& out, std::map<std::string, size_t>& index, GalleryEntry e) {
  auto it = index.find(e.meta.ID);
  if (it == index.end()) {
    // The size before the push is the position the new entry is about to take.
    index.emplace(e.meta.ID, out.size());
    out.push_back(std::move(e));
  } else {
    // The merged entry stays in its old slot, so the list order follows the first appearance of
    // each id.
    out[it->second] = mergeEntries(out[it->second], e);
  }
}

// The first item of the gallery whose id equals id (trimmed) without regard to case.
const Item* findItem(const GalleryEntry& e, std::string_view idIn) {
  if (!e.items) return nullptr;
  return FindItemFold(*e.items, e.index.get(), base::TrimSpace(idIn));
}

}  // namespace

// Turns a raw record into the form the registry keeps: defaults filled in, paths resolved,
// addresses and search text computed. The id must already be normalised, since it goes unchanged
// into the header, the items and their addresses.
GalleryEntry buildEntry(const std::string& id, bool builtin, const Registration& reg) {
  GalleryEntry e;
  Meta& m = e.meta;
  m.ID = id;
  m.Version = std::string(base::TrimSpace(reg.Version));
  m.Name = base::FirstNonBlankTrimmed({reg.Name, id});
  m.NameEn = reg.NameEn;
  m.Description = reg.Description;
  m.Icon = reg.Icon;
  m.Author = std::string(base::TrimSpace(reg.Author));
  m.Source = base::FirstNonBlankTrimmed({reg.Source, "official"});
  // A record with an owner and no source shows where it came from: owner "abc" gives "plugin:abc"
  // instead of the default "official".
  if (!reg.Owner.empty() && reg.Source.empty()) m.Source = "plugin:" + reg.Owner;
  m.PromptRole = base::FirstNonBlankTrimmed({reg.PromptRole, "custom"});
  m.SupportsRefImage = reg.SupportsRefImage.value_or(true);
  m.Builtin = builtin;
  m.LocalOnly = reg.LocalOnly;
  m.MultiVariant = reg.MultiVariant;
  m.UpstreamURL = reg.UpstreamURL;
  m.Mirror = reg.Mirror;
  m.License = reg.License;

  std::vector<Item> items;
  items.reserve(reg.Items.size());
  for (const auto& src : reg.Items) {
    std::string itemID(base::TrimSpace(src.ID));
    // Items with a blank id cannot be addressed and are dropped; Count is taken from the kept
    // list, so it leaves them out too.
    if (itemID.empty()) continue;
    Item it = src;
    it.ID = itemID;
    it.Kind = id;
    // Each item carries its own root because a merged gallery can hold items from several folders,
    // and ResolveImageTarget resolves names by the item alone.
    it.ImageRoot = reg.ImageRoot;
    if (it.Name.empty()) it.Name = base::FirstNonBlankTrimmed({it.NameEn, it.ID});
    if (it.Source.empty()) it.Source = m.Source;
    // A path the source has already filled in is kept; only an empty one is worked out from the
    // picture name and the root.
    if (it.ImagePath.empty() && !it.Image.empty()) it.ImagePath = resolveSafeImage(reg.ImageRoot, it.Image);
    if (it.ThumbPath.empty() && !it.Thumb.empty()) it.ThumbPath = resolveSafeImage(reg.ImageRoot, it.Thumb);
    if (!src.Variants.empty()) {
      // One item with views is enough to mark the whole gallery, even when the record itself says
      // otherwise.
      m.MultiVariant = true;
      std::vector<Variant> views;
      for (const auto& vs : src.Variants) {
        std::string key(base::TrimSpace(vs.Key));
        if (key.empty()) continue;
        Variant v = vs;
        v.Key = key;
        if (v.Label.empty()) v.Label = base::FirstNonBlankTrimmed({v.LabelEn, v.Key});
        if (v.ImagePath.empty() && !v.Image.empty()) v.ImagePath = resolveSafeImage(reg.ImageRoot, v.Image);
        if (v.ThumbPath.empty() && !v.Thumb.empty()) v.ThumbPath = resolveSafeImage(reg.ImageRoot, v.Thumb);
        // Addresses are generated only for a view with a picture behind them; a view without one
        // is still kept in the list.
        if (hasPicture(v.ImagePath, v.RemoteImage, v.ThumbPath, v.RemoteThumb)) {
          v.ImageURL = itemVariantImageURL(id, it.ID, v.Key, false);
          v.ThumbURL = itemVariantImageURL(id, it.ID, v.Key, true);
        }
        views.push_back(std::move(v));
      }
      it.Variants = std::move(views);
      // The item borrows from its first view only what it lacks. ResolveImageTarget also falls
      // back to the first view when no key is given, so both lead to the same view.
      if (!it.Variants.empty()) {
        const Variant& first = it.Variants.front();
        if (it.ImageURL.empty()) it.ImageURL = first.ImageURL;
        if (it.ThumbURL.empty()) it.ThumbURL = first.ThumbURL;
        if (it.ImagePath.empty()) it.ImagePath = first.ImagePath;
      }
    } else if (hasPicture(it.ImagePath, it.RemoteImage, it.ThumbPath, it.RemoteThumb)) {
      it.ImageURL = ItemImageURL(id, it.ID);
      // Without a thumbnail of its own the item uses its full picture address for both sizes; with
      // one, the address gets "?size=thumb".
      it.ThumbURL = (!it.Thumb.empty() || !it.RemoteThumb.empty()) ? itemVariantImageURL(id, it.ID, "", true)
                                                                   : it.ImageURL;
    }
    // Computed last, when the defaults are in place, so the search text reflects the finished item
    // rather than the raw record.
    it.SearchKey = searchKeyOf(it);
    items.push_back(std::move(it));
  }
  m.Count = static_cast<int64_t>(items.size());
  m.Categories = ComputeCategories(items);
  for (const auto& [name, addr] : reg.ImageMirrors) {
    // Names are lower-cased, so "GitHub" and "github" share one slot. The source map is walked in
    // byte order, upper case first, so of these two the address under "github" stays.
    std::string n = base::ToLower(base::TrimSpace(name));
    std::string a(base::TrimSpace(addr));
    if (!n.empty() && !a.empty()) e.imageMirrors[n] = a;
  }
  e.owner = reg.Owner;
  e.items = std::make_shared<const std::vector<Item>>(std::move(items));
  // Built from the stored list, since the local vector has been moved from by now.
  e.index = BuildItemIndex(*e.items);  // files and registrations are kept, so their lookups are many
  return e;
}

// Keeps the header, owner and mirrors of the existing entry and appends only those incoming items
// whose id is new without regard to case. Items A, B merged with b, C give A, B, C and a Count of
// 3. The counts are recomputed because both lists contribute.
GalleryEntry mergeEntries(const GalleryEntry& existing, const GalleryEntry& incoming) {
  GalleryEntry out;
  out.meta = existing.meta;
  out.owner = existing.owner;
  out.imageMirrors = existing.imageMirrors;
  std::vector<Item> items;
  std::unordered_set<std::string> seen;
  if (existing.items) {
    items = *existing.items;
    for (const auto& it : items) seen.insert(base::ToLower(it.ID));
  }
  if (incoming.items) {
    for (const auto& it : *incoming.items) {
      if (seen.insert(base::ToLower(it.ID)).second) items.push_back(it);
    }
  }
  out.meta.Count = static_cast<int64_t>(items.size());
  out.meta.Categories = ComputeCategories(items);
  out.items = std::make_shared<const std::vector<Item>>(std::move(items));
  // The index stays null: the one in existing knows nothing of the appended items. FindItemFold
  // then compares ids one by one.
  return out;
}

// Validates the id, builds the entry and only then takes the lock, so resolving picture paths does
// not hold up readers. Registering an id again replaces its entry.
base::Status Registry::Register(Registration reg) {
  auto id = NormalizeID(reg.ID);
  if (!id) {
    return base::Fail(invalid(fmt::format("画廊标识 {} 无效（仅允许小写字母、数字、短横线、下划线）", store::goQuote(reg.ID))));
  }
  if (reservedIDs().count(*id)) {
    return base::Fail(invalid(fmt::format("画廊标识 {} 为系统内置画廊，不能覆盖", store::goQuote(*id))));
  }
  GalleryEntry e = buildEntry(*id, false, reg);
  {
    std::unique_lock<std::shared_mutex> l(mu_);
    // An id joins order_ only the first time, so a replaced gallery keeps its place and no id is
    // listed twice.
    if (!dynamic_.count(*id)) order_.push_back(*id);
    dynamic_[*id] = std::move(e);
  }
  // Called outside the locked block: the mutex is not recursive, and a callback that asks the
  // registry for its galleries would otherwise lock it twice.
  if (OnChange) OnChange();
  return base::Ok();
}

// An empty owner removes the gallery whoever registered it; any other value must equal the
// recorded owner. When the result is false nothing has changed and OnChange is not called.
bool Registry::Unregister(std::string_view idIn, std::string_view owner) {
  std::string id = base::ToLower(base::TrimSpace(idIn));
  {
    std::unique_lock<std::shared_mutex> l(mu_);
    auto it = dynamic_.find(id);
    if (it == dynamic_.end() || (!owner.empty() && it->second.owner != owner)) return false;
    dynamic_.erase(it);
    order_.erase(std::remove(order_.begin(), order_.end(), id), order_.end());
  }
  if (OnChange) OnChange();
  return true;
}

// An empty owner returns at once, because galleries registered without an owner store an empty one
// and would all match.
int Registry::UnregisterByOwner(std::string_view owner) {
  if (owner.empty()) return 0;
  int n = 0;
  {
    std::unique_lock<std::shared_mutex> l(mu_);
    std::vector<std::string> kept;
    for (const auto& id : order_) {
      auto it = dynamic_.find(id);
      if (it != dynamic_.end() && it->second.owner == owner) {
        dynamic_.erase(it);
        n++;
        continue;
      }
      kept.push_back(id);
    }
    order_ = std::move(kept);
  }
  // One notification covers the whole batch, and none is sent when nothing was removed.
  if (n > 0 && OnChange) OnChange();
  return n;
}

// Forces the next query to list and parse again. This matters for an edit that leaves a file's
// size and modification time as they were, which the caches cannot notice.
void Registry::InvalidateFileCache() {
  {
    std::unique_lock<std::shared_mutex> l(mu_);
    fileCache_.clear();
    dirCache_.clear();
  }
  if (OnChange) OnChange();
}

size_t Registry::cachedFiles() const {
  std::shared_lock<std::shared_mutex> l(mu_);
  return fileCache_.size();
}

// Counts files decoded successfully, not cache hits; a file whose id is refused afterwards is
// counted too.
size_t Registry::parses() const {
  std::shared_lock<std::shared_mutex> l(mu_);
  return parses_;
}

// Returns full paths in whatever order the file system gives them; loadDirGalleries sorts its
// result later. A path that is missing or not a folder yields an empty list, and a folder that
// cannot be opened is not cached.
std::vector<std::string> Registry::jsonFilePaths(const std::string& folder) const {
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return {};
  // Read before the listing is made: a change during the listing gives the folder a newer time
  // than the one stored, so the next call lists again. Seconds and nanoseconds join in one number,
  // so 1.5 s is 1500000000.
  const int64_t mod = int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  {
    std::shared_lock<std::shared_mutex> l(mu_);
    auto c = dirCache_.find(folder);
    // Compared for equality, so a folder whose time moved backwards, for instance after a restore,
    // is listed again as well.
    if (c != dirCache_.end() && c->second.modTime == mod) return c->second.paths;
  }
  std::vector<std::string> paths;
  std::error_code ec;
  fs::directory_iterator dir(folder, ec);
  if (ec) return paths;
  for (const auto& de : dir) {
    std::string name = de.path().filename().string();
    // The length test comes first because the subtraction would wrap around for names under five
    // characters. Case is ignored, so "A.JSON" counts.
    if (name.size() < 5 || base::AsciiLower(name.substr(name.size() - 5)) != ".json") continue;
    paths.push_back((fs::path(folder) / name).string());
  }
  // Adding, removing or renaming an entry moves the folder's modification time, but only at the
  // file system's clock granularity: a listing taken while that time is recent could miss a
  // change made within the same tick, so it is kept only once the time lies well behind.
  const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count();
  // A folder time in the future makes the difference negative, so such a listing is not kept
  // either.
  if (now - mod > kSettledDirNanos) {
    std::unique_lock<std::shared_mutex> l(mu_);
    dirCache_[folder] = CachedDir{mod, paths};
  }
  return paths;
}

// A file that cannot be read, parsed or decoded, or that has no valid id, is skipped and the rest
// still load; it is not cached, so the next call tries it again. The only filter limits the
// result, not the work: the id stands inside the file, so each file must be loaded or found in the
// cache first.
std::vector<GalleryEntry> Registry::loadDirGalleries(const std::string& folder, const std::string& imageRoot,
                                                     const std::string& defaultSource, std::string_view only) const {
  std::vector<GalleryEntry> out;
  for (const auto& path : jsonFilePaths(folder)) {
    std::string name = fs::path(path).filename().string();
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    int64_t mod = int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    int64_t size = st.st_size;
    {
      std::shared_lock<std::shared_mutex> l(mu_);
      auto c = fileCache_.find(path);
      if (c != fileCache_.end() && c->second.size == size && c->second.modTime == mod) {
        // Copying an entry is cheap: the item list and its index are shared pointers, and only the
        // header, owner and mirrors are duplicated.
        if (only.empty() || c->second.entry.meta.ID == only) out.push_back(c->second.entry);
        continue;
      }
    }
    // No lock is held from here until the entry is stored, so two callers may parse the same file
    // at once; the entry stored last stays.
    auto text = base::ReadFile(path);
    if (!text) continue;
    auto j = base::ParseJSON(*text);
    if (!j) continue;
    Registration reg;
    if (!base::DecodeJSON(*j, reg)) continue;
    {
      std::unique_lock<std::shared_mutex> l(mu_);
      parses_++;
    }
    if (reg.ID.empty()) {
      // The file name stands in for a missing id: "my-poses.json" gives "my-poses". Only the last
      // extension is cut, so "a.b.json" gives "a.b", which NormalizeID refuses for its dot.
      size_t dot = name.rfind('.');
      reg.ID = name.substr(0, dot);
    }
    auto id = NormalizeID(reg.ID);
    if (!id) continue;
    // Must happen before buildEntry, which would label a gallery without a source "official" even
    // in a personal folder.
    if (reg.Source.empty()) reg.Source = defaultSource;
    reg.ImageRoot = imageRoot;
    GalleryEntry e = buildEntry(*id, false, reg);
    {
      std::unique_lock<std::shared_mutex> l(mu_);
      // The time and size come from the stat made before the read, so a later change to either
      // makes the next call parse the file again.
      fileCache_[path] = CachedFile{mod, size, e};
    }
    if (only.empty() || e.meta.ID == only) out.push_back(std::move(e));
  }
  // Directory order varies between file systems; sorting by id gives the gallery list a steady
  // order.
  std::sort(out.begin(), out.end(), [](const GalleryEntry& a, const GalleryEntry& b) { return a.meta.ID < b.meta.ID; });
  return out;
}

// The order of the steps sets precedence: built-in galleries, the pack's files, the extra folders,
// then registrations. When an id turns up again, the later source adds only items the earlier one
// lacks. A non-empty only must already be lower-case, because ids are compared exactly.
std::vector<GalleryEntry> Registry::snapshot(const resources::Pack* pack, const Folders& extra,
                                             std::string_view only) const {
  std::vector<GalleryEntry> out;
  std::map<std::string, size_t> index;
  auto add = [&](GalleryEntry e) {
    if (!only.empty() && e.meta.ID != only) return;
    addEntry(out, index, std::move(e));
  };
  if (pack) {
    // Building the built-in galleries is skipped when the one wanted is not among them.
    bool builtinOnly = only.empty() || std::count(BuiltinIDs().begin(), BuiltinIDs().end(), std::string(only));
    if (builtinOnly) {
      for (auto& e : builtinEntries(*pack, only)) add(std::move(e));
    }
    std::string refDir = (fs::path(pack->Dir) / "references").string();
    if (auto rd = resources::detail::refDir(pack->Dir)) refDir = *rd;
    // The pack's gallery files resolve pictures in the pack's image root, whereas each extra
    // folder below serves as its own root.
    for (auto& e : loadDirGalleries((fs::path(refDir) / "galleries").string(), pack->ImageRoot, "official", only)) {
      add(std::move(e));
    }
  }
  for (const auto& folder : extra) {
    if (base::TrimSpace(folder).empty()) continue;
    for (auto& e : loadDirGalleries(folder, folder, "personal", only)) add(std::move(e));
  }
  // Locked only now: loadDirGalleries takes the same mutex itself, and a thread may not lock a
  // shared_mutex it already holds.
  std::shared_lock<std::shared_mutex> l(mu_);
  for (const auto& id : order_) {
    auto it = dynamic_.find(id);
    if (it != dynamic_.end()) add(it->second);
  }
  return out;
}

std::optional<GalleryEntry> Registry::findEntry(const resources::Pack* pack, std::string_view kind,
                                                const Folders& extra) const {
  std::string id = base::ToLower(base::TrimSpace(kind));
  if (id.empty()) return std::nullopt;
  auto snap = snapshot(pack, extra, id);
  if (snap.empty()) return std::nullopt;
  // Entries are merged by id, so a snapshot for one id holds a single entry at most.
  return std::move(snap.front());
}

std::vector<Meta> Registry::List(const resources::Pack* pack, const Folders& extra) const {
  std::vector<Meta> out;
  for (auto& e : snapshot(pack, extra)) out.push_back(std::move(e.meta));
  return out;
}

ItemsPage Registry::Items(const resources::Pack* pack, std::string_view kind, const Query& q,
                          const Folders& extra) const {
  ItemsPage page;
  auto e = findEntry(pack, kind, extra);
  if (!e) return page;
  auto [items, total] = FilterItems(*e->items, q.Q, q.Category, q.Source, q.Series, q.Limit, q.Offset);
  page.items = std::move(items);
  page.total = total;
  // Tells a known gallery with no matching items from an unknown one; both come back with an empty
  // page.
  page.found = true;
  return page;
}

std::optional<galleries::Item> Registry::Item(const resources::Pack* pack, std::string_view kind, std::string_view id,
                                              const Folders& extra) const {
  auto e = findEntry(pack, kind, extra);
  if (!e) return std::nullopt;
  const galleries::Item* it = findItem(*e, id);
  if (!it) return std::nullopt;
  // The pointer leads into a list that the local entry helps keep alive, so the caller gets a
  // copy. The search text is internal and is cleared from it.
  galleries::Item copy = *it;
  copy.SearchKey.clear();
  return copy;
}

// Answers only with a file that already exists; an item whose picture is still remote gives
// nullopt.
std::optional<std::string> Registry::ResolveImage(const resources::Pack* pack, std::string_view kind,
                                                  std::string_view id, const Folders& extra) const {
  auto t = ResolveImageTarget(pack, kind, id, "", false, extra);
  if (!t || t->LocalPath.empty()) return std::nullopt;
  return t->LocalPath;
}

// Works in three steps: choose the names and addresses for the wanted size, let a view replace
// them, then check the disk and expand the remote addresses. A missing size falls back to the
// other one.
std::optional<ImageTarget> Registry::ResolveImageTarget(const resources::Pack* pack, std::string_view kind,
                                                        std::string_view id, std::string_view keyIn, bool thumb,
                                                        const Folders& extra) const {
  auto e = findEntry(pack, kind, extra);
  if (!e) return std::nullopt;
  const galleries::Item* it = findItem(*e, id);
  if (!it) return std::nullopt;

  std::string rel, local, remote1, remote2;
  if (!thumb) {
    rel = it->Image;
    local = it->ImagePath;
    remote1 = it->RemoteImage;
    remote2 = it->RemoteThumb;
  } else {
    rel = it->Thumb.empty() ? it->Image : it->Thumb;
    local = it->ThumbPath.empty() ? it->ImagePath : it->ThumbPath;
    remote1 = it->RemoteThumb.empty() ? it->RemoteImage : it->RemoteThumb;
    // Without a remote thumbnail the full picture is already the first choice, so no second
    // address is needed.
    remote2 = it->RemoteThumb.empty() ? std::string() : it->RemoteImage;
  }
  if (!it->Variants.empty()) {
    std::string_view key = base::TrimSpace(keyIn);
    // The first view is the default, both for an empty key and for one that matches no view.
    const Variant* v = &it->Variants.front();
    if (!key.empty()) {
      for (const auto& cand : it->Variants) {
        if (base::EqualFold(cand.Key, key)) {
          v = &cand;
          break;
        }
      }
    }
    if (!thumb) {
      // The view's values replace the item's local path and remote addresses even when they are
      // empty; only rel keeps the item's own name as a last resort.
      rel = base::FirstNonBlankTrimmed({v->Image, v->Thumb, rel});
      local = base::FirstNonBlankTrimmed({v->ImagePath, v->ThumbPath});
      remote1 = base::FirstNonBlankTrimmed({v->RemoteImage, v->RemoteThumb});
      remote2 = v->RemoteThumb;
    } else {
      rel = base::FirstNonBlankTrimmed({v->Thumb, v->Image, rel});
      local = base::FirstNonBlankTrimmed({v->ThumbPath, v->ImagePath});
      remote1 = base::FirstNonBlankTrimmed({v->RemoteThumb, v->RemoteImage});
      remote2 = v->RemoteImage;
    }
  }
  ImageTarget t;
  // Checked again at each use: a file of the folder may have become a link since it was read.
  if (!local.empty() && isFile(local) && (it->ImageRoot.empty() || base::ResolveWithin(it->ImageRoot, local)))
    t.LocalPath = local;
  // Reached when no usable local file was found. The picture's name under the root is then where a
  // download belongs; if an earlier one already lies there, it becomes the local file.
  if (t.LocalPath.empty() && !it->ImageRoot.empty() && !rel.empty()) {
    t.CachePath = resolveSafeTarget(it->ImageRoot, rel);
    if (!t.CachePath.empty() && isFile(t.CachePath)) t.LocalPath = t.CachePath;
  }
  // All addresses from the preferred size come before those from the other. Relative ones that no
  // mirror completed are dropped, and a repeated address keeps its first place, so the order of
  // attempts is unchanged.
  for (const std::string* r : {&remote1, &remote2}) {
    for (const auto& u : expandRemoteWithMirrors(*r, e->meta.Mirror, e->imageMirrors, poseAtlasMirrors)) {
      std::string v(base::TrimSpace(u));
      if ((v.rfind("https://", 0) == 0 || v.rfind("http://", 0) == 0) &&
          std::find(t.RemoteURLs.begin(), t.RemoteURLs.end(), v) == t.RemoteURLs.end()) {
        t.RemoteURLs.push_back(v);
      }
    }
  }
  // A cache path alone is no answer: with no file and no address to fetch from, there is nothing
  // to serve.
  if (t.LocalPath.empty() && t.RemoteURLs.empty()) return std::nullopt;
  return t;
}

}  // namespace velmora::galleries
