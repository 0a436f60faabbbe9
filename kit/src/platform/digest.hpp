#pragma once
// The written form of a SHA-256 fingerprint: 64 hexadecimal digits, as
// sha256_hex writes them (lower case) or, where a reader accepts more, with
// white space around them or capital letters.
#include <optional>
#include <string>
#include <string_view>

namespace corvane {

struct Sha256HexForm {
  bool trim = false;      // White_Space around the digits is dropped
  bool any_case = false;  // capital A to F are taken too
};

bool is_sha256_hex(std::string_view text, Sha256HexForm form = {});
// The 64 digits in lower case when `text` is a fingerprint in `form`.
std::optional<std::string> sha256_hex_normalized(std::string_view text, Sha256HexForm form = {});

}  // namespace corvane
