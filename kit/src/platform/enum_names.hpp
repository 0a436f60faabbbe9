#pragma once
// Enumerations written by name, their values indexing a table of names in
// order.
#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

namespace corvane {

template <class E, std::size_t N>
constexpr std::string_view enum_name(const std::array<std::string_view, N>& names, E value) {
  return names[static_cast<std::size_t>(value)];
}

// The value named `name`, or nothing for a name outside the table.
template <class E, std::size_t N>
constexpr std::optional<E> enum_from_name(const std::array<std::string_view, N>& names, std::string_view name) {
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i] == name) return static_cast<E>(i);
  }
  return std::nullopt;
}

}  // namespace corvane
