// Plan runs end to end: a private tmux server, client doubles in panes that
// edit the project when prompted, a committed Git project with its gates, a
// temporary state home. Events are recorded as short words.
#include "orchestrator/run.hpp"

#include <gtest/gtest.h>

#include <thread>

#include <fmt/format.h>

#include "autonomy/operations.hpp"
#include "diagnostics/journal.hpp"
#include "interactive_testing.hpp"
#include "pilot/receipts/receipts.hpp"
#include "platform/clock.hpp"
#include "platform/process.hpp"
#include "testing.hpp"
#include "usage_ledger/ledger.hpp"
#include "workplan/test_config.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using corvane::testing::PrivateTmux;
using corvane::testing::TempDir;
using corvane::testing::write_text;
using Names = std::vector<std::string>;

// A client screen that may build: the composer and "full-auto".
constexpr const char* kBuildScreen = "screen ready\n{transcript}\n\u203a {input}\n  full-auto \u00b7 ? for shortcuts\nend\n";
// Edits what the prompt asks for: src/b.txt, else src/value.txt.
constexpr const char* kWorker =
    "set busy_ms 300\n"
    "run busy case \"$CORVANE_DOUBLE_PROMPT\" in *b.txt*) printf 'b\\n' > src/b.txt ;; "
    "*) printf '42\\n' > src/value.txt ;; esac\n";

// Turns an event into a short text so that a whole run can be compared with one list. The visitor
// has one overload for each kind and no catch-all, so a new kind without its own overload stops
// the build here instead of slipping through.
std::string word(const OrchestratorEvent& event) {
  struct V {
    std::string operator()(const OrchestratorEvent::PlanStarted& e) const {
      return fmt::format("plan_started:{}{}", e.total_tasks, e.resumed ? ":resume" : "");
    }
    std::string operator()(const OrchestratorEvent::TaskSkipped& e) const { return "skipped:" + e.task_id; }
    std::string operator()(const OrchestratorEvent::TaskStarted& e) const {
      return fmt::format("started:{}:{}:{}", e.task_id, e.agent, e.attempt);
    }
    std::string operator()(const OrchestratorEvent::TaskRouted& e) const {
      return fmt::format("routed:{}:{}->{}", e.task_id, e.declared_agent, e.agent);
    }
    std::string operator()(const OrchestratorEvent::Failover& e) const {
      return fmt::format("failover:{}:{}->{}:{}:{}", e.task_id, e.from_agent, e.to_agent, e.reason, e.attempt);
    }
    // The inner pilot event is left out, so the pilot events of one task give equal words.
    // folded() relies on that to merge them.
    std::string operator()(const OrchestratorEvent::Pilot& e) const { return "pilot:" + e.task_id; }
    std::string operator()(const OrchestratorEvent::TaskFinished& e) const {
      // Turns and gate runs are added only for a red task: one turn and two gate runs ending on
      // max_turns give "finished:a:max_turns:red:1:2", while a green task gives just
      // "finished:a:green:green".
      return fmt::format("finished:{}:{}:{}{}", e.task_id, e.reason, e.success ? "green" : "red",
                         e.success ? "" : fmt::format(":{}:{}", e.turns, e.gate_runs));
    }
    std::string operator()(const OrchestratorEvent::PlanFinished& e) const {
      return fmt::format("plan_finished:{}/{}:{}", e.completed_tasks, e.total_tasks, e.success);
    }
  };
  return std::visit(V{}, event.kind);
}

// The words with the pilot events of one attempt folded into one.
Names folded(const Names& words) {
  Names out;
  for (const auto& w : words) {
    // Only neighbours are merged. "pilot:a", "pilot:a", "finished:..." keeps one "pilot:a", but a
    // second attempt's pilot events come after other words and keep an entry of their own, so the
    // attempts stay countable.
    if (w.starts_with("pilot:") && !out.empty() && out.back() == w) continue;
    out.push_back(w);
  }
  return out;
}

// GoogleTest builds a new fixture for each test, so the tmux server, state home, project and
// config are never shared between tests. Tests that loop over cases share them between the cases
// and must reset what a case leaves behind.
class PlanRun : public ::testing::Test {
 protected:
  void SetUp() override {
    project_ = tmux_.make_folder("demo");
    testing::write_gated_project(project_);
    // The shell strips the final newline in $(...), so the "b\n" written by the worker compares
    // equal to b. A missing file reads as empty, which prints the message and exits 4.
    write_text(project_ / "gate_b.sh", "#!/bin/sh\n[ \"$(cat src/b.txt 2>/dev/null)\" = b ] && exit 0\necho manque b\nexit 4\n");
    fs::permissions(project_ / "gate_b.sh", fs::perms::owner_exec, fs::perm_options::add);
    git("git add -A && git commit -qm gate_b");

    config_ = testing::plan_test_config(project_, home_.path(), "Mettre les valeurs");
    // Must equal the project_id that grant() puts in the consent.
    config_.project_id = "demo";
    config_.total_timeout = 120s;
    // The objectives steer the client double: kWorker writes src/b.txt when the prompt mentions
    // b.txt, and src/value.txt otherwise. Rewording them can make a task edit the wrong file and
    // leave its gate red.
    config_.plan.tasks = {task("a", "codex", "mettre 42 dans src/value.txt", {}),
                          task("b", "codex", "écrire b dans src/b.txt", {"a"})};
    config_.plan.tasks[1].gate = {"./gate_b.sh"};
  }

  static WorkPlanTask task(std::string id, std::string agent, std::string objective, Names deps) {
    WorkPlanTask t;
    t.id = std::move(id);
    t.role = "implementation";
    t.agent = std::move(agent);
    t.objective = std::move(objective);
    t.depends_on = std::move(deps);
    return t;
  }

  // Runs any shell script in the project folder, not just git; some tests use it to put value.txt
  // back to 0. A failed assertion returns from this helper only, so the calling test goes on with
  // the failure recorded.
  void git(const std::string& script) {
    Command c("sh");
    c.arg("-c").arg(script);
    c.cwd = project_;
    auto out = run_command_with_timeout(std::move(c), 30s);
    ASSERT_TRUE(out && out->exit_code == 0) << script;
  }

  // The double `client` serving `agent` in a pane of the project.
  void serve(const std::string& agent, const std::string& client, const std::string& script) {
    tmux_.script(client, std::string(kBuildScreen) + script);
    const std::string pane = tmux_.start_client("w-" + client, client, project_, {"-x"});
    // The client must have drawn its screen before a run looks at the pane, so wait for text from
    // the last line of kBuildScreen.
    tmux_.wait_for(pane, "full-auto");
    config_.targets[agent] = pane;
  }

  // Runs the plan with the current config_ and leaves only this run's words in words_. The hook
  // `also` is called inside the sink, on the run's own thread, after the word is recorded; what it
  // does to files is therefore in place before the run takes its next step. The tests use this to
  // create a stop file or block a save at an exact point.
  PlanRunOutcome run(std::function<void(const OrchestratorEvent&)> also = {}) {
    words_.clear();
    return orch_run_plan(config_, [&](OrchestratorEvent e) {
      words_.push_back(word(e));
      if (also) also(e);
    });
  }

  // Reads the state from home_. Tests that point config_.home elsewhere have to load their state
  // themselves. On a failed load the test is marked failed and an empty state is returned; the
  // error text is evaluated only in that case.
  PlanState state() const {
    auto loaded = plan_state_load(home_.path() / "pilot/plans/r1.state");
    EXPECT_TRUE(loaded) << loaded.error();
    return loaded ? *loaded : PlanState{};
  }

  // The log of a double keeps growing over several runs, so compare a count taken before a run
  // with one taken after it.
  std::size_t submits(const std::string& client) const {
    std::size_t n = 0;
    for (const auto& line : tmux_.log(client)) n += line.value("event", "") == "submit";
    return n;
  }

  std::size_t journalled(std::string_view code) const {
    std::size_t n = 0;
    for (const auto& e : diag_read_events(home_.path(), 200)) n += e.code == code;
    return n;
  }

  // Stores a one-hour consent for project demo. It carries the hash of config_.policy as it is at
  // this moment, so a test that changes the policy has to do so before calling this.
  void grant(bool failover, const fs::path& home) {
    AutonomyGrantRequest r;
    r.project_id = "demo";
    r.policy_sha256 = *execution_policy_sha256(config_.policy);
    r.allowed_agents = {"codex", "grok"};
    r.now = unix_now_secs();
    r.duration_secs = 3600;
    r.max_retries = 8;
    r.max_transitions = 16;
    r.permissions.auto_agent_failover = failover;
    r.permissions.auto_mode_switch = true;
    auto g = autonomy_create_grant(r);
    ASSERT_TRUE(g) << g.error();
    ASSERT_TRUE(autonomy_store_grant(home, *g));
  }

  // Puts a folder where the state file is, so saves fail as they would for
  // root too; or takes it away again.
  void block_state(bool on) {
    const fs::path path = home_.path() / "pilot/plans/r1.state";
    std::error_code ec;
    // Removes a saved state as well as the blocking folder, so blocking also discards the last
    // good state. A path that does not exist is not an error.
    fs::remove_all(path, ec);
    // Writing a file below the state path makes that path a non-empty folder, which can be neither
    // opened for writing nor replaced by renaming a file over it.
    if (on) write_text(path / "occupied", "x");
  }

  PrivateTmux tmux_;
  TempDir home_;
  fs::path project_;
  PlanRunConfig config_;
  Names words_;
};

TEST_F(PlanRun, TwoTasksGoGreenAndAResumeProvesThemAgain) {
  serve("codex", "codex", kWorker);
  const auto outcome = run();
  ASSERT_TRUE(outcome.success) << outcome.reason.value_or("");
  EXPECT_EQ(outcome.completed_tasks, 2u);
  EXPECT_EQ(outcome.state_file, home_.path() / "pilot/plans/r1.state");
  EXPECT_EQ(folded(words_), (Names{"plan_started:2", "started:a:codex:1", "pilot:a", "finished:a:green:green",
                                   "started:b:codex:1", "pilot:b", "finished:b:green:green", "plan_finished:2/2:true"}));

  const PlanState saved = state();
  EXPECT_TRUE(saved.completed);
  for (const auto& t : saved.tasks) {
    EXPECT_EQ(t.status, PlanTaskState::Succeeded) << t.task_id;
    EXPECT_EQ(t.phase, "succeeded");
    EXPECT_EQ(t.agents_tried, Names{"codex"});
  }
  const auto receipts = pilot_list_receipts(home_.path(), 10);
  ASSERT_EQ(receipts.size(), 2u);
  for (const auto& r : receipts) EXPECT_TRUE(r.success) << r.run_id;
  const auto usage = usage_read_tail(home_.path(), 10);
  ASSERT_EQ(usage.size(), 1u);
  EXPECT_EQ(usage[0].intent, "workplan");
  EXPECT_EQ(usage[0].terminal_status, "succeeded");
  EXPECT_EQ(usage[0].agents, Names{"codex"});
  EXPECT_EQ(usage[0].human_interventions, 1u);

  // The resume must prove both tasks by their gates alone, so the number of prompts may not move.
  // The words are compared unfolded below for the same reason: one pilot event would break the
  // match.
  const std::size_t prompts = submits("codex");
  config_.resume = true;
  const auto resumed = run();
  EXPECT_TRUE(resumed.success) << resumed.reason.value_or("");
  EXPECT_EQ(words_, (Names{"plan_started:2:resume", "skipped:a", "skipped:b", "plan_finished:2/2:true"}));
  EXPECT_EQ(submits("codex"), prompts);
  // Each run appends its own observation, even one that skipped all its tasks.
  EXPECT_EQ(usage_read_tail(home_.path(), 10).size(), 2u);
}

// A gate that cannot run stops the task on its reason; the event and the
// outcome carry the gate's own text, the state keeps the reason alone.
TEST_F(PlanRun, AGateThatCannotRunStopsWithItsOwnText) {
  serve("codex", "codex", kWorker);
  config_.plan.tasks = {task("a", "codex", "mettre 42 dans src/value.txt", {})};
  config_.plan.tasks[0].gate = {"corvane-delivery " + std::string(64, 'a')};
  const std::string why = "DELIVERY-GATE: évaluation des livraisons indisponible dans ce processus";
  std::vector<OrchestratorEvent::TaskFinished> finished;
  // A value no run reports, so the comparison below also fails if no plan finished event arrives.
  std::string plan_reason = "?";
  const auto outcome = run([&](const OrchestratorEvent& e) {
    if (const auto* f = std::get_if<OrchestratorEvent::TaskFinished>(&e.kind)) finished.push_back(*f);
    if (const auto* p = std::get_if<OrchestratorEvent::PlanFinished>(&e.kind)) plan_reason = p->reason;
  });
  EXPECT_FALSE(outcome.success);
  EXPECT_EQ(outcome.reason, "gate_error : " + why);
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_EQ(finished[0].reason, "gate_error");
  EXPECT_EQ(finished[0].detail, why);
  EXPECT_EQ(plan_reason, "gate_error");
  EXPECT_EQ(state().tasks[0].reason, "gate_error");
}

TEST_F(PlanRun, FailoverAfterMaxTurnsNeedsTheUsersConsent) {
  config_.plan.tasks.resize(1);
  config_.plan.tasks[0].agent = "grok";
  config_.plan.tasks[0].fallback_agents = {"codex"};
  // One turn is all grok gets. Its double answers without editing, so the gate is red before the
  // prompt and again after it, which gives the "red:1:2" expected below.
  config_.plan.tasks[0].max_turns = 1;
  serve("grok", "grok", "set busy_ms 200\n");  // answers, changes nothing
  serve("codex", "codex", kWorker);

  struct Case {
    const char* name;
    std::optional<bool> failover_switch;  // no grant at all when absent
  };
  for (const Case c : {Case{"granted", true}, Case{"no grant", std::nullopt}}) {
    SCOPED_TRACE(c.name);
    // A new home for each case keeps the grant, state and journal of the first case out of the
    // second, which has to find no consent at all.
    TempDir home;
    config_.home = home.path();
    if (c.failover_switch) grant(*c.failover_switch, home.path());
    // The granted case leaves 42 in the file. Without this reset the gate would already be green
    // and the second case would never reach the failover.
    git("printf '0\\n' > src/value.txt");
    const std::size_t before = submits("codex");
    const auto outcome = orch_run_plan(config_, [&](OrchestratorEvent e) {
      words_.push_back(word(e));
    });
    const Names got = folded(words_);
    words_.clear();
    auto saved = plan_state_load(home.path() / "pilot/plans/r1.state");
    ASSERT_TRUE(saved);
    // Holds in both cases: codex is listed as tried as soon as it is chosen, even when the missing
    // consent then keeps it from being prompted.
    EXPECT_EQ(saved->tasks[0].agents_tried, (Names{"grok", "codex"}));
    if (c.failover_switch) {
      EXPECT_TRUE(outcome.success) << outcome.reason.value_or("");
      // The failover carries the number of the attempt that failed, 1, and the start that follows
      // carries 2.
      EXPECT_EQ(got, (Names{"plan_started:1", "started:a:grok:1", "pilot:a", "finished:a:max_turns:red:1:2",
                            "failover:a:grok->codex:max_turns:1", "routed:a:grok->codex", "started:a:codex:2",
                            "pilot:a", "finished:a:green:green", "plan_finished:1/1:true"}));
      EXPECT_GT(submits("codex"), before);
    } else {
      EXPECT_FALSE(outcome.success);
      EXPECT_EQ(outcome.reason, "consentement autonome introuvable");
      EXPECT_EQ(outcome.failed_task, "a");
      // Without consent the run ends between "routed" and "started": the move to codex is
      // announced, but no second attempt begins and codex receives no prompt.
      EXPECT_EQ(got, (Names{"plan_started:1", "started:a:grok:1", "pilot:a", "finished:a:max_turns:red:1:2",
                            "failover:a:grok->codex:max_turns:1", "routed:a:grok->codex", "plan_finished:0/1:false"}));
      EXPECT_EQ(submits("codex"), before);
      std::size_t skipped = 0;
      for (const auto& e : diag_read_events(home.path(), 200)) skipped += e.code == "autonomy_transition_skipped";
      EXPECT_EQ(skipped, 1u);
      EXPECT_EQ(saved->tasks[0].phase, "failed");
      EXPECT_EQ(usage_read_tail(home.path(), 5).at(0).terminal_status, "failed");
    }
  }
}

// No client is served here: the stop file is seen before any agent is needed, so no task is
// started and the words hold only the start and end of the plan.
TEST_F(PlanRun, StopFileBeforeTheFirstTaskCancelsTheRun) {
  const fs::path stop = home_.path() / "pilot/plans/r1.stop";
  write_text(stop, "");
  const auto outcome = run();
  EXPECT_FALSE(outcome.success);
  EXPECT_EQ(outcome.failed_task, "a");
  EXPECT_EQ(outcome.reason, "arrêt demandé");
  EXPECT_EQ(words_, (Names{"plan_started:2", "plan_finished:0/2:false"}));
  const PlanState saved = state();
  EXPECT_EQ(saved.tasks[0].status, PlanTaskState::Failed);
  // The stored reason loses the space and the accented letters: "arrêt demandé" becomes
  // "arrtdemand". The outcome keeps the full text.
  EXPECT_EQ(saved.tasks[0].reason, "arrtdemand");
  // The status of a cancelled task is Failed like that of any other stopped task; the phase is
  // what tells the two apart.
  EXPECT_EQ(saved.tasks[0].phase, "cancelled");
  EXPECT_FALSE(saved.completed);
  EXPECT_EQ(usage_read_tail(home_.path(), 5).at(0).terminal_status, "cancelled");
  // The run leaves the stop file in place, so it has to be removed before a later run of the same
  // plan can work.
  EXPECT_TRUE(fs::exists(stop));
}

TEST_F(PlanRun, StopFileDuringAnAttemptCancelsIt) {
  config_.plan.tasks.resize(1);
  // Ten minutes of work against a total timeout of 120 s: the client cannot finish by itself, so a
  // quick "cancelled" can only come from the stop file.
  serve("codex", "codex", "set busy_ms 600000\n");  // works until stopped
  const fs::path stop = home_.path() / "pilot/plans/r1.stop";
  const auto outcome = run([&](const OrchestratorEvent& e) {
    if (auto* p = std::get_if<OrchestratorEvent::Pilot>(&e.kind);
        p && std::holds_alternative<PilotEvent::PromptSent>(p->event.kind)) {
      // Written once the prompt is sent, so the stop arrives during the attempt and not before it,
      // as in the previous test.
      write_text(stop, "");
    }
  });
  EXPECT_EQ(outcome.reason, "cancelled");
  // The word before the last is the finished event. Only its first 21 characters,
  // "finished:a:cancelled:", are compared, because the counters behind them depend on when the
  // stop was noticed.
  EXPECT_EQ(folded(words_).at(folded(words_).size() - 2).substr(0, 21), "finished:a:cancelled:");
  const PlanState saved = state();
  EXPECT_EQ(saved.tasks[0].reason, "cancelled");
  EXPECT_EQ(saved.tasks[0].phase, "cancelled");
  EXPECT_EQ(usage_read_tail(home_.path(), 5).at(0).terminal_status, "cancelled");
}

TEST_F(PlanRun, RefusedStartsEmitNothing) {
  // The space makes the id invalid. The refused run reports a fixed state path instead of one
  // built from the id, and since it never started it emits no event and appends no usage.
  config_.run_id = "r 1";
  auto outcome = run();
  EXPECT_EQ(outcome.state_file, home_.path() / "plans/invalid.state");
  EXPECT_EQ(outcome.reason, "identifiant de plan invalide");
  EXPECT_EQ(outcome.total_tasks, 2u);
  EXPECT_TRUE(words_.empty());
  EXPECT_TRUE(usage_read_tail(home_.path(), 5).empty());
}

TEST_F(PlanRun, FailedCheckpointStillForwardsEveryEvent) {
  config_.plan.tasks.resize(1);
  serve("codex", "codex", kWorker);
  std::size_t pilot_events = 0;
  const auto outcome = run([&](const OrchestratorEvent& e) {
    // Saves fail from the start of the task until the pilot reports its stop. Unblocking at that
    // point lets the final save succeed, so the state can be read back below.
    if (std::holds_alternative<OrchestratorEvent::TaskStarted>(e.kind)) block_state(true);
    if (auto* p = std::get_if<OrchestratorEvent::Pilot>(&e.kind)) {
      ++pilot_events;
      if (std::holds_alternative<PilotEvent::Stopped>(p->event.kind)) block_state(false);
    }
  });
  EXPECT_FALSE(outcome.success);
  ASSERT_TRUE(outcome.reason);
  // Only the fixed start is compared; the rest is the error of the failed save. The stored reason
  // is the short code checked below.
  EXPECT_TRUE(outcome.reason->starts_with("checkpoint de gate non persiste : ")) << *outcome.reason;
  EXPECT_GE(pilot_events, 5u);  // started, gate, prompt, settled, gate, stopped
  const PlanState saved = state();
  EXPECT_EQ(saved.tasks[0].reason, "checkpoint_persistence_error");
  EXPECT_EQ(words_.back(), "plan_finished:0/1:false");
}

// The state is blocked once the task is green, so only the end of the run can fail. The plan then
// counts 1/1 tasks yet is not a success, and no task is named as failed because none is to blame.
TEST_F(PlanRun, FailedFinalSaveTurnsSuccessIntoFailure) {
  config_.plan.tasks.resize(1);
  serve("codex", "codex", kWorker);
  const auto outcome = run([&](const OrchestratorEvent& e) {
    if (std::holds_alternative<OrchestratorEvent::TaskFinished>(e.kind)) block_state(true);
  });
  EXPECT_FALSE(outcome.success);
  EXPECT_FALSE(outcome.failed_task);
  ASSERT_TRUE(outcome.reason);
  EXPECT_TRUE(outcome.reason->starts_with("état final non persisté : ")) << *outcome.reason;
  EXPECT_EQ(words_.back(), "plan_finished:1/1:false");
  const auto usage = usage_read_tail(home_.path(), 5);
  ASSERT_EQ(usage.size(), 1u);
  EXPECT_EQ(usage[0].terminal_status, "failed");
}

TEST_F(PlanRun, ClientAttentionStopsThenAHealedProfileIsObservedOnResume) {
  config_.plan.tasks.resize(1);
  config_.plan.tasks[0].routing = "fixed";
  ExecutionProfile codex;
  codex.agent_id = "codex";
  codex.provider_id = "openai";
  codex.client_id = "codex";
  codex.model_id = "gpt-5.1-codex";
  codex.effort = EffortLevel::High;
  // Critical quota on the only profile, with the other model known just from the policy, is what
  // makes the guard ask for the user. No pane is served yet: the run has to stop before it needs
  // one.
  codex.quota_state = QuotaState::Critical;
  codex.source = std::string(kSourceClientUi);
  config_.profiles = {{"codex", codex}};
  // Another model known only from the policy: switching to it needs the user.
  ProfilePreference other{"codex", "openai", "codex", "gpt-5-mini", std::nullopt, EffortLevel::High, 1};
  config_.policy.profiles = {other};
  grant(true, home_.path());

  auto outcome = run();
  EXPECT_FALSE(outcome.success);
  EXPECT_EQ(outcome.reason, "client_attention_required");
  // There is no "started" word and both counters are 0, as the guard acts before the attempt. The
  // event's reason carries the wanted change, "switch_model", which the outcome and the state
  // leave out.
  EXPECT_EQ(words_, (Names{"plan_started:1", "finished:a:client_attention_required:switch_model:red:0:0",
                           "plan_finished:0/1:false"}));
  EXPECT_EQ(state().tasks[0].reason, "client_attention_required");
  EXPECT_EQ(journalled("mode_switch_observed"), 0u);

  serve("codex", "codex", kWorker);
  config_.profiles["codex"].quota_state = QuotaState::Healthy;
  config_.resume = true;
  outcome = run();
  EXPECT_TRUE(outcome.success) << outcome.reason.value_or("");
  EXPECT_EQ(journalled("mode_switch_observed"), 1u);
  // The healed profile costs one transition of the grant, matching the single journal entry above.
  EXPECT_EQ(autonomy_load_grant(home_.path(), "demo")->transitions_used, 1u);
}

TEST_F(PlanRun, ResumeOnADeadPaneTypesNothing) {
  config_.plan.tasks.resize(1);
  serve("codex", "codex", kWorker);
  ASSERT_TRUE(run().success);
  PlanState saved = state();
  // Rewrites the finished state as that of a timed-out task whose writer was never confirmed
  // stopped. The resume must then deal with the old writer before anything else.
  saved.tasks[0].status = PlanTaskState::Failed;
  saved.tasks[0].reason = "agent_timeout";
  saved.tasks[0].writer_quiesced = false;
  saved.completed = false;
  ASSERT_TRUE(plan_state_save(home_.path(), saved));

  const auto dead = tmux_.start("mort", project_, {"sh", "-c", "sleep 0.5"});
  // Has to be set before the half-second sleep ends; otherwise tmux removes the pane with its
  // command and there is no dead pane to find. The loop below waits up to 100 x 50 ms, or 5 s, for
  // the death.
  tmux_.tmux({"set-option", "-p", "-t", dead, "remain-on-exit", "on"});
  for (int i = 0; i < 100; ++i) {
    if (tmux_.tmux({"display-message", "-p", "-t", dead, "#{pane_dead}"}).stdout_bytes == "1\n") break;
    std::this_thread::sleep_for(50ms);
  }
  config_.targets["codex"] = dead;
  config_.resume = true;
  // Counts every line of the log, not just submits, so a single key reaching the client would
  // show.
  const std::size_t keys = tmux_.log("codex").size();
  const auto outcome = run();
  EXPECT_EQ(outcome.reason,
            "reprise bloquée : arrêt du précédent écrivain non confirmé : le panneau tmux cible est mort");
  EXPECT_EQ(tmux_.log("codex").size(), keys);
  EXPECT_EQ(words_, (Names{"plan_started:1:resume", "plan_finished:0/1:false"}));
  EXPECT_EQ(state().tasks[0].phase, "timeout");  // the stored reason names the timeout
}

// A stored state whose task `a` was interrupted while `agent` wrote.
void interrupted(PlanRun& t, const PlanRunConfig& config, const std::string& reason, const std::string& vendor) {
  // A run stopped at once by the stop file writes a state that fits the plan without touching a
  // client. The fields of task a are then overwritten as if codex had been cut off in its first
  // attempt.
  const fs::path stop = config.home / "pilot/plans/r1.stop";
  write_text(stop, "");
  (void)orch_run_plan(config, {});
  // Left in place, the file would cancel the resume that the caller is about to test.
  fs::remove(stop);
  auto saved = plan_state_load(config.home / "pilot/plans/r1.state");
  ASSERT_TRUE(saved);
  auto& a = saved->tasks[0];
  a.reason = reason;
  a.agent = "codex";
  a.vendor = vendor;
  a.attempts = 1;
  a.agents_tried = {"codex"};
  ASSERT_TRUE(plan_state_save(config.home, *saved));
  (void)t;
}

TEST_F(PlanRun, ResumeClosesTheWorkerSessionThatWrote) {
  config_.plan.tasks.resize(1);
  serve("codex", "codex", kWorker);
  struct Case {
    const char* name;
    std::string vendor;
    bool session;
  };
  for (const Case& c : {Case{"session still open", "unknown:unknown:codex:unknown:default", true},
                        Case{"worker vendor, session gone", "openai:codex:codex:gpt-5:high", false}}) {
    SCOPED_TRACE(c.name);
    TempDir home;
    config_.home = home.path();
    // The previous case ended with resume set; interrupted() needs a new run to create its state
    // in the new home.
    config_.resume = false;
    git("printf '0\\n' > src/value.txt");
    interrupted(*this, config_, "interrupted", c.vendor);
    // The name matches the stored state: run r1, task a, attempt 1. The other case has no session
    // and relies on the worker vendor alone; both must journal exactly one quiesced writer.
    if (c.session) tmux_.start("cv-r1-a-a1", project_, {"sleep", "600"});
    config_.resume = true;
    const auto outcome = orch_run_plan(config_, {});
    EXPECT_TRUE(outcome.success) << outcome.reason.value_or("");
    // The "=" asks tmux for an exact name, so a session that merely begins the same way cannot
    // match. Exit code 1 means there is none.
    EXPECT_EQ(tmux_.tmux({"has-session", "-t", "=cv-r1-a-a1"}).exit_code, 1u);
    std::size_t quiesced = 0;
    for (const auto& e : diag_read_events(home.path(), 200)) quiesced += e.code == "plan_previous_writer_quiesced";
    EXPECT_EQ(quiesced, 1u);
  }
}

TEST_F(PlanRun, ResumeNeverInterruptsAPaneWithoutTheAgentsClient) {
  config_.plan.tasks.resize(1);
  interrupted(*this, config_, "agent_timeout", "unknown:unknown:codex:unknown:default");
  const auto other = tmux_.start("autre", project_, {"sleep", "600"});
  // If the run did interrupt the sleep, the pane would stay and report itself dead. The "0"
  // expected below thus proves that no interrupt reached it.
  tmux_.tmux({"set-option", "-p", "-t", other, "remain-on-exit", "on"});
  config_.targets["codex"] = other;
  config_.resume = true;
  const auto outcome = run();
  EXPECT_EQ(outcome.reason,
            "reprise bloquée : arrêt du précédent écrivain non confirmé : le panneau cible n'affiche pas le client de "
            "codex");
  EXPECT_EQ(tmux_.tmux({"display-message", "-p", "-t", other, "#{pane_dead}"}).stdout_bytes, "0\n");
  EXPECT_EQ(state().tasks[0].phase, "timeout");
  // A refused resume leaves the writer unconfirmed in the state.
  EXPECT_FALSE(state().tasks[0].writer_quiesced);
}

}  // namespace
}  // namespace corvane
