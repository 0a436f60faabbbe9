#pragma once
// The desktop's progress sinks: each turns one engine event into one page
// event, after journalling it for consultations and pilot loops. A failed
// emission or journal write is dropped: a closed window never stops a run,
// nor its journal.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "cooperate/cooperate.hpp"
#include "orchestrator_events/orchestrator_event.hpp"
#include "pilot/events/pilot_event.hpp"
#include "platform/sync.hpp"
#include "runner/core/runner_event.hpp"

namespace corvane {

// The last final synthesis of a consultation: created empty by the mission
// run, written by its sink, read after the runner returned.
using FinalSynthesisSlot = PoisonMutex<std::optional<std::string>>;
inline std::shared_ptr<FinalSynthesisSlot> make_final_synthesis_slot() {
  return std::make_shared<FinalSynthesisSlot>();
}

struct OrchRunnerSink {
  std::filesystem::path home;
  std::string run_id;  // the mission's trace id
  std::string project_id;
  std::shared_ptr<FinalSynthesisSlot> final_synthesis;
  // The Operator request asks for the Hermes review: the final synthesis is
  // kept in the slot without being shown.
  bool hermes_requested = false;
};
// Any runner thread, possibly several at once.
void orch_emit_runner_event(const OrchRunnerSink& sink, const RunnerEvent& event);

void coop_emit_event(const CoopEvent& event);

// Shared by the pilot loop and its sink; the sink counts the gate runs.
using PilotGateCounter = std::atomic<std::uint32_t>;
struct PilotPanelSink {
  std::filesystem::path home;
  std::string run_id;
  std::string project_id;
  std::string agent;
  std::shared_ptr<PilotGateCounter> gate_runs = std::make_shared<PilotGateCounter>(0);
};
void pilot_emit_panel_event(const PilotPanelSink& sink, const PilotEvent& event);

// One per plan run, on the run's thread: the counter needs no lock.
struct PlanEventSink {
  std::filesystem::path home;
  std::string run_id;
  // The journal's project id: the project folder's last component, never the
  // whole personal path.
  std::optional<std::string> project;
  std::uint64_t plan_tasks = 0;
  bool resumed = false;
  std::uint64_t plan_event_counter = 0;  // tasks known green
};
void orch_emit_plan_event(PlanEventSink& sink, const OrchestratorEvent& event);

// The sinks as the engines take them.
inline std::function<void(RunnerEvent)> orch_runner_callback(OrchRunnerSink sink) {
  return [sink = std::move(sink)](RunnerEvent event) { orch_emit_runner_event(sink, event); };
}
inline std::function<void(OrchestratorEvent)> plan_event_callback(PlanEventSink sink) {
  return [sink = std::move(sink)](OrchestratorEvent event) mutable { orch_emit_plan_event(sink, event); };
}
inline std::function<void(PilotEvent)> pilot_panel_callback(PilotPanelSink sink) {
  return [sink = std::move(sink)](PilotEvent event) { pilot_emit_panel_event(sink, event); };
}

}  // namespace corvane
