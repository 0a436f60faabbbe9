#pragma once
// The standard 64-bit FNV-1a hash: a fast fingerprint for comparing contents
// and naming things without revealing them, never for security. Feed a long
// input piece by piece with fnv1a64_update, starting from kFnv1aOffsetBasis.
#include <cstdint>
#include <string_view>

namespace corvane {

inline constexpr std::uint64_t kFnv1aOffsetBasis = 0xcbf29ce484222325ull;
inline constexpr std::uint64_t kFnv1aPrime = 0x100000001b3ull;
inline std::uint64_t fnv1a64_update(std::uint64_t hash, std::string_view bytes) {
  for (unsigned char c : bytes) {
    hash ^= c;
    hash *= kFnv1aPrime;
  }
  return hash;
}
inline std::uint64_t fnv1a64(std::string_view bytes) { return fnv1a64_update(kFnv1aOffsetBasis, bytes); }

}  // namespace corvane
