// Errors as values. An Error carries the user-facing message (already including the messages of
// the errors it wraps, as Go's "%w" does), an optional machine code, a kind that callers test by
// unwrapping, an optional typed payload (for example a web-service API error) and the wrapped cause.
#pragma once

#include <any>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <tl/expected.hpp>

namespace velmora::base {

enum class ErrorKind {
  kGeneric,
  kNotFound,
  kCancelled,         // the context was cancelled
  kDeadlineExceeded,  // the context's deadline passed
  kInvalidArgument,
  kPermission,
  kExists,       // already there, or a conflicting state
  kIO,
  kNetwork,
  kUnsupported,
  kConflict,     // the operation clashes with the current state
  kUnavailable,  // a needed service or part is not there right now
  kLocked,       // the resource must be unlocked (paid for) first
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string message, ErrorKind kind = ErrorKind::kGeneric, std::string code = {})
      : message_(std::move(message)), code_(std::move(code)), kind_(kind) {}

  const std::string& message() const { return message_; }
  const std::string& code() const { return code_; }
  ErrorKind kind() const { return kind_; }
  const Error* cause() const { return cause_.get(); }
  // Same as message(); reads like Go's err.Error().
  const std::string& what() const { return message_; }

  Error& WithCode(std::string code) & { code_ = std::move(code); return *this; }
  Error&& WithCode(std::string code) && { code_ = std::move(code); return std::move(*this); }
  Error& WithKind(ErrorKind k) & { kind_ = k; return *this; }
  Error&& WithKind(ErrorKind k) && { kind_ = k; return std::move(*this); }

  template <class T>
  Error&& WithPayload(T value) && {
    payload_ = std::make_shared<std::any>(std::move(value));
    return std::move(*this);
  }

  // True when this error or any error it wraps has kind k.
  bool Is(ErrorKind k) const;
  // The first payload of type T in the chain, or nullptr.
  template <class T>
  const T* As() const {
    for (const Error* e = this; e; e = e->cause_.get()) {
      if (e->payload_) {
        if (const T* p = std::any_cast<T>(e->payload_.get())) return p;
      }
    }
    return nullptr;
  }
  // First code in the chain that is not empty.
  std::string AnyCode() const;

  // Wraps cause: the new message is `message`, kind and code come from the cause unless set.
  static Error Wrap(std::string message, const Error& cause);
  // Go's fmt.Errorf("prefix%w", cause): message is prefix + cause.message().
  static Error Prefix(std::string_view prefix, const Error& cause);

 private:
  std::string message_;
  std::string code_;
  ErrorKind kind_ = ErrorKind::kGeneric;
  std::shared_ptr<const Error> cause_;
  std::shared_ptr<const std::any> payload_;
};

// A value or an Error. [[nodiscard]]: a dropped Result is a dropped error; where ignoring one is
// right, the call says so with (void).
template <class T>
class [[nodiscard]] Result : public tl::expected<T, Error> {
  using Base = tl::expected<T, Error>;

 public:
  using Base::Base;
  Result() = default;
  // From the plain expected that tl's and_then/map/or_else give back.
  Result(const Base& e) : Base(e) {}   // NOLINT(google-explicit-constructor)
  Result(Base&& e) : Base(std::move(e)) {}  // NOLINT(google-explicit-constructor)
};
using Status = Result<void>;

inline tl::unexpected<Error> Fail(Error e) { return tl::unexpected<Error>(std::move(e)); }
inline tl::unexpected<Error> Fail(std::string message, ErrorKind kind = ErrorKind::kGeneric) {
  return tl::unexpected<Error>(Error(std::move(message), kind));
}
template <class... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error(fmt::format(f, std::forward<Args>(args)...));
}
inline Status Ok() { return {}; }

Error NotFound(std::string message);
Error InvalidArgument(std::string message);
// An error from errno with the operation and path, as Go's *PathError prints ("open x: no such file").
// Carries an ErrnoDetail, so that answers can say it in users' words (LibraryWords).
Error ErrnoError(std::string_view op, std::string_view path, int err);
struct ErrnoDetail {
  std::string path;
  int err = 0;
};

}  // namespace velmora::base

// VTRY(expr): evaluates a Result; on error returns it from the enclosing function, else yields
// the value (or nothing for Status).
#define VTRY(...)                                                                  \
  ({                                                                               \
    auto _vtry_r = (__VA_ARGS__);                                                  \
    if (!_vtry_r) return ::tl::unexpected<::velmora::base::Error>(std::move(_vtry_r).error()); \
    ::velmora::base::detail::VtryValue(std::move(_vtry_r));                        \
  })

namespace velmora::base::detail {
// VTRY's value step: the value of a Result, nothing for a Status.
template <class T, class E>
T VtryValue(tl::expected<T, E>&& r) { return std::move(*r); }
template <class E>
void VtryValue(tl::expected<void, E>&&) {}
}  // namespace velmora::base::detail
