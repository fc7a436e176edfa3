// Lookups by code, own-resource merging, image files and the text ranking of styles.
#include <algorithm>
#include <filesystem>

#include <re2/re2.h>
#include <utf8proc.h>

#include "base/files.h"
#include "base/strings.h"
#include "resources/resources.h"

namespace velmora::resources {

namespace fs = std::filesystem;

namespace {

// Asked-for id -> id looked up; the two old layouts moved to the ip-character category.
std::string_view legacyLayout(std::string_view id) {
  // The match is exact, so the id must arrive trimmed and upper-cased, as Layout passes it: "
  // ig-036" becomes "IG-036" there and then "IP-002" here. The result can be a view of the
  // argument, so the caller has to copy it while the argument still lives.
  if (id == "IG-036") return "IP-002";
  if (id == "SC-023") return "IP-001";
  return id;
}

// A separator on either side stops a pair from forming, so pairs stay within one word. Tabs and
// line breaks are not in this list, so pairs do form with them.
bool isSeparator(char32_t r) {
  switch (r) {
    case U' ': case U'，': case U',': case U'。': case U'.': case U'；': case U';': case U'、':
    case U'：': case U':': case U'（': case U'）': case U'(': case U')': case U'「': case U'」':
    case U'/': case U'\\': case U'-': case U'—': case U'!': case U'！': case U'?': case U'？':
    case U'"': case U'\'': case U'“': case U'”': case U'‘': case U'’':
      return true;
    default:
      return false;
  }
}

// ASCII takes the short path by adding 32 to A-Z; other characters go through the utf8proc table.
// Both the query and the style texts pass through here, which makes matching ignore case.
char32_t lowerRune(char32_t r) {
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + 32 : r;
  return static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(r)));
}

// Appends to out without clearing it, unsorted and with repeats; callers run sortUnique
// afterwards. "Ab c" yields just the pair (a, b), since the space blocks (b, space) and (space,
// c). A one-character word yields nothing.
void appendGrams(std::string_view text, std::vector<uint64_t>& out) {
  char32_t prev = 0;
  bool havePrev = false;
  for (size_t i = 0; i < text.size();) {
    auto [r, w] = base::DecodeRune(text, i);
    i += w;
    r = lowerRune(r);
    if (havePrev && !isSeparator(prev) && !isSeparator(r)) {
      // The first character sits in the high 32 bits, so order matters: "ab" is 0x61 << 32 | 0x62,
      // which differs from "ba".
      out.push_back((static_cast<uint64_t>(prev) << 32) | r);
    }
    prev = r;
    havePrev = true;
  }
}

// Works on the tail starting at from. GramChunk stores many styles in one vector, and the runs
// before from are already final and must keep their positions.
void sortUnique(std::vector<uint64_t>& v, size_t from) {
  std::sort(v.begin() + static_cast<std::ptrdiff_t>(from), v.end());
  v.erase(std::unique(v.begin() + static_cast<std::ptrdiff_t>(from), v.end()), v.end());
}

// Size of the intersection of two sorted, unique lists.
size_t common(const uint64_t* a, size_t na, const uint64_t* b, size_t nb) {
  // A merge walk, at most na + nb steps. Unique input makes each shared value count once: {1, 3,
  // 5} and {3, 4, 5} give 2.
  size_t c = 0, i = 0, j = 0;
  while (i < na && j < nb) {
    if (a[i] < b[j]) ++i;
    else if (b[j] < a[i]) ++j;
    else { ++c; ++i; ++j; }
  }
  return c;
}

const RE2& codePattern() {
  static const RE2 re(R"(^([A-Za-z]{2})[-_]?(\d+)$)");
  return re;
}

}  // namespace

// The pairs of styles [begin, end) laid out back to back, computed once.
struct Pack::GramChunk {
  // Indexes into Styles of the pack that owns the chunk. They must be set before the first ensure
  // call, because the result is kept for good.
  size_t begin = 0, end = 0;
  std::once_flag once;
  std::vector<uint64_t> data;
  std::vector<uint32_t> offsets;  // end - begin + 1 entries

  // call_once lets several threads search one const pack: the first builds, the others wait, and
  // afterwards the vectors are just read. Packs made by WithCustom share this object, so whichever
  // pack gets here first fills it for all; that works because styles [begin, end) are equal in
  // each.
  void ensure(const std::vector<resources::Style>& styles) {
    std::call_once(once, [&] {
      offsets.reserve(end - begin + 1);
      // The leading 0 lets style k own data[offsets[k - begin]] up to data[offsets[k - begin + 1]]
      // with no special case for the first or last style.
      offsets.push_back(0);
      std::string text;
      for (size_t k = begin; k < end; ++k) {
        const auto& s = styles[k];
        text.clear();
        // The joining spaces are separators, so no pair spans two fields.
        text.append(s.Traits).append(" ").append(s.GenerationName).append(" ").append(s.Group).append(" ").append(s.Reference);
        size_t from = data.size();
        appendGrams(text, data);
        sortUnique(data, from);
        offsets.push_back(static_cast<uint32_t>(data.size()));
      }
    });
  }
};

namespace detail {

// Drops leading zeros, then pads to three digits: "7" and "0007" give "007", "1234" stays as it
// is, and both "000" and empty input give "000".
std::string pad3(std::string_view digits) {
  size_t i = 0;
  while (i < digits.size() && digits[i] == '0') ++i;
  std::string s(digits.substr(i));
  if (s.empty()) s = "0";
  while (s.size() < 3) s.insert(s.begin(), '0');
  return s;
}

std::vector<uint64_t> grams(std::string_view text) {
  std::vector<uint64_t> out;
  appendGrams(text, out);
  sortUnique(out, 0);
  return out;
}

}  // namespace detail

// The maps hold positions, not pointers, so they stay valid when a pack is copied. A repeated key
// overwrites the earlier one, which lets appended records win. Layout ids are stored as they stand
// while Layout searches in upper case, so they must be upper-cased beforehand.
void Pack::reindexMaps() {
  styleIdx_.clear();
  layoutIdx_.clear();
  colorIdx_.clear();
  toneIdx_.clear();
  styleIdx_.reserve(Styles.size());
  layoutIdx_.reserve(Layouts.size());
  for (size_t i = 0; i < Styles.size(); ++i) styleIdx_[Styles[i].Number] = i;
  for (size_t i = 0; i < Layouts.size(); ++i) layoutIdx_[Layouts[i].ID] = i;
  for (size_t i = 0; i < Colors.size(); ++i) colorIdx_[base::ToUpper(Colors[i].ID)] = i;
  for (size_t i = 0; i < Tones.size(); ++i) toneIdx_[base::ToUpper(Tones[i].ID)] = i;
}

// Puts all styles into one fresh chunk but builds no pairs; that cost waits for the first text
// search.
void Pack::reindex() {
  reindexMaps();
  gramChunks_.clear();
  auto c = std::make_shared<GramChunk>();
  c->begin = 0;
  c->end = Styles.size();
  gramChunks_.push_back(std::move(c));
}

// "#7" and "007" become "007" and then its alias if there is one; "fa2" and "FA_0002" become
// "FA-002"; other text is just upper-cased. Aliases are consulted here for all-digit references
// alone.
std::string Pack::CanonicalStyle(std::string_view ref) const {
  std::string_view s = base::TrimSpace(ref);
  if (!s.empty() && s.front() == '#') s.remove_prefix(1);
  // Trims again because "# 7" leaves a space behind the mark.
  s = base::TrimSpace(s);
  if (s.empty()) return {};
  if (std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    std::string padded = detail::pad3(s);
    if (auto it = Aliases.find(padded); it != Aliases.end()) return it->second;
    return padded;
  }
  std::string letters, digits;
  if (RE2::FullMatch(re2::StringPiece(s.data(), s.size()), codePattern(), &letters, &digits)) {
    return base::ToUpper(letters) + "-" + detail::pad3(digits);
  }
  return base::ToUpper(s);
}

// Tries the exact text, then the canonical form, then the alias of the canonical form. The last
// step serves lettered alias keys, which CanonicalStyle does not translate. The pointer refers
// into Styles, so it is good only while this pack lives.
const resources::Style* Pack::findStyle(std::string_view ref) const {
  if (auto it = styleIdx_.find(std::string(ref)); it != styleIdx_.end()) return &Styles[it->second];
  std::string canon = CanonicalStyle(ref);
  if (auto it = styleIdx_.find(canon); it != styleIdx_.end()) return &Styles[it->second];
  if (auto a = Aliases.find(canon); a != Aliases.end()) {
    if (auto it = styleIdx_.find(a->second); it != styleIdx_.end()) return &Styles[it->second];
  }
  return nullptr;
}

std::optional<resources::Style> Pack::Style(std::string_view ref) const {
  if (const auto* s = findStyle(ref)) return *s;
  return std::nullopt;
}

std::optional<resources::Layout> Pack::Layout(std::string_view id) const {
  std::string key(legacyLayout(base::ToUpper(base::TrimSpace(id))));
  if (auto it = layoutIdx_.find(key); it != layoutIdx_.end()) return Layouts[it->second];
  return std::nullopt;
}

std::optional<resources::Color> Pack::Color(std::string_view id) const {
  if (auto it = colorIdx_.find(base::ToUpper(base::TrimSpace(id))); it != colorIdx_.end()) return Colors[it->second];
  return std::nullopt;
}

std::optional<resources::Tone> Pack::Tone(std::string_view id) const {
  if (auto it = toneIdx_.find(base::ToUpper(base::TrimSpace(id))); it != toneIdx_.end()) return Tones[it->second];
  return std::nullopt;
}

std::optional<std::string> Pack::ImagePath(std::string_view p) const {
  std::string rel = detail::normImage(p);
  // normImage has already dropped leading "../" runs; a ".." left anywhere is refused, even inside
  // a name such as "a..b.webp".
  if (rel.empty() || rel.find("..") != std::string::npos || rel.rfind("images/", 0) != 0) return std::nullopt;
  auto full = base::SafeJoin(ImageRoot, rel);
  if (!full || !base::ResolveWithin(ImageRoot, *full)) return std::nullopt;  // no link out of the pack
  std::error_code ec;
  auto st = fs::status(*full, ec);
  if (ec || !fs::exists(st) || fs::is_directory(st)) return std::nullopt;
  return full->string();
}

// The score is shared pairs over the sum of both counts. With 4 query pairs, 6 style pairs and 3
// shared it is 3 / 10 = 0.3; identical sets reach the maximum, 0.5.
std::vector<resources::Style> Pack::rankByText(std::string_view text, int n, std::string_view exclude) const {
  std::vector<resources::Style> out;
  if (n <= 0) return out;
  const std::vector<uint64_t> A = detail::grams(text);
  if (A.empty()) return out;
  struct Scored {
    double score;
    size_t idx;
  };
  std::vector<Scored> kept;
  for (const auto& chunk : gramChunks_) {
    chunk->ensure(Styles);
    for (size_t k = chunk->begin; k < chunk->end; ++k) {
      if (Styles[k].Number == exclude) continue;
      size_t off = chunk->offsets[k - chunk->begin];
      size_t nb = chunk->offsets[k - chunk->begin + 1] - off;
      size_t c = common(A.data(), A.size(), chunk->data.data() + off, nb);
      // Styles sharing nothing are dropped, so fewer than n results can come back.
      if (c == 0) continue;
      kept.push_back({static_cast<double>(c) / static_cast<double>(A.size() + nb), k});
    }
  }
  // Chunks are walked in index order and the sort is stable, so equal scores keep pack order.
  std::stable_sort(kept.begin(), kept.end(), [](const Scored& a, const Scored& b) { return a.score > b.score; });
  size_t take = std::min(kept.size(), static_cast<size_t>(n));
  out.reserve(take);
  for (size_t i = 0; i < take; ++i) out.push_back(Styles[kept[i].idx]);
  return out;
}

// A non-empty list from the pack decides alone: unknown entries and the style itself are skipped,
// with no top-up from text ranking. Ranking runs only when the list is absent or empty.
std::vector<resources::Style> Pack::SimilarStyles(std::string_view ref, int n) const {
  std::vector<resources::Style> out;
  const auto* s = findStyle(ref);
  if (!s) return out;
  if (auto it = Similar.find(s->Number); it != Similar.end() && !it->second.empty()) {
    for (const auto& entry : it->second) {
      if (const auto* o = findStyle(entry); o && o->Number != s->Number) out.push_back(*o);
      if (static_cast<int>(out.size()) >= n) break;
    }
    return out;
  }
  std::string q = s->Traits + " " + s->GenerationName + " " + s->Group;
  return rankByText(q, n, s->Number);
}

std::vector<resources::Style> Pack::SearchStyles(std::string_view text, int n) const {
  return rankByText(text, n, "");
}

std::shared_ptr<const Pack> Pack::WithCustom(const std::vector<resources::Style>& styles,
                                             const std::vector<resources::Layout>& layouts) const {
  auto p = std::make_shared<Pack>(*this);
  size_t before = p->Styles.size();
  p->Styles.insert(p->Styles.end(), styles.begin(), styles.end());
  p->Layouts.insert(p->Layouts.end(), layouts.begin(), layouts.end());
  // Calls reindexMaps and not reindex, so the copy keeps the shared chunks and any pairs already
  // built. With 100 styles and 2 added, the new chunk covers just 100 to 102.
  p->reindexMaps();
  if (!styles.empty()) {
    auto c = std::make_shared<GramChunk>();
    c->begin = before;
    c->end = p->Styles.size();
    p->gramChunks_.push_back(std::move(c));
  }
  return p;
}

resources::Style defaultPackStyle(const Pack* p) {
  if (p) {
    for (const char* code : {"FA-002", "FA-006", "FA-018"}) {
      if (auto s = p->Style(code)) return *s;
    }
    if (!p->Styles.empty()) return p->Styles.front();
  }
  resources::Style s;
  s.Number = "FA-002";
  s.NameZh = "手绘插画";
  return s;
}

}  // namespace velmora::resources
