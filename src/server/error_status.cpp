/*
 * Maps an error kind to an HTTP status through one switch.
 */
#include "server/error_status.h"

namespace velmora::server {

int StatusForKind(base::ErrorKind kind) {
  using K = base::ErrorKind;
  switch (kind) {
    case K::kInvalidArgument: return 400;
    case K::kLocked: return 402;
    case K::kPermission: return 403;
    case K::kNotFound: return 404;
    case K::kExists:
    case K::kConflict: return 409;
    case K::kUnavailable: return 503;
    // Listed without a default label, so a compiler that checks enum switches can point out a
    // newly added kind.
    case K::kGeneric:
    case K::kCancelled:
    case K::kDeadlineExceeded:
    case K::kIO:
    case K::kNetwork:
    case K::kUnsupported:
      break;
  }
  return 500;
}

}  // namespace velmora::server
