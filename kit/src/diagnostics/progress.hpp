#pragma once
// Journal projections of progress: each update of a mission (consultation),
// a pilot loop or a plan run becomes exactly one journal event, appended
// before the page hears of it. Fixed texts never carry prompts, answers, gate
// output, targets or paths; where a row copies an update's own text, the
// redaction of the journal applies.
#include <filesystem>
#include <optional>
#include <string_view>

#include "diagnostics/journal.hpp"
#include "orchestrator_events/orchestrator_event.hpp"
#include "pilot/events/pilot_event.hpp"
#include "runner/core/runner_event.hpp"

namespace corvane {

// The event each projection appends, without appending it.
DiagnosticEvent diag_mission_event(std::string_view run_id, std::string_view project_id,
                                   const RunnerEvent& event);
DiagnosticEvent diag_pilot_event(std::string_view run_id, std::string_view project_id,
                                 std::string_view agent, const PilotEvent& event);
DiagnosticEvent diag_plan_event(std::string_view run_id, std::optional<std::string_view> project_id,
                                const OrchestratorEvent& event);

// Build and append; the append's error text comes back unchanged, and the
// callers (the desktop's progress sinks) drop it and go on.
Result<void> diag_record_mission_event(const std::filesystem::path& home, std::string_view run_id,
                                       std::string_view project_id, const RunnerEvent& event);
Result<void> diag_record_pilot_event(const std::filesystem::path& home, std::string_view run_id,
                                     std::string_view project_id, std::string_view agent,
                                     const PilotEvent& event);
Result<void> diag_record_plan_event(const std::filesystem::path& home, std::string_view run_id,
                                    std::optional<std::string_view> project_id,
                                    const OrchestratorEvent& event);

}  // namespace corvane
