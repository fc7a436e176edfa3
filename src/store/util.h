// Small text helpers of the store (internal).
#pragma once

#include <cstdint>

#include <string>
#include <string_view>

#include "base/json.h"

namespace velmora::store {

// Text made safe for a LIKE pattern with backslash as the escape character.
std::string escapeLike(std::string_view s);
// The raw JSON text, or def when it is empty.
std::string_view rawOr(std::string_view raw, std::string_view def);
// A raw JSON text as a value the writer splices unchanged; empty gives null.
base::Json rawJSONValue(const std::string& raw);
// Go's %q: a double-quoted, escaped form of s.
std::string goQuote(std::string_view s);
// A documents version no store handle has had yet (see DB::DocsVersion).
uint64_t nextDocsVersion();

}  // namespace velmora::store
