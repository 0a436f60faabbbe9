#pragma once
// The 77 page commands: name, how each runs, the arguments it reads in their
// order and, for the asynchronous ones, the text answered when the worker is
// lost. Bodies are attached separately (command_registry.hpp).
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace corvane {

enum class CommandMode : std::uint8_t {
  Inline,  // answered by the dispatcher itself
  Sync,    // the body runs on the caller's thread before the dispatcher returns
  Async,   // the body runs on a worker of the blocking pool; answered later
};

enum class ArgKind : std::uint8_t {
  Text,
  OptText,
  Bool,
  U64,
  U32,
  OptU32,
  Texts,
  OptTexts,
  TextLists,
  Record,   // one record, read by the record's reader
  Records,  // a list of records
};

struct ArgSpec {
  std::string_view key;
  ArgKind kind = ArgKind::Text;
  std::string_view record = {};  // Record and Records: the record's name
};

struct CommandRow {
  std::string_view name;
  CommandMode mode = CommandMode::Sync;
  std::vector<ArgSpec> args;     // in reading order
  bool app_handle = false;       // the body also gets the application handle
  bool cannot_fail = false;      // the body never answers an error text
  // Async rows: the start of the lost-worker text. With lost_text_fixed the
  // prefix is the whole text and no cause follows.
  std::string_view lost_prefix = {};
  bool lost_text_fixed = false;
};

// All 77 rows in the order of the page's areas of work.
std::span<const CommandRow> command_table();
// Exact, byte-for-byte match; nullptr for any other name.
const CommandRow* command_row(std::string_view name);

}  // namespace corvane
