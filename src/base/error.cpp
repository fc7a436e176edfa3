/*
 * Builds errors and searches their chains of causes, from the outermost error inwards. Wrap stores
 * a copy of the cause as shared and constant, so copies of an error share one chain.
 */
#include "base/error.h"

#include <cerrno>
#include <cstring>

namespace velmora::base {

bool Error::Is(ErrorKind k) const {
  for (const Error* e = this; e; e = e->cause_.get()) {
    if (e->kind_ == k) return true;
  }
  return false;
}

std::string Error::AnyCode() const {
  for (const Error* e = this; e; e = e->cause_.get()) {
    if (!e->code_.empty()) return e->code_;
  }
  return {};
}

// The payload stays with the cause, where As still finds it through the chain.
Error Error::Wrap(std::string message, const Error& cause) {
  Error e(std::move(message), cause.kind_, cause.code_);
  e.cause_ = std::make_shared<const Error>(cause);
  return e;
}

Error Error::Prefix(std::string_view prefix, const Error& cause) {
  return Wrap(std::string(prefix) + cause.message_, cause);
}

Error NotFound(std::string message) { return Error(std::move(message), ErrorKind::kNotFound); }
Error InvalidArgument(std::string message) {
  return Error(std::move(message), ErrorKind::kInvalidArgument);
}

Error ErrnoError(std::string_view op, std::string_view path, int err) {
  // The kind for any errno not listed below, such as ENOSPC.
  ErrorKind kind = ErrorKind::kIO;
  if (err == ENOENT) kind = ErrorKind::kNotFound;
  if (err == EACCES || err == EPERM) kind = ErrorKind::kPermission;
  if (err == EEXIST) kind = ErrorKind::kExists;
  if (err == ENAMETOOLONG || err == EINVAL) kind = ErrorKind::kInvalidArgument;
  // The raw errno and path travel along so that LibraryWords can word the error anew without
  // parsing this text.
  return Error(fmt::format("{} {}: {}", op, path, std::strerror(err)), kind).WithPayload(ErrnoDetail{std::string(path), err});
}

}  // namespace velmora::base
