#pragma once
// The thirteen events pushed to the page, their payload writers, and the one
// emission point every engine and command body calls. Emission goes to the
// front end that runs (window, loopback server or headless invoke), never
// waits for the page, and a failed or unheard emission is simply lost: a lost
// event never stops a run.
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cooperate/cooperate.hpp"
#include "platform/json.hpp"
#include "runner/core/work_plan.hpp"

namespace corvane {

inline constexpr std::array<std::string_view, 13> kPageEventNames = {
    "orch:phase",     "orch:work-plan",  "orch:agent-state", "orch:response", "orch:final",
    "orchestrator:event", "pilot:event", "arena:phase",      "coop:phase",    "coop:dispatch",
    "coop:draft",     "coop:critique",   "coop:final",
};
bool is_page_event_name(std::string_view name);

// Front ends install the sink that delivers to their page (one at a time; an
// empty function removes it). The sink is called from the emitting thread.
using PageEventSink = std::function<void(std::string_view event, const Json& payload)>;
void set_page_event_sink(PageEventSink sink);

// Any thread. Events whose name is not one of the thirteen are dropped.
void emit_page_event(std::string_view event, Json payload);

// ---- Payload records -------------------------------------------------------

// `orch:agent-state`; state is one of "queued", "injected", "settled",
// "timeout", "cancelled", "failed".
struct OrchAgentStatePayload {
  std::string agent;
  std::string state;
  std::uint64_t deadline_at = 0;  // Unix seconds, always a number
  std::string detail;
};

// `orch:response`
struct OrchResponsePayload {
  std::string agent;
  std::string text;
};

// `orch:work-plan`: the consultation's binding, written as its receipt holds it.
using OrchWorkPlanPayload = WorkPlanBinding;

// `orchestrator:event`; task_id and agent are null for events about the
// whole plan.
struct OrchestratorEventPayload {
  std::string run_id;
  std::optional<std::string> task_id;
  std::optional<std::string> agent;
  std::string kind;
  std::string status;
  std::string message;
  std::uint64_t completed_tasks = 0;
  std::uint64_t total_tasks = 0;
};

// `pilot:event`
struct PilotEventPayload {
  std::string run_id;
  std::string kind;
  std::uint32_t turn = 0;
  std::string status;
  std::string message;
  std::uint32_t gate_runs = 0;
};

// `coop:dispatch`: a list of the concertation's own `CoopDispatchEntry`.

// `coop:draft`, `coop:critique`: the concertation's own `CoopContribution`.

Json to_json(const OrchAgentStatePayload& p);
Json to_json(const OrchResponsePayload& p);
Json to_json(const OrchWorkPlanPayload& p);
Json to_json(const OrchestratorEventPayload& p);
Json to_json(const PilotEventPayload& p);
Json to_json(const CoopDispatchEntry& p);
Json to_json(const std::vector<CoopDispatchEntry>& entries);
Json to_json(const CoopContribution& p);

// ---- Typed emitters ---------------------------------------------------------
void emit_orch_phase(std::string_view text);
void emit_orch_work_plan(const OrchWorkPlanPayload& p);
void emit_orch_agent_state(const OrchAgentStatePayload& p);
void emit_orch_response(const OrchResponsePayload& p);
void emit_orch_final(std::string_view text);
void emit_orchestrator_event(const OrchestratorEventPayload& p);
void emit_pilot_event(const PilotEventPayload& p);
void emit_arena_phase(std::string_view text);
void emit_coop_phase(std::string_view text);
void emit_coop_dispatch(const std::vector<CoopDispatchEntry>& entries);
void emit_coop_draft(const CoopContribution& p);
void emit_coop_critique(const CoopContribution& p);
void emit_coop_final(std::string_view text);

}  // namespace corvane
