/*
 * Checks for single fields, used by the step and task checks. The void functions add a message to
 * the caller's list when a value is wrong, so several problems can pile up in one run. A blank
 * url, key or CSS text passes here, so a caller that needs one must test for it.
 */
#include <cmath>

#include "core/validator/text.h"
#include "core/validator/validator.h"
#include "utils/format.h"

namespace validator {

using utils::Format;

void ValidateNonNegativeInteger(int64_t value, std::string_view field, Messages& out) {
  if (value < 0) out.push_back(Format("Field \"%s\" must be non-negative (>= 0), got: %d", field, value));
}

void ValidateUrl(std::string_view url, std::string_view field, Messages& out) {
  if (TrimSpace(url).empty()) return;
  for (std::string_view prefix : {"{{", "http://", "https://", "file://", "chrome-extension://"})
    if (url.starts_with(prefix)) return;
  // Reached by a url without a listed prefix. A rooted path such as "/home" or another scheme such
  // as "mailto:x" passes; "example.com" has neither and is reported.
  if (IsRequestUri(url)) return;
  out.push_back(
      Format("Field \"%s\" has invalid URL format. Valid formats: \"http://...\", \"https://...\", \"file://...\", "
             "\"chrome-extension://...\", or variable \"{{varName}}\"",
             field));
}

void ValidateIframeSelector(const utils::Json& value, std::string_view field, Messages& out) {
  if (value.is_null() || value.is_string()) return;
  // Comes before the signed test, which also holds for unsigned values: one above the int64_t
  // range would convert to a negative number there and be refused.
  if (value.is_number_unsigned()) return;
  if (value.is_number_integer() && value.get<int64_t>() >= 0) return;
  if (value.is_number_float()) {
    double d = value.get<double>();
    // A whole number held as a float passes: 2.0 does, 2.5 does not.
    if (d >= 0 && std::trunc(d) == d) return;
  }
  out.push_back(Format("Field \"%s\" must be a string or non-negative integer", field));
}

std::optional<std::string> ValidateCssString(std::string_view css) {
  if (TrimSpace(css).empty()) return std::nullopt;
  // Leaves room for bare declarations only: "color: red" passes, "a { color: red }" does not.
  if (css.find_first_of("{}") != std::string_view::npos) return "CSS must not contain braces ({})";
  return std::nullopt;
}

void ValidateCss(std::string_view css, std::string_view field, Messages& out) {
  if (auto problem = ValidateCssString(css)) out.push_back(Format("Field \"%s\" error: %s", field, *problem));
}

namespace {

constexpr std::string_view kSpecialKeys[] = {
    "ArrowUp", "ArrowDown", "ArrowLeft", "ArrowRight", "Enter", "Escape", "Tab",   "Backspace", "Delete", "Space",
    "Home",    "End",       "PageUp",    "PageDown",   "F1",    "F2",     "F3",    "F4",        "F5",     "F6",
    "F7",      "F8",        "F9",        "F10",        "F11",   "F12",    "Shift", "Control",   "Alt",    "Meta",
};

}  // namespace

void ValidateKeyName(std::string_view key, Messages& out) {
  // Lets an empty key through; KeyCheck reports that case itself.
  if (key.size() <= 1) return;
  if (OneOf(key, kSpecialKeys)) return;
  out.push_back(Format("Invalid key name \"%s\". Valid values: single character (a-z, 0-9, etc.) or special keys: %s",
                       key, JoinValues(kSpecialKeys)));
}

void ValidateLoopMonitor(const std::optional<model::LoopMonitor>& monitor, Messages& out) {
  if (!monitor) return;
  if (monitor->url.empty())
    out.push_back("Loop monitor requires \"url\"");
  else
    ValidateUrl(monitor->url, "monitor.url", out);
  static constexpr std::string_view kMatchTypes[] = {"contains", "prefix", "exact", "regex"};
  // An empty match type passes. "prefix" is valid here but not for a step's own matchType.
  if (!monitor->match_type.empty() && !OneOf(monitor->match_type, kMatchTypes))
    out.push_back(Format("Loop monitor field \"matchType\" invalid value \"%s\". Valid values: %s", monitor->match_type,
                         JoinValues(kMatchTypes)));
  ValidateNonNegativeInteger(monitor->debounce, "monitor.debounce", out);
}

}  // namespace validator
