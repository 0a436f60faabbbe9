#pragma once
// Clocks, unique stamps, SHA-256 fingerprints and random tokens.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace corvane {

// Whole Unix seconds; 0 when the clock reads before 1970.
std::uint64_t unix_now_secs();
// Unix nanoseconds; 0 when the clock reads before 1970.
std::uint64_t unix_now_nanos();
// Strictly increasing within the process (lock-free).
std::uint64_t unique_timestamp_nanos();

// The one lowercase hexadecimal writer: each byte as two digits, high four
// bits first ("" for no bytes).
std::string hex_encode_lower(std::string_view bytes);
// The same appended to `out`.
void hex_lower_append(std::string_view bytes, std::string& out);

// 64 lowercase hexadecimal digits.
std::string sha256_hex(std::string_view bytes);
// The same for the pieces one after the other, without joining them first.
std::string sha256_hex_of(std::span<const std::string_view> pieces);

// Random bytes from the system generator (OpenSSL); aborts only if the
// generator itself is broken, which nothing above could recover from.
std::string random_bytes(std::size_t count);
// `count` random bytes as 2*count lowercase hexadecimal digits.
std::string random_hex(std::size_t count);
// A prefix followed by 64 lowercase hexadecimal digits from 32 random bytes.
std::string random_token(std::string_view prefix);

}  // namespace corvane
