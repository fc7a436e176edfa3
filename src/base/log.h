// Plain log lines to standard error, one write per line so that concurrent lines do not mix.
#pragma once

#include <string_view>

#include <fmt/format.h>

namespace velmora::base {

void LogLine(std::string_view line);

template <class... Args>
void Logf(fmt::format_string<Args...> f, Args&&... args) {
  LogLine(fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace velmora::base
