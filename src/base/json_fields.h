// "Omitted when empty" writers for JSON objects built field by field: the value is written
// only when it is not the zero value of its type, as Go's omitempty does.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/json.h"

namespace velmora::base {

inline void PutStr(Json& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}
inline void PutList(Json& j, const char* key, const std::vector<std::string>& v) {
  if (!v.empty()) j[key] = v;
}
inline void PutFlag(Json& j, const char* key, bool v) {
  if (v) j[key] = true;
}
inline void PutInt(Json& j, const char* key, int64_t v) {
  if (v != 0) j[key] = v;
}

}  // namespace velmora::base
