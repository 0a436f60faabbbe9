#include "operator_execution/cancel.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "diagnostics/journal.hpp"
#include "journey/queries.hpp"
#include "journey/transitions.hpp"
#include "operator/request_support_test.hpp"
#include "operator/transitions.hpp"
#include "operator_execution/store.hpp"
#include "operator_execution/test_support.hpp"
#include "platform/clock.hpp"
#include "platform/process.hpp"
#include "subscription/snapshot.hpp"
#include "testing.hpp"
#include "usage_ledger/ledger.hpp"
#include "workplan/state.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using testing::sample_execution;

// The outside executor as far as these tests need it: "wait" polls the
// execution's stop file and copies what it finds to <id>.seen; "succeed"
// ends the execution on its own, as a run that finished would.
constexpr const char* kFakeExecutor = R"PY(
import json, os, sys, time
home, eid, mode = sys.argv[1:4]
folder = os.path.join(home, "operator", "executions")
if mode == "succeed":
    path = os.path.join(folder, eid + ".execution")
    record = json.load(open(path))
    now = int(time.time())
    record.update(status="succeeded", stage="succeeded", reason=None, finished_at=now, updated_at=now)
    tmp = path + ".fake"
    with open(tmp, "w") as f:
        json.dump(record, f, indent=2)
    os.replace(tmp, path)
    sys.exit(0)
open(os.path.join(folder, eid + ".ready"), "w").close()
stop = os.path.join(folder, eid + ".stop")
for _ in range(6000):
    if os.path.exists(stop):
        with open(stop, "rb") as f:
            data = f.read()
        with open(os.path.join(folder, eid + ".seen"), "wb") as f:
            f.write(data)
        sys.exit(0)
    time.sleep(0.01)
sys.exit(3)
)PY";

struct OperatorExecutionCancelTest : ::testing::Test {
  testing::TempDir home;
  fs::path script;

  void SetUp() override {
    script = home.path() / "fake_executor.py";
    testing::write_text(script, kFakeExecutor);
  }
  void TearDown() override { operator_execution_cancel_hook_for_tests({}); }

  fs::path dir() const { return operator_execution_dir(home.path()); }
  void put(const OperatorExecution& e) const { ASSERT_TRUE(operator_execution_store(home.path(), e)); }
  OperatorExecution stored(const std::string& id) const { return operator_execution_load(home.path(), id).value(); }

  Command executor(const std::string& id, const std::string& mode) const {
    return Command("python3").arg(script.string()).arg(home.path().string()).arg(id).arg(mode);
  }

  std::vector<DiagnosticEvent> executor_events() const {
    DiagnosticEventFilter filter;
    filter.component = std::string(kOperatorExecutorComponent);
    return diag_read_events(home.path(), 100, filter);
  }
  std::vector<UsageObservation> observations() const { return usage_read_tail(home.path(), 100); }
  // Observations of one second come in no set order: found by execution.
  UsageObservation observation_of(const std::string& id) const {
    for (const auto& o : observations()) {
      if (o.execution_id == id) return o;
    }
    ADD_FAILURE() << "no observation for " << id;
    return {};
  }

  static PlanState plan_of(const std::string& run_id, const std::vector<PlanTaskState>& statuses) {
    PlanState s;
    s.run_id = run_id;
    s.plan_digest = "fnv1a64:0000000000000000";
    s.project = "projet-demo";
    s.project_digest = "fnv1a64:0000000000000000";
    char id = 'a';
    for (auto st : statuses) {
      auto t = plan_task_status_new(std::string(1, id++));
      t.status = st;
      t.gate_runs = 1;
      s.tasks.push_back(t);
    }
    s.started_at = 1000;
    s.updated_at = 1000;
    return s;
  }
  void save_plan(const PlanState& s) const { ASSERT_TRUE(plan_state_save(home.path(), s)); }

  // A paused execution of build "build-1" under the journey "journey-1".
  OperatorExecution put_paused(const std::string& id, const std::string& request, const std::string& build) const {
    auto e = sample_execution(id, request);
    e.status = e.stage = "paused";
    e.consultation_id = "journey-1";
    e.build_run_id = build;
    put(e);
    return e;
  }

  // A journey paused on build "build-1".
  void paused_journey(const std::string& id, const OperatorExecution& e) const {
    const std::uint64_t now = unix_now_secs();
    auto j = journey_new_consulted(id, e.project_id, "consult-run", e.task_sha256, testing::kShaB, testing::kShaA,
                                   now - 10, now + 3600);
    ASSERT_TRUE(j) << j.error();
    ASSERT_TRUE(journey_create(home.path(), *j));
    ASSERT_TRUE(journey_consume_go(home.path(), id, "build-1"));
    ASSERT_TRUE(journey_start_build(home.path(), id, "build-1"));
    auto paused = journey_pause_build(home.path(), id, "build-1", 0, 0, 0, std::nullopt, "quota_exhausted");
    ASSERT_TRUE(paused) << paused.error();
  }
};

TEST_F(OperatorExecutionCancelTest, BuildingExecutionGetsStopMarkersTheExecutorSees) {
  auto e = sample_execution("exec-b");
  e.status = e.stage = "building";
  e.build_run_id = "build-1";
  put(e);
  const fs::path plan_stop = plan_stop_path(home.path(), "build-1").value();
  fs::create_directories(plan_stop.parent_path());
  testing::write_text(plan_stop, "stop\nune ligne plus longue\n");

  auto child = Child::spawn(executor("exec-b", "wait"));
  ASSERT_TRUE(child);
  // Cancel only once the executor polls, so it sees the marker appear.
  for (int i = 0; i < 3000 && !fs::exists(dir() / "exec-b.ready"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  auto cancelled = operator_execution_cancel(home.path(), "exec-b");
  ASSERT_TRUE(cancelled) << cancelled.error();
  EXPECT_EQ(cancelled->status, "cancelling");
  EXPECT_EQ(cancelled->stage, "cancelling");
  EXPECT_EQ(cancelled->reason, "annulation demandee");
  EXPECT_EQ(stored("exec-b"), *cancelled);
  EXPECT_EQ(child->wait_for(std::chrono::seconds(60)).value(), 0u);
  EXPECT_EQ(testing::read_text(dir() / "exec-b.seen"), "cancel\n");
  EXPECT_EQ(testing::read_text(operator_execution_stop_path(home.path(), "exec-b")), "cancel\n");
  EXPECT_EQ(testing::read_text(plan_stop), "cancel\n");
  EXPECT_TRUE(executor_events().empty());
  EXPECT_TRUE(observations().empty());

  // Again: both files written again, updated_at renewed by a new update.
  testing::write_text(plan_stop, "x");
  auto again = operator_execution_cancel(home.path(), "exec-b");
  ASSERT_TRUE(again);
  EXPECT_EQ(testing::read_text(plan_stop), "cancel\n");
  EXPECT_GE(again->updated_at, unix_now_secs() - 5);
}

TEST_F(OperatorExecutionCancelTest, StopMarkersNeverFollowALinkNorFitAFolder) {
  auto e = sample_execution("exec-r");
  put(e);
  const fs::path victim = home.path() / "victim.txt";
  testing::write_text(victim, "intact");
  fs::create_symlink(victim, operator_execution_stop_path(home.path(), "exec-r"));
  EXPECT_FALSE(operator_execution_cancel(home.path(), "exec-r"));
  EXPECT_EQ(testing::read_text(victim), "intact");
  EXPECT_EQ(stored("exec-r").status, "running");

  fs::remove(operator_execution_stop_path(home.path(), "exec-r"));
  fs::create_directories(operator_execution_stop_path(home.path(), "exec-r"));
  EXPECT_FALSE(operator_execution_cancel(home.path(), "exec-r"));
  EXPECT_EQ(stored("exec-r").status, "running");

  // Without a build run only the execution's own marker is written.
  fs::remove(operator_execution_stop_path(home.path(), "exec-r"));
  ASSERT_TRUE(operator_execution_cancel(home.path(), "exec-r"));
  EXPECT_FALSE(fs::exists(home.path() / "pilot/plans"));

  // A build run the plan rule refuses: the execution's marker stays, the
  // record does not change.
  auto bad = sample_execution("exec-p");
  bad.build_run_id = "build-1";
  put(bad);
  testing::write_text(dir() / "exec-p.execution",
                      [&] {
                        auto j = json_parse_strict(testing::read_text(dir() / "exec-p.execution")).value();
                        j["build_run_id"] = "a b";
                        return json_pretty(j);
                      }());
  if (auto loaded = operator_execution_load(home.path(), "exec-p")) {
    auto r = operator_execution_cancel(home.path(), "exec-p");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "identifiant de plan invalide");
    EXPECT_TRUE(fs::exists(operator_execution_stop_path(home.path(), "exec-p")));
    EXPECT_EQ(stored("exec-p").status, "running");
  }
}

TEST_F(OperatorExecutionCancelTest, UnknownOrEndedExecutionsAreLeftAlone) {
  for (const char* id : {"absent", "a/b", "../x"}) {
    auto r = operator_execution_cancel(home.path(), id);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "execution Operator introuvable");
  }
  for (const char* status : {"succeeded", "failed", "cancelled"}) {
    auto e = sample_execution(std::string("exec-") + status);
    e.status = e.stage = status;
    e.finished_at = e.updated_at;
    put(e);
    auto r = operator_execution_cancel(home.path(), e.execution_id);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, stored(e.execution_id));
    EXPECT_EQ(r->status, status);
    EXPECT_FALSE(fs::exists(operator_execution_stop_path(home.path(), e.execution_id)));
  }
  EXPECT_TRUE(executor_events().empty());
}

TEST_F(OperatorExecutionCancelTest, AuthorizedExecutionDeclinesItsRequestAndCloses) {
  const auto request = testing::pending_request("req-a", "Relire la page", unix_now_secs());
  ASSERT_TRUE(operator_request_store(home.path(), request));
  auto e = sample_execution("exec-a", "req-a");
  e.status = e.stage = "authorized";
  e.request_sha256 = request.request_sha256;
  e.consultation_run_id = "consult-run";
  e.created_at = e.updated_at = unix_now_secs() - 5;
  e.expires_at = unix_now_secs() + 600;
  e.launch_attempts = 0;
  put(e);
  testing::write_text(operator_execution_stop_path(home.path(), "exec-a"), "cancel\n");

  auto r = operator_execution_cancel(home.path(), "exec-a");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status, "cancelled");
  EXPECT_EQ(r->stage, "cancelled");
  EXPECT_EQ(r->reason, "execution annulee");
  EXPECT_TRUE(r->finished_at);
  EXPECT_EQ(*r, stored("exec-a"));
  EXPECT_FALSE(fs::exists(operator_execution_stop_path(home.path(), "exec-a")));

  auto declined = operator_request_load(home.path(), "req-a");
  ASSERT_TRUE(declined);
  EXPECT_EQ(declined->status, "declined");
  EXPECT_EQ(declined->reason, "execution annulee avant lancement");

  const auto events = executor_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].code, "operator_headless_cancelled");
  EXPECT_EQ(events[0].level, "warning");
  EXPECT_EQ(events[0].message, "execution annulee");
  EXPECT_EQ(events[0].state, "cancelled");
  EXPECT_EQ(events[0].run_id, "exec-a");
  EXPECT_EQ(events[0].project_id, "projet-demo");
  EXPECT_EQ(events[0].deadline_at, e.expires_at);
  EXPECT_TRUE(events[0].terminal);
  EXPECT_FALSE(events[0].retryable);

  const auto obs = observations();
  ASSERT_EQ(obs.size(), 1u);
  EXPECT_EQ(obs[0].surface, "operator");
  EXPECT_EQ(obs[0].task_class, "hard");
  EXPECT_EQ(obs[0].human_interventions, 1u);
  EXPECT_EQ(obs[0].terminal_status, "cancelled");
  EXPECT_FALSE(obs[0].gate_success);
  EXPECT_EQ(obs[0].run_id, "consult-run");
  EXPECT_EQ(obs[0].execution_id, "exec-a");
  EXPECT_EQ(obs[0].agents, (std::vector<std::string>{"codex", "fable"}));  // sorted by the ledger
  EXPECT_EQ(obs[0].retries, 0u);
  EXPECT_EQ(obs[0].monthly_cost_status, "unknown");  // no snapshot

  // A request already declined does not stop a second authorised execution.
  auto e2 = e;
  e2.execution_id = "exec-a2";
  e2.status = e2.stage = "authorized";
  e2.reason.reset();
  e2.finished_at.reset();
  put(e2);
  auto r2 = operator_execution_cancel(home.path(), "exec-a2");
  ASSERT_TRUE(r2) << r2.error();
  EXPECT_EQ(r2->status, "cancelled");
}

TEST_F(OperatorExecutionCancelTest, PausedExecutionCancelsItsJourneyWithThePlanCounters) {
  paused_journey("journey-1", put_paused("exec-p", "req-1", "build-1"));
  save_plan(plan_of("build-1", {PlanTaskState::Succeeded, PlanTaskState::Failed, PlanTaskState::Pending,
                                PlanTaskState::Failed}));

  auto r = operator_execution_cancel(home.path(), "exec-p");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status, "cancelled");
  const auto journey = journey_load(home.path(), "journey-1").value();
  EXPECT_EQ(journey.status, "cancelled");
  EXPECT_EQ(journey.completed_tasks, 1u);
  EXPECT_EQ(journey.total_tasks, 4u);
  EXPECT_EQ(journey.gate_runs, 4u);
  EXPECT_EQ(journey.failed_task, "b");
  const auto obs = observations();
  ASSERT_EQ(obs.size(), 1u);
  EXPECT_EQ(obs[0].run_id, "build-1");
}

TEST_F(OperatorExecutionCancelTest, PausedCancelResumesAfterAFailedFinishing) {
  paused_journey("journey-1", put_paused("exec-p", "req-1", "build-1"));
  // What an earlier cancel leaves when its finishing failed.
  ASSERT_TRUE(journey_cancel_build(home.path(), "journey-1", "build-1", 0, 0, 0, std::nullopt));
  auto r = operator_execution_cancel(home.path(), "exec-p");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status, "cancelled");

  // A journey cancelled for another build run still refuses.
  put_paused("exec-q", "req-q", "build-2");
  auto refused = operator_execution_cancel(home.path(), "exec-q");
  ASSERT_FALSE(refused);
  EXPECT_EQ(stored("exec-q").status, "paused");
  EXPECT_FALSE(fs::exists(operator_execution_stop_path(home.path(), "exec-q")));

  // Without a build run no journey is touched.
  auto lone = sample_execution("exec-l", "req-l");
  lone.status = lone.stage = "paused";
  lone.consultation_id = "journey-absent";
  put(lone);
  auto closed = operator_execution_cancel(home.path(), "exec-l");
  ASSERT_TRUE(closed) << closed.error();
  EXPECT_EQ(closed->status, "cancelled");
}

TEST_F(OperatorExecutionCancelTest, ExecutionThatEndsBeforeTheLockedWriteStaysEnded) {
  for (const char* status : {"authorized", "paused", "running"}) {
    const std::string id = std::string("exec-") + status;
    auto e = sample_execution(id, "req-" + std::string(status));
    e.status = e.stage = status;
    put(e);
    operator_execution_cancel_hook_for_tests([&] {
      auto out = run_command_with_timeout(executor(id, "succeed"), std::chrono::seconds(300));
      ASSERT_TRUE(out);
      ASSERT_EQ(out->exit_code, 0u) << out->stderr_bytes;
    });
    auto r = operator_execution_cancel(home.path(), id);
    ASSERT_TRUE(r) << status << ": " << r.error();
    EXPECT_EQ(r->status, "succeeded") << status;
    EXPECT_EQ(stored(id).status, "succeeded") << status;
  }
  EXPECT_TRUE(executor_events().empty());
  EXPECT_TRUE(observations().empty());
}

// Credentials of every vendor shape, in French sentences, given as a decline
// reason, a failure reason and an execution's end reason: none reaches the
// request file, the execution record or the journal; the look-alikes stay.
TEST_F(OperatorExecutionCancelTest, VendorCredentialsReachNoStoredRecord) {
  struct Case {
    std::string sentence;  // as a reason would carry it
    std::string secret;    // what must reach no record
  };
  const Case cases[] = {
      {"Refus : la clé sk-proj-AbCdEf1234567890AbCdEf1234567890xyz a fuité.", "AbCdEf1234567890AbCdEf1234567890xyz"},
      {"La clé sk-ant-api03-AbCdEfGhIjKlMnOpQrStUvWxYz0123 est révoquée.", "AbCdEfGhIjKlMnOpQrStUvWxYz0123"},
      {"Ancienne clé sk-AbCdEfGhIjKlMnOpQrStUvWxYz0123456789abcdefghij refusée.", "AbCdEfGhIjKlMnOpQrStUvWxYz0123456789"},
      {"Jeton ghp_AbCdEfGhIjKlMnOpQrStUvWxYz0123456789 trouvé dans le journal.", "AbCdEfGhIjKlMnOpQrStUvWxYz0123456789"},
      {"Jeton gho_BbCdEfGhIjKlMnOpQrStUvWxYz0123456789 expiré.", "BbCdEfGhIjKlMnOpQrStUvWxYz0123456789"},
      {"Jeton ghs_CbCdEfGhIjKlMnOpQrStUvWxYz0123456789 expiré.", "CbCdEfGhIjKlMnOpQrStUvWxYz0123456789"},
      {"Webhook xoxb-123456789012-1234567890123-AbCdEfGh rejeté.", "123456789012-1234567890123-AbCdEfGh"},
      {"Clé AIzaSyA1234567890abcdefghijklmnopqrstu publiée par erreur.", "SyA1234567890abcdefghijklmnopqrstu"},
      {"Accès glpat-AbCdEfGhIjKlMnOpQrSt refusé par la forge.", "AbCdEfGhIjKlMnOpQrSt"},
      {"Modèle privé hf_AbCdEfGhIjKlMnOpQrStUvWxYz01234567 introuvable.", "AbCdEfGhIjKlMnOpQrStUvWxYz01234567"},
      {"Compte AKIAIOSFODNN7EXAMPLE inconnu du service.", "IOSFODNN7EXAMPLE"},
      {"Session ASIAY34FZKBOKMUTVV7A expirée.", "Y34FZKBOKMUTVV7A"},
      {"Fichier lu : aws_secret_access_key = wJalrXUtnFEMIK7MDENGbPxRfiCYEXAMPLEKEY en clair.",
       "wJalrXUtnFEMIK7MDENGbPxRfiCYEXAMPLEKEY"},
      {"Variable AWS_SECRET_ACCESS_KEY=kJalrXUtnFEMIK7MDENG exportée.", "kJalrXUtnFEMIK7MDENG"},
      {"Clé jointe -----BEGIN RSA PRIVATE KEY-----\nMIIEowIBAAKCAQEAsecretbody\n-----END RSA PRIVATE KEY----- fin.",
       "MIIEowIBAAKCAQEAsecretbody"},
  };
  const std::string lookalikes = " Approche risk-based, AKIA seul.";

  std::vector<fs::path> records;
  const std::uint64_t now = unix_now_secs();
  int n = 0;
  for (const auto& c : cases) {
    const std::string reason = c.sentence + lookalikes;
    const std::string id = fmt::format("r{}", n++);
    auto declined = testing::pending_request("dec-" + id, "Relire la page d'accueil du site", now);
    ASSERT_TRUE(operator_request_store(home.path(), declined));
    ASSERT_TRUE(operator_request_decline(home.path(), declined.request_id, declined.request_sha256, reason, now));
    auto failing = testing::pending_request("fail-" + id, "Relire la page d'accueil du site", now);
    ASSERT_TRUE(operator_request_store(home.path(), failing));
    ASSERT_TRUE(operator_request_claim(home.path(), failing.request_id, failing.request_sha256, now));
    ASSERT_TRUE(operator_request_mark_failed(home.path(), failing.request_id, failing.request_sha256, reason, now));
    put(sample_execution("exec-" + id, "req-" + id));
    ASSERT_TRUE(operator_execution_finish(home.path(), "exec-" + id, false, reason));
    for (const auto& record : {operator_request_path(home.path(), declined.request_id),
                               operator_request_path(home.path(), failing.request_id),
                               operator_execution_path(home.path(), "exec-" + id)}) {
      const std::string bytes = testing::read_text(record);
      EXPECT_EQ(bytes.find(c.secret), std::string::npos) << record;
      EXPECT_NE(bytes.find("risk-based, AKIA seul."), std::string::npos) << record;
    }
  }
  const std::string journal = testing::read_text(diag_current_file(home.path()));
  for (const auto& c : cases) EXPECT_EQ(journal.find(c.secret), std::string::npos) << c.secret;
  EXPECT_NE(journal.find("risk-based, AKIA seul."), std::string::npos);
}

TEST_F(OperatorExecutionCancelTest, FinishingEndStatesAndRepeatedClose) {
  struct Case {
    bool success;
    std::optional<std::string> reason;
    std::string status, code, level, message;
  };
  const Case cases[] = {
      {true, std::nullopt, "succeeded", "operator_headless_succeeded", "info", "Mission terminee avec gates verts."},
      {false, "execution annulee", "cancelled", "operator_headless_cancelled", "warning", "execution annulee"},
      {false, "Annulee par erreur", "failed", "operator_headless_failed", "warning", "Annulee par erreur"},
      {false, "execution annul\u00e9e", "failed", "operator_headless_failed", "warning", "execution annul\u00e9e"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = fmt::format("exec-f{}", n++);
    auto e = sample_execution(id, "req-" + id);
    e.reason = "ancienne raison";
    put(e);
    testing::write_text(operator_execution_stop_path(home.path(), id), "cancel\n");
    std::optional<std::string_view> reason;
    if (c.reason) reason = *c.reason;
    auto r = operator_execution_finish(home.path(), "  " + id + " ", c.success, reason);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->stage, c.status);
    EXPECT_EQ(r->reason, c.reason);
    EXPECT_TRUE(r->finished_at);
    // The trimmed identifier's stop file, the one beside the record.
    EXPECT_FALSE(fs::exists(operator_execution_stop_path(home.path(), id)));
    const auto events = executor_events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front().code, c.code);
    EXPECT_EQ(events.front().level, c.level);
    EXPECT_EQ(events.front().message, c.message);
    EXPECT_EQ(observation_of(id).gate_success, c.success);
  }

  // An execution already cancelled is closed again.
  auto again = operator_execution_finish(home.path(), "exec-f1", false, "execution annulee");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, "cancelled");
  EXPECT_GE(again->updated_at, *again->finished_at);

  // A failed finishing leaves the stop file.
  testing::write_text(operator_execution_stop_path(home.path(), "exec-none"), "cancel\n");
  auto missing = operator_execution_finish(home.path(), "exec-none", true, std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "execution Operator introuvable");
  EXPECT_TRUE(fs::exists(operator_execution_stop_path(home.path(), "exec-none")));
  testing::write_text(dir() / "exec-bad.execution", "{");
  EXPECT_EQ(operator_execution_finish(home.path(), "exec-bad", true, std::nullopt).error(),
            "execution Operator corrompue");
  EXPECT_EQ(operator_execution_finish(home.path(), "a b", true, std::nullopt).error(),
            "identifiant execution invalide");
}

TEST_F(OperatorExecutionCancelTest, FinishingSurvivesAJournalAndLedgerThatCannotBeWritten) {
  put(sample_execution("exec-j"));
  fs::create_directories(home.path() / "diagnostics");
  fs::create_directories(home.path() / "usage/observations.jsonl");
  fs::create_directories(home.path() / "diagnostics/events.jsonl");
  auto r = operator_execution_finish(home.path(), "exec-j", true, std::nullopt);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(stored("exec-j"), *r);
}

TEST_F(OperatorExecutionCancelTest, ObservationAgentsRetriesAndRunId) {
  auto with_plan = sample_execution("exec-o1", "req-o1");
  with_plan.build_run_id = "build-o";
  with_plan.consultation_run_id = "consult-o";
  with_plan.selected_agents = {"fable", "codex"};
  with_plan.launch_attempts = 3;
  put(with_plan);
  PlanState plan = plan_of("build-o", {PlanTaskState::Succeeded});
  plan.tasks[0].attempts = 3;
  plan.tasks[0].agents_tried = {"fable", "codex", "fable"};
  plan.tasks[0].turns = 7;
  plan.tasks[0].gate_runs = 2;
  save_plan(plan);
  ASSERT_TRUE(operator_execution_finish(home.path(), "exec-o1", true, std::nullopt));
  auto consult_only = sample_execution("exec-o2", "req-o2");
  consult_only.consultation_run_id = "consult-o2";
  consult_only.selected_agents = {"fable", "qwen"};
  consult_only.launch_attempts = 0;
  put(consult_only);
  ASSERT_TRUE(operator_execution_finish(home.path(), "exec-o2", false, "execution annulee"));
  auto bare = sample_execution("exec-o3", "req-o3");
  put(bare);
  ASSERT_TRUE(operator_execution_finish(home.path(), "exec-o3", false, "execution annulee"));

  ASSERT_EQ(observations().size(), 3u);
  const auto built = observation_of("exec-o1");
  EXPECT_EQ(built.run_id, "build-o");
  EXPECT_EQ(built.arrangement, "codex+fable");
  EXPECT_EQ(built.retries, 4u);
  EXPECT_EQ(built.failovers, 2u);
  EXPECT_EQ(built.turns_total, 7u);
  EXPECT_EQ(built.gate_runs, 2u);
  const auto consulted = observation_of("exec-o2");
  EXPECT_EQ(consulted.run_id, "consult-o2");
  EXPECT_EQ(consulted.arrangement, "fable+qwen");
  EXPECT_EQ(consulted.retries, 0u);
  EXPECT_EQ(observation_of("exec-o3").run_id, "exec-o3");
}

TEST_F(OperatorExecutionCancelTest, MonthlyCostStatusFromSnapshotAndDeclarations) {
  using V = std::vector<std::string>;
  EXPECT_EQ(operator_execution_cloud_agents({"qwen", " Codex ", "grok", "grok"}), (V{" Codex ", "grok", "grok"}));
  EXPECT_EQ(operator_execution_monthly_cost_status(home.path(), {"qwen"}), "not_applicable");
  EXPECT_EQ(operator_execution_monthly_cost_status(home.path(), {"codex"}), "unknown");

  auto observation = [](std::string agent, MonthlyCostStatus status) {
    SubscriptionObservation o;
    o.agent_id = std::move(agent);
    o.provider_id = "fournisseur";
    o.client_id = "client";
    o.plan_source = "catalog";
    o.observed_at = 1000;
    o.monthly_cost.status = status;
    o.monthly_cost.source = "catalog";
    return o;
  };
  SubscriptionSnapshot snapshot;
  snapshot.observed_at = 1000;
  snapshot.catalog_effective_date = "2026-09-01";
  snapshot.observations = {observation("codex", MonthlyCostStatus::RangeCatalog),
                           observation("grok", MonthlyCostStatus::Unknown),
                           observation("kimi", MonthlyCostStatus::ExactCatalog),
                           observation("fable", MonthlyCostStatus::Free)};
  testing::write_text(home.path() / "subscription-snapshot.json", snapshot.serialize());
  struct Case {
    V agents;
    std::string status;
  };
  const Case before[] = {
      {{"codex"}, "range"},
      {{"kimi", "fable"}, "known"},
      {{"grok"}, "unknown"},
      {{"Codex"}, "unknown"},
      {{"kimi", "grok", "codex"}, "unknown"},
  };
  for (const auto& c : before) EXPECT_EQ(operator_execution_monthly_cost_status(home.path(), c.agents), c.status);

  // A declared price makes grok known and the codex range exact.
  testing::write_text(home.path() / "subscription-declarations.json",
                      R"({"schema":"corvane.subscription-declarations.v1","entries":[)"
                      R"({"agent_id":"grok","plan_id":null,"monthly_minor":2300,"currency":"EUR","confirmed_on":"2026-09-01"},)"
                      R"({"agent_id":"codex","plan_id":null,"monthly_minor":2000,"currency":"EUR","confirmed_on":"2026-09-01"}]})");
  EXPECT_EQ(operator_execution_monthly_cost_status(home.path(), {"codex", "grok", "kimi"}), "known");
}

}  // namespace
}  // namespace corvane
