// The recording of pilot events into a plan state, the stop of a run with
// its usage observation, and the quota guard: no pane, a temporary home.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "orchestrator/run.hpp"
#include "testing.hpp"
#include "usage_ledger/ledger.hpp"
#include "workplan/state.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using corvane::testing::TempDir;
using corvane::testing::write_text;
using Names = std::vector<std::string>;

// Tasks a, b and c hold the same index in the plan and in the state, so `recorder(1)` and
// `state_.tasks[1]` both mean task b. The home is a temporary folder, and the sink appends to
// `events_`, which lets a test check the stored state, the usage ledger and the emitted events
// after one call.
class PlanRecord : public ::testing::Test {
 protected:
  void SetUp() override {
    config_.run_id = "r1";
    config_.home = home_.path();
    for (const char* id : {"a", "b", "c"}) {
      WorkPlanTask t;
      t.id = id;
      t.agent = "codex";
      config_.plan.tasks.push_back(t);
      state_.tasks.push_back(plan_task_status_new(id));
    }
    // Only the first task gets a class, because the usage observation of a run takes its class
    // from the first task of the plan.
    config_.plan.tasks[0].task_class = "simple";
    state_.run_id = "r1";
    state_.project = "demo";
    state_.plan_digest = "fnv1a64:0123456789abcdef";
    state_.project_digest = "fnv1a64:0123456789abcdef";
    state_.started_at = 1700000000;
  }

  // The counts of turns and gate runs are read here as the bases of the attempt, so a test must
  // set them on the task before it asks for a recorder. The 0 is the gate count of the attempt,
  // and 30 is the turn limit in seconds.
  PlanGateRecorder recorder(std::size_t index) {
    return PlanGateRecorder{state_, index, 0, state_.tasks[index].turns, state_.tasks[index].gate_runs, 30,
                            std::nullopt, config_, sink_, state_.tasks[index].task_id};
  }

  static PilotLoopEvent gate(bool passed, std::uint32_t turn) {
    return PilotLoopEvent{PilotEvent::Gate{GateRun{"./gate.sh", "", passed ? 0 : 3, passed, false}, turn}};
  }

  // Success is derived from `task`: naming no task means a successful end, naming one means a
  // failed run.
  PlanRunOutcome stop(std::optional<std::string> task, std::optional<std::string> reason,
                      PlanStopCause cause = PlanStopCause::Failure) {
    return orch_stop_plan(config_, state_, home_.path() / "pilot/plans/r1.state", !task, task, reason, cause, sink_);
  }

  fs::path state_file() const { return home_.path() / "pilot/plans/r1.state"; }

  TempDir home_;
  PlanRunConfig config_;
  PlanState state_;
  std::vector<OrchestratorEvent> events_;
  OrchestratorEventSink sink_ = [this](OrchestratorEvent e) { events_.push_back(std::move(e)); };
};

// One recorder takes the whole sequence, so the order of the steps matters: a row's counters build
// on the rows before it.
TEST_F(PlanRecord, EventsMoveCountersPhaseAndReason) {
  // Counts left by earlier attempts. The first gate gives 3 + 1 = 4 runs while turn 0 keeps the
  // turns at 2, and the prompt of turn 1 gives 2 + 1 = 3 turns.
  state_.tasks[1].gate_runs = 3;
  state_.tasks[1].turns = 2;
  auto r = recorder(1);
  struct Step {
    PilotLoopEvent event;
    std::string phase, reason;
    std::uint32_t turns, gate_runs;
  };
  const Step steps[] = {
      {PilotLoopEvent{PilotEvent::Started{"r1-b-a1"}}, "preflight", "pilot_started", 2, 3},
      {gate(false, 0), "gate_red", "gate_checkpoint_red", 2, 4},
      {PilotLoopEvent{PilotEvent::PromptSent{1}}, "agent_working", "prompt_sent", 3, 4},
      {PilotLoopEvent{PilotEvent::AgentTimeout{1}}, "agent_timeout", "agent_timeout", 3, 4},
      {PilotLoopEvent{PilotEvent::InterruptRequested{1}}, "interrupting", "agent_interrupt_requested", 3, 4},
      {PilotLoopEvent{PilotEvent::AgentQuiesced{1}}, "quiesced", "agent_quiesced", 3, 4},
      {PilotLoopEvent{PilotEvent::AgentSettled{1}}, "agent_settled", "agent_settled", 3, 4},
      {gate(true, 0), "gate_green", "gate_checkpoint_green", 3, 5},  // a lower turn lowers nothing
      {PilotLoopEvent{PilotEvent::Stopped{pilot_stop(PilotStopKind::Green)}}, "pilot_stopped", "green", 3, 5},
  };
  for (const auto& step : steps) {
    orch_on_gate_event(r, step.event);
    const auto& t = state_.tasks[1];
    EXPECT_EQ(t.phase, step.phase);
    EXPECT_EQ(t.reason, step.reason);
    EXPECT_EQ(t.turns, step.turns) << step.phase;
    EXPECT_EQ(t.gate_runs, step.gate_runs) << step.phase;
    // Reloading from disk inside the loop shows that the state is stored at each event and not
    // just at the end.
    EXPECT_EQ(plan_state_load(state_file())->tasks[1], t) << "saved after " << step.phase;
  }
  // The prompt step set the deadline, and none of the later events clears it.
  EXPECT_TRUE(state_.tasks[1].deadline_at);
  EXPECT_FALSE(r.checkpoint_error);
  ASSERT_EQ(events_.size(), std::size(steps));
  for (const auto& e : events_) EXPECT_EQ(std::get<OrchestratorEvent::Pilot>(e.kind).task_id, "b");
}

TEST_F(PlanRecord, AFailedSaveKeepsTheFirstErrorAndStopsSaving) {
  write_text(state_file() / "occupied", "x");  // a folder where the state goes
  auto r = recorder(0);
  orch_on_gate_event(r, PilotLoopEvent{PilotEvent::Started{"x"}});
  ASSERT_TRUE(r.checkpoint_error);
  const std::string first = *r.checkpoint_error;
  // With the folder gone a new save could succeed, so the absence of the file below shows that the
  // recorder did not try again after its first error.
  fs::remove_all(state_file());
  orch_on_gate_event(r, gate(false, 0));
  orch_on_gate_event(r, PilotLoopEvent{PilotEvent::PromptSent{1}});
  EXPECT_EQ(*r.checkpoint_error, first);
  EXPECT_FALSE(fs::exists(state_file()));
  // The lost checkpoint blocks neither the update in memory nor the events: the state follows the
  // last prompt and all three events reach the sink.
  EXPECT_EQ(state_.tasks[0].phase, "agent_working");
  EXPECT_EQ(events_.size(), 3u);
}

// A stored reason wins over the stop text, an empty one is filled with the text reduced to a
// token, and the phase goes by the cause first and the wording second.
TEST_F(PlanRecord, StopMarksTheTaskByItsCause) {
  struct Case {
    const char* name;
    std::string stored_reason;
    std::string stop_reason;
    PlanStopCause cause;
    std::string reason, phase, usage_status;
  };
  // The total time row needs the raw text: "durée totale" is found there, but not in the stored
  // token "duretotaleduplandpasse". In the fifth row the stored "agent_timeout" gives the timeout
  // phase, and in the last one a text that speaks of a stop stays "failed" because the cause is
  // Failure.
  const Case cases[] = {
      {"recorded reason kept", "max_turns", "max_turns", PlanStopCause::Failure, "max_turns", "failed", "failed"},
      {"stop request", "", "arrêt demandé", PlanStopCause::Cancelled, "arrtdemand", "cancelled", "cancelled"},
      {"pilot cancelled", "cancelled", "cancelled", PlanStopCause::Cancelled, "cancelled", "cancelled", "cancelled"},
      {"total time", "", "durée totale du plan dépassée", PlanStopCause::Failure, "duretotaleduplandpasse", "timeout",
       "failed"},
      {"writer not stopped is a failure", "agent_timeout",
       "reprise bloquée : arrêt du précédent écrivain non confirmé : cible du précédent écrivain introuvable",
       PlanStopCause::Failure, "agent_timeout", "timeout", "failed"},
      {"refusal mentioning a cancel", "", "arrêt du précédent écrivain non confirmé", PlanStopCause::Failure,
       "arrtduprcdentcrivainnonconfirm", "failed", "failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new home for each case keeps the last ledger entry read below from being the one of an
    // earlier case.
    TempDir home;
    config_.home = home.path();
    state_.tasks[1].status = PlanTaskState::Running;
    state_.tasks[1].reason = c.stored_reason;
    // A deadline is set so that its removal by the stop can be seen.
    state_.tasks[1].deadline_at = 5;
    const auto outcome = orch_stop_plan(config_, state_, "f", false, "b", c.stop_reason, c.cause, sink_);
    EXPECT_EQ(outcome.reason, c.stop_reason);
    EXPECT_EQ(outcome.failed_task, "b");
    EXPECT_EQ(state_.tasks[1].status, PlanTaskState::Failed);
    EXPECT_EQ(state_.tasks[1].reason, c.reason);
    EXPECT_EQ(state_.tasks[1].phase, c.phase);
    EXPECT_FALSE(state_.tasks[1].deadline_at);
    EXPECT_TRUE(state_.tasks[1].finished_at);
    EXPECT_EQ(usage_read_tail(home.path(), 1).at(0).terminal_status, c.usage_status);
  }
}

// The stop names a task that already succeeded, so the run ends as failed while that task must
// stay equal to its copy taken before.
TEST_F(PlanRecord, StopLeavesASucceededTaskAndSumsTheRun) {
  state_.tasks[0].status = PlanTaskState::Succeeded;
  state_.tasks[0].agent = "grok";
  state_.tasks[0].attempts = 3;
  state_.tasks[0].turns = 4;
  state_.tasks[0].gate_runs = 6;
  state_.tasks[0].agents_tried = {"codex", "grok", "grok"};
  state_.tasks[0].reason = "green";
  state_.tasks[2].agent = "fable";
  state_.tasks[2].attempts = 1;
  state_.tasks[2].turns = 1;
  state_.tasks[2].gate_runs = 2;
  const PlanTaskStatus before = state_.tasks[0];
  // A resumed run counts no human intervention; a first run would count 1.
  config_.resume = true;

  const auto outcome = stop(std::string("a"), std::string("refus de routage"));
  EXPECT_EQ(state_.tasks[0], before);
  EXPECT_EQ(outcome.completed_tasks, 1u);
  EXPECT_EQ(outcome.total_tasks, 3u);
  const auto o = usage_read_tail(home_.path(), 1).at(0);
  EXPECT_EQ(o.agents, (Names{"codex", "fable", "grok"}));  // b falls back to its declared agent
  EXPECT_EQ(o.task_class, "simple");
  // Turns are 4 + 0 + 1 and gate runs 6 + 0 + 2. Retries are attempts less one, so 2 for a and 0
  // for c. Failovers are the agents tried less one, so 3 - 1 = 2 for a, although grok is listed
  // twice.
  EXPECT_EQ(o.turns_total, 5u);
  EXPECT_EQ(o.gate_runs, 8u);
  EXPECT_EQ(o.retries, 2u);
  EXPECT_EQ(o.failovers, 2u);
  EXPECT_EQ(o.human_interventions, 0u);
  EXPECT_EQ(o.intent, "workplan");
  EXPECT_FALSE(o.gate_success);
  EXPECT_FALSE(plan_state_load(state_file())->completed);
}

// With no task to name an agent or a class, both fall back to "unknown" in the ledger, and the run
// still counts as succeeded.
TEST_F(PlanRecord, EmptyPlanSucceedsWithNoTask) {
  config_.plan.tasks.clear();
  state_.tasks.clear();
  const auto outcome = stop(std::nullopt, std::nullopt);
  EXPECT_TRUE(outcome.success);
  EXPECT_FALSE(outcome.reason);
  const auto& finished = std::get<OrchestratorEvent::PlanFinished>(events_.at(0).kind);
  EXPECT_EQ(finished.total_tasks, 0u);
  EXPECT_TRUE(finished.success);
  const auto o = usage_read_tail(home_.path(), 1).at(0);
  EXPECT_EQ(o.task_class, "unknown");
  EXPECT_EQ(o.agents, Names{"unknown"});
  EXPECT_EQ(o.terminal_status, "succeeded");
  EXPECT_TRUE(plan_state_load(state_file())->completed);
}

// The cases change one shared config and task step by step, so each one depends on the profiles
// and the routing left by the one before.
TEST_F(PlanRecord, QuotaGuard) {
  auto profile = [](std::string agent, QuotaState quota) {
    ExecutionProfile p;
    p.agent_id = agent;
    p.provider_id = "openai";
    p.client_id = agent;
    p.model_id = "m1";
    p.effort = EffortLevel::High;
    p.quota_state = quota;
    p.source = "client_ui";
    return p;
  };
  WorkPlanTask task;
  task.id = "a";
  task.agent = "codex";
  task.routing = "budget";
  task.fallback_agents = {"grok"};
  config_.policy = execution_policy_default();
  // A model known only from the policy: taking it needs the user.
  config_.policy.profiles = {{"codex", "openai", "codex", "m2", std::nullopt, EffortLevel::High, 1}};

  config_.profiles = {{"codex", profile("codex", QuotaState::Healthy)}};
  EXPECT_FALSE(orch_quota_guard(config_, task)) << "quota not under pressure";
  config_.profiles = {{"codex", profile("codex", QuotaState::Critical)}, {"grok", profile("grok", QuotaState::Healthy)}};
  EXPECT_FALSE(orch_quota_guard(config_, task)) << "budget fallback takes over";
  // An exhausted fallback no longer lifts the guard, so the profile planner decides, and the
  // policy's model m2 is what it can offer.
  config_.profiles["grok"] = profile("grok", QuotaState::Exhausted);
  auto held = orch_quota_guard(config_, task);
  ASSERT_TRUE(held);
  EXPECT_EQ(held->action, ProfileTransitionAction::SwitchModel);
  EXPECT_TRUE(held->requires_confirmation);
  // Under fixed routing the guard does not look at the fallbacks at all, so it still holds with
  // grok's profile removed.
  task.routing = "fixed";
  config_.profiles.erase("grok");
  EXPECT_TRUE(orch_quota_guard(config_, task)) << "fixed routing";
  // A live profile of the same client runs without the user.
  auto live = profile("codex", QuotaState::Healthy);
  // The guard hands over all observed profiles whatever their key, so this one counts as a
  // candidate although its key "codex-live" is no agent of the task.
  live.model_id = "m3";
  config_.profiles["codex-live"] = live;
  EXPECT_FALSE(orch_quota_guard(config_, task));
}

}  // namespace
}  // namespace corvane
