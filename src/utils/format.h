// Printf-style text with the verbs our messages are written with:
// %v (natural form), %s, %d, %q (double-quoted), %T (kind name), %w (an
// error's text), %x, %f/%.Nf, %%. The format is always a constant of ours;
// arguments are data and never interpreted as a format.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "utils/error.h"
#include "utils/json.h"

namespace utils {

// Duration text: the largest unit first, seconds with a shortest fraction,
// below a second in ms/us/ns: "0s", "500ms", "1.5s", "2m0s", "1h0m0s".
std::string DurationText(std::chrono::nanoseconds d);
// Shortest float text with an exponent below 1e-4 and from 1e+06 ("1e+06").
std::string FloatText(double f);
// Text with escapes for quotes, backslashes and controls (invalid UTF-8
// replaced), so that outside text can't start a line or pass for an
// escape of its own.
std::string Escape(std::string_view s);
// The same between double quotes.
std::string Quote(std::string_view s);

class FmtArg {
 public:
  struct Nil {};
  using Value = std::variant<Nil, std::string, int64_t, uint64_t, double, bool, std::chrono::nanoseconds, Json,
                             std::vector<std::string>>;

  FmtArg(std::nullptr_t) : v_(Nil{}), type_("null") {}
  FmtArg(const char* s) : v_(std::string(s ? s : "")), type_("string") {}
  FmtArg(std::string_view s) : v_(std::string(s)), type_("string") {}
  FmtArg(const std::string& s) : v_(s), type_("string") {}
  FmtArg(bool b) : v_(b), type_("boolean") {}
  FmtArg(double f) : v_(f), type_("number") {}
  FmtArg(float f) : v_(static_cast<double>(f)), type_("number") {}
  template <class I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, char>) FmtArg(I i) {
    if constexpr (std::is_signed_v<I>)
      v_ = static_cast<int64_t>(i);
    else
      v_ = static_cast<uint64_t>(i);
    type_ = "number";
  }
  template <class Rep, class Period>
  FmtArg(std::chrono::duration<Rep, Period> d)
      : v_(std::chrono::duration_cast<std::chrono::nanoseconds>(d)), type_("duration") {}
  FmtArg(const Error& e) : v_(e.What()), type_("error") {}
  FmtArg(const Json& j) : v_(j), type_(JsonKindName(j)) {}
  FmtArg(const std::vector<std::string>& l) : v_(l), type_("array") {}

  const Value& value() const { return v_; }
  const std::string& type_name() const { return type_; }

 private:
  Value v_;
  std::string type_;
};

std::string FormatArgs(std::string_view format, const std::vector<FmtArg>& args);

template <class... A>
std::string Format(std::string_view format, const A&... args) {
  return FormatArgs(format, std::vector<FmtArg>{FmtArg(args)...});
}

// Error with a formatted message: Errorf("key %s not found in map", k).
namespace detail {
inline const Error* FirstError() { return nullptr; }
template <class H, class... T>
const Error* FirstError(const H& h, const T&... t) {
  if constexpr (std::is_same_v<H, Error>)
    return &h;
  else
    return FirstError(t...);
}
}  // namespace detail

// Error with a formatted message: Errorf("load task: %w", err). The first
// Error argument becomes the cause, so its kind stays visible to callers.
template <class... A>
Error Errorf(std::string_view format, const A&... args) {
  std::string text = Format(format, args...);
  if (const Error* cause = detail::FirstError(args...)) return Error::WithCause(std::move(text), *cause);
  return Error(std::move(text));
}

}  // namespace utils
