/*
 * Turns JSON text into documents or single values, and documents back into text. Document parsing
 * sends the library's SAX events through one builder, which applies the depth, repeat, keep and
 * element rules as events arrive and stops at its first refusal. The cursor builds no document: it
 * walks the text with one position shared by its calls, so they must follow the text's order, with
 * begin_object first and each member's value read or skipped before the next next_member. A failed
 * cursor read may leave that position moved.
 */
#include "platform/json.hpp"
#include "platform/json_kept.hpp"

#include "platform/clock.hpp"
#include "platform/parallel.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <set>
#include <vector>

namespace corvane {
namespace {

// A SAX builder that refuses repeated keys and deep nesting while it builds
// the ordered document. With a keep test, members it refuses are read and
// checked but never built; with an element limit, the built document may
// hold no more values than that.
class StrictBuilder {
 public:
  // Without `repeats` a repeated key refuses the text.
  explicit StrictBuilder(JsonLimits limits, const JsonRepeat* repeats = nullptr, const JsonKeep* keep = nullptr,
                         std::size_t max_elements = 0)
      : limits_(limits), repeats_(repeats), keep_(keep), max_elements_(max_elements) {}

  bool null() { return scalar([] { return Json(nullptr); }); }
  bool boolean(bool v) { return scalar([v] { return Json(v); }); }
  bool number_integer(Json::number_integer_t v) { return scalar([v] { return Json(v); }); }
  bool number_unsigned(Json::number_unsigned_t v) { return scalar([v] { return Json(v); }); }
  bool number_float(Json::number_float_t v, const std::string&) { return scalar([v] { return Json(v); }); }
  bool string(std::string& v) { return scalar([&v] { return Json(std::move(v)); }); }
  bool binary(Json::binary_t&) { return fail("JSON invalide : valeur binaire"); }

  bool start_object(std::size_t) { return open(Json::object()); }
  bool key(std::string& k) {
    // Keys inside a dropped value are neither tested nor recorded, so a repeat in there doesn't
    // refuse the text.
    if (skipped_ > 0) return true;
    if (keep_ && !(*keep_)(path_, &k)) {
      skip_next_ = true;
      return true;
    }
    auto& frame = frames_.back();
    // The set gives the repeat test without searching the members already built; its answer also
    // tells put() whether it may append.
    frame.fresh_key = frame.keys.insert(k).second;
    if (!frame.fresh_key) {
      if (!repeats_) return fail(fmt::format("JSON invalide : clé répétée « {} »", k));
      (*repeats_)(path_, k);
    }
    frame.pending_key = std::move(k);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Json::array()); }
  bool end_array() { return close(); }

  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&) {
    // A refusal text already stored is more precise than a byte position, so it stays.
    if (error_.empty()) error_ = fmt::format("JSON invalide à l'octet {}", position);
    return false;
  }

  Json take() { return std::move(root_); }
  const std::string& error() const { return error_; }

 private:
  struct Frame {
    Json value;
    std::set<std::string> keys;
    // Held here until the value arrives, which for a container is only when it closes.
    std::string pending_key;
    bool fresh_key = true;
    bool named = false;  // a member of an object: its key is on the path
  };

  bool fail(std::string text) {
    error_ = std::move(text);
    return false;
  }
  // The value about to come is dropped when its member was refused, or when
  // it is an element of an array that the keep test refuses.
  bool dropping() {
    // Once inside a dropped container the count alone decides, so the keep test isn't asked about
    // its contents.
    if (skipped_ > 0) return true;
    if (skip_next_) return true;
    // Elements have no key, so the test gets null and the path of the array itself. For
    // {"a":{"b":[1]}} the element 1 is asked about with the path a, b.
    if (keep_ && !frames_.empty() && frames_.back().value.is_array() && !(*keep_)(path_, nullptr)) {
      skip_next_ = true;
      return true;
    }
    return false;
  }
  bool counted() {
    // Zero means no limit. Containers count as well as plain values: {"a":[1]} holds three, the
    // object, the array and the number. Dropped values never get here and cost nothing.
    if (max_elements_ == 0 || ++elements_ <= max_elements_) return true;
    return fail("JSON invalide : trop d'éléments");
  }
  // `make` runs only for a value that is kept, so a dropped string is never turned into a Json.
  template <class Make>
  bool scalar(Make make) {
    if (dropping()) {
      skip_next_ = false;
      return true;
    }
    return counted() && put(make());
  }
  bool open(Json container) {
    // Dropped containers count towards the depth too, so a refused member can't nest deeper than a
    // kept one. With a limit of 2, [[]] passes and the third open bracket fails.
    if (frames_.size() + skipped_ >= limits_.max_depth) return fail("JSON invalide : imbrication trop profonde");
    if (dropping()) {
      // The flag has done its work: from here skipped_ keeps the contents dropped until the
      // matching close brings it back to zero.
      skip_next_ = false;
      ++skipped_;
      return true;
    }
    if (!counted()) return false;
    // The member's key names the level below for the keep test and the repeats.
    const bool named = !frames_.empty() && frames_.back().value.is_object();
    // Copied, not moved: put() still needs the key in the parent frame when this container closes.
    if (named) path_.push_back(frames_.back().pending_key);
    frames_.push_back(Frame{.value = std::move(container), .named = named});
    return true;
  }
  bool close() {
    if (skipped_ > 0) {
      --skipped_;
      return true;
    }
    // The container is taken out of its frame before the frame goes, and joins its parent only
    // now, when complete. `named` must likewise be read before the pop, so that the path shrinks
    // just where open() extended it.
    Json done = std::move(frames_.back().value);
    if (frames_.back().named) path_.pop_back();
    frames_.pop_back();
    return put(std::move(done));
  }
  bool put(Json v) {
    // With no container open, the value is the document itself.
    if (frames_.empty()) {
      root_ = std::move(v);
      return true;
    }
    auto& top = frames_.back();
    if (top.value.is_array()) {
      top.value.push_back(std::move(v));
    } else if (top.fresh_key) {
      // A key not seen in this object: appended without the map's linear lookup.
      top.value.get_ref<Json::object_t&>().emplace_back(std::move(top.pending_key), std::move(v));
    } else {
      // The member keeps its first position: {"a":1,"b":2,"a":3} becomes {"a":3,"b":2}.
      top.value[top.pending_key] = std::move(v);  // a repeat: the later value wins
    }
    return true;
  }

  JsonLimits limits_;
  const JsonRepeat* repeats_;
  const JsonKeep* keep_;
  std::size_t max_elements_;
  std::size_t elements_ = 0;
  // The kept containers still open, outermost first.
  std::vector<Frame> frames_;
  std::vector<std::string> path_;  // keys of the enclosing objects, from the top
  std::size_t skipped_ = 0;        // open containers of a dropped value
  bool skip_next_ = false;         // the next value is dropped
  Json root_;
  std::string error_;
};

}  // namespace

namespace {

Result<Json> parse_with(std::string_view text, StrictBuilder& builder) {
  // The library silently skips a leading byte order mark, so it has to be refused before the
  // parser sees the text.
  if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
      static_cast<unsigned char>(text[1]) == 0xBB && static_cast<unsigned char>(text[2]) == 0xBF) {
    return std::unexpected(std::string("JSON invalide : marque d'ordre d'octets refusée"));
  }
  bool ok = false;
  try {
    // The `true` asks for strict parsing: anything but whitespace after the document refuses the
    // text.
    ok = Json::sax_parse(text.begin(), text.end(), &builder, Json::input_format_t::json, true,
                         /*ignore_comments=*/false);
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("JSON invalide : {}", e.what()));
  }
  if (!ok) {
    return std::unexpected(builder.error().empty() ? std::string("JSON invalide") : builder.error());
  }
  return builder.take();
}

}  // namespace

Result<Json> json_parse_strict(std::string_view text, JsonLimits limits) {
  StrictBuilder builder(limits);
  return parse_with(text, builder);
}

Result<Json> json_parse_kept(std::string_view text, const JsonKeep& keep, std::size_t max_elements,
                             const JsonRepeat& repeats, JsonLimits limits) {
  // As a repeat callback is given, a repeated key is reported to it and parsing goes on. The
  // builder holds only pointers to both callbacks, which is enough because it doesn't outlive this
  // call.
  StrictBuilder builder(limits, &repeats, &keep, max_elements);
  return parse_with(text, builder);
}

std::string json_compact(const Json& value) {
  // Invalid UTF-8 in a string is written as the replacement character; the library's default
  // handler would throw.
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string json_dump(const Json& value) {
  // Below this, or for plain values, starting threads costs more than it saves.
  constexpr std::size_t kItemsPerWorker = 128;
  // The size test comes before front(), which needs a non-empty array. From 256 items on, the
  // first one alone decides whether the items are worth sharing out. dump() keeps the library's
  // strict handler, so invalid UTF-8 throws here, unlike in json_compact.
  if (!value.is_array() || value.size() < 2 * kItemsPerWorker || !value.front().is_structured()) return value.dump();
  const auto& items = value.get_ref<const Json::array_t&>();
  std::vector<std::string> texts(items.size());
  // Each index writes only its own slot, so the workers need no lock and the joined text keeps the
  // array's order.
  parallel_for_each(items.size(), parallel_workers(items.size(), kItemsPerWorker),
                    [&](std::size_t i) { texts[i] = items[i].dump(); });
  // Two brackets and one comma per item, one more than needed: three items reserve 5 bytes for 4
  // of punctuation.
  std::size_t size = 2 + items.size();
  for (const auto& text : texts) size += text.size();
  std::string out;
  out.reserve(size);
  out += '[';
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out += ',';
    out += texts[i];
  }
  out += ']';
  return out;
}

std::string json_pretty(const Json& value) {
  return value.dump(2, ' ', false, Json::error_handler_t::replace);
}

// Bytes from 0x80 up are copied unchecked, so the output is valid JSON only if the text is valid
// UTF-8.
void json_append_string(std::string& out, std::string_view text) {
  out += '"';
  std::size_t run = 0;  // start of the pending run of plain bytes
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    // The plain bytes before the escape go out in one append, and the next run starts just after
    // the escaped byte.
    out.append(text.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        hex_lower_append(text.substr(i, 1), out);
    }
  }
  // Writes what follows the last escape, or the whole text when nothing needed one.
  out.append(text.data() + run, text.size() - run);
  out += '"';
}

// Two documents that differ only in the order of their keys give the same text: {"b":1,"a":2} and
// {"a":2,"b":1} both give the second. Array order still counts.
std::string json_canonical(const Json& value) { return json_compact(json_sorted_keys(value)); }

Json json_sorted_keys(const Json& value) {
  if (value.is_array()) {
    Json out = Json::array();
    auto& items = out.get_ref<Json::array_t&>();
    items.reserve(value.size());
    // Elements keep their places; only the keys of objects within them are reordered.
    for (const auto& item : value) items.push_back(json_sorted_keys(item));
    return out;
  }
  if (!value.is_object()) return value;
  // Pointers into `value` are sorted, so neither keys nor subtrees are copied until the result is
  // built.
  std::vector<std::pair<const std::string*, const Json*>> members;
  members.reserve(value.size());
  for (auto it = value.begin(); it != value.end(); ++it) members.emplace_back(&it.key(), &it.value());
  // std::string compares as unsigned bytes: UTF-8 byte order.
  std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return *a.first < *b.first; });
  Json out = Json::object();
  // Keys are unique already: appended without the map's linear lookup.
  auto& fields = out.get_ref<Json::object_t&>();
  fields.reserve(members.size());
  for (const auto& [key, member] : members) fields.emplace_back(*key, json_sorted_keys(*member));
  return out;
}

std::optional<std::uint64_t> json_u64(const Json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  // A number held as signed is accepted too when it isn't negative. Floats are refused, even whole
  // ones such as 3.0.
  if (value.is_number_integer()) {
    auto v = value.get<std::int64_t>();
    if (v >= 0) return static_cast<std::uint64_t>(v);
  }
  return std::nullopt;
}

std::optional<std::uint32_t> json_u32(const Json& value) {
  auto v = json_u64(value);
  // 4294967295 passes; 4294967296 gives nothing instead of wrapping to 0.
  if (!v || *v > 0xFFFFFFFFull) return std::nullopt;
  return static_cast<std::uint32_t>(*v);
}

std::optional<std::int64_t> json_i64(const Json& value) {
  // The unsigned case must come first: the library's is_number_integer is true for unsigned values
  // as well, and reading those above INT64_MAX as signed would change them.
  if (value.is_number_unsigned()) {
    auto v = value.get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(v);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return std::nullopt;
}

std::optional<double> json_f64(const Json& value) {
  // Integers are accepted as well; beyond 2^53 the double may be a rounded value.
  if (value.is_number()) return value.get<double>();
  return std::nullopt;
}

std::optional<std::string> json_string(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  return std::nullopt;
}

std::optional<bool> json_bool(const Json& value) {
  if (value.is_boolean()) return value.get<bool>();
  return std::nullopt;
}

std::optional<Json> json_record_exact(const Json& value, std::span<const std::string_view> fields) {
  // An object passes as it is, without a look at its field names; only the array form is checked,
  // and by length alone. With the fields x and y, ["a",1] becomes {"x":"a","y":1}.
  if (value.is_object()) return value;
  if (!value.is_array() || value.size() != fields.size()) return std::nullopt;
  Json out = Json::object();
  for (std::size_t i = 0; i < fields.size(); ++i) out[std::string(fields[i])] = value[i];
  return out;
}

const Json* json_find(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  // The pointer leads into the caller's object and holds only as long as that member stays in
  // place. A member whose value is null still gives a pointer; nullptr means absent or not an
  // object.
  return it == object.end() ? nullptr : &*it;
}

// ---- JsonCursor ---------------------------------------------------------

namespace {

// The offset of the first byte from `at` that ends a plain run of string
// text (a quote, a backslash, a control character or a byte above 0x7F), or
// the text's size.
std::size_t plain_run_end(std::string_view s, std::size_t at) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\'), space = _mm_set1_epi8(0x20);
  // A block is loaded only when 16 whole bytes remain, so no read passes the end; the loop below
  // takes the tail. `at` must not exceed the size, or the subtraction wraps.
  while (s.size() - at >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + at));
    // Signed: bytes above 0x7F are negative, so below 0x20 as well.
    const __m128i special = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                                         _mm_cmplt_epi8(v, space));
    const int mask = _mm_movemask_epi8(special);
    // Bit k of the mask stands for byte k, so the lowest set bit is the first special byte: a mask
    // of 0b1000 gives at + 3.
    if (mask != 0) return at + static_cast<std::size_t>(std::countr_zero(static_cast<unsigned>(mask)));
    at += 16;
  }
#endif
  for (; at < s.size(); ++at) {
    const auto c = static_cast<unsigned char>(s[at]);
    if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
  }
  return at;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code point must already be a valid one, as surrogates aren't refused here; string_impl sorts
// them out first. U+00E9 takes the two-byte branch and gives C3 A9.
void put_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace

bool JsonCursor::eat(char c) {
  if (i_ < s_.size() && s_[i_] == c) {
    ++i_;
    return true;
  }
  return false;
}

void JsonCursor::skip_ws() {
  while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
}

bool JsonCursor::literal(std::string_view word) {
  // What follows the word isn't looked at: `truex` matches here and the x is left for the next
  // read to refuse.
  if (s_.substr(i_, word.size()) != word) return false;
  i_ += word.size();
  return true;
}

bool JsonCursor::begin_object() {
  skip_ws();
  // One flag serves nested objects too: next_member clears it at its first call, so back in the
  // outer object it is already false and a comma is required.
  first_ = true;
  return eat('{');
}

JsonCursor::Step JsonCursor::next_member(std::string_view& key, std::string_view expected) {
  skip_ws();
  if (first_) {
    first_ = false;
    if (eat('}')) return Step::End;
  } else {
    if (eat('}')) return Step::End;
    // After the comma only a key may follow, so a trailing comma as in {"a":1,} is refused by the
    // quote test below.
    if (!eat(',')) return Step::Bad;
    skip_ws();
  }
  if (i_ >= s_.size() || s_[i_] != '"') return Step::Bad;
  const std::size_t start = i_ + 1;
  // The length test guards the index, and the closing quote is checked before the longer
  // comparison. A miss is no error: the key is then read the general way. For the awaited key id,
  // the position ends just past the closing quote.
  if (!expected.empty() && s_.size() - start > expected.size() && s_[start + expected.size()] == '"' &&
      s_.compare(start, expected.size(), expected) == 0) {
    // The awaited key, written plainly: handed back as the caller's own view.
    key = expected;
    i_ = start + expected.size() + 1;
  } else if (!string_impl(nullptr)) {
    return Step::Bad;
  } else if (!escaped_) {
    // A key without escapes is handed out as a view into the text.
    key = s_.substr(start, i_ - 1 - start);
  } else {
    // The first pass only checked the key and noticed an escape; this one starts again at the
    // opening quote and decodes. The view then points to key_, which the next escaped key
    // overwrites.
    i_ = start - 1;
    key_.clear();
    if (!string_impl(&key_)) return Step::Bad;
    key = key_;
  }
  skip_ws();
  if (!eat(':')) return Step::Bad;
  skip_ws();
  return Step::Member;
}

bool JsonCursor::string_value(std::string& out) {
  // string_impl appends, so old content has to go first. After a failure `out` may hold part of
  // the string.
  out.clear();
  return string_impl(&out);
}

bool JsonCursor::null_value() { return literal("null"); }

bool JsonCursor::bool_value(bool& out) {
  if (literal("true")) {
    out = true;
    return true;
  }
  if (literal("false")) {
    out = false;
    return true;
  }
  return false;
}

bool JsonCursor::u64_value(std::uint64_t& out) {
  const std::size_t start = i_;
  if (!number()) return false;
  const std::string_view token = s_.substr(start, i_ - start);
  // number() accepts any JSON number, so a sign, a fraction or an exponent is turned away here:
  // -1, 1.0 and 1e3 all fail, with the position already past them.
  if (token.find_first_not_of("0123456789") != std::string_view::npos) return false;
  std::uint64_t v = 0;
  for (char c : token) {
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, so v never wraps. With v at 1844674407370955161 a last digit of 5
    // still fits and gives the maximum, while 6 is refused.
    if (v > (UINT64_MAX - d) / 10) return false;
    v = v * 10 + d;
  }
  out = v;
  return true;
}

// Depth is counted from the skipped value, not from the document's top. The position must already
// be on the value's first byte, where next_member leaves it.
bool JsonCursor::skip_value() { return skip_at(0); }

bool JsonCursor::at_end() {
  skip_ws();
  return i_ == s_.size();
}

bool JsonCursor::number() {
  eat('-');
  // Nothing more is taken after a leading zero: in 012 the number ends at 0 and the 1 is left for
  // the next read to refuse.
  if (eat('0')) {
  } else if (i_ < s_.size() && s_[i_] >= '1' && s_[i_] <= '9') {
    while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
  } else {
    return false;
  }
  // A point needs at least one digit after it, as does an exponent below: 1. and 1e+ both fail.
  if (eat('.') && !digits()) return false;
  if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
    ++i_;
    if (!eat('+')) eat('-');
    if (!digits()) return false;
  }
  return true;
}

bool JsonCursor::digits() {
  const std::size_t start = i_;
  while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
  return i_ > start;
}

bool JsonCursor::hex4(std::uint32_t& out) {
  // Checked once for all four digits, so the loop can index without further tests.
  if (s_.size() - i_ < 4) return false;
  out = 0;
  for (int k = 0; k < 4; ++k) {
    const int h = hex_value(s_[i_++]);
    if (h < 0) return false;
    out = out * 16 + static_cast<std::uint32_t>(h);
  }
  return true;
}

// One well-formed UTF-8 sequence starting at a byte >= 0x80.
bool JsonCursor::utf8_sequence() {
  const auto at = [&](std::size_t k) { return static_cast<unsigned char>(s_[i_ + k]); };
  const unsigned char lead = at(0);
  std::size_t len = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    len = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    len = 3;
    // The narrower bounds shut out overlong forms after E0 and F0, surrogates after ED and code
    // points above U+10FFFF after F4. ED A0 80, which would be U+D800, fails on its second byte.
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    len = 4;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  } else {
    // Stray continuation bytes and leads that could only start an overlong or too large sequence
    // end here.
    return false;
  }
  // A sequence cut off by the end of the text must fail before its later bytes are read.
  if (s_.size() - i_ < len) return false;
  if (at(1) < lo || at(1) > hi) return false;
  for (std::size_t k = 2; k < len; ++k) {
    if ((at(k) & 0xC0) != 0x80) return false;
  }
  i_ += len;
  return true;
}

// A JSON string appended to `out`, or only checked when out is null.
bool JsonCursor::string_impl(std::string* out) {
  if (!eat('"')) return false;
  // Start of the bytes checked but not yet copied.
  std::size_t run = i_;
  escaped_ = false;
  for (;;) {
    i_ = plain_run_end(s_, i_);
    if (i_ >= s_.size()) return false;
    const auto c = static_cast<unsigned char>(s_[i_]);
    if (c == '"') {
      if (out) out->append(s_.data() + run, i_ - run);
      ++i_;
      return true;
    }
    if (c < 0x20) return false;
    if (c >= 0x80) {
      // The run isn't flushed here: multibyte characters stay part of it and are copied with their
      // neighbours.
      if (!utf8_sequence()) return false;
      continue;
    }
    // Everything up to the backslash is copied before the escape is decoded, to keep the output in
    // order.
    if (out) out->append(s_.data() + run, i_ - run);
    // Tells next_member that a view into the text won't do for this string.
    escaped_ = true;
    ++i_;
    if (i_ >= s_.size()) return false;
    const char e = s_[i_++];
    char plain = 0;
    switch (e) {
      case '"': plain = '"'; break;
      case '\\': plain = '\\'; break;
      case '/': plain = '/'; break;
      case 'b': plain = '\b'; break;
      case 'f': plain = '\f'; break;
      case 'n': plain = '\n'; break;
      case 'r': plain = '\r'; break;
      case 't': plain = '\t'; break;
      case 'u': {
        std::uint32_t cp = 0;
        if (!hex4(cp)) return false;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          std::uint32_t low = 0;
          if (!literal("\\u") || !hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
          return false;
        }
        if (out) put_utf8(*out, cp);
        break;
      }
      default:
        return false;
    }
    if (plain && out) *out += plain;
    run = i_;
  }
}

bool JsonCursor::skip_at(std::size_t depth) {
  // Plain values use up a level too: with a maximum of 2, [1] and [[]] pass but [[1]] fails, its 1
  // being at depth 2.
  if (depth >= max_depth_ || i_ >= s_.size()) return false;
  switch (s_[i_]) {
    case '"': return string_impl(nullptr);
    case 't': return literal("true");
    case 'f': return literal("false");
    case 'n': return literal("null");
    case '{': {
      ++i_;
      std::vector<std::string> keys;  // skipped objects are rare: plain storage will do
      skip_ws();
      if (eat('}')) return true;
      for (;;) {
        skip_ws();
        std::string key;
        if (!string_impl(&key)) return false;
        if (std::find(keys.begin(), keys.end(), key) != keys.end()) return false;
        keys.push_back(std::move(key));
        skip_ws();
        if (!eat(':')) return false;
        skip_ws();
        if (!skip_at(depth + 1)) return false;
        skip_ws();
        // Going round again demands another key, so a comma before the closing brace fails.
        if (eat(',')) continue;
        return eat('}');
      }
    }
    case '[': {
      ++i_;
      skip_ws();
      if (eat(']')) return true;
      for (;;) {
        skip_ws();
        if (!skip_at(depth + 1)) return false;
        skip_ws();
        // After a comma another value must follow; a closing bracket there ends up in number() and
        // is refused.
        if (eat(',')) continue;
        return eat(']');
      }
    }
    default:
      // Any other first byte must begin a number, so stray characters are refused there.
      return number();
  }
}

}  // namespace corvane
