#pragma once
// The tag shared by the messages of one dispatched task: "m" and a 64-bit
// SipHash-1-3 (keys zero) of the task bytes, a 0xFF byte and a stamp, in
// lowercase hexadecimal without leading zeros.
#include <cstdint>
#include <string>
#include <string_view>

namespace corvane {

// SipHash with c compression and d finalization rounds over the bytes.
std::uint64_t siphash(std::string_view bytes, std::uint64_t k0, std::uint64_t k1, int c, int d);
inline std::uint64_t siphash13(std::string_view bytes) { return siphash(bytes, 0, 0, 1, 3); }
std::string mission_tag(std::string_view task, std::uint64_t stamp);

}  // namespace corvane
