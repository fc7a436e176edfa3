// A reader of comma-separated tables: fields may be quoted, with doubled quotes inside and line
// breaks inside quotes; CRLF and LF both end a record; empty lines are skipped. Every record must
// have as many fields as the first one.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace velmora::planning {

using CsvRecord = std::vector<std::string>;

// Errors describe the fault and where it is ("第 3 行：…"), for the user.
base::Result<std::vector<CsvRecord>> ReadCsv(std::string_view text);

}  // namespace velmora::planning
