// Resume refusals and deferrals, the durable records of a resume, the user's
// cancellation and the start-up marking, over builds written through their
// journey and continuity owners.
#include "orchestration/resume.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <tuple>

#include "continuity/operations.hpp"
#include "interactive_testing.hpp"
#include "journey/queries.hpp"
#include "lib/orch_interrupted_runs.hpp"
#include "orchestration/build_lease.hpp"
#include "platform/clock.hpp"
#include "platform/lease.hpp"
#include "run_state/plan_state.hpp"
#include "test_support/corvane_cli.hpp"
#include "test_support/dead_leases.hpp"
#include "test_support/waiting_builds.hpp"
#include "testing.hpp"
#include "workplan/state.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using testing::BuildSpec;
using testing::RecoveryHome;
using CS = ContinuityStatus;

TEST(ResumeWaitingBuild, RefusalsLeaveTheRecordAndDeferralsPutItOffFiveSeconds) {
  RecoveryHome h;
  testing::PrivateTmux tmux;  // no server: no pane at all
  h.save_project(tmux.make_folder("atelier"));
  const std::uint64_t later = unix_now_secs() + 3600;
  h.add_all({{"building", CS::Building},
             {"succeeded", CS::Succeeded},
             {"blocked", CS::Blocked},
             {"cancelled", CS::Cancelled},
             {"early", CS::WaitingResources, 0, later},
             {"spent", CS::WaitingResources, kContinuityDefaultMaxRetries, 0},
             {"policy", CS::WaitingResources, 0, 0, "quota_exhausted", std::string(64, 'b')},
             {"busy", CS::WaitingResources},
             {"alone", CS::WaitingResources, 2, 0, ""}});

  struct Case {
    std::string run;
    std::string answer;
    std::string deferred_reason;  // empty: the record stays as it was
  };
  const std::vector<Case> cases = {
      {"absent", "construction en attente introuvable", ""},
      {"building", "construction non reprenable depuis building", ""},
      {"succeeded", "construction non reprenable depuis succeeded", ""},
      {"blocked", "construction non reprenable depuis blocked", ""},
      {"cancelled", "construction non reprenable depuis cancelled", ""},
      {"early", "prochain contrôle de reprise pas encore atteint", ""},
      {"spent", "budget de reprises atteint ; intervention humaine requise", ""},
      {"policy", "politique d'exécution modifiée depuis le GO ; mission conservée pour décision humaine",
       "execution_policy_changed"},
      {"busy", "moteur occupé ; mission conservée", "engine_busy"},
      {"alone", "aucun worker compatible ; mission conservée", "session_unavailable"},
  };
  for (const auto& c : cases) {
    const auto before = continuity_load(h.home(), c.run);
    if (c.run == "busy") {
      ASSERT_TRUE(plan_run_start_guard("autre", h.home() / "autre.stop"));
    }
    const std::uint64_t t0 = unix_now_secs();
    auto answer = orch_resume_waiting_build(c.run);
    const std::uint64_t t1 = unix_now_secs();
    if (c.run == "busy") plan_run_slot_clear("autre");
    ASSERT_FALSE(answer) << c.run;
    EXPECT_EQ(answer.error(), c.answer);
    const auto after = continuity_load(h.home(), c.run);
    if (c.deferred_reason.empty()) {
      EXPECT_EQ(after, before) << c.run;
      continue;
    }
    ASSERT_TRUE(after);
    EXPECT_EQ(after->status, CS::WaitingResources);
    EXPECT_EQ(after->last_reason, c.deferred_reason);
    EXPECT_EQ(after->retry_count, before->retry_count);
    EXPECT_GE(after->next_retry_at, t0 + 5);
    EXPECT_LE(after->next_retry_at, t1 + 5);
    EXPECT_EQ(h.journey(c.run).status, "building") << "a deferral leaves the journey alone";
  }
}

TEST(DurableResumeRecords, JourneyBackToBuildingThenOneMoreRetryOrTheRefusalFollowed) {
  RecoveryHome h;
  h.add_all({{"fresh", CS::WaitingResources, 3, 0, ""}, {"gone", CS::WaitingResources}, {"raced", CS::WaitingResources}});

  const auto fresh = h.continuity("fresh");
  auto progress = durable_resume_records(h.home(), fresh, unix_now_secs());
  ASSERT_TRUE(progress) << progress.error();
  EXPECT_EQ(progress->total_tasks, 2u) << "no plan state: the Work Plan's tasks";
  EXPECT_EQ(progress->completed_tasks, 0u);
  EXPECT_EQ(h.continuity("fresh").status, CS::Building);
  EXPECT_EQ(h.continuity("fresh").retry_count, 4u);
  EXPECT_EQ(h.journey("fresh").status, "building");

  // Cancelled by the user while the resume was starting.
  const auto gone = h.continuity("gone");
  ASSERT_TRUE(continuity_cancel(h.home(), "gone", unix_now_secs()));
  auto refused = durable_resume_records(h.home(), gone, unix_now_secs());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("reprise durable impossible : ")) << refused.error();
  EXPECT_EQ(h.journey("gone").status, "cancelled");

  // Another resume won the record: the journey notes the failed resume.
  const auto raced = h.continuity("raced");
  ASSERT_TRUE(continuity_resume(h.home(), "raced", unix_now_secs()));
  refused = durable_resume_records(h.home(), raced, unix_now_secs());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("reprise durable impossible : ")) << refused.error();
  EXPECT_EQ(h.journey("raced").reason, "continuity_resume_failed");
}

// The answer and the records of a cancel that closed the run `run`, whose
// Work Plan has `tasks` tasks.
void expect_closed_by_cancel(const RecoveryHome& h, const Result<RecoveryStatus>& view, const std::string& run,
                             std::uint64_t tasks = 3) {
  ASSERT_TRUE(view) << view.error();
  EXPECT_EQ(view->status, "cancelled");
  EXPECT_EQ(view->journey_id, RecoveryHome::journey_of(run));
  EXPECT_EQ(view->total_tasks, tasks);
  EXPECT_EQ(view->message, "Mission annulée par l'humain ; aucune reprise automatique");
  EXPECT_EQ(h.continuity(run).status, CS::Cancelled);
  EXPECT_EQ(h.continuity(run).last_reason, "human_cancelled");
  EXPECT_EQ(h.journey(run).status, "cancelled");
  EXPECT_EQ(h.journey(run).total_tasks, tasks);
}

TEST(RecoveryCancel, WaitingRunsAreClosedRunningOnesAskedToStopOthersRefused) {
  RecoveryHome h;
  h.add_all({{"waiting", CS::WaitingResources, 1, 0, "session_unavailable", testing::default_policy_sha(), 3},
             {"building", CS::Building},
             {"succeeded", CS::Succeeded},
             {"running", CS::Building},
             {"other", CS::WaitingResources},
             {.run = "stray", .journey = RecoveryHome::journey_of("other")}});
  // Cancelled for "other": no cut of stray's own cancel.
  h.cancel_journey_only("other");

  struct Refusal {
    std::string run;
    std::string answer;
  };
  for (const auto& r : std::vector<Refusal>{{"absent", "construction en attente introuvable"},
                                            {"building", "construction non annulable depuis building"},
                                            {"succeeded", "construction non annulable depuis succeeded"},
                                            {"stray", "transition d'annulation invalide depuis cancelled"}}) {
    const auto before = continuity_load(h.home(), r.run);
    auto answer = orch_recovery_cancel_run(h.home(), r.run);
    ASSERT_FALSE(answer) << r.run;
    EXPECT_EQ(answer.error(), r.answer);
    EXPECT_EQ(continuity_load(h.home(), r.run), before);
  }
  EXPECT_EQ(h.journey("other").build_run_id, "other");

  // Surrounding blanks name the same run.
  auto view = orch_recovery_cancel_run(h.home(), "  waiting\n");
  expect_closed_by_cancel(h, view, "waiting");

  // The construction running in this process: only its stop file is written.
  const fs::path stop = h.home() / "pilot" / "plans" / "running.stop";
  ASSERT_TRUE(plan_run_start_guard("running", stop));
  view = orch_recovery_cancel_run(h.home(), "running");
  ASSERT_TRUE(view) << view.error();
  EXPECT_EQ(view->status, "building");
  EXPECT_EQ(view->message, "Construction en cours ou interrompue à réconcilier");
  EXPECT_EQ(testing::read_text(stop), "stop\n");
  EXPECT_EQ(h.continuity("running").status, CS::Building);
  plan_run_slot_clear("running");

  ScopedEngineRecordsForTests poisoned;
  plan_run_state().poison();
  EXPECT_EQ(orch_recovery_cancel_run(h.home(), "building").error(), "état orchestre indisponible");
}

// Another process holds the continuity lease through the whole first cancel:
// its journey write lands, its continuity write cannot.
TEST(RecoveryCancel, TheNextCancelFinishesOneCutBetweenItsTwoWrites) {
  RecoveryHome h;
  h.add({"w", CS::WaitingResources, 1, 0, "session_unavailable", testing::default_policy_sha(), 3});
  const auto waiting = h.continuity("w");
  {
    auto lease = lease_lock_acquire(continuity_dir(h.home()), kContinuityLeaseName);
    ASSERT_TRUE(lease) << lease.error();
    auto first = testing::invoke_cli(h.home(), "orch_recovery_cancel", R"({"runId":"w"})");
    EXPECT_NE(first.status, 0u);
    EXPECT_NE(first.answer.find("continuity"), std::string::npos) << first.answer;
  }
  const auto cut = h.journey("w");
  ASSERT_EQ(cut.status, "cancelled");
  ASSERT_EQ(h.continuity("w"), waiting);

  // Answered as the first cancel would have been.
  expect_closed_by_cancel(h, orch_recovery_cancel_run(h.home(), "w"), "w");
  EXPECT_EQ(h.journey("w"), cut) << "the journey is taken as the cut left it";

  EXPECT_EQ(orch_recovery_cancel_run(h.home(), "w").error(), "construction non annulable depuis cancelled");
}

// Open records whose journey already holds their run's ending, as an
// outcome or a cancel cut short after its journey write leaves them: a cancel
// or a resume completes the record and answers for the finished run.
TEST(RecoveryCancel, AndTheResumeCompleteARunWhoseJourneyAlreadyEnded) {
  struct Case {
    std::string name;
    CS record;
    std::string ending;  // the journey's: succeeded, failed or cancelled
    CS completed;
    std::string reason;  // the completed record's
  };
  const std::vector<Case> cases = {
      {"building, succeeded", CS::Building, "succeeded", CS::Succeeded, ""},
      {"waiting, succeeded", CS::WaitingResources, "succeeded", CS::Succeeded, ""},
      {"building, failed", CS::Building, "failed", CS::Blocked, "gate_error"},
      {"waiting, failed", CS::WaitingResources, "failed", CS::Blocked, "gate_error"},
      {"building, cancelled", CS::Building, "cancelled", CS::Cancelled, "human_cancelled"},
  };
  for (const auto& c : cases) {
    for (const bool cancel : {true, false}) {
      SCOPED_TRACE(c.name + (cancel ? ", cancel" : ", resume"));
      RecoveryHome h;
      h.add({"r", c.record});
      if (c.ending == "cancelled") {
        h.cancel_journey_only("r");
      } else {
        h.finish_journey_only("r", c.ending == "succeeded", "gate_error");
      }
      const auto journey = h.journey("r");
      const std::string status(continuity_status_name(c.completed));
      if (cancel && c.completed == CS::Cancelled) {
        // Answered as the first cancel would have been.
        expect_closed_by_cancel(h, orch_recovery_cancel_run(h.home(), "r"), "r", 2);
      } else if (cancel) {
        auto answer = orch_recovery_cancel_run(h.home(), "r");
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error(), "construction non annulable depuis " + status);
      } else {
        auto answer = orch_resume_waiting_build("r");
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error(), "construction non reprenable depuis " + status);
      }
      EXPECT_EQ(h.continuity("r").status, c.completed);
      EXPECT_EQ(h.continuity("r").last_reason, c.reason);
      EXPECT_EQ(h.continuity("r").next_retry_at, 0u);
      EXPECT_EQ(h.journey("r"), journey) << "the journey is taken as it stands";
    }
  }

  // A run this process still holds settles its own ending: the cancel asks
  // it to stop, the resume refuses it, the record stays open.
  RecoveryHome h;
  h.add({"r", CS::Building});
  h.finish_journey_only("r", true);
  const auto open = h.continuity("r");
  const fs::path stop = h.home() / "pilot" / "plans" / "r.stop";
  ASSERT_TRUE(plan_run_start_guard("r", stop));
  auto view = orch_recovery_cancel_run(h.home(), "r");
  ASSERT_TRUE(view) << view.error();
  EXPECT_EQ(view->status, "building");
  EXPECT_EQ(testing::read_text(stop), "stop\n");
  EXPECT_EQ(orch_resume_waiting_build("r").error(), "construction non reprenable depuis building");
  EXPECT_EQ(h.continuity("r"), open);
  plan_run_slot_clear("r");
}

TEST(MarkInterruptedRuns, BuildingRunsWaitAndEveryOpenJourneyPauses) {
  RecoveryHome h;
  h.add_all({{"b1", CS::Building}, {"b2", CS::Building}, {"w1", CS::WaitingResources, 0, 0, "engine_busy"},
             {"done", CS::Succeeded}});
  // One run has progressed: its journey keeps the plan state's counts.
  PlanState ps;
  ps.run_id = "b2";
  ps.plan_digest = "fnv1a64:0000000000000000";
  ps.project = "atelier";
  ps.project_digest = plan_project_digest("/atelier");
  ps.tasks = {plan_task_status_new("t1"), plan_task_status_new("t2")};
  ps.tasks[0].status = PlanTaskState::Succeeded;
  ps.tasks[0].gate_runs = 3;
  ASSERT_TRUE(plan_state_save(h.home(), ps));

  auto marked = orch_mark_interrupted_runs(h.home());
  ASSERT_TRUE(marked) << marked.error();
  EXPECT_EQ(*marked, 2u);
  for (const char* run : {"b1", "b2"}) {
    EXPECT_EQ(h.continuity(run).status, CS::WaitingResources) << run;
    EXPECT_EQ(h.continuity(run).last_reason, "process_interrupted") << run;
    EXPECT_EQ(h.journey(run).status, "paused") << run;
    EXPECT_EQ(h.journey(run).reason, "process_interrupted") << run;
  }
  EXPECT_EQ(h.journey("w1").status, "paused");
  EXPECT_EQ(h.journey("w1").reason, "engine_busy");
  EXPECT_EQ(h.journey("b2").completed_tasks, 1u);
  EXPECT_EQ(h.journey("b2").total_tasks, 2u);
  EXPECT_EQ(h.journey("b2").gate_runs, 3u);
  EXPECT_EQ(h.journey("b2").failed_task, "t2");
  EXPECT_EQ(h.journey("done").status, "building") << "a finished run is left alone";

  // Again: nothing left building, the paused journeys stay paused.
  EXPECT_EQ(orch_mark_interrupted_runs(h.home()).value(), 0u);
  EXPECT_EQ(h.journey("b1").status, "paused");
}

// A build another process runs holds its lease: the marking, the closing of
// ended runs and a resume leave it as it stands. One whose holder died is
// marked as if it held none.
TEST(MarkInterruptedRuns, ALiveBuildIsLeftAloneAndOneWhoseHolderDiedIsMarked) {
  RecoveryHome h;
  h.add_all({{"live", CS::Building}, {"ending", CS::Building}, {"dead", CS::Building}, {"w1", CS::WaitingResources}});
  h.finish_journey_only("ending", true);  // its outcome between its two writes
  const pid_t holder = testing::dead_build_holder(h.home(), {"dead"});
  ASSERT_FALSE(build_run_live(h.home(), "dead"));
  std::vector<LeaseGuard> held;
  for (const char* run : {"live", "ending", "w1"}) held.push_back(build_lease_take(h.home(), run).value());
  EXPECT_EQ(build_lease_take(h.home(), "live").error(), "construction déjà en cours dans un autre processus");
  const auto journeys = std::make_tuple(h.journey("live"), h.journey("ending"), h.journey("w1"));

  auto marked = orch_mark_interrupted_runs(h.home());
  ASSERT_TRUE(marked) << marked.error();
  EXPECT_EQ(*marked, 1u);
  EXPECT_TRUE(recovery_complete_ended_runs(h.home(), unix_now_secs()));
  EXPECT_EQ(h.continuity("dead").status, CS::WaitingResources);
  EXPECT_EQ(h.continuity("dead").last_reason, "process_interrupted");
  EXPECT_EQ(h.journey("dead").status, "paused");
  EXPECT_TRUE(testing::continuity_leases_of(h.home(), holder).empty());
  EXPECT_EQ(testing::continuity_leases_of(h.home(), ::getpid()),
            (std::vector<std::string>{".build-ending.lease", ".build-live.lease", ".build-w1.lease"}));
  EXPECT_EQ(h.continuity("live").status, CS::Building);
  EXPECT_EQ(h.continuity("ending").status, CS::Building);
  EXPECT_EQ(h.continuity("w1").status, CS::WaitingResources);
  EXPECT_EQ(std::make_tuple(h.journey("live"), h.journey("ending"), h.journey("w1")), journeys);
  const auto w1 = h.continuity("w1");
  EXPECT_EQ(orch_resume_waiting_build("w1").error(), "construction déjà en cours dans un autre processus");
  EXPECT_EQ(h.continuity("w1"), w1);

  // Once released, they are marked and closed as any other.
  held.clear();
  EXPECT_EQ(orch_mark_interrupted_runs(h.home()).value(), 2u);
  EXPECT_EQ(h.continuity("live").status, CS::WaitingResources);
  EXPECT_EQ(h.journey("live").status, "paused");
  EXPECT_EQ(h.continuity("ending").status, CS::Succeeded);
  EXPECT_EQ(h.journey("w1").status, "paused");
}

// Long run ids name their lease by a digest; no short id can name it.
TEST(BuildLease, NamesFitTheLeaseRules) {
  EXPECT_EQ(build_lease_name("m123"), "build-m123");
  const std::string long_id(120, 'a');
  const std::string name = build_lease_name(long_id);
  EXPECT_TRUE(lease_name_valid(name)) << name;
  EXPECT_EQ(name.size(), kLeaseNameMax);
  EXPECT_TRUE(name.starts_with("buildsha-")) << name;
  EXPECT_NE(build_lease_name(long_id + "b"), name);
  EXPECT_EQ(build_lease_name(std::string(34, 'x')), "build-" + std::string(34, 'x'));
  EXPECT_TRUE(build_lease_name(std::string(35, 'x')).starts_with("buildsha-"));
}

TEST(MarkInterruptedRuns, AJourneyThatCannotPauseFailsAfterTheRecordsAreMarked) {
  RecoveryHome h;
  // w1 is listed after the two runs marked now; b2 points at the journey
  // that another build run finished.
  h.add_all({{"done", CS::Succeeded, 0, 0, "", testing::default_policy_sha(), 2, 60},
             {"b1", CS::Building},
             {.run = "b2", .status = CS::Building, .journey = RecoveryHome::journey_of("done")},
             {"w1", CS::WaitingResources}});
  ASSERT_TRUE(journey_finish_build(h.home(), "j-done", "done", true, 2, 2, 0, std::nullopt, std::nullopt));
  const auto done = h.journey("done");
  auto marked = orch_mark_interrupted_runs(h.home());
  ASSERT_FALSE(marked);
  EXPECT_EQ(marked.error(), "parcours terminal non reconciliable depuis succeeded");
  EXPECT_EQ(h.continuity("b1").status, CS::WaitingResources);
  EXPECT_EQ(h.continuity("b2").status, CS::WaitingResources);
  // Every other run is handled all the same.
  EXPECT_EQ(h.journey("b1").status, "paused");
  EXPECT_EQ(h.journey("w1").status, "paused");
  EXPECT_EQ(h.journey("done"), done);
}

TEST(MarkInterruptedRuns, OutcomesCutShortAreCompletedFromTheirJourneys) {
  RecoveryHome h;
  h.add_all({{"ok", CS::Building}, {"ko", CS::WaitingResources}, {"b1", CS::Building}});
  h.finish_journey_only("ok", true);
  h.finish_journey_only("ko", false, "gate_error");
  const auto ok = h.journey("ok");
  const auto ko = h.journey("ko");

  auto marked = orch_mark_interrupted_runs(h.home());
  ASSERT_TRUE(marked) << marked.error();
  EXPECT_EQ(*marked, 2u) << "ok and b1 left building";
  EXPECT_EQ(h.continuity("ok").status, CS::Succeeded);
  EXPECT_EQ(h.continuity("ok").last_reason, "");
  EXPECT_EQ(h.continuity("ko").status, CS::Blocked);
  EXPECT_EQ(h.continuity("ko").last_reason, "gate_error");
  EXPECT_EQ(h.journey("ok"), ok);
  EXPECT_EQ(h.journey("ko"), ko);
  EXPECT_EQ(h.continuity("b1").status, CS::WaitingResources);
  EXPECT_EQ(h.journey("b1").status, "paused");

  // Nothing left to complete or mark.
  EXPECT_EQ(orch_mark_interrupted_runs(h.home()).value(), 0u);
  EXPECT_EQ(h.continuity("ok").status, CS::Succeeded);
}

TEST(MarkInterruptedRuns, ACancelCutShortIsFinishedAnotherRunsCancelledJourneyStaysRefused) {
  RecoveryHome h;
  // Cut before the continuity write: a waiting run cancelled by the user,
  // and a building run whose plan ended cancelled.
  h.add_all({{"cut", CS::WaitingResources}, {"cutb", CS::Building}, {"b1", CS::Building}});
  h.cancel_journey_only("cut");
  h.cancel_journey_only("cutb");
  const auto cut_journey = h.journey("cut");

  auto marked = orch_mark_interrupted_runs(h.home());
  ASSERT_TRUE(marked) << marked.error();
  EXPECT_EQ(*marked, 2u);
  for (const char* run : {"cut", "cutb"}) {
    EXPECT_EQ(h.continuity(run).status, CS::Cancelled) << run;
    EXPECT_EQ(h.continuity(run).last_reason, "human_cancelled") << run;
    EXPECT_EQ(h.journey(run).status, "cancelled") << run;
  }
  EXPECT_EQ(h.journey("cut"), cut_journey);
  EXPECT_EQ(h.continuity("b1").status, CS::WaitingResources);
  EXPECT_EQ(h.journey("b1").status, "paused");

  // A run pointing at a journey cancelled for another run is no cut: it is
  // reported and left open, the journey stays cancelled.
  h.add({.run = "stray", .journey = RecoveryHome::journey_of("cut")});
  const auto stray = h.continuity("stray");
  marked = orch_mark_interrupted_runs(h.home());
  ASSERT_FALSE(marked);
  EXPECT_EQ(marked.error(), "parcours terminal non reconciliable depuis cancelled");
  EXPECT_EQ(h.continuity("stray"), stray);
  EXPECT_EQ(h.journey("cut"), cut_journey);
}

}  // namespace
}  // namespace corvane
