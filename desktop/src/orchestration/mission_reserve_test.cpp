/*
 * Tests the mission reservation against real state in a temporary home: the record and stop file
 * of a winner, the answer and journal event of each refusal, and the request pair kept by a bound
 * mission. A shared fixture replaces the engine records and the Operator lane for each test and
 * reads back the record and the newest event. The refusals run as a table, each row in a fresh
 * fixture with one obstacle put in place before the attempt.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>

#include "diagnostics/journal.hpp"
#include "operator/request_support_test.hpp"
#include "operator/transitions.hpp"
#include "orchestration/mission_reserve.hpp"
#include "orchestration/seal.hpp"
#include "platform/clock.hpp"
#include "run_state/engine_records.hpp"
#include "run_state/pilot_state.hpp"
#include "run_state/plan_state.hpp"
#include "test_support/operator_claim.hpp"
#include "test_support/project_fixture.hpp"
#include "test_support/scripted_dialogs.hpp"
#include "testing.hpp"

namespace corvane {
namespace {
namespace fs = std::filesystem;

// Members are destroyed in reverse order, so the temporary folder outlives the scoped engine
// records and lane.
struct MissionHome {
  testing::TempDir home;
  ScopedEngineRecordsForTests engines;
  ScopedOperatorLaneForTests lane;
  fs::path stop(std::string_view id) const { return home.path() / "orchestra" / (std::string(id) + ".stop"); }
  OrchMissionStart start(std::string id, std::size_t agents = 3) const {
    return {home.path(), id, "app", stop(id), agents, std::nullopt};
  }
  std::optional<OrchMissionRun> record() const {
    // Returns a copy, so a test can inspect the record after the lock is released.
    return orch_mission_state().with([](std::optional<OrchMissionRun>& run) { return run; }, "").value();
  }
  // A request of project "app" armed through the native dialog and claimed.
  OperatorRequest claimed_request(std::string id) const {
    fs::create_directories(home.path() / ".git");
    testing::save_app_project(home.path());
    auto r = testing::pending_request(std::move(id), "Relire la page d'accueil du site", unix_now_secs());
    r.project_id = "app";
    // The project was changed after the request was built, so its fingerprint is computed again
    // before the claim.
    r = testing::refingerprinted(std::move(r));
    testing::claim_through_dialogs(home.path(), r,
                                   {{"fable", "official_cli", "app", "official-cli:fable", true, false, false},
                                    {"qwen", "ready", std::nullopt, std::nullopt, true, false, false}});
    return r;
  }
  // The newest journal event: code and message.
  std::pair<std::string, std::string> last_event() const {
    auto events = diag_read_events(home.path(), 1);
    // An empty pair stands for no event, which is what a table row with an empty code and message
    // expects.
    if (events.empty()) return {};
    return {events.front().code, events.front().message};
  }
};

TEST(MissionReserveRun, WinsWritesTheRecordAndFreesOnGuardRelease) {
  MissionHome m;
  testing::write_text(m.stop("o1"), "expired\n");  // left by an earlier run with this id
  const std::uint64_t before = unix_now_secs();
  {
    auto guard = orch_mission_reserve_run(m.start("o1"));
    ASSERT_TRUE(guard) << guard.error();
    EXPECT_FALSE(fs::exists(m.stop("o1")));
    auto run = m.record();
    ASSERT_TRUE(run);
    EXPECT_EQ(run->run_id, "o1");
    EXPECT_GE(run->started_at, before);
    // Holds exactly, with no tolerance, because the start and the deadline come from one clock
    // reading.
    EXPECT_EQ(run->deadline_at, orch_mission_deadline(run->started_at, 3));
    EXPECT_FALSE(run->operator_request_id);
    // Written while the mission holds the engine, so the check after the block shows that
    // releasing the guard removes the stop file too.
    testing::write_text(m.stop("o1"), "stop\n");
  }
  EXPECT_FALSE(m.record());
  EXPECT_FALSE(fs::exists(m.stop("o1")));
  EXPECT_TRUE(diag_read_events(m.home.path(), 10).empty());
}

TEST(MissionReserveRun, EachRefusalJournalsItsEventAndHoldsNothing) {
  struct Case {
    std::string name, text, code, message;
  };
  // An empty `text` means the answer is not compared; an empty code and message mean that no event
  // may be journalled.
  const Case cases[] = {
      {"pilot", "une boucle Pilote est déjà active", "orch_reservation_conflict",
       "Une boucle Pilote occupe déjà le moteur"},
      {"plan", "un Work Plan est déjà actif", "orch_reservation_conflict", "Un Work Plan occupe déjà le moteur"},
      {"mission", "une mission Ruvezidoz est déjà active : o1", "orch_reservation_conflict",
       "Une autre mission Ruvezidoz occupe déjà le moteur"},
      {"same-id", "une mission Ruvezidoz est déjà active : o2", "orch_reservation_conflict",
       "Une autre mission Ruvezidoz occupe déjà le moteur"},
      {"lock", "verrou de démarrage indisponible", "orch_reservation_lock_failed",
       "Le verrou global de démarrage est indisponible"},
      {"tombstone", "", "orch_cancel_tombstone_cleanup_failed", "Un ancien marqueur d'arrêt n'a pas pu être retiré"},
      {"unbound-lane", orch_error::kOperatorBindingLost.text(), "operator_binding_expired_before_start",
       "La capacité Operator a expiré avant la réservation du run"},
      // The lane's own error is answered unchanged, without an event.
      {"poisoned-lane", "verrou de lane Operator indisponible", "", ""},
      {"other-request", orch_error::kOperatorBindingLost.text(), "operator_binding_expired_before_start",
       "La capacité Operator a expiré avant la réservation du run"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MissionHome m;
    // Declared outside the branches so that the first mission still holds the engine when the
    // second one tries.
    std::optional<MissionReservation> first;
    auto start = m.start("o2");
    if (c.name == "pilot") {
      ASSERT_TRUE(pilot_run_start_guard({"p1", "p.stop", "codex", 0}));
    }
    if (c.name == "plan") {
      ASSERT_TRUE(plan_run_start_guard("m1", m.home.path() / "m1.stop"));
    }
    if (c.name == "mission") first.emplace(std::move(orch_mission_reserve_run(m.start("o1")).value()));
    if (c.name == "same-id") {
      first.emplace(std::move(orch_mission_reserve_run(m.start("o2")).value()));
      // Written after the first reservation, since winning would have removed it. The refused
      // start must then leave it alone, although both missions share the path.
      testing::write_text(m.stop("o2"), "stop\n");
    }
    // An exception thrown under the start lock poisons it, so the next reservation is refused
    // without naming any record.
    if (c.name == "lock") (void)engine_start_lock().with([](auto&) { throw std::runtime_error("x"); }, "");
    // Puts a non-empty folder where the stop file should be, so removing it as a plain file fails.
    if (c.name == "tombstone") testing::write_text(m.stop("o2") / "inside", "x");
    // Matches "unbound-lane", where nothing was claimed, and "poisoned-lane"; in "other-request"
    // the lane holds "r2" while the mission asks for "r1".
    if (c.name.ends_with("lane") || c.name == "other-request") start.operator_request = {{"r1", "aa"}};
    if (c.name == "other-request") (void)m.claimed_request("r2");
    if (c.name == "poisoned-lane") (void)operator_lane().with([](auto&) { throw std::runtime_error("x"); }, "");

    auto got = orch_mission_reserve_run(start);
    ASSERT_FALSE(got);
    if (!c.text.empty()) {
      EXPECT_EQ(got.error(), c.text);
    }
    EXPECT_EQ(m.last_event(), std::make_pair(c.code, c.message));
    auto run = m.record();
    // The record must be the first mission's or none at all: "o1" in the "mission" row, empty in
    // the "pilot" row.
    EXPECT_EQ(run ? run->run_id : "", first ? first->run_id() : "");
    // A start refused because this very mission runs keeps its stop request.
    if (c.name == "same-id") {
      EXPECT_EQ(testing::read_text(m.stop("o2")), "stop\n");
    }
  }
}

TEST(MissionReserveRun, BoundMissionKeepsTheRequestPairWhenTheLaneStillHoldsIt) {
  MissionHome m;
  const OperatorRequest r = m.claimed_request("r1");
  auto start = m.start("r1", 1);
  // Uses the claimed request's own id and fingerprint, as the lane check compares both.
  start.operator_request = {{r.request_id, r.request_sha256}};
  auto guard = orch_mission_reserve_run(start);
  ASSERT_TRUE(guard) << guard.error();
  auto run = m.record();
  ASSERT_TRUE(run);
  EXPECT_EQ(run->operator_request_id, "r1");
  EXPECT_EQ(run->operator_request_sha256, r.request_sha256);
}

}  // namespace
}  // namespace corvane
