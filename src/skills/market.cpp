/*
 * Reads skill market indexes over HTTP, merges them into one catalog marked with what is
 * installed, and installs a chosen entry. ListMarketSkills asks FetchMarketIndexForSource for each
 * enabled source, which tries the source's mirrors in order through FetchMarketIndex and its
 * shared five-minute cache. When an official source cannot be read, a short list built into the
 * code stands in for it. InstallMarketSkill downloads from the first mirror that delivers and
 * passes the bytes to the Manager, which does the storing. The JsonTable functions define the JSON
 * keys of the types involved.
 */
#include "skills/market.h"

#include <chrono>
#include <mutex>
#include <set>

#include "base/strings.h"
#include "skills/archive.h"
#include "skills/manager.h"
#include "netutil/http.h"

namespace velmora::skills {

namespace {

// 4 << 20 is 4,194,304 bytes, the 4MB named in FetchMarketIndex's error text; change both
// together. Skill downloads use the larger kMaxPackageBytes.
constexpr int64_t kMaxIndexBytes = 4 << 20;
constexpr auto kCacheAge = std::chrono::seconds(300);
constexpr const char* kOfficialRepoRaw = "https://raw.githubusercontent.com/velmora-app/velmora-skill-market/main/";
constexpr const char* kOfficialRepoGitee = "https://gitee.com/velmora-app/velmora-skill-market/raw/main/";
constexpr const char* kOfficialRepoPage = "https://github.com/velmora-app/velmora-skill-market";

// The steady clock keeps an entry's age right when the system time is changed.
struct CacheEntry {
  std::chrono::steady_clock::time_point at;
  MarketIndex index;
};
// Guards gCache. It is not held during a download, so a slow market does not block other readers;
// two callers may fetch the same address at once, and the later result stays.
std::mutex gCacheMu;
// Keyed by the trimmed address, so each mirror of a source has its own entry. An entry past its
// age is passed over and replaced by the next successful fetch.
std::map<std::string, CacheEntry> gCache;

bool acceptHTTP(std::string_view u) { return market::IsHTTPAddress(u); }

// The index's item list; the keys around it decode into market::Envelope.
struct SkillList {
  std::vector<MarketSkill> skills;
};
// The pointer argument is never read; its type only selects the overload. The static table is
// built once, on first use, and that is thread-safe in C++. The tables further down work the same
// way.
const base::FieldTable<SkillList>& JsonTable(const SkillList*) {
  static const base::FieldTable<SkillList> t("skills.MarketIndex", {base::Field("skills", &SkillList::skills)});
  return t;
}

// Decodes the same JSON twice, first into the shared envelope and then into the skill list,
// because the two are described by separate tables.
base::Result<MarketIndex> parseIndex(std::string_view body) {
  auto j = base::ParseJSON(body);
  if (!j) return base::Fail(base::Error::Prefix("Skill 市场索引 JSON 无效：", j.error()));
  MarketIndex idx;
  SkillList list;
  auto st = base::DecodeJSON(*j, idx.envelope);
  // Runs only if the envelope decoded, so st keeps the first failure for the message.
  if (st) st = base::DecodeJSON(*j, list);
  if (!st) return base::Fail(base::Error::Prefix("Skill 市场索引 JSON 无效：", st.error()));
  // An index without skills is an error, not an empty market. That makes FetchMarketIndexForSource
  // go on to the next mirror, and lets an official source fall back to the built-in list.
  if (idx.envelope.format != 1 || list.skills.empty())
    return base::Fail(base::InvalidArgument("Skill 市场索引必须是 Format 1 且包含 skills 条目"));
  idx.skills = std::move(list.skills);
  return idx;
}

// Builds one entry of the built-in list. The id is also part of the download path: "de-ai-tone" is
// fetched from skills/de-ai-tone/SKILL.md under the GitHub or the Gitee root.
MarketSkill fallback(const char* id, const char* name, const char* badge, const char* cat, const char* desc) {
  MarketSkill s;
  s.id = id;
  s.version = "1.0.0";
  s.name = name;
  s.badge = badge;
  s.description = desc;
  s.author = "velmora-official";
  s.license = "MIT";
  s.homepage = kOfficialRepoPage;
  s.categories = {cat};
  s.labels = {"official-curated", "open-source"};
  s.pricing = MarketPricing{"free", 0, 0};
  s.source.type = "skill-md";
  s.source.url = std::string(kOfficialRepoRaw) + "skills/" + id + "/SKILL.md";
  // The main address is repeated as the github mirror, so that choosing a mirror by name can find
  // either host.
  s.source.mirrors = {{"github", s.source.url}, {"gitee", std::string(kOfficialRepoGitee) + "skills/" + id + "/SKILL.md"}};
  return s;
}

}  // namespace

const base::FieldTable<MarketPricing>& JsonTable(const MarketPricing*) {
  static const base::FieldTable<MarketPricing> t("skills.MarketPricing", {
      base::Field("model", &MarketPricing::model).OmitEmpty(),
      base::Field("credits", &MarketPricing::credits).OmitEmpty(),
      base::Field("priceCents", &MarketPricing::priceCents).OmitEmpty(),
  });
  return t;
}
const base::FieldTable<MarketDelivery>& JsonTable(const MarketDelivery*) {
  static const base::FieldTable<MarketDelivery> t("skills.MarketDelivery", {
      base::Field("auth", &MarketDelivery::auth).OmitEmpty(),
  });
  return t;
}
const base::FieldTable<MarketSkillSource>& JsonTable(const MarketSkillSource*) {
  static const base::FieldTable<MarketSkillSource> t("skills.MarketSkillSource", {
      base::Field("type", &MarketSkillSource::type),
      base::Field("url", &MarketSkillSource::url).OmitEmpty(),
      base::Field("mirrors", &MarketSkillSource::mirrors).OmitEmpty(),
  });
  return t;
}
// Also the format in which entries of a market index are read, so renaming a key here stops
// existing indexes from filling that field.
const base::FieldTable<MarketSkill>& JsonTable(const MarketSkill*) {
  static const base::FieldTable<MarketSkill> t("skills.MarketSkill", {
      base::Field("id", &MarketSkill::id),
      base::Field("version", &MarketSkill::version).OmitEmpty(),
      base::Field("name", &MarketSkill::name).OmitEmpty(),
      base::Field("nameEn", &MarketSkill::nameEn).OmitEmpty(),
      base::Field("badge", &MarketSkill::badge).OmitEmpty(),
      base::Field("description", &MarketSkill::description).OmitEmpty(),
      base::Field("author", &MarketSkill::author).OmitEmpty(),
      base::Field("license", &MarketSkill::license).OmitEmpty(),
      base::Field("homepage", &MarketSkill::homepage).OmitEmpty(),
      base::Field("categories", &MarketSkill::categories).OmitEmpty(),
      base::Field("labels", &MarketSkill::labels).OmitEmpty(),
      base::Field("tags", &MarketSkill::tags).OmitEmpty(),
      base::Field("pricing", &MarketSkill::pricing).OmitEmpty(),
      base::Field("delivery", &MarketSkill::delivery).OmitEmpty(),
      base::Field("source", &MarketSkill::source),
  });
  return t;
}
// Enabled and count are not marked OmitEmpty, unlike error and fallback, which matter only when a
// source could not be read.
const base::FieldTable<MarketSourceStatus>& JsonTable(const MarketSourceStatus*) {
  static const base::FieldTable<MarketSourceStatus> t("skills.MarketSourceStatus", {
      base::Field("id", &MarketSourceStatus::id),
      base::Field("name", &MarketSourceStatus::name),
      base::Field("url", &MarketSourceStatus::url),
      base::Field("activeMirror", &MarketSourceStatus::activeMirror).OmitEmpty(),
      base::Field("activeUrl", &MarketSourceStatus::activeUrl).OmitEmpty(),
      base::Field("official", &MarketSourceStatus::official).OmitEmpty(),
      base::Field("enabled", &MarketSourceStatus::enabled),
      base::Field("count", &MarketSourceStatus::count),
      base::Field("error", &MarketSourceStatus::error).OmitEmpty(),
      base::Field("fallback", &MarketSourceStatus::fallback).OmitEmpty(),
  });
  return t;
}
const base::FieldTable<MarketCategory>& JsonTable(const MarketCategory*) {
  static const base::FieldTable<MarketCategory> t("skills.MarketCategory", {
      base::Field("id", &MarketCategory::id),
      base::Field("name", &MarketCategory::name),
      base::Field("count", &MarketCategory::count),
  });
  return t;
}
// Repeats the keys of MarketSkill and adds the market an entry came from and its local state. A
// field added to MarketSkill must be added here and copied in ListMarketSkills to reach the
// catalog.
const base::FieldTable<MarketSkillStatus>& JsonTable(const MarketSkillStatus*) {
  using S = MarketSkillStatus;
  static const base::FieldTable<S> t("skills.MarketSkillStatus", {
      base::Field("id", &S::id),
      base::Field("version", &S::version).OmitEmpty(),
      base::Field("installedVersion", &S::installedVersion).OmitEmpty(),
      base::Field("hasUpdate", &S::hasUpdate).OmitEmpty(),
      base::Field("name", &S::name),
      base::Field("nameEn", &S::nameEn).OmitEmpty(),
      base::Field("badge", &S::badge).OmitEmpty(),
      base::Field("description", &S::description).OmitEmpty(),
      base::Field("author", &S::author).OmitEmpty(),
      base::Field("license", &S::license).OmitEmpty(),
      base::Field("homepage", &S::homepage).OmitEmpty(),
      base::Field("categories", &S::categories).OmitEmpty(),
      base::Field("labels", &S::labels).OmitEmpty(),
      base::Field("tags", &S::tags).OmitEmpty(),
      base::Field("pricing", &S::pricing).OmitEmpty(),
      base::Field("delivery", &S::delivery).OmitEmpty(),
      base::Field("source", &S::source),
      base::Field("marketId", &S::marketId).OmitEmpty(),
      base::Field("marketName", &S::marketName).OmitEmpty(),
      base::Field("marketUrl", &S::marketUrl).OmitEmpty(),
      base::Field("installed", &S::installed),
      base::Field("enabled", &S::enabled).OmitEmpty(),
      base::Field("builtin", &S::builtin).OmitEmpty(),
  });
  return t;
}

// Adds the catalog's keys to an existing object and leaves its other keys alone. Each list is set
// to an array first, so an empty one appears as [] instead of being absent.
void AppendCatalog(base::Json& out, const MarketCatalogResult& c) {
  out["defaultMirror"] = c.defaultMirror;
  out["sources"] = base::Json::array();
  for (const auto& s : c.sources) out["sources"].push_back(base::EncodeJSON(s));
  out["categories"] = base::Json::array();
  for (const auto& s : c.categories) out["categories"].push_back(base::EncodeJSON(s));
  out["skills"] = base::Json::array();
  for (const auto& s : c.skills) out["skills"].push_back(base::EncodeJSON(s));
}

void ResetMarketCacheForTest() {
  std::lock_guard l(gCacheMu);
  gCache.clear();
}

// Refresh skips only the cache lookup; a successful result is still stored for later callers.
// Failures are not stored, so the next call tries the network again, and an expired entry is not
// used in place of an error.
base::Result<MarketIndex> FetchMarketIndex(const Manager& m, const base::Context& ctx, const std::string& raw,
                                           bool refresh) {
  std::string url(base::TrimSpace(raw));
  if (!market::IsHTTPAddress(url))
    return base::Fail(base::InvalidArgument("Skill 市场地址必须以 http:// 或 https:// 开头"));
  if (!refresh) {
    // The lock ends with this block, before the request is sent.
    std::lock_guard l(gCacheMu);
    if (auto it = gCache.find(url); it != gCache.end() && std::chrono::steady_clock::now() - it->second.at < kCacheAge)
      return it->second.index;
  }
  netutil::Request req;
  req.url = url;
  req.max_body = kMaxIndexBytes;
  netutil::SetHeader(req.headers, "User-Agent", "velmora-client");
  netutil::SetHeader(req.headers, "Accept", "application/json");
  auto resp = m.marketClient()->Do(ctx, req);
  if (!resp) {
    // Exceeding the size cap arrives as a transport error, and is turned into a message that names
    // the limit.
    if (auto* te = resp.error().As<netutil::TransportError>(); te && te->body_too_large)
      return base::Fail(base::Error("Skill 市场索引 JSON 无效：索引超过 4MB"));
    return base::Fail(resp.error());
  }
  if (resp->status != 200) return base::Fail(base::Errorf("HTTP {}", resp->status));
  MarketIndex idx = VTRY(parseIndex(resp->body));
  // Only an index that passed parseIndex gets here, and its age counts from now, after the
  // download.
  std::lock_guard l(gCacheMu);
  gCache[url] = CacheEntry{std::chrono::steady_clock::now(), idx};
  return idx;
}

// The first candidate that yields a valid index wins, and its mirror and address are returned so
// the caller can show which one was used. If all fail, the error of the last one is reported.
base::Result<SourceRead> FetchMarketIndexForSource(const Manager& m, const base::Context& ctx,
                                                   const settings::MarketSource& src, const std::string& preferred,
                                                   bool refresh) {
  auto cands = market::Candidates(src.mirrors, src.url, market::MirrorOrder(preferred), false, acceptHTTP);
  // This check also guarantees that the loop runs at least once, so last holds an error when it is
  // dereferenced at the end.
  if (cands.empty()) return base::Fail(base::InvalidArgument("未配置有效的 Skill 市场源地址"));
  std::optional<base::Error> last;
  for (const auto& c : cands) {
    auto idx = FetchMarketIndex(m, ctx, c.url, refresh);
    if (idx) return SourceRead{std::move(*idx), c.mirror, c.url};
    last = idx.error();
  }
  return base::Fail(*last);
}

// Stands in for an official source that cannot be read. These entries still point at remote files,
// so installing one needs a mirror that can be reached.
std::vector<MarketSkill> BuiltinFallbackSkills() {
  return {
      fallback("wechat-article-polish", "公众号文章润色与节奏优化", "写作润色", "writing",
               "针对微信公众号长文优化开头钩子、段落长度、金句节奏与过渡衔接。"),
      fallback("de-ai-tone", "去 AI 味与机器腔清理", "去机器味", "writing", "识别并消除典型大模型套话，让文案恢复自然真人口吻。"),
      fallback("xiaohongshu-card-copy", "小红书爆款图文策划", "图文策划", "writing",
               "将主题拆成 4–8 页高收藏小红书图文卡片与生图提示词。"),
      fallback("article-illustration-planner", "长文自动配图规划师", "文章配图", "illustration",
               "通读全文，找出最需要配图的 3–6 个段落，并写出手绘风格的配图提示词。"),
      fallback("picturebook-storyboard", "多页手绘绘本分镜脚本", "绘本分镜", "illustration",
               "把故事拆解成 6–12 页连贯绘本分镜并锁定主角一致性。"),
      fallback("knowledge-note-linker", "Obsidian 双链笔记整理师", "知识库整理", "workflow",
               "为草稿自动补全规范 YAML Frontmatter、标签体系与 [[双链]] 建议。"),
  };
}

MarketCatalogResult ListMarketSkills(const Manager& m, const base::Context& ctx,
                                     const std::vector<settings::MarketSource>& sources, const std::string& preferred,
                                     bool refresh) {
  // Keyed by lower-case id so that a difference in case does not hide an installed skill. If the
  // listing fails the map stays empty and the market is still shown, with nothing marked as
  // installed.
  std::map<std::string, Skill> installed;
  if (auto list = m.List())
    for (auto& s : *list) installed[base::ToLower(s.id)] = s;
  // Default labels; a category title from a source's index replaces them, and with several sources
  // the last one read wins.
  std::map<std::string, std::string> catNames = {
      {"writing", "写作与自媒体"}, {"illustration", "生图与分镜"}, {"workflow", "效率与知识库"}};
  MarketCatalogResult out;
  out.defaultMirror = market::NormalizeMirror(preferred);
  std::set<std::string> seen;
  // Turns an index entry into a catalog row. The first entry with a given id is kept and later
  // ones are dropped, so the order of sources decides which market a skill is shown under. Entries
  // whose id sanitizes to nothing are dropped too.
  auto add = [&](const MarketSkill& e, const std::string& mid, const std::string& mname, const std::string& murl) {
    std::string id = SanitizeID(e.id);
    if (id.empty() || !seen.insert(id).second) return;
    MarketSkillStatus s;
    s.id = id;
    // Texts from an index are trimmed, and blanks get a usable value: version "1.0.0", the id as
    // name, and "skill-md" as source type.
    s.version = base::FirstNonBlankTrimmed({e.version});
    if (s.version.empty()) s.version = "1.0.0";
    s.name = base::FirstNonBlankTrimmed({e.name});
    if (s.name.empty()) s.name = id;
    s.nameEn = base::FirstNonBlankTrimmed({e.nameEn});
    s.badge = base::FirstNonBlankTrimmed({e.badge});
    s.description = base::FirstNonBlankTrimmed({e.description});
    s.author = base::FirstNonBlankTrimmed({e.author});
    s.license = base::FirstNonBlankTrimmed({e.license});
    s.homepage = base::FirstNonBlankTrimmed({e.homepage});
    s.categories = e.categories;
    s.labels = e.labels;
    s.tags = e.tags;
    s.pricing = e.pricing;
    s.delivery = e.delivery;
    s.source = e.source;
    if (s.source.type.empty()) s.source.type = "skill-md";
    s.marketId = mid;
    s.marketName = mname;
    s.marketUrl = murl;
    if (auto it = installed.find(base::ToLower(id)); it != installed.end()) {
      s.installed = true;
      s.enabled = it->second.enabled;
      s.builtin = it->second.builtin;
      s.installedVersion = it->second.version;
      s.hasUpdate = !s.version.empty() && !s.installedVersion.empty() && s.version != s.installedVersion;
    }
    out.skills.push_back(std::move(s));
  };
  for (const auto& src : sources) {
    MarketSourceStatus st;
    st.id = src.id;
    st.url = src.url;
    st.official = src.official;
    st.enabled = src.enabled;
    st.name = base::FirstNonBlankTrimmed({src.name, src.id});
    // A disabled source is not contacted but still gets a status row.
    if (!src.enabled) {
      out.sources.push_back(st);
      continue;
    }
    auto read = FetchMarketIndexForSource(m, ctx, src, preferred, refresh);
    if (!read) {
      // One failing source does not fail the catalog: its error goes into its status row and the
      // loop moves on.
      st.error = netutil::UserErrorText(read.error());
      if (src.official) {
        st.fallback = true;
        auto fb = BuiltinFallbackSkills();
        // Counts what the source offers, before add drops repeats. Two sources with the same six
        // skills each show 6, while the catalog holds six rows in all.
        st.count = int64_t(fb.size());
        for (const auto& e : fb) add(e, src.id, st.name, src.url);
      }
      out.sources.push_back(st);
      continue;
    }
    st.activeMirror = read->mirror;
    st.activeUrl = read->url;
    // Must come before the add calls, which copy st.name into each row. An official source keeps
    // its configured name whatever its index says.
    if (!src.official && !read->index.envelope.title.Label().empty()) st.name = read->index.envelope.title.Label();
    for (const auto& [cid, c] : read->index.envelope.metadata.categories)
      if (!c.title.Label().empty()) catNames[cid] = c.title.Label();
    st.count = int64_t(read->index.skills.size());
    // Rows carry the address that was actually read, which can be a mirror and not the configured
    // one.
    for (const auto& e : read->index.skills) add(e, src.id, st.name, st.activeUrl.empty() ? src.url : st.activeUrl);
    out.sources.push_back(st);
  }
  // Maps a category to its index in out.categories, which stays valid when the vector grows.
  // Categories appear in order of first use: skills tagged writing, illustration, then writing and
  // workflow give writing 2, illustration 1, workflow 1. This runs after all sources are read, so
  // the labels are final.
  std::map<std::string, size_t> pos;
  for (const auto& s : out.skills) {
    for (const auto& c : s.categories) {
      auto it = pos.find(c);
      if (it == pos.end()) {
        pos[c] = out.categories.size();
        auto n = catNames.find(c);
        // A category without a known label is shown by its own id.
        out.categories.push_back({c, base::FirstNonBlankTrimmed({n == catNames.end() ? "" : n->second, c}), 1});
      } else {
        out.categories[it->second].count++;
      }
    }
  }
  return out;
}

base::Result<Skill> InstallMarketSkill(Manager& m, const base::Context& ctx, const std::string& preferred,
                                       const MarketSkillStatus& entry) {
  std::string id = SanitizeID(entry.id);
  if (id.empty()) return base::Fail(base::InvalidArgument("Skill ID 无效"));
  // Refused before anything is downloaded.
  if (id == kBuiltinID) return base::Fail(base::InvalidArgument("不能覆盖内置官方Velmora Skill"));
  auto cands =
      market::Candidates(entry.source.mirrors, entry.source.url, market::MirrorOrder(preferred), true, acceptHTTP);
  if (cands.empty()) return base::Fail(base::InvalidArgument("该 Skill 条目缺少有效的下载地址"));
  std::optional<base::Error> last;
  std::vector<base::Error> tried;  // every mirror's failure, for the message
  // An empty used means that no mirror delivered; body and used are set together just before the
  // loop ends.
  std::string body, used;
  for (const auto& c : cands) {
    netutil::Request req;
    req.url = c.url;
    req.max_body = kMaxPackageBytes;
    netutil::SetHeader(req.headers, "User-Agent", "velmora-client");
    auto resp = m.marketClient()->Do(ctx, req);
    if (!resp) {
      auto* te = resp.error().As<netutil::TransportError>();
      last = te && te->body_too_large ? base::Error("Skill 文件为空或超过 16MB 限制") : resp.error();
      tried.push_back(*last);
      continue;
    }
    if (resp->status != 200) {
      last = base::Errorf("HTTP {}", resp->status);
      tried.push_back(*last);
      continue;
    }
    // An empty reply with status 200 counts as a failure as well, so the next mirror gets its
    // chance.
    if (resp->body.empty() || int64_t(resp->body.size()) > kMaxPackageBytes) {
      last = base::Error("Skill 文件为空或超过 16MB 限制");
      tried.push_back(*last);
      continue;
    }
    body = std::move(resp->body);
    used = c.url;
    break;
  }
  if (used.empty()) return base::Fail(netutil::AttemptsFailed("下载 Skill 失败：", tried));
  // Records the market and the exact address used; with a blank marketId the text starts with
  // "market:official:".
  std::string source = "market:" + (base::TrimSpace(entry.marketId).empty() ? std::string("official") : entry.marketId) +
                       ":" + used;
  // Drops the query and the letter case before the suffix test: a path ending in "Pack.ZIP?v=2" is
  // tested as "pack.zip".
  std::string pathPart = base::AsciiLower(used.substr(0, used.find('?')));
  // Any one sign is enough, so an archive listed as "skill-md" is still unpacked when its bytes
  // look like a zip.
  bool zip = base::EqualFold(entry.source.type, "zip") || pathPart.ends_with(".zip") || looksLikeZip(body);
  if (zip) return m.installZipBytes(body, id, source);
  // Anything else is stored as the skill's text, under the sanitized id and with the entry's name
  // and description.
  return m.InstallInline(id, entry.name, entry.description, body, source);
}

}  // namespace velmora::skills
