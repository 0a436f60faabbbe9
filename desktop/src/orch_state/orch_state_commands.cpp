// The page commands of the orchestra screen state.
#include "lib/command_registry.hpp"
#include "orch_state/orch_ui_state.hpp"
#include "platform/home.hpp"
#include "run_state/mission_state.hpp"

namespace corvane {

// Loading can also write: a state that reads as interrupted is stored before it is returned to the
// page.
Json orch_ui_state_load_command() {
  const auto home = state_home_dir();
  // A poisoned mission record tells nothing: keep what is stored rather than
  // declare a possibly live mission interrupted.
  const bool mission_running = orch_mission_running().value_or(true);
  OrchUiState state = orch_ui_state_read(home, {.mission_running = mission_running});
  // Once stored, the interruption is no longer derived again on the next load, so its event keeps
  // the time it was first noticed. A failed write is ignored because the page can still be shown
  // the state.
  if (state.status == "interrupted") (void)orch_ui_state_write(home, state);
  return orch_ui_state_to_json(state);
}

// Answers with the state the write returned, so the page sees the cleaned ids, shortened task and
// filtered agents rather than what it sent.
Result<Json> orch_ui_state_save_command(const Json& argument) {
  auto state = orch_ui_state_from_json(argument);
  if (!state) return std::unexpected(state.error());
  auto written = orch_ui_state_write(state_home_dir(), *state);
  if (!written) return std::unexpected(written.error());
  return orch_ui_state_to_json(*written);
}

void register_orch_state_commands(CommandRegistry& registry) {
  // Parsing and writing the record back checks its members and types only; normalizing is left to
  // the write.
  registry.set_record_reader("OrchUiState", [](const Json& value) -> Result<Json> {
    auto state = orch_ui_state_from_json(value);
    if (!state) return std::unexpected(state.error());
    return orch_ui_state_to_json(*state);
  });
  registry.set_body("orch_ui_state_load", [](const CommandArgs&) -> Result<Json> { return orch_ui_state_load_command(); });
  registry.set_body("orch_ui_state_save",
                    [](const CommandArgs& args) -> Result<Json> { return orch_ui_state_save_command(args.record("state")); });
}

}  // namespace corvane
