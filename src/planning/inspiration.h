// Three fresh creative themes for the studio — one single picture, one picture set, one poster —
// asked of the AI with three random subject domains and the user's current picks, away from the
// themes just shown. It never fails: without a usable AI answer it draws from a built-in pool and
// says why in `warning`.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "base/json_codec.h"
#include "planning/roads.h"

namespace velmora::planning {

struct InspirationThemesRequest {
  std::string style, styleName, layout, layoutName, color, colorName, tone, toneName;
  std::vector<std::string> exclude;
  std::string modelRef;
};
const base::FieldTable<InspirationThemesRequest>& JsonTable(const InspirationThemesRequest*);

struct InspirationTheme {
  std::string tag;  // "单图", "多图" or "海报"
  std::string text;
};

// {ok, themes, source, harness?, warning?}
base::Json createInspirationThemes(const PlanningEnv& env, const base::Context& ctx, const InspirationThemesRequest& req);

const std::vector<std::string>& inspirationSeedDomains();
std::array<std::string, 3> pickThreeDistinctSeeds();
std::pair<std::string, std::string> buildInspirationThemesPrompt(const InspirationThemesRequest& req);
// Three themes (tags in order 单图, 多图, 海报) when the reply gave at least one usable theme.
bool parseAIInspirationThemes(std::string_view reply, const std::vector<std::string>& exclude,
                              std::vector<InspirationTheme>& out,
                              const std::function<std::string(std::string_view)>& extractJSON);
std::string normalizeThemeTag(std::string_view tag, size_t position);
std::vector<InspirationTheme> fallbackInspirationThemes(const std::vector<std::string>& exclude);
// The pool's texts for a tag.
const std::vector<std::string>& fallbackInspirationPool(std::string_view tag);

}  // namespace velmora::planning
