/*
 * Turns parsed JSON values into typed fields and back. The ReadJson overloads check the value's
 * JSON type before converting and assign the output only on success. JsonReader looks up keys in
 * one object and keeps the first failure in status_, which turns later reads in a chain into
 * no-ops until Done() hands it out. An absent or null key leaves the caller's value as it was.
 */
#include "utils/json_codec.h"

#include <strings.h>

#include <limits>

namespace utils {

Result<void> ReadJson(const Json& v, std::string& out) {
  if (!v.is_string()) return std::unexpected(TypeMismatch(v, "a string"));
  out = v.get<std::string>();
  return {};
}

Result<void> ReadJson(const Json& v, int64_t& out) {
  if (v.is_number_unsigned()) {
    // Checked before the cast, which would turn 9223372036854775808 into a negative number.
    if (v.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
      return std::unexpected(TypeMismatch(v, "an integer"));
    out = static_cast<int64_t>(v.get<uint64_t>());
    return {};
  }
  // A float literal such as 1.0 fails here too, even though its value is whole.
  if (!v.is_number_integer()) return std::unexpected(TypeMismatch(v, "an integer"));
  out = v.get<int64_t>();
  return {};
}

Result<void> ReadJson(const Json& v, int& out) {
  int64_t i = 0;
  auto r = ReadJson(v, i);
  if (!r) return r;
  // 3000000000 fits the int64_t read above but not a 32-bit int, so it must be refused before
  // narrowing.
  if (i < std::numeric_limits<int>::min() || i > std::numeric_limits<int>::max())
    return std::unexpected(TypeMismatch(v, "an integer"));
  out = static_cast<int>(i);
  return {};
}

Result<void> ReadJson(const Json& v, uint64_t& out) {
  // A non-negative number may also be stored as signed, for example when built from an int in
  // code.
  if (v.is_number_unsigned() || (v.is_number_integer() && v.get<int64_t>() >= 0)) {
    out = v.get<uint64_t>();
    return {};
  }
  return std::unexpected(TypeMismatch(v, "a non-negative integer"));
}

Result<void> ReadJson(const Json& v, bool& out) {
  if (!v.is_boolean()) return std::unexpected(TypeMismatch(v, "a boolean"));
  out = v.get<bool>();
  return {};
}

Result<void> ReadJson(const Json& v, double& out) {
  if (!v.is_number()) return std::unexpected(TypeMismatch(v, "a number"));
  out = v.get<double>();
  return {};
}

Result<void> ReadJson(const Json& v, Time& out) {
  if (!v.is_string()) return std::unexpected(TypeMismatch(v, "a time"));
  auto t = Time::Parse(v.get_ref<const std::string&>());
  if (!t) return std::unexpected(t.error());
  out = *t;
  return {};
}

Result<void> ReadJson(const Json& v, Json& out) {
  out = v;
  return {};
}

JsonReader::JsonReader(const Json& obj, std::string_view type, bool case_insensitive)
    : obj_(obj), type_(type), ci_(case_insensitive) {
  // obj_ is a reference, so the object must outlive the reader and any pointer Find returns.
  if (!obj.is_null() && !obj.is_object()) status_ = std::unexpected(TypeMismatch(type_, obj, "an object"));
}

const Json* JsonReader::Find(std::string_view key) const {
  if (!obj_.is_object()) return nullptr;
  auto it = obj_.find(std::string(key));
  // An exact match wins over a case-insensitive one, wherever it stands in the object.
  if (it != obj_.end()) return &*it;
  if (ci_) {
    for (auto i = obj_.begin(); i != obj_.end(); ++i)
      if (i.key().size() == key.size() && strncasecmp(i.key().data(), key.data(), key.size()) == 0) return &i.value();
  }
  return nullptr;
}

std::string JsonReader::Prefix(std::string_view key) const { return type_ + "." + std::string(key) + ": "; }

JsonReader& JsonReader::Object(std::string_view key, Json& out) {
  if (!status_) return *this;
  const Json* v = Find(key);
  if (!v || v->is_null()) return *this;
  if (!v->is_object()) {
    Error e = TypeMismatch(*v, "an object");
    status_ = std::unexpected(Error::WithCause(Prefix(key) + e.What(), e));
    return *this;
  }
  out = *v;
  return *this;
}

JsonReader& JsonReader::Any(std::string_view key, Json& out) {
  if (!status_) return *this;
  const Json* v = Find(key);
  if (!v || v->is_null()) return *this;
  out = *v;
  NumbersToFloat(out);
  return *this;
}

JsonReader& JsonReader::AnyObject(std::string_view key, Json& out) {
  if (!status_) return *this;
  const Json* v = Find(key);
  // Returning here keeps NumbersToFloat below from converting a default the caller left in out.
  if (!v || v->is_null()) return *this;
  Object(key, out);
  if (status_) NumbersToFloat(out);
  return *this;
}

JsonWriter& JsonWriter::Put(std::string_view key, const std::vector<std::string>& v) {
  Json a = Json::array();
  for (const auto& s : v) a.push_back(s);
  return Set(key, std::move(a));
}

JsonWriter& JsonWriter::Put(std::string_view key, const std::map<std::string, std::string>& v) {
  Json o = Json::object();
  // std::map iterates in key order, so the object is written sorted without SortedKeys.
  for (const auto& [k, s] : v) o[k] = s;
  return Set(key, std::move(o));
}

}  // namespace utils
