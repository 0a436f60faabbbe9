#pragma once
// Unsigned sums, products and differences that stop at the ends of the range: deadlines,
// ages and token counters must never wrap round.
#include <cstdint>
#include <limits>

namespace corvane {

inline std::uint64_t saturating_add_u64(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

inline std::uint64_t saturating_mul_u64(std::uint64_t a, std::uint64_t b) {
  return a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a ? std::numeric_limits<std::uint64_t>::max() : a * b;
}

// An age or a remaining time: zero when `later` is not after `earlier`.
inline std::uint64_t saturating_sub_u64(std::uint64_t later, std::uint64_t earlier) {
  return later > earlier ? later - earlier : 0;
}

}  // namespace corvane
