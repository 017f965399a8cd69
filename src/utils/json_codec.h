// Typed reading and writing of JSON records with the rules our documents
// follow: unknown keys ignored, null leaves a field empty, each key must have
// its declared JSON type (an integer field takes only an integral literal),
// "omit" fields are left out when empty, generic maps are written with
// sorted keys.
//
// A record type T provides, found by argument-dependent lookup:
//   Result<void> ReadJson(const Json&, T&);   // via JsonReader
//   Json ToJson(const T&);                    // via JsonWriter
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "utils/error.h"
#include "utils/json.h"
#include "utils/time.h"

namespace utils {

// Primitive readers: each checks the JSON type and fails with TypeMismatch
// ("expected an integer, found string").
Result<void> ReadJson(const Json& v, std::string& out);
Result<void> ReadJson(const Json& v, int64_t& out);
Result<void> ReadJson(const Json& v, int& out);
Result<void> ReadJson(const Json& v, uint64_t& out);
Result<void> ReadJson(const Json& v, bool& out);
Result<void> ReadJson(const Json& v, double& out);
Result<void> ReadJson(const Json& v, Time& out);
Result<void> ReadJson(const Json& v, Json& out);  // any value, unchanged

template <class T>
Result<void> ReadJson(const Json& v, std::optional<T>& out);
template <class T>
Result<void> ReadJson(const Json& v, std::vector<T>& out);
template <class T>
Result<void> ReadJson(const Json& v, std::map<std::string, T>& out);

template <class T>
Result<void> ReadJson(const Json& v, std::optional<T>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  T t{};
  auto r = ReadJson(v, t);
  if (!r) return r;
  out = std::move(t);
  return {};
}

template <class T>
Result<void> ReadJson(const Json& v, std::vector<T>& out) {
  out.clear();
  if (v.is_null()) return {};
  if (!v.is_array()) return std::unexpected(TypeMismatch(v, "an array"));
  for (const auto& e : v) {
    T t{};
    if (e.is_null()) {
      out.push_back(std::move(t));
      continue;
    }
    auto r = ReadJson(e, t);
    if (!r) return r;
    out.push_back(std::move(t));
  }
  return {};
}

template <class T>
Result<void> ReadJson(const Json& v, std::map<std::string, T>& out) {
  out.clear();
  if (v.is_null()) return {};
  if (!v.is_object()) return std::unexpected(TypeMismatch(v, "an object"));
  for (auto it = v.begin(); it != v.end(); ++it) {
    T t{};
    if (!it.value().is_null()) {
      auto r = ReadJson(it.value(), t);
      if (!r) return r;
    }
    out[it.key()] = std::move(t);
  }
  return {};
}

// Encodes a list or map element: primitives and nested lists/maps directly,
// generic values with sorted keys, records through their ToJson.
template <class T>
Json EncodeJson(const std::vector<T>& v);
template <class T>
Json EncodeJson(const std::map<std::string, T>& v);
template <class T>
Json EncodeJson(const T& v) {
  if constexpr (std::is_same_v<T, Json>)
    return SortedKeys(v);
  else if constexpr (std::is_arithmetic_v<T> || std::is_same_v<T, std::string>)
    return Json(v);
  else
    return ToJson(v);
}
template <class T>
Json EncodeJson(const std::vector<T>& v) {
  Json a = Json::array();
  for (const auto& e : v) a.push_back(EncodeJson(e));
  return a;
}
template <class T>
Json EncodeJson(const std::map<std::string, T>& v) {
  Json o = Json::object();
  for (const auto& [k, e] : v) o[k] = EncodeJson(e);
  return o;
}

// Reads the fields of one JSON object; the first failure is kept and later
// calls do nothing.
class JsonReader {
 public:
  // `type` names the record in errors. A null value reads as an empty
  // record; any other non-object fails.
  JsonReader(const Json& obj, std::string_view type, bool case_insensitive = false);

  template <class T>
  JsonReader& Field(std::string_view key, T& out) {
    if (!status_) return *this;
    const Json* v = Find(key);
    if (!v || v->is_null()) return *this;
    auto r = ReadJson(*v, out);
    if (!r) status_ = std::unexpected(Error::WithCause(Prefix(key) + r.error().What(), r.error()));
    return *this;
  }
  // An object-valued field (a generic map): must be an object or null.
  JsonReader& Object(std::string_view key, Json& out);
  // A value of type any, or an object-valued field whose values are of type
  // any: numbers come out as floats, as they do after any trip through JSON.
  JsonReader& Any(std::string_view key, Json& out);
  JsonReader& AnyObject(std::string_view key, Json& out);

  bool Has(std::string_view key) const { return Find(key) != nullptr; }
  const Json* Find(std::string_view key) const;
  Result<void> Done() const { return status_; }

 private:
  std::string Prefix(std::string_view key) const;
  const Json& obj_;
  std::string type_;
  bool ci_;
  Result<void> status_;
};

// Builds a JSON object in declared key order.
class JsonWriter {
 public:
  JsonWriter() : obj_(Json::object()) {}

  JsonWriter& Put(std::string_view key, const std::string& v) { return Set(key, v); }
  JsonWriter& Put(std::string_view key, const char* v) { return Set(key, std::string(v)); }
  JsonWriter& Put(std::string_view key, int64_t v) { return Set(key, v); }
  JsonWriter& Put(std::string_view key, int v) { return Set(key, static_cast<int64_t>(v)); }
  JsonWriter& Put(std::string_view key, uint64_t v) { return Set(key, v); }
  JsonWriter& Put(std::string_view key, bool v) { return Set(key, v); }
  JsonWriter& Put(std::string_view key, double v) { return Set(key, v); }
  JsonWriter& Put(std::string_view key, const Time& v) { return Set(key, v.Format()); }
  // Generic values are written with sorted map keys.
  JsonWriter& Put(std::string_view key, const Json& v) { return Set(key, SortedKeys(v)); }
  JsonWriter& Put(std::string_view key, const std::vector<std::string>& v);
  JsonWriter& Put(std::string_view key, const std::map<std::string, std::string>& v);
  template <class T>
  JsonWriter& Put(std::string_view key, const std::optional<T>& v) {
    if (!v) return Set(key, nullptr);
    return Put(key, *v);
  }
  template <class T>
  JsonWriter& Put(std::string_view key, const std::vector<T>& v) {
    return Set(key, EncodeJson(v));
  }
  template <class T>
  JsonWriter& Put(std::string_view key, const std::map<std::string, T>& v) {
    return Set(key, EncodeJson(v));
  }
  template <class T>
  requires requires(const T& t) { ToJson(t); }
  JsonWriter& Put(std::string_view key, const T& v) { return Set(key, ToJson(v)); }

  // Left out when empty: "", 0, false, the zero time, absent optional,
  // empty list or map, null or empty-object generic map.
  template <class T>
  JsonWriter& Omit(std::string_view key, const T& v) {
    if (IsEmptyField(v)) return *this;
    return Put(key, v);
  }
  // A value of type any: left out only when null.
  JsonWriter& OmitAny(std::string_view key, const Json& v) {
    if (v.is_null()) return *this;
    return Put(key, v);
  }

  Json Take() { return std::move(obj_); }

 private:
  JsonWriter& Set(std::string_view key, Json v) {
    obj_[std::string(key)] = std::move(v);
    return *this;
  }
  static bool IsEmptyField(const std::string& v) { return v.empty(); }
  static bool IsEmptyField(int64_t v) { return v == 0; }
  static bool IsEmptyField(int v) { return v == 0; }
  static bool IsEmptyField(uint64_t v) { return v == 0; }
  static bool IsEmptyField(bool v) { return !v; }
  static bool IsEmptyField(double v) { return v == 0; }
  static bool IsEmptyField(const Time& v) { return v.IsZero(); }
  static bool IsEmptyField(const Json& v) { return v.is_null() || (v.is_structured() && v.empty()); }
  template <class T>
  static bool IsEmptyField(const std::optional<T>& v) {
    return !v.has_value();
  }
  template <class T>
  static bool IsEmptyField(const std::vector<T>& v) {
    return v.empty();
  }
  template <class K, class V>
  static bool IsEmptyField(const std::map<K, V>& v) {
    return v.empty();
  }

  Json obj_;
};

// Parses text and reads it into T.
template <class T>
Result<T> DecodeJson(std::string_view text) {
  auto j = ParseJson(text);
  if (!j) return std::unexpected(j.error());
  T t{};
  auto r = ReadJson(*j, t);
  if (!r) return std::unexpected(r.error());
  return t;
}

}  // namespace utils
