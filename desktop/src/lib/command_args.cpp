/*
 * Turns the JSON arguments of an invoke into typed values and gives command bodies checked access
 * to them. read_command_args walks the row's specs, read_value picks the reader for each kind, and
 * the result is stored in a variant under the spec's key. The accessors later look the key up and
 * ask for one exact variant type. Bad input from the page comes back as an error text, while a
 * body that asks for the wrong key or type gets an exception.
 */
#include "lib/command_args.hpp"

#include <fmt/format.h>

#include <limits>
#include <stdexcept>

#include "lib/page_events.hpp"

namespace corvane {
namespace {

using Reason = std::expected<CommandArgs::Value, std::string>;

Result<std::string> read_text(const Json& v) {
  if (!v.is_string()) return std::unexpected(json_type_mismatch(v, "a string"));
  return v.get<std::string>();
}

// Accepts integers that fit U, whichever way the JSON value stores them. For u32, 4294967295
// passes, while 4294967296 and -1 are refused as invalid values; a fraction or a string is refused
// as a type mismatch.
template <class U>
Result<U> read_unsigned(const Json& v, std::string_view name) {
  if (v.is_number_unsigned()) {
    auto n = v.get<std::uint64_t>();
    if (n > std::numeric_limits<U>::max())
      return std::unexpected(fmt::format("invalid value: integer `{}`, expected {}", n, name));
    return static_cast<U>(n);
  }
  if (v.is_number_integer()) {  // signed storage: parsed negatives, or values built in memory
    auto n = v.get<std::int64_t>();
    if (n >= 0 && static_cast<std::uint64_t>(n) <= std::numeric_limits<U>::max()) return static_cast<U>(n);
    return std::unexpected(fmt::format("invalid value: integer `{}`, expected {}", n, name));
  }
  return std::unexpected(json_type_mismatch(v, name));
}

// The first item that is not a string refuses the whole list, with that item's error and no index.
Result<std::vector<std::string>> read_texts(const Json& v) {
  if (!v.is_array()) return std::unexpected(json_type_mismatch(v, "a sequence"));
  std::vector<std::string> out;
  out.reserve(v.size());
  for (const auto& item : v) {
    auto s = read_text(item);
    if (!s) return std::unexpected(s.error());
    out.push_back(std::move(*s));
  }
  return out;
}

// A registered reader sees the value before any shape check, so it must itself refuse what is not
// a record. Its own refusals pass through unchanged; only exceptions gain the "invalid <record>"
// text.
Result<Json> read_record(const Json& v, std::string_view record, const RecordReaders& readers) {
  if (auto it = readers.find(record); it != readers.end()) {
    // A reader that throws refuses the argument: the page gets an argument
    // error and the window's thread never sees the exception.
    try {
      return it->second(v);
    } catch (const std::exception& e) {
      return std::unexpected(fmt::format("invalid {}: {}", record, e.what()));
    } catch (...) {
      return std::unexpected(fmt::format("invalid {}", record));
    }
  }
  if (v.is_object() || v.is_array()) return v;
  return std::unexpected(json_type_mismatch(v, fmt::format("struct {}", record)));
}

// Optional kinds share the reader of their plain kind because read_command_args has already dealt
// with a missing or null value. The type stored here must be the one the matching accessor asks
// for.
Reason read_value(const ArgSpec& spec, const Json& v, const RecordReaders& readers) {
  // The reader's result type selects the variant alternative, so a U32 argument is held as
  // uint32_t and u64() will not find it.
  auto lift = [](auto r) -> Reason {
    if (!r) return std::unexpected(std::move(r.error()));
    return CommandArgs::Value(std::move(*r));
  };
  switch (spec.kind) {
    case ArgKind::Text:
    case ArgKind::OptText: return lift(read_text(v));
    case ArgKind::Bool: return lift(read_arg_bool(v));
    case ArgKind::U64: return lift(read_unsigned<std::uint64_t>(v, "u64"));
    case ArgKind::U32:
    case ArgKind::OptU32: return lift(read_unsigned<std::uint32_t>(v, "u32"));
    case ArgKind::Texts:
    case ArgKind::OptTexts: return lift(read_texts(v));
    case ArgKind::TextLists: {
      if (!v.is_array()) return std::unexpected(json_type_mismatch(v, "a sequence"));
      std::vector<std::vector<std::string>> out;
      for (const auto& item : v) {
        auto inner = read_texts(item);
        if (!inner) return std::unexpected(inner.error());
        out.push_back(std::move(*inner));
      }
      return CommandArgs::Value(std::move(out));
    }
    case ArgKind::Record: return lift(read_record(v, spec.record, readers));
    // The list is stored as one Json array, which is why record() serves both a single record and
    // a list.
    case ArgKind::Records: {
      if (!v.is_array()) return std::unexpected(json_type_mismatch(v, "a sequence"));
      Json out = Json::array();
      for (const auto& item : v) {
        auto r = read_record(item, spec.record, readers);
        if (!r) return std::unexpected(r.error());
        out.push_back(std::move(*r));
      }
      return CommandArgs::Value(std::move(out));
    }
  }
  return std::unexpected(std::string("argument de type inconnu"));
}

// A new optional kind must be added here as well as in read_value; otherwise a missing value is
// refused as a missing required key.
bool optional_kind(ArgKind kind) {
  return kind == ArgKind::OptText || kind == ArgKind::OptU32 || kind == ArgKind::OptTexts;
}

[[noreturn]] void misuse(std::string_view command, std::string_view key) {
  throw std::logic_error(fmt::format("argument {} non déclaré ou d'un autre type pour {}", key, command));
}

// The reference points into the CommandArgs' own storage and must not outlive it. An absent
// optional holds monostate, so reading it through a plain accessor such as text() ends in misuse.
template <class T>
const T& get(const CommandArgs::Value& v, std::string_view command, std::string_view key) {
  if (auto p = std::get_if<T>(&v)) return *p;
  misuse(command, key);
}

// Only monostate means absent; a value of another type still throws.
template <class T>
std::optional<T> get_opt(const CommandArgs::Value& v, std::string_view command, std::string_view key) {
  if (std::holds_alternative<std::monostate>(v)) return std::nullopt;
  return get<T>(v, command, key);
}

}  // namespace

Result<std::string> read_arg_text(const Json& value) { return read_text(value); }
Result<std::uint32_t> read_arg_u32(const Json& value) { return read_unsigned<std::uint32_t>(value, "u32"); }
Result<std::uint64_t> read_arg_u64(const Json& value) { return read_unsigned<std::uint64_t>(value, "u64"); }
Result<bool> read_arg_bool(const Json& value) {
  if (!value.is_boolean()) return std::unexpected(json_type_mismatch(value, "a boolean"));
  return value.get<bool>();
}

void AppHandle::emit(std::string_view event, Json payload) const { emit_page_event(event, std::move(payload)); }

const CommandArgs::Value& CommandArgs::find(std::string_view key) const {
  for (const auto& [k, v] : values_)
    if (k == key) return v;
  misuse(command_, key);
}

const std::string& CommandArgs::text(std::string_view key) const { return get<std::string>(find(key), command_, key); }
std::optional<std::string> CommandArgs::opt_text(std::string_view key) const {
  return get_opt<std::string>(find(key), command_, key);
}
bool CommandArgs::boolean(std::string_view key) const { return get<bool>(find(key), command_, key); }
std::uint64_t CommandArgs::u64(std::string_view key) const { return get<std::uint64_t>(find(key), command_, key); }
std::uint32_t CommandArgs::u32(std::string_view key) const { return get<std::uint32_t>(find(key), command_, key); }
std::optional<std::uint32_t> CommandArgs::opt_u32(std::string_view key) const {
  return get_opt<std::uint32_t>(find(key), command_, key);
}
const std::vector<std::string>& CommandArgs::texts(std::string_view key) const {
  return get<std::vector<std::string>>(find(key), command_, key);
}
std::optional<std::vector<std::string>> CommandArgs::opt_texts(std::string_view key) const {
  return get_opt<std::vector<std::string>>(find(key), command_, key);
}
const std::vector<std::vector<std::string>>& CommandArgs::text_lists(std::string_view key) const {
  return get<std::vector<std::vector<std::string>>>(find(key), command_, key);
}
const Json& CommandArgs::record(std::string_view key) const { return get<Json>(find(key), command_, key); }

Result<CommandArgs> read_command_args(const CommandRow& row, const Invoke& invoke, const RecordReaders& readers) {
  std::vector<std::pair<std::string_view, CommandArgs::Value>> values;
  values.reserve(row.args.size());
  auto refuse = [&](std::string_view key, std::string_view reason) {
    return std::unexpected(fmt::format("invalid args `{}` for command `{}`: {}", key, row.name, reason));
  };
  for (const auto& spec : row.args) {
    // The check sits inside the loop, so a command that declares no arguments accepts a bytes
    // payload.
    if (invoke.bytes_payload)
      return refuse(spec.key, fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                                          row.name, spec.key));
    // Arguments that are not an object count as having no keys: optional ones become absent and
    // the first required one is refused as missing.
    const Json* v = invoke.args.is_object() ? json_find(invoke.args, spec.key) : nullptr;
    // The page's text repeated a key in this argument: its reader answers it.
    for (const auto& [argument, field] : invoke.repeated) {
      if (v != nullptr && argument == spec.key) return refuse(spec.key, fmt::format("duplicate field `{}`", field));
    }
    // Null and missing mean the same for optional kinds only. A null for a required Text goes on
    // to its reader and is refused as a type mismatch.
    if (optional_kind(spec.kind) && (v == nullptr || v->is_null())) {
      // The key is kept with an empty value so that opt_text() and its siblings find it and return
      // nullopt instead of throwing.
      values.emplace_back(spec.key, std::monostate{});
      continue;
    }
    if (v == nullptr) return refuse(spec.key, fmt::format("command {} missing required key {}", row.name, spec.key));
    auto value = read_value(spec, *v, readers);
    if (!value) return refuse(spec.key, value.error());
    values.emplace_back(spec.key, std::move(*value));
  }
  // The command name and keys are kept as views, so the row's texts must outlive the returned
  // arguments.
  return CommandArgs(row.name, std::move(values));
}

}  // namespace corvane
