#include "platform/record.hpp"

#include <algorithm>
#include <iterator>
#include <limits>

#include <fmt/format.h>

namespace corvane {
namespace {

void* member(const RecordField& f, void* record, MemberOp op) { return f.access(record, op); }

std::uint64_t unsigned_max(std::uint8_t bits) {
  return bits >= 64 ? std::numeric_limits<std::uint64_t>::max() : (std::uint64_t{1} << bits) - 1;
}

// Calls `f` with a zero of the integer type of that width and sign: the
// integer members are stored at their own width.
template <bool Signed, class F>
auto at_width(std::uint8_t bits, F&& f) {
  switch (bits) {
    case 8: return f(std::conditional_t<Signed, std::int8_t, std::uint8_t>{});
    case 16: return f(std::conditional_t<Signed, std::int16_t, std::uint16_t>{});
    case 32: return f(std::conditional_t<Signed, std::int32_t, std::uint32_t>{});
    default: return f(std::conditional_t<Signed, std::int64_t, std::uint64_t>{});
  }
}

template <class Wide>
void store_integer(void* out, std::uint8_t bits, Wide v) {
  at_width<std::is_signed_v<Wide>>(
      bits, [&](auto zero) { *static_cast<decltype(zero)*>(out) = static_cast<decltype(zero)>(v); });
}

template <class Wide>
Wide load_integer(const void* in, std::uint8_t bits) {
  return at_width<std::is_signed_v<Wide>>(
      bits, [&](auto zero) { return static_cast<Wide>(*static_cast<const decltype(zero)*>(in)); });
}

Json write_value(const RecordField& f, const void* v) {
  switch (f.kind) {
    case FieldKind::Text: return Json(*static_cast<const std::string*>(v));
    case FieldKind::TextView: return Json(std::string(*static_cast<const std::string_view*>(v)));
    case FieldKind::Bool: return Json(*static_cast<const bool*>(v));
    case FieldKind::Number: return Json(*static_cast<const double*>(v));
    case FieldKind::Unsigned: return Json(load_integer<std::uint64_t>(v, f.bits));
    case FieldKind::Signed: return Json(load_integer<std::int64_t>(v, f.bits));
    case FieldKind::Texts: return Json(*static_cast<const std::vector<std::string>*>(v));
    case FieldKind::Value: return json_sorted_keys(*static_cast<const Json*>(v));
    case FieldKind::Values: {
      Json out = Json::array();
      for (const auto& item : *static_cast<const std::vector<Json>*>(v)) out.push_back(json_sorted_keys(item));
      return out;
    }
    case FieldKind::Record: return record_write(*f.nested, v);
    case FieldKind::Records: {
      Json out = Json::array();
      const std::size_t n = f.list->size(v);
      for (std::size_t i = 0; i < n; ++i) out.push_back(record_write(*f.nested, f.list->at(v, i)));
      return out;
    }
    case FieldKind::Custom: return f.codec->write(v);
  }
  return Json();
}

bool empty_list(const RecordField& f, const void* v) {
  switch (f.kind) {
    case FieldKind::Texts: return static_cast<const std::vector<std::string>*>(v)->empty();
    case FieldKind::Values: return static_cast<const std::vector<Json>*>(v)->empty();
    case FieldKind::Records: return f.list->size(v) == 0;
    default: return false;
  }
}

// Left out of both written forms: an empty optional or list so flagged.
bool omitted(const RecordField& f, const void* v) {
  return (f.flags & kFieldOmitEmpty) && (!v || empty_list(f, v));
}

std::string text_of(std::string_view pattern, std::string_view name, std::string_view key,
                    std::string_view value = {}) {
  return fmt::format(fmt::runtime(pattern), name, key, value);
}

std::string member_text(const RecordLayout& layout, const RecordField& f) {
  const bool list = f.kind == FieldKind::Records && !layout.texts->list.empty();
  return text_of(list ? layout.texts->list : layout.texts->member, layout.name, f.key);
}

// One member's value, checked and stored as read: presence, JSON type and
// range, and a nested record or a codec's value read whole.
Result<void> read_member(const RecordLayout& layout, const RecordField& f, const Json& v, void* record) {
  const auto refused = [&] { return std::unexpected(member_text(layout, f)); };
  switch (f.kind) {
    case FieldKind::Text:
      if (!v.is_string()) return refused();
      *static_cast<std::string*>(member(f, record, MemberOp::Put)) = v.get_ref<const std::string&>();
      return {};
    case FieldKind::TextView: return refused();  // a view cannot hold what it read
    case FieldKind::Bool:
      if (!v.is_boolean()) return refused();
      *static_cast<bool*>(member(f, record, MemberOp::Put)) = v.get<bool>();
      return {};
    case FieldKind::Number:
      if (!v.is_number()) return refused();
      *static_cast<double*>(member(f, record, MemberOp::Put)) = v.get<double>();
      return {};
    case FieldKind::Unsigned: {
      const auto n = json_u64(v);
      if (!n || *n > unsigned_max(f.bits)) return refused();
      store_integer(member(f, record, MemberOp::Put), f.bits, *n);
      return {};
    }
    case FieldKind::Signed: {
      const auto n = json_i64(v);
      const std::int64_t high = f.bits >= 64 ? std::numeric_limits<std::int64_t>::max()
                                             : (std::int64_t{1} << (f.bits - 1)) - 1;
      if (!n || *n > high || *n < -high - 1) return refused();
      store_integer(member(f, record, MemberOp::Put), f.bits, *n);
      return {};
    }
    case FieldKind::Texts: {
      if (!v.is_array()) return refused();
      auto& out = *static_cast<std::vector<std::string>*>(member(f, record, MemberOp::Put));
      out.clear();
      out.reserve(v.size());
      for (const auto& item : v) {
        if (!item.is_string()) return refused();
        out.push_back(item.get_ref<const std::string&>());
      }
      return {};
    }
    case FieldKind::Value: *static_cast<Json*>(member(f, record, MemberOp::Put)) = json_sorted_keys(v); return {};
    case FieldKind::Values: {
      if (!v.is_array()) return refused();
      auto& out = *static_cast<std::vector<Json>*>(member(f, record, MemberOp::Put));
      out.clear();
      out.reserve(v.size());
      for (const auto& item : v) out.push_back(json_sorted_keys(item));
      return {};
    }
    case FieldKind::Record:
      // A fresh record: nothing of an earlier value may stay behind.
      member(f, record, MemberOp::Reset);
      return record_read(*f.nested, v, member(f, record, MemberOp::Put));
    case FieldKind::Records: {
      if (!v.is_array()) return refused();
      void* list = member(f, record, MemberOp::Put);
      f.list->clear(list);
      for (const auto& item : v) {
        if (auto read = record_read(*f.nested, item, f.list->append(list)); !read) return read;
      }
      return {};
    }
    case FieldKind::Custom:
      if (f.codec->type != Json::value_t::discarded && v.type() != f.codec->type) return refused();
      if (f.codec->read(v, member(f, record, MemberOp::Put))) return {};
      if (f.codec->refused.empty()) return refused();
      return std::unexpected(
          text_of(f.codec->refused, layout.name, f.key, v.is_string() ? v.get<std::string>() : v.dump()));
  }
  return refused();
}

std::size_t find_field(const RecordLayout& layout, std::string_view key, std::size_t guess) {
  const auto fields = layout.fields;
  if (guess < fields.size() && fields[guess].key == key) return guess;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].key == key) return i;
  }
  return fields.size();
}

}  // namespace

const void* record_value(const RecordField& field, const void* record) {
  // Get never writes through the record.
  return field.access(const_cast<void*>(record), MemberOp::Get);
}

Json record_write(const RecordLayout& layout, const void* record) {
  Json out = Json::object();
  // Keys are distinct: appended without the object's lookup by key.
  auto& members = out.get_ref<Json::object_t&>();
  members.reserve(layout.fields.size());
  for (const auto& f : layout.fields) {
    const void* v = record_value(f, record);
    if (omitted(f, v)) continue;
    members.emplace_back(std::string(f.key), v ? write_value(f, v) : Json(nullptr));
  }
  return layout.sorted ? json_sorted_keys(out) : out;
}

Result<void> record_read(const RecordLayout& layout, const Json& value, void* record) {
  const auto fields = layout.fields;
  const RecordTexts& texts = *layout.texts;
  // The value of each member, by table position.
  constexpr std::size_t kInline = 48;
  const Json* inline_slots[kInline] = {};
  std::vector<const Json*> heap_slots;
  const Json** slots = inline_slots;
  if (fields.size() > kInline) {
    heap_slots.assign(fields.size(), nullptr);
    slots = heap_slots.data();
  }

  if (value.is_object()) {
    std::size_t guess = 0;
    for (auto it = value.begin(); it != value.end(); ++it) {
      const std::size_t i = find_field(layout, it.key(), guess);
      if (i == fields.size()) {
        if (layout.refuse_unknown) return std::unexpected(text_of(texts.unknown, layout.name, it.key()));
        continue;
      }
      slots[i] = &it.value();
      guess = i + 1;
    }
  } else if (value.is_array() && layout.array != RecordArrayForm::None) {
    const std::size_t least = layout.array == RecordArrayForm::Exact ? fields.size() : layout.array_min;
    if (value.size() > fields.size() || value.size() < least) {
      return std::unexpected(text_of(texts.array.empty() ? texts.shape : texts.array, layout.name, {}));
    }
    for (std::size_t i = 0; i < value.size(); ++i) slots[i] = &value[i];
  } else {
    return std::unexpected(text_of(texts.shape, layout.name, {}));
  }

  // Members are judged in table order, a nested record at its place: the
  // first that fails names the record's fault.
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const RecordField& f = fields[i];
    const Json* v = slots[i];
    if (!v || (f.optional && v->is_null())) {
      if (f.optional) {
        member(f, record, MemberOp::Reset);
        continue;
      }
      if (!v && (f.flags & kFieldMayBeAbsent)) continue;
      return std::unexpected(member_text(layout, f));
    }
    if (auto read = read_member(layout, f, *v, record); !read) return read;
  }
  return {};
}

RecordScan record_scan(const RecordLayout& layout, std::string_view text, void* record) {
  const auto fields = layout.fields;
  if (fields.size() > 64) return RecordScan::Refused;  // one bit a member
  JsonCursor cursor(text);
  if (!cursor.begin_object()) return RecordScan::NotAnObject;
  std::uint64_t seen = 0;
  std::vector<std::string> unknown;
  std::size_t guess = 0;
  for (;;) {
    std::string_view key;
    const std::string_view expected = guess < fields.size() ? fields[guess].key : std::string_view{};
    const auto step = cursor.next_member(key, expected);
    if (step == JsonCursor::Step::End) break;
    if (step == JsonCursor::Step::Bad) return RecordScan::Refused;
    const std::size_t i =
        !expected.empty() && key.data() == expected.data() ? guess : find_field(layout, key, fields.size());
    if (i == fields.size()) {
      // Skipped members are still refused when repeated.
      if (layout.refuse_unknown || std::find(unknown.begin(), unknown.end(), key) != unknown.end()) {
        return RecordScan::Refused;
      }
      unknown.emplace_back(key);
      if (!cursor.skip_value()) return RecordScan::Refused;
      continue;
    }
    const RecordField& f = fields[i];
    if (seen & (std::uint64_t{1} << i)) return RecordScan::Refused;
    seen |= std::uint64_t{1} << i;
    guess = i + 1;
    if (f.optional && cursor.null_value()) {
      member(f, record, MemberOp::Reset);
      continue;
    }
    bool ok = false;
    switch (f.kind) {
      case FieldKind::Text:
        ok = cursor.string_value(*static_cast<std::string*>(member(f, record, MemberOp::Put)));
        break;
      case FieldKind::Bool: ok = cursor.bool_value(*static_cast<bool*>(member(f, record, MemberOp::Put))); break;
      case FieldKind::Unsigned: {
        std::uint64_t n = 0;
        ok = cursor.u64_value(n) && n <= unsigned_max(f.bits);
        if (ok) store_integer(member(f, record, MemberOp::Put), f.bits, n);
        break;
      }
      default: break;  // refused when the table is built
    }
    if (!ok) return RecordScan::Refused;
  }
  if (!cursor.at_end()) return RecordScan::Refused;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (seen & (std::uint64_t{1} << i)) continue;
    const RecordField& f = fields[i];
    if (f.optional) {
      member(f, record, MemberOp::Reset);
    } else if (!(f.flags & kFieldMayBeAbsent)) {
      return RecordScan::Refused;
    }
  }
  return RecordScan::Read;
}

void record_write_compact(std::string& out, const RecordLayout& layout, const void* record) {
  if (layout.sorted) {
    out += json_compact(record_write(layout, record));
    return;
  }
  out += '{';
  bool first = true;
  for (const auto& f : layout.fields) {
    const void* v = record_value(f, record);
    if (omitted(f, v)) continue;
    if (!first) out += ',';
    first = false;
    json_append_string(out, f.key);
    out += ':';
    if (!v) {
      out += "null";
      continue;
    }
    switch (f.kind) {
      case FieldKind::Text: json_append_string(out, *static_cast<const std::string*>(v)); break;
      case FieldKind::Bool: out += *static_cast<const bool*>(v) ? "true" : "false"; break;
      case FieldKind::Unsigned:
        fmt::format_to(std::back_inserter(out), "{}", load_integer<std::uint64_t>(v, f.bits));
        break;
      case FieldKind::Signed:
        fmt::format_to(std::back_inserter(out), "{}", load_integer<std::int64_t>(v, f.bits));
        break;
      default: out += json_compact(write_value(f, v)); break;
    }
  }
  out += '}';
}

namespace {

std::string describe(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case Json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case Json::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
    case Json::value_t::number_float: return fmt::format("floating point `{}`", json_compact(v));
    case Json::value_t::string: return fmt::format("string {}", json_compact(v));
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "value";
  }
}

}  // namespace

std::string json_type_mismatch(const Json& found, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe(found), expected);
}

Result<std::vector<const Json*>> record_members(const Json& value, std::span<const std::string_view> fields,
                                                std::string_view record, RecordArrayForm array,
                                                std::size_t required) {
  std::vector<const Json*> members(fields.size(), nullptr);
  const bool exact = array == RecordArrayForm::Exact && value.is_array() && value.size() == fields.size();
  if (value.is_object()) {
    for (std::size_t i = 0; i < fields.size(); ++i) members[i] = json_find(value, fields[i]);
  } else if (exact || (array == RecordArrayForm::Prefix && value.is_array())) {
    if (value.size() > fields.size()) {
      return std::unexpected(fmt::format("invalid length {}, expected struct {} with {} elements", value.size(),
                                         record, fields.size()));
    }
    for (std::size_t i = 0; i < value.size(); ++i) members[i] = &value[i];
  } else {
    return std::unexpected(json_type_mismatch(value, fmt::format("struct {}", record)));
  }
  for (std::size_t i = 0; i < required && i < fields.size(); ++i) {
    if (!members[i]) return std::unexpected(fmt::format("missing field `{}`", fields[i]));
  }
  return members;
}

Result<std::vector<const Json*>> record_members(const Json& value, const RecordLayout& layout, RecordArrayForm array,
                                                std::size_t required) {
  std::vector<std::string_view> keys;
  keys.reserve(layout.fields.size());
  for (const auto& f : layout.fields) keys.push_back(f.key);
  return record_members(value, keys, layout.name, array, required);
}

}  // namespace corvane
