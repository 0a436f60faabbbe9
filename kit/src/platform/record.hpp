#pragma once
// Stored records declared once. A record lists its members in a constexpr
// table (JSON key, member; the kind comes from the member's type) beside its
// rules, and the writer, the strict reader and the pretty and compact forms
// all follow that one table:
//
//   constexpr RecordField kFields[] = {CORVANE_RECORD_FIELDS(Job, queued_at, phase)};
//   constexpr RecordTable<Job> kJob{{.fields = kFields, .name = "Job", .texts = &kTexts}};
//   std::string text = record_pretty(kJob, job);
//   Result<Job> back = record_parse(kJob, text);
//
// The layer reads and writes; validating values is the record's own work.
// A table names each member of its record once (checked when it is built),
// unless it says it is `partial`.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/error.hpp"
#include "platform/json.hpp"

namespace corvane {

enum class FieldKind : std::uint8_t {
  Text,      // std::string
  TextView,  // std::string_view: written only, for values that outlive the record
  Bool,      // bool
  Number,    // double: any JSON number
  Unsigned,  // std::uint8_t to std::uint64_t: a whole number within the width
  Signed,    // std::int8_t to std::int64_t: the same
  Texts,     // std::vector<std::string>: an array of texts
  Value,     // Json: any value, its objects sorted by key at every depth
  Values,    // std::vector<Json>: an array of such values
  Record,    // a nested record read and written by its own table
  Records,   // a std::vector of nested records
  Custom,    // read and written by a codec of the record's own
};

// Flags of one member.
enum RecordFieldFlags : std::uint8_t {
  // A missing key leaves the member as it was (its default) instead of
  // refusing the record.
  kFieldMayBeAbsent = 1,
  // Left out of the written form when an optional is empty or a list is.
  kFieldOmitEmpty = 2,
};

enum class MemberOp : std::uint8_t { Get, Put, Reset };
// The address of one member's value in a record: Get gives nothing for an
// empty optional, Put engages an optional (keeping its storage), Reset
// empties it.
using MemberAccess = void* (*)(void* record, MemberOp op);

struct RecordField;
// The value of one member of `record`, as its kind says; nothing for an
// empty optional.
const void* record_value(const RecordField& field, const void* record);

// A std::vector of nested records, seen without its element type.
struct RecordListOps {
  std::size_t (*size)(const void* list);
  const void* (*at)(const void* list, std::size_t index);
  void* (*append)(void* list);
  void (*clear)(void* list);
};

// The record's own code for one member the table cannot say (an enumeration
// written as a name, say). `type`, when not `discarded`, is the JSON type
// checked with the plain members; `read` then sees the value and refuses it
// with `refused` ({0} the record's name, {1} the key, {2} the value), or the
// member text when `refused` is empty.
struct FieldCodec {
  Json (*write)(const void* value);
  bool (*read)(const Json& value, void* out);
  Json::value_t type = Json::value_t::discarded;
  std::string_view refused = {};
};

struct RecordLayout;

struct RecordField {
  std::string_view key;
  MemberAccess access = nullptr;
  const void* owner = nullptr;  // the class the member belongs to, for the table's check
  FieldKind kind = FieldKind::Text;
  std::uint8_t bits = 0;  // width of an integer member
  bool optional = false;  // a std::optional member: absent or null reads as none, none writes null
  std::uint8_t flags = 0;
  const RecordLayout* nested = nullptr;
  const RecordListOps* list = nullptr;
  const FieldCodec* codec = nullptr;
};

// The reader's texts, fmt patterns with {0} the record's name and {1} the
// key concerned.
struct RecordTexts {
  std::string_view shape;        // neither an object nor an accepted array
  std::string_view member;       // a member missing or of the wrong kind
  std::string_view unknown = {};  // a member outside the table, where refused
  std::string_view array = {};    // an array of the wrong length; empty: `shape`
  std::string_view list = {};     // a list of records missing or not an array; empty: `member`
};

enum class RecordArrayForm : std::uint8_t {
  None,    // only the object form is read
  Exact,   // also an array of exactly one value per member, in table order
  Prefix,  // also an array of `array_min` to all the values; the rest are absent
};

struct RecordLayout {
  std::span<const RecordField> fields;
  std::string_view name;
  const RecordTexts* texts = nullptr;
  bool refuse_unknown = false;  // else members outside the table are skipped
  RecordArrayForm array = RecordArrayForm::None;
  std::uint8_t array_min = 0;
  bool sorted = false;  // written with the keys of every object sorted, else in table order
  // Names only some of the record's members, on purpose (a page row showing
  // a few); else every member is named once.
  bool partial = false;
};

namespace record_detail {
template <class T>
consteval void check_table(const RecordLayout& layout);
consteval void check_scanned(const RecordLayout& layout);
}  // namespace record_detail

// A record's table with the type it describes, so that a record is only ever
// read or written through its own table. Built at compile time, where a table
// that leaves out a member of its record, names one twice or names another
// record's is refused.
template <class T>
struct RecordTable : RecordLayout {
  consteval RecordTable(const RecordLayout& layout) : RecordLayout(layout) { record_detail::check_table<T>(layout); }
};

// A table whose records record_scan_into reads straight from their bytes:
// text, bool and unsigned members only (optional or not), at most 64; any
// other member is refused when the table is built.
template <class T>
struct ScannedRecordTable : RecordTable<T> {
  consteval ScannedRecordTable(const RecordLayout& layout) : RecordTable<T>(layout) {
    record_detail::check_scanned(layout);
  }
};

// The untyped engine behind the functions below.
Json record_write(const RecordLayout& layout, const void* record);
Result<void> record_read(const RecordLayout& layout, const Json& value, void* record);

enum class RecordScan : std::uint8_t { Read, Refused, NotAnObject };
// Fills a record of text, bool, unsigned and optional members straight from
// one JSON object text, without building a document, for hot paths (rules of
// JsonCursor; a repeated, missing or mistyped member, or text after the
// object, refuses it). Gives no reason: NotAnObject lets a caller try another
// form. Optional members that are absent end empty. Reached through
// record_scan_into, whose table is checked to hold only such members.
RecordScan record_scan(const RecordLayout& layout, std::string_view text, void* record);

// The compact form of a record: the members, order and values of
// record_write; the text members of a table not `sorted` are appended as
// json_append_string writes them (bytes unchanged, none replaced).
void record_write_compact(std::string& out, const RecordLayout& layout, const void* record);

namespace record_detail {

template <class M>
struct MemberOf;
template <class C, class M>
struct MemberOf<M C::*> {
  using Class = C;
  using Type = M;
};

template <class M>
struct Optional : std::false_type {
  using Type = M;
};
template <class M>
struct Optional<std::optional<M>> : std::true_type {
  using Type = M;
};

template <class M>
struct List : std::false_type {};
template <class M>
struct List<std::vector<M>> : std::true_type {
  using Type = M;
};

template <auto M>
void* access(void* record, MemberOp op) {
  auto& member = static_cast<typename MemberOf<decltype(M)>::Class*>(record)->*M;
  if constexpr (Optional<std::remove_reference_t<decltype(member)>>::value) {
    if (op == MemberOp::Get) return member ? &*member : nullptr;
    if (op == MemberOp::Reset) {
      member.reset();
      return nullptr;
    }
    if (!member) member.emplace();
    return &*member;
  } else {
    return &member;
  }
}

template <class T>
inline constexpr RecordListOps kListOps{
    [](const void* list) { return static_cast<const std::vector<T>*>(list)->size(); },
    [](const void* list, std::size_t i) -> const void* { return &(*static_cast<const std::vector<T>*>(list))[i]; },
    [](void* list) -> void* { return &static_cast<std::vector<T>*>(list)->emplace_back(); },
    [](void* list) { static_cast<std::vector<T>*>(list)->clear(); }};

// One object per record type: its address tells a member's class.
template <class C>
inline constexpr char kOwner = 0;

template <auto M>
constexpr RecordField field(std::string_view key, std::uint8_t flags) {
  using Member = typename MemberOf<decltype(M)>::Type;
  using Value = typename Optional<Member>::Type;
  RecordField f{.key = key,
                .access = &access<M>,
                .owner = &kOwner<typename MemberOf<decltype(M)>::Class>,
                .optional = Optional<Member>::value,
                .flags = flags};
  if constexpr (std::is_same_v<Value, std::string>) {
    f.kind = FieldKind::Text;
  } else if constexpr (std::is_same_v<Value, std::string_view>) {
    f.kind = FieldKind::TextView;
  } else if constexpr (std::is_same_v<Value, bool>) {
    f.kind = FieldKind::Bool;
  } else if constexpr (std::is_same_v<Value, double>) {
    f.kind = FieldKind::Number;
  } else if constexpr (std::is_integral_v<Value>) {
    f.kind = std::is_unsigned_v<Value> ? FieldKind::Unsigned : FieldKind::Signed;
    f.bits = sizeof(Value) * 8;
  } else if constexpr (std::is_same_v<Value, std::vector<std::string>>) {
    f.kind = FieldKind::Texts;
  } else if constexpr (std::is_same_v<Value, Json>) {
    f.kind = FieldKind::Value;
  } else if constexpr (std::is_same_v<Value, std::vector<Json>>) {
    f.kind = FieldKind::Values;
  } else if constexpr (List<Value>::value) {
    f.kind = FieldKind::Records;
    f.list = &kListOps<typename List<Value>::Type>;
  } else {
    f.kind = FieldKind::Record;
  }
  return f;
}

// Converts to any member type, for counting an aggregate's members.
struct AnyMember {
  template <class U>
  operator U() const;
};

template <class T, std::size_t... I>
constexpr bool brace_initialisable(std::index_sequence<I...>) {
  return requires { T{(void(I), AnyMember{})...}; };
}

// The number of members of an aggregate: the most initialisers its braces
// take.
template <class T, std::size_t N = 0>
constexpr std::size_t member_count() {
  if constexpr (brace_initialisable<T>(std::make_index_sequence<N + 1>{})) {
    return member_count<T, N + 1>();
  } else {
    return N;
  }
}

// Reached only while a table is built at compile time, where each call is the
// error that names the fault.
inline void table_names_a_member_of_another_record() {}
inline void table_names_a_member_twice() {}
inline void table_leaves_out_a_member_of_its_record() {}
inline void table_of_a_record_with_constructors_must_be_partial() {}
inline void scanned_table_holds_a_member_the_scan_cannot_read() {}
inline void scanned_table_holds_more_than_64_members() {}

template <class T>
consteval void check_table(const RecordLayout& layout) {
  const auto fields = layout.fields;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].owner != &kOwner<T>) table_names_a_member_of_another_record();
#ifndef CORVANE_SANITIZED
    // UndefinedBehaviorSanitizer keeps the addresses of two functions from
    // comparing at compile time: the ordinary build makes this check.
    for (std::size_t j = 0; j < i; ++j) {
      if (fields[j].access == fields[i].access) table_names_a_member_twice();
    }
#endif
  }
  if (layout.partial) return;
  if constexpr (std::is_aggregate_v<T>) {
    if (fields.size() != member_count<T>()) table_leaves_out_a_member_of_its_record();
  } else {
    table_of_a_record_with_constructors_must_be_partial();
  }
}

consteval void check_scanned(const RecordLayout& layout) {
  if (layout.fields.size() > 64) scanned_table_holds_more_than_64_members();  // one bit a member
  for (const auto& f : layout.fields) {
    if (f.kind != FieldKind::Text && f.kind != FieldKind::Bool && f.kind != FieldKind::Unsigned) {
      scanned_table_holds_a_member_the_scan_cannot_read();
    }
  }
}

}  // namespace record_detail

namespace record_detail {

template <std::size_t N>
struct SnakeName {
  char text[N]{};
  constexpr SnakeName(const char (&name)[N]) {
    for (std::size_t i = 0; i < N; ++i) text[i] = name[i];
  }
};

template <std::size_t N>
struct KeyBuffer {
  char text[N]{};
  std::size_t size = 0;
};

template <SnakeName S>
inline constexpr auto kCamel = [] {
  KeyBuffer<sizeof(S.text)> out;
  bool upper = false;
  for (char c : S.text) {
    if (c == '\0') break;
    if (c == '_') {
      upper = true;
      continue;
    }
    out.text[out.size++] = upper && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    upper = false;
  }
  return out;
}();

}  // namespace record_detail

// "queued_at" as "queuedAt", made once at compile time.
template <record_detail::SnakeName S>
constexpr std::string_view camel_key() {
  return {record_detail::kCamel<S>.text, record_detail::kCamel<S>.size};
}

// A member of text, bool, number, integer, texts or generic values (optional
// or not).
template <auto M>
constexpr RecordField record_field(std::string_view key, std::uint8_t flags = 0) {
  constexpr RecordField probe = record_detail::field<M>({}, 0);
  static_assert(probe.kind != FieldKind::Record && probe.kind != FieldKind::Records,
                "a nested record member names the table of its records");
  return record_detail::field<M>(key, flags);
}

// Members whose key is their own name, each named once:
//   CORVANE_RECORD_FIELDS(Job, queued_at, phase, deadline)
// stands for record_field<&Job::queued_at>("queued_at"), and so on;
// CORVANE_RECORD_FIELDS_CAMEL the same with the keys in camel case
// (record_field<&Job::queued_at>("queuedAt")), as the page's rows have them.
#define CORVANE_RECORD_FIELDS(Type, ...) \
  __VA_OPT__(CORVANE_RF_EXPAND(CORVANE_RF_EACH(CORVANE_RF_NAME, Type, __VA_ARGS__)))
#define CORVANE_RECORD_FIELDS_CAMEL(Type, ...) \
  __VA_OPT__(CORVANE_RF_EXPAND(CORVANE_RF_EACH(CORVANE_RF_CAMEL, Type, __VA_ARGS__)))
#define CORVANE_RF_NAME(name) #name
#define CORVANE_RF_CAMEL(name) ::corvane::camel_key<#name>()
#define CORVANE_RF_EACH(Key, Type, name, ...) \
  ::corvane::record_field<&Type::name>(Key(name)) __VA_OPT__(, CORVANE_RF_AGAIN CORVANE_RF_PARENS(Key, Type, __VA_ARGS__))
#define CORVANE_RF_AGAIN() CORVANE_RF_EACH
#define CORVANE_RF_PARENS ()
#define CORVANE_RF_EXPAND(...) CORVANE_RF_E3(CORVANE_RF_E3(CORVANE_RF_E3(CORVANE_RF_E3(__VA_ARGS__))))
#define CORVANE_RF_E3(...) CORVANE_RF_E2(CORVANE_RF_E2(CORVANE_RF_E2(CORVANE_RF_E2(__VA_ARGS__))))
#define CORVANE_RF_E2(...) CORVANE_RF_E1(CORVANE_RF_E1(CORVANE_RF_E1(CORVANE_RF_E1(__VA_ARGS__))))
#define CORVANE_RF_E1(...) __VA_ARGS__

// A nested record, or a list of them, read and written by `table`.
template <auto M, class T>
constexpr RecordField record_field(std::string_view key, const RecordTable<T>& table, std::uint8_t flags = 0) {
  RecordField f = record_detail::field<M>(key, flags);
  f.nested = &table;
  return f;
}

// A member read and written by the record's own codec.
template <auto M>
constexpr RecordField record_field(std::string_view key, const FieldCodec& codec, std::uint8_t flags = 0) {
  RecordField f = record_detail::field<M>(key, flags);
  f.kind = FieldKind::Custom;
  f.codec = &codec;
  return f;
}

// An enumeration written as its name: `name` gives it, `parse` takes it back
// (nothing for a name it does not know).
template <class E, auto Name, auto Parse>
constexpr FieldCodec name_codec(std::string_view refused = {}) {
  return FieldCodec{
      [](const void* value) { return Json(std::string(Name(*static_cast<const E*>(value)))); },
      [](const Json& value, void* out) {
        auto parsed = Parse(std::string_view(value.get_ref<const std::string&>()));
        if (parsed) *static_cast<E*>(out) = *parsed;
        return parsed.has_value();
      },
      Json::value_t::string, refused};
}

// A member only ever written, as `Write` gives it from the member's value;
// a reader refuses it.
template <class V, auto Write>
constexpr FieldCodec written_codec() {
  return FieldCodec{[](const void* value) { return Json(Write(*static_cast<const V*>(value))); },
                    [](const Json&, void*) { return false; }};
}

// The record as a JSON value, keys in table order (sorted for a sorted table).
template <class T>
Json record_to_json(const RecordTable<T>& table, const T& record) {
  return record_write(table, &record);
}
// The same with the keys of every object sorted: the generic value form.
template <class T>
Json record_to_value(const RecordTable<T>& table, const T& record) {
  return json_sorted_keys(record_write(table, &record));
}
// Two-space indentation, no final line end.
template <class T>
std::string record_pretty(const RecordTable<T>& table, const T& record) {
  return json_pretty(record_write(table, &record));
}
template <class T>
std::string record_compact(const RecordTable<T>& table, const T& record) {
  return json_compact(record_write(table, &record));
}

// Reads into `record`: members the value leaves out keep what `record` held
// where the table lets them be absent.
template <class T>
Result<void> record_read_into(const RecordTable<T>& table, const Json& value, T& record) {
  return record_read(table, value, &record);
}
template <class T>
Result<T> record_from_json(const RecordTable<T>& table, const Json& value) {
  T record{};
  if (auto read = record_read(table, value, &record); !read) return std::unexpected(std::move(read.error()));
  return record;
}
// Exactly one JSON value (json_parse_strict: repeated keys, a byte-order mark
// and text after the value refused), read as the record.
template <class T>
Result<T> record_parse(const RecordTable<T>& table, std::string_view text) {
  auto value = json_parse_strict(text);
  if (!value) return std::unexpected(std::move(value.error()));
  return record_from_json(table, *value);
}

// The members of a record given by the page or another program, in the
// words its argument errors use: an object (keys outside `fields` skipped)
// or, as `array` allows, an array of the fields in order. One pointer a
// field, nullptr where absent. Refusals: "invalid type: <found>, expected
// struct <record>" (json_type_mismatch), "invalid length <n>, expected struct
// <record> with <fields> elements" (a prefix array too long), and "missing
// field `<key>`" for the first of the first `required` fields absent.
Result<std::vector<const Json*>> record_members(const Json& value, std::span<const std::string_view> fields,
                                                std::string_view record, RecordArrayForm array,
                                                std::size_t required);
// The same with the keys and the name of a record's table.
Result<std::vector<const Json*>> record_members(const Json& value, const RecordLayout& layout, RecordArrayForm array,
                                                std::size_t required);

// The description of a JSON value of the wrong kind, e.g. "invalid type:
// string \"x\", expected u64".
std::string json_type_mismatch(const Json& found, std::string_view expected);

template <class T>
void record_append_compact(std::string& out, const RecordTable<T>& table, const T& record) {
  record_write_compact(out, table, &record);
}

template <class T>
RecordScan record_scan_into(const ScannedRecordTable<T>& table, std::string_view text, T& record) {
  return record_scan(table, text, &record);
}

}  // namespace corvane
