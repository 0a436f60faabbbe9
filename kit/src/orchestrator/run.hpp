#pragma once
// The run of one Work Plan: its tasks in dependency order, each re-proved
// green or routed to an agent and driven through the pilot until its gates
// pass, the plan state saved after every step and pilot event, failover to
// the next candidate when the stop allows it, and one usage observation at
// the end.
//
//   PlanRunOutcome outcome = orch_run_plan(config, [&](OrchestratorEvent e) { forward(std::move(e)); });
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "execution_profile/transitions.hpp"
#include "orchestrator_events/orchestrator_event.hpp"
#include "workplan/drive.hpp"
#include "workplan/state.hpp"
#include "workplan/workplan.hpp"

namespace corvane {

// Receives every event of a run on the run's thread; what it does (or
// throws) never changes the run.
using OrchestratorEventSink = std::function<void(OrchestratorEvent)>;

// Why a run stopped on a task, as far as its phase and usage status care.
enum class PlanStopCause : std::uint8_t {
  Failure,
  Cancelled,  // a stop request, or the pilot ended the attempt as cancelled
};

// Records the pilot events of one attempt of one task into the plan state.
struct PlanGateRecorder {
  PlanState& state;
  std::size_t task_index = 0;
  std::uint32_t gate_counter = 0;
  std::uint32_t base_turns = 0;
  std::uint32_t base_gate_runs = 0;
  std::uint64_t turn_limit_secs = 0;
  std::optional<std::string> checkpoint_error;  // the first failed save of the attempt
  const PlanRunConfig& config;
  const OrchestratorEventSink& sink;
  std::string task_id;
};

// Updates the task's counters, phase and reason, saves the state unless a
// save of this attempt already failed, then forwards the event.
void orch_on_gate_event(PlanGateRecorder& recorder, PilotLoopEvent event);

// Ends a started run: marks the stopped task, saves the final state, emits
// plan finished and appends the run's usage observation.
PlanRunOutcome orch_stop_plan(const PlanRunConfig& config, PlanState& state,
                              const std::filesystem::path& state_file, bool success,
                              std::optional<std::string> failed_task, std::optional<std::string> reason,
                              PlanStopCause cause, const OrchestratorEventSink& sink);

// Blocking; every failure is part of the outcome.
PlanRunOutcome orch_run_plan(const PlanRunConfig& config, const OrchestratorEventSink& sink);

// Refreshes `profiles` from the agents' panes; targets that are empty or
// begin with "pane-" are not probed, probe failures are ignored.
void orch_observe_pane_profiles(PlanRunConfig& config);

// The profile change that must be confirmed by the user before the task's
// agent can work, when its quota is under pressure and no budget fallback
// can take over.
std::optional<ProfileTransition> orch_quota_guard(const PlanRunConfig& config, const WorkPlanTask& task);

// On resume: an agent that stopped a task for client attention and now shows
// a healthy profile spends one autonomous mode switch and is journalled.
void orch_observe_healed_profiles(const PlanRunConfig& config, const PlanState& state);

}  // namespace corvane
