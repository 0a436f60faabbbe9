#pragma once
// Reading a command's arguments out of the page's JSON object, in the row's
// order, with the shell's argument error texts:
//   invalid args `<key>` for command `<name>`: <reason>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "lib/command_table.hpp"
#include "lib/invoke.hpp"
#include "platform/error.hpp"
#include "platform/json.hpp"
#include "platform/record.hpp"

namespace corvane {

// Reads one record argument: returns its object form, or the reason of the
// refusal (a missing field, a wrong field type). Owners of a record register
// its reader; an unregistered record accepts any object or array unchanged.
using RecordReader = std::function<Result<Json>(const Json& value)>;
using RecordReaders = std::map<std::string, RecordReader, std::less<>>;

// The reference handed to bodies that take the application handle: today it
// only emits page events (the same as emit_page_event).
class AppHandle {
 public:
  void emit(std::string_view event, Json payload) const;
};

// The arguments of one invoke, already checked against the row. Accessors
// name the key as the row declares it; asking for an undeclared key or the
// wrong kind is a programming fault of the body.
class CommandArgs {
 public:
  using Value = std::variant<std::monostate, std::string, bool, std::uint64_t, std::uint32_t,
                             std::vector<std::string>, std::vector<std::vector<std::string>>, Json>;

  CommandArgs() = default;
  CommandArgs(std::string_view command, std::vector<std::pair<std::string_view, Value>> values)
      : command_(command), values_(std::move(values)) {}

  std::string_view command() const { return command_; }
  AppHandle app() const { return {}; }

  const std::string& text(std::string_view key) const;
  std::optional<std::string> opt_text(std::string_view key) const;
  bool boolean(std::string_view key) const;
  std::uint64_t u64(std::string_view key) const;
  std::uint32_t u32(std::string_view key) const;
  std::optional<std::uint32_t> opt_u32(std::string_view key) const;
  const std::vector<std::string>& texts(std::string_view key) const;
  std::optional<std::vector<std::string>> opt_texts(std::string_view key) const;
  const std::vector<std::vector<std::string>>& text_lists(std::string_view key) const;
  // A record in its object form; a list of records as an array of them.
  const Json& record(std::string_view key) const;

 private:
  const Value& find(std::string_view key) const;
  std::string_view command_;
  std::vector<std::pair<std::string_view, Value>> values_;
};

// Reads every argument of the row in order and stops at the first refusal,
// whose whole error text is returned.
Result<CommandArgs> read_command_args(const CommandRow& row, const Invoke& invoke,
                                      const RecordReaders& readers);

// The readers of single argument values, for the fields of record readers;
// their refusals read as the arguments' own ("invalid value: integer `-1`,
// expected u32").
Result<std::string> read_arg_text(const Json& value);
Result<std::uint32_t> read_arg_u32(const Json& value);
Result<std::uint64_t> read_arg_u64(const Json& value);
Result<bool> read_arg_bool(const Json& value);

}  // namespace corvane
