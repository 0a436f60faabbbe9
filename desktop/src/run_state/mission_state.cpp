#include "run_state/mission_state.hpp"

namespace corvane {

PoisonMutex<std::optional<OrchMissionRun>>& orch_mission_state() {
  static PoisonMutex<std::optional<OrchMissionRun>> state;
  return state;
}

Result<bool> orch_mission_running() {
  return orch_mission_state().with([](std::optional<OrchMissionRun>& run) { return run.has_value(); },
                                   kOrchMissionUnavailable);
}

}  // namespace corvane
