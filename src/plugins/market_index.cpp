/*
 * Reads a plugin market index from JSON into typed structures and writes it back. FetchMarketIndex
 * downloads the bytes and passes them with their address to ParseMarketIndex, which decodes them,
 * checks the format number and completes relative icon addresses. The field tables drive both
 * directions, so a field added to a structure also needs its table entry. PickText and TextLabel
 * choose one display text from the multilingual ones.
 */
#include "plugins/market_index.h"

#include <chrono>

#include "base/json.h"
#include "base/strings.h"
#include "netutil/url.h"

namespace velmora::plugins {

using base::Field;

const base::FieldTable<MarketTitled>& JsonTable(const MarketTitled*) {
  static const base::FieldTable<MarketTitled> t("plugins.MarketTitled", {Field("title", &MarketTitled::title)});
  return t;
}
const base::FieldTable<MarketIndexMetadata>& JsonTable(const MarketIndexMetadata*) {
  static const base::FieldTable<MarketIndexMetadata> t("plugins.MarketIndexMetadata", {
      Field("categories", &MarketIndexMetadata::categories).OmitEmpty(),
      Field("labels", &MarketIndexMetadata::labels).OmitEmpty(),
      Field("sortKeys", &MarketIndexMetadata::sortKeys).OmitEmpty(),
  });
  return t;
}
const base::FieldTable<MarketRepository>& JsonTable(const MarketRepository*) {
  static const base::FieldTable<MarketRepository> t("plugins.MarketRepository", {
      Field("url", &MarketRepository::url),
      Field("directory", &MarketRepository::directory).OmitEmpty(),
  });
  return t;
}
const base::FieldTable<MarketPluginMeta>& JsonTable(const MarketPluginMeta*) {
  static const base::FieldTable<MarketPluginMeta> t("plugins.MarketPluginMeta", {
      Field("categories", &MarketPluginMeta::categories).OmitEmpty(),
      Field("labels", &MarketPluginMeta::labels).OmitEmpty(),
      Field("sortKeys", &MarketPluginMeta::sortKeys).OmitEmpty(),
  });
  return t;
}
// Fields without OmitEmpty, here name, metadata and versions, are written even when empty, so
// those keys are present in encoded output.
const base::FieldTable<MarketPlugin>& JsonTable(const MarketPlugin*) {
  static const base::FieldTable<MarketPlugin> t("plugins.MarketPlugin", {
      Field("name", &MarketPlugin::name),
      Field("title", &MarketPlugin::title).OmitEmpty(),
      Field("description", &MarketPlugin::description).OmitEmpty(),
      Field("icon", &MarketPlugin::icon).OmitEmpty(),
      Field("author", &MarketPlugin::author).OmitEmpty(),
      Field("homepage", &MarketPlugin::homepage).OmitEmpty(),
      Field("repository", &MarketPlugin::repository).OmitEmpty(),
      Field("pricing", &MarketPlugin::pricing).OmitEmpty(),
      Field("delivery", &MarketPlugin::delivery).OmitEmpty(),
      Field("metadata", &MarketPlugin::metadata),
      Field("versions", &MarketPlugin::versions),
  });
  return t;
}
const base::FieldTable<MarketIndex>& JsonTable(const MarketIndex*) {
  static const base::FieldTable<MarketIndex> t("plugins.MarketIndex", {
      Field("format", &MarketIndex::format),
      Field("title", &MarketIndex::title).OmitEmpty(),
      Field("description", &MarketIndex::description).OmitEmpty(),
      Field("mirrors", &MarketIndex::mirrors).OmitEmpty(),
      Field("metadata", &MarketIndex::metadata),
      Field("plugins", &MarketIndex::plugins),
  });
  return t;
}

// The order of langs is the preference. The fallback walks the map, which is sorted by language
// code: with {"en": " ", "fr": "Salut"} and langs zh, en, the blank en is skipped and "Salut" is
// returned.
std::string PickText(const LocalizedText& t, const std::vector<std::string>& langs) {
  for (const auto& l : langs) {
    if (auto it = t.find(l); it != t.end()) {
      std::string v(base::TrimSpace(it->second));
      if (!v.empty()) return v;
    }
  }
  for (const auto& [k, v] : t) {
    std::string s(base::TrimSpace(v));
    if (!s.empty()) return s;
  }
  return "";
}

std::string TextLabel(const LocalizedText& t) { return PickText(t, {"zh", "zh-CN", "en"}); }

// Either a usable index of format 1 or an error comes back, never a partly filled one. Errors from
// parsing and from decoding share one prefix.
base::Result<MarketIndex> ParseMarketIndex(std::string_view body, const std::string& indexURL) {
  MarketIndex idx;
  auto j = base::ParseJSON(body);
  if (!j) return base::Fail(base::Error::Prefix("插件市场索引 JSON 无效：", j.error()));
  if (auto st = base::DecodeJSON(*j, idx); !st) return base::Fail(base::Error::Prefix("插件市场索引 JSON 无效：", st.error()));
  // The field starts at 0 in the structure, so an index that leaves it unset does not pass as
  // format 1.
  if (idx.format != 1) {
    return base::Fail(base::Errorf("不支持的插件市场索引格式：format={}（仅支持 DSH Format 1）", idx.format));
  }
  // A bad index address is no error: the icons then simply stay as they are.
  auto baseURL = netutil::ParseURL(base::TrimSpace(indexURL));
  for (auto& p : idx.plugins) {
    if (p.icon.empty() || p.icon.rfind("data:", 0) == 0 || p.icon.rfind("http://", 0) == 0 ||
        p.icon.rfind("https://", 0) == 0 || !baseURL) {
      continue;
    }
    if (auto abs = netutil::ResolveReference(*baseURL, p.icon)) p.icon = abs->String();
  }
  return idx;
}

// The trimmed address is used both for the request and as the base for icons.
base::Result<MarketIndex> FetchMarketIndex(const base::Context& ctx, const InstallSources& src, const std::string& raw) {
  std::string url(base::TrimSpace(raw));
  if (!LinkAllowed(url)) return base::Fail(base::InvalidArgument("市场源地址必须是 https:// 链接"));
  netutil::Request req;
  req.url = url;
  req.timeout = std::chrono::seconds(20);
  req.max_body = int64_t(4) << 20;
  // A body over the cap of 4 << 20 = 4194304 bytes is cut instead of failing the request. The cut
  // JSON then normally ends midway, so an oversized index is reported as invalid JSON.
  req.truncate_body = true;
  req.headers = {{"Accept", "application/json"}, {"User-Agent", std::string(kUserAgent)}};
  auto resp = src.client()->Do(ctx, req);
  if (!resp) return base::Fail(base::Error::Prefix("获取插件市场失败：", resp.error()));
  if (resp->status != 200) return base::Fail(base::Errorf("插件市场返回 HTTP {}", resp->status));
  return ParseMarketIndex(resp->body, url);
}

// Icons are already resolved by the time an index is written, so a cached copy can be decoded
// without knowing its address.
base::Json MarketIndexJSON(const MarketIndex& idx) { return base::EncodeJSON(idx); }

}  // namespace velmora::plugins
