// One table of a record's JSON keys drives both its reading (JsonReader) and
// its writing (JsonWriter), so a key, its place in the written order and its
// rules are stated once:
//
//   constexpr utils::JsonFields kMonitor{"LoopMonitor",
//       Omit("url", &LoopMonitor::url), Put("debounce", &LoopMonitor::debounce)};
//   Result<void> ReadJson(const Json& v, LoopMonitor& o) { return kMonitor.Read(v, o); }
//   Json ToJson(const LoopMonitor& m) { return kMonitor.Write(m); }
//
// The row makers live in utils::field; a file of tables says
// `using namespace utils::field;`. A table that must name every field of
// its record says so where it is defined, and the build fails once a field
// is added without a key:
//
//   static_assert(kMonitor.CoversEveryField());
#pragma once

#include <charconv>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>

#include "utils/field_count.h"
#include "utils/json_codec.h"

namespace utils {

// How a key is read and when it is written.
enum class FieldRule {
  kPut,        // read with its type; always written
  kOmit,       // read with its type; left out when empty
  kOmitNull,   // a value read as it is; left out only when null
  kAny,        // a value of type any (numbers read as floats); left out only when null
  kAnyObject,  // an object of values of type any; left out when null or empty
  kObject,     // an object or null, read as it is; anything else is written as null
};

template <class T, class M, FieldRule R>
struct JsonField {
  std::string_view key;
  M T::*member;
};

namespace field {

template <class T, class M>
constexpr JsonField<T, M, FieldRule::kPut> Put(std::string_view key, M T::*member) {
  return {key, member};
}
template <class T, class M>
constexpr JsonField<T, M, FieldRule::kOmit> Omit(std::string_view key, M T::*member) {
  return {key, member};
}
template <class T>
constexpr JsonField<T, Json, FieldRule::kOmitNull> OmitNull(std::string_view key, Json T::*member) {
  return {key, member};
}
template <class T>
constexpr JsonField<T, Json, FieldRule::kAny> Any(std::string_view key, Json T::*member) {
  return {key, member};
}
template <class T>
constexpr JsonField<T, Json, FieldRule::kAnyObject> AnyObject(std::string_view key, Json T::*member) {
  return {key, member};
}

template <class T>
constexpr JsonField<T, Json, FieldRule::kObject> Object(std::string_view key, Json T::*member) {
  return {key, member};
}

}  // namespace field

// The keys of record T in written order. Reading goes through the same
// order, so the first failing key is the one reported.
template <class T, class... Fields>
class JsonFields {
 public:
  // `type` names the record in reading errors.
  constexpr JsonFields(std::string_view type, Fields... fields) : type_(type), fields_(fields...) {}

  Result<void> Read(const Json& v, T& out) const {
    JsonReader r(v, type_);
    std::apply([&](const auto&... f) { (ReadOne(r, f, out), ...); }, fields_);
    return r.Done();
  }

  Json Write(const T& in) const {
    JsonWriter w;
    std::apply([&](const auto&... f) { (WriteOne(w, f, in), ...); }, fields_);
    return w.Take();
  }

  // The text DumpJson(Write(in)) gives, appended to `out` without a JSON
  // tree: for lists of many records.
  void Append(std::string& out, const T& in) const {
    char sep = '{';
    std::apply([&](const auto&... f) { (AppendOne(out, sep, f, in), ...); }, fields_);
    if (sep == '{') out += '{';
    out += '}';
  }

  // True when every field of T has a row: a table that must hold the
  // whole record says so with static_assert(kTable.CoversEveryField(), ...).
  static constexpr bool CoversEveryField() { return sizeof...(Fields) == FieldCount<T>(); }

  // A record whose form is this one's with more keys after it, such as a
  // listing's entry and its full detail.
  template <class... More>
  constexpr JsonFields<T, Fields..., More...> With(std::string_view type, More... more) const {
    return std::apply([&](const Fields&... f) { return JsonFields<T, Fields..., More...>(type, f..., more...); },
                      fields_);
  }

 private:
  template <class M, FieldRule R>
  static void ReadOne(JsonReader& r, const JsonField<T, M, R>& f, T& out) {
    if constexpr (R == FieldRule::kAny)
      r.Any(f.key, out.*f.member);
    else if constexpr (R == FieldRule::kAnyObject)
      r.AnyObject(f.key, out.*f.member);
    else if constexpr (R == FieldRule::kObject)
      r.Object(f.key, out.*f.member);
    else
      r.Field(f.key, out.*f.member);
  }

  template <class M, FieldRule R>
  static void WriteOne(JsonWriter& w, const JsonField<T, M, R>& f, const T& in) {
    if constexpr (R == FieldRule::kPut)
      w.Put(f.key, in.*f.member);
    else if constexpr (R == FieldRule::kOmit || R == FieldRule::kAnyObject)
      w.Omit(f.key, in.*f.member);
    else if constexpr (R == FieldRule::kObject)
      w.Put(f.key, (in.*f.member).is_object() ? in.*f.member : Json());
    else
      w.OmitAny(f.key, in.*f.member);
  }

  static void AppendKey(std::string& out, char& sep, std::string_view key) {
    out += sep;
    sep = ',';
    AppendJsonString(out, key);
    out += ':';
  }
  template <class I>
  static void AppendInteger(std::string& out, I v) {
    char buf[24];
    out.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
  }

  // Texts and whole numbers, the bulk of a list, are written here; any
  // other row goes through the general writer, so the bytes are the same.
  template <class M, FieldRule R>
  static void AppendOne(std::string& out, char& sep, const JsonField<T, M, R>& f, const T& in) {
    [[maybe_unused]] const M& v = in.*f.member;
    if constexpr (R == FieldRule::kPut && std::is_same_v<M, std::string>) {
      AppendKey(out, sep, f.key);
      AppendJsonString(out, v);
    } else if constexpr (R == FieldRule::kPut && (std::is_same_v<M, int64_t> || std::is_same_v<M, int>)) {
      AppendKey(out, sep, f.key);
      AppendInteger(out, v);
    } else if constexpr (R == FieldRule::kPut && std::is_same_v<M, std::optional<int64_t>>) {
      AppendKey(out, sep, f.key);
      if (v)
        AppendInteger(out, *v);
      else
        out += "null";
    } else {
      JsonWriter w;
      WriteOne(w, f, in);
      const Json one = w.Take();
      for (auto it = one.begin(); it != one.end(); ++it) {
        AppendKey(out, sep, it.key());
        out += DumpJson(it.value());
      }
    }
  }

  std::string_view type_;
  std::tuple<Fields...> fields_;
};

// The record type comes from the first row; every row must name a member of it.
template <class T, class M, FieldRule R, class... Rest>
JsonFields(std::string_view, JsonField<T, M, R>, Rest...) -> JsonFields<T, JsonField<T, M, R>, Rest...>;

}  // namespace utils
