/*
 * Mixes a byte string into a 64-bit hash under two key words. The keys seed four state words, full
 * 8-byte blocks and then a closing block go through compress, and d further rounds run before the
 * words are folded into one.
 */
#include "platform/siphash.hpp"

namespace corvane {
namespace {

inline std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct SipState {
  std::uint64_t v0, v1, v2, v3;
  void round() {
    v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
    v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
    v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
    v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
  }
  void compress(std::uint64_t m, int c) {
    v3 ^= m;
    for (int r = 0; r < c; ++r) round();
    v0 ^= m;
  }
};

}  // namespace

std::uint64_t siphash(std::string_view bytes, std::uint64_t k0, std::uint64_t k1, int c, int d) {
  SipState s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
             k1 ^ 0x7465646279746573ULL};
  const std::size_t len = bytes.size();
  std::size_t i = 0;
  for (; i + 8 <= len; i += 8) {
    std::uint64_t m = 0;
    // Shifting builds the block little-endian on any host; the unsigned char cast stops bytes from
    // 0x80 up sign-extending over the others.
    for (int b = 0; b < 8; ++b) m |= static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[i + b])) << (8 * b);
    s.compress(m, c);
  }
  // Added for every length, even 0 or a multiple of 8: 9 input bytes leave one byte at the bottom
  // and 9 in the top byte.
  std::uint64_t last = static_cast<std::uint64_t>(len & 0xff) << 56;
  for (int b = 0; i + b < len; ++b)
    last |= static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[i + b])) << (8 * b);
  s.compress(last, c);
  s.v2 ^= 0xff;
  for (int r = 0; r < d; ++r) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

}  // namespace corvane
