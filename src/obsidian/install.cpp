/*
 * Brings plugins in from a ZIP archive or a GitHub repository, and builds the community catalogue.
 * Downloads go through httpGetBytes, which checks the address before the request and again after
 * redirects. Both install paths put the new plugin together in a temporary directory, carry over
 * data.json and the first install time from the installed copy, and call replaceDir last, so an
 * earlier failure leaves the installed plugin as it was. FetchCatalog merges the remote list, the
 * download counts and the curated picks into a cache guarded by catalogMu_. Install state is laid
 * over a copy by decorateCatalog on the way out and is not cached.
 */
#include "obsidian/install.h"

#include <algorithm>
#include <re2/re2.h>
#include <set>

#include "base/files.h"
#include "base/strings.h"
#include "base/timeutil.h"
#include "netutil/http.h"
#include "netutil/url.h"
#include "obsidian/folders.h"
#include "obsidian/store.h"
#include "ziputil/ziputil.h"

namespace velmora::obsidian {

namespace {

constexpr int64_t MiB = int64_t(1) << 20;

int64_t nowMillis() { return base::UnixMillis(std::chrono::system_clock::now()); }

}  // namespace

// The parsed host is compared whole, so over http a longer name that merely begins with localhost
// is refused. An address that does not parse or has no host is refused under either scheme.
bool codeAddressAllowed(std::string_view raw) {
  auto u = netutil::ParseURL(base::TrimSpace(raw));
  if (!u || u->host.empty()) return false;
  if (u->scheme == "https") return true;
  return u->scheme == "http" && (u->host == "127.0.0.1" || u->host == "localhost" || u->host == "::1");
}

// Built on the first call and kept for the whole run, so pointers into it, such as the one
// FetchCatalog takes, stay valid. The last number is the rank used for sorting, lowest first.
const std::vector<CuratedPick>& curatedPicks() {
  static const std::vector<CuratedPick> picks = {
      {"wechat-public-platform", "ai-chen2050/obsidian-wechat-public-platform", "WeChat Public Platform 公众号一键发布",
       "ai-chen2050", "公众号发布", "把笔记连同图片发布到公众号草稿箱与素材库。", 1},
      {"note-to-mp", "sunbooshi/note-to-mp", "NoteToMP 公众号排版", "sunbooshi", "公众号排版",
       "按主题把 Markdown 排成公众号样式，一键复制到编辑器。", 2},
      {"mdnice", "mdnice/markdown-nice", "Markdown Nice 公众号排版", "mdnice", "排版主题",
       "多套公众号排版主题，支持自定义样式。", 3},
      {"wechat-preview", "luo-jiahao/obsidian-wechat-preview", "WeChat Preview 公众号实时预览", "luo-jiahao",
       "实时预览", "写作时实时预览公众号效果并复制富文本。", 4},
      {"obsidian-linter", "platers/obsidian-linter", "Linter 中文排版规范", "platers", "格式规范",
       "统一中英文间距、标题层级、列表缩进与 front matter。", 5},
      {"obsidian-image-auto-upload-plugin", "renmu123/obsidian-image-auto-upload-plugin", "Image auto upload 图床上传",
       "renmu123", "图床上传", "粘贴或拖入的图片自动上传到图床并替换链接。", 6},
  };
  return picks;
}

// The first pick that matches by either key decides: an item with the id of pick 5 and the repo of
// pick 2 ranks 2. An item without a repo is compared by id alone.
int curatedOrder(const CatalogItem& item) {
  for (const auto& p : curatedPicks()) {
    if (base::EqualFold(p.id, item.id) || (!item.repo.empty() && base::EqualFold(p.repo, item.repo))) return p.order;
  }
  return 999;
}

// Gives a pick the shape of a catalogue item for when the community list lacks it or cannot be
// loaded. The one summary fills both the description and the featured text; install state is left
// to decorateCatalog.
CatalogItem pickItem(const CuratedPick& p) {
  CatalogItem it;
  it.id = p.id;
  it.name = p.name;
  it.author = p.author;
  it.repo = p.repo;
  it.description = p.summary;
  it.featured = true;
  it.featuredTag = p.tag;
  it.featuredSummary = p.summary;
  return it;
}

base::Result<std::string> ParseGitHubRepo(std::string_view text) {
  std::string t(base::TrimSpace(text));
  // Needed for an address ending in "releases/": the pattern takes a slash right after the
  // repository, but none after "releases". One slash is removed, not a run of them.
  if (!t.empty() && t.back() == '/') t.pop_back();
  // The repository group is non-greedy so that a ".git" ending falls to the optional group after
  // it: "owner/repo.git" gives "repo". FullMatch ties the pattern to both ends, so a path such as
  // "owner/repo/issues" fails instead of being cut short.
  static const RE2 re(
      R"((?:https?://(?:www\.)?github\.com/)?([A-Za-z0-9_.\-]+)/([A-Za-z0-9_.\-]+?)(?:\.git)?)"
      R"((?:/(?:releases(?:/tag/[^/?#]+)?|tree/[^?#]*|blob/[^?#]*)?)?(?:[?#].*)?)");
  std::string owner, repo;
  // Text of 512 bytes or more is refused before the pattern runs.
  if (t.size() < 512 && RE2::FullMatch(t, re, &owner, &repo)) return owner + "/" + repo;
  return base::Fail(base::InvalidArgument("无法识别 GitHub 仓库地址：" + base::Marshal(base::Json(std::string(text))) +
                                          "（示例：owner/repo 或 https://github.com/owner/repo）"));
}

// Succeeds for a status from 200 to 299 and turns any other into a network error, so callers with
// several addresses can simply go on to the next. The caller picks cap and timeout to suit the
// file: 2 MiB for release data, 32 MiB for plugin code.
base::Result<std::string> Manager::httpGetBytes(const base::Context& ctx, const std::string& url, int64_t cap,
                                                base::Duration timeout) const {
  if (!codeAddressAllowed(url)) {
    return base::Fail(base::Error("仅允许通过 https 下载插件与市场索引：" + url, base::ErrorKind::kPermission));
  }
  netutil::Request req;
  req.url = url;
  req.timeout = timeout;
  req.max_body = cap;
  netutil::SetHeader(req.headers, "User-Agent", "velmora-client");
  netutil::SetHeader(req.headers, "Accept", "*/*");
  auto resp = env_.http->Do(ctx, std::move(req));
  if (!resp) return base::Fail(resp.error());
  if (resp->status < 200 || resp->status > 299) {
    return base::Fail(base::Error("HTTP " + std::to_string(resp->status), base::ErrorKind::kNetwork));
  }
  // Redirects may not lead code to clear-text addresses either.
  if (!resp->url.empty() && !codeAddressAllowed(resp->url)) {
    return base::Fail(base::Error("仅允许通过 https 下载插件与市场索引：" + resp->url, base::ErrorKind::kPermission));
  }
  return std::move(resp->body);
}

// Shared last step of the GitHub and mirror installs. m must be the parsed form of manifestBytes:
// its id picks the target directory, while the bytes are written just as they were received. meta
// is taken by value because the two times are filled in here.
base::Result<InstalledPlugin> Manager::writePluginFiles(const std::string& manifestBytes, const std::string& mainJs,
                                                        const Manifest& m, const std::string& styles,
                                                        InstallMeta meta) const {
  auto dest = VTRY(pluginDir(m.id));
  auto tmp = VTRY(makeTempDir(dir_, ".tmp-obs-gh-"));
  // Set up before the first write, so that each early return through VTRY below also runs the
  // guard.
  TempDirGuard guard(tmp);
  VTRY(base::WriteFile(tmp / "manifest.json", manifestBytes));
  VTRY(base::WriteFile(tmp / "main.js", mainJs));
  // An empty string stands for "no stylesheet", whether the plugin has none or it could not be
  // fetched.
  if (!styles.empty()) VTRY(base::WriteFile(tmp / "styles.css", styles));
  // Carries the plugin's saved settings into the new copy. It must happen before replaceDir puts
  // tmp in the place of dest. On a first install there is nothing to read and the step is passed
  // over.
  if (auto d = base::ReadFileLimited(dest / "data.json", 64u << 20)) (void)base::WriteFile(tmp / "data.json", *d);
  auto prev = readInstallMeta(dest);
  const int64_t now = nowMillis();
  // An update keeps the first install time: with 1000 on record and now at 5000, installedAt stays
  // 1000 and updatedAt becomes 5000. No record, or a time of zero, counts as a first install.
  meta.installedAt = prev && prev->installedAt > 0 ? prev->installedAt : now;
  meta.updatedAt = now;
  writeInstallMeta(tmp, meta);
  VTRY(replaceDir(tmp, dest));
  return Get(m.id);
}

// Finds where in the archive the plugin lies by its manifest.json, unpacks from that folder, and
// reads the id from the unpacked manifest. The target directory is therefore known only after
// extraction.
base::Result<InstalledPlugin> Manager::InstallFromZip(std::string_view data, const std::string& sourceName) const {
  auto src = ziputil::Source::Memory(data);
  auto entries = ziputil::ListEntries(src);
  if (!entries) return base::Fail(base::Error::Wrap("ZIP 文件无效：" + entries.error().message(), entries.error()));
  // Unset means no manifest was found; an empty string means it lies at the top of the archive.
  // The two must stay apart, since the first is an error.
  std::optional<std::string> prefix;
  for (const auto& e : *entries) {
    // Some archives store names with backslashes. The leading slash gives Clean a fixed root to
    // work from, and substr(1) takes it off again.
    std::string name = base::ReplaceAll(e.Name, "\\", "/");
    name = base::Clean(fs::path("/" + name)).string().substr(1);
    if (name.rfind("__MACOSX/", 0) == 0 || e.Dir) continue;
    fs::path p(name);
    if (p.filename() != "manifest.json") continue;
    std::string parent = p.parent_path().string();
    // The first manifest.json in archive order wins. "my-plugin/manifest.json" gives the prefix
    // "my-plugin/", and a manifest at the top gives an empty one.
    prefix = parent.empty() ? std::string() : parent + "/";
    break;
  }
  if (!prefix) return base::Fail(base::InvalidArgument("ZIP 包中未找到 manifest.json"));
  auto tmp = VTRY(makeTempDir(dir_, ".tmp-obs-zip-"));
  TempDirGuard guard(tmp);
  ziputil::ExtractOptions opt;
  opt.Prefix = *prefix;
  // The limits work together: three files of 30 MiB each are within the 32 MiB for one file, but
  // their 90 MiB exceed the 64 MiB total.
  opt.MaxFiles = 5000;
  opt.MaxFileBytes = 32 * MiB;
  opt.MaxTotalBytes = 64 * MiB;
  opt.SkipMacOSMeta = true;
  auto res = ziputil::ExtractFiles(src, tmp, opt);
  if (!res.ok()) return base::Fail(res.status.error());
  auto m = VTRY(ReadManifest(tmp));
  auto dest = VTRY(pluginDir(m.id));
  std::error_code ec;
  // Settings shipped in the archive take precedence, so a ZIP made as a backup brings its own
  // back. The installed ones are copied only when it has none.
  if (!fs::exists(tmp / "data.json", ec)) {
    if (auto d = base::ReadFileLimited(dest / "data.json", 64u << 20)) (void)base::WriteFile(tmp / "data.json", *d);
  }
  // Drops an install record that came with the archive, so that it cannot stand in for the one
  // written below. Removing it later would delete the new record.
  fs::remove(tmp / std::string(kInstallFile), ec);
  InstallMeta meta;
  meta.sourceType = "zip";
  meta.source = sourceName;
  auto prev = readInstallMeta(dest);
  const int64_t now = nowMillis();
  meta.installedAt = prev && prev->installedAt > 0 ? prev->installedAt : now;
  meta.updatedAt = now;
  writeInstallMeta(tmp, meta);
  VTRY(replaceDir(tmp, dest));
  return Get(m.id);
}

namespace {

struct Release {
  std::string tag_name;
  struct Asset {
    std::string name, browser_download_url;
  };
  std::vector<Asset> assets;
};
// The pointer carries no data; its type alone selects the right JsonTable overload.
const base::FieldTable<Release::Asset>& JsonTable(const Release::Asset*) {
  static const base::FieldTable<Release::Asset> t("obsidian.ReleaseAsset", {
      base::Field("name", &Release::Asset::name),
      base::Field("browser_download_url", &Release::Asset::browser_download_url),
  });
  return t;
}
const base::FieldTable<Release>& JsonTable(const Release*) {
  static const base::FieldTable<Release> t("obsidian.Release", {
      base::Field("tag_name", &Release::tag_name),
      base::Field("assets", &Release::assets),
  });
  return t;
}

}  // namespace

// Works in two steps: find a release tag, then fetch each file from a list of addresses until one
// gives content. Failing to find a tag is not an error, because the list also holds the "latest"
// address, which needs none.
base::Result<InstalledPlugin> Manager::InstallFromGitHub(const base::Context& ctx, std::string_view repoText,
                                                         std::string sourceType) const {
  const std::string repo = VTRY(ParseGitHubRepo(repoText));
  const Endpoints& e = env_.endpoints;
  std::string tag;
  // Asset names in lower case mapped to their addresses; lookups must lower the file name as well.
  std::map<std::string, std::string> assets;
  if (auto doc = httpGetBytes(ctx, e.githubAPI + "repos/" + repo + "/releases/latest", 2 * MiB, std::chrono::seconds(12))) {
    if (auto j = base::ParseJSON(*doc)) {
      Release rel;
      if (base::DecodeJSON(*j, rel) && !base::TrimSpace(rel.tag_name).empty()) {
        tag = std::string(base::TrimSpace(rel.tag_name));
        for (auto& a : rel.assets) assets[base::ToLower(a.name)] = a.browser_download_url;
      }
    }
  }
  // With no release data, the version in the manifest serves as the tag, since Obsidian plugins
  // name their releases after it. The first manifest with a non-empty version ends the search.
  if (tag.empty()) {
    for (const std::string& u : {e.cdn + "gh/" + repo + "@HEAD/manifest.json", e.githubRaw + repo + "/main/manifest.json",
                                 e.githubRaw + repo + "/master/manifest.json"}) {
      auto b = httpGetBytes(ctx, u, MiB, std::chrono::seconds(10));
      if (!b) continue;
      auto j = base::ParseJSON(*b);
      Manifest m;
      if (j && base::DecodeJSON(*j, m) && !base::TrimSpace(m.version).empty()) {
        tag = std::string(base::TrimSpace(m.version));
        break;
      }
    }
  }
  // Tries the addresses in order and returns the first non-empty body. For main.js with tag 1.2.0
  // the order is the listed asset, release 1.2.0, release v1.2.0 and the latest release, each
  // followed by its proxied form.
  auto fetch = [&](const std::string& file, bool required) -> base::Result<std::string> {
    std::vector<std::string> urls;
    std::set<std::string> seen;
    auto add = [&](const std::string& u) {
      // The asset address is often the same as the one built from the tag; the set keeps it from
      // being tried twice.
      if (!u.empty() && seen.insert(u).second) urls.push_back(u);
    };
    auto addWithProxy = [&](const std::string& u) {
      add(u);
      if (!u.empty()) add(e.downloadProxy + u);
    };
    if (auto it = assets.find(base::ToLower(file)); it != assets.end()) addWithProxy(it->second);
    if (!tag.empty()) addWithProxy(e.githubWeb + repo + "/releases/download/" + tag + "/" + file);
    // Covers repositories that tag "v1.2.0" while the manifest says "1.2.0". A tag that already
    // begins with v gets no second one.
    if (!tag.empty() && tag[0] != 'v') addWithProxy(e.githubWeb + repo + "/releases/download/v" + tag + "/" + file);
    addWithProxy(e.githubWeb + repo + "/releases/latest/download/" + file);
    // manifest.json and styles.css may also come from the repository tree; main.js is taken from
    // release addresses only.
    if (file != "main.js") add(e.cdn + "gh/" + repo + "@HEAD/" + file);
    std::vector<base::Error> tried;
    bool lastEmpty = false;
    for (const auto& u : urls) {
      auto b = httpGetBytes(ctx, u, 32 * MiB, std::chrono::seconds(25));
      if (b && !b->empty()) return *b;
      lastEmpty = b.has_value();
      if (!b) tried.push_back(b.error());
      // Checked after each failed attempt, so a cancelled install stops here instead of going
      // through the remaining addresses.
      if (auto err = ctx.Err()) return base::Fail(*err);
    }
    // An optional file found nowhere is an empty string, not an error; writePluginFiles then
    // leaves it out.
    if (!required) return std::string();
    const std::string what = "下载 " + file + " 失败（仓库 " + repo + "）：";
    if (lastEmpty || tried.empty()) return base::Fail(base::Error(what + "未找到文件", base::ErrorKind::kNetwork));
    // Told in words for the last failure, with every address tried in the detail.
    return base::Fail(netutil::AttemptsFailed(what, tried).WithKind(base::ErrorKind::kNetwork));
  };
  const std::string manifestBytes = VTRY(fetch("manifest.json", true));
  // Parsed before main.js is fetched, so a bad manifest ends the install without the larger
  // download.
  const Manifest m = VTRY(ParseManifest(manifestBytes));
  const std::string mainJs = VTRY(fetch("main.js", true));
  std::string styles;
  if (auto s = fetch("styles.css", false)) styles = *s;
  InstallMeta meta;
  meta.sourceType = sourceType.empty() ? "github" : sourceType;
  meta.source = e.githubWeb + repo;
  meta.repo = repo;
  return writePluginFiles(manifestBytes, mainJs, m, styles, meta);
}

// Marks the installed plugins in a copy of the list, which is what allows FetchCatalog to pass in
// its shared cache. Ids must match exactly here, case included. For an installed plugin the
// compatibility level found in the store replaces the one from the index.
std::vector<CatalogItem> Manager::decorateCatalog(const std::vector<CatalogItem>& items) const {
  std::map<std::string, InstalledPlugin> inst;
  for (auto& p : List()) inst.emplace(p.id, p);
  std::vector<CatalogItem> out = items;
  for (auto& it : out) {
    auto f = inst.find(it.id);
    if (f == inst.end()) continue;
    it.installed = true;
    it.installedVersion = f->second.manifest.version;
    it.enabled = f->second.enabled;
    it.compatLevel = f->second.compat.level;
  }
  return out;
}

namespace {

struct CommunityEntry {
  std::string id, name, author, description, repo;
};
const base::FieldTable<CommunityEntry>& JsonTable(const CommunityEntry*) {
  static const base::FieldTable<CommunityEntry> t("obsidian.CommunityEntry", {
      base::Field("id", &CommunityEntry::id).Lenient(),
      base::Field("name", &CommunityEntry::name).Lenient(),
      base::Field("author", &CommunityEntry::author).Lenient(),
      base::Field("description", &CommunityEntry::description).Lenient(),
      base::Field("repo", &CommunityEntry::repo).Lenient(),
  });
  return t;
}

}  // namespace

// Answers from the cache when it can; otherwise loads the plugin list, adds the download counts,
// marks the curated picks, sorts and stores the result. Without a list it returns the picks alone,
// with the fallback flag and the last error set.
Manager::CatalogResult Manager::FetchCatalog(const base::Context& ctx, bool force) const {
  {
    // Held just for the lookup and released before the downloads. decorateCatalog runs under it,
    // so List must not take catalogMu_.
    std::lock_guard lock(catalogMu_);
    if (!force && !catalogItems_.empty() && std::chrono::steady_clock::now() - catalogAt_ < std::chrono::minutes(30)) {
      return {decorateCatalog(catalogItems_), false, std::nullopt};
    }
  }
  const Endpoints& e = env_.endpoints;
  const std::string rawList = e.githubRaw + e.releasesRepo + "/master/community-plugins.json";
  std::vector<CommunityEntry> list;
  bool got = false;
  std::optional<base::Error> last;
  for (const std::string& u : {e.cdn + "gh/" + e.releasesRepo + "@master/community-plugins.json", rawList,
                               e.downloadProxy + rawList}) {
    auto b = httpGetBytes(ctx, u, 16 * MiB, std::chrono::seconds(15));
    if (!b) {
      last = b.error();
      continue;
    }
    auto j = base::ParseJSON(*b);
    if (!j) {
      last = j.error();
      continue;
    }
    if (!j->is_array()) {
      last = base::MismatchError("", base::JsonKind::kList, *j);
      continue;
    }
    std::vector<CommunityEntry> parsed;
    for (const auto& el : *j) {
      CommunityEntry c;
      // An element that is not an object becomes an entry with an empty id, which the merge below
      // drops. One odd element does not cost the whole list.
      if (el.is_object()) (void)base::DecodeJSON(el, c);
      parsed.push_back(std::move(c));
    }
    list = std::move(parsed);
    got = true;
    break;
  }
  if (!got) {
    // The picks are not stored in the cache, so the next call tries the network again.
    std::vector<CatalogItem> picks;
    for (auto& p : curatedPicks()) picks.push_back(pickItem(p));
    return {decorateCatalog(picks), true, last ? last : std::optional<base::Error>(base::Error("社区目录不可达"))};
  }
  std::map<std::string, int64_t> downloads;
  {
    // Counts are an extra, so both addresses share one limit of 6 seconds: if the first takes 5,
    // the second has 1 left. When both fail, the list goes on without counts.
    auto [sctx, cancel] = base::WithTimeout(ctx, std::chrono::seconds(6));
    const std::string rawStats = e.githubRaw + e.releasesRepo + "/master/community-plugin-stats.json";
    for (const std::string& u : {e.cdn + "gh/" + e.releasesRepo + "@master/community-plugin-stats.json", rawStats}) {
      auto b = httpGetBytes(sctx, u, 16 * MiB, std::chrono::seconds(6));
      if (!b) continue;
      auto j = base::ParseJSON(*b);
      if (!j || !j->is_object()) continue;
      for (auto& [id, v] : j->items()) {
        if (v.is_object() && v.contains("downloads") && v["downloads"].is_number_integer()) {
          downloads[id] = v["downloads"].get<int64_t>();
        }
      }
      break;
    }
    cancel();
  }
  std::vector<CatalogItem> items;
  std::set<std::string> ids, repos;
  for (auto& c : list) {
    std::string id(base::TrimSpace(c.id));
    // The first entry with an id wins; later ones with the same id and entries without an id are
    // skipped.
    if (id.empty() || !ids.insert(id).second) continue;
    CatalogItem it;
    it.id = id;
    it.name = std::string(base::TrimSpace(c.name));
    it.author = std::string(base::TrimSpace(c.author));
    it.description = std::string(base::TrimSpace(c.description));
    it.repo = std::string(base::TrimSpace(c.repo));
    if (!it.repo.empty()) repos.insert(base::ToLower(it.repo));
    if (auto d = downloads.find(id); d != downloads.end()) it.downloads = d->second;
    const CuratedPick* pick = nullptr;
    // A match by id is preferred. The repo is tried next, which still finds a pick listed under
    // another id.
    for (auto& p : curatedPicks()) if (base::EqualFold(p.id, id)) { pick = &p; break; }
    if (!pick && !it.repo.empty()) {
      for (auto& p : curatedPicks()) if (base::EqualFold(p.repo, it.repo)) { pick = &p; break; }
    }
    if (pick) {
      it.featured = true;
      it.featuredTag = pick->tag;
      it.featuredSummary = pick->summary;
    }
    items.push_back(std::move(it));
  }
  // Adds the picks that the list has under neither their id nor their repo, so the merged
  // catalogue does not lose them.
  for (auto& p : curatedPicks()) {
    if (!ids.count(p.id) && !repos.count(base::ToLower(p.repo))) items.push_back(pickItem(p));
  }
  // Picks come first by rank, then the rest by downloads and then by name in any case. A pick of
  // rank 2 with 10 downloads thus stands before an ordinary plugin with 50000.
  std::sort(items.begin(), items.end(), [](const CatalogItem& a, const CatalogItem& b) {
    if (a.featured != b.featured) return a.featured;
    if (a.featured) {
      int oa = curatedOrder(a), ob = curatedOrder(b);
      if (oa != ob) return oa < ob;
    }
    if (a.downloads != b.downloads) return a.downloads > b.downloads;
    return base::ToLower(a.name) < base::ToLower(b.name);
  });
  {
    // Stores the list before install state is added, so a plugin installed later shows up
    // correctly even from the cache.
    std::lock_guard lock(catalogMu_);
    catalogItems_ = items;
    catalogAt_ = std::chrono::steady_clock::now();
  }
  return {decorateCatalog(items), false, std::nullopt};
}

}  // namespace velmora::obsidian
