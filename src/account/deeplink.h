// Links of the workbench's URL scheme (velmora://...), opened by a browser or another program.
// A link names an action; studio and asset links also carry an intent for the front end. Link
// values are only ever cleaned text: never run, opened or joined to a path.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"

namespace velmora::account {

// What a link asks the front end to do.
struct DeepLinkIntent {
  std::string action;  // "studio" or "asset"
  std::string style, layout, color, theme;  // studio
  std::string code;                         // asset

  // Empty fields are left out.
  base::Json ToJson() const;
  bool operator==(const DeepLinkIntent&) const = default;
};

struct ParsedDeepLink {
  std::string action;  // "auth", "studio", "asset", "show"; empty: not a usable link
  std::optional<DeepLinkIntent> intent;
};

ParsedDeepLink parseDeepLink(std::string_view raw);
// A resource code: one leading "#" dropped, at most 64 bytes of [A-Za-z0-9._-]; a UUID-shaped
// value (36 characters, four "-") lower-cased, anything else upper-cased; empty when unusable.
std::string cleanDeepLinkCode(std::string_view s);
// Trimmed text without control characters, at most 500 code points.
std::string cleanDeepLinkTheme(std::string_view s);

}  // namespace velmora::account
