#include "vault/warm_index.h"

#include <time.h>

#include <algorithm>
#include <filesystem>
#include <atomic>
#include <list>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "base/strings.h"
#include "vault/paths.h"
#include "vault/write.h"

namespace velmora::vault {

namespace {

// A note read within this of its last change may be written again without its stamp changing
// (file system clocks tick coarsely; FAT keeps two-second times), so it is read again next time.
std::atomic<int64_t> racyNanos{3'000'000'000};
// Vaults kept warm at once, and the note bytes they may hold together beyond the most recently
// used one; the least recently used vault is dropped first.
constexpr size_t kMaxWarmVaults = 8;
constexpr size_t kMaxWarmBytes = kIndexByteBudget;

int64_t nanos(const timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

int64_t nowNanos() {
  timespec t{};
  ::clock_gettime(CLOCK_REALTIME, &t);
  return nanos(t);
}

bool racy(const FileStamp& s, int64_t readAt) {
  return readAt - std::max(nanos(s.mtime), nanos(s.ctime)) < racyNanos.load();
}

}  // namespace

struct NoteCache {
  FileStamp stamp;
  bool racy = false;
  size_t rawSize = 0;
  NoteInfo info;
  std::optional<std::string> text;  // read, not yet moved into the index
  std::string lowAscii, pathLow;
  bool ascii = true, percent = false;
  bool linksValid = false;
  std::vector<ParsedLink> links;
  std::vector<int> targets;
};

class WarmIndexEntry {
 public:
  explicit WarmIndexEntry(std::string r) : root(std::move(r)) {}
  void Refresh();
  bool PatchInPlace(const std::vector<IndexFile>& before, int64_t readAt);
  void Reassemble(int64_t readAt);
  void Fill(NoteCache& c, const IndexFile& f, const LoadedNote& n, int64_t readAt) const;

  std::mutex mu;
  const std::string root;
  bool built = false;
  std::vector<IndexFile> files;  // the last listing
  // Every note of idx by path; nothing else.
  std::unordered_map<std::string, NoteCache> cache;
  std::vector<NoteCache*> byIndex;
  LinkIndex idx;
  std::string shape;  // what resolving a link depends on: note paths and aliases, attachment paths
  std::atomic<size_t> bytes{0};  // note bytes held
};

void WarmIndexEntry::Fill(NoteCache& c, const IndexFile& f, const LoadedNote& n, int64_t readAt) const {
  c.stamp = f.stamp;
  c.racy = racy(f.stamp, readAt);
  c.rawSize = n.rawSize;
  c.info = n.info;
  c.lowAscii = base::AsciiLower(n.text);
  unsigned char seen = 0;  // every byte's bits together: a loop the compiler makes one of vectors
  for (char ch : n.text) seen |= static_cast<unsigned char>(ch);
  c.ascii = seen < 0x80;
  c.percent = n.text.find('%') != std::string::npos;
  c.pathLow = base::ToLower(f.rel);
  c.linksValid = false;
}

// Notes edited, and at most one note moved or renamed (by the workbench or behind its back), the
// rest of the listing as it was: the index is patched rather than assembled again (the other
// notes keep their records, texts and order). Anything else (a note added or taken away, one
// left out of the index, a moved note whose text changed too, a moved note whose lower-cased path
// ties with another's in the index's order) takes Reassemble.
bool WarmIndexEntry::PatchInPlace(const std::vector<IndexFile>& before, int64_t readAt) {
  if (!built || !idx.skipped.empty() || before.size() != files.size()) return false;
  std::unordered_map<std::string_view, const IndexFile*> gone;
  gone.reserve(before.size());
  for (const auto& f : before) gone.emplace(f.rel, &f);
  const IndexFile* added = nullptr;
  for (const auto& f : files) {
    auto it = gone.find(f.rel);
    if (it == gone.end()) {
      if (added) return false;
      added = &f;
      continue;
    }
    if (it->second->note != f.note || it->second->stamped != f.stamped || (f.note && !cache.count(f.rel))) return false;
    gone.erase(it);
  }
  if (gone.size() != (added ? 1u : 0u)) return false;
  // Within the byte budget as a whole, the walk order (which a move changes) decides nothing.
  size_t total = 0;
  for (const auto& [rel, c] : cache) total += c.rawSize;
  if (total > kIndexByteBudget) return false;

  std::optional<std::string> raw;
  decltype(cache)::iterator from;
  if (added) {
    const IndexFile& removed = *gone.begin()->second;
    if (!added->note || !added->stamped || !removed.note) return false;
    from = cache.find(removed.rel);
    auto held = idx.content.find(removed.rel);
    if (from == cache.end() || held == idx.content.end() || !idx.noteByPath.count(removed.rel) ||
        idx.lookups.notePath.count(base::ToLower(added->rel)))
      return false;
    auto r = ReadVaultFile(std::filesystem::path(root) / added->rel, kMaxNoteBytesIndex);
    if (!r || r->size() != from->second.rawSize || CRLFToLF(*r) != held->second) return false;
    raw = std::move(*r);
  }

  bool keysChanged = false;
  for (auto& [rel, c] : cache) {
    if (!c.text) continue;
    idx.content[rel] = std::move(*c.text);
    c.text.reset();
    NoteInfo& held = idx.notes[idx.noteByPath.at(rel)];
    keysChanged = keysChanged || held.aliases != c.info.aliases;
    held = c.info;
  }
  if (added) {
    auto at = idx.noteByPath.find(from->first);
    size_t i = at->second;
    auto body = idx.content.extract(from->first);
    idx.noteByPath.erase(at);
    auto node = cache.extract(from);
    node.key() = added->rel;
    NoteCache& c = cache.insert(std::move(node)).position->second;
    LoadedNote n = ParseNote(*added, raw->size(), std::move(body.mapped()));
    Fill(c, *added, n, readAt);
    body.key() = added->rel;
    body.mapped() = std::move(n.text);
    idx.content.insert(std::move(body));
    idx.notes.erase(idx.notes.begin() + static_cast<std::ptrdiff_t>(i));
    auto place = std::lower_bound(idx.notes.begin(), idx.notes.end(), c.pathLow,
                                  [](const NoteInfo& x, const std::string& low) { return base::ToLower(x.path) < low; });
    size_t j = static_cast<size_t>(place - idx.notes.begin());
    idx.notes.insert(place, std::move(n.info));
    for (size_t k = std::min(i, j); k <= std::max(i, j); ++k) idx.noteByPath[idx.notes[k].path] = k;
    keysChanged = true;
  }
  if (keysChanged) idx.BuildLookups();
  return true;
}

void WarmIndexEntry::Reassemble(int64_t readAt) {
  idx = LinkIndex::Assemble(root, files, kIndexByteBudget, [&](const IndexFile& f) -> std::optional<LoadedNote> {
    if (auto it = cache.find(f.rel); it != cache.end() && it->second.stamp == f.stamp) {
      NoteCache& c = it->second;
      LoadedNote n;
      n.rawSize = c.rawSize;
      n.info = c.info;
      if (c.text) {
        n.text = std::move(*c.text);
        c.text.reset();
        return n;
      }
      if (auto held = idx.content.find(f.rel); held != idx.content.end()) {
        n.text = std::move(held->second);
        return n;
      }
    }
    auto n = LoadNote(root, f);
    if (!n) return std::nullopt;
    Fill(cache[f.rel], f, *n, readAt);
    return n;
  });
}

void WarmIndexEntry::Refresh() {
  int64_t readAt = nowNanos();
  std::vector<IndexFile> listed = ListIndexFiles(root);
  bool changed = !built || listed.size() != files.size();
  for (size_t i = 0; !changed && i < listed.size(); ++i) {
    const IndexFile &a = listed[i], &b = files[i];
    changed = a.rel != b.rel || a.note != b.note || a.stamped != b.stamped;
    // A note the index left out (too large, over the budget, unreadable) that changed may now fit.
    if (!changed && a.note && !(a.stamp == b.stamp) && !cache.count(a.rel)) changed = true;
  }
  bool dropped = false;
  for (const auto& f : listed) {
    if (!f.note || !f.stamped) continue;
    auto it = cache.find(f.rel);
    if (it == cache.end()) continue;  // new to the index: read when it is assembled
    NoteCache& c = it->second;
    if (c.stamp == f.stamp && !c.racy) continue;
    auto raw = ReadVaultFile(std::filesystem::path(root) / f.rel, kMaxNoteBytesIndex);
    if (!raw) {
      cache.erase(it);
      changed = dropped = true;
      continue;
    }
    const size_t rawSize = raw->size();
    std::string text = CRLFToLF(std::move(*raw));
    auto held = idx.content.find(f.rel);
    const std::string* old = c.text ? &*c.text : held != idx.content.end() ? &held->second : nullptr;
    if (old && text == *old && rawSize == c.rawSize) {
      c.stamp = f.stamp;
      c.racy = racy(f.stamp, readAt);
      continue;
    }
    LoadedNote n = ParseNote(f, rawSize, std::move(text));
    Fill(c, f, n, readAt);
    c.text = std::move(n.text);
    changed = true;
  }
  std::vector<IndexFile> before = std::move(files);
  files = std::move(listed);
  if (!changed) return;

  if (dropped || !PatchInPlace(before, readAt)) Reassemble(readAt);
  built = true;
  for (auto it = cache.begin(); it != cache.end();) {
    if (idx.noteByPath.count(it->first)) {
      it->second.text.reset();
      ++it;
    } else {
      it = cache.erase(it);
    }
  }
  byIndex.clear();
  std::string nextShape;
  for (const auto& n : idx.notes) {
    byIndex.push_back(&cache.at(n.path));
    nextShape += n.path;
    for (const auto& a : n.aliases) nextShape += '\t' + a;
    nextShape += '\n';
  }
  nextShape += '\0';
  for (const auto& a : idx.attachments) nextShape += a.path + '\n';
  if (nextShape != shape) {
    for (auto* c : byIndex) c->linksValid = false;
    shape = std::move(nextShape);
  }
  size_t held = 0;
  for (const auto& [path, text] : idx.content) held += text.size();
  bytes = held;
}

namespace {

std::mutex registryMu;
std::list<std::shared_ptr<WarmIndexEntry>> registry;  // most recently used first

}  // namespace

WarmIndex::WarmIndex(std::shared_ptr<WarmIndexEntry> e) : entry_(std::move(e)), lock_(entry_->mu) {}

WarmIndex WarmIndex::Of(const std::string& root) {
  std::shared_ptr<WarmIndexEntry> e;
  {
    std::lock_guard<std::mutex> g(registryMu);
    auto it = std::find_if(registry.begin(), registry.end(), [&](const auto& x) { return x->root == root; });
    if (it != registry.end()) {
      e = *it;
      registry.erase(it);
    } else {
      e = std::make_shared<WarmIndexEntry>(root);
    }
    registry.push_front(e);
    size_t held = 0, kept = 0;
    for (auto it = registry.begin(); it != registry.end();) {
      size_t b = (*it)->bytes;
      if (kept > 0 && (kept >= kMaxWarmVaults || held + b > kMaxWarmBytes)) {
        it = registry.erase(it);
        continue;
      }
      held += b;
      ++kept, ++it;
    }
  }
  WarmIndex w(std::move(e));
  w.entry_->Refresh();
  return w;
}

void WarmIndex::SetRacyWindow(std::chrono::nanoseconds window) { racyNanos = window.count(); }

void WarmIndex::DropAll() {
  std::lock_guard<std::mutex> g(registryMu);
  registry.clear();
}

const LinkIndex& WarmIndex::Index() const { return entry_->idx; }

const std::vector<ParsedLink>& WarmIndex::Links(size_t i) {
  NoteCache& c = *entry_->byIndex.at(i);
  if (!c.linksValid) {
    const LinkIndex& idx = entry_->idx;
    const std::string& path = idx.notes[i].path;
    c.links = idx.ParseLinks(path, idx.content.at(path));
    c.targets.clear();
    for (const auto& l : c.links) {
      auto it = l.exists ? idx.noteByPath.find(l.resolvedPath) : idx.noteByPath.end();
      c.targets.push_back(it == idx.noteByPath.end() ? -1 : static_cast<int>(it->second));
    }
    c.linksValid = true;
  }
  return c.links;
}

const std::vector<int>& WarmIndex::LinkTargets(size_t i) {
  Links(i);
  return entry_->byIndex.at(i)->targets;
}

const std::string& WarmIndex::LowerAscii(size_t i) const { return entry_->byIndex.at(i)->lowAscii; }
const std::string& WarmIndex::PathLower(size_t i) const { return entry_->byIndex.at(i)->pathLow; }
bool WarmIndex::Ascii(size_t i) const { return entry_->byIndex.at(i)->ascii; }
bool WarmIndex::HasPercent(size_t i) const { return entry_->byIndex.at(i)->percent; }

}  // namespace velmora::vault
