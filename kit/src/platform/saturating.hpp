#pragma once
// Unsigned sums that stop at the largest value: deadlines and token counters
// must never wrap round to a small number.
#include <cstdint>
#include <limits>

namespace corvane {

inline std::uint64_t saturating_add_u64(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

}  // namespace corvane
