// The recovery tick's order, row by row, and the three recovery commands
// through the shipped program.
#include "orchestration/recovery_tick.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <regex>
#include <thread>
#include <unistd.h>

#include "diagnostics/journal.hpp"
#include "execution_profile/policy.hpp"
#include "interactive_testing.hpp"
#include "orchestration/build_lease.hpp"
#include "orchestration/resume.hpp"
#include "platform/process.hpp"
#include "run_state/plan_state.hpp"
#include "test_support/corvane_cli.hpp"
#include "test_support/dead_leases.hpp"
#include "test_support/waiting_builds.hpp"
#include "testing.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using testing::BuildSpec;
using testing::RecoveryHome;
using CS = ContinuityStatus;

std::size_t relief_failures(const fs::path& home) {
  std::size_t n = 0;
  for (const auto& e : diag_read_events(home, 200))
    n += e.component == "continuity" && e.code == "autonomous_profile_failed";
  return n;
}

TEST(RecoveryTick, StepsInOrder) {
  struct Row {
    std::string name;
    std::function<void(RecoveryHome&)> arrange;  // also holds what must stay held
    std::string answer;                           // view status, or the error text
    std::optional<CS> record;                     // b1's status afterwards
    std::string record_reason;
    std::size_t journalled = 0;
    std::function<void(const RecoveryHome&)> also = [](const RecoveryHome&) {};
  };
  std::unique_ptr<RecoveryTickHeldForTests> held;
  const std::vector<Row> rows = {
      {"no record", [](RecoveryHome&) {}, "idle", std::nullopt, ""},
      {"left building by an ended process", [](RecoveryHome& h) { h.add({"b1", CS::Building}); }, "waiting_resources",
       CS::WaitingResources, "process_interrupted"},
      {"left building beside a cancellation cut short",
       [](RecoveryHome& h) {
         h.add({.run = "cut", .age = 60});
         h.cancel_journey_only("cut");
         h.add({"b1", CS::Building});
       },
       "waiting_resources", CS::WaitingResources, "process_interrupted", 0,
       [](const RecoveryHome& h) {
         EXPECT_EQ(h.journey("b1").status, "paused");
         EXPECT_EQ(h.continuity("cut").status, CS::Cancelled);
         EXPECT_EQ(h.continuity("cut").last_reason, "human_cancelled");
         EXPECT_EQ(h.journey("cut").status, "cancelled");
       }},
      {"waiting while its journey already holds its ending: completed by the marking",
       [](RecoveryHome& h) {
         h.add({"b1", CS::WaitingResources});
         h.finish_journey_only("b1", false, "gate_error");
       },
       "idle", CS::Blocked, "gate_error"},
      {"an older run cut short after its journey ended, beside a newer waiting build: completed",
       [](RecoveryHome& h) {
         h.add({.run = "cut", .reason = "process_interrupted", .age = 60});
         h.finish_journey_only("cut", true);
         h.add({"b1", CS::WaitingResources, 0, 1u << 31});
       },
       "waiting_resources", CS::WaitingResources, "quota_exhausted", 0,
       [](const RecoveryHome& h) {
         EXPECT_EQ(h.continuity("cut").status, CS::Succeeded);
         EXPECT_EQ(h.journey("cut").status, "succeeded");
         EXPECT_EQ(h.journey("b1").status, "building") << "a waiting run's journey is left to the marking";
       }},
      {"building while this process runs a plan",
       [](RecoveryHome& h) {
         h.add({"b1", CS::Building});
         ASSERT_TRUE(plan_run_start_guard("b1", h.home() / "b1.stop"));
       },
       "building", CS::Building, ""},
      {"building while another tick runs",
       [&](RecoveryHome& h) {
         h.add({"b1", CS::Building});
         held = std::make_unique<RecoveryTickHeldForTests>();
       },
       "building", CS::Building, ""},
      {"waiting, not due: nothing to prepare", [](RecoveryHome& h) { h.add({"b1", CS::WaitingResources, 0, 1u << 31}); },
       "waiting_resources", CS::WaitingResources, "quota_exhausted"},
      {"waiting and due, relief failing: journalled, then the view's own error",
       [](RecoveryHome& h) {
         ContinuationPolicy policy = execution_policy_default();
         policy.mode_change = std::string(kModeAdapterConfirmed);
         ASSERT_TRUE(execution_policy_save(h.home(), policy));
         const std::string sha = execution_policy_sha256(policy).value();
         h.add({"b1", CS::WaitingResources, 0, 0, "quota_exhausted", sha});
         h.grant(sha, {true, true, true, true, true, true});
         std::filesystem::remove(h.home() / "projects" / "atelier.project");
       },
       "projet de reprise introuvable", CS::WaitingResources, "quota_exhausted", 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    RecoveryHome h;
    testing::PrivateTmux tmux;  // no server: no worker
    h.save_project(tmux.make_folder("atelier"));
    row.arrange(h);
    auto tick = orch_recovery_tick();
    held.reset();
    if (row.answer.find(' ') != std::string::npos) {
      ASSERT_FALSE(tick);
      EXPECT_EQ(tick.error(), row.answer);
    } else {
      ASSERT_TRUE(tick) << tick.error();
      EXPECT_EQ(tick->recovery.status, row.answer);
      EXPECT_FALSE(tick->resumed);
      const Json json = recovery_tick_result_json(*tick);
      EXPECT_EQ(json.at("result"), nullptr);
      EXPECT_EQ(json.at("resumed"), false);
    }
    if (row.record) {
      EXPECT_EQ(h.continuity("b1").status, *row.record);
      EXPECT_EQ(h.continuity("b1").last_reason, row.record_reason);
    }
    EXPECT_EQ(relief_failures(h.home()), row.journalled);
    row.also(h);
    plan_run_slot_clear("b1");
  }
}

// Two building runs and one waiting, as a killed process leaves them with
// its leases.
TEST(RecoveryStartUp, ServeMarksTheRunsAndPausesTheirJourneys) {
  RecoveryHome h;
  h.add_all({{"b1", CS::Building}, {"b2", CS::Building}, {"w1", CS::WaitingResources, 0, 0, "quota_exhausted"}});
  const pid_t killed = testing::dead_build_holder(h.home(), {"b1", "w1"});
  testing::serve_until_started(h.home());
  EXPECT_TRUE(testing::continuity_leases_of(h.home(), killed).empty());
  for (const char* run : {"b1", "b2"}) {
    EXPECT_EQ(h.continuity(run).status, CS::WaitingResources) << run;
    EXPECT_EQ(h.continuity(run).last_reason, "process_interrupted") << run;
  }
  EXPECT_EQ(h.continuity("w1").last_reason, "quota_exhausted");
  for (const char* run : {"b1", "b2", "w1"}) EXPECT_EQ(h.journey(run).status, "paused") << run;
}

// An outcome cut short after its journey write, updated after a build that
// really waits: the ticks complete it from its journey, and recovery offers
// the build that waits.
TEST(RecoveryCommands, TicksCompleteAnOutcomeCutShortThroughTheProgram) {
  struct Case {
    bool success;
    CS completed;
    std::string reason;
  };
  for (const auto& c : {Case{true, CS::Succeeded, ""}, Case{false, CS::Blocked, "gate_error"}}) {
    SCOPED_TRACE(c.success ? "journey succeeded" : "journey failed");
    RecoveryHome h;
    testing::PrivateTmux tmux;  // the program inherits its socket: no worker
    h.save_project(tmux.make_folder("atelier"));
    h.add({.run = "w1", .age = 60});
    h.add({"cut", CS::Building});
    h.finish_journey_only("cut", c.success, c.reason);
    const auto journey = h.journey("cut");
    ASSERT_EQ(continuity_next_due(h.home())->run_id, "cut");

    for (int i = 1; i <= 3; ++i) {
      auto tick = testing::invoke_cli(h.home(), "orch_recovery_tick");
      ASSERT_EQ(tick.status, 0u) << "tick " << i << ": " << tick.answer;
      EXPECT_EQ(json_parse_strict(tick.answer).value().at("recovery").at("runId"), "w1") << "tick " << i;
    }
    EXPECT_EQ(h.continuity("cut").status, c.completed);
    EXPECT_EQ(h.continuity("cut").last_reason, c.reason);
    EXPECT_EQ(h.journey("cut"), journey);

    auto status = testing::invoke_cli(h.home(), "orch_recovery_status");
    ASSERT_EQ(status.status, 0u) << status.answer;
    const Json view = json_parse_strict(status.answer).value();
    EXPECT_EQ(view.at("runId"), "w1");
    EXPECT_EQ(view.at("status"), "waiting_resources");
    EXPECT_EQ(h.continuity("w1").status, CS::WaitingResources);
    EXPECT_EQ(h.continuity("w1").last_reason, "quota_exhausted");
  }
}

// Two ticks, each its own process, started a few milliseconds apart over
// runs a killed process left open: whichever comes second finds the work
// done and answers without error, and the records end as one tick leaves
// them.
TEST(RecoveryCommands, TwoTickProcessesAtOnceAnswerWithoutError) {
  constexpr int kRounds = 4;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    RecoveryHome h;
    testing::PrivateTmux tmux;  // the program inherits its socket: no worker
    h.save_project(tmux.make_folder("atelier"));
    h.add_all({{.run = "ok", .status = CS::Building, .age = 50},
               {.run = "ko", .status = CS::Building, .age = 40},
               {.run = "stop", .status = CS::Building, .age = 30},
               {.run = "late", .reason = "process_interrupted", .age = 20},
               {.run = "b1", .status = CS::Building, .age = 10}});
    h.finish_journey_only("ok", true);
    h.finish_journey_only("ko", false, "gate_error");
    h.cancel_journey_only("stop");
    h.finish_journey_only("late", true);

    auto first = testing::start_cli(h.home(), "orch_recovery_tick");
    // The second starts 0 to 30 ms after the first, a different gap each round.
    std::this_thread::sleep_for(std::chrono::milliseconds(round * 10));
    auto second = testing::start_cli(h.home(), "orch_recovery_tick");
    for (auto* tick : {&first, &second}) {
      const auto answer = tick->finish();
      EXPECT_EQ(answer.status, 0u) << answer.answer;
    }
    const std::pair<const char*, CS> ends[] = {
        {"ok", CS::Succeeded}, {"ko", CS::Blocked}, {"stop", CS::Cancelled}, {"late", CS::Succeeded}};
    for (const auto& [run, status] : ends) EXPECT_EQ(h.continuity(run).status, status) << run;
    EXPECT_EQ(h.continuity("ko").last_reason, "gate_error");
    EXPECT_EQ(h.continuity("b1").status, CS::WaitingResources);
    EXPECT_EQ(h.continuity("b1").last_reason, "process_interrupted");
    EXPECT_EQ(h.journey("b1").status, "paused");
  }
}

// A killed build left runs "building" behind a newer waiting run, with its
// leases: the first tick marks each of them, whichever run it picks, while a
// run another living process builds keeps its record, journey and lease.
// The dead process's leases go as their runs are cancelled, marked or
// completed.
TEST(RecoveryCommands, OneTickMarksEveryRunADeadProcessLeftBuilding) {
  RecoveryHome h;
  testing::PrivateTmux tmux;  // the program inherits its socket: no worker
  h.save_project(tmux.make_folder("atelier"));
  h.add_all({{.run = "dead", .status = CS::Building, .age = 30},
             {.run = "ended", .status = CS::Building, .age = 25},
             {.run = "gone", .age = 20},
             {.run = "live", .status = CS::Building, .age = 15},
             {.run = "w1", .next_retry_at = 1u << 31, .age = 1}});
  h.finish_journey_only("ended", true);
  const pid_t dead = testing::dead_build_holder(h.home(), {"dead", "ended", "gone"});
  const LeaseGuard live = build_lease_take(h.home(), "live").value();
  const auto live_journey = h.journey("live");
  const auto cancel = [&](const std::string& run) {
    auto answer = testing::invoke_cli(h.home(), "orch_recovery_cancel", R"({"runId":")" + run + R"("})");
    ASSERT_EQ(answer.status, 0u) << run << ": " << answer.answer;
    EXPECT_EQ(json_parse_strict(answer.answer).value().at("status"), "cancelled") << run;
  };

  cancel("gone");
  EXPECT_EQ(testing::continuity_leases_of(h.home(), dead),
            (std::vector<std::string>{".build-dead.lease", ".build-ended.lease"}));

  auto tick = testing::invoke_cli(h.home(), "orch_recovery_tick");
  ASSERT_EQ(tick.status, 0u) << tick.answer;
  EXPECT_EQ(h.continuity("dead").status, CS::WaitingResources);
  EXPECT_EQ(h.continuity("dead").last_reason, "process_interrupted");
  EXPECT_EQ(h.journey("dead").status, "paused");
  EXPECT_EQ(h.continuity("ended").status, CS::Succeeded);
  EXPECT_EQ(h.continuity("live").status, CS::Building);
  EXPECT_EQ(h.journey("live"), live_journey);
  EXPECT_TRUE(build_run_live(h.home(), "live"));
  EXPECT_EQ(h.continuity("w1").last_reason, "quota_exhausted");
  EXPECT_TRUE(testing::continuity_leases_of(h.home(), dead).empty());

  cancel("dead");
  EXPECT_EQ(h.journey("dead").status, "cancelled");
  EXPECT_TRUE(testing::continuity_leases_of(h.home(), dead).empty());
  EXPECT_EQ(testing::continuity_leases_of(h.home(), ::getpid()), std::vector<std::string>{".build-live.lease"});
}

// A build resume killed in its turn leaves the engine lease and its note
// naming its process and run: whatever settles the run (the tick's marking,
// then the cancel; the tick's completion; a cancel, through the program or in
// this process) takes them away. A living holder's lease and note stay,
// whether another process settles the run or the holder itself.
TEST(RecoveryCommands, ADeadEngineHoldersLeaseAndNoteGoWhenItsRunIsSettled) {
  struct Row {
    std::string name;
    BuildSpec build;
    bool journey_ended = false;
    std::vector<std::string> steps;  // "tick", "cancel": each its own process; "cancel here": in this one
    CS end;
  };
  const BuildSpec waiting{"b1", CS::WaitingResources, 0, 1u << 31};
  const std::vector<Row> rows = {
      {"marked by the tick, then cancelled", {"b1", CS::Building}, false, {"tick", "cancel"}, CS::Cancelled},
      {"completed by the tick", waiting, true, {"tick"}, CS::Succeeded},
      {"cancelled", waiting, false, {"cancel"}, CS::Cancelled},
      {"cancelled here", waiting, false, {"cancel here"}, CS::Cancelled},
  };
  const std::vector<std::string> both = {".engine.lease/owner", "engine.json"};
  for (const auto& row : rows) {
    for (const bool alive : {false, true}) {
      SCOPED_TRACE(row.name + (alive ? ", this process holding the engine" : ""));
      RecoveryHome h;
      testing::PrivateTmux tmux;  // the program inherits its socket: no worker
      h.save_project(tmux.make_folder("atelier"));
      h.add(row.build);
      if (row.journey_ended) h.finish_journey_only("b1", true);
      const pid_t dead = testing::dead_resume_holder(h.home(), "b1");
      ASSERT_EQ(testing::engine_files_naming(h.home(), dead, "b1"), both);
      // Taken here, the engine lease of the dead holder is broken and its
      // note replaced by this process's.
      if (alive) {
        ASSERT_TRUE(plan_run_start_guard("live", h.home() / "live.stop"));
      }
      for (const auto& step : row.steps) {
        if (step == "cancel here") {
          auto view = orch_recovery_cancel_run(h.home(), "b1");
          ASSERT_TRUE(view) << view.error();
        } else {
          const auto answer = step == "tick" ? testing::invoke_cli(h.home(), "orch_recovery_tick")
                                             : testing::invoke_cli(h.home(), "orch_recovery_cancel", R"({"runId":"b1"})");
          ASSERT_EQ(answer.status, 0u) << step << ": " << answer.answer;
        }
        EXPECT_EQ(testing::engine_files_naming(h.home(), dead, "b1"), std::vector<std::string>{}) << step;
        if (alive) {
          EXPECT_EQ(testing::engine_files_naming(h.home(), ::getpid(), "live"), both) << step;
        }
      }
      EXPECT_EQ(h.continuity("b1").status, row.end);
      plan_run_slot_clear("live");
    }
  }
}

TEST(RecoveryCommands, FramesThroughTheProgram) {
  RecoveryHome h;
  testing::PrivateTmux tmux;  // the program inherits its socket: no worker
  h.save_project(tmux.make_folder("atelier"));
  h.add_all({{"early", CS::WaitingResources, 0, 1u << 31}, {"w1", CS::WaitingResources, 0, 0, "engine_busy"}});

  // The resume trims its run id; the cancel leaves it to the cancellation.
  auto resumed = testing::invoke_cli(h.home(), "orch_build_resume", R"({"runId":"  early \n"})");
  EXPECT_NE(resumed.status, 0u);
  EXPECT_NE(resumed.answer.find("prochain contrôle de reprise pas encore atteint"), std::string::npos)
      << resumed.answer;

  auto status = testing::invoke_cli(h.home(), "orch_recovery_status");
  ASSERT_EQ(status.status, 0u) << status.answer;
  // The record updated last is the one to recover.
  const Json view = json_parse_strict(status.answer).value();
  EXPECT_EQ(view.at("available"), true);
  EXPECT_EQ(view.at("runId"), "w1");

  auto cancelled = testing::invoke_cli(h.home(), "orch_recovery_cancel", R"({"runId":" w1 "})");
  ASSERT_EQ(cancelled.status, 0u) << cancelled.answer;
  const Json after = json_parse_strict(cancelled.answer).value();
  EXPECT_EQ(after.at("status"), "cancelled");
  EXPECT_EQ(after.at("message"), "Mission annulée par l'humain ; aucune reprise automatique");

  auto missing = testing::invoke_cli(h.home(), "orch_recovery_cancel", R"({"runId":"nope"})");
  EXPECT_NE(missing.answer.find("construction en attente introuvable"), std::string::npos) << missing.answer;
}

}  // namespace
}  // namespace corvane
