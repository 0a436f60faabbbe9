// The execution radar on executions, handoffs and plan states written through
// their owners' writers in a temporary state home.
#include "operator_radar/radar.hpp"

#include <gtest/gtest.h>

#include "operator_execution/store.hpp"
#include "operator_execution/test_support.hpp"
#include "operator_radar/test_support.hpp"
#include "testing.hpp"
#include "workplan/state.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using testing::sample_execution;
using testing::TempDir;

constexpr std::uint64_t kNow = 1'700'000'200;

OperatorExecution exec(std::string id, std::string status, std::string stage) {
  auto e = sample_execution(std::move(id), "req-" + status);
  e.status = std::move(status);
  e.stage = std::move(stage);
  return e;
}

OperatorExecution supervised(std::string id, std::uint64_t heartbeat_age, std::uint32_t attempts = 1) {
  auto e = exec(std::move(id), "paused", "waiting_resources");
  e.reason = "quota_exhausted";
  e.launch_attempts = attempts;
  e.supervisor_lease_id = "lease-1";
  e.supervisor_started_at = kNow - 100;
  e.supervisor_heartbeat_at = kNow - heartbeat_age;
  return e;
}

PlanState plan(std::string run_id, std::vector<PlanTaskStatus> tasks) {
  PlanState s;
  s.run_id = std::move(run_id);
  s.plan_digest = "fnv1a64:0000000000000000";
  s.project = "projet-demo";
  s.project_digest = "fnv1a64:0000000000000000";
  s.tasks = std::move(tasks);
  s.started_at = kNow - 300;
  s.updated_at = kNow - 10;
  return s;
}

PlanTaskStatus task(std::string id, std::string agent, PlanTaskState status) {
  auto t = plan_task_status_new(std::move(id));
  t.agent = std::move(agent);
  t.status = status;
  t.phase = status == PlanTaskState::Running ? "gate" : "pending";
  if (status == PlanTaskState::Running) t.started_at = kNow - 60;
  return t;
}

struct Home {
  TempDir dir;
  void store(const OperatorExecution& e) const { ASSERT_TRUE(operator_execution_store(dir.path(), e)); }
  void save(const PlanState& s) const { ASSERT_TRUE(plan_state_save(dir.path(), s)); }
  Json radar(std::optional<std::uint32_t> limit = std::nullopt, const OperatorRadarPlanLoader& load = {}) const {
    return operator_execution_radar(dir.path(), limit, load, kNow);
  }
};


TEST(OperatorRadar, EffectiveLimit) {
  EXPECT_EQ(operator_radar_limit(std::nullopt), 8u);
  EXPECT_EQ(operator_radar_limit(0), 1u);
  EXPECT_EQ(operator_radar_limit(30), 30u);
  EXPECT_EQ(operator_radar_limit(500), 30u);

  Home h;
  for (int i = 0; i < 31; ++i) {
    auto e = exec(fmt::format("exec-{:02}", i), "succeeded", "done");
    e.updated_at += i;
    h.store(e);
  }
  EXPECT_EQ(h.radar()["executions"].size(), 8u);
  EXPECT_EQ(h.radar(0)["executions"].size(), 1u);
  EXPECT_EQ(h.radar(0)["executions"][0]["executionId"], "exec-30");
  EXPECT_EQ(h.radar(500)["summary"]["count"], 30);
}

TEST(OperatorRadar, ClassificationHeartbeatAndHintOfEachExecution) {
  struct Case {
    std::string name;
    OperatorExecution execution;
    bool terminal, paused, running, supervision, attached;
    std::string heartbeat;
    std::string hint;
  };
  auto stage_paused = exec("e", "running", "build_paused");
  auto running = exec("e", "running", "building");
  auto future = exec("e", "running", "building");
  future.updated_at = kNow + 50;
  auto reasoned = exec("e", "paused", "waiting_user");
  reasoned.reason = "agent_timeout";
  auto done = supervised("e", 0);
  done.status = "succeeded";
  done.stage = "done";
  auto stale_running = running;
  stale_running.supervisor_lease_id = "lease-1";
  stale_running.supervisor_started_at = kNow - 100;
  stale_running.supervisor_heartbeat_at = kNow - 21;
  const Case cases[] = {
      {"stage paused", stage_paused, false, true, false, false, false, "missing", "PAUSE · build_paused"},
      {"running", running, false, false, true, false, false, "missing", "LIVE · building · 100s"},
      {"future update", future, false, false, true, false, false, "missing", "LIVE · building · 0s"},
      {"paused reason", reasoned, false, true, false, false, false, "missing", "PAUSE · agent_timeout"},
      {"heartbeat 20s", supervised("e", 20), false, true, false, true, true, "fresh",
       "AUTO · quota fournisseur temporairement bloquant · 3 reprise(s) restante(s)"},
      {"heartbeat 21s", supervised("e", 21), false, true, false, false, false, "stale", "PAUSE · quota_exhausted"},
      {"attempts spent", supervised("e", 0, 4), false, true, false, true, true, "fresh",
       "AUTO · quota fournisseur temporairement bloquant · 0 reprise(s) restante(s)"},
      {"terminal fresh", done, true, false, false, false, false, "stopped", "succeeded · done"},
      {"running stale", stale_running, false, false, true, false, false, "stale", "LIVE · building · 100s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Home h;
    h.store(c.execution);
    const Json doc = h.radar();
    ASSERT_EQ(doc["executions"].size(), 1u);
    const Json& o = doc["executions"][0];
    EXPECT_EQ(o["terminal"], c.terminal);
    EXPECT_EQ(o["paused"], c.paused);
    EXPECT_EQ(o["running"], c.running);
    EXPECT_EQ(o["supervisionActive"], c.supervision);
    EXPECT_EQ(o["supervisorAttached"], c.attached);
    EXPECT_EQ(o["heartbeatState"], c.heartbeat);
    EXPECT_EQ(o["hint"], c.hint);
    EXPECT_EQ(o["remainingLaunchAttempts"], 4 - c.execution.launch_attempts);
    EXPECT_EQ(doc["summary"]["supervised"], c.supervision ? 1 : 0);
    if (!c.execution.supervisor_heartbeat_at) {
      EXPECT_EQ(o["heartbeatAgeSecs"], nullptr);
    }
  }
}

TEST(OperatorRadar, ValuesCopiedAndAgesOfOneExecution) {
  Home h;
  auto e = supervised("exec-1", 5);
  e.started_at = kNow - 90;
  e.build_run_id = "build-1";
  h.store(e);
  const Json o = h.radar()["executions"][0];
  EXPECT_EQ(o["agents"], "fable+codex");
  EXPECT_EQ(o["ageSecs"], 100);
  EXPECT_EQ(o["elapsedSecs"], 90);
  EXPECT_EQ(o["heartbeatAgeSecs"], 5);
  EXPECT_EQ(o["buildRunId"], "build-1");
  EXPECT_EQ(o["planPresent"], false);
  EXPECT_EQ(o["deadlineState"], "");
  EXPECT_EQ(o["deadlineRemainingSecs"], nullptr);
  EXPECT_EQ(o["activeTask"], nullptr);
  EXPECT_EQ(o["taskProgress"], Json::array());
  EXPECT_EQ(o["retryable"], true);
  EXPECT_EQ(o["agentFilm"][0], Json::parse(R"({"agent":"fable","attempts":0,"gateRuns":0,"reason":"",)"
                                           R"("status":"paused","taskId":null,"turns":0})"));

  Home permanent;
  auto p = exec("exec-2", "failed", "launch");
  p.reason = "not_git_repository";
  permanent.store(p);
  permanent.store(exec("exec-3", "running", "building"));
  // Held in a variable: a range-for over a member of a temporary reads it
  // after it is gone.
  const Json radar = permanent.radar();
  ASSERT_EQ(radar["executions"].size(), 2u);
  for (const auto& x : radar["executions"]) EXPECT_EQ(x["retryable"], false) << x["executionId"];
}

TEST(OperatorRadar, DamagedHandoffBlocksEvenATerminalExecution) {
  Home h;
  auto e = exec("exec-1", "failed", "build");
  h.store(e);
  EXPECT_EQ(h.radar()["executions"][0]["hint"], "failed · build");
  EXPECT_EQ(h.radar()["executions"][0]["buildHandoffPresent"], false);
  const fs::path handoff = operator_build_handoff_path(h.dir.path(), "exec-1");
  fs::create_directories(handoff.parent_path());
  testing::write_text(handoff, "{not json");
  const Json o = h.radar()["executions"][0];
  EXPECT_EQ(o["buildHandoffPresent"], true);
  EXPECT_EQ(o["buildHandoffIntegrityVerified"], false);
  EXPECT_EQ(o["hint"], "BLOQUE · intégrité du handoff à vérifier");
}

TEST(OperatorRadar, Headlines) {
  struct Case {
    std::vector<OperatorExecution> executions;
    std::string headline;
  };
  auto paused2 = exec("p2", "paused", "waiting_user");
  const Case cases[] = {
      {{}, "Aucune exécution Operator récente"},
      {{exec("t1", "succeeded", "done"), exec("t2", "cancelled", "stop")},
       "Radar calme · dernières missions terminales"},
      {{exec("p1", "paused", "waiting_user"), paused2, exec("t1", "failed", "x")},
       "2 mission(s) en pause — resume possible"},
      {{supervised("s1", 3), exec("p1", "paused", "waiting_user")},
       "1 mission(s) surveillée(s) · reprise automatique"},
      {{exec("r1", "running", "building"), exec("r2", "authorized", "launch"), supervised("s1", 3)},
       "2 mission(s) Operator en cours"},
  };
  for (const auto& c : cases) {
    Home h;
    for (const auto& e : c.executions) h.store(e);
    const Json doc = h.radar();
    EXPECT_EQ(doc["headline"], c.headline);
    const Json& s = doc["summary"];
    EXPECT_EQ(s["count"], c.executions.size());
    EXPECT_EQ(s["running"].get<int>() + s["paused"].get<int>() + s["terminal"].get<int>(), c.executions.size());
  }
}

TEST(OperatorRadar, FilmAndSharedPlanStateLoadedOnce) {
  using S = PlanTaskState;
  Home h;
  auto first = plan("build-1", {task("t1", "fable", S::Running), task("t2", "fable", S::Pending),
                                task("t3", "", S::Running)});
  first.tasks[2].deadline_at = kNow - 5;
  h.save(first);
  h.save(plan("build-empty", {}));
  auto a = exec("exec-a", "running", "building");
  a.build_run_id = "build-1";
  auto b = exec("exec-b", "paused", "waiting_user");
  b.build_run_id = "build-1";
  b.updated_at += 1;
  auto done = exec("exec-c", "succeeded", "done");
  done.build_run_id = "build-1";
  done.updated_at += 2;
  auto empty = exec("exec-d", "running", "building");
  empty.build_run_id = "build-empty";
  auto missing = exec("exec-e", "running", "building");
  missing.build_run_id = "build-missing";
  auto missing_again = exec("exec-f", "running", "building");
  missing_again.build_run_id = "build-missing";
  for (const auto& e : {a, b, done, empty, missing, missing_again}) h.store(e);

  std::map<std::string, int> loads;
  const Json doc = h.radar(30, [&](std::string_view id) {
    ++loads[std::string(id)];
    return operator_execution_plan_state(h.dir.path(), id);
  });
  EXPECT_EQ(loads["build-1"], 1);
  EXPECT_EQ(loads["build-empty"], 1);
  EXPECT_EQ(loads["build-missing"], 2);  // a failed load is tried again

  std::map<std::string, Json> by_id;
  for (const auto& o : doc["executions"]) by_id[o["executionId"]] = o;
  for (const char* id : {"exec-a", "exec-b", "exec-c"}) {
    const Json& o = by_id[id];
    EXPECT_EQ(o["taskProgress"].size(), 3u) << id;
    EXPECT_EQ(o["agentFilm"].size(), 3u) << id;
    EXPECT_EQ(o["planPresent"], true) << id;
    EXPECT_EQ(o["totalTasks"], 3) << id;
    EXPECT_EQ(o["activeTask"]["task_id"], "t1") << id;
    EXPECT_EQ(o["deadlineState"], "none") << id;
  }
  EXPECT_EQ(by_id["exec-a"]["agentFilm"][2]["agent"], "—");
  EXPECT_EQ(by_id["exec-a"]["agentFilm"][2]["overdue"], true);
  EXPECT_EQ(by_id["exec-a"]["agentFilm"][1]["startedAt"], nullptr);
  EXPECT_EQ(by_id["exec-d"]["taskProgress"], Json::array());
  EXPECT_EQ(by_id["exec-d"]["agentFilm"][0]["status"], "assigned");
  EXPECT_EQ(by_id["exec-d"]["planPresent"], true);
  EXPECT_EQ(by_id["exec-e"]["planPresent"], false);

  // Film: the running and the paused execution's three tasks each; the
  // terminal one and the task-less ones add nothing. One agent on two tasks
  // counts twice.
  const Json& film = doc["film"];
  ASSERT_EQ(film.size(), 6u);
  EXPECT_EQ(doc["summary"]["filmAgents"], 6);
  for (const auto& row : film) EXPECT_NE(row["executionId"], "exec-c");
  EXPECT_EQ(film[0], Json::parse(R"({"agent":"fable","elapsedSecs":60,"executionId":"exec-b","idleSecs":0,)"
                                 R"("overdue":false,"phase":"gate","projectId":"projet-demo","status":"running",)"
                                 R"("taskId":"t1"})"));
  EXPECT_EQ(film[2]["agent"], "—");
  EXPECT_EQ(film[2]["taskId"], "t3");
}

TEST(OperatorRadar, DocumentHasSortedKeysAndNoPathLeaseOrTarget) {
  Home h;
  h.save(plan("build-1", {task("t1", "fable", PlanTaskState::Running)}));
  auto e = supervised("exec-1", 2);
  e.build_run_id = "build-1";
  e.plan_file = "operator/plans/build-1.plan";
  e.supervisor_lease_id = "lease-secret-77";
  h.store(e);
  const Json doc = h.radar();
  EXPECT_TRUE(testing::keys_sorted(doc));
  EXPECT_EQ(doc["schema"], "corvane.desktop.operator-radar.v2");
  EXPECT_EQ(doc["rawTaskIncluded"], false);
  EXPECT_EQ(doc["tmuxTargetIncluded"], false);
  EXPECT_EQ(doc["personalPathIncluded"], false);
  const std::string text = json_compact(doc);
  EXPECT_EQ(text.find(h.dir.path().string()), std::string::npos);
  EXPECT_EQ(text.find("operator/plans"), std::string::npos);
  EXPECT_EQ(text.find("lease-secret-77"), std::string::npos);
  const Json& active = doc["executions"][0]["activeTask"];
  EXPECT_EQ(active.begin().key(), "agent");
  EXPECT_EQ((--active.end()).key(), "updated_at");
  EXPECT_EQ(active.size(), 15u);
}

}  // namespace
}  // namespace corvane
