// The status and stop commands of the engines' run records. Each takes only
// its own record, never the start lock, and a stop writes its file after
// releasing the record.
#include "lib/command_registry.hpp"
#include "run_state/local_work.hpp"
#include "run_state/mission_state.hpp"
#include "run_state/pilot_state.hpp"
#include "run_state/plan_state.hpp"

namespace corvane {
namespace {

Result<Json> as_json(Result<RunSlotStatus> status) {
  if (!status) return std::unexpected(status.error());
  return to_json(*status);
}

Result<Json> as_json(Result<std::string> run_id) {
  if (!run_id) return std::unexpected(run_id.error());
  return Json(*run_id);
}

}  // namespace

void register_run_slot_commands(CommandRegistry& registry) {
  registry.set_body("orch_status", [](const CommandArgs&) { return as_json(orch_mission_status()); });
  registry.set_body("orch_stop", [](const CommandArgs&) { return as_json(orch_mission_stop()); });
  registry.set_body("pilot_status", [](const CommandArgs&) { return pilot_run_status(); });
  registry.set_body("pilot_stop", [](const CommandArgs&) { return as_json(pilot_run_stop()); });
  registry.set_body("orchestrator_status", [](const CommandArgs&) { return plan_run_status(); });
  registry.set_body("orchestrator_stop", [](const CommandArgs&) { return as_json(plan_run_stop()); });
  registry.set_body("coop_status", [](const CommandArgs&) { return as_json(local_work_status(local_coop_run())); });
  registry.set_body("coop_stop", [](const CommandArgs&) { return as_json(local_work_stop(local_coop_run())); });
  registry.set_body("arena_status", [](const CommandArgs&) { return as_json(local_work_status(local_arena_run())); });
  registry.set_body("arena_stop", [](const CommandArgs&) { return as_json(local_work_stop(local_arena_run())); });
}

}  // namespace corvane
