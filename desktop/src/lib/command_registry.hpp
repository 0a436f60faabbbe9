#pragma once
// The command bodies attached to the rows of the command table.
//
// A body is one function of the arguments that returns the JSON result or a
// French error text. The row decides where it runs: inline and sync rows on
// the caller's thread, async rows on a worker of the blocking pool (a body
// that throws there is a lost worker). Rows without a body answer
// "commande indisponible : <name>".
//
// Bodies are attached in ONE place: command_areas.cpp (see the note there).
#include <functional>
#include <string_view>
#include <unordered_map>

#include "lib/command_args.hpp"
#include "lib/command_table.hpp"
#include "platform/error.hpp"
#include "platform/json.hpp"

namespace corvane {

using CommandBody = std::function<Result<Json>(const CommandArgs& args)>;

class CommandRegistry {
 public:
  // Every row of the table, no body yet.
  CommandRegistry() = default;
  CommandRegistry(const CommandRegistry&) = delete;
  CommandRegistry& operator=(const CommandRegistry&) = delete;

  // Gives a row its body. An unknown name or a second body for one row is a
  // programming fault: the program stops at start-up with a message.
  void set_body(std::string_view command, CommandBody body);
  // Registers the reader of a record argument (by the record's name, e.g.
  // "OrchUiState"); at most one per record.
  void set_record_reader(std::string_view record, RecordReader reader);
  // Test programs only: swaps the body of a row whatever it had.
  void replace_body_for_tests(std::string_view command, CommandBody body);

  const CommandBody* body(std::string_view command) const;
  const RecordReaders& record_readers() const { return readers_; }

 private:
  std::unordered_map<std::string_view, CommandBody> bodies_;
  RecordReaders readers_;
};

// The process-wide registry: every area's bodies, attached on first use.
// Front ends call it before serving the first invoke; after that it is only
// read, from any thread.
CommandRegistry& command_registry();

// Attaches the bodies of every area (command_areas.cpp).
void register_command_areas(CommandRegistry& registry);

}  // namespace corvane
