/*
 * Reads tool arguments out of JSON with differing strictness. StringArg and NumberArg give nothing
 * on a missing key or wrong type, and the other readers build on them or on the JSON parser to
 * return an error, an empty string or a fallback. OrUnavailable stands apart: it fills in for a
 * handler that was not supplied.
 */
#include "mcp/tools/tool_args.h"

#include <cctype>
#include <cmath>
#include <limits>

#include "utils/format.h"

namespace mcp {

std::optional<std::string> StringArg(const utils::Json& args, std::string_view key) {
  if (!args.is_object()) return std::nullopt;
  auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

utils::Result<std::string> TextArg(const utils::Json& args, std::string_view key) {
  if (auto text = StringArg(args, key)) return std::move(*text);
  // Finds the value again to name its type in the error; a missing key is reported as JSON null.
  const auto it = args.is_object() ? args.find(key) : args.end();
  return utils::Fail(utils::TypeMismatch(key, it != args.end() ? *it : utils::Json(), "a string"));
}

std::string RequiredString(const utils::Json& args, std::string_view key) { return StringArg(args, key).value_or(""); }

std::optional<int64_t> NumberArg(const utils::Json& args, std::string_view key) {
  if (!args.is_object()) return std::nullopt;
  auto it = args.find(key);
  if (it == args.end() || !it->is_number()) return std::nullopt;
  if (it->is_number_float()) {
    // Drops the fraction toward zero: 2.9 gives 2 and -2.9 gives -2.
    double d = std::trunc(it->get<double>());
    if (!std::isfinite(d)) return std::nullopt;
    // Casting a double outside the int64 range is undefined, so large values are clamped first, at
    // a bound just under 2^63.
    if (d > 9.2e18) return INT64_MAX;
    if (d < -9.2e18) return INT64_MIN;
    return static_cast<int64_t>(d);
  }
  if (it->is_number_unsigned() && it->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return INT64_MAX;
  return it->get<int64_t>();
}

utils::Result<utils::Json> ParseOptionalJSONObject(const utils::Json& args, std::string_view key) {
  if (!args.is_object()) return utils::Json();
  auto it = args.find(key);
  if (it == args.end() || it->is_null()) return utils::Json();
  if (it->is_object()) return *it;
  if (!it->is_string()) return utils::Fail("must be JSON object string or object");
  const auto& text = it->get_ref<const std::string&>();
  if (text.empty()) return utils::Json();
  auto parsed = utils::ParseJson(text);
  if (!parsed) return utils::Fail(parsed.error());
  if (!parsed->is_object()) return utils::Fail("must be a JSON object");
  return *parsed;
}

// Unlike ParseOptionalJSONObject, empty text goes to the parser, and null is passed back as a
// value.
utils::Result<utils::Json> DecodeObjectText(std::string_view text) {
  auto parsed = utils::ParseJson(text);
  if (!parsed) return utils::Fail(parsed.error());
  if (!parsed->is_null() && !parsed->is_object()) return utils::Fail(utils::TypeMismatch(*parsed, "an object"));
  return *parsed;
}

// Reads leading digits and ignores the rest: " -7px" gives -7, "abc" the fallback. A missing,
// non-string or empty value goes to NumberArg.
int64_t LooseInt(const utils::Json& args, std::string_view key, int64_t fallback) {
  if (auto s = StringArg(args, key); s && !s->empty()) {
    size_t i = 0;
    while (i < s->size() && std::isspace(static_cast<unsigned char>((*s)[i]))) ++i;
    bool negative = false;
    if (i < s->size() && ((*s)[i] == '+' || (*s)[i] == '-')) negative = (*s)[i++] == '-';
    if (i < s->size() && std::isdigit(static_cast<unsigned char>((*s)[i]))) {
      constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
      int64_t v = 0;
      for (; i < s->size() && std::isdigit(static_cast<unsigned char>((*s)[i])); ++i) {
        int d = (*s)[i] - '0';
        // Tests before multiplying, so too many digits stick at the maximum instead of
        // overflowing.
        v = v > (kMax - d) / 10 ? kMax : v * 10 + d;
      }
      return negative ? -v : v;
    }
    return fallback;
  }
  return NumberArg(args, key).value_or(fallback);
}

ToolHandler OrUnavailable(ToolHandler handler, std::string missing) {
  if (handler) return handler;
  return [missing = std::move(missing)](const CallContext&, const CallToolRequest&) { return Err(missing); };
}

}  // namespace mcp
