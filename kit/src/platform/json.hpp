#pragma once
// Strict JSON on nlohmann-json. `Json` keeps keys in insertion order, so a
// record written field by field comes out in its declared order.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/error.hpp"

namespace corvane {

using Json = nlohmann::ordered_json;

struct JsonLimits {
  std::size_t max_depth = 128;
};

// Refuses a byte-order mark, a repeated key in one object, text after the
// value and nesting deeper than the limit. Errors are French texts.
Result<Json> json_parse_strict(std::string_view text, JsonLimits limits = {});

// Compact form: no blanks.
std::string json_compact(const Json& value);
// Exactly `value.dump()` (throwing as it does on text that is not UTF-8); the
// items of a long array are written on several threads at once.
std::string json_dump(const Json& value);
// Indented form: two spaces, ": " between key and value, [] and {} for empty
// containers, no final line end.
std::string json_pretty(const Json& value);
// Appends `text` as a JSON string: quotation mark, reverse solidus and
// control characters escaped, every other byte unchanged. For writers that
// build a line by hand, in the same form as the writers above.
void json_append_string(std::string& out, std::string_view text);
// Canonical form: compact with the keys of every object sorted byte-wise.
std::string json_canonical(const Json& value);
// The same value with the keys of every object, at every level, in ascending
// byte order of their UTF-8 text; arrays keep their order.
Json json_sorted_keys(const Json& value);

// Exact readers: a whole number written without fraction or exponent, in
// range. A fraction, an exponent, a negative number or a text gives nothing.
std::optional<std::uint64_t> json_u64(const Json& value);
std::optional<std::uint32_t> json_u32(const Json& value);
std::optional<std::int64_t> json_i64(const Json& value);
// Any number (integer or not) as a double.
std::optional<double> json_f64(const Json& value);
std::optional<std::string> json_string(const Json& value);
std::optional<bool> json_bool(const Json& value);

// The strict record form: an object as it stands, or an array of exactly
// as many values as there are fields, named in order. Anything else gives
// nothing.
std::optional<Json> json_record_exact(const Json& value, std::span<const std::string_view> fields);

// An optional value as JSON: null when absent.
template <class T>
Json json_optional(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

// The member `key` of an object, or nullptr when absent (or not an object).
const Json* json_find(const Json& object, std::string_view key);

// A strict pull reader over one JSON text, for hot paths that fill a record
// straight from the bytes instead of building a document. Same rules as
// json_parse_strict: RFC 8259 only, valid UTF-8 (no overlong form, no
// surrogate, at most U+10FFFF) in raw text and escapes alike, repeated keys
// refused in skipped objects too, nesting bounded. Any false answer means the
// text is refused; the cursor is then spent. The caller refuses repeated keys
// among the members it reads itself.
class JsonCursor {
 public:
  explicit JsonCursor(std::string_view text, std::size_t max_depth = 64)
      : s_(text), max_depth_(max_depth) {}

  // '{' after optional white space.
  bool begin_object();
  enum class Step { Member, End, Bad };
  // Inside an object: the next member's key (a view into the text, or into
  // the cursor's own storage when it had escapes) with its ':' consumed, or
  // End after the closing '}'. `expected`, a key of plain ASCII letters,
  // digits and '_' that the caller awaits next, is matched first; when it
  // matches, `key` is `expected` itself (same data pointer).
  Step next_member(std::string_view& key, std::string_view expected = {});
  // Values. Each reads one value of its type or answers false.
  bool string_value(std::string& out);  // replaces out's content
  bool null_value();                    // true and consumed only for `null`
  bool bool_value(bool& out);
  // A whole number 0..2^64-1 written without sign, fraction or exponent.
  bool u64_value(std::uint64_t& out);
  bool skip_value();
  // Only white space remains.
  bool at_end();

 private:
  bool eat(char c);
  void skip_ws();
  bool literal(std::string_view word);
  bool string_impl(std::string* out);
  bool utf8_sequence();
  bool hex4(std::uint32_t& out);
  bool number();
  bool digits();
  bool skip_at(std::size_t depth);

  std::string_view s_;
  std::size_t i_ = 0;
  std::size_t max_depth_;
  bool first_ = true;    // no member read yet in the current object
  bool escaped_ = false;  // the last string read held an escape
  std::string key_;
};

}  // namespace corvane
