// What the market indexes share. Each market keeps its own item list, address rules, time limits
// and caching; this is the common ground:
//  - localised texts ({zh, en}) and their label,
//  - the index envelope (format, title, description, mirrors, metadata.categories),
//  - mirror order from the one preferred mirror ("github" or "gitee"),
//  - candidate addresses from a mirror map and a main address,
//  - adding and removing sources in a settings market list.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json_codec.h"
#include "settings/settings.h"

namespace velmora::market {

struct Localized {
  std::string zh, en;
  // zh trimmed when not blank, else en trimmed.
  std::string Label() const;
};
const base::FieldTable<Localized>& JsonTable(const Localized*);

struct Category {
  Localized title;
};
const base::FieldTable<Category>& JsonTable(const Category*);

struct Metadata {
  std::map<std::string, Category> categories;
  std::map<std::string, Category> labels;
};
const base::FieldTable<Metadata>& JsonTable(const Metadata*);

// The keys every localised index has around its item list.
struct Envelope {
  int64_t format = 0;
  Localized title;
  Localized description;
  std::map<std::string, std::string> mirrors;
  Metadata metadata;
};
// Decoding an index into an Envelope reads these keys and leaves the item list to the caller.
const base::FieldTable<Envelope>& JsonTable(const Envelope*);

// "github" when the mirror, trimmed, is "github" in any case; else "gitee".
std::string NormalizeMirror(std::string_view mirror);
// The two mirror names, preferred first.
std::vector<std::string> MirrorOrder(std::string_view preferred);

struct Candidate {
  std::string mirror;  // empty for the main address
  std::string url;
};
// Acceptable addresses (trimmed, not blank, accepted by accept, no repeats) in this order: the
// mirrors named by order, then mainFirst ? the main address, the other mirrors : the other
// mirrors, the main address.
std::vector<Candidate> Candidates(const std::map<std::string, std::string>& mirrors, const std::string& main,
                                  const std::vector<std::string>& order, bool mainBeforeOthers,
                                  bool (*accept)(std::string_view url));

// "http://" or "https://" as written.
bool IsHTTPAddress(std::string_view url);

// Appends src unless a source with the same address (trimmed, any case) is there: then fails
// with dupMessage followed by that source's name.
base::Status AddSource(std::vector<settings::MarketSource>& list, settings::MarketSource src,
                       std::string_view dupMessage);
// Drops every source with exactly this id; an official one fails with officialMessage, none
// found fails with missingMessage.
base::Status RemoveSource(std::vector<settings::MarketSource>& list, std::string_view id,
                          std::string_view officialMessage, std::string_view missingMessage);

}  // namespace velmora::market
