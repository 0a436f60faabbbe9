#include "lib/page_events.hpp"

#include <algorithm>
#include <memory>
#include <mutex>

namespace corvane {
namespace {

std::mutex& sink_mutex() {
  static std::mutex m;
  return m;
}
std::shared_ptr<const PageEventSink>& sink_slot() {
  static std::shared_ptr<const PageEventSink> s;
  return s;
}


}  // namespace

bool is_page_event_name(std::string_view name) {
  return std::find(kPageEventNames.begin(), kPageEventNames.end(), name) != kPageEventNames.end();
}

void set_page_event_sink(PageEventSink sink) {
  auto next = sink ? std::make_shared<const PageEventSink>(std::move(sink)) : nullptr;
  std::lock_guard lock(sink_mutex());
  sink_slot() = std::move(next);
}

void emit_page_event(std::string_view event, Json payload) {
  if (!is_page_event_name(event)) return;
  std::shared_ptr<const PageEventSink> sink;
  {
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

Json to_json(const OrchAgentStatePayload& p) {
  Json j = Json::object();
  j["agent"] = p.agent;
  j["state"] = p.state;
  j["deadlineAt"] = p.deadline_at;
  j["detail"] = p.detail;
  return j;
}

Json to_json(const OrchResponsePayload& p) {
  Json j = Json::object();
  j["agent"] = p.agent;
  j["text"] = p.text;
  return j;
}

Json to_json(const OrchWorkPlanPayload& p) {
  Json j = Json::object();
  j["identity"] = p.identity;
  j["sha256"] = p.sha256;
  j["taskSha256"] = p.task_sha256;
  j["assignmentCount"] = p.assignment_count;
  j["assignmentContractsDistinct"] = p.assignment_contracts_distinct;
  j["assignments"] = work_assignments_json(p.assignments);
  return j;
}

Json to_json(const OrchestratorEventPayload& p) {
  Json j = Json::object();
  j["runId"] = p.run_id;
  j["taskId"] = json_optional(p.task_id);
  j["agent"] = json_optional(p.agent);
  j["kind"] = p.kind;
  j["status"] = p.status;
  j["message"] = p.message;
  j["completedTasks"] = p.completed_tasks;
  j["totalTasks"] = p.total_tasks;
  return j;
}

Json to_json(const PilotEventPayload& p) {
  Json j = Json::object();
  j["runId"] = p.run_id;
  j["kind"] = p.kind;
  j["turn"] = p.turn;
  j["status"] = p.status;
  j["message"] = p.message;
  j["gateRuns"] = p.gate_runs;
  return j;
}

Json to_json(const CoopDispatchEntry& p) {
  Json j = Json::object();
  j["agent"] = p.agent;
  j["role"] = p.role;
  return j;
}

Json to_json(const std::vector<CoopDispatchEntry>& entries) {
  Json j = Json::array();
  for (const auto& e : entries) j.push_back(to_json(e));
  return j;
}

Json to_json(const CoopContribution& p) {
  Json j = Json::object();
  j["agent"] = p.agent;
  j["model"] = p.model;
  j["text"] = p.text;
  return j;
}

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
