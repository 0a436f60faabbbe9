// Where command bodies join the command table.
//
// To give commands their bodies, an area writes them in its own source file
// (anywhere under desktop/src/) with one function
//
//     void register_<area>_commands(CommandRegistry& registry) {
//       registry.set_body("budget_list", [](const CommandArgs&) -> Result<Json> { ... });
//       registry.set_record_reader("OrchUiState", read_orch_ui_state);  // record arguments
//     }
//
// and adds ONE line `X(<area>)` to the list below. The row of the table
// decides the thread a body runs on; a body reads its arguments with
// args.text("key"), args.u64("key"), args.record("key")...
#include "lib/command_registry.hpp"

#define CORVANE_COMMAND_AREAS(X) \
  X(builtin)                     \
  X(orch_state)                  \
  X(foundation)                  \
  X(diagnostics)                 \
  X(shadow)                      \
  X(local_construct)             \
  X(local_work)                  \
  X(usage)                       \
  X(run_slot)                    \
  X(orch_trace)                  \
  X(operator_lane)               \
  X(runtime)                     \
  X(panes)                       \
  X(pilot)                       \
  X(operator_radar)              \
  X(build_go)                    \
  X(build_run)                   \
  X(autonomy)                    \
  X(plan_runs)                   \
  X(delivery)                    \
  X(mission)                     \
  X(recovery)                    \
  /* one line per area, above */

namespace corvane {

#define CORVANE_DECLARE_AREA(area) void register_##area##_commands(CommandRegistry& registry);
CORVANE_COMMAND_AREAS(CORVANE_DECLARE_AREA)
#undef CORVANE_DECLARE_AREA

void register_command_areas(CommandRegistry& registry) {
#define CORVANE_CALL_AREA(area) register_##area##_commands(registry);
  CORVANE_COMMAND_AREAS(CORVANE_CALL_AREA)
#undef CORVANE_CALL_AREA
}

}  // namespace corvane
