// FieldCount<T>(): how many fields the aggregate T has, found at compile
// time. A key table holds it against its own length, so a field added to a
// record and not to the table that writes it fails the build:
//
//   static_assert(std::tuple_size_v<decltype(kKeys)> == utils::FieldCount<Record>(),
//                 "a field of Record has no key");
#pragma once

#include <cstddef>
#include <type_traits>
#include <utility>

namespace utils {
namespace detail {

// Stands in for any field in a braced initializer; a reference, so that a
// field whose type takes almost anything (an optional, a JSON value) sees
// one way to make it, not two.
struct AnyField {
  template <class T>
  operator T&() const;  // NOLINT(google-explicit-constructor): only ever named, never called
};

template <class T, std::size_t... I>
constexpr bool BracesTake(std::index_sequence<I...>) {
  return requires { T{(void(I), AnyField{})...}; };
}

}  // namespace detail

// An aggregate takes as many initializers as it has fields and no more.
// Arrays and base classes are not counted field by field; the records that
// use this have neither.
template <class T, std::size_t N = 0>
consteval std::size_t FieldCount() {
  static_assert(std::is_aggregate_v<T>, "only an aggregate's fields can be counted");
  if constexpr (!detail::BracesTake<T>(std::make_index_sequence<N + 1>{}))
    return N;
  else
    return FieldCount<T, N + 1>();
}

}  // namespace utils
