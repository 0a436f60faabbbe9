#pragma once
// SipHash over a byte string (Aumasson and Bernstein), with c compression
// and d finalization rounds: run ids and mission tags use SipHash-1-3 with
// zero keys.
#include <cstdint>
#include <string_view>

namespace corvane {

std::uint64_t siphash(std::string_view bytes, std::uint64_t k0, std::uint64_t k1, int c, int d);
inline std::uint64_t siphash13(std::string_view bytes) { return siphash(bytes, 0, 0, 1, 3); }

}  // namespace corvane
