// The plugin market index: format 1 of the envelope every market shares, around a list of
// plugins with their versions; parsed from bytes (relative icons made absolute against the index
// address) or fetched over https (or from an exact loopback host) with a 4 MiB cap.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json_codec.h"
#include "plugins/install_sources.h"
#include "plugins/installers.h"

namespace velmora::plugins {

// Language code -> text; any codes may appear.
using LocalizedText = std::map<std::string, std::string>;
// The first non-blank text among langs (trimmed), else any non-blank one, else "".
std::string PickText(const LocalizedText& t, const std::vector<std::string>& langs);
// PickText with "zh", "zh-CN", "en".
std::string TextLabel(const LocalizedText& t);

struct MarketTitled {
  LocalizedText title;
};
struct MarketIndexMetadata {
  std::map<std::string, MarketTitled> categories, labels, sortKeys;
};
struct MarketRepository {
  std::string url, directory;
};
struct MarketPluginMeta {
  std::vector<std::string> categories, labels;
  std::map<std::string, double> sortKeys;
};
struct MarketPlugin {
  std::string name;
  LocalizedText title, description;
  std::string icon, author, homepage;
  std::optional<MarketRepository> repository;
  base::Json pricing, delivery;
  MarketPluginMeta metadata;
  std::vector<MarketVersion> versions;
};
struct MarketIndex {
  int64_t format = 0;
  LocalizedText title, description;
  std::map<std::string, std::string> mirrors;
  MarketIndexMetadata metadata;
  std::vector<MarketPlugin> plugins;
};
const base::FieldTable<MarketTitled>& JsonTable(const MarketTitled*);
const base::FieldTable<MarketIndexMetadata>& JsonTable(const MarketIndexMetadata*);
const base::FieldTable<MarketRepository>& JsonTable(const MarketRepository*);
const base::FieldTable<MarketPluginMeta>& JsonTable(const MarketPluginMeta*);
const base::FieldTable<MarketPlugin>& JsonTable(const MarketPlugin*);
const base::FieldTable<MarketIndex>& JsonTable(const MarketIndex*);

base::Result<MarketIndex> ParseMarketIndex(std::string_view body, const std::string& indexURL);
base::Result<MarketIndex> FetchMarketIndex(const base::Context& ctx, const InstallSources& src, const std::string& url);
// The index written back as JSON (for the response cache).
base::Json MarketIndexJSON(const MarketIndex& idx);

}  // namespace velmora::plugins
