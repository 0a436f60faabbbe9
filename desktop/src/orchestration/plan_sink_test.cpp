/*
 * Feeds hand-built plan events through one `PlanEventSink` and compares what comes out in two
 * places: the JSON that reaches the page event sink and the records in the journal under a
 * temporary home. The fixture collects the page events in `events`, which the tests then read by
 * position. A sink keeps its count of completed tasks from one event to the next, so the order of
 * the events decides the numbers expected. The last test replaces the page sink with one that
 * throws, to show that the journal and the count do not depend on the page.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "diagnostics/journal.hpp"
#include "lib/page_events.hpp"
#include "orchestration/sinks.hpp"
#include "testing.hpp"

namespace corvane {
namespace {

using E = OrchestratorEvent;

struct PlanSink : ::testing::Test {
  testing::TempDir home;
  std::vector<Json> events;

  PlanSink() {
    // The callback holds `this`. Events under other names are dropped, so the size of `events` can
    // be compared with the number of plan events sent.
    set_page_event_sink([this](std::string_view name, const Json& p) {
      if (name == "orchestrator:event") events.push_back(p);
    });
  }
  // An empty sink replaces the callback before the fixture is gone; left in place, it would write
  // into a destroyed `events`.
  ~PlanSink() override { set_page_event_sink({}); }

  // The fields follow the order used by `orchestrator_start`: home, run id, project name, task
  // total, resume flag, completed count. The total of 3 differs on purpose from the totals inside
  // the started and finished events, so the tests can tell which one was used.
  PlanEventSink sink(bool resumed) { return PlanEventSink{home.path(), "m42", "atelier", 3, resumed, 0}; }
};

// The three arguments vary separately, so a run can be both passed and timed out, or have no exit
// code at all.
GateRun gate(bool passed, bool timed_out, std::optional<std::int32_t> code) {
  GateRun g;
  g.command = "test -f ok";
  g.exit_code = code;
  g.passed = passed;
  g.timed_out = timed_out;
  return g;
}

TEST_F(PlanSink, PageEventsCarryKindsMessagesAndCounts) {
  auto s = sink(true);
  // The counts follow from this order: the skipped task makes it 1, the failed t2 leaves it at 1,
  // the green t3 makes it 2, and the failed t4 leaves it at 2. Started and finished report the
  // totals they carry, 4 and 9, while the events between them report the sink's 3. The gate runs
  // cover code 2, no code, code -1, a timeout and a pass; a missing code must read differently
  // from -1.
  const std::vector<E> run = {
      {E::PlanStarted{"m42", 4, true}},
      {E::TaskSkipped{"t1", "preuve verte toujours valable"}},
      {E::TaskRouted{"t2", "codex", "fable", "quota bas"}},
      {E::TaskStarted{"t2", "fable", "%1", 2}},
      {E::Pilot{"t2", PilotEvent{PilotEvent::Started{"m42"}}}},
      {E::Pilot{"t2", PilotEvent{PilotEvent::PromptSent{1}}}},
      {E::Pilot{"t2", PilotEvent{PilotEvent::PromptSent{2}}}},
      {E::Pilot{"t2", PilotEvent{PilotEvent::Gate{gate(false, false, 2), 1}}}},
      {E::Pilot{"t2", PilotEvent{PilotEvent::Gate{gate(false, false, std::nullopt), 1}}}},
      {E::Pilot{"t2", PilotEvent{PilotEvent::Gate{gate(false, false, -1), 1}}}},
      {E::Pilot{"t2", PilotEvent{PilotEvent::Gate{gate(true, true, 0), 1}}}},
      {E::Pilot{"t2", PilotEvent{PilotEvent::Gate{gate(true, false, 0), 1}}}},
      {E::Pilot{"t2", PilotEvent{PilotEvent::AgentTimeout{1}}}},
      {E::Pilot{"t2", PilotEvent{PilotEvent::Stopped{PilotStopReason{PilotStopKind::MaxTurns, {}, ""}}}}},
      {E::Failover{"t2", "fable", "codex", "max_turns", 1}},
      {E::TaskFinished{"t2", "gate rouge", 2, 3, false}},
      {E::TaskFinished{"t3", "tâche verte", 1, 1, true}},
      {E::TaskFinished{"t4", "gate_error", 0, 0, false, "DELIVERY-BASELINE: verifier un original intact"}},
      {E::PlanFinished{"m42", 7, 9, false, "quota_exhausted"}},
  };
  // One sink takes the whole run, since a new one for each event would lose the completed count.
  for (const auto& e : run) orch_emit_plan_event(s, e);
  // kind, status, message, completed, total; task and agent below.
  const std::vector<std::tuple<std::string, std::string, std::string, int, int>> want = {
      {"started", "running", "Reprise du plan", 0, 4},
      {"skipped", "green", "preuve verte toujours valable", 1, 3},
      {"routed", "running", "codex → fable · quota bas", 1, 3},
      {"task_started", "running", "fable · tentative 2", 1, 3},
      {"pilot_started", "running", "Boucle démarrée", 1, 3},
      {"dispatch", "running", "Objectif envoyé", 1, 3},
      {"dispatch", "running", "Correction envoyée", 1, 3},
      {"gate", "red", "Gate rouge · test -f ok · code 2", 1, 3},
      {"gate", "red", "Gate rouge · test -f ok · code inconnu", 1, 3},
      {"gate", "red", "Gate rouge · test -f ok · code -1", 1, 3},
      {"gate", "green", "Gate expiré · test -f ok", 1, 3},
      {"gate", "green", "Gate vert · test -f ok · code 0", 1, 3},
      {"timeout", "blocked", "Attente expirée", 1, 3},
      {"pilot_stopped", "running", "Boucle terminée", 1, 3},
      {"failover", "running", "Relève après tentative 1 · fable (max_turns) → codex", 1, 3},
      {"task_finished", "blocked", "gate rouge", 1, 3},
      {"task_finished", "green", "tâche verte", 2, 3},
      {"task_finished", "blocked", "gate_error · DELIVERY-BASELINE: verifier un original intact", 2, 3},
      {"finished", "blocked", "Plan suspendu, reprise disponible", 7, 9},
  };
  // This has to stop the test on a mismatch, because the loop below indexes `events` by the
  // positions of `want`.
  ASSERT_EQ(events.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    const auto& [kind, status, message, done, total] = want[i];
    EXPECT_EQ(events[i]["runId"], "m42");
    EXPECT_EQ(events[i]["kind"], kind) << i;
    EXPECT_EQ(events[i]["status"], status) << i;
    EXPECT_EQ(events[i]["message"], message) << i;
    EXPECT_EQ(events[i]["completedTasks"], done) << i;
    EXPECT_EQ(events[i]["totalTasks"], total) << i;
  }
  // The full text also fixes the order of the keys, and shows that a plan-level event keeps
  // `taskId` and `agent` as null instead of leaving them out.
  EXPECT_EQ(events[0].dump(),
            R"({"runId":"m42","taskId":null,"agent":null,"kind":"started","status":"running",)"
            R"("message":"Reprise du plan","completedTasks":0,"totalTasks":4})");
  EXPECT_EQ(events[2]["agent"], "fable");
  // A failover names the agent that takes over, here codex, and not fable, which gave up.
  EXPECT_EQ(events[14]["agent"], "codex");
  EXPECT_EQ(events[15]["agent"], nullptr);
  EXPECT_EQ(events[15]["taskId"], "t2");

  // The journal holds one record per event, under the folder's name only.
  const auto journal = diag_read_events(home.path(), 200);
  // The limit of 200 is well above the 19 events sent, so a missing record cannot be explained by
  // the cut.
  ASSERT_EQ(journal.size(), run.size());
  for (const auto& record : journal) {
    EXPECT_EQ(record.component, "plan");
    EXPECT_EQ(record.project_id, "atelier");
  }
  std::vector<std::string> failed;
  for (const auto& record : journal) {
    if (record.code != "plan_task_failed") continue;
    failed.push_back(record.message);
    EXPECT_EQ(record.level, "error");
    EXPECT_EQ(record.state, "failed");
  }
  // Sorting frees the check from the order in which the journal returns its records. A space sorts
  // before an underscore, so "gate rouge" comes before "gate_error".
  std::sort(failed.begin(), failed.end());
  // The journal joins reason and detail with " : ", where the page message uses " · ". The green
  // t3 must not appear here.
  EXPECT_EQ(failed, (std::vector<std::string>{"gate rouge", "gate_error : DELIVERY-BASELINE: verifier un original intact"}));
}

// The plan's last word agrees with the settled build: resumable only when it
// waits for resources.
TEST_F(PlanSink, FinishedSaysWhetherTheBuildCanResume) {
  auto s = sink(false);
  // With `success` false the reason picks the message: turns, quota or a lost worker session leave
  // the plan resumable, a gate error or a boundary needs a person, and a cancelled plan has no
  // resume.
  const std::vector<std::pair<E::PlanFinished, std::string>> cases = {
      {{"m42", 2, 2, true, ""}, "Plan entièrement vert"},
      {{"m42", 0, 2, false, "gate_error"}, "Plan bloqué, intervention requise"},
      {{"m42", 0, 2, false, "max_turns"}, "Plan suspendu, reprise disponible"},
      {{"m42", 0, 2, false, "boundary"}, "Plan bloqué, intervention requise"},
      {{"m42", 0, 2, false, "quota_exhausted"}, "Plan suspendu, reprise disponible"},
      {{"m42", 1, 2, false, "session worker indisponible"}, "Plan suspendu, reprise disponible"},
      {{"m42", 1, 2, false, "cancelled"}, "Plan arrêté, aucune reprise"},
  };
  for (const auto& [event, message] : cases) {
    // The single sink serves all cases, so the page events of the case before are dropped to keep
    // index 0 on the current one.
    events.clear();
    orch_emit_plan_event(s, {event});
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["message"], message) << event.reason;
  }
}

TEST_F(PlanSink, NewRunStartsAndAClosedWindowStopsNothing) {
  auto s = sink(false);
  orch_emit_plan_event(s, {E::PlanStarted{"m42", 2, false}});
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["message"], "Plan démarré");
  // From here `events` receives nothing more; the fixture's destructor removes this throwing sink
  // as well.
  set_page_event_sink([](std::string_view, const Json&) { throw std::runtime_error("fenêtre fermée"); });
  orch_emit_plan_event(s, {E::TaskFinished{"t1", "vert", 1, 1, true}});
  // The exception stays inside the emit call, and the green task is still counted.
  EXPECT_EQ(s.plan_event_counter, 1u);
  // One record is for the start and one for the task whose page event threw.
  EXPECT_EQ(diag_read_events(home.path(), 200).size(), 2u);
}

}  // namespace
}  // namespace corvane
