// The one table from error kinds to HTTP statuses, used by the request wrappers for errors that
// carry no status of their own (domain errors). Kinds without an entry answer 500.
#pragma once

#include "base/error.h"

namespace velmora::server {

int StatusForKind(base::ErrorKind kind);

}  // namespace velmora::server
