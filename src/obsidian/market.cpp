/*
 * Merges the subscribed market indexes into one listing and installs market items from their
 * mirrors. FetchMarketIndex loads and caches a single address, FetchMarketIndexForSource tries the
 * mirrors of one source until an index loads, and ListMarketCatalog joins the sources in the order
 * given, where the first holder of an id wins. The cache is shared by the whole process under
 * cacheMu, which is not held during downloads. InstallFromMirrors hands the downloaded files to
 * Manager::writePluginFiles, or turns to InstallFromGitHub when no mirror delivers.
 */
#include "obsidian/market.h"

#include <mutex>
#include <set>

#include "base/strings.h"
#include "obsidian/install.h"
#include "netutil/http.h"

namespace velmora::obsidian {

const base::FieldTable<MarketIndexPlugin>& JsonTable(const MarketIndexPlugin*) {
  static const base::FieldTable<MarketIndexPlugin> t("obsidian.MarketIndexPlugin", {
      base::Field("id", &MarketIndexPlugin::id),
      base::Field("version", &MarketIndexPlugin::version).OmitEmpty(),
      base::Field("name", &MarketIndexPlugin::name),
      base::Field("author", &MarketIndexPlugin::author),
      base::Field("license", &MarketIndexPlugin::license).OmitEmpty(),
      base::Field("description", &MarketIndexPlugin::description),
      base::Field("repo", &MarketIndexPlugin::repo),
      base::Field("homepage", &MarketIndexPlugin::homepage).OmitEmpty(),
      base::Field("downloads", &MarketIndexPlugin::downloads).OmitEmpty(),
      base::Field("categories", &MarketIndexPlugin::categories).OmitEmpty(),
      base::Field("featured", &MarketIndexPlugin::featured).OmitEmpty(),
      base::Field("featuredTag", &MarketIndexPlugin::featuredTag).OmitEmpty(),
      base::Field("compatLevel", &MarketIndexPlugin::compatLevel).OmitEmpty(),
      base::Field("downloadMirrors", &MarketIndexPlugin::downloadMirrors).OmitEmpty(),
      base::Field("files", &MarketIndexPlugin::files).OmitEmpty(),
      base::Field("pricing", &MarketIndexPlugin::pricing).OmitEmpty(),
      base::Field("delivery", &MarketIndexPlugin::delivery).OmitEmpty(),
  });
  return t;
}

namespace {

constexpr int64_t MiB = int64_t(1) << 20;

// The index's item list; the keys around it decode into market::Envelope.
struct PluginList {
  std::vector<MarketIndexPlugin> plugins;
};
const base::FieldTable<PluginList>& JsonTable(const PluginList*) {
  static const base::FieldTable<PluginList> t("obsidian.MarketIndex", {base::Field("plugins", &PluginList::plugins)});
  return t;
}

// An index with the moment it was stored, from which its age is counted. The steady clock keeps
// that age right when the system time is changed.
struct CacheEntry {
  std::chrono::steady_clock::time_point at;
  MarketIndex index;
};
std::mutex cacheMu;
// Keyed by trimmed address; hold cacheMu for any access. An entry past its age stays until the
// next successful download of that address overwrites it.
std::map<std::string, CacheEntry>& cache() {
  static std::map<std::string, CacheEntry> c;
  return c;
}

// Starting names for categories; ListMarketCatalog replaces them with titles from the loaded
// indexes.
const std::map<std::string, std::string>& builtinCategoryNames() {
  static const std::map<std::string, std::string> m = {
      {"wechat", "公众号与发布"}, {"writing", "写作与排版"}, {"knowledge", "知识库与模板"}, {"media", "图床与白板"}};
  return m;
}

std::string trim(std::string_view s) { return std::string(base::TrimSpace(s)); }

}  // namespace

// Empty texts and false flags are left out, apart from id, name, url, enabled and count, which are
// written in any case. A reader must take a missing flag as false.
base::Json ToJson(const MarketSourceStatus& s) {
  base::Json j = base::Json::object();
  j["id"] = s.id;
  j["name"] = s.name;
  j["url"] = s.url;
  if (!s.activeMirror.empty()) j["activeMirror"] = s.activeMirror;
  if (!s.activeUrl.empty()) j["activeUrl"] = s.activeUrl;
  if (s.official) j["official"] = true;
  j["enabled"] = s.enabled;
  j["count"] = s.count;
  if (!s.error.empty()) j["error"] = s.error;
  if (s.fallback) j["fallback"] = true;
  return j;
}

base::Json ToJson(const MarketCategory& c) { return base::Json{{"id", c.id}, {"name", c.name}, {"count", c.count}}; }

// Both names are returned in either case, so the one not preferred still serves as the fallback.
// Case and outer spaces are ignored, and an empty preference puts gitee first.
std::vector<std::string> obsidianMirrorOrder(std::string_view preferred) {
  if (base::EqualFold(base::TrimSpace(preferred), "github")) return {"github", "gitee"};
  return {"gitee", "github"};
}

// Returns a copy of a cached index or downloads, checks and stores a new one. force skips the
// lookup but still refreshes the entry, so later unforced calls gain from it.
base::Result<MarketIndex> FetchMarketIndex(const Manager& m, const base::Context& ctx, const std::string& rawURL, bool force) {
  std::string url = trim(rawURL);
  if (!market::IsHTTPAddress(url)) return base::Fail(base::InvalidArgument("写作插件市场地址必须以 http:// 或 https:// 开头"));
  if (!force) {
    std::lock_guard lock(cacheMu);
    auto it = cache().find(url);
    if (it != cache().end() && std::chrono::steady_clock::now() - it->second.at < std::chrono::minutes(5)) {
      return it->second.index;
    }
  }
  // httpGetBytes is stricter than the check above and takes plain http from a loopback host only.
  // Each early return from here on leaves an older cache entry in place.
  auto body = VTRY(m.httpGetBytes(ctx, url, 8 * MiB, std::chrono::seconds(15)));
  auto j = base::ParseJSON(body);
  if (!j) return base::Fail(base::Error::Wrap("写作插件市场索引 JSON 无效：" + j.error().message(), j.error()));
  MarketIndex idx;
  PluginList list;
  // The same document is decoded twice, once for the shared envelope and once for the plugin list;
  // the second pass runs only if the first succeeded.
  auto st = base::DecodeJSON(*j, idx.env);
  if (st) st = base::DecodeJSON(*j, list);
  if (!st) return base::Fail(base::Error::Wrap("写作插件市场索引 JSON 无效：" + st.error().message(), st.error()));
  // Valid JSON may still be something else. Refusing another format or an empty list here keeps it
  // out of the cache and lets the caller try the next mirror.
  if (idx.env.format != 1 || list.plugins.empty()) {
    return base::Fail(base::InvalidArgument("写作插件市场索引必须是 Format 1 且包含 plugins 条目"));
  }
  idx.plugins = std::move(list.plugins);
  std::lock_guard lock(cacheMu);
  cache()[url] = {std::chrono::steady_clock::now(), idx};
  return idx;
}

base::Result<SourceFetch> FetchMarketIndexForSource(const Manager& m, const base::Context& ctx,
                                                    std::string_view preferred, bool force,
                                                    const settings::MarketSource& src) {
  auto cands = market::Candidates(src.mirrors, src.url, obsidianMirrorOrder(preferred), false,
                                  [](std::string_view u) { return market::IsHTTPAddress(u); });
  if (cands.empty()) return base::Fail(base::InvalidArgument("未配置有效的写作插件市场地址"));
  std::optional<base::Error> last;
  // The first mirror that yields a usable index wins, and its name and address go back to be shown
  // as the active ones. If none does, the error of the last one is returned; it is set because
  // cands is not empty here.
  for (auto& c : cands) {
    auto idx = FetchMarketIndex(m, ctx, c.url, force);
    if (idx) return SourceFetch{c.mirror, c.url, std::move(*idx)};
    last = idx.error();
  }
  return base::Fail(*last);
}

// Builds the listing in stages: items from each source, categories counted over them, then the
// community catalogue, and install state last. The order of sources decides which one keeps a
// plugin that several offer.
MarketCatalogResult ListMarketCatalog(const Manager& m, const base::Context& ctx,
                                      const std::vector<settings::MarketSource>& sources, std::string_view preferred,
                                      bool includeCommunity, bool force) {
  MarketCatalogResult out;
  std::map<std::string, std::string> names = builtinCategoryNames();
  std::vector<CatalogItem> items;
  std::set<std::string> seen;
  bool loaded = false;
  // Ids are compared in lower case, so "NoteToMP" and "notetomp" count as one plugin and the
  // earlier one stays. Items without an id are dropped.
  auto addItem = [&](CatalogItem it) {
    if (it.id.empty() || !seen.insert(base::ToLower(it.id)).second) return;
    items.push_back(std::move(it));
  };
  for (const auto& src : sources) {
    MarketSourceStatus st;
    st.id = src.id;
    st.url = src.url;
    st.official = src.official;
    st.enabled = src.enabled;
    st.name = src.name.empty() ? src.id : src.name;
    if (!src.enabled) {
      // A disabled source is still reported, with a count of 0, but nothing is downloaded for it.
      out.sources.push_back(st);
      continue;
    }
    auto got = FetchMarketIndexForSource(m, ctx, preferred, force, src);
    if (!got) {
      st.error = netutil::UserErrorText(got.error());
      // When the official source fails, the built-in picks take its place. loaded stays false, so
      // the listing can still be reported as offline; other sources only carry their error.
      if (src.official) {
        st.fallback = true;
        for (auto& p : curatedPicks()) {
          CatalogItem it;
          it.id = p.id;
          it.name = p.name;
          it.author = p.author;
          it.repo = p.repo;
          it.description = p.summary;
          it.featured = true;
          it.featuredTag = p.tag;
          it.categories = {"writing"};
          it.marketSourceId = src.id;
          it.marketSourceName = st.name;
          addItem(std::move(it));
        }
        st.count = static_cast<int64_t>(curatedPicks().size());
      }
      out.sources.push_back(st);
      continue;
    }
    st.activeMirror = got->mirror;
    st.activeUrl = got->url;
    // The official source keeps its configured name; others may be renamed by the title in their
    // index. This must precede the items, which copy st.name.
    if (!src.official) {
      if (auto l = got->index.env.title.Label(); !l.empty()) st.name = l;
    }
    for (auto& [cid, cat] : got->index.env.metadata.categories) {
      if (auto l = cat.title.Label(); !l.empty()) names[cid] = l;
    }
    // Counts what the index holds, before duplicates are dropped: with 10 plugins, 3 of them
    // already seen, it shows 10 while 7 are added.
    st.count = static_cast<int64_t>(got->index.plugins.size());
    for (auto& p : got->index.plugins) {
      CatalogItem it;
      it.id = trim(p.id);
      it.version = trim(p.version);
      it.name = trim(p.name);
      it.author = trim(p.author);
      it.license = trim(p.license);
      it.description = trim(p.description);
      it.repo = trim(p.repo);
      it.homepage = trim(p.homepage);
      it.downloads = p.downloads;
      it.categories = p.categories;
      // Set for market items here and cleared for community items below, so the flag tells the two
      // groups apart in the merged list.
      it.featured = true;
      it.featuredTag = trim(p.featuredTag);
      it.featuredSummary = trim(p.description);
      // The index says "verified" where the catalogue says "full"; other levels pass through
      // unchanged.
      it.compatLevel = trim(p.compatLevel) == "verified" ? "full" : trim(p.compatLevel);
      it.downloadMirrors = p.downloadMirrors;
      it.files = p.files;
      it.pricing = p.pricing;
      it.delivery = p.delivery;
      it.marketSourceId = src.id;
      it.marketSourceName = st.name;
      it.mirroredFast = !p.downloadMirrors.empty();
      addItem(std::move(it));
    }
    loaded = true;
    out.sources.push_back(st);
  }
  // order keeps the categories as they first appear, which the sorted map alone would lose. Items
  // in writing and media, then writing again, give writing 2 and media 1. Community items are
  // added later and are not counted.
  std::vector<std::string> order;
  std::map<std::string, int64_t> counts;
  for (auto& it : items) {
    for (auto& c : it.categories) {
      if (!counts.count(c)) order.push_back(c);
      ++counts[c];
    }
  }
  for (auto& c : order) out.categories.push_back({c, names.count(c) ? names[c] : c, counts[c]});
  bool communityFallback = false;
  if (includeCommunity) {
    auto cat = m.FetchCatalog(ctx, force);
    communityFallback = cat.fallback;
    if (cat.err) out.warning = "全量社区目录暂不可达，当前展示自有精选市场：" + netutil::UserErrorText(*cat.err);
    std::map<std::string, size_t> pos;
    // Holds positions, not pointers, because items grows in the loop below and may move in memory.
    for (size_t i = 0; i < items.size(); ++i) pos[base::ToLower(items[i].id)] = i;
    for (auto& c : cat.items) {
      std::string key = base::ToLower(c.id);
      if (auto f = pos.find(key); f != pos.end()) {
        // The market's entry wins over the community's; it only takes over a download count it
        // lacks.
        if (items[f->second].downloads == 0 && c.downloads > 0) items[f->second].downloads = c.downloads;
        continue;
      }
      c.featured = false;
      pos[key] = items.size();
      items.push_back(c);
    }
  }
  // Offline means nothing came from the network: no source loaded, and the community list was not
  // asked for or fell back to the picks. One loaded source is enough to make it false.
  out.offline = !loaded && (!includeCommunity || communityFallback);
  out.defaultMirror = market::NormalizeMirror(preferred);
  out.items = m.decorateCatalog(items);
  return out;
}

// Tries the mirrors in order of preference, then GitHub. The manifest and main.js must come from
// the same mirror, so files of different versions from two mirrors are not mixed.
base::Result<InstalledPlugin> InstallFromMirrors(const Manager& m, const base::Context& ctx, const std::string& repo,
                                                 const std::map<std::string, std::string>& mirrors,
                                                 const std::vector<std::string>& files, std::string_view preferred) {
  std::vector<std::string> bases;
  std::set<std::string> taken;
  auto add = [&](const std::string& raw) {
    std::string b = trim(raw);
    if (b.empty()) return;
    // File names are appended directly to the base, so it must end in a slash. This also makes the
    // same address with and without one count as a duplicate.
    if (b.back() != '/') b += "/";
    if (!market::IsHTTPAddress(b) || !taken.insert(b).second) return;
    bases.push_back(b);
  };
  for (auto& name : obsidianMirrorOrder(preferred)) {
    if (auto it = mirrors.find(name); it != mirrors.end()) add(it->second);
  }
  // Adds mirrors under other names, in order of name; those added above are dropped as duplicates.
  for (auto& [name, url] : mirrors) add(url);
  // styles.css is requested only when the item lists it, which saves a request for plugins without
  // one.
  bool wantStyles = false;
  for (auto& f : files) wantStyles = wantStyles || base::EqualFold(base::TrimSpace(f), "styles.css");
  for (auto& b : bases) {
    auto mb = m.httpGetBytes(ctx, b + "manifest.json", MiB, std::chrono::seconds(15));
    if (!mb || mb->empty()) continue;
    auto man = ParseManifest(*mb);
    if (!man) continue;
    auto js = m.httpGetBytes(ctx, b + "main.js", 32 * MiB, std::chrono::seconds(25));
    if (!js || js->empty()) continue;
    std::string styles;
    if (wantStyles) {
      if (auto s = m.httpGetBytes(ctx, b + "styles.css", 4 * MiB, std::chrono::seconds(12))) styles = *s;
    }
    InstallMeta meta;
    meta.sourceType = "market";
    // Records the repository when it can be parsed; otherwise the mirror itself becomes the source
    // and meta.repo is not filled.
    if (auto r = ParseGitHubRepo(repo)) {
      meta.source = m.env().endpoints.githubWeb + *r;
      meta.repo = *r;
    } else {
      meta.source = b;
    }
    // The result is final: a failure while writing is returned and does not lead to the next
    // mirror.
    return m.writePluginFiles(*mb, *js, *man, styles, meta);
  }
  // Reached when no mirror gave both a valid manifest and a non-empty main.js. Passing "market"
  // keeps the source type the same as for a mirror install.
  if (!base::TrimSpace(repo).empty()) return m.InstallFromGitHub(ctx, repo, "market");
  return base::Fail(base::InvalidArgument("缺少有效的镜像下载地址或 GitHub 仓库"));
}

}  // namespace velmora::obsidian
