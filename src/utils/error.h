// Errors as values. An Error carries its full text ("create app config dir:
// permission denied") plus the error it wraps, so callers can both print it
// and ask what caused it. Result<T> is the return type of anything that can
// fail in an expected way.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace utils {

// Broad kinds that callers test for, independent of the wording.
enum class ErrorKind {
  kOther,
  kNotExist,  // a missing file or record
  kExist,     // something already there
  kTimeout,
  kCanceled,
  kInvalid,  // bad input
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string message, ErrorKind kind = ErrorKind::kOther) : message_(std::move(message)), kind_(kind) {}

  // "context: cause text", keeping cause reachable through Cause().
  static Error Wrap(std::string_view context, const Error& cause);
  // An error with its own full text that still names its cause.
  static Error WithCause(std::string message, const Error& cause);
  // An OS error, worded as the C library does ("open /x: No such file...").
  static Error FromErrno(std::string_view context, int err);
  // A listen on the local `port` that failed with the OS error `err`: the
  // port stays data, so a failed start can name who holds it without
  // reading it back out of the text.
  static Error ListenFailure(std::string message, std::uint16_t port, int err);

  const std::string& What() const { return message_; }
  ErrorKind Kind() const;  // the first kind found along the chain
  const Error* Cause() const { return cause_.get(); }
  // The innermost error of the chain (itself when it wraps nothing).
  const Error& Root() const;
  bool Is(ErrorKind k) const { return Kind() == k; }
  int Errno() const;  // errno of the chain's OS error, 0 when none
  // The port of the chain's failed listen, 0 when none.
  std::uint16_t ListenPort() const;

 private:
  std::string message_;
  ErrorKind kind_ = ErrorKind::kOther;
  int errno_ = 0;
  std::uint16_t listen_port_ = 0;
  std::shared_ptr<const Error> cause_;
};

template <class T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> Fail(std::string message, ErrorKind kind = ErrorKind::kOther) {
  return std::unexpected(Error(std::move(message), kind));
}
inline std::unexpected<Error> Fail(Error e) { return std::unexpected(std::move(e)); }
inline std::unexpected<Error> Wrap(std::string_view context, const Error& cause) {
  return std::unexpected(Error::Wrap(context, cause));
}

}  // namespace utils

// Returns early with the error of a Result<void> expression.
#define VELK_TRY(expr)                                             \
  do {                                                             \
    auto velk_try_r_ = (expr);                                     \
    if (!velk_try_r_) return std::unexpected(velk_try_r_.error()); \
  } while (0)

#define VELK_CONCAT_INNER(a, b) a##b
#define VELK_CONCAT(a, b) VELK_CONCAT_INNER(a, b)
// VELK_ASSIGN_OR_RETURN(auto x, Load()); returns early with Load()'s error.
#define VELK_ASSIGN_OR_RETURN(lhs, expr) VELK_ASSIGN_OR_RETURN_IMPL(VELK_CONCAT(velk_r_, __LINE__), lhs, expr)
#define VELK_ASSIGN_OR_RETURN_IMPL(tmp, lhs, expr) \
  auto tmp = (expr);                               \
  if (!tmp) return std::unexpected(tmp.error());   \
  lhs = std::move(*tmp)
