/*
 * Runs sample mission, pilot and plan updates through the projections and compares the journal
 * event each one yields, field by field, with a written expectation. The first three tests are
 * tables: small builders make the updates, a loop projects each row without touching the disk, and
 * a shared check compares the fields common to the three kinds. What depends on the kind, such as
 * component, task, project and deadline, is checked in the loop itself. The last test goes through
 * the appending functions instead, with a temporary home, and covers both a successful append and
 * one refused by a held lock.
 */
#include "diagnostics/progress.hpp"

#include <gtest/gtest.h>

#include <set>

#include <fmt/format.h>

#include "platform/clock.hpp"
#include "testing.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;

// The rows fill this by position, so the order of the fields matters: inserting or moving one
// shifts the values in the tables. Trailing fields may be left out, which is itself an
// expectation: no agent, not terminal, not retryable. A row that needs a later flag but no agent
// has to write std::nullopt in the agent's place.
struct Expect {
  std::string code;
  std::string level;
  std::string message;
  std::optional<std::string> state;
  std::optional<std::string> agent;
  bool terminal = false;
  bool retryable = false;
};

void check(const DiagnosticEvent& e, const Expect& x, const std::string& what) {
  // Every row fails on the same lines below, so the trace adds the row's code to the failure
  // output. Where two rows share a code, as the two gate_red ones do, the compared message tells
  // them apart.
  SCOPED_TRACE(what);
  EXPECT_EQ(e.code, x.code);
  EXPECT_EQ(e.level, x.level);
  EXPECT_EQ(e.message, x.message);
  // Compares optionals, so a row without a state or an agent demands that the event has none, not
  // merely that the value is ignored.
  EXPECT_EQ(e.state, x.state);
  EXPECT_EQ(e.agent, x.agent);
  EXPECT_EQ(e.terminal, x.terminal);
  EXPECT_EQ(e.retryable, x.retryable);
}

// The default detail is a marker: rows with a fixed message would fail if it leaked into the
// journal. Timeout and Failed pass their own text because their message is taken from it.
RunnerEvent agent_state(AgentRunState s, std::string detail = "détail") {
  return {RunnerEvent::AgentState{"codex", s, 1700000100, std::move(detail)}};
}

TEST(DiagProgress, MissionTable) {
  // The Failed row shows redaction at work on copied text: the path becomes "<path>" and the word
  // after it, "impossible", is dropped, since redaction stops at a path. Response and Final carry
  // the answer and the synthesis, and their messages say only that the content is not logged.
  // Response reports the state "settled" like the Settled row, yet is not terminal.
  const std::pair<RunnerEvent, Expect> rows[] = {
      {{RunnerEvent::Phase{"Lots prêts"}}, {"mission_phase", "info", "phase de mission mise à jour", "running"}},
      {agent_state(AgentRunState::Queued), {"agent_queued", "info", "contribution préparée", "queued", "codex"}},
      {agent_state(AgentRunState::Injected), {"agent_injected", "info", "consigne injectée", "injected", "codex"}},
      {agent_state(AgentRunState::Settled),
       {"agent_settled", "info", "contribution stabilisée", "settled", "codex", true}},
      {agent_state(AgentRunState::Timeout, "délai dépassé"),
       {"agent_timeout", "error", "délai dépassé", "timeout", "codex", true, true}},
      {agent_state(AgentRunState::Cancelled),
       {"agent_cancelled", "warning", "contribution annulée", "cancelled", "codex", true, true}},
      {agent_state(AgentRunState::Failed, "lecture de /home/u/secret.txt impossible"),
       {"agent_failed", "error", "lecture de <path>", "failed", "codex", true, true}},
      {{RunnerEvent::Response{"kimi", "réponse complète"}},
       {"agent_response_collected", "info", "contribution collectée ; contenu non journalisé", "settled", "kimi"}},
      {{RunnerEvent::Final{"la synthèse"}},
       {"synthesis_ready", "info", "synthèse produite ; contenu non journalisé", "completed", std::nullopt, true}},
  };
  for (const auto& [update, expect] : rows) {
    const auto e = diag_mission_event("run-1", "projet-a", update);
    check(e, expect, expect.code);
    EXPECT_EQ(e.component, "mission");
    EXPECT_EQ(e.run_id, "run-1");
    EXPECT_EQ(e.project_id, "projet-a");
    EXPECT_FALSE(e.task_id.has_value());
    const bool agent_state_update = std::holds_alternative<RunnerEvent::AgentState>(update.kind);
    // The deadline must be present for agent state updates and absent for the phase, response and
    // final ones. The code is streamed here because the trace set inside check has ended by now.
    EXPECT_EQ(e.deadline_at.has_value(), agent_state_update) << expect.code;
    if (agent_state_update) {
      EXPECT_EQ(e.deadline_at, 1700000100u);
    }
  }
}

// The command and the output are filled in so that the exact message comparison proves neither
// reaches the journal. An empty code means that no exit code is known, which differs from a code
// of 0.
PilotEvent gate(bool passed, std::optional<std::int32_t> code, std::uint32_t turn) {
  return {PilotEvent::Gate{GateRun{"make test", "sortie", code, passed, false}, turn}};
}

// Which argument shows up depends on the kind: Firewall and Boundary report how many items there
// are, AgentError and GateError copy the text, and the other kinds in the pilot table use a fixed
// sentence and need neither.
PilotEvent stopped(PilotStopKind kind, std::vector<std::string> items = {}, std::string text = {}) {
  return {PilotEvent::Stopped{PilotStopReason{kind, std::move(items), std::move(text)}}};
}

TEST(DiagProgress, PilotTable) {
  // The three gate rows separate a known code from a missing one: nullopt gives "code
  // indisponible", while -1 is printed as it is. Two firewall items give "2 violation(s)" without
  // naming them. Firewall and Boundary stops are terminal but not retryable, unlike the other
  // error stops. In the AgentError row the whole word "token=abc" is replaced, its name included.
  const std::pair<PilotEvent, Expect> rows[] = {
      {{PilotEvent::Started{"pilot-1"}}, {"pilot_started", "info", "boucle pilote démarrée", "running"}},
      {gate(true, 0, 2), {"gate_green", "info", "gate vert au tour 2 ; code 0 ; sortie non journalisée", "green"}},
      {gate(false, std::nullopt, 3),
       {"gate_red", "warning", "gate rouge au tour 3 ; code indisponible ; sortie non journalisée", "red",
        std::nullopt, false, true}},
      {gate(false, -1, 4),
       {"gate_red", "warning", "gate rouge au tour 4 ; code -1 ; sortie non journalisée", "red", std::nullopt,
        false, true}},
      {{PilotEvent::PromptSent{1}},
       {"pilot_prompt_sent", "info", "consigne bornée envoyée au tour 1 ; contenu non journalisé", "running"}},
      {{PilotEvent::AgentSettled{1}}, {"pilot_agent_settled", "info", "session stabilisée au tour 1", "running"}},
      {{PilotEvent::AgentTimeout{5}},
       {"pilot_agent_timeout", "error", "attente de session expirée au tour 5", "timeout", std::nullopt, false,
        true}},
      {{PilotEvent::InterruptRequested{5}},
       {"pilot_agent_interrupt_requested", "warning", "interruption bornée demandée au tour 5", "stopping"}},
      {{PilotEvent::AgentQuiesced{5}}, {"pilot_agent_quiesced", "info", "agent confirmé inactif au tour 5", "stopped"}},
      {stopped(PilotStopKind::AlreadyGreen),
       {"pilot_stopped_already_green", "info", "gate déjà vert", "green", std::nullopt, true}},
      {stopped(PilotStopKind::Green),
       {"pilot_stopped_green", "info", "boucle terminée sur gate vert", "green", std::nullopt, true}},
      {stopped(PilotStopKind::MaxTurns),
       {"pilot_stopped_max_turns", "error", "nombre maximal de tours atteint", "stopped", std::nullopt, true, true}},
      {stopped(PilotStopKind::TotalTimeout),
       {"pilot_stopped_total_timeout", "error", "durée totale expirée", "stopped", std::nullopt, true, true}},
      {stopped(PilotStopKind::Cancelled),
       {"pilot_stopped_cancelled", "warning", "boucle annulée", "stopped", std::nullopt, true, true}},
      {stopped(PilotStopKind::Firewall, {"secret / token", "rm -rf"}),
       {"pilot_stopped_firewall", "error", "pare-feu : 2 violation(s) ; contenu non journalisé", "stopped",
        std::nullopt, true, false}},
      {stopped(PilotStopKind::Boundary, {"src/x.rs"}),
       {"pilot_stopped_boundary", "error", "périmètre Git : 1 anomalie(s) ; chemins non journalisés", "stopped",
        std::nullopt, true, false}},
      {stopped(PilotStopKind::AgentError, {}, "arrêt de l'agent non confirmé token=abc"),
       {"pilot_stopped_agent_error", "error", "arrêt de l'agent non confirmé <redacted>", "stopped", std::nullopt,
        true, true}},
      {stopped(PilotStopKind::AgentTimeout),
       {"pilot_stopped_agent_timeout", "error", "session agent expirée", "stopped", std::nullopt, true, true}},
      {stopped(PilotStopKind::GateError, {}, "gate refusé"),
       {"pilot_stopped_gate_error", "error", "gate refusé", "stopped", std::nullopt, true, true}},
  };
  for (const auto& [update, expect] : rows) {
    Expect with_agent = expect;
    // The agent comes from the call's argument and not from the update, so it is expected on every
    // row and set here once instead of in the table.
    with_agent.agent = "fable";
    const auto e = diag_pilot_event("pilot-1", "projet-a", "fable", update);
    check(e, with_agent, expect.code);
    EXPECT_EQ(e.component, "pilot");
    EXPECT_EQ(e.project_id, "projet-a");
    EXPECT_FALSE(e.deadline_at.has_value());
  }
}

// Wraps a pilot update as the plan sees it, always under task "t2", which is why the rows built
// with it expect that task.
OrchestratorEvent in_task(PilotEvent event) { return {OrchestratorEvent::Pilot{"t2", std::move(event)}}; }

TEST(DiagProgress, PlanTable) {
  using O = OrchestratorEvent;
  struct Row {
    OrchestratorEvent update;
    Expect expect;
    // Empty for updates about the plan as a whole, which must then carry no task id.
    std::optional<std::string> task;
  };
  // Only the PlanFinished rows are terminal: a stopped loop or a failed task does not end the
  // plan. Pilot updates get plan wording of their own here, so an AgentError stop names its kind
  // and leaves out "texte privé", which the pilot projection would have copied. Routing and
  // failover name the agent that takes over, codex, and not fable. A failed task's message is its
  // reason, followed by " : " and the detail when there is one.
  const Row rows[] = {
      {{O::PlanStarted{"plan-1", 3, false}}, {"plan_started", "info", "plan démarré", "running"}, std::nullopt},
      {{O::PlanStarted{"plan-1", 3, true}}, {"plan_started", "info", "plan repris", "running"}, std::nullopt},
      {{O::TaskSkipped{"t1", "preuve verte revalidée sur le projet courant"}},
       {"plan_task_skipped", "info", "preuve verte revalidée sur le projet courant", "green"}, "t1"},
      {{O::TaskStarted{"t2", "codex", "%3", 2}},
       {"plan_task_started", "info", "tâche démarrée ; tentative 2 ; cible non journalisée", "running", "codex"},
       "t2"},
      {{O::TaskRouted{"t2", "fable", "codex", "budget fable épuisé"}},
       {"plan_task_routed", "info", "budget fable épuisé", "running", "codex"}, "t2"},
      {{O::Failover{"t2", "fable", "codex", "max_turns", 1}},
       {"plan_task_failover", "warning", "relève après tentative 1 : fable (max_turns) vers codex", "running",
        "codex", false, true},
       "t2"},
      {in_task({PilotEvent::Started{"x"}}), {"plan_pilot_started", "info", "boucle de tâche démarrée", "running"}, "t2"},
      {in_task(gate(true, 0, 1)),
       {"plan_gate_green", "info", "gate de tâche évalué ; commande et sortie non journalisées", "green"}, "t2"},
      {in_task(gate(false, 2, 1)),
       {"plan_gate_red", "warning", "gate de tâche évalué ; commande et sortie non journalisées", "red",
        std::nullopt, false, true},
       "t2"},
      {in_task({PilotEvent::PromptSent{1}}),
       {"plan_prompt_sent", "info", "consigne de tâche envoyée ; contenu non journalisé", "running"}, "t2"},
      {in_task({PilotEvent::AgentSettled{1}}), {"plan_agent_settled", "info", "session de tâche stabilisée", "running"},
       "t2"},
      {in_task({PilotEvent::AgentTimeout{1}}),
       {"plan_agent_timeout", "error", "attente de session expirée", "timeout", std::nullopt, false, true}, "t2"},
      {in_task({PilotEvent::InterruptRequested{1}}),
       {"plan_agent_interrupt_requested", "warning", "interruption bornée de l'agent demandée", "stopping"}, "t2"},
      {in_task({PilotEvent::AgentQuiesced{1}}),
       {"plan_agent_quiesced", "info", "agent confirmé inactif avant relève", "stopped"}, "t2"},
      {in_task(stopped(PilotStopKind::Green)),
       {"plan_pilot_stopped", "info", "boucle de tâche arrêtée : green", "green"}, "t2"},
      {in_task(stopped(PilotStopKind::AgentError, {}, "texte privé")),
       {"plan_pilot_stopped", "error", "boucle de tâche arrêtée : agent_error", "stopped", std::nullopt, false, true},
       "t2"},
      {{O::TaskFinished{"t2", "gate vert", 3, 4, true}}, {"plan_task_succeeded", "info", "gate vert", "green"}, "t2"},
      {{O::TaskFinished{"t2", "max_turns", 3, 4, false}},
       {"plan_task_failed", "error", "max_turns", "failed", std::nullopt, false, true}, "t2"},
      {{O::TaskFinished{"t2", "gate_error", 0, 0, false, "DELIVERY-SCOPE: modification hors perimetre"}},
       {"plan_task_failed", "error", "gate_error : DELIVERY-SCOPE: modification hors perimetre", "failed",
        std::nullopt, false, true},
       "t2"},
      {{O::PlanFinished{"plan-1", 5, 5, true}},
       {"plan_completed", "info", "plan terminé : 5/5 tâche(s) vertes", "green", std::nullopt, true}, std::nullopt},
      {{O::PlanFinished{"plan-1", 3, 5, false}},
       {"plan_incomplete", "error", "plan terminé : 3/5 tâche(s) vertes", "failed", std::nullopt, true, true},
       std::nullopt},
  };
  for (const auto& row : rows) {
    const auto with = diag_plan_event("plan-1", "projet-a", row.update);
    check(with, row.expect, row.expect.code);
    EXPECT_EQ(with.component, "plan");
    EXPECT_EQ(with.task_id, row.task) << row.expect.code;
    EXPECT_EQ(with.project_id, "projet-a");
    EXPECT_FALSE(with.deadline_at.has_value());
    // The same update is projected again without a project: the field must stay empty rather than
    // become an empty string.
    EXPECT_FALSE(diag_plan_event("plan-1", std::nullopt, row.update).project_id.has_value());
  }
}

TEST(DiagProgress, RecordsAppendOneEventEach) {
  testing::TempDir home;
  ASSERT_TRUE(diag_record_mission_event(home.path(), "run-1", "p", {RunnerEvent::Final{"x"}}));
  ASSERT_TRUE(diag_record_pilot_event(home.path(), "pilot-1", "p", "fable", {PilotEvent::PromptSent{1}}));
  ASSERT_TRUE(diag_record_plan_event(home.path(), "plan-1", std::nullopt,
                                     {OrchestratorEvent::PlanStarted{"plan-1", 1, false}}));
  // The limit of 10 is above the three appended events, so the size checked next counts them all
  // and would reveal a duplicate.
  const auto events = diag_read_events(home.path(), 10);
  ASSERT_EQ(events.size(), 3u);
  // A set makes the comparison independent of the order in which the events are read back.
  std::set<std::string> components;
  for (const auto& e : events) components.insert(e.component);
  EXPECT_EQ(components, (std::set<std::string>{"mission", "pilot", "plan"}));

  // A journal that cannot be locked: the projection hands the lease's text back.
  fs::create_directories(home / "diagnostics/.events.lease");
  // Plays another holder of the events lock by writing its owner file by hand, stamped with the
  // current time.
  testing::write_text(home / "diagnostics/.events.lease/owner", fmt::format("{}:1:1", unix_now_secs()));
  auto r = diag_record_pilot_event(home.path(), "pilot-1", "p", "fable", {PilotEvent::AgentSettled{1}});
  // Must be an ASSERT: the next line reads the error, which is only there when the append failed.
  ASSERT_FALSE(r);
  // Only the start is compared, because the text goes on with a delay that varies from run to run.
  EXPECT_TRUE(r.error().starts_with("verrou inter-processus events occupe; libre des que son detenteur a fini, au plus tard dans ")) << r.error();
  // The refused append added nothing, and the journal can still be read while the lock is held.
  EXPECT_EQ(diag_read_events(home.path(), 10).size(), 3u);
}

}  // namespace
}  // namespace corvane
