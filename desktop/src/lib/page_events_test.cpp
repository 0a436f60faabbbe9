/*
 * Pins the event names, JSON text and order that the typed emitters hand to the sink, then checks
 * that a throwing or absent sink leaves the emitter undisturbed. Payloads are compared as dumped
 * text, so a renamed, reordered or missing key fails. Both tests use the process-wide sink and
 * remove it when they finish.
 */
#include "lib/page_events.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace corvane {
namespace {

// Records events for as long as it lives. The sink holds this object's address, so the object must
// stay in place, and its destructor removes the sink before the vector is destroyed.
struct Captured {
  std::vector<std::pair<std::string, std::string>> events;
  Captured() {
    set_page_event_sink([this](std::string_view e, const Json& p) { events.emplace_back(e, p.dump()); });
  }
  ~Captured() { set_page_event_sink({}); }
};

TEST(PageEvents, PayloadsCarryTheirKeysInOrder) {
  Captured c;
  emit_orch_phase("Lot 1");
  emit_orch_agent_state({"fable", "queued", 1700000000, "prêt"});
  emit_orch_response({"kimi", "réponse"});
  emit_orch_final("synthèse");
  // The last two numbers of the assignment are its ordinal and total, which the writer places
  // right after agent.
  emit_orch_work_plan({.sha256 = "aa", .task_sha256 = "bb", .assignments = {{"fable", "coder", "src", "patch", 1, 1}},
                       .assignment_count = 1, .assignment_contracts_distinct = true});
  // Both empty optionals must appear as null keys; the next event fills them.
  emit_orchestrator_event({"m1", std::nullopt, std::nullopt, "started", "running", "Plan démarré", 0, 3});
  emit_orchestrator_event({"m1", "t1", "codex", "task_started", "running", "x", 0, 3});
  emit_pilot_event({"p1", "gate", 2, "green", "Gate vert", 1});
  emit_arena_phase("solo · run 1/3");
  emit_coop_phase("phase");
  emit_coop_dispatch({});
  emit_coop_dispatch({{"qwen", "synthétiseur"}});
  emit_coop_draft({"qwen", "qwen2.5:latest", "brouillon"});
  emit_coop_critique({"phi", "phi4:14b", "critique"});
  emit_coop_final("fin");
  // Dropped before it reaches the sink: sixteen emissions are made, and fifteen are expected.
  emit_page_event("not:an-event", Json(1));

  std::vector<std::pair<std::string, std::string>> expected = {
      {"orch:phase", R"("Lot 1")"},
      {"orch:agent-state", R"({"agent":"fable","state":"queued","deadlineAt":1700000000,"detail":"prêt"})"},
      {"orch:response", R"({"agent":"kimi","text":"réponse"})"},
      {"orch:final", R"("synthèse")"},
      {"orch:work-plan",
       R"({"identity":"corvane.work-plan.v2","sha256":"aa","taskSha256":"bb","assignmentCount":1,)"
       R"("assignmentContractsDistinct":true,"assignments":[{"agent":"fable","ordinal":1,"total":1,)"
       R"("role":"coder","scope":"src","deliverable":"patch"}]})"},
      {"orchestrator:event",
       R"({"runId":"m1","taskId":null,"agent":null,"kind":"started","status":"running","message":"Plan démarré",)"
       R"("completedTasks":0,"totalTasks":3})"},
      {"orchestrator:event",
       R"({"runId":"m1","taskId":"t1","agent":"codex","kind":"task_started","status":"running","message":"x",)"
       R"("completedTasks":0,"totalTasks":3})"},
      {"pilot:event", R"({"runId":"p1","kind":"gate","turn":2,"status":"green","message":"Gate vert","gateRuns":1})"},
      {"arena:phase", R"("solo · run 1/3")"},
      {"coop:phase", R"("phase")"},
      {"coop:dispatch", "[]"},
      {"coop:dispatch", R"([{"agent":"qwen","role":"synthétiseur"}])"},
      {"coop:draft", R"({"agent":"qwen","model":"qwen2.5:latest","text":"brouillon"})"},
      {"coop:critique", R"({"agent":"phi","model":"phi4:14b","text":"critique"})"},
      {"coop:final", R"("fin")"},
  };
  EXPECT_EQ(c.events, expected);
}

TEST(PageEvents, AFailingSinkNeverReachesTheEmitter) {
  set_page_event_sink([](std::string_view, const Json&) { throw std::runtime_error("page fermée"); });
  EXPECT_NO_THROW(emit_orch_phase("x"));
  // With the sink removed, the next emission takes the early return for a null sink instead of the
  // catch.
  set_page_event_sink({});
  EXPECT_NO_THROW(emit_orch_phase("sans écouteur"));
}

}  // namespace
}  // namespace corvane
