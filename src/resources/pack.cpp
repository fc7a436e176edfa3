// Locating and loading a pack directory, and the process-wide current pack.
#include <algorithm>
#include <filesystem>
#include <set>
#include <shared_mutex>

#include <re2/re2.h>

#include "base/files.h"
#include "base/json_codec.h"
#include "base/strings.h"
#include "resources/resources.h"

namespace velmora::resources {

namespace fs = std::filesystem;
using base::Error;
using base::Result;

namespace {

// fs::status follows links, so a link to a file counts. Errors read as "not a file" and do not
// throw.
bool isFile(const fs::path& p) {
  std::error_code ec;
  auto st = fs::status(p, ec);
  return !ec && fs::exists(st) && !fs::is_directory(st);
}

// Names of the entries of dir that are not folders (empty when dir cannot be listed).
std::set<std::string> listFiles(const fs::path& dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    // A separate error code for the entry checks keeps one unreadable entry from ending the loop,
    // which stops on ec.
    std::error_code e2;
    if (!it->is_directory(e2) && it->exists(e2)) out.insert(it->path().filename().string());
  }
  return out;
}

bool pathExists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

// One entry of the object form of similarity.json.
struct SimilarEntry {
  // The score is decoded but not used for sorting; the order in the file is what parseSimilarity
  // keeps.
  std::string number;
  double score = 0;
};
const base::FieldTable<SimilarEntry>& JsonTable(const SimilarEntry*) {
  static const base::FieldTable<SimilarEntry> t("resources.similarEntry", {
      base::Field("number", &SimilarEntry::number),
      base::Field("score", &SimilarEntry::score),
  });
  return t;
}

// style_alias_map.json.
struct AliasFile {
  std::map<std::string, std::string> legacyToNew;
};
const base::FieldTable<AliasFile>& JsonTable(const AliasFile*) {
  static const base::FieldTable<AliasFile> t("resources.aliasFile", {
      base::Field("legacy_to_new", &AliasFile::legacyToNew),
  });
  return t;
}

Result<Json> readJSON(const fs::path& p) {
  auto data = VTRY(base::ReadFile(p));
  return base::ParseJSON(data);
}

// Null counts as an empty list. The first bad element fails the whole list, and its position goes
// into the error path: out.size() equals the element's index, because each one before it was
// pushed, so the fourth is reported under "[3]".
template <class T>
Result<std::vector<T>> decodeList(const Json& j) {
  std::vector<T> out;
  if (j.is_null()) return out;
  if (!j.is_array()) return base::Fail(base::MismatchError("", base::JsonKind::kList, j));
  out.reserve(j.size());
  for (const auto& e : j) {
    auto item = T::FromJson(e);
    if (!item) return base::Fail(base::MismatchUnder(fmt::format("[{}]", out.size()), item.error()));
    out.push_back(std::move(*item));
  }
  return out;
}

// A missing file, broken JSON or a single bad element all give an empty list. Callers cannot tell
// these apart, so this suits optional files only; Load reads styles.json with decodeList directly
// to report the error.
template <class T>
std::vector<T> optionalList(const fs::path& p) {
  auto j = readJSON(p);
  if (!j) return {};
  auto l = decodeList<T>(*j);
  if (!l) return {};
  return std::move(*l);
}

// The middle part is lazy, so the split falls at the first slash: "FA  A / B / C" gives "FA", "A"
// and "B / C".
const RE2& groupPattern() {
  static const RE2 re(R"(^([A-Z]{2})\s+(.+?)\s*/\s*(.+)$)");
  return re;
}

const RE2& langMarker() {
  static const RE2 re(R"(<!--\s*(zh|en)\s*-->)");
  return re;
}

std::shared_mutex g_currentMu;
PackPtr g_current;

}  // namespace

namespace detail {

// "..\..\images\a.webp" becomes "images/a.webp". One leading "./" goes after the "../" run, while
// ".." further inside stays, so code that opens the file still has to check for it.
std::string normImage(std::string_view p) {
  std::string s(p);
  std::replace(s.begin(), s.end(), '\\', '/');
  // i moves only past a full three-character match, so it cannot exceed the length and compare
  // does not throw.
  size_t i = 0;
  while (s.compare(i, 3, "../") == 0) i += 3;
  s.erase(0, i);
  if (s.rfind("./", 0) == 0) s.erase(0, 2);
  return s;
}

// Having styles.json is what qualifies a folder, not the folder's mere existence. The result is
// the reference folder itself, whereas Locate hands back the pack root.
Result<std::string> refDir(const std::string& dir) {
  for (const char* rel : {"references", "skills/velmora-style-prompter/references"}) {
    fs::path r = fs::path(dir) / rel;
    if (isFile(r / "styles.json")) return r.string();
  }
  return base::Fail(base::Errorf("{} has no references/styles.json", dir));
}

// Tries the object form, then the plain form. Input that fits neither gives an empty map, after
// which SimilarStyles ranks by text.
std::map<std::string, std::vector<std::string>> parseSimilarity(std::string_view data) {
  std::map<std::string, std::vector<std::string>> out;
  auto j = base::ParseJSON(data);
  if (!j || !j->is_object()) return out;
  // Object form: {"styles": {"FA-001": [{"number": "FA-002", "score": 0.9}, ...]}}.
  bool objectForm = [&] {
    auto st = j->find("styles");
    if (st == j->end() || !st->is_object() || st->empty()) return false;
    // Filled aside and moved to out at the end, so a failure halfway leaves out empty for the
    // plain form.
    std::map<std::string, std::vector<std::string>> tmp;
    for (auto it = st->begin(); it != st->end(); ++it) {
      // Creates the key before looking at the value, so a null list is kept as an empty one.
      auto& list = tmp[it.key()];
      if (it.value().is_null()) continue;
      if (!it.value().is_array()) return false;
      for (const auto& e : it.value()) {
        if (e.is_null()) {
          list.emplace_back();
          continue;
        }
        if (!e.is_object()) return false;
        SimilarEntry entry;
        if (!base::DecodeJSON(e, entry)) return false;
        list.push_back(std::move(entry.number));
      }
    }
    out = std::move(tmp);
    return true;
  }();
  if (objectForm) return out;
  // Plain form: {"FA-001": ["FA-002", ...]}.
  for (auto it = j->begin(); it != j->end(); ++it) {
    if (it.value().is_null()) {
      out[it.key()];
      continue;
    }
    // One value of the wrong type voids the whole table, not just its own key.
    if (!it.value().is_array()) return {};
    std::vector<std::string> list;
    for (const auto& e : it.value()) {
      if (e.is_null()) {
        list.emplace_back();
        continue;
      }
      if (!e.is_string()) return {};
      list.push_back(e.get<std::string>());
    }
    out[it.key()] = std::move(list);
  }
  return out;
}

// Each section runs from the end of its marker to the start of the next one, or to the end of the
// text. Text before the first marker is dropped, and a text without markers gives two empty
// strings. When a language appears twice, the later section replaces the earlier one.
std::pair<std::string, std::string> splitLangs(std::string_view text) {
  struct Mark {
    size_t start, end;
    bool zh;
  };
  std::vector<Mark> marks;
  re2::StringPiece input(text.data(), text.size());
  re2::StringPiece m[2];
  size_t pos = 0;
  while (pos <= text.size() && langMarker().Match(input, pos, text.size(), RE2::UNANCHORED, m, 2)) {
    // The match is a view into text, so subtracting the pointers gives its offset.
    size_t start = static_cast<size_t>(m[0].data() - text.data());
    size_t end = start + m[0].size();
    marks.push_back({start, end, m[1] == "zh"});
    pos = end > start ? end : end + 1;
  }
  std::string zh, en;
  for (size_t i = 0; i < marks.size(); ++i) {
    size_t stop = i + 1 < marks.size() ? marks[i + 1].start : text.size();
    std::string section(base::TrimSpace(text.substr(marks[i].end, stop - marks[i].end)));
    (marks[i].zh ? zh : en) = std::move(section);
  }
  return {zh, en};
}

}  // namespace detail

Result<std::string> Locate(const std::vector<std::string>& candidates) {
  for (const auto& c : candidates) {
    if (c.empty()) continue;
    if (detail::refDir(c)) return c;
  }
  return base::Fail(base::NotFound("no resource pack found"));
}

// The order of steps matters: the image root is settled before the style loop, which looks for
// grid files under it, and the indexes are built last, once layout ids are upper-cased.
Result<PackPtr> Load(const std::string& dir) {
  const std::string rs = VTRY(detail::refDir(dir));
  const fs::path R(rs), D(dir);
  auto p = std::make_shared<Pack>();
  p->Dir = dir;
  p->ImageRoot = dir;

  // A manifest version is used as it is. Otherwise version.json counts with a prefix, so "1.4"
  // becomes "skill-1.4"; with neither file readable the version is "dev".
  auto mv = detail::readVersionFile((D / "manifest.json").string());
  if (mv && !mv->Version.empty()) {
    p->Version = mv->Version;
  } else if (auto vv = detail::readVersionFile((R / "version.json").string())) {
    p->Version = "skill-" + vv->Version;
  } else {
    p->Version = "dev";
  }

  {
    auto data = base::ReadFile(R / "styles.json");
    if (!data) return base::Fail(Error::Prefix("styles.json: ", data.error()));
    auto j = base::ParseJSON(*data);
    if (!j) return base::Fail(Error::Prefix("styles.json: ", j.error()));
    auto styles = decodeList<Style>(*j);
    if (!styles) return base::Fail(Error::Prefix("styles.json: ", styles.error()));
    p->Styles = std::move(*styles);
  }

  p->Layouts = optionalList<Layout>(R / "layouts.json");
  p->Colors = optionalList<Color>(R / "colors.json");
  p->Tones = optionalList<Tone>(R / "tones.json");
  if (auto j = readJSON(R / "model_capabilities.json")) {
    if (auto c = Capabilities::FromJson(*j)) p->Capabilities = std::move(*c);
  }
  if (auto j = readJSON(R / "style_alias_map.json"); j && j->is_object()) {
    // A table that is not a map of texts gives no aliases.
    if (AliasFile f; base::DecodeJSON(*j, f)) p->Aliases = std::move(f.legacyToNew);
  }
  // The first file that can be read ends the search, even when it parses to an empty map.
  for (const fs::path& f : {R / "similarity.json", D / "similarity.json"}) {
    if (auto data = base::ReadFile(f)) {
      p->Similar = detail::parseSimilarity(*data);
      break;
    }
  }
  for (const fs::path& f : {R / "prompt_rules.json", D / "prompt_rules.json"}) {
    if (auto data = base::ReadFile(f)) {
      p->Rules = std::move(*data);
      break;
    }
  }

  static const std::pair<const char*, const char*> kAssetFiles[] = {
      {"character", "characters.json"}, {"prop", "props.json"}, {"scene", "scenes.json"}};
  for (const auto& [kind, file] : kAssetFiles) {
    for (auto& a : optionalList<Asset>(R / file)) {
      // Overwrites whatever kind the record itself carried, so the file name decides.
      a.Kind = kind;
      a.Image = detail::normImage(a.Image);
      p->Assets.push_back(std::move(a));
    }
  }
  // Being stable, the sort keeps characters before props before scenes when ids are equal.
  std::stable_sort(p->Assets.begin(), p->Assets.end(), [](const Asset& a, const Asset& b) { return a.ID < b.ID; });

  // Covers a dir that is itself the skill folder: from /x/skills/velmora-style-prompter/references
  // three steps up is /x, whose images folder is then used. An images folder in the pack root
  // takes precedence.
  if (!pathExists(D / "images") && pathExists(R / "../../../images")) {
    p->ImageRoot = base::Clean(R / "../../..").string();
  }
  const fs::path imageRoot(p->ImageRoot);

  std::map<std::string, Group> groups;
  std::map<std::string, std::set<std::string>> gridFiles;
  for (auto& s : p->Styles) {
    if (s.Source.empty()) s.Source = "official";
    std::string code, zh, en;
    if (RE2::FullMatch(s.Group, groupPattern(), &code, &zh, &en)) {
      s.GroupCode = code;
      s.GroupZh = std::string(base::TrimSpace(zh));
      s.GroupEn = std::string(base::TrimSpace(en));
    } else if (s.Number.size() >= 2) {
      // When the group text does not match the pattern, the code comes from the number ("FA-002"
      // gives "FA") and the whole text serves as the Chinese name.
      s.GroupCode = s.Number.substr(0, 2);
      s.GroupZh = s.Group;
    }
    if (s.Image.empty()) s.Image = "images/individual/" + s.GroupCode + "/" + s.Number + ".webp";
    s.Image = detail::normImage(s.Image);
    // Unlike Image, which gets its default path unchecked, Grid is filled in only when the file is
    // there, so an empty Grid means none was found.
    if (s.Grid.empty()) {
      std::string grid = "images/individual/" + s.GroupCode + "/" + s.Number + "_grid.webp";
      std::string file = s.Number + "_grid.webp";
      if (base::ValidFileName(s.GroupCode) && base::ValidFileName(file)) {
        // One listing per group folder instead of one probe per style.
        auto [it, fresh] = gridFiles.try_emplace(s.GroupCode);
        // fresh is true on the first visit to a group code, so even an empty folder is listed just
        // once.
        if (fresh) it->second = listFiles(imageRoot / "images" / "individual" / s.GroupCode);
        if (it->second.count(file)) s.Grid = grid;
      } else if (auto gp = base::SafeJoin(imageRoot, grid); gp && isFile(*gp)) {
        s.Grid = grid;
      }
    }
    s.Grid = detail::normImage(s.Grid);
    auto [it, fresh] = groups.try_emplace(s.GroupCode);
    // The first style of a group supplies its names; later ones only raise the count. The map is
    // ordered by code, which gives Groups its order.
    if (fresh) it->second = Group{s.GroupCode, s.GroupZh, s.GroupEn, 0};
    it->second.Count++;
  }
  for (auto& [code, g] : groups) p->Groups.push_back(std::move(g));

  const fs::path parent = R.parent_path();
  for (auto& l : p->Layouts) {
    l.ID = base::ToUpper(l.ID);
    l.Image = detail::normImage(l.Image);
    if (l.Source.empty()) l.Source = "official";
    // Inline Chinese text takes precedence over the prompt file. When a file is read, it replaces
    // the English text too.
    if (!l.PromptZh.empty() || l.PromptFile.empty()) continue;
    // Prompt files are pack-relative; SafeJoin keeps them inside the pack.
    std::vector<Result<fs::path>> tries = {
        base::SafeJoin(parent, l.PromptFile), base::SafeJoin(D, l.PromptFile), base::SafeJoin(R, l.PromptFile),
        base::SafeJoin(R, fs::path(base::ReplaceAll(l.PromptFile, "\\", "/")).filename().string())};
    // Candidates go from beside the reference folder to the pack root, the reference folder, and
    // last the bare file name inside it. The first readable file ends the search, even if it holds
    // no language markers.
    for (size_t k = 0; k < tries.size(); ++k) {
      const auto& t = tries[k];
      if (!t) continue;
      // The same file tried twice reads the same way; skip repeats (the root is often R's parent).
      bool seen = false;
      for (size_t q = 0; q < k; ++q) seen = seen || (tries[q] && *tries[q] == *t);
      if (seen) continue;
      if (auto text = base::ReadFile(*t)) {
        auto [zh, en] = detail::splitLangs(*text);
        l.PromptZh = std::move(zh);
        l.PromptEn = std::move(en);
        break;
      }
    }
  }
  for (auto& c : p->Colors) c.Image = detail::normImage(c.Image);
  for (auto& t : p->Tones) t.Image = detail::normImage(t.Image);

  // Has to follow the loops above, since the maps copy the final ids as keys.
  p->reindex();
  return PackPtr(std::move(p));
}

// The pointer is copied under the shared lock, and that copy keeps the pack alive after SetCurrent
// swaps in another.
PackPtr Current() {
  std::shared_lock lock(g_currentMu);
  return g_current;
}

void SetCurrent(PackPtr p) {
  std::unique_lock lock(g_currentMu);
  g_current = std::move(p);
}

}  // namespace velmora::resources
