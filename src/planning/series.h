// Theme expansion and the series plan of the studio: a short theme made clearer, and a topic
// split into the cards of a coherent series (or a CSV table read into cards without any AI).
// Both route through the "studioPlan" scene; the automatic route falls back to a plain local
// answer instead of an error.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/json_codec.h"
#include "planning/roads.h"

namespace velmora::planning {

struct ExpandRequest {
  std::string theme, style, mode, modelRef;
};
const base::FieldTable<ExpandRequest>& JsonTable(const ExpandRequest*);

struct SeriesRequest {
  std::string topic, csv;
  int64_t count = 0;  // outside 1..20 (or not a usable number): 3
  std::string layoutMode, fixedLayout, layoutRequirement, styleId, modelRef;
};
const base::FieldTable<SeriesRequest>& JsonTable(const SeriesRequest*);

using SeriesCard = std::map<std::string, std::string>;

// {theme, source, harness?}
base::Result<base::Json> expandTheme(const PlanningEnv& env, const base::Context& ctx, const ExpandRequest& req);
// {cards, source, harness?}
base::Result<base::Json> seriesPlan(const PlanningEnv& env, const base::Context& ctx, const SeriesRequest& req);

// Cards of a CSV table: a first record whose first field names a theme column is a header that
// names the other columns (layout, text, title, else "colN").
base::Result<std::vector<SeriesCard>> cardsFromCsv(std::string_view csv);

// A planning reply ({items} or {cards} of objects, or a bare array) read into cards with theme,
// title, text and layout. Unreadable or empty: no cards.
std::vector<SeriesCard> seriesCards(std::string_view reply);
// "local" when the reply object's source is "template" or "local", else "site".
std::string planningSource(std::string_view reply);

base::Json ToJson(const std::vector<SeriesCard>& cards);

}  // namespace velmora::planning
