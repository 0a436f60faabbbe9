/*
 * Keeps the command bodies and record readers, and stops the process with a message on stderr when
 * a registration breaks the rules. The shared registry is filled by register_command_areas on
 * first use, and lookups then return a pointer to the stored body, or null when the row has none.
 */
#include "lib/command_registry.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace corvane {
namespace {

[[noreturn]] void registration_fault(std::string_view what, std::string_view name) {
  std::fprintf(stderr, "Corvane: %.*s : %.*s\n", static_cast<int>(what.size()), what.data(),
               static_cast<int>(name.size()), name.data());
  std::abort();
}

}  // namespace

void CommandRegistry::set_body(std::string_view command, CommandBody body) {
  const CommandRow* row = command_row(command);
  if (row == nullptr) registration_fault("corps pour une commande inconnue", command);
  if (!body) registration_fault("corps vide", command);
  // The map key is a view, so it is taken from the table row, not from the caller's text, which
  // may be gone later.
  if (!bodies_.emplace(row->name, std::move(body)).second) registration_fault("commande déjà enregistrée", command);
}

void CommandRegistry::set_record_reader(std::string_view record, RecordReader reader) {
  if (!reader) registration_fault("lecteur d'enregistrement vide", record);
  if (!readers_.emplace(std::string(record), std::move(reader)).second)
    registration_fault("lecteur d'enregistrement déjà enregistré", record);
}

void CommandRegistry::replace_body_for_tests(std::string_view command, CommandBody body) {
  const CommandRow* row = command_row(command);
  if (row == nullptr) registration_fault("corps pour une commande inconnue", command);
  bodies_[row->name] = std::move(body);
}

const CommandBody* CommandRegistry::body(std::string_view command) const {
  auto it = bodies_.find(command);
  return it == bodies_.end() ? nullptr : &it->second;
}

CommandRegistry& command_registry() {
  // The static initializer runs once even if several threads arrive together.
  static CommandRegistry* registry = [] {
    auto* r = new CommandRegistry();
    register_command_areas(*r);
    return r;
  }();
  return *registry;
}

}  // namespace corvane
