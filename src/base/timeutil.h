// Time stamps: RFC 3339 in UTC for everything stored, the local date for run folders.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::base {

using SysTime = std::chrono::system_clock::time_point;

// The store's time stamp: UTC, RFC 3339, fraction of up to nine digits with trailing zeros
// dropped (none when zero), suffix Z. Texts of this form sort in time order.
std::string Now();
std::string FormatRFC3339Nano(SysTime t);
// Whole seconds, suffix Z.
std::string FormatRFC3339(SysTime t);
// Accepts Z or a numeric offset and an optional fraction.
std::optional<SysTime> ParseRFC3339(std::string_view s);
// Local calendar date "2006-01-02".
std::string LocalDate(SysTime t);
// Local date and time as a file name may hold it: "2006-01-02 15.04.05".
std::string LocalFileStamp(SysTime t);
// UTC "20060102T150405".
std::string CompactUTC(SysTime t);
int64_t UnixMillis(SysTime t);

}  // namespace velmora::base
