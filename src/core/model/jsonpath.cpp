/*
 * Walks JSON documents by dotted path, and fills state from a schema's defaults on top of that.
 * Readers and writers split the path first, which enforces the segment limit, then follow a
 * pointer down the document one segment at a time. Schema defaults are converted to their declared
 * type and written one by one, in schema order, into a copy of the state or into an empty map. The
 * number parsers are strict and independent of the locale, so odd text is refused instead of
 * partly read.
 */
#include "core/model/jsonpath.h"

#include <locale.h>
#include <stdlib.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>

#include "utils/format.h"
#include "utils/json_codec.h"

namespace model {

namespace {

// Refused above the limit before anything is built: each segment can
// become one level of nesting, and deeper documents overflow the stack of
// the code that copies or writes them.
utils::Result<std::vector<std::string>> SplitPath(std::string_view path) {
  VELK_TRY(CheckKeyPath(path));
  std::vector<std::string> out;
  size_t start = 0;
  // Runs one step past the end so that the last segment is also stored. Empty segments are kept:
  // "a..b" gives "a", "" and "b", and the middle one names the key "".
  for (size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '.') {
      out.emplace_back(path.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// A list index as decimal text with an optional sign.
std::optional<int64_t> ParseIndex(std::string_view s) {
  size_t i = 0;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    i = 1;
  }
  // Nothing is left after the sign, or the text was empty, so "", "+" and "-" are no index.
  if (i == s.size()) return std::nullopt;
  int64_t v = 0;
  for (; i < s.size(); ++i) {
    if (!IsDigit(s[i])) return std::nullopt;
    int d = s[i] - '0';
    // Tests before multiplying, since signed overflow is undefined. With v at 922337203685477580,
    // a next digit of 7 gives exactly INT64_MAX and passes, while 8 is refused. As v never exceeds
    // INT64_MAX, negating it below can't overflow either.
    if (v > (INT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return neg ? -v : v;
}

// Decimal float text only ("12.5", "-1e3", ".5"): no blanks, no hex, and
// nothing that reads as infinity or NaN, which JSON could not carry on.
std::optional<double> ParseDecimal(const std::string& s) {
  size_t i = 0, n = s.size(), digits = 0;
  if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
  for (; i < n && IsDigit(s[i]); ++i) ++digits;
  if (i < n && s[i] == '.') {
    for (++i; i < n && IsDigit(s[i]); ++i) ++digits;
  }
  // Digits on both sides of the point count together, so "5." and ".5" pass while "." and "-"
  // don't.
  if (digits == 0) return std::nullopt;
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    size_t exp_digits = 0;
    for (; i < n && IsDigit(s[i]); ++i) ++exp_digits;
    if (exp_digits == 0) return std::nullopt;
  }
  if (i != n) return std::nullopt;
  // The C locale keeps "." the decimal point whatever the process's locale.
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", nullptr);
  errno = 0;
  double v = strtod_l(s.c_str(), nullptr, c_locale);
  // ERANGE alone isn't enough to refuse: "1e999" overflows to infinity and is turned down, but a
  // number too small for a double also sets ERANGE and is kept as zero or a tiny value.
  if (errno == ERANGE && std::isinf(v)) return std::nullopt;
  return v;
}

double NumberValue(const utils::Json& v) {
  // Unsigned must be tested first, because is_number_integer is true for unsigned values too, and
  // one above INT64_MAX would come out negative. Integers beyond 2^53 may be rounded in the
  // double.
  if (v.is_number_unsigned()) return static_cast<double>(v.get<uint64_t>());
  if (v.is_number_integer()) return static_cast<double>(v.get<int64_t>());
  return v.get<double>();
}

// JSON text has no form for infinities and NaN.
utils::Result<void> CheckWritable(const utils::Json& v) {
  if (v.is_number_float()) {
    double f = v.get<double>();
    if (std::isnan(f)) return utils::Fail("json: unsupported value: NaN");
    if (std::isinf(f)) return utils::Fail(f > 0 ? "json: unsupported value: +Inf" : "json: unsupported value: -Inf");
  } else if (v.is_structured()) {
    for (const auto& e : v) VELK_TRY(CheckWritable(e));
  }
  return {};
}

// Where a list index segment points, or the error text for it.
utils::Result<size_t> ListIndex(const utils::Json& list, const std::string& seg) {
  auto idx = ParseIndex(seg);
  if (!idx) return utils::Fail(utils::Format("invalid array index %s", seg), utils::ErrorKind::kInvalid);
  // The sign is tested before the cast to size_t, where -1 would turn into a huge index. An index
  // equal to the length is refused too, so a write can't append.
  if (*idx < 0 || *idx >= static_cast<int64_t>(list.size()))
    return utils::Fail(utils::Format("array index %d out of range (length %d)", *idx, list.size()),
                       utils::ErrorKind::kInvalid);
  return static_cast<size_t>(*idx);
}

void WriteDefaults(utils::Json& state, const std::vector<VariableConfig>& schema, bool warn) {
  for (const auto& entry : schema) {
    if (entry.default_value.is_null()) continue;
    // Without warnings an entry that has no path is skipped here. With warnings it goes on to
    // SetValueByPath, which refuses the empty path, and the failure is printed.
    if (!warn && entry.key_path.empty()) continue;
    auto converted = ConvertValue(entry.default_value, entry.type);
    // A default that can't be converted is written as it stands: type "number" with the default
    // "abc" stores "abc". Whatever the path already holds is replaced, and of two entries with the
    // same path the later one wins. A failed entry doesn't stop the rest.
    auto r = SetValueByPath(state, entry.key_path, converted ? *converted : entry.default_value);
    if (!r && warn) {
      std::fputs(utils::Format("Warning: Failed to set path %s: %v\n", entry.key_path, r.error()).c_str(), stdout);
      std::fflush(stdout);
    }
  }
}

}  // namespace

utils::Result<void> CheckKeyPath(std::string_view path) {
  // One segment more than there are dots, so 127 dots pass and 128 are refused.
  if (size_t n = static_cast<size_t>(std::count(path.begin(), path.end(), '.')) + 1; n > kMaxKeyPathSegments)
    return utils::Fail(utils::Format("key path has %d segments, more than the %d allowed", n, kMaxKeyPathSegments),
                       utils::ErrorKind::kInvalid);
  return {};
}

utils::Result<utils::Json> GetValueByPath(const utils::Json& data, std::string_view path) {
  if (path.empty()) return data;
  VELK_ASSIGN_OR_RETURN(const std::vector<std::string> segs, SplitPath(path));
  // Only the pointer moves during the walk; the value found is copied once, at the end.
  const utils::Json* cur = &data;
  for (const std::string& seg : segs) {
    // Tested before each step, not after the last one, so a null at the end of the path is
    // returned as a value, while a null with segments still to follow is an error.
    if (cur->is_null())
      return utils::Fail(utils::Format("path %s not found (nil at %s)", path, seg), utils::ErrorKind::kNotExist);
    if (cur->is_object()) {
      auto it = cur->find(seg);
      if (it == cur->end())
        return utils::Fail(utils::Format("key %s not found in map", seg), utils::ErrorKind::kNotExist);
      cur = &*it;
    } else if (cur->is_array()) {
      auto idx = ParseIndex(seg);
      if (!idx) return utils::Fail(utils::Format("invalid array index: %s", seg), utils::ErrorKind::kInvalid);
      if (*idx < 0 || *idx >= static_cast<int64_t>(cur->size()))
        return utils::Fail(utils::Format("index out of range: %d", *idx), utils::ErrorKind::kNotExist);
      cur = &(*cur)[static_cast<size_t>(*idx)];
    } else {
      return utils::Fail(utils::Format("cannot verify path %s on type %T", seg, *cur), utils::ErrorKind::kInvalid);
    }
  }
  return *cur;
}

utils::Result<void> SetValueByPath(utils::Json& m, std::string_view path, utils::Json value) {
  if (path.empty()) return utils::Fail("path cannot be empty", utils::ErrorKind::kInvalid);
  if (!m.is_object()) return utils::Fail(utils::Format("cannot set value on type %T", m), utils::ErrorKind::kInvalid);
  VELK_ASSIGN_OR_RETURN(const std::vector<std::string> segs, SplitPath(path));
  // Every step either enters an existing map or list, or creates a map
  // after which nothing can fail, so a failure leaves `m` untouched.
  utils::Json* cur = &m;
  for (size_t i = 0; i + 1 < segs.size(); ++i) {
    const std::string& seg = segs[i];
    utils::Json* next;
    if (cur->is_object()) {
      auto it = cur->find(seg);
      // A missing key always becomes a map, even if the next segment is a number: "a.0.b" written
      // into {} gives {"a":{"0":{"b":value}}}, not a list.
      next = it != cur->end() ? &*it : &((*cur)[seg] = utils::Json::object());
    } else {
      VELK_ASSIGN_OR_RETURN(size_t idx, ListIndex(*cur, seg));
      next = &(*cur)[idx];
    }
    // An existing null stops the walk as well, so "a.b" can't be written into {"a":null}.
    if (!next->is_object() && !next->is_array())
      return utils::Fail(utils::Format("cannot continue path %s (at %s, type is %T)", path, seg, *next),
                         utils::ErrorKind::kInvalid);
    cur = next;
  }
  if (cur->is_object()) {
    (*cur)[segs.back()] = std::move(value);
  } else {
    VELK_ASSIGN_OR_RETURN(size_t idx, ListIndex(*cur, segs.back()));
    (*cur)[idx] = std::move(value);
  }
  return {};
}

utils::Result<utils::Json> ConvertValue(const utils::Json& value, std::string_view type) {
  if (value.is_null()) return value;
  if (type == "number") {
    // Integers become floats too, so a "number" has the same JSON kind whichever way it came in.
    if (value.is_number()) return utils::Json(NumberValue(value));
    if (value.is_string()) {
      const auto& s = value.get_ref<const std::string&>();
      if (auto f = ParseDecimal(s)) return utils::Json(*f);
      return utils::Fail(utils::Format("cannot convert %s to number", s), utils::ErrorKind::kInvalid);
    }
    return utils::Fail(utils::Format("cannot convert %T to number", value), utils::ErrorKind::kInvalid);
  }
  if (type == "string") {
    if (value.is_string()) return value;
    return utils::Json(utils::ValueText(value));
  }
  if (type == "boolean") {
    if (value.is_boolean()) return value;
    // Only floats count by value: integers never arrive from JSON as such.
    if (value.is_number_float()) return utils::Json(value.get<double>() != 0);
    if (value.is_string()) {
      const auto& s = value.get_ref<const std::string&>();
      // Exact match: "TRUE" or "yes" gives false, not an error.
      return utils::Json(s == "true" || s == "1");
    }
    return utils::Json(false);
  }
  if (type == "json") {
    if (!value.is_string()) return value;
    auto parsed = utils::ParseJsonAny(value.get_ref<const std::string&>());
    if (!parsed) return utils::Fail(utils::Errorf("cannot parse JSON: %v", parsed.error()));
    return *parsed;
  }
  return value;
}

std::optional<double> ToFloat64(const utils::Json& value) {
  if (value.is_number()) return NumberValue(value);
  if (value.is_string()) return ParseDecimal(value.get_ref<const std::string&>());
  return std::nullopt;
}

std::optional<utils::Json> DeepCopyMap(const utils::Json& m) {
  // Looks through the whole map first, so that a NaN or infinity at any depth gives no copy
  // instead of reaching DumpJson.
  if (!m.is_object() || !CheckWritable(m)) return std::nullopt;
  auto copy = utils::ParseJsonAny(utils::DumpJson(m));
  if (!copy) return std::nullopt;
  return *copy;
}

utils::Result<std::vector<VariableConfig>> ParseConfigSchema(const utils::Json& m) {
  std::vector<VariableConfig> out;
  if (!m.is_object()) return out;
  auto it = m.find("config_schema");
  if (it == m.end()) return out;
  const utils::Json& v = *it;
  if (v.is_array()) {
    if (auto w = CheckWritable(v); !w)
      return utils::Fail(utils::Errorf("failed to serialize configSchema: %v", w.error()));
    // A list held in memory takes the detour through text so that it is read from freshly parsed
    // JSON, as the string form is.
    auto parsed = utils::ParseJson(utils::DumpJson(v));
    utils::Result<void> r =
        parsed ? utils::ReadJson(*parsed, out) : utils::Result<void>(std::unexpected(parsed.error()));
    if (!r) return utils::Fail(utils::Errorf("failed to parse configSchema: %v", r.error()));
    return out;
  }
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    if (s.empty()) return out;
    auto decoded = utils::DecodeJson<std::vector<VariableConfig>>(s);
    if (!decoded) return utils::Fail(utils::Errorf("failed to parse configSchema JSON string: %v", decoded.error()));
    return *decoded;
  }
  // A null under the key ends here as an error, unlike a missing key or an empty string, which
  // both give an empty list.
  return utils::Fail(utils::Format("unsupported configSchema type: %T", v), utils::ErrorKind::kInvalid);
}

utils::Json MergeConfigSchema(const utils::Json& state, const std::vector<VariableConfig>& schema) {
  // If the state can't be copied, the result starts from an empty map and holds the defaults
  // alone.
  utils::Json out = DeepCopyMap(state).value_or(utils::Json::object());
  WriteDefaults(out, schema, /*warn=*/true);
  return out;
}

utils::Json ExtractDefaultValuesFromSchema(const std::vector<VariableConfig>& schema) {
  utils::Json out = utils::Json::object();
  WriteDefaults(out, schema, /*warn=*/false);
  return out;
}

}  // namespace model
