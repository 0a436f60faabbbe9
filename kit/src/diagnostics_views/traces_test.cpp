/*
 * Checks the stage catalogue, the failure table and the trace builder that relies on both. Trace
 * cases describe events as short records with times and deadlines relative to kNow, turn them into
 * a window and pass it to diag_traces_from with that same kNow, so the results do not depend on
 * the clock. The assertions lean on catalogue ranks and on exact French texts, so a change to
 * either can show up here. The last test also reads an empty home directory.
 */
#include "diagnostics_views/traces.hpp"

#include <gtest/gtest.h>

#include "diagnostics_views/stages.hpp"
#include "testing.hpp"
#include "view_support_test.hpp"

namespace corvane {
namespace {

using testing::Ev;
using testing::kNow;
using testing::window_of;

// The event is static because the returned stage keeps a pointer to it. Each call overwrites it,
// so stage fields of two calls can be compared, but not their events.
std::optional<TraceStage> stage_of(const std::string& code) {
  static DiagnosticEvent event;
  event = testing::make_event({.code = code});
  event.code = code;  // keep the exact text, blanks included
  return diag_stage_of_code(event);
}

TEST(DiagStages, Catalogue) {
  for (const char* code : {"agent_injected", "agent_queued", "mission_phase"}) {
    const auto s = stage_of(code);
    ASSERT_TRUE(s) << code;
    EXPECT_EQ(s->stage, "agents_started");
    EXPECT_EQ(s->rank, 140);
    EXPECT_EQ(s->next_stage, "responses_collected");
    EXPECT_EQ(s->action, "Inspecter l'agent sans état settled, son dialogue et sa deadline.");
  }
  for (const char* code : {"gate_green", "plan_gate_green"}) {
    EXPECT_EQ(stage_of(code)->stage, "gate_checked");
    EXPECT_EQ(stage_of(code)->next_label, "Parcours terminé");
  }
  for (const char* code : {"operator_request_declined", "operator_request_revoked"}) {
    EXPECT_EQ(stage_of(code)->rank, 22);
    EXPECT_FALSE(stage_of(code)->next_stage.has_value());
  }
  EXPECT_EQ(stage_of("plan_started")->rank, stage_of("operator_build_handoff_recovered")->rank);
  EXPECT_EQ(stage_of("operator_build_handoff_prepared")->next_stage, "build_running");
  EXPECT_EQ(stage_of("operator_headless_succeeded")->rank, 210);
  EXPECT_EQ(stage_of("operator_request_deduplicated")->rank, 10);
  // The lookup does no trimming, case folding or prefix matching. Failure codes without a stage
  // matter too: such an error can fail a run without moving its current stage.
  for (const char* code : {"operator_consultation_failed", "consultation_failed", "Agent_queued", " agent_queued",
                           "agent_queued ", "agent_queue", "plan_gate"}) {
    EXPECT_FALSE(stage_of(code)) << code;
  }
  const auto rejected = stage_of("consultation_session_rejected");
  EXPECT_EQ(rejected->stage, "session_rejected");
  EXPECT_EQ(rejected->rank, 105);
}

// The last two rows miss the table. consultation_failed is still known to the incident
// classification and gets medium confidence, while the capital C makes the other code unknown,
// with low confidence and the general text.
TEST(DiagStages, FailureTable) {
  struct Case {
    std::string code;
    std::string severity;
    std::string confidence;
    std::string cause;
  } cases[] = {
      {"consultation_session_rejected", "error", "high",
       "Une session sélectionnée ne correspond pas au projet ou n'est pas prête."},
      {"operator_claim_blocked", "warning", "high",
       "La lane est armée, mais le cockpit n'est pas dans un état permettant le claim immédiat."},
      {"operator_request_declined", "info", "high", "La demande a été refusée volontairement avant toute exécution."},
      {"operator_request_revoked", "info", "high", "La demande a été révoquée volontairement avant sa prise en charge."},
      {"orch_reservation_lock_failed", "error", "high",
       "Le moteur n'a pas pu préparer atomiquement l'état local du run."},
      // Outside the table: the incident classification.
      {"consultation_failed", "error", "medium",
       "Une contribution attendue n'a pas été collectée dans un état exploitable."},
      {"Consultation_session_rejected", "error", "low",
       "Le composant a produit une erreur structurée non classée plus précisément."},
  };
  for (const auto& c : cases) {
    const auto k = diag_classify_trace_failure(c.code);
    EXPECT_EQ(k.severity, c.severity) << c.code;
    EXPECT_EQ(k.confidence, c.confidence) << c.code;
    EXPECT_EQ(k.likely_cause, c.cause) << c.code;
  }
}

// EXPECT is used because gtest's fatal ASSERT needs a function returning void. An empty result
// gives a blank trace, so the checks that follow fail normally instead of reading front() of an
// empty vector.
DiagnosticTrace trace_of(const std::vector<Ev>& events, const TerminalReceiptMap& receipts = {}) {
  const auto traces = diag_traces_from(window_of(events), receipts, kNow, 50);
  EXPECT_EQ(traces.size(), 1u);
  return traces.empty() ? DiagnosticTrace{} : traces.front();
}

TEST(DiagTraces, StagesStepsAndOpenRuns) {
  auto t = trace_of({{.code = "orch_ui_submit", .run = "r", .at = -30, .component = "orch"},
                     {.code = "orch_preflight_started", .run = "r", .at = -20, .component = "orch"},
                     {.code = "orch_sessions_resolved", .run = "r", .at = -10, .component = "orch",
                      .project = "p"}});
  EXPECT_EQ(t.status, "running");
  EXPECT_EQ(t.current_stage, "sessions_resolved");
  EXPECT_EQ(t.expected_next_stage, "backend_received");
  EXPECT_EQ(t.expected_next_label, "Mission reçue par le moteur");
  ASSERT_EQ(t.steps.size(), 3u);
  EXPECT_EQ(t.steps[0].stage, "ui_submit");
  EXPECT_EQ(t.steps[1].stage, "preflight_started");
  EXPECT_EQ(t.steps[2].status, "observed");
  EXPECT_EQ(t.project_id, "p");
  EXPECT_EQ(t.event_count, 3u);
  EXPECT_EQ(t.started_at, kNow - 30);
  EXPECT_FALSE(t.terminal);
  const Json j = diag_trace_to_json(t);
  EXPECT_EQ(j.size(), 21u);
  EXPECT_TRUE(j["deadline_at"].is_null());
  EXPECT_EQ(j["steps"][0]["agent"], nullptr);

  // Unknown codes: the fallback stage, no steps; stale once the deadline passed.
  t = trace_of({{.code = "custom_step", .run = "r", .at = -10, .deadline = 60}});
  EXPECT_EQ(t.current_stage, "event_observed");
  EXPECT_EQ(t.current_stage_label, "Événement observé");
  EXPECT_EQ(t.expected_next_stage, "next_event");
  EXPECT_TRUE(t.steps.empty());
  EXPECT_EQ(t.status, "running");
  // Five seconds past the deadline the status changes, but the fallback's expected next stage
  // remains.
  t = trace_of({{.code = "custom_step", .run = "r", .at = -10, .deadline = -5}});
  EXPECT_EQ(t.status, "stopped");
  EXPECT_TRUE(t.stale && t.terminal);
  EXPECT_EQ(t.stop_reason, "La dernière étape observée a dépassé sa deadline sans événement terminal.");
  EXPECT_EQ(t.expected_next_stage, "next_event");

  // A human wait: waiting, then stale once the deadline passed.
  t = trace_of({{.code = "orch_consultation_sealed", .run = "r", .at = -10, .deadline = 100}});
  EXPECT_EQ(t.status, "waiting_human");
  // The deadline is tested before the waiting status is chosen, so one second past it is enough to
  // stop a human wait.
  t = trace_of({{.code = "orch_consultation_sealed", .run = "r", .at = -10, .deadline = -1}});
  EXPECT_EQ(t.status, "stopped");
  EXPECT_TRUE(t.stale);

  // The first event of a stage makes its step; a higher rank wins.
  t = trace_of({{.code = "agent_queued", .run = "r", .at = -30, .state = "queued", .agent = "codex"},
                {.code = "agent_injected", .run = "r", .at = -20, .state = "injected"},
                {.code = "run_note", .run = "r", .at = -15},
                {.code = "orch_run_reserved", .run = "r", .at = -5}});
  // orch_run_reserved is the newest event but ranks lower, so it does not become current, yet it
  // is steps[0]. agent_queued at -30 and agent_injected at -20 share a stage: the step takes state
  // and agent from the first. run_note adds no step.
  EXPECT_EQ(t.current_stage, "agents_started");
  ASSERT_EQ(t.steps.size(), 2u);
  EXPECT_EQ(t.steps[0].stage, "run_reserved");
  EXPECT_EQ(t.steps[1].status, "queued");
  EXPECT_EQ(t.steps[1].agent, "codex");
}

TEST(DiagTraces, EndsOfRuns) {
  // An error before the current stage's event does not fail the run; one in
  // the same second does.
  auto t = trace_of({{.code = "orch_preflight_failed", .run = "r", .at = -20, .level = "error"},
                     {.code = "orch_project_ready", .run = "r", .at = -10}});
  // orch_project_ready sets the reference time to kNow - 10; the error at kNow - 20 is older and
  // is skipped.
  EXPECT_EQ(t.status, "running");
  // Now both are at kNow - 10. Only errors strictly older than the stage are skipped, so this one
  // counts, whichever way the two events sort.
  t = trace_of({{.code = "orch_project_ready", .run = "r", .at = -10},
                {.code = "orch_preflight_failed", .run = "r", .at = -10, .level = "error"}});
  EXPECT_EQ(t.status, "failed");
  EXPECT_TRUE(t.terminal);
  EXPECT_EQ(t.stop_reason, "Le desktop n'a pas pu actualiser l'inventaire des sessions avant l'appel du moteur.");

  // The Operator consultation failure yields to another error after the stage.
  t = trace_of({{.code = "orch_project_ready", .run = "r", .at = -30},
                {.code = "orch_reservation_conflict", .run = "r", .at = -20, .level = "error"},
                {.code = "operator_consultation_failed", .run = "r", .at = -10, .level = "error"}});
  // Walking back, the consultation failure at -10 is only remembered; the conflict at -20 is still
  // after the stage at -30 and supplies the cause.
  EXPECT_EQ(t.status, "failed");
  EXPECT_EQ(t.stop_reason, "Un autre parcours détient déjà la capacité d'exécution globale.");

  // A green end, even past the deadline; a later failed end wins.
  const Ev completed{.code = "plan_completed", .run = "r", .at = -10, .state = "completed", .terminal = true,
                     .deadline = -100, .component = "plan"};
  // The deadline passed 100 seconds ago, but the green branch comes before the deadline branch, so
  // stale stays false.
  t = trace_of({{.code = "plan_started", .run = "r", .at = -20, .component = "plan"}, completed});
  EXPECT_EQ(t.status, "completed");
  EXPECT_FALSE(t.expected_next_stage.has_value());
  EXPECT_FALSE(t.stale);
  EXPECT_EQ(t.stop_reason, "Le parcours a atteint un état terminal vert.");
  // plan_late is the newest terminal event and its state is failed; that branch is tested before
  // the green mark, which still holds.
  t = trace_of({completed, {.code = "plan_late", .run = "r", .at = -5, .state = "failed", .terminal = true}});
  EXPECT_EQ(t.status, "failed");

  // Stops: a cancelled or expired terminal event.
  t = trace_of({{.code = "agent_queued", .run = "r", .at = -10},
                {.code = "deadline_expired_resolved", .run = "r", .at = -5, .level = "warning", .state = "expired",
                 .terminal = true}});
  // The expired state makes this a stop rather than a failure. stale belongs to the deadline
  // branch, which is not reached.
  EXPECT_EQ(t.status, "stopped");
  EXPECT_FALSE(t.stale);

  // A settled contribution is not the run's terminal event.
  t = trace_of({{.code = "agent_queued", .run = "r", .at = -20, .deadline = 100},
                {.code = "agent_settled", .run = "r", .at = -10, .state = "settled", .terminal = true}});
  // agent_settled raises the stage but is passed over in the search for a terminal event, so the
  // run stays open.
  EXPECT_EQ(t.status, "running");
  EXPECT_EQ(t.current_stage, "responses_collected");
}

TEST(DiagTraces, ReceiptsDeliveriesOrderAndLimits) {
  TerminalReceiptMap receipts;
  // The map key must equal the run id for the receipt to be found. Its finish time is later than
  // the event's, so updated_at must take it over.
  receipts["req-1"] = {"exec-1", "req-1", "cancelled", kNow + 5};
  auto t = trace_of({{.code = "operator_request_claimed", .run = "req-1", .at = -20, .deadline = -10}}, receipts);
  EXPECT_EQ(t.status, "stopped");
  EXPECT_EQ(t.current_stage, "operator_execution_finished");
  EXPECT_EQ(t.current_stage_label, "Mission Operator annulée");
  // The event alone would leave the run stale, ten seconds past its deadline; the receipt clears
  // that.
  EXPECT_FALSE(t.stale);
  EXPECT_EQ(t.updated_at, kNow + 5);
  ASSERT_TRUE(t.terminal_receipt);
  EXPECT_EQ(diag_trace_to_json(t).size(), 22u);

  // Deliveries: no trace until a missing prerequisite stops them.
  const Ev ready{.code = "DELIVERY-READY", .run = "d", .at = -20, .component = "delivery"};
  const Ev workers{.code = "DELIVERY-WORKERS", .run = "d", .at = -15, .component = "delivery"};
  EXPECT_TRUE(diag_traces_from(window_of({ready, workers}), {}, kNow, 50).empty());
  t = trace_of({ready, {.code = "DELIVERY-PREREQUISITE", .run = "d", .at = -10, .deadline = 5,
                        .component = "delivery", .agent = "fable", .message = "tmux absent"}});
  EXPECT_EQ(t.status, "stopped");
  EXPECT_EQ(t.current_stage, "delivery_preflight");
  EXPECT_EQ(t.stop_reason, "tmux absent");
  // The event has a deadline of 5, but the delivery branch returns before deadlines are gathered.
  EXPECT_FALSE(t.deadline_at.has_value());
  ASSERT_EQ(t.steps.size(), 1u);
  EXPECT_EQ(t.steps[0].agent, "fable");
  // One code outside the delivery set turns the whole run into an ordinary one, so the stage
  // catalogue applies.
  t = trace_of({ready, workers, {.code = "mission_phase", .run = "d", .at = -5, .component = "delivery"}});
  EXPECT_EQ(t.current_stage, "agents_started");

  // Order, limits and runless events.
  std::vector<Ev> many;
  // Integer division gives runs the same time in pairs: r00 and r01 at kNow, r02 and r03 a second
  // earlier. The padded numbers make text order match number order for the tie-break.
  for (int i = 0; i < 60; ++i) many.push_back({.code = "x", .run = fmt::format("r{:02}", i), .at = -(i / 2)});
  many.push_back({.code = "x", .at = 0});
  const auto window = window_of(many);
  auto traces = diag_traces_from(window, {}, kNow, 100);
  ASSERT_EQ(traces.size(), 50u);
  EXPECT_EQ(traces[0].trace_id, "r00");
  EXPECT_EQ(traces[1].trace_id, "r01");
  EXPECT_EQ(traces[2].trace_id, "r02");
  // The limit is clamped to the range 1 to 50, which is also why 100 gave 50 above.
  EXPECT_EQ(diag_traces_from(window, {}, kNow, 0).size(), 1u);
  EXPECT_TRUE(diag_traces_from(window_of({{.code = "x"}}), {}, kNow, 5).empty());
  testing::TempDir home;
  EXPECT_TRUE(diag_traces(home.path(), 20).empty());
}

}  // namespace
}  // namespace corvane
