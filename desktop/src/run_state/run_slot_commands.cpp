// The status and stop commands of the engines' run records. Each takes only
// its own record, never the start lock, and a stop writes its file after
// releasing the record.
//
// Every status answers this process's own run with its keys as they always
// were, then one more key, `elsewhere`: the work that another living process
// runs on the same state home, as its lease's note tells it. null while there
// is none, else a list of one or two objects, the engine's work first, then
// the local work's (a workshop or an arena blocks no engine, so both can run):
//   {"kind": "mission" | "pilot" | "plan" | "build" | "coop" | "arena" | null,
//    "runId": text or null, "startedAt": Unix seconds or null, "pid": integer or null}
// kind, runId and startedAt are null while the lease stands without a note
// of its holder's. A status reads the leases once and never waits.
//
// A stop that finds nothing of its own answers, while such work runs in
// another process (the engine lease for `orch_stop`, `pilot_stop` and
// `orchestrator_stop`, the local-work lease for `coop_stop` and
// `arena_stop`), that work and its process instead of "aucun … actif":
// "une boucle Pilote p1 en cours dans un autre processus (pid 42)", "une
// construction r1 en cours dans un autre processus (pid 42)". It never
// stops the other process's work.
#include "lib/command_registry.hpp"
#include "platform/home.hpp"
#include "run_state/home_leases.hpp"
#include "run_state/local_work.hpp"
#include "run_state/mission_state.hpp"
#include "run_state/pilot_state.hpp"
#include "run_state/plan_state.hpp"

namespace corvane {
namespace {

Result<Json> with_elsewhere(Result<Json> status) {
  if (!status) return status;
  (*status)["elsewhere"] = work_elsewhere_json(state_home_dir());
  return status;
}

Result<Json> as_json(Result<RunSlotStatus> status) {
  if (!status) return std::unexpected(status.error());
  return with_elsewhere(to_json(*status));
}

Result<Json> as_json(Result<std::string> run_id) {
  if (!run_id) return std::unexpected(run_id.error());
  return Json(*run_id);
}

}  // namespace

void register_run_slot_commands(CommandRegistry& registry) {
  registry.set_body("orch_status", [](const CommandArgs&) { return as_json(orch_mission_status()); });
  registry.set_body("orch_stop", [](const CommandArgs&) { return as_json(orch_mission_stop()); });
  registry.set_body("pilot_status", [](const CommandArgs&) { return with_elsewhere(pilot_run_status()); });
  registry.set_body("pilot_stop", [](const CommandArgs&) { return as_json(pilot_run_stop()); });
  registry.set_body("orchestrator_status", [](const CommandArgs&) { return with_elsewhere(plan_run_status()); });
  registry.set_body("orchestrator_stop", [](const CommandArgs&) { return as_json(plan_run_stop()); });
  registry.set_body("coop_status", [](const CommandArgs&) { return as_json(local_work_status(local_coop_run())); });
  registry.set_body("coop_stop", [](const CommandArgs&) { return as_json(local_work_stop(local_coop_run())); });
  registry.set_body("arena_status", [](const CommandArgs&) { return as_json(local_work_status(local_arena_run())); });
  registry.set_body("arena_stop", [](const CommandArgs&) { return as_json(local_work_stop(local_arena_run())); });
}

}  // namespace corvane
