// Stopping an Operator mission from the deliveries view, on real request,
// execution, journey and continuity files in a temporary state home, with the
// process's own lane, GO registry and engine records.
#include "operator_lane/mission_stop.hpp"

#include <gtest/gtest.h>

#include "continuity/operations.hpp"
#include "journey/queries.hpp"
#include "journey/transitions.hpp"
#include "operator/request_support_test.hpp"
#include "operator/transitions.hpp"
#include "operator_execution/store.hpp"
#include "operator_execution/test_support.hpp"
#include "operator_lane/operator_lane.hpp"
#include "orchestration/build_go.hpp"
#include "platform/clock.hpp"
#include "run_state/engine_records.hpp"
#include "run_state/mission_state.hpp"
#include "run_state/plan_state.hpp"
#include "test_support/scripted_dialogs.hpp"
#include "testing.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;

// Fingerprint of the two agents `put` selects for a build, so journey, seal and request speak of
// the same team.
const std::string kTeamSha = sha256_hex("codex,fable");

// One complete world per test or loop turn: a fresh home, lane, engine records and GO registry, so
// a poisoned record or a leftover slot cannot reach the next case. `home` is declared first and
// thus destroyed last, after the lane that may still hold a lease on a file inside it.
struct Stop {
  testing::TempDir home;
  ScopedOperatorLaneForTests lane;
  ScopedEngineRecordsForTests engines;
  ScopedBuildGoStateForTests go;
  testing::ScopedDialogs dialogs;
  // Real time, because the lane calls made below without a clock argument judge expiry themselves;
  // an invented date could make the requests look expired.
  const std::uint64_t now = unix_now_secs();

  const fs::path& h() const { return home.path(); }
  // Stores a pending request and returns the exact copy, whose id and fingerprint the tests then
  // hand to `stop`.
  OperatorRequest put(std::string id, std::string intent = "consult_only") {
    auto r = testing::pending_request(std::move(id), "Corriger la page d'accueil", now);
    if (intent != r.intent) r.selected_agents = {"codex", "fable"};  // a build needs two writers
    r.intent = std::move(intent);
    // Recomputed after intent and agents are set, since changing them afterwards would leave the
    // stored fingerprint out of step with the content.
    r = testing::refingerprinted(std::move(r));
    auto stored = operator_request_store(h(), r);
    EXPECT_TRUE(stored) << stored.error();
    return r;
  }
  OperatorRequest load(const std::string& id) const { return operator_request_load(h(), id).value(); }
  Result<Json> stop(const OperatorRequest& r) {
    return oplane_stop_mission_from_delivery(h(), r.request_id, r.request_sha256);
  }
  // An ASSERT in a void helper leaves just the helper; the calling test goes on and fails at its
  // own checks.
  void claim(const OperatorRequest& r) {
    auto claimed = operator_request_claim(h(), r.request_id, r.request_sha256, now);
    ASSERT_TRUE(claimed) << claimed.error();
  }
  // Claimed, consulted through journey "j1", then its build "b1" started.
  void consulted_and_building(const OperatorRequest& r) {
    // The order follows the request's life: claimed first, then sealed with journey "j1", which
    // takes it to "consulted". The GO is consumed before the build starts, both under the run id
    // "b1" that the stop later reads from the journey.
    claim(r);
    auto journey = journey_new_consulted("j1", r.project_id, "run1", r.task_sha256, sha256_hex("spec"), kTeamSha,
                                         now, now + 3600);
    ASSERT_TRUE(journey);
    auto bound = journey_bind_operator_request(*journey, r.request_id, r.request_sha256);
    ASSERT_TRUE(bound && journey_create(h(), *bound));
    ASSERT_TRUE(operator_request_seal_consultation(h(), r.request_id, r.request_sha256, "j1", kTeamSha, now));
    ASSERT_TRUE(journey_consume_go(h(), "j1", "b1", now));
    ASSERT_TRUE(journey_start_build(h(), "j1", "b1", now));
  }
  fs::path mission_stop_file() const { return home / "orchestra" / "m1.stop"; }
  // Reserves mission "m1" in the engine record without starting an engine. Passing nullopt twice
  // gives a mission that serves no request.
  void run_mission(std::optional<std::string> id, std::optional<std::string> sha) {
    ASSERT_TRUE(orch_mission_reserve(OrchMissionRun{"m1", mission_stop_file(), now, now + 540, id, sha}));
  }
};

// The full expected answer; `cancel_requested` is fixed to true because a successful stop reports
// it so whatever it found to end.
Json answer(const OperatorRequest& r, bool confirmed, std::string status) {
  return Json{{"request_id", r.request_id},
              {"request_sha256", r.request_sha256},
              {"cancel_requested", true},
              {"stop_confirmed", confirmed},
              {"status", std::move(status)}};
}

TEST(DeliveryMissionStop, PendingAndArmedRequestsAreDeclinedAndTheLaneCloses) {
  Stop s;
  auto pending = s.put("p1");
  auto armed = s.put("p2");
  // Queues the "yes" that the authorization dialog inside `operator_lane_enable` will receive.
  s.dialogs.dialogs->push(true);
  ASSERT_TRUE(operator_lane_enable(s.h(), armed.request_id, armed.request_sha256));
  ASSERT_EQ(oplane_expire_active(s.h())->armed_request_id, "p2");

  // The pending one first: the lane armed for another request stays armed.
  auto first = s.stop(pending);
  ASSERT_TRUE(first) << first.error();
  // Compared as text, which also pins the order of the keys.
  EXPECT_EQ(first->dump(), answer(pending, true, "declined").dump());
  EXPECT_EQ(s.load("p1").reason, "Mission annulee depuis Livraisons");
  // The lane was armed for "p2", so stopping "p1" must not close it.
  EXPECT_TRUE(oplane_expire_active(s.h())->enabled);

  auto second = s.stop(armed);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(*second, answer(armed, true, "declined"));
  const auto lane = oplane_expire_active(s.h()).value();
  EXPECT_FALSE(lane.enabled);
  EXPECT_FALSE(lane.armed_request_id);

  // Already declined: nothing to decline again, the status as it stands.
  auto again = s.stop(armed);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, answer(armed, true, "declined"));
}

TEST(DeliveryMissionStop, ActiveConsultationIsSignalledAndItsGoForgotten) {
  Stop s;
  auto r = s.put("p1", "consult_then_build");
  auto other = s.put("p2");
  s.claim(r);
  (void)s.lane.lane().with(
      [&](OperatorLane& l) {
        // Fills the active slot by hand in the shape a claim leaves it, without the inventory and
        // eligibility checks a real claim goes through.
        l.active_request_id = r.request_id;
        l.active_request_sha256 = r.request_sha256;
        l.active_until = s.now + 900;
        // A real lease on disk, so the test can show below that the stop gives it back.
        l.active_lease = oplane_take_consultation_lease(s.h(), r.request_id).value();
      },
      "");
  auto sealed = sealed_consultation_new("j1", "app", "tache", "spec", kTeamSha, "consult_then_build", s.now);
  // Without this binding the sealed consultation would belong to no request and the stop would
  // have no reason to discard it.
  sealed.operator_request_id = r.request_id;
  sealed.operator_request_sha256 = r.request_sha256;
  ASSERT_TRUE(build_go_put(sealed));
  s.run_mission(r.request_id, r.request_sha256);

  auto out = s.stop(r);
  ASSERT_TRUE(out) << out.error();
  // Unconfirmed because a stop file was written: mission "m1" still holds its record.
  EXPECT_EQ(*out, answer(r, false, "declined"));
  EXPECT_EQ(testing::read_text(s.mission_stop_file()), "stop\n");
  EXPECT_FALSE(oplane_expire_active(s.h())->active_request_id);
  // The lease was carried out of the lane during the stop and must be gone once the call has
  // returned.
  EXPECT_FALSE(oplane_consultation_holder(s.h(), "p1"));
  EXPECT_FALSE(*build_go_state().with([](std::optional<SealedConsultation>& e) { return e.has_value(); }, ""));
  // The unrelated request is compared whole, not just by status.
  EXPECT_EQ(s.load("p2"), other);
}

TEST(DeliveryMissionStop, AMissionOfAnotherRequestOrOfNoneIsLeftRunning) {
  // First turn: the running mission serves "p2". Second turn: it carries neither id nor
  // fingerprint. Both must fail the comparison with "p1".
  for (const bool bound : {true, false}) {
    SCOPED_TRACE(bound);
    Stop s;
    auto r = s.put("p1");
    auto other = s.put("p2");
    if (bound)
      s.run_mission(other.request_id, other.request_sha256);
    else
      s.run_mission(std::nullopt, std::nullopt);
    auto out = s.stop(r);
    ASSERT_TRUE(out) << out.error();
    // Confirmed, since nothing belonging to "p1" was left to wait for.
    EXPECT_EQ(*out, answer(r, true, "declined"));
    EXPECT_FALSE(fs::exists(s.mission_stop_file()));
  }
}

TEST(DeliveryMissionStop, WrongFingerprintOrUnknownRequestChangesNothing) {
  Stop s;
  auto r = s.put("p1");
  s.dialogs.dialogs->push(true);
  ASSERT_TRUE(operator_lane_enable(s.h(), r.request_id, r.request_sha256));
  // Lane and mission are both bound to the request, so a stop that acted before checking the
  // fingerprint would show in the checks at the end.
  s.run_mission(r.request_id, r.request_sha256);

  // Has the length of a real fingerprint, so the refusal comes from the comparison and not from
  // the shape.
  auto wrong = oplane_stop_mission_from_delivery(s.h(), r.request_id, std::string(64, 'f'));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), "DELIVERY-STOP: empreinte de mission differente");
  // Not trimmed: a fingerprint with a trailing line break is another one.
  auto padded = oplane_stop_mission_from_delivery(s.h(), r.request_id, r.request_sha256 + "\n");
  ASSERT_FALSE(padded);
  EXPECT_EQ(padded.error(), "DELIVERY-STOP: empreinte de mission differente");
  auto unknown = oplane_stop_mission_from_delivery(s.h(), "p9", r.request_sha256);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "DELIVERY-STOP: mission introuvable");

  // Request, armed slot and mission are all as before after three refused calls.
  EXPECT_EQ(s.load("p1"), r);
  EXPECT_EQ(oplane_expire_active(s.h())->armed_request_id, "p1");
  EXPECT_FALSE(fs::exists(s.mission_stop_file()));
}

TEST(DeliveryMissionStop, HeadlessExecutionIsCancelled) {
  // `confirmed` also selects the final execution status expected below: "cancelled" when true,
  // "cancelling" when false. A case with an `error` uses neither.
  struct Case {
    std::string status;
    std::string request_sha;  // empty: the request's own
    bool confirmed;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"authorized", "", true, ""},  // closed at once
      {"running", "", false, ""},    // asked to stop: "cancelling"
      {"running", std::string(64, 'e'), false, "DELIVERY-STOP: execution incoherente"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status + c.request_sha);
    Stop s;
    auto r = s.put("p1", "consult_then_build");
    auto e = testing::sample_execution("exec-1", r.request_id);
    // The third case stores a foreign fingerprint under the right request id, so the execution is
    // found and then rejected.
    e.request_sha256 = c.request_sha.empty() ? r.request_sha256 : c.request_sha;
    e.project_id = r.project_id;
    e.created_at = e.updated_at = s.now;
    e.expires_at = s.now + 3600;
    e.status = c.status;
    // Stage and launch count go with the status: an authorized execution has launched nothing yet.
    e.stage = c.status == "authorized" ? "authorized" : "consultation";
    if (c.status == "authorized") e.launch_attempts = 0;
    ASSERT_TRUE(operator_execution_store(s.h(), e));

    auto out = s.stop(r);
    if (!c.error.empty()) {
      ASSERT_FALSE(out);
      EXPECT_EQ(out.error(), c.error);
      // The mismatch is noticed before the cancel is called, so the execution keeps its status.
      EXPECT_EQ(operator_execution_load(s.h(), "exec-1")->status, c.status);
      continue;
    }
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(*out, answer(r, c.confirmed, "declined"));
    EXPECT_EQ(operator_execution_load(s.h(), "exec-1")->status, c.confirmed ? "cancelled" : "cancelling");
  }
}

TEST(DeliveryMissionStop, RunningConstructionIsSignalled) {
  Stop s;
  auto r = s.put("p1", "consult_then_build");
  s.consulted_and_building(r);
  const fs::path plan_stop = s.home / "pilot" / "plans" / "b1.stop";
  // Puts "b1" in the plan record with its stop path, which is what marks the build as running in
  // this process.
  ASSERT_TRUE(plan_run_start_guard("b1", plan_stop));

  auto out = s.stop(r);
  ASSERT_TRUE(out) << out.error();
  // The status stays "consulted": a consulted request is no longer open, so it is not declined.
  EXPECT_EQ(*out, answer(r, false, "consulted"));
  EXPECT_EQ(testing::read_text(plan_stop), "stop\n");
  // The stop just signals; moving the journey on is left to the running build.
  EXPECT_EQ(journey_load(s.h(), "j1")->status, "building");
}

TEST(DeliveryMissionStop, WaitingConstructionIsCancelled) {
  Stop s;
  auto r = s.put("p1", "consult_then_build");
  s.consulted_and_building(r);
  // Gives a run a continuity file in its initial state, which the first stop below finds as
  // Building.
  const auto waiting = [&](std::string run, std::string journey) {
    auto state = continuity_new_state(run, journey, r.project_id, "generated-plans/" + run + ".toml",
                                      {"codex", "fable"}, std::string(64, 'a'), s.now);
    ASSERT_TRUE(state && continuity_create(s.h(), *state));
  };
  waiting("b1", "j1");
  // Another run holds the plan engine: not this construction.
  const fs::path other_stop = s.home / "pilot" / "plans" / "b2.stop";
  // Keeps the plan record occupied, so the run ids must really be compared; taking whichever run
  // is there would stop "b2".
  ASSERT_TRUE(plan_run_start_guard("b2", other_stop));

  // Still building in no process of ours: nothing to cancel, nothing to signal.
  auto building = s.stop(r);
  ASSERT_TRUE(building) << building.error();
  // True because no signal was written and no execution is pending, although the continuity still
  // says Building.
  EXPECT_EQ(*building, answer(r, true, "consulted"));
  EXPECT_EQ(continuity_load(s.h(), "b1")->status, ContinuityStatus::Building);

  // This change of status is what makes the second stop cancel the run that the first one left
  // alone.
  ASSERT_TRUE(continuity_mark_waiting(s.h(), "b1", "quota_exhausted", s.now));
  auto out = s.stop(r);
  ASSERT_TRUE(out) << out.error();
  // Cancelling a waiting run takes effect during the call, so the answer remains confirmed.
  EXPECT_EQ(*out, answer(r, true, "consulted"));
  EXPECT_EQ(continuity_load(s.h(), "b1")->status, ContinuityStatus::Cancelled);
  EXPECT_EQ(journey_load(s.h(), "j1")->status, "cancelled");
  EXPECT_FALSE(fs::exists(other_stop));
}

TEST(DeliveryMissionStop, AFailedCancellationOfTheWaitingConstructionIsTheAnswer) {
  Stop s;
  auto r = s.put("p1", "consult_then_build");
  s.consulted_and_building(r);
  // The waiting run names a journey that does not exist: its cancellation fails.
  auto state = continuity_new_state("b1", "j-absent", r.project_id, "generated-plans/b1.toml", {"codex", "fable"},
                                    std::string(64, 'a'), s.now);
  ASSERT_TRUE(state && continuity_create(s.h(), *state));
  ASSERT_TRUE(continuity_mark_waiting(s.h(), "b1", "quota_exhausted", s.now));
  // The same journey call made directly yields the expected text, so the test does not copy a
  // message owned by another module.
  const auto expected = journey_cancel_build(s.h(), "j-absent", "b1", 0, 0, 0, std::nullopt);
  ASSERT_FALSE(expected);

  auto out = s.stop(r);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), expected.error());
  // The run keeps waiting: a failed cancellation must not mark it cancelled.
  EXPECT_EQ(continuity_load(s.h(), "b1")->status, ContinuityStatus::WaitingResources);
}

TEST(DeliveryMissionStop, PoisonedRecordsAnswerTheirOwnTexts) {
  struct Case {
    std::string record;
    std::string error;
  };
  // Listed in the order the stop reaches the records. Each case poisons one record, so the steps
  // before it succeed and its own text is the first error met.
  const std::vector<Case> cases = {
      {"start", "DELIVERY-STOP: verrou indisponible"},
      {"lane", "DELIVERY-STOP: lane indisponible"},
      {"go", "DELIVERY-STOP: synthese indisponible"},
      {"mission", "DELIVERY-STOP: consultation indisponible"},
      {"plan", "DELIVERY-STOP: construction indisponible"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.record);
    Stop s;
    auto r = s.put("p1", "consult_then_build");
    // Needed for the "plan" case: the plan record is read just when a journey of this request
    // names a build run.
    s.consulted_and_building(r);
    if (c.record == "start") engine_start_lock().poison();
    if (c.record == "lane") s.lane.lane().poison();
    if (c.record == "go") build_go_state().poison();
    if (c.record == "mission") orch_mission_state().poison();
    if (c.record == "plan") plan_run_state().poison();
    auto out = s.stop(r);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), c.error);
  }
}

}  // namespace
}  // namespace corvane
