/*
 * Indexes the notes and attachments of a vault folder, resolves links between them, and serves two
 * requests: a JSON view of one note's links, backlinks, unlinked mentions and graph, and turning a
 * plain mention into a wiki link. A folder walk feeds Assemble, which loads notes within a byte
 * budget, sorts them and fills the lookup maps that Resolve reads, so resolving needs those maps
 * built first. Text is scanned line by line, outside fenced blocks. Code and links are masked with
 * spaces of equal length, so a byte position found in a masked line also holds in the original.
 */
#include "vault/links.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <optional>
#include <set>
#include <string_view>
#include <unordered_set>

#include "base/json_codec.h"
#include "base/strings.h"
#include "netutil/url.h"
#include "vault/paths.h"
#include "vault/warm_index.h"
#include "vault/write.h"

namespace velmora::vault {

namespace fs = std::filesystem;

namespace {

bool starts(std::string_view s, std::string_view p) { return s.starts_with(p); }
std::string trim(std::string_view s) { return std::string(base::TrimSpace(s)); }
std::string lower(std::string_view s) { return base::ToLower(s); }

// Removes one pair of quotes, and only when the first and last characters are the same quote; a
// lone quote, or a pair of different ones, stays part of the text.
std::string unquote(std::string piece) {
  if (piece.size() > 1 && piece.front() == piece.back() && (piece.front() == '"' || piece.front() == '\''))
    return piece.substr(1, piece.size() - 2);
  return piece;
}

// With split the value is cut at commas, otherwise it is one piece. Trimming comes before
// unquoting so that blanks around the quotes do not hide them; empty pieces are dropped, so "a,,b"
// adds two.
void addPieces(std::vector<std::string>& out, std::string_view value, bool split) {
  std::vector<std::string> parts = split ? base::Split(value, ",") : std::vector<std::string>{std::string(value)};
  for (auto& p : parts) {
    std::string t = unquote(trim(p));
    if (!t.empty()) out.push_back(t);
  }
}

struct Match {
  // A half-open byte range that takes in the "!" of an embed: in "see ![[a]]" begin is 4 and end
  // is 10.
  size_t begin = 0, end = 0;
  bool embed = false;
  std::string inner;  // wiki: between the brackets
  std::string text, dest;  // markdown
};

// The text between the brackets must not be empty or hold a bracket. A failed try moves on by one
// place, so "[[[a]]" fails at 0 and then matches at 1 with end 6.
std::vector<Match> wikiMatches(const std::string& line) {
  std::vector<Match> out;
  size_t i = 0;
  while (i < line.size()) {
    size_t j = line.find("[[", i);
    if (j == std::string::npos) break;
    // The "!" counts only when it lies inside the part still to be scanned (j > i), so a match
    // cannot reach back before i.
    size_t begin = j > i && line[j - 1] == '!' ? j - 1 : j;
    size_t k = j + 2;
    while (k < line.size() && line[k] != '[' && line[k] != ']' && line[k] != '\r' && line[k] != '\n') ++k;
    if (k > j + 2 && k + 1 < line.size() && line[k] == ']' && line[k + 1] == ']') {
      out.push_back({begin, k + 2, begin < j, line.substr(j + 2, k - j - 2), "", ""});
      i = k + 2;
      continue;
    }
    // After a failed "![[" this restarts at the bracket itself; j > i is then false, begin equals
    // j, and the next restart passes the bracket. The loop therefore moves forward even when
    // nothing matches.
    i = begin + 1;
  }
  return out;
}

// Takes "[text](dest)" with "](" side by side and the ")" on the same line. The text may be empty,
// the destination may not: "[a](b)" gives text "a", dest "b" and the range 0 to 6.
std::vector<Match> markdownMatches(const std::string& line) {
  std::vector<Match> out;
  size_t i = 0;
  while (i < line.size()) {
    size_t j = line.find('[', i);
    if (j == std::string::npos) break;
    size_t begin = j > i && line[j - 1] == '!' ? j - 1 : j;
    size_t k = line.find(']', j + 1);
    if (k != std::string::npos && k + 1 < line.size() && line[k + 1] == '(') {
      size_t m = k + 2;
      while (m < line.size() && line[m] != ')' && line[m] != '\r' && line[m] != '\n') ++m;
      if (m > k + 2 && m < line.size() && line[m] == ')') {
        out.push_back({begin, m + 1, begin < j, "", line.substr(j + 1, k - j - 1), line.substr(k + 2, m - k - 2)});
        i = m + 1;
        continue;
      }
    }
    i = begin + 1;
  }
  return out;
}

// Overwrites instead of erasing, so the string keeps its length and later matches keep their
// positions. An end past the string is cut off at its size.
void blank(std::string& s, size_t b, size_t e) {
  for (size_t i = b; i < e && i < s.size(); ++i) s[i] = ' ';
}

// A path without a slash gives "", which Resolve takes as a note in the vault root: "a/b/c.md"
// gives "a/b".
std::string folderOf(const std::string& path) {
  std::string p = base::ReplaceAll(path, "\\", "/");
  size_t s = p.rfind('/');
  return s == std::string::npos ? "" : p.substr(0, s);
}

std::string lastSegment(const std::string& p) {
  size_t s = p.rfind('/');
  return s == std::string::npos ? p : p.substr(s + 1);
}

// The lines of an LF text as views into it (what Split(text, "\n") gives, without the copies).
std::vector<std::string_view> splitLines(std::string_view text) {
  // The result has at least one line, even for an empty text, and "a\n" gives "a" and "". The
  // views point into text, which has to outlive them.
  std::vector<std::string_view> out;
  size_t at = 0;
  while (true) {
    size_t e = text.find('\n', at);
    if (e == std::string_view::npos) {
      out.push_back(text.substr(at));
      return out;
    }
    out.push_back(text.substr(at, e - at));
    at = e + 1;
  }
}

// Only the start of the trimmed line is tested, so a fence may be indented and may carry a
// language name after its marker.
bool isFenceView(std::string_view line) {
  std::string_view t = base::TrimSpace(line);
  return starts(t, "```") || starts(t, "~~~");
}

// The first line after the front matter (0 without one): where ParseAliasesAndHeadings starts
// the body, found without reading the aliases.
size_t bodyStartLine(const std::vector<std::string_view>& lines) {
  // A block that is opened but not closed counts as no front matter. The lines "---", "a: b",
  // "---", "x" give 3, the index of "x".
  if (lines.empty() || base::TrimSpace(lines[0]) != "---") return 0;
  for (size_t i = 1; i < lines.size(); ++i)
    if (base::TrimSpace(lines[i]) == "---") return i + 1;
  return 0;
}

// Finds one name in lines (FindMentionIndex's search): ASCII names as whole words, others as they
// stand after Unicode lower-casing. The caller lower-cases each line once for all names.
class MentionFinder {
 public:
  // Both lower-cased needles are prepared here because a name that is not ASCII may still have to
  // be searched by its ASCII form; see Find.
  explicit MentionFinder(const std::string& name)
      : name_(name), ascii_(std::all_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })),
        needleAscii_(base::AsciiLower(name)), needleLower_(lower(name)) {}

  bool ascii() const { return ascii_; }
  const std::string& needleAscii() const { return needleAscii_; }
  size_t size() const { return name_.size(); }

  // masked: the line with code and links blanked; maskedAscii: its ASCII lower-casing;
  // maskedLower: its Unicode lower-casing, made on first need.
  long Find(const std::string& masked, const std::string& maskedAscii, std::optional<std::string>& maskedLower) const {
    // A position in the lower-cased line is of use only if it also holds in masked. Unicode
    // lower-casing can change the byte length, so when the sizes differ the search goes to the
    // ASCII lower-casing instead.
    if (!ascii_) {
      if (!maskedLower) maskedLower = lower(masked);
      bool same = maskedLower->size() == masked.size();
      size_t p = (same ? *maskedLower : maskedAscii).find(same ? needleLower_ : needleAscii_);
      return p == std::string::npos ? -1 : static_cast<long>(p);
    }
    // Bytes from 0x80 up are no word characters here, so an ASCII name written directly next to
    // Chinese text still counts as a whole word.
    auto word = [](unsigned char c) { return c < 0x80 && (std::isalnum(c) || c == '_'); };
    size_t from = 0;
    while (true) {
      size_t p = maskedAscii.find(needleAscii_, from);
      if (p == std::string::npos) return -1;
      bool okBefore = p == 0 || !word(static_cast<unsigned char>(masked[p - 1]));
      size_t e = p + needleAscii_.size();
      bool okAfter = e >= masked.size() || !word(static_cast<unsigned char>(masked[e]));
      if (okBefore && okAfter) return static_cast<long>(p);
      // A hit inside a longer word is passed by one byte and the search goes on: "cat" in "concat
      // cat" is refused at 3 and accepted at 7.
      from = p + 1;
    }
  }

 private:
  std::string name_;
  bool ascii_;
  std::string needleAscii_, needleLower_;
};

// One folder of the index walk. The entry type comes from the listing; a stat is made only for
// notes (their stamp) and for entries whose type the listing does not give.
void listDir(int dirfd, const std::string& prefix, int depth, int& count, std::vector<IndexFile>& out) {
  if (depth > kIndexMaxDepth || count >= kIndexMaxFiles) return;
  // From here on the stream owns dirfd and closedir releases both. When fdopendir fails it has not
  // taken the descriptor, which is why that branch closes it itself.
  DIR* d = ::fdopendir(dirfd);
  if (!d) {
    ::close(dirfd);
    return;
  }
  std::vector<std::pair<std::string, unsigned char>> entries;
  while (const dirent* e = ::readdir(d)) {
    // Skipping names that start with a dot also drops "." and "..", without which the walk would
    // go round in circles.
    if (e->d_name[0] == '.' || e->d_name[0] == 0) continue;
    entries.emplace_back(e->d_name, e->d_type);
  }
  // readdir gives no fixed order. Sorting makes the walk repeatable, and with it the choice of
  // files that fit under kIndexMaxFiles.
  std::sort(entries.begin(), entries.end());
  for (auto& [name, type] : entries) {
    if (count >= kIndexMaxFiles) break;
    struct stat st {};
    bool haveStat = false;
    if (type == DT_UNKNOWN) {
      if (::fstatat(::dirfd(d), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      haveStat = true;
      // DT_LNK stands here for whatever is neither folder nor regular file; such entries are
      // dropped by the DT_REG test below.
      type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_LNK;
    }
    std::string rel = prefix.empty() ? name : prefix + "/" + name;
    if (type == DT_DIR) {
      std::string low = lower(name);
      if (low == "node_modules" || low == "__pycache__" || low == "vendor") continue;
      if (depth + 1 > kIndexMaxDepth) continue;
      // Opening relative to the parent's descriptor with O_NOFOLLOW means that a folder swapped
      // for a symbolic link after the listing fails to open and is left out.
      int fd = ::openat(::dirfd(d), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd >= 0) listDir(fd, rel, depth + 1, count, out);
      continue;
    }
    // Symbolic links are neither indexed nor followed.
    if (type != DT_REG) continue;
    // The counter is shared by reference through the whole recursion and covers notes and
    // attachments alike; folders do not count towards it.
    ++count;
    IndexFile f;
    f.note = IsMarkdownExt(name);
    // A note whose stat fails is still listed, but unstamped, and Assemble passes over it. The
    // stat needs name, so name is moved away only after this.
    if (f.note && (haveStat || ::fstatat(::dirfd(d), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) &&
        S_ISREG(st.st_mode)) {
      f.stamped = true;
      f.stamp = {st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
    }
    f.rel = std::move(rel);
    f.name = std::move(name);
    out.push_back(std::move(f));
  }
  ::closedir(d);
}

}  // namespace

// Returns positions counted from the start of hay, not from from. A start past the end gives npos
// before any pointer is formed.
size_t FindText(std::string_view hay, std::string_view needle, size_t from) {
  if (from > hay.size()) return std::string_view::npos;
  const char* at = hay.data() + from;
  size_t left = hay.size() - from;
  const size_t n = needle.size();
#if defined(__SSE2__)
  // Sixteen places at a time, each kept only when the needle's first and last bytes both stand
  // where they would; the rest of the needle is compared for those alone. Running text rarely
  // passes both; a text made to pass often spends its allowance of comparisons and memmem, linear
  // in every case, takes the rest.
  if (n >= 2 && left >= n + 15) {
    const __m128i first = _mm_set1_epi8(needle[0]), last = _mm_set1_epi8(needle[n - 1]);
    // Counted in bytes, and each failed comparison costs n. With left 1000 and n 10 it starts at
    // 6096, pays for 609 failures, and the next one finds 6 left and gives up.
    size_t allowance = 2 * left + 4096;
    size_t i = 0;
    // The second load reads up to at + i + n + 14, so this bound keeps it inside the text. With n
    // 3 and left 40, blocks 0 and 16 run and memmem takes over at 32; starts below that are
    // already ruled out.
    while (i + n + 15 <= left) {
      __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + i));
      __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + i + n - 1));
      auto mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, first), _mm_cmpeq_epi8(b, last))));
      // Clearing the lowest set bit walks the candidates from left to right, so the first full
      // match is the leftmost. For n 2 the memcmp covers zero bytes and succeeds, as both bytes
      // are already checked.
      for (; mask != 0; mask &= mask - 1) {
        size_t k = i + static_cast<size_t>(__builtin_ctz(mask));
        if (std::memcmp(at + k + 1, needle.data() + 1, n - 2) == 0) return from + k;
        if (allowance < n) break;
        allowance -= n;
      }
      if (mask != 0) break;  // the allowance is spent: memmem goes on from this block
      i += 16;
    }
    at += i;
    left -= i;
  }
#endif
  // at may have moved past the blocks already searched, so the result is measured from hay.data()
  // and not from at.
  const void* p = ::memmem(at, left, needle.data(), n);
  return p ? static_cast<size_t>(static_cast<const char*>(p) - hay.data()) : std::string_view::npos;
}

bool IsFence(std::string_view line) {
  std::string_view t = base::TrimSpace(line);
  return starts(t, "```") || starts(t, "~~~");
}

// One pass over the lines: the front matter yields the aliases, then the rest yields the headings,
// with lines inside fenced blocks left out.
FrontInfo ParseAliasesAndHeadings(const std::string& textIn) {
  FrontInfo fi;
  std::string crlf;
  // A text without a carriage return is used in place, without a copy. crlf is declared outside
  // the expression because the line views may point into it until the function ends.
  const std::string& text = textIn.find('\r') == std::string::npos ? textIn : (crlf = CRLFToLF(textIn));
  std::vector<std::string_view> lines = splitLines(text);
  if (!lines.empty() && base::TrimSpace(lines[0]) == "---") {
    bool listMode = false;
    bool closed = false;
    size_t i = 1;
    for (; i < lines.size(); ++i) {
      std::string_view t = base::TrimSpace(lines[i]);
      if (t == "---") {
        closed = true;
        break;
      }
      if (listMode) {
        // Tested before the colon below, so the item "- a: b" stays one alias "a: b". List items
        // are not split at commas.
        if (starts(t, "- ")) {
          addPieces(fi.aliases, t.substr(2), false);
          continue;
        }
        // A line with a colon is the next property: it ends the list and falls through, since it
        // may itself be an alias key. Other lines inside the list are passed over.
        if (t.find(':') != std::string_view::npos) listMode = false;
        else continue;
      }
      std::string low = lower(t);
      if (starts(low, "aliases:") || starts(low, "alias:")) {
        // The key was matched on the lower-cased line, but the value is cut from t so that aliases
        // keep their case.
        std::string value = trim(t.substr(t.find(':') + 1));
        // "[a, b]" and a bare "a, b" both give two aliases, and "[]" gives none. An empty value
        // means that the items follow on their own lines.
        if (value.size() >= 2 && value.front() == '[' && value.back() == ']') {
          addPieces(fi.aliases, trim(value.substr(1, value.size() - 2)), true);
        } else if (!value.empty()) {
          addPieces(fi.aliases, value, true);
        } else {
          listMode = true;
        }
      }
    }
    fi.bodyStart = closed ? i + 1 : 0;
  }
  bool fence = false;
  for (size_t i = fi.bodyStart; i < lines.size(); ++i) {
    if (isFenceView(lines[i])) {
      fence = !fence;
      continue;
    }
    if (fence || lines[i].find('#') == std::string_view::npos) continue;
    std::string_view t = base::TrimSpace(lines[i]);
    size_t h = 0;
    while (h < t.size() && t[h] == '#') ++h;
    // One to six "#" and then a space: "## Plan" gives "Plan", while "#tag" and a run of seven are
    // no headings. The level is not kept.
    if (h >= 1 && h <= 6 && h < t.size() && t[h] == ' ') {
      std::string rest = trim(t.substr(h + 1));
      if (!rest.empty()) fi.headings.push_back(rest);
    }
  }
  return fi;
}

// A ".." with nothing left to remove is dropped, so the result cannot climb above the root:
// "../a/./b/../c" gives "a/c". Backslashes are not separators here; Resolve turns them into
// slashes first.
std::string CleanFromRoot(const std::string& p) {
  std::vector<std::string> out;
  for (auto& part : base::Split(p, "/")) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!out.empty()) out.pop_back();
      continue;
    }
    out.push_back(part);
  }
  return base::Join(out, "/");
}

std::string Snippet(const std::string& line) {
  std::string t = trim(line);
  if (base::RuneCount(t) > 140) return base::TruncateRunes(t, 140) + "…";
  return t;
}

// Blanks a backtick pair together with its content: in "a `b` c" the bytes 2 to 4 become spaces. A
// pair with nothing inside, or a backtick without a partner on the line, is left as it is.
std::string MaskInlineCode(const std::string& line) {
  std::string out = line;
  size_t i = 0;
  while (i < line.size()) {
    if (line[i] == '`') {
      size_t j = i + 1;
      while (j < line.size() && line[j] != '`' && line[j] != '\n' && line[j] != '\r') ++j;
      if (j < line.size() && line[j] == '`' && j > i + 1) {
        blank(out, i, j + 1);
        i = j + 1;
        continue;
      }
    }
    ++i;
  }
  return out;
}

// Code goes first, so brackets inside it form no links; wiki links go before markdown links, whose
// scan then no longer sees their brackets. Each list of matches is complete before its blanking
// starts.
std::string MaskAllLinks(const std::string& line) {
  std::string out = MaskInlineCode(line);
  for (const auto& m : wikiMatches(out)) blank(out, m.begin, m.end);
  for (const auto& m : markdownMatches(out)) blank(out, m.begin, m.end);
  return out;
}

// Gives the byte position of the first mention, or -1. The line is searched as given, so a caller
// that wants to pass over code and links masks it first, as Linkify does.
long FindMentionIndex(const std::string& line, const std::string& name) {
  if (name.empty()) return -1;
  std::optional<std::string> lowered;
  return MentionFinder(name).Find(line, base::AsciiLower(line), lowered);
}

// Device and inode reveal a file replaced under the same name. ctime is compared as well because
// an edit whose mtime is set back afterwards still changes it.
bool FileStamp::operator==(const FileStamp& o) const {
  return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
         mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec && ctime.tv_nsec == o.ctime.tv_nsec;
}

// A root that is no folder or cannot be opened gives an empty list, which the caller cannot tell
// from an empty vault.
std::vector<IndexFile> ListIndexFiles(const std::string& root) {
  std::vector<IndexFile> out;
  if (!StatIsDir(root)) return out;
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return out;
  int count = 0;
  listDir(fd, "", 0, count, out);
  return out;
}

std::optional<LoadedNote> LoadNote(const std::string& root, const IndexFile& f) {
  auto raw = ReadVaultFile(fs::path(root) / f.rel, kMaxNoteBytesIndex);
  if (!raw) return std::nullopt;
  // Taken before the text is moved away and its line ends are changed: this is the size as read,
  // which Assemble charges to the budget.
  size_t rawSize = raw->size();
  return ParseNote(f, rawSize, CRLFToLF(std::move(*raw)));
}

// The text should come with LF line ends, as it is kept as the note's content and LinksView splits
// that at "\n" without converting it.
LoadedNote ParseNote(const IndexFile& f, size_t rawSize, std::string text) {
  LoadedNote n;
  n.rawSize = rawSize;
  n.text = std::move(text);
  FrontInfo fi = ParseAliasesAndHeadings(n.text);
  n.info = {f.rel, f.name, Basename(f.name), ExtractTitle(n.text, f.rel), std::move(fi.aliases), std::move(fi.headings)};
  return n;
}

LinkIndex LinkIndex::Build(const std::string& root, size_t byteBudget) {
  return Assemble(root, ListIndexFiles(root), byteBudget, [&](const IndexFile& f) { return LoadNote(root, f); });
}

// Takes the files in listing order, loads the notes through load, and sorts and maps the result
// afterwards. The maps hold positions in the sorted lists, so they have to be filled last.
LinkIndex LinkIndex::Assemble(const std::string& root, const std::vector<IndexFile>& files, size_t byteBudget,
                              const std::function<std::optional<LoadedNote>(const IndexFile&)>& load) {
  LinkIndex idx;
  idx.root = root;
  size_t bytes = 0;
  for (const auto& f : files) {
    if (!f.note) {
      std::string ext = LowerExt(f.name);
      idx.attachments.push_back({f.rel, f.name, Basename(f.name), ext, IsImageExt(ext)});
      continue;
    }
    if (!f.stamped) continue;
    auto size = static_cast<size_t>(f.stamp.size);
    if (size > kMaxNoteBytesIndex) continue;
    // Tested with the listed size so that a note over the budget is not read at all. Smaller ones
    // behind it can still fit: with a budget of 100, sizes 60, 50 and 30 load the first and third
    // and report the second as skipped.
    if (bytes + size > byteBudget) {
      idx.skipped.push_back(f.rel);
      continue;
    }
    auto n = load(f);
    if (!n) continue;
    bytes += n->rawSize;
    // ParseNote puts the same f.rel into the note's path, which is what lets content.at(n.path)
    // find a text for the notes it made.
    idx.content[f.rel] = std::move(n->text);
    idx.notes.push_back(std::move(n->info));
  }
  // Sorted by lower-cased path, each key lower-cased once.
  auto sortByLower = [](auto& items) {
    using T = typename std::decay_t<decltype(items)>::value_type;
    std::vector<std::pair<std::string, T>> keyed;
    keyed.reserve(items.size());
    // std::move is only a cast here: the key is computed from it.path before emplace_back moves
    // the item out.
    for (auto& it : items) keyed.emplace_back(lower(it.path), std::move(it));
    // Stable, so paths that differ only in case keep the order of the walk. That order decides
    // which of them wins in the lower-cased lookups.
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    items.clear();
    for (auto& [k, v] : keyed) items.push_back(std::move(v));
  };
  sortByLower(idx.notes);
  sortByLower(idx.attachments);
  for (size_t i = 0; i < idx.notes.size(); ++i) idx.noteByPath[idx.notes[i].path] = i;
  for (size_t i = 0; i < idx.attachments.size(); ++i) idx.attachByPath[idx.attachments[i].path] = i;
  idx.BuildLookups();
  return idx;
}

void LinkIndex::BuildLookups() {
  lookups = {};
  // Sized once: growing each map key by key rehashes it a dozen times on the way to a vault's size.
  for (auto* m : {&lookups.noteExact, &lookups.notePath, &lookups.noteStripped, &lookups.noteBasename, &lookups.noteName})
    m->reserve(notes.size());
  for (auto* m : {&lookups.attachExact, &lookups.attachPath}) m->reserve(attachments.size());
  // emplace keeps the first entry of a key: the first item in index order wins, as in a walk.
  for (size_t i = 0; i < notes.size(); ++i) {
    const NoteInfo& n = notes[i];
    lookups.noteExact.emplace(n.path, i);
    lookups.notePath.emplace(lower(n.path), i);
    lookups.noteStripped.emplace(lower(StripMarkdownExt(n.path)), i);
    lookups.noteBasename.emplace(lower(n.basename), i);
    lookups.noteName.emplace(lower(n.name), i);
    for (const auto& a : n.aliases) lookups.noteAlias.emplace(lower(a), i);
  }
  for (size_t i = 0; i < attachments.size(); ++i) {
    std::string lp = lower(attachments[i].path);
    lookups.attachExact.emplace(attachments[i].path, i);
    lookups.attachPath.emplace(lp, i);
    // The whole path and every part of it after a "/": what a link names an attachment by.
    lookups.attachSuffix.emplace(lp, i);
    // "img/2024/a.png" is entered whole, as "2024/a.png" and as "a.png", so a link may name it by
    // any of the three.
    for (size_t s = lp.find('/'); s != std::string::npos; s = lp.find('/', s + 1))
      lookups.attachSuffix.emplace(lp.substr(s + 1), i);
  }
}

namespace {

// The smallest index that any of the keys finds in its map; npos when none does.
size_t firstOf(std::initializer_list<std::pair<const LinkIndex::KeyMap*, const std::string*>> finds) {
  // npos is larger than any index, so the first hit replaces it. The order of the keys does not
  // matter: the item that comes first in the index wins.
  size_t best = std::string::npos;
  for (const auto& [m, k] : finds) {
    auto it = m->find(*k);
    if (it != m->end() && it->second < best) best = it->second;
  }
  return best;
}

}  // namespace

// Exact spelling is tried before lower-cased spelling, so an attachment that matches exactly beats
// a note that matches only without regard to case. *out is written on a hit alone.
bool LinkIndex::lookupPath(const std::string& candidate, Resolution* out) const {
  std::string c = CleanFromRoot(candidate);
  if (c.empty() || c == ".") return false;
  if (lookups.noteExact.count(c)) return *out = {c, true, false}, true;
  if (lookups.noteExact.count(c + ".md")) return *out = {c + ".md", true, false}, true;
  if (auto it = lookups.attachExact.find(c); it != lookups.attachExact.end())
    return *out = {c, true, attachments[it->second].isImage}, true;
  std::string lc = lower(c);
  std::string lcmd = lc + ".md";
  size_t n = firstOf({{&lookups.notePath, &lc}, {&lookups.notePath, &lcmd}, {&lookups.noteStripped, &lc}});
  if (n != std::string::npos) return *out = {notes[n].path, true, false}, true;
  if (auto it = lookups.attachPath.find(lc); it != lookups.attachPath.end())
    return *out = {attachments[it->second].path, true, attachments[it->second].isImage}, true;
  return false;
}

// Goes from the narrowest meaning to the widest: path from the linking note's folder, path from
// the root, note name, alias, then the tail of an attachment path. For "plan" in "Work/a.md",
// "Work/plan.md" beats "plan.md".
Resolution LinkIndex::Resolve(const std::string& targetIn, const std::string& fromPath) const {
  std::string target = trim(targetIn);
  if (target.empty()) return {};
  std::string decoded;
  // A target that cannot be unescaped, such as one with a stray "%", is used as written.
  if (netutil::PathUnescape(target, &decoded)) target = decoded;
  target = base::ReplaceAll(target, "\\", "/");
  if (starts(target, "./")) target = target.substr(2);
  Resolution r;
  if (!fromPath.empty()) {
    std::string folder = folderOf(fromPath);
    // lookupPath cleans the joined path, which makes ".." work: "../d" in "a/b/c.md" becomes
    // "a/b/../d" and then "a/d".
    if (!folder.empty() && folder != "." && lookupPath(folder + "/" + target, &r)) return r;
  }
  if (lookupPath(target, &r)) return r;
  std::string lt = lower(target);
  std::string ls = lower(StripMarkdownExt(target));
  if (size_t n = firstOf({{&lookups.noteBasename, &ls}, {&lookups.noteName, &lt}}); n != std::string::npos)
    return {notes[n].path, true, false};
  if (auto it = lookups.noteAlias.find(lt); it != lookups.noteAlias.end()) return {notes[it->second].path, true, false};
  if (auto it = lookups.attachSuffix.find(lt); it != lookups.attachSuffix.end())
    return {attachments[it->second].path, true, attachments[it->second].isImage};
  // Even when nothing is found the extension tells whether an image was meant; LinksView relies on
  // this to keep missing images out of the graph.
  return {"", false, IsImageExt(LowerExt(target))};
}

std::vector<ParsedLink> LinkIndex::ParseLinks(const std::string& fromPath, const std::string& textIn) const {
  std::vector<ParsedLink> out;
  std::string crlf;
  const std::string& text = textIn.find('\r') == std::string::npos ? textIn : (crlf = CRLFToLF(textIn));
  std::vector<std::string_view> lines = splitLines(text);
  bool fence = false;
  for (size_t li = bodyStartLine(lines); li < lines.size(); ++li) {
    std::string_view view = lines[li];
    if (isFenceView(view)) {
      fence = !fence;
      continue;
    }
    // Every link form starts with "[": most lines of a note have none.
    if (fence || view.find('[') == std::string_view::npos) continue;
    const std::string line(view);
    // Links are searched in the masked copy, while raw and the snippet come from the original
    // line; both have the same length, so the positions fit.
    std::string masked = MaskInlineCode(line);
    auto finish = [&](ParsedLink l) {
      Resolution r = Resolve(l.target, fromPath);
      l.resolvedPath = r.path;
      l.exists = r.found;
      l.isImage = r.isImage;
      // Counted from 1 over the whole text, front matter included, which is also how Linkify reads
      // its line.
      l.line = static_cast<int>(li + 1);
      l.snippet = Snippet(line);
      out.push_back(std::move(l));
    };
    for (const auto& m : wikiMatches(masked)) {
      ParsedLink l;
      l.raw = line.substr(m.begin, m.end - m.begin);
      l.isEmbed = m.embed;
      std::string inner = m.inner;
      // The bar is cut before the hash, so a "#" inside the alias stays there. "Plan#Goals|see"
      // gives alias "see", heading "Goals" and target "Plan"; "[[#Goals]]" has no target and is
      // dropped.
      if (size_t bar = inner.find('|'); bar != std::string::npos) {
        l.alias = trim(inner.substr(bar + 1));
        inner = inner.substr(0, bar);
      }
      if (size_t hash = inner.find('#'); hash != std::string::npos) {
        l.heading = trim(inner.substr(hash + 1));
        inner = inner.substr(0, hash);
      }
      l.target = trim(inner);
      if (l.target.empty()) continue;
      finish(std::move(l));
    }
    for (const auto& m : markdownMatches(masked)) {
      std::string dest = trim(m.dest);
      // Cuts off a title after the destination: "a.md "T"" becomes "a.md".
      if (size_t sp = dest.find_first_of(" \t"); sp != std::string::npos) dest = trim(dest.substr(0, sp));
      while (!dest.empty() && (dest.front() == '<' || dest.front() == '>')) dest.erase(0, 1);
      while (!dest.empty() && (dest.back() == '<' || dest.back() == '>')) dest.pop_back();
      std::string ld = lower(dest);
      if (dest.empty() || dest[0] == '#' || starts(ld, "http://") || starts(ld, "https://") || starts(ld, "mailto:") ||
          starts(ld, "data:"))
        continue;
      ParsedLink l;
      l.raw = line.substr(m.begin, m.end - m.begin);
      l.isEmbed = m.embed;
      l.isMarkdown = true;
      l.alias = trim(m.text);
      if (size_t hash = dest.find('#'); hash != std::string::npos) {
        l.heading = trim(dest.substr(hash + 1));
        dest = dest.substr(0, hash);
      }
      l.target = dest;
      if (l.target.empty()) continue;
      finish(std::move(l));
    }
  }
  return out;
}

// Maps a note's path to the notes that link to it, in index order. A source appears once per
// target however often it links there; links to itself, to images and to other attachments do not
// count.
std::map<std::string, std::vector<std::string>> LinkIndex::BacklinkSources() const {
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& n : notes) {
    std::set<std::string> seen;
    for (const auto& l : ParseLinks(n.path, content.at(n.path))) {
      if (!l.exists || l.isImage || l.resolvedPath == n.path || !noteByPath.count(l.resolvedPath)) continue;
      if (seen.insert(l.resolvedPath).second) out[l.resolvedPath].push_back(n.path);
    }
  }
  return out;
}

// Out::note writes the same keys under the same conditions, so a change to one has to be made in
// the other as well.
base::Json ToJson(const NoteInfo& n) {
  base::Json j{{"path", n.path}, {"name", n.name}, {"basename", n.basename}, {"title", n.title}};
  if (!n.aliases.empty()) j["aliases"] = n.aliases;
  if (!n.headings.empty()) j["headings"] = n.headings;
  return j;
}

base::Json ToJson(const AttachmentInfo& a) {
  return {{"path", a.path}, {"name", a.name}, {"basename", a.basename}, {"extension", a.extension},
          {"isImage", a.isImage}};
}

// Out::link is the text counterpart and has to stay in step with the keys, their order and the
// conditions here.
base::Json ToJson(const ParsedLink& l) {
  base::Json j{{"raw", l.raw}, {"target", l.target}};
  if (!l.heading.empty()) j["heading"] = l.heading;
  if (!l.alias.empty()) j["alias"] = l.alias;
  j["isEmbed"] = l.isEmbed;
  if (l.isMarkdown) j["isMarkdown"] = true;
  if (!l.resolvedPath.empty()) j["resolvedPath"] = l.resolvedPath;
  j["exists"] = l.exists;
  if (l.isImage) j["isImage"] = true;
  j["line"] = l.line;
  j["snippet"] = l.snippet;
  return j;
}

namespace {

// The answer's JSON written as text, in the key order and encoding of the JSON writer.
class Out {
 public:
  std::string s;
  // Writes the comma before the key unless it is the first of its object; the braces are the
  // caller's job. The name is copied without escaping, so it must need none.
  void key(std::string_view k, bool first = false) {
    if (!first) s.push_back(',');
    s.push_back('"');
    s.append(k);
    s.append("\":");
  }
  void str(std::string_view v) { base::AppendJSONString(s, v); }
  void num(long long v) { s.append(std::to_string(v)); }
  void boolean(bool v) { s.append(v ? "true" : "false"); }
  void strings(const std::vector<std::string>& v) {
    s.push_back('[');
    for (size_t i = 0; i < v.size(); ++i) {
      if (i) s.push_back(',');
      str(v[i]);
    }
    s.push_back(']');
  }
  void note(const NoteInfo& n) {
    key("path", true), str(n.path), key("name"), str(n.name), key("basename"), str(n.basename), key("title"), str(n.title);
    // The comma operator keeps both calls under the one if; as two statements, the value would be
    // written without its key.
    if (!n.aliases.empty()) key("aliases"), strings(n.aliases);
    if (!n.headings.empty()) key("headings"), strings(n.headings);
  }
  void link(const ParsedLink& l) {
    key("raw", true), str(l.raw), key("target"), str(l.target);
    if (!l.heading.empty()) key("heading"), str(l.heading);
    if (!l.alias.empty()) key("alias"), str(l.alias);
    key("isEmbed"), boolean(l.isEmbed);
    if (l.isMarkdown) key("isMarkdown"), boolean(true);
    if (!l.resolvedPath.empty()) key("resolvedPath"), str(l.resolvedPath);
    key("exists"), boolean(l.exists);
    if (l.isImage) key("isImage"), boolean(true);
    key("line"), num(l.line), key("snippet"), str(l.snippet);
  }
  void source(const NoteInfo& n) {
    key("sourcePath", true), str(n.path), key("sourceName"), str(n.basename), key("sourceTitle"), str(n.title);
  }
};

}  // namespace

base::Result<std::string> LinksView(const VaultEnv& env, const std::string& pathIn) {
  std::string root = VTRY(ActiveVaultDir(env));
  WarmIndex warm = WarmIndex::Of(root);
  const LinkIndex& idx = warm.Index();
  std::string active = base::ReplaceAll(pathIn, "\\", "/");
  active = trim(active);
  while (!active.empty() && active[0] == '/') active.erase(0, 1);
  // A path that is no exact note path is resolved like a link from the root. If that fails it
  // stays as given, which lets an "unresolved:" id through to the backlinks below.
  if (!active.empty() && !idx.noteByPath.count(active)) {
    Resolution r = idx.Resolve(active, "");
    if (r.found) active = r.path;
  }
  std::string activeLow = lower(active);
  struct Node {
    std::string id, label, path, labelLow;
    bool exists = true, current = false;
    int degree = 0;
  };
  // The notes come first, in index order, so node i is note i as long as i is below
  // idx.notes.size(); nodes for missing targets follow. They are addressed by index because
  // push_back may move them.
  std::vector<Node> nodes;
  nodes.reserve(idx.notes.size());
  for (size_t i = 0; i < idx.notes.size(); ++i) {
    const NoteInfo& n = idx.notes[i];
    nodes.push_back({n.path, n.basename, n.path, lower(n.basename), true,
                     !active.empty() && warm.PathLower(i) == activeLow, 0});
  }
  std::unordered_map<std::string, size_t> unresolvedIdx;
  // Each buffer collects comma-separated objects without the enclosing brackets, so one pass over
  // the notes can fill all three before the answer is put together.
  Out outgoing, backlinks, edges;
  bool activeMayBeUnresolved = activeLow.starts_with("unresolved:");
  std::unordered_set<size_t> seen;  // target nodes of the source's edges
  for (size_t si = 0; si < idx.notes.size(); ++si) {
    const NoteInfo& src = idx.notes[si];
    const auto& links = warm.Links(si);
    const auto& targets = warm.LinkTargets(si);
    bool isActive = nodes[si].current;
    if (isActive)
      for (const auto& l : links) {
        outgoing.s.append(outgoing.s.empty() ? "{" : ",{");
        outgoing.link(l);
        outgoing.s.push_back('}');
      }
    // Cleared per source: a repeated target is merged within one note, but not across notes.
    seen.clear();
    for (size_t li = 0; li < links.size(); ++li) {
      const ParsedLink& l = links[li];
      if (l.isImage) continue;
      size_t ti;
      bool targetIsActive;
      if (l.exists) {
        if (targets[li] < 0) continue;
        ti = static_cast<size_t>(targets[li]);
        if (ti == si) continue;
        targetIsActive = nodes[ti].current;
      } else {
        // Among missing targets only wiki links get a node of their own; a markdown link to a
        // missing file leaves no trace in the graph.
        if (l.isMarkdown) continue;
        std::string name = trim(StripMarkdownExt(l.target));
        if (name.empty()) continue;
        // Lower-cased so that "[[New]]" and "[[new]]" share one node; its label comes from the
        // link met first.
        std::string id = "unresolved:" + lower(name);
        // A note may itself carry such a path: the id is then that note's node.
        auto note = idx.noteByPath.find(id);
        // The stored index is the place the next push_back will fill, so a newly added id must get
        // its node before anything else is appended. When a note owns the id, the end iterator is
        // a filler and is not read.
        auto [it, added] = note != idx.noteByPath.end() ? std::pair{unresolvedIdx.end(), false}
                                                        : unresolvedIdx.emplace(id, nodes.size());
        if (added) {
          // Trailing slashes would leave the last segment empty: "a/b/" is labelled "b", and a
          // name made of slashes alone is labelled "/".
          std::string t = name;
          while (!t.empty() && t.back() == '/') t.pop_back();
          std::string label = t.empty() ? "/" : lastSegment(t);
          std::string labelLow = lower(label);
          nodes.push_back({id, std::move(label), name + ".md", std::move(labelLow), false, false, 0});
        }
        ti = note != idx.noteByPath.end() ? note->second : it->second;
        if (ti == si) continue;
        // Nodes of missing targets never have current set, so they are compared by id. The flag
        // worked out earlier saves lower-casing the id when the active path cannot be such an id.
        targetIsActive = ti < idx.notes.size() ? nodes[ti].current : activeMayBeUnresolved && lower(id) == activeLow;
      }
      // Two links from one note to the same target make one edge and add one to each degree; the
      // first of them decides isEmbed.
      if (seen.insert(ti).second) {
        edges.s.append(edges.s.empty() ? "{" : ",{");
        edges.key("source", true), edges.str(src.path), edges.key("target"), edges.str(nodes[ti].id);
        if (l.isEmbed) edges.key("isEmbed"), edges.boolean(true);
        edges.s.push_back('}');
        nodes[si].degree++;
        nodes[ti].degree++;
      }
      // Stands outside the test for repeats, so here each link to the active note is listed, even
      // several from one source. Links from the active note itself are left out.
      if (!active.empty() && targetIsActive && !isActive) {
        backlinks.s.append(backlinks.s.empty() ? "{" : ",{");
        backlinks.source(src);
        backlinks.key("line"), backlinks.num(l.line), backlinks.key("snippet"), backlinks.str(l.snippet);
        backlinks.key("raw"), backlinks.str(l.raw), backlinks.key("isEmbed"), backlinks.boolean(l.isEmbed);
        backlinks.s.push_back('}');
      }
    }
  }
  Out mentions;
  size_t mentionCount = 0;
  if (auto it = idx.noteByPath.find(active); it != idx.noteByPath.end()) {
    const NoteInfo& an = idx.notes[it->second];
    std::vector<std::string> names;
    // Names of fewer than two characters are dropped, since they would match almost everywhere,
    // and so is an alias that repeats an earlier name in another case.
    auto addName = [&](const std::string& raw) {
      std::string t = trim(raw);
      if (base::RuneCount(t) < 2) return;
      for (const auto& n : names)
        if (lower(n) == lower(t)) return;
      names.push_back(t);
    };
    addName(an.basename);
    for (const auto& a : an.aliases) addName(a);
    std::vector<MentionFinder> finders(names.begin(), names.end());
    // The quick tests below search text that is lower-cased for ASCII alone. That cannot rule out
    // a name with other letters, so a single such name turns the tests off.
    bool allAscii = std::all_of(finders.begin(), finders.end(), [](const auto& f) { return f.ascii(); });
    for (size_t si = 0; si < idx.notes.size(); ++si) {
      const NoteInfo& src = idx.notes[si];
      if (mentionCount >= 40) break;
      if (warm.PathLower(si) == activeLow) continue;
      const std::string& text = idx.content.at(src.path);
      // A note that holds none of the names anywhere has no mention.
      const std::string& textAscii = warm.LowerAscii(si);
      if (allAscii && std::none_of(finders.begin(), finders.end(), [&](const auto& f) {
            return FindText(textAscii, f.needleAscii()) != std::string::npos;
          }))
        continue;
      auto lines = splitLines(text);
      size_t body = bodyStartLine(lines);
      bool fence = false;
      size_t lineAt = 0;
      // lineAt is the byte offset of the line in the text, with 1 added for its "\n". It moves in
      // the loop header so that every continue keeps it right, and before ++li because it needs
      // the size of the line just left.
      for (size_t li = 0; li < lines.size() && mentionCount < 40; lineAt += lines[li].size() + 1, ++li) {
        // The front matter is stepped over here instead of starting at body, because lineAt has to
        // count its lines too.
        if (li < body) continue;
        if (isFenceView(lines[li])) {
          fence = !fence;
          continue;
        }
        if (fence) continue;
        std::string_view lowView = std::string_view(textAscii).substr(lineAt, lines[li].size());
        // Looks at the unmasked line first, which spares the copies and the masking below for
        // lines that hold no name.
        if (allAscii && std::none_of(finders.begin(), finders.end(), [&](const auto& f) {
              return lowView.find(f.needleAscii()) != std::string_view::npos;
            }))
          continue;
        const std::string line(lines[li]);
        std::string masked = MaskAllLinks(line);
        std::string maskedAscii = base::AsciiLower(masked);
        std::optional<std::string> maskedLower;
        // A line yields at most one mention, from the first name that hits: the basename, then the
        // aliases in their order.
        for (const auto& f : finders) {
          long p = f.Find(masked, maskedAscii, maskedLower);
          if (p < 0) continue;
          mentions.s.append(mentions.s.empty() ? "{" : ",{");
          mentions.source(src);
          mentions.key("line"), mentions.num(static_cast<long long>(li + 1));
          mentions.key("snippet"), mentions.str(Snippet(line));
          mentions.key("matchText"), mentions.str(line.substr(static_cast<size_t>(p), f.size()));
          mentions.s.push_back('}');
          ++mentionCount;
          break;
        }
      }
    }
  }
  // Sorts positions, not the nodes: the current one first, then higher degree, then label. Full
  // ties keep the order of creation, so the answer stays the same from call to call.
  std::vector<size_t> order(nodes.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](size_t x, size_t y) {
    const Node &a = nodes[x], &b = nodes[y];
    if (a.current != b.current) return a.current;
    if (a.degree != b.degree) return a.degree > b.degree;
    return a.labelLow < b.labelLow;
  });
  Out out;
  out.s.reserve(256 + idx.notes.size() * 200 + edges.s.size() + backlinks.s.size() + mentions.s.size());
  out.s.push_back('{');
  out.key("rootDir", true), out.str(root), out.key("activePath"), out.str(active);
  out.key("notes");
  // Empty notes and attachments are written as null, while the lists written by the lambda below
  // become "[]" when empty.
  if (idx.notes.empty()) {
    out.s.append("null");
  } else {
    out.s.push_back('[');
    for (size_t i = 0; i < idx.notes.size(); ++i) {
      out.s.append(i ? ",{" : "{");
      out.note(idx.notes[i]);
      out.s.push_back('}');
    }
    out.s.push_back(']');
  }
  out.key("attachments");
  if (idx.attachments.empty()) {
    out.s.append("null");
  } else {
    out.s.push_back('[');
    for (size_t i = 0; i < idx.attachments.size(); ++i) {
      const AttachmentInfo& a = idx.attachments[i];
      out.s.append(i ? ",{" : "{");
      out.key("path", true), out.str(a.path), out.key("name"), out.str(a.name), out.key("basename"), out.str(a.basename);
      out.key("extension"), out.str(a.extension), out.key("isImage"), out.boolean(a.isImage);
      out.s.push_back('}');
    }
    out.s.push_back(']');
  }
  auto list = [&](const char* k, const Out& items) {
    out.key(k);
    out.s.push_back('[');
    out.s.append(items.s);
    out.s.push_back(']');
  };
  list("outgoing", outgoing);
  list("backlinks", backlinks);
  list("unlinkedMentions", mentions);
  out.key("graph"), out.s.append("{\"nodes\":[");
  for (size_t k = 0; k < order.size(); ++k) {
    const Node& n = nodes[order[k]];
    out.s.append(k ? ",{" : "{");
    out.key("id", true), out.str(n.id), out.key("label"), out.str(n.label), out.key("path"), out.str(n.path);
    out.key("exists"), out.boolean(n.exists), out.key("degree"), out.num(n.degree);
    if (n.current) out.key("isCurrent"), out.boolean(true);
    out.s.push_back('}');
  }
  out.s.append("],\"edges\":[");
  out.s.append(edges.s);
  out.s.append("]}");
  // Present only when the byte budget left notes out, so a reader can tell that the view is
  // partial.
  if (!idx.skipped.empty()) out.key("skippedOverBudget"), out.strings(idx.skipped);
  out.s.append("}\n");
  // out.s is a member and not a local variable of its own, so without std::move the return would
  // copy the whole text.
  return std::move(out.s);
}

// The pointer is not read; its type alone picks the overload. The table is built on the first call
// and shared from then on.
const base::FieldTable<LinkifyRequest>& JsonTable(const LinkifyRequest*) {
  static const base::FieldTable<LinkifyRequest> t("vault.LinkifyRequest", {
      base::Field("sourcePath", &LinkifyRequest::sourcePath).PathText(),
      base::Field("line", &LinkifyRequest::line),
      base::Field("matchText", &LinkifyRequest::matchText),
      base::Field("targetName", &LinkifyRequest::targetName),
  });
  return t;
}

base::Result<base::Json> Linkify(const VaultEnv& env, const LinkifyRequest& req) {
  std::string root = VTRY(ActiveVaultDir(env));
  Resolved r = VTRY(ResolveNote(root, req.sourcePath, false));
  std::string match = trim(req.matchText), target = trim(req.targetName);
  if (match.empty() || target.empty() || req.line <= 0) return base::Fail(BadRequest("缺少要转换的文本或目标笔记名"));
  auto raw = ReadVaultFile(r.abs, kMaxNoteBytesIndex);
  if (!raw) return base::Fail(NotFound("找不到文档：" + r.rel));
  auto lines = base::Split(CRLFToLF(*raw), "\n");
  if (static_cast<size_t>(req.line) > lines.size()) return base::Fail(BadRequest("行号超出文档范围"));
  // A reference into lines, so the replacement below changes the text that Join puts together for
  // writing.
  std::string& line = lines[static_cast<size_t>(req.line - 1)];
  // Masking hides mentions that are already linked or stand in code, so they are not wrapped a
  // second time. The position found is valid in the unmasked line, and only this first mention is
  // changed.
  long p = FindMentionIndex(MaskAllLinks(line), match);
  if (p < 0) return base::Fail(BadRequest("该行未找到可转换的未链接提及（可能已是双链）"));
  std::string found = line.substr(static_cast<size_t>(p), match.size());
  // The text as found is kept as an alias unless it equals the target apart from case. For target
  // "Project Plan", "the Plan" becomes "the [[Project Plan|Plan]]"; for target "plan" it becomes
  // "the [[plan]]".
  std::string repl = lower(found) == lower(target) ? "[[" + target + "]]" : "[[" + target + "|" + found + "]]";
  line.replace(static_cast<size_t>(p), match.size(), repl);
  std::string updated = line;
  VTRY(WriteVaultFile(root, r.abs, base::Join(lines, "\n")));
  return base::Json{{"ok", true}, {"sourcePath", r.rel}, {"line", req.line}, {"updatedLine", updated}};
}

}  // namespace velmora::vault
