/*
 * Delivers named events with a JSON payload to one process-wide sink, and turns the payload
 * records into that JSON. The typed emitters build the payload and go through emit_page_event,
 * which checks the name, copies the shared sink pointer under the mutex and calls the sink with
 * the mutex released. Field tables fix the keys of the local records and their order.
 */
#include "lib/page_events.hpp"

#include <algorithm>
#include <memory>
#include <mutex>

#include "platform/record.hpp"

namespace corvane {
namespace {

std::mutex& sink_mutex() {
  static std::mutex m;
  return m;
}
// Null until a sink is installed. Ownership is shared so that an emitter's copy keeps the function
// alive while another thread replaces it.
std::shared_ptr<const PageEventSink>& sink_slot() {
  static std::shared_ptr<const PageEventSink> s;
  return s;
}


}  // namespace

// Exact, case-sensitive match. A new event must be added to kPageEventNames, or emit_page_event
// drops it without a word.
bool is_page_event_name(std::string_view name) {
  return std::find(kPageEventNames.begin(), kPageEventNames.end(), name) != kPageEventNames.end();
}

void set_page_event_sink(PageEventSink sink) {
  // An empty function becomes a null pointer, which emit_page_event reads as nobody listening; a
  // non-null slot therefore holds a callable function.
  auto next = sink ? std::make_shared<const PageEventSink>(std::move(sink)) : nullptr;
  std::lock_guard lock(sink_mutex());
  sink_slot() = std::move(next);
}

void emit_page_event(std::string_view event, Json payload) {
  if (!is_page_event_name(event)) return;
  std::shared_ptr<const PageEventSink> sink;
  {
    // The lock covers the copy alone: a slow sink does not hold up other emitters, and a sink may
    // itself emit or install another without deadlocking on this mutex.
    std::lock_guard lock(sink_mutex());
    sink = sink_slot();
  }
  if (!sink) return;
  try {
    (*sink)(event, payload);
  } catch (...) {
    // Ignored by contract: the run goes on.
  }
}

namespace {

// The CAMEL form writes deadline_at as deadlineAt; the order of the members here is the order of
// the keys in the JSON.
constexpr RecordField kAgentState[] = {
    CORVANE_RECORD_FIELDS_CAMEL(OrchAgentStatePayload, agent, state, deadline_at, detail)};
constexpr RecordTable<OrchAgentStatePayload> kAgentStateTable{{.fields = kAgentState, .name = "OrchAgentStatePayload"}};

constexpr RecordField kResponse[] = {CORVANE_RECORD_FIELDS(OrchResponsePayload, agent, text)};
constexpr RecordTable<OrchResponsePayload> kResponseTable{{.fields = kResponse, .name = "OrchResponsePayload"}};

// An empty task_id or agent is written as null, so the page finds the same keys in every event of
// this kind.
constexpr RecordField kOrchestratorEvent[] = {CORVANE_RECORD_FIELDS_CAMEL(
    OrchestratorEventPayload, run_id, task_id, agent, kind, status, message, completed_tasks, total_tasks)};
constexpr RecordTable<OrchestratorEventPayload> kOrchestratorEventTable{
    {.fields = kOrchestratorEvent, .name = "OrchestratorEventPayload"}};

constexpr RecordField kPilotEvent[] = {
    CORVANE_RECORD_FIELDS_CAMEL(PilotEventPayload, run_id, kind, turn, status, message, gate_runs)};
constexpr RecordTable<PilotEventPayload> kPilotEventTable{{.fields = kPilotEvent, .name = "PilotEventPayload"}};

constexpr RecordField kDispatch[] = {CORVANE_RECORD_FIELDS(CoopDispatchEntry, agent, role)};
constexpr RecordTable<CoopDispatchEntry> kDispatchTable{{.fields = kDispatch, .name = "CoopDispatchEntry"}};

constexpr RecordField kContribution[] = {CORVANE_RECORD_FIELDS(CoopContribution, agent, model, text)};
constexpr RecordTable<CoopContribution> kContributionTable{{.fields = kContribution, .name = "CoopContribution"}};

}  // namespace

Json to_json(const OrchAgentStatePayload& p) { return record_to_json(kAgentStateTable, p); }
Json to_json(const OrchResponsePayload& p) { return record_to_json(kResponseTable, p); }
// Uses the runner's own writer instead of a table here, so the event follows that format when it
// changes.
Json to_json(const OrchWorkPlanPayload& p) { return runner_work_plan_json(p); }
Json to_json(const OrchestratorEventPayload& p) { return record_to_json(kOrchestratorEventTable, p); }
Json to_json(const PilotEventPayload& p) { return record_to_json(kPilotEventTable, p); }
Json to_json(const CoopDispatchEntry& p) { return record_to_json(kDispatchTable, p); }

Json to_json(const std::vector<CoopDispatchEntry>& entries) {
  // Starting from an explicit array makes an empty list come out as [].
  Json j = Json::array();
  for (const auto& e : entries) j.push_back(to_json(e));
  return j;
}

Json to_json(const CoopContribution& p) { return record_to_json(kContributionTable, p); }

// Text events carry a bare JSON string, not an object: Lot 1 goes out as "Lot 1", quotes included.
void emit_orch_phase(std::string_view text) { emit_page_event("orch:phase", Json(std::string(text))); }
void emit_orch_work_plan(const OrchWorkPlanPayload& p) { emit_page_event("orch:work-plan", to_json(p)); }
void emit_orch_agent_state(const OrchAgentStatePayload& p) { emit_page_event("orch:agent-state", to_json(p)); }
void emit_orch_response(const OrchResponsePayload& p) { emit_page_event("orch:response", to_json(p)); }
void emit_orch_final(std::string_view text) { emit_page_event("orch:final", Json(std::string(text))); }
void emit_orchestrator_event(const OrchestratorEventPayload& p) {
  emit_page_event("orchestrator:event", to_json(p));
}
void emit_pilot_event(const PilotEventPayload& p) { emit_page_event("pilot:event", to_json(p)); }
void emit_arena_phase(std::string_view text) { emit_page_event("arena:phase", Json(std::string(text))); }
void emit_coop_phase(std::string_view text) { emit_page_event("coop:phase", Json(std::string(text))); }
void emit_coop_dispatch(const std::vector<CoopDispatchEntry>& entries) {
  emit_page_event("coop:dispatch", to_json(entries));
}
void emit_coop_draft(const CoopContribution& p) { emit_page_event("coop:draft", to_json(p)); }
void emit_coop_critique(const CoopContribution& p) { emit_page_event("coop:critique", to_json(p)); }
void emit_coop_final(std::string_view text) { emit_page_event("coop:final", Json(std::string(text))); }

}  // namespace corvane
