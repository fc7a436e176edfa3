// Run helpers shared by generation, the works library, publishing and auto-share.
#include "works/runs.h"

#include <filesystem>

#include "base/json_codec.h"
#include "base/strings.h"
#include "netutil/url.h"
#include "jobs/jobs.h"
#include "resources/resources.h"

namespace velmora::works {

namespace fs = std::filesystem;
using base::Json;

// Index and source are written even when unset; the text members go out just when non-empty. An
// absent key reads back as its default, so dropping an empty string loses nothing on the way
// through FromJson.
Json RunRefMeta::ToJson() const {
  Json j{{"index", index}, {"source", source}};
  auto opt = [&](const char* k, const std::string& v) {
    if (!v.empty()) j[k] = v;
  };
  opt("galleryId", galleryId);
  opt("itemId", itemId);
  opt("variant", variant);
  opt("code", code);
  opt("assetId", assetId);
  opt("mediaId", mediaId);
  opt("url", url);
  opt("sha256", sha256);
  opt("label", label);
  opt("role", role);
  opt("note", note);
  opt("localPath", localPath);
  return j;
}

// Read leniently: a key of another type keeps the default.
const base::FieldTable<RunRefMeta>& JsonTable(const RunRefMeta*) {
  using M = RunRefMeta;
  // These keys mirror the ones ToJson writes. A member added to one place has to be added to the
  // other, or its value is lost when a run's meta is read back. The unnamed pointer parameter
  // carries no data and just selects the overload for the type.
  static const base::FieldTable<M> t("works.RunRefMeta", {
      base::Field("index", &M::index).Lenient().WholeFloat(), base::Field("source", &M::source).Lenient(),
      base::Field("galleryId", &M::galleryId).Lenient(), base::Field("itemId", &M::itemId).Lenient(),
      base::Field("variant", &M::variant).Lenient(), base::Field("code", &M::code).Lenient(),
      base::Field("assetId", &M::assetId).Lenient(), base::Field("mediaId", &M::mediaId).Lenient(),
      base::Field("url", &M::url).Lenient(), base::Field("sha256", &M::sha256).Lenient(),
      base::Field("label", &M::label).Lenient(), base::Field("role", &M::role).Lenient(),
      base::Field("note", &M::note).Lenient(), base::Field("localPath", &M::localPath).Lenient(),
  });
  return t;
}

// Anything but a JSON object gives a default record, whose index 0 means "not set".
RunRefMeta RunRefMeta::FromJson(const Json& j) {
  RunRefMeta m;
  if (j.is_object()) (void)base::DecodeJSON(j, m);  // every field is lenient
  return m;
}

std::string RunDir(const std::string& name) { return jobs::RunDir(name); }

base::Status WriteRunJSON(store::DB& db, const std::string& runID) { return jobs::WriteRunJSON(db, runID); }

namespace {

// The older form of a recipe's layout, and the one run meta flag read here.
struct LayoutRef {
  std::string id, name;
};
const base::FieldTable<LayoutRef>& JsonTable(const LayoutRef*) {
  static const base::FieldTable<LayoutRef> t("works.layoutRef", {
      base::Field("id", &LayoutRef::id).Lenient(),
      base::Field("name", &LayoutRef::name).Lenient(),
  });
  return t;
}

struct RunMetaFlags {
  bool directPrompt = false;
};
const base::FieldTable<RunMetaFlags>& JsonTable(const RunMetaFlags*) {
  static const base::FieldTable<RunMetaFlags> t("works.runMeta", {
      base::Field("directPrompt", &RunMetaFlags::directPrompt).Lenient(),
  });
  return t;
}

// Blank text, broken JSON, a value that is not an object and the empty object {} count alike as
// having no recipe. That is what lets resolveRunRecipe look further when a run stores just "{}".
std::optional<Json> recipeObject(const std::string& raw) {
  if (base::TrimSpace(raw).empty()) return std::nullopt;
  auto j = base::ParseJSON(raw);
  if (!j || !j->is_object() || j->empty()) return std::nullopt;
  return *j;
}

bool nonBlankString(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() && !base::TrimSpace(it->get<std::string>()).empty();
}

// One useful element is enough. ["", null] counts as empty, while ["", 0] does not, because a
// value that is neither text nor null passes.
bool nonEmptyList(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_array()) return false;
  for (const auto& v : *it) {
    if (v.is_string() ? !base::TrimSpace(v.get<std::string>()).empty() : !v.is_null()) return true;
  }
  return false;
}

}  // namespace

// The run's own recipe wins; after that the order of others decides, so the caller's sorting picks
// the version borrowed from. The result is a copy, and the layout conversion below leaves the
// stored runs unchanged.
std::optional<Json> resolveRunRecipe(const std::vector<store::Run>& others, const store::Run& run) {
  std::optional<Json> rec = recipeObject(run.Recipe);
  if (!rec) {
    for (const auto& o : others) {
      // Each miss assigns nullopt again, so leaving the loop without a hit is caught by the same
      // test as having no others.
      if ((rec = recipeObject(o.Recipe))) break;
    }
  }
  if (!rec) return std::nullopt;
  // The layout is written as text; older records may hold {id, name}.
  Json& r = *rec;
  if (auto it = r.find("layout"); it != r.end() && it->is_object()) {
    LayoutRef ref;
    (void)base::DecodeJSON(*it, ref);  // every field is lenient
    const std::string id = std::move(ref.id), name = std::move(ref.name);
    // A layoutId already present is kept, even when it differs from the id inside the layout
    // object.
    if (!nonBlankString(r, "layoutId") && !id.empty()) r["layoutId"] = id;
    // {id: "a1", name: "Grid"} turns into layout "a1" plus layoutId "a1". With an empty id the
    // layout becomes the name "Grid" and no layoutId is added.
    r["layout"] = id.empty() ? name : id;
  }
  return rec;
}

// The meta flag is tested first and settles the matter even for an edit run. Without it the answer
// is inferred from absence: the recipe must exist and name no style, layout, color, tone or mood.
// A missing recipe gives false, since nothing can be concluded from it.
bool isDirectPromptRun(const std::optional<Json>& recipe, const store::Run& run) {
  if (auto meta = base::ParseJSON(run.Meta.empty() ? "{}" : run.Meta); meta && meta->is_object()) {
    if (RunMetaFlags flags; base::DecodeJSON(*meta, flags) && flags.directPrompt) return true;
  }
  if (base::EqualFold(base::TrimSpace(run.Mode), "edit")) return false;
  if (!recipe || !recipe->is_object()) return false;
  const Json& r = *recipe;
  if (nonEmptyList(r, "styleIds") || nonBlankString(r, "layoutId")) return false;
  // Both forms of layout are tested, so a recipe that did not go through resolveRunRecipe is
  // judged too.
  if (auto it = r.find("layout"); it != r.end()) {
    if (it->is_string() && !base::TrimSpace(it->get<std::string>()).empty()) return false;
    if (it->is_object() && (nonBlankString(*it, "id") || nonBlankString(*it, "name"))) return false;
  }
  if (nonEmptyList(r, "colors") || nonEmptyList(r, "tones")) return false;
  return !nonBlankString(r, "mood");
}

// Missing, blank or malformed meta gives an empty list, not an error. Entries that are not objects
// are dropped, so a position in the result can differ from the position in "refs": ["x", {"index":
// 2}] yields one record, whose index is still 2.
std::vector<RunRefMeta> extractRunRefMeta(const store::Run& run) {
  std::vector<RunRefMeta> out;
  if (base::TrimSpace(run.Meta).empty()) return out;
  auto meta = base::ParseJSON(run.Meta);
  if (!meta || !meta->is_object()) return out;
  auto it = meta->find("refs");
  if (it == meta->end() || !it->is_array()) return out;
  for (const auto& v : *it) {
    if (v.is_object()) out.push_back(RunRefMeta::FromJson(v));
  }
  return out;
}

namespace {

// Compared as whole strings after trimming, so a longer title that merely contains one of these is
// kept.
const char* const kPlaceholderTitles[] = {"未命名创作", "会话生图", "直出创作", "网站历史作品", "未命名"};

bool isPlaceholderTitle(std::string_view t) {
  std::string_view s = base::TrimSpace(t);
  if (s.empty()) return true;
  for (const char* p : kPlaceholderTitles) {
    if (s == p) return true;
  }
  return false;
}

// Commas count as well as sentence ends, because a long line is cut at a clause. The ASCII full
// stop is left out, so a number such as 2.5 does not end a title.
bool isSentenceMark(char32_t r) {
  switch (r) {
    case U'。': case U'！': case U'？': case U'!': case U'?': case U'；': case U';': case U'，': case U',':
      return true;
    default:
      return false;
  }
}

bool isQuote(char32_t r) {
  switch (r) {
    case U'“': case U'”': case U'‘': case U'’': case U'"': case U'\'': case U'「': case U'」':
    case U'『': case U'』': case U'《': case U'》':
      return true;
    default:
      return false;
  }
}

bool isCNNumeral(char32_t r) {
  return (r >= U'0' && r <= U'9') || std::u32string_view(U"一二三四五六七八九十两").find(r) != std::u32string_view::npos;
}

// Removes a leading page label such as 封面, 主图 or 第 3 张 and the marks after it.
std::u32string dropPageLabel(std::u32string s) {
  // i is the number of leading characters to drop. It moves off 0 once a full label has been
  // recognized.
  size_t i = 0;
  bool found = false;
  for (std::u32string_view p : {U"封面", U"主图", U"首图", U"尾图"}) {
    // With a text shorter than the label, compare looks at what is there and reports a difference,
    // so no length check is needed.
    if (s.compare(0, p.size(), p) == 0) {
      i = p.size();
      found = true;
      break;
    }
  }
  // In "第 3 张：猫" j skips the blank to 2, k passes the digit and the next blank to 4, where 张
  // stands, so i becomes 5. The loop at the end then drops the colon and leaves 猫.
  if (!found && !s.empty() && s[0] == U'第') {
    size_t j = 1;
    while (j < s.size() && base::IsSpace(s[j])) j++;
    size_t k = j;
    while (k < s.size() && isCNNumeral(s[k])) k++;
    if (k > j) {
      while (k < s.size() && base::IsSpace(s[k])) k++;
      // Without one of these counting words the text is no page label: 第三章 stays whole.
      if (k < s.size() && std::u32string_view(U"张页幅图").find(s[k]) != std::u32string_view::npos) {
        i = k + 1;
        found = true;
      }
    }
  }
  if (!found) return s;
  while (i < s.size() && (base::IsSpace(s[i]) || std::u32string_view(U":：、.-—").find(s[i]) != std::u32string_view::npos)) i++;
  return s.substr(i);
}

// Both loops stop where the ends meet, so a text made up of matching characters comes back empty.
// The predicate is a plain function pointer, which means a lambda passed here cannot capture.
std::u32string trimRunes(std::u32string s, bool (*pred)(char32_t)) {
  size_t a = 0, b = s.size();
  while (a < b && pred(s[a])) a++;
  while (b > a && pred(s[b - 1])) b--;
  return s.substr(a, b - a);
}

bool spaceOrPunct(char32_t r) { return base::IsSpace(r) || base::IsPunct(r) || isQuote(r); }

}  // namespace

// The steps depend on their order: page label, trailing bracket, quotes, length, then the edges
// again. Length is counted in code points, so a Chinese character counts as one. Just the first
// non-blank line is considered: if it cleans away to nothing, as 封面 does, the result is empty and
// later lines are not tried.
std::string extractCleanTitle(std::string_view text, int maxRunes) {
  if (maxRunes <= 0) maxRunes = 28;
  std::string line;
  for (const auto& l : base::Split(text, "\n")) {
    if (!base::TrimSpace(l).empty()) {
      line = std::string(base::TrimSpace(l));
      break;
    }
  }
  if (line.empty()) return {};
  std::u32string s = base::Runes(line);
  s = dropPageLabel(s);
  s = trimRunes(s, base::IsSpace);
  // A trailing composition note in brackets.
  if (!s.empty() && (s.back() == U'）' || s.back() == U')')) {
    size_t open = s.find_last_of(U"（(");
    // A bracket at position 0 is the whole title and stays. For 猫咪海报（竖版） open is 4, inner is 竖版
    // and 猫咪海报 remains.
    if (open != std::u32string::npos && open > 0) {
      std::u32string inner = s.substr(open + 1, s.size() - open - 2);
      // Since open is the last opening bracket, a bracket found inside means nested or unbalanced
      // ones, and the text is then left alone.
      if (inner.find_first_of(U"（()）") == std::u32string::npos) s = s.substr(0, open);
    }
  }
  // Quotes go after the bracket note, because in 《猫》（竖版） the closing quote reaches the end once
  // the note is gone.
  s = trimRunes(s, [](char32_t r) { return base::IsSpace(r) || isQuote(r); });
  if (s.size() > static_cast<size_t>(maxRunes)) {
    size_t cut = std::u32string::npos;
    // Starting at 8 keeps an early comma from leaving a title of a few characters. With a limit of
    // 28, a mark at 12 gives 12 characters; a first mark at 40 cuts there, and the hard limit
    // below then shortens it to 28.
    for (size_t i = 8; i < s.size(); i++) {
      if (isSentenceMark(s[i])) {
        cut = i;
        break;
      }
    }
    if (cut != std::u32string::npos) s = s.substr(0, cut);
    if (s.size() > static_cast<size_t>(maxRunes)) s = s.substr(0, maxRunes);
  }
  s = trimRunes(s, spaceOrPunct);
  std::string out = base::FromRunes(s);
  // Checked on the cleaned text, so a placeholder wrapped in quotes is rejected too.
  if (isPlaceholderTitle(out)) return {};
  return out;
}

// Cleaning serves as a test here and its result is thrown away: a good title is shown unshortened,
// while one that is nothing but a page label fails.
bool runTitleShownAsStored(std::string_view title) {
  return !isPlaceholderTitle(title) && !extractCleanTitle(title, 0).empty();
}

// The candidates run from the user's own words to the generated prompts, and the first one that
// survives cleaning wins. If none does, the stored title stays, placeholder or not.
void normalizeRunDisplayTitle(store::Run& run) {
  if (runTitleShownAsStored(run.Title)) return;
  std::vector<std::string> candidates{run.OriginalRequest};
  // At most one theme and one prompt are taken, the first non-blank of each; when it cleans to
  // nothing, those of later images are not tried.
  for (const auto& img : run.Images) {
    if (!base::TrimSpace(img.Theme).empty()) {
      candidates.push_back(img.Theme);
      break;
    }
  }
  for (const auto& img : run.Images) {
    if (!base::TrimSpace(img.Prompt).empty()) {
      candidates.push_back(img.Prompt);
      break;
    }
  }
  candidates.push_back(run.PromptZh);
  candidates.push_back(run.PromptEn);
  for (const auto& c : candidates) {
    if (base::TrimSpace(c).empty()) continue;
    std::string t = extractCleanTitle(c, 28);
    if (!t.empty()) {
      run.Title = t;
      return;
    }
  }
}

std::string normalizeLocalRef(std::string_view ref) {
  std::string r(base::TrimSpace(ref));
  if (r.empty()) return r;
  if (r.rfind("/files/local", 0) == 0) {
    size_t q = r.find('?');
    // A local link without a query names no file, so the result is empty, as for a blank
    // reference.
    if (q == std::string::npos) return {};
    return netutil::QueryValue(std::string_view(r).substr(q + 1), "p");
  }
  // After the prefix is cut the text falls through to the next test: /files/pack/images/a.png
  // becomes images/a.png and is then looked up in the pack.
  if (r.rfind("/files/pack/", 0) == 0) r = r.substr(std::string_view("/files/pack/").size());
  if (r.rfind("images/", 0) == 0) {
    // With no current pack, or no path for this picture, the relative text itself is returned, so
    // a caller may get something that is not an absolute path.
    if (auto pack = resources::Current()) {
      if (auto p = pack->ImagePath(r)) return *p;
    }
  }
  return r;
}

// The marker is searched in lower case, but the parts are cut from the original text, so ids keep
// their case. …/tamsel-poseatlas/Poses/sit/01.png gives tamsel-poses, item sit, variant 01;
// …/faces/a.png gives tamsel-faces, item a and no variant.
std::optional<TamselRef> parseTamselPathRef(std::string_view path) {
  std::string p = base::ReplaceAll(path, "\\", "/");
  std::string lower = base::ToLower(p);
  const std::string marker = "/tamsel-poseatlas/";
  size_t at = lower.find(marker);
  if (at == std::string::npos) return std::nullopt;
  std::vector<std::string> parts;
  for (auto& seg : base::Split(std::string_view(p).substr(at + marker.size()), "/")) {
    if (!seg.empty()) parts.push_back(seg);
  }
  // A kind folder and a file are the least that can name an item; empty segments from doubled
  // slashes were dropped before counting.
  if (parts.size() < 2) return std::nullopt;
  std::string first = base::ToLower(parts.front());
  TamselRef out;
  bool pose = false;
  if (base::Contains(first, "pose")) {
    out.galleryId = "tamsel-poses";
    pose = true;
  } else if (base::Contains(first, "costume") || base::Contains(first, "cloth") || base::Contains(first, "outfit")) {
    out.galleryId = "tamsel-costumes";
  } else if (base::Contains(first, "face") || base::Contains(first, "portrait")) {
    out.galleryId = "tamsel-faces";
  } else {
    return std::nullopt;
  }
  std::string file = parts.back();
  std::string stem = fs::path(file).stem().string();
  std::string parent = parts[parts.size() - 2];
  // The parent folder is the item just for poses that have a folder below the kind folder. A pose
  // file lying directly in the kind folder is its own item.
  if (pose && parts.size() >= 3 && parent != parts.front()) {
    out.itemId = parent;
    out.variant = stem;
  } else {
    out.itemId = stem;
  }
  return out;
}

}  // namespace velmora::works
