/*
 * Builds one list of gallery packs from the configured market sources and the gallery files on
 * disk. ListMarketPacks walks the sources first, then the folder, and fills the output last; rows
 * sit in a map by id while a separate vector keeps their order. The sources have to come first,
 * because a file on disk marks a market's row as installed if there is one and makes its own row
 * otherwise. Category names gathered along the way are used in the last pass, which also counts
 * the packs per category.
 */
#include "galleries/market_list.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <tuple>

#include "base/files.h"
#include "base/json.h"
#include "base/strings.h"
#include "fmt/format.h"
#include "galleries/install_records.h"
#include "galleries/poseatlas.h"
#include "netutil/http.h"

namespace velmora::galleries {

namespace fs = std::filesystem;
using base::Field;

// The unnamed pointer picks the overload for this type and is not read. The table is a
// function-local static, built on the first call, so the returned reference stays valid
// afterwards.
const base::FieldTable<MarketSourceStatus>& JsonTable(const MarketSourceStatus*) {
  static const base::FieldTable<MarketSourceStatus> t("galleries.MarketSourceStatus", {
      Field("id", &MarketSourceStatus::id),
      Field("name", &MarketSourceStatus::name),
      Field("url", &MarketSourceStatus::url),
      Field("activeMirror", &MarketSourceStatus::activeMirror).OmitEmpty(),
      Field("activeUrl", &MarketSourceStatus::activeUrl).OmitEmpty(),
      Field("official", &MarketSourceStatus::official).OmitEmpty(),
      Field("enabled", &MarketSourceStatus::enabled),
      Field("count", &MarketSourceStatus::count),
      Field("error", &MarketSourceStatus::error).OmitEmpty(),
      Field("fallback", &MarketSourceStatus::fallback).OmitEmpty(),
  });
  return t;
}

// The quoted keys are the JSON names and do not depend on the member names, so a member can be
// renamed without changing the data.
const base::FieldTable<MarketPackStatus>& JsonTable(const MarketPackStatus*) {
  using S = MarketPackStatus;
  static const base::FieldTable<S> t("galleries.MarketPackStatus", {
      Field("id", &S::id),
      Field("version", &S::version).OmitEmpty(),
      Field("installedVersion", &S::installedVersion).OmitEmpty(),
      Field("hasUpdate", &S::hasUpdate).OmitEmpty(),
      Field("name", &S::name),
      Field("nameEn", &S::nameEn).OmitEmpty(),
      Field("description", &S::description).OmitEmpty(),
      Field("badge", &S::badge).OmitEmpty(),
      Field("author", &S::author).OmitEmpty(),
      Field("license", &S::license).OmitEmpty(),
      Field("homepage", &S::homepage).OmitEmpty(),
      Field("categories", &S::categories).OmitEmpty(),
      Field("labels", &S::labels).OmitEmpty(),
      Field("multiVariant", &S::multiVariant).OmitEmpty(),
      Field("localOnly", &S::localOnly),
      Field("promptRole", &S::promptRole).OmitEmpty(),
      Field("supportsRefImage", &S::supportsRefImage),
      Field("sourceType", &S::sourceType),
      Field("upstreamUrl", &S::upstreamUrl).OmitEmpty(),
      Field("mirrorUrl", &S::mirrorUrl).OmitEmpty(),
      Field("source", &S::source),
      Field("marketId", &S::marketId).OmitEmpty(),
      Field("marketName", &S::marketName).OmitEmpty(),
      Field("marketUrl", &S::marketUrl).OmitEmpty(),
      Field("installed", &S::installed),
      Field("customInstall", &S::customInstall).OmitEmpty(),
      Field("mirror", &S::mirror).OmitEmpty(),
      Field("itemCount", &S::itemCount).OmitEmpty(),
      Field("cachedFiles", &S::cachedFiles).OmitEmpty(),
      Field("cachedBytes", &S::cachedBytes).OmitEmpty(),
  });
  return t;
}

namespace {

// Starting names for the category ids. ListMarketPacks takes a copy and lets market indexes
// overwrite entries there, so this shared map stays as built.
const std::map<std::string, std::string>& categoryLabels() {
  static const std::map<std::string, std::string> m = {
      {"pose", "人体姿态"},   {"costume", "服装穿搭"},  {"portrait", "人像与造型"}, {"scene", "场景与道具"},
      {"style", "风格与色彩"}, {"character", "角色设定"}, {"layout", "构图与版式"},  {"custom", "本地安装"},
  };
  return m;
}

std::string trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

// Fills in what the built-in rows have in common. The id also names the gallery file, so
// "tamsel-poses" leads to galleries/tamsel-poses.json on both mirrors.
MarketGallery fallbackRow(const char* id, const char* name, const char* nameEn, const char* badge, const char* category,
                          std::vector<std::string> labels, bool multi, const char* role, const char* description) {
  MarketGallery g;
  g.id = id;
  g.version = "1.0.0";
  g.name = name;
  g.nameEn = nameEn;
  g.badge = badge;
  g.description = description;
  g.license = "MIT";
  g.categories = {category};
  g.labels = std::move(labels);
  g.multiVariant = multi;
  g.localOnly = true;
  g.promptRole = role;
  g.supportsRefImage = true;
  // The converted gallery files are published in the official gallery market's repository.
  g.author = "tamsel";
  g.homepage = "https://github.com/tamsel/Tamsel-PoseAtlas";
  g.source.type = "json";
  g.source.url = fmt::format("https://raw.githubusercontent.com/velmora-app/velmora-gallery-market/main/galleries/{}.json", id);
  // The github mirror is a copy of source.url, so the address has to be set before this line.
  g.source.mirrors = {{"gitee", fmt::format("https://gitee.com/velmora-app/velmora-gallery-market/raw/main/galleries/{}.json", id)},
                      {"github", g.source.url}};
  g.source.upstreamUrl = "https://github.com/velmora-app/velmora-gallery-market";
  g.source.mirrorUrl = "https://gitee.com/velmora-app/velmora-gallery-market";
  return g;
}

}  // namespace

// An id passes if NormalizeID gives it back unchanged; one that would be altered is refused, not
// corrected. That is why ListMarketPacks trims and lowercases ids before asking.
bool validPackID(std::string_view raw) {
  auto id = NormalizeID(raw);
  if (!id || *id != raw) return false;
  static const std::set<std::string, std::less<>> reserved = {"styles", "layouts", "colors", "tones",
                                                              "characters", "props", "scenes", "assets"};
  return !reserved.count(*id);
}

// The ids have to match the pack table behind findExternalPack, or genericPackCacheStats would
// leave out these packs' shared picture folders.
std::vector<MarketGallery> BuiltinFallbackGalleries() {
  return {
      fallbackRow("tamsel-poses", "姿态图鉴", "Tamsel Poses", "288组 × 5视角", "pose",
                  {"official-curated", "open-source", "local-only", "multi-variant"}, true, "pose",
                  "288 组人体姿态 × 5 视角（正面/斜侧/侧面/俯视/仰视）共 1,439 张人台线稿参考，支持精确选角度入图。"),
      fallbackRow("tamsel-costumes", "衣装图鉴", "Tamsel Costumes", "1,407 套服饰", "costume",
                  {"official-curated", "open-source", "local-only"}, false, "costume",
                  "1,407 套无人物服饰单品图鉴 × 8 季节与风格分类，适合固定穿搭、服饰材质与廓形参考。"),
      fallbackRow("tamsel-faces", "人像图鉴", "Tamsel Faces", "1,499 张人像", "portrait",
                  {"official-curated", "open-source", "local-only"}, false, "face",
                  "1,499 张正面脸部与造型参考，按脸部/造型与 4 种发长分类，适合固定角色颜值与发型气质。"),
  };
}

// Sums the PoseAtlas picture folders, if the id is one of those packs, with cache/<id> and <id>.
// packCacheStats compares the id exactly, while findExternalPack trims and lowercases it, so the
// id should arrive in lowercase, as ListMarketPacks passes it.
std::pair<int64_t, int64_t> genericPackCacheStats(const std::string& dir, std::string_view id) {
  int64_t files = 0, bytes = 0;
  // With an empty id the two paths below would point at the whole cache and the whole galleries
  // folder.
  if (id.empty()) return {0, 0};
  // This assignment overwrites both counters, so it has to run before the calls that add to them.
  if (findExternalPack(id)) std::tie(files, bytes) = packCacheStats(dir, id);
  base::AddFolderUsage(fs::path(dir) / "cache" / std::string(id), files, bytes);
  base::AddFolderUsage(fs::path(dir) / std::string(id), files, bytes);
  return {files, bytes};
}

MarketPackList ListMarketPacks(const base::Context& ctx, MarketIndexReader& reader, const std::string& dir,
                               const std::vector<settings::MarketSource>& sources, std::string_view mirror, bool refresh) {
  MarketPackList out;
  auto records = readAllInstallMeta(dir);
  std::map<std::string, std::string> catNames = categoryLabels();
  std::map<std::string, MarketPackStatus> packs;
  // Ids in the order they were first seen. An id is appended just when its row enters packs, so
  // both hold the same ids and none twice.
  std::vector<std::string> order;

  auto addPack = [&](const MarketGallery& g, const std::string& marketId, const std::string& marketName,
                     const std::string& marketUrl) {
    std::string id = base::ToLower(base::TrimSpace(g.id));
    // The first source to offer an id keeps it, and a later pack with the same id is dropped, so
    // the order of the sources decides who wins.
    if (!validPackID(id) || packs.count(id)) return;
    MarketPackStatus p;
    p.id = id;
    p.version = trimmed(g.version);
    p.nameEn = trimmed(g.nameEn);
    p.description = trimmed(g.description);
    p.badge = trimmed(g.badge);
    p.author = trimmed(g.author);
    p.license = trimmed(g.license);
    p.homepage = trimmed(g.homepage);
    p.promptRole = trimmed(g.promptRole);
    p.name = base::FirstNonBlankTrimmed({g.name, id});
    p.categories = g.categories;
    p.labels = g.labels;
    p.multiVariant = g.multiVariant;
    // Reference image support counts as on when the index does not say.
    p.supportsRefImage = g.supportsRefImage.value_or(true);
    p.sourceType = base::ToLower(base::TrimSpace(g.source.type));
    if (p.sourceType.empty()) {
      std::string u = base::ToLower(g.source.url);
      // Without a stated type, the last four characters of the address decide, ignoring case: an
      // address ending in "Pack.ZIP" gives "zip", an empty one gives "json".
      p.sourceType = u.size() >= 4 && u.compare(u.size() - 4, 4, ".zip") == 0 ? "zip" : "json";
    }
    p.upstreamUrl = base::FirstNonBlankTrimmed({g.source.upstreamUrl, g.homepage});
    p.mirrorUrl = trimmed(g.source.mirrorUrl);
    p.source = g.source;
    p.marketId = marketId;
    p.marketName = marketName;
    p.marketUrl = marketUrl;
    packs.emplace(id, std::move(p));
    order.push_back(id);
  };

  for (const auto& src : sources) {
    MarketSourceStatus st;
    st.id = src.id;
    st.url = src.url;
    st.official = src.official;
    st.enabled = src.enabled;
    st.name = base::FirstNonBlankTrimmed({src.name, src.id});
    // A disabled source still gets its status row, but nothing is fetched for it.
    if (!src.enabled) {
      out.sources.push_back(std::move(st));
      continue;
    }
    auto got = reader.FetchMarketIndexForSource(ctx, mirror, refresh, src);
    if (!got) {
      st.error = netutil::UserErrorText(got.error());
      // An unofficial source that fails adds no packs, just its error. An official one keeps the
      // error too, and its count becomes the number of built-in rows, which is 3.
      if (src.official) {
        auto rows = BuiltinFallbackGalleries();
        st.fallback = true;
        st.count = static_cast<int64_t>(rows.size());
        for (const auto& g : rows) addPack(g, src.id, st.name, src.url);
      }
      out.sources.push_back(std::move(st));
      continue;
    }
    st.activeMirror = got->mirror;
    st.activeUrl = got->url;
    // An official source keeps its configured name, while another one takes the title from its
    // index if there is one. This has to happen before addPack copies st.name into the packs.
    if (!src.official) {
      if (std::string t = got->index.title.Label(); !t.empty()) st.name = t;
    }
    for (const auto& [cid, cat] : got->index.metadata.categories) {
      // When two sources name the same category, the later one wins; a category without a title
      // leaves the earlier name in place.
      if (std::string t = cat.title.Label(); !t.empty()) catNames[cid] = t;
    }
    // This is the size of the index, including entries that addPack turns down as duplicates or
    // for their id.
    st.count = static_cast<int64_t>(got->index.galleries.size());
    std::string marketUrl = base::FirstNonBlankTrimmed({got->url, src.url});
    for (const auto& g : got->index.galleries) addPack(g, src.id, st.name, marketUrl);
    out.sources.push_back(std::move(st));
  }

  // The galleries installed in the folder, in file-name order.
  std::error_code ec;
  std::vector<fs::path> files;
  bool listed = false;
  // If the folder cannot be opened, the iterator made with ec starts at its end, so no files are
  // found.
  for (const auto& de : fs::directory_iterator(dir, ec)) {
    listed = true;
    std::string name = de.path().filename().string();
    std::error_code e2;
    if (de.is_directory(e2) || name.empty() || name[0] == '.') continue;
    if (name.size() < 5 || base::AsciiLower(name.substr(name.size() - 5)) != ".json") continue;
    files.push_back(de.path());
  }
  (void)listed;
  // Directory iteration has no fixed order. Sorting gives added rows a repeatable order, and if
  // two files carry the same id, the later file name sets the install fields.
  std::sort(files.begin(), files.end(), [](const fs::path& a, const fs::path& b) { return a.filename() < b.filename(); });
  for (const auto& f : files) {
    auto text = base::ReadFile(f);
    if (!text) continue;
    auto j = base::ParseJSON(*text);
    if (!j) continue;
    Registration reg;
    if (!base::DecodeJSON(*j, reg)) continue;
    std::string stem = f.filename().string();
    stem = stem.substr(0, stem.rfind('.'));
    // The id inside the file goes before the file name; "my-pack.json" without an id becomes
    // "my-pack".
    std::string id = base::ToLower(base::FirstNonBlankTrimmed({reg.ID, stem}));
    if (!validPackID(id)) continue;
    const InstalledPackMeta* rec = nullptr;
    // The pointer stays good because records is not changed after loading. Null means a gallery
    // file without an install record.
    if (auto r = records.find(id); r != records.end()) rec = &r->second;
    auto it = packs.find(id);
    // No source offered this id, so the row comes from the gallery file. Its version is the
    // recorded one, which keeps hasUpdate false below.
    if (it == packs.end()) {
      MarketPackStatus p;
      p.id = id;
      p.version = rec ? rec->version : std::string();
      p.name = base::FirstNonBlankTrimmed({reg.Name, id});
      p.nameEn = trimmed(reg.NameEn);
      p.description = trimmed(reg.Description);
      p.license = trimmed(reg.License);
      p.promptRole = trimmed(reg.PromptRole);
      p.badge = fmt::format("{} 条素材", reg.Items.size());
      p.categories = {"custom"};
      p.multiVariant = reg.MultiVariant;
      p.supportsRefImage = reg.SupportsRefImage.value_or(true);
      p.sourceType = base::FirstNonBlankTrimmed({rec ? rec->sourceType : std::string(), "json"});
      p.upstreamUrl = base::FirstNonBlankTrimmed({reg.UpstreamURL, rec ? rec->sourceUrl : std::string()});
      p.marketName = base::FirstNonBlankTrimmed({rec ? rec->marketName : std::string(), "本地/链接安装"});
      p.customInstall = true;
      // Pointing the iterator at the new row lets the code below treat both cases alike.
      it = packs.emplace(id, std::move(p)).first;
      order.push_back(id);
    }
    MarketPackStatus& p = it->second;
    p.installed = true;
    p.itemCount = static_cast<int64_t>(reg.Items.size());
    if (rec) {
      p.installedVersion = rec->version;
      p.mirror = base::FirstNonBlankTrimmed({rec->mirror, reg.Mirror});
      // The versions are compared for equality, not order: "1.1.0" offered against "1.0.0"
      // installed sets the flag, while equal strings or an empty one on either side do not.
      p.hasUpdate = !p.version.empty() && !rec->version.empty() && p.version != rec->version;
    } else {
      p.mirror = base::FirstNonBlankTrimmed({reg.Mirror, "gitee"});
    }
    auto [n, b] = genericPackCacheStats(dir, id);
    p.cachedFiles = n;
    p.cachedBytes = b;
  }

  std::map<std::string, size_t> catIndex;
  for (const auto& id : order) {
    MarketPackStatus& p = packs.at(id);
    // Installed packs were measured in the folder pass. The others can still have pictures, since
    // uninstalling may leave them behind.
    if (!p.installed) {
      auto [n, b] = genericPackCacheStats(dir, id);
      p.cachedFiles = n;
      p.cachedBytes = b;
    }
    for (const auto& c : p.categories) {
      // The size before the push is the index the new entry will get: with two categories listed,
      // a third is stored under 2. For a known category, emplace changes nothing and returns the
      // existing position.
      auto [pos, fresh] = catIndex.emplace(c, out.categories.size());
      if (fresh) {
        auto name = catNames.find(c);
        out.categories.push_back(Category{c, base::FirstNonBlankTrimmed({name == catNames.end() ? std::string() : name->second, c}), "", 0});
      }
      out.categories[pos->second].Count++;
    }
    // Moving empties the row in the map, so it comes after the last use of p; ids in order are
    // unique, so no row is moved twice.
    out.packs.push_back(std::move(p));
  }
  return out;
}

}  // namespace velmora::galleries
