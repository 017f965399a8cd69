// An enum whose values are stored and sent as words, one per value in the
// enum's order, so the word and the value can't drift apart.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

namespace utils {

template <typename E, std::size_t N>
struct EnumWords {
  std::array<std::string_view, N> words;

  constexpr std::string_view Format(E e) const { return words[static_cast<std::size_t>(e)]; }

  // Exact: a word in another case is not one of these.
  constexpr std::optional<E> Parse(std::string_view word) const {
    for (std::size_t i = 0; i < N; ++i)
      if (words[i] == word) return static_cast<E>(i);
    return std::nullopt;
  }

  // Every value has a word of its own: a short initialiser list would leave
  // trailing values with an empty one.
  constexpr bool Complete() const {
    for (std::size_t i = 0; i < N; ++i) {
      if (words[i].empty()) return false;
      for (std::size_t j = 0; j < i; ++j)
        if (words[j] == words[i]) return false;
    }
    return true;
  }
};

}  // namespace utils
