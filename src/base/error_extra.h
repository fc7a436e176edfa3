// Extra keys for the answer body of a domain error (the resource a refusal is about, its price,
// …). The request wrapper copies them next to "error" and "code".
#pragma once

#include <utility>

#include "base/error.h"
#include "base/json.h"

namespace velmora::base {

struct ErrorExtra {
  Json keys;  // an object
};

inline Error WithExtra(Error e, Json keys) { return std::move(e).WithPayload(ErrorExtra{std::move(keys)}); }

}  // namespace velmora::base
