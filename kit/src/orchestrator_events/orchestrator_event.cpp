/*
 * Gives a run event its one-word name and decides which stop reasons let another agent take over.
 */
#include "orchestrator_events/orchestrator_event.hpp"

#include <array>

namespace corvane {

std::string_view orchestrator_event_kind_name(const OrchestratorEvent& event) {
  // Order must follow Kind's alternatives, since the index is used directly: Failover, index 4,
  // gives "failover".
  static constexpr std::array<std::string_view, 8> kNames = {
      "plan_started", "task_skipped", "task_started",  "task_routed",
      "failover",     "pilot_event",  "task_finished", "plan_finished",
  };
  return kNames[event.kind.index()];
}

bool plan_stop_allows_failover(const PlanStopReason& reason) {
  return reason.kind == PilotStopKind::MaxTurns || reason.kind == PilotStopKind::AgentError ||
         reason.kind == PilotStopKind::AgentTimeout;
}

}  // namespace corvane
