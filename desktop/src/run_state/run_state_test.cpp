#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "diagnostics/journal.hpp"
#include "platform/clock.hpp"
#include "run_state/engine_records.hpp"
#include "run_state/local_work.hpp"
#include "run_state/mission_state.hpp"
#include "run_state/pilot_state.hpp"
#include "run_state/plan_state.hpp"
#include "testing.hpp"

namespace corvane {
namespace {
namespace fs = std::filesystem;
using testing::read_text;
using testing::write_text;

// Poisons a record the way a failing holder does.
template <class T>
void poison_by_throw(PoisonMutex<T>& record) {
  (void)record.with([](T&) { throw std::runtime_error("holder failed"); }, "");
}

void occupy(EngineRecord record, std::string_view id) {
  auto& r = engine_records();
  const std::string run(id);
  auto ok = [](auto written) { ASSERT_TRUE(written); };
  switch (record) {
    case EngineRecord::CoopSlot: ok(r.coop.with([&](auto& h) { h = LocalWorkRun{run, "c.stop", 1, 2}; }, "")); break;
    case EngineRecord::ArenaSlot: ok(r.arena.with([&](auto& h) { h = LocalWorkRun{run, "a.stop", 1, 2}; }, "")); break;
    case EngineRecord::Mission: ok(r.mission.with([&](auto& h) { h = OrchMissionRun{run, "o.stop", 1, 2}; }, "")); break;
    case EngineRecord::Pilot: ok(r.pilot.with([&](auto& h) { h = PilotRun{run, "p.stop", "codex", 1}; }, "")); break;
    case EngineRecord::Plan: ok(r.plan.with([&](auto& h) { h = PlanRunReservation{run, "m.stop", 1}; }, "")); break;
  }
}

void poison(EngineRecord record) {
  auto& r = engine_records();
  switch (record) {
    case EngineRecord::CoopSlot: poison_by_throw(r.coop); break;
    case EngineRecord::ArenaSlot: poison_by_throw(r.arena); break;
    case EngineRecord::Mission: poison_by_throw(r.mission); break;
    case EngineRecord::Pilot: poison_by_throw(r.pilot); break;
    case EngineRecord::Plan: poison_by_throw(r.plan); break;
  }
}

constexpr EngineRecord kAll[] = {EngineRecord::CoopSlot, EngineRecord::ArenaSlot, EngineRecord::Mission,
                                 EngineRecord::Pilot, EngineRecord::Plan};

// A state home of the test's own: the starts take the home's leases, which
// tests running at the same time in other processes must not meet.
struct PrivateHome {
  testing::TempDir dir;
  testing::ScopedEnv env{"CORVANE_HOME", dir.path().string()};
};

struct Starter {
  std::string name;
  EngineRecord own;
  std::function<Result<void>()> start;  // starts the run "new"
};

std::vector<Starter> starters() {
  return {
      {"vudizuz", EngineRecord::CoopSlot, [] { return local_work_start_guard(local_coop_run(), "new", "n.stop", 9); }},
      {"dovir", EngineRecord::ArenaSlot, [] { return local_work_start_guard(local_arena_run(), "new", "n.stop", 9); }},
      {"mission", EngineRecord::Mission, [] { return engine_start_text(orch_mission_reserve({"new", "n.stop", 0, 9})); }},
      {"pilot", EngineRecord::Pilot, [] { return pilot_run_start_guard({"new", "n.stop", "codex", 0}); }},
      {"plan", EngineRecord::Plan, [] { return plan_run_start_guard("new", "n.stop"); }},
      {"build", EngineRecord::Plan, [] { return plan_run_build_reserve("new", "n.stop", [] { return Result<void>{}; }); }},
  };
}

// Expected answer of a starter meeting one occupied ("x1") or poisoned
// record; empty: the record is not examined and the start goes through.
std::string expected(const std::string& starter, EngineRecord record, bool poisoned) {
  const bool local = starter == "vudizuz" || starter == "dovir";
  switch (record) {
    case EngineRecord::CoopSlot:
      if (!local) return "";
      return poisoned ? "état Vudizuz indisponible" : "un travail local est déjà actif";
    case EngineRecord::ArenaSlot:
      if (!local) return "";
      return poisoned ? "état Dovir indisponible" : "un travail local est déjà actif";
    case EngineRecord::Mission:
      if (poisoned) return "état Ruvezidoz indisponible";
      return local || starter == "build" ? "une mission Ruvezidoz est déjà active"
                                         : "une mission Ruvezidoz est déjà active : x1";
    case EngineRecord::Pilot:
      if (poisoned) return local ? "état Pilote indisponible" : "état pilote indisponible";
      if (local) return "un travail de modification est déjà actif";
      if (starter == "mission" || starter == "build") return "une boucle Pilote est déjà active";
      return "une boucle est déjà active : x1";
    case EngineRecord::Plan:
      if (poisoned) return local || starter == "mission" ? "état Plans indisponible" : "état orchestre indisponible";
      if (local) return "un travail de modification est déjà actif";
      if (starter == "mission") return "un Work Plan est déjà actif";
      return "un plan est déjà actif : x1";
  }
  return "?";
}

// The run id held by a record, "" when empty, "poisoned" when poisoned.
std::string held(EngineRecord record) {
  auto occupant = engine_record_occupant(record, "poisoned");
  if (!occupant) return occupant.error();
  return occupant->value_or("");
}

TEST(EngineExclusivity, EveryStarterAgainstEachOccupiedAndPoisonedRecord) {
  PrivateHome state_home;
  for (const auto& starter : starters()) {
    for (EngineRecord record : kAll) {
      for (bool poisoned : {false, true}) {
        ScopedEngineRecordsForTests fresh;
        if (poisoned) poison(record); else occupy(record, "x1");
        const std::string want = expected(starter.name, record, poisoned);
        auto got = starter.start();
        SCOPED_TRACE(starter.name + " / " + std::to_string(static_cast<int>(record)) + (poisoned ? " poisoned" : " occupied"));
        if (want.empty()) {
          EXPECT_TRUE(got) << got.error();
          EXPECT_EQ(held(starter.own), "new");
        } else {
          ASSERT_FALSE(got);
          EXPECT_EQ(got.error(), want);
          // Nothing written: every other record is still empty.
          for (EngineRecord other : kAll) {
            if (other != record) {
              EXPECT_EQ(held(other), "");
            }
          }
          EXPECT_EQ(held(record), poisoned ? "poisoned" : "x1");
        }
      }
    }
  }
}

TEST(EngineExclusivity, APoisonedStartLockRefusesEveryStarterForGood) {
  ScopedEngineRecordsForTests fresh;
  poison_by_throw(engine_start_lock());
  for (const auto& starter : starters()) {
    for (int again = 0; again < 2; ++again) {
      auto got = starter.start();
      ASSERT_FALSE(got) << starter.name;
      EXPECT_EQ(got.error(), "verrou de démarrage indisponible");
    }
  }
  for (EngineRecord record : kAll) EXPECT_EQ(held(record), "");
  // Status and stop never take the start lock.
  EXPECT_TRUE(plan_run_status());
}

TEST(EngineExclusivity, InnerStepsRefuseWithoutWriting) {
  PrivateHome state_home;
  ScopedEngineRecordsForTests fresh;
  auto build = plan_run_build_reserve("m1", "m1.stop", [] { return Result<void>(std::unexpected("registre de consultation indisponible")); });
  ASSERT_FALSE(build);
  EXPECT_EQ(build.error(), "registre de consultation indisponible");
  EXPECT_EQ(held(EngineRecord::Plan), "");
  auto mission = orch_mission_reserve({"o1", "o1.stop", 0, 9}, [] { return Result<void>(std::unexpected("lane")); });
  ASSERT_FALSE(mission);
  EXPECT_EQ(mission.error().text, "lane");
  EXPECT_EQ(held(EngineRecord::Mission), "");

  // The refusal names the record, for the mission's conflict events.
  occupy(EngineRecord::Pilot, "p1");
  mission = orch_mission_reserve({"o1", "o1.stop", 0, 9});
  ASSERT_FALSE(mission);
  EXPECT_EQ(mission.error().record, EngineRecord::Pilot);
  EXPECT_FALSE(mission.error().poisoned);
}

TEST(EngineExclusivity, ConcurrentStartsHaveExactlyOneWinner) {
  PrivateHome state_home;
  for (int round = 0; round < 20; ++round) {
    ScopedEngineRecordsForTests fresh;
    std::atomic<int> wins{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([&, i] {
        while (!go.load()) std::this_thread::yield();
        const std::string id = "r" + std::to_string(i);
        Result<void> got;
        switch (i % 4) {
          case 0: got = engine_start_text(orch_mission_reserve({id, "s", 0, 0})); break;
          case 1: got = pilot_run_start_guard({id, "s", "codex", 0}); break;
          case 2: got = plan_run_start_guard(id, "s"); break;
          default: got = plan_run_build_reserve(id, "s"); break;
        }
        if (got) ++wins;
      });
    }
    go = true;
    for (auto& t : threads) t.join();
    EXPECT_EQ(wins.load(), 1);
    int occupied = 0;
    for (EngineRecord record : kAll) occupied += held(record).empty() ? 0 : 1;
    EXPECT_EQ(occupied, 1);
  }
}

// An engine or a local work held by another process on the same state home:
// the child runs `engine` as "x1" (on the plan record, a Work Plan run or a
// build's reservation, as `work` says) and waits. Each start here that would
// meet it in this process is refused as it would be here, until the child
// ends its run or is killed.
class EngineInAnotherProcess {
 public:
  explicit EngineInAnotherProcess(EngineRecord engine, PlanWork work = PlanWork::WorkPlan) {
    int up[2], down[2];
    if (::pipe(up) != 0 || ::pipe(down) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(up[0]);
      ::close(down[1]);
      Result<void> started;
      switch (engine) {
        case EngineRecord::Mission: started = engine_start_text(orch_mission_reserve({"x1", "x1.stop", 0, 9})); break;
        case EngineRecord::Pilot: started = pilot_run_start_guard({"x1", "x1.stop", "codex", 0}); break;
        case EngineRecord::CoopSlot: started = local_work_start_guard(local_coop_run(), "x1", "x1.stop", 9); break;
        case EngineRecord::ArenaSlot: started = local_work_start_guard(local_arena_run(), "x1", "x1.stop", 9); break;
        default:
          started = work == PlanWork::Build ? plan_run_build_reserve("x1", "x1.stop") : plan_run_start_guard("x1", "x1.stop");
          break;
      }
      char c = started ? '1' : '0';
      (void)!::write(up[1], &c, 1);
      // Asked to end: the record is cleared as the engine's end clears it.
      if (::read(down[0], &c, 1) == 1) {
        orch_mission_slot_clear("x1");
        pilot_run_slot_clear("x1");
        plan_run_slot_clear("x1");
        local_run_slot_clear(local_coop_run(), "x1");
        local_run_slot_clear(local_arena_run(), "x1");
        (void)!::write(up[1], &c, 1);
        (void)::read(down[0], &c, 1);
      }
      ::_exit(0);
    }
    ::close(up[1]);
    ::close(down[0]);
    up_ = up[0];
    down_ = down[1];
    char c = 0;
    running_ = pid_ > 0 && ::read(up_, &c, 1) == 1 && c == '1';
  }
  ~EngineInAnotherProcess() {
    kill();
    ::close(up_);
    ::close(down_);
  }
  bool running() const { return running_; }
  pid_t pid() const { return pid_; }
  void end() {
    char c = 'e';
    ASSERT_EQ(::write(down_, &c, 1), 1);
    ASSERT_EQ(::read(up_, &c, 1), 1);
  }
  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int up_ = -1, down_ = -1;
  bool running_ = false;
};

// A local work elsewhere refuses only the local works: the engines that do
// not look at the local slots here start beside it.
TEST(EngineAcrossProcesses, AnEngineElsewhereOnTheHomeRefusesAsInThisProcessUntilItEnds) {
  testing::TempDir home;
  testing::ScopedEnv env{"CORVANE_HOME", home.path().string()};
  std::vector<std::pair<EngineRecord, PlanWork>> elsewhere;
  for (EngineRecord engine : kAll) elsewhere.emplace_back(engine, PlanWork::WorkPlan);
  // A build, told as one elsewhere, meets the starts here as the plan it runs as.
  elsewhere.emplace_back(EngineRecord::Plan, PlanWork::Build);
  for (const auto& [engine, work] : elsewhere) {
    for (const bool killed : {false, true}) {
      SCOPED_TRACE(std::to_string(static_cast<int>(engine)) + (work == PlanWork::Build ? " build" : "") +
                   (killed ? " killed" : " ended"));
      EngineInAnotherProcess other(engine, work);
      ASSERT_TRUE(other.running());
      for (const auto& starter : starters()) {
        ScopedEngineRecordsForTests fresh;
        auto got = starter.start();
        const std::string want = expected(starter.name, engine, false);
        if (want.empty()) {
          EXPECT_TRUE(got) << starter.name << " : " << got.error();
          EXPECT_EQ(held(starter.own), "new") << starter.name;
          // Ended as an engine ends, its note with it.
          orch_mission_slot_clear("new");
          pilot_run_slot_clear("new");
          plan_run_slot_clear("new");
          continue;
        }
        ASSERT_FALSE(got) << starter.name;
        EXPECT_EQ(got.error(), want) << starter.name;
        for (EngineRecord record : kAll) EXPECT_EQ(held(record), "") << starter.name;
      }
      if (killed) {
        other.kill();
      } else {
        other.end();
        EXPECT_FALSE(fs::exists(engine_lease_folder(home.path()) / "engine.json"));
        EXPECT_FALSE(fs::exists(engine_lease_folder(home.path()) / ".local-work.lease"));
      }
      // Its end, or its death, frees the engine for each starter here.
      for (const auto& starter : starters()) {
        ScopedEngineRecordsForTests fresh;
        auto got = starter.start();
        EXPECT_TRUE(got) << starter.name << " : " << got.error();
      }
    }
  }
}

// A local work that cannot take the home's lease, its engine folder being a
// file: refused with the lease's own text, nothing recorded.
TEST(EngineAcrossProcesses, ALocalWorkRefusedTheHomesLeaseAnswersItsText) {
  ScopedEngineRecordsForTests fresh;
  testing::TempDir home;
  testing::ScopedEnv env{"CORVANE_HOME", home.path().string()};
  write_text(engine_lease_folder(home.path()), "");
  const auto lease = lease_live_try_acquire_below(home.path(), engine_lease_folder(home.path()), "local-work");
  ASSERT_FALSE(lease);
  for (LocalWorkSlot* slot : {&local_coop_run(), &local_arena_run()}) {
    auto got = local_work_start_guard(*slot, "l1", "l1.stop", 9);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), lease.error());
  }
  for (EngineRecord record : kAll) EXPECT_EQ(held(record), "");
}

// A dead holder's lease and note go, the engine's and the local work's; a
// living holder's stay, in another process or in this one. A start here
// beside the removal, over a dead holder's lease, is never refused for it.
TEST(EngineAcrossProcesses, ADeadHoldersLeaseAndNoteGoALivingOnesStay) {
  testing::TempDir home;
  testing::ScopedEnv env{"CORVANE_HOME", home.path().string()};
  const fs::path folder = engine_lease_folder(home.path());
  const std::set<std::string> both = {".engine.lease", "engine.json"};
  const std::set<std::string> local = {".local-work.lease", "local-work.json"};
  for (const auto& [engine, files] : {std::pair{EngineRecord::Pilot, both}, std::pair{EngineRecord::ArenaSlot, local}}) {
    EngineInAnotherProcess other(engine);
    ASSERT_TRUE(other.running());
    engine_home_clear_dead(home.path());
    EXPECT_EQ(testing::entry_names(folder), files);
    other.kill();
    EXPECT_EQ(testing::entry_names(folder), files);
    engine_home_clear_dead(home.path());
    EXPECT_EQ(testing::entry_names(folder), std::set<std::string>{});
  }
  {
    // A dead engine's beside a living local work's: only the dead one goes.
    EngineInAnotherProcess dead(EngineRecord::Mission);
    ASSERT_TRUE(dead.running());
    dead.kill();
    EngineInAnotherProcess living(EngineRecord::CoopSlot);
    ASSERT_TRUE(living.running());
    engine_home_clear_dead(home.path());
    EXPECT_EQ(testing::entry_names(folder), local);
  }
  engine_home_clear_dead(home.path());
  {
    ScopedEngineRecordsForTests fresh;
    ASSERT_TRUE(local_work_start_guard(local_coop_run(), "c1", "c1.stop", 9));
    ASSERT_TRUE(plan_run_start_guard("m1", "m1.stop"));
    engine_home_clear_dead(home.path());
    std::set<std::string> all = both;
    all.insert(local.begin(), local.end());
    EXPECT_EQ(testing::entry_names(folder), all);
    plan_run_slot_clear("m1");
    local_run_slot_clear(local_coop_run(), "c1");
    EXPECT_EQ(testing::entry_names(folder), std::set<std::string>{});
  }
  // A dead holder's lease and note each round; the removal starts at a
  // later instant each time, from before the start's claim to after it.
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    {
      EngineInAnotherProcess dead(EngineRecord::Pilot);
      ASSERT_TRUE(dead.running());
    }
    ScopedEngineRecordsForTests fresh;
    std::atomic<bool> go{false};
    std::thread clear([&] {
      while (!go) std::this_thread::yield();
      const auto at = std::chrono::steady_clock::now() + std::chrono::microseconds(50 * round);
      while (std::chrono::steady_clock::now() < at) std::this_thread::yield();
      engine_home_clear_dead(home.path());
    });
    go = true;
    auto started = plan_run_start_guard("m1", "m1.stop");
    clear.join();
    ASSERT_TRUE(started) << started.error();
    const Json note = json_parse_strict(read_text(folder / "engine.json")).value();
    EXPECT_EQ(note.at("runId"), "m1");
    EXPECT_EQ(note.at("pid"), ::getpid());
    plan_run_slot_clear("m1");
  }
}

// Work another process runs on the home, of each kind: every status here
// tells it (kind, run id, start, pid) beside this process's own, and each
// stop that finds nothing of its own names it with that process's pid when
// it looks at that work's lease, its old text otherwise. Once the other
// process has ended, or died, nothing is told.
TEST(EngineAcrossProcesses, WorkElsewhereIsToldByTheStatusAndNamedByTheStops) {
  PrivateHome state_home;
  const fs::path home = state_home.dir.path();
  struct Stop {
    std::string name;
    std::function<Result<std::string>()> stop;
    bool engine;
    std::string old_text;
  };
  const std::vector<Stop> stops = {
      {"orch_stop", orch_mission_stop, true, "aucune mission Ruvezidoz active"},
      {"pilot_stop", pilot_run_stop, true, "aucune boucle active"},
      {"orchestrator_stop", plan_run_stop, true, "aucun plan actif"},
      {"coop_stop", [] { return local_work_stop(local_coop_run()); }, false, "aucun travail local actif"},
      {"arena_stop", [] { return local_work_stop(local_arena_run()); }, false, "aucun travail local actif"},
  };
  const auto answers = [&] {
    std::vector<std::string> out;
    for (const auto& s : stops) {
      auto got = s.stop();
      out.push_back(got ? "stopped " + *got : got.error());
    }
    return out;
  };
  std::vector<std::string> old_texts;
  for (const auto& s : stops) old_texts.push_back(s.old_text);
  struct Kind {
    EngineRecord record;
    std::string kind;
    std::string words;
    PlanWork work = PlanWork::WorkPlan;
  };
  for (const auto& [record, kind, words, work] :
       {Kind{EngineRecord::Mission, "mission", "une mission Ruvezidoz x1"}, Kind{EngineRecord::Pilot, "pilot", "une boucle Pilote x1"},
        Kind{EngineRecord::Plan, "plan", "un Work Plan x1"},
        Kind{EngineRecord::Plan, "build", "une construction x1", PlanWork::Build},
        Kind{EngineRecord::CoopSlot, "coop", "un Vudizuz local x1"},
        Kind{EngineRecord::ArenaSlot, "arena", "une Dovir locale x1"}}) {
    SCOPED_TRACE(kind);
    ScopedEngineRecordsForTests fresh;
    const std::uint64_t before = unix_now_secs();
    EngineInAnotherProcess other(record, work);
    ASSERT_TRUE(other.running());
    const std::uint64_t after = unix_now_secs();
    const Json told = work_elsewhere_json(home);
    ASSERT_TRUE(told.is_array()) << told.dump();
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(json_compact(told.at(0)),
              json_compact(Json::object({{"kind", kind}, {"runId", "x1"}, {"startedAt", told.at(0).at("startedAt")},
                                         {"pid", other.pid()}})));
    ASSERT_TRUE(told.at(0).at("startedAt").is_number_unsigned());
    EXPECT_GE(told.at(0).at("startedAt").get<std::uint64_t>(), before);
    EXPECT_LE(told.at(0).at("startedAt").get<std::uint64_t>(), after);
    const bool engine = record == EngineRecord::Mission || record == EngineRecord::Pilot || record == EngineRecord::Plan;
    std::vector<std::string> want;
    for (const auto& s : stops) {
      want.push_back(s.engine == engine ? words + " en cours dans un autre processus (pid " + std::to_string(other.pid()) + ")"
                                        : s.old_text);
    }
    EXPECT_EQ(answers(), want);

    // The note gone, or naming another process: the pid alone.
    const fs::path note = home_lease_note_path(home, engine ? HomeLease::Engine : HomeLease::LocalWork);
    const std::string kept = read_text(note);
    for (const std::string& replaced : {std::string(), std::string(R"({"engine":")") + kind + R"(","runId":"x1","pid":1})"}) {
      if (replaced.empty()) fs::remove(note); else write_text(note, replaced);
      EXPECT_EQ(json_compact(work_elsewhere_json(home)),
                fmt::format(R"([{{"kind":null,"runId":null,"startedAt":null,"pid":{}}}])", other.pid()));
      const std::string unnamed = engine ? "un travail" : "un travail local";
      EXPECT_EQ(answers()[engine ? 1 : 3], unnamed + " en cours dans un autre processus (pid " + std::to_string(other.pid()) + ")");
    }
    // A note of an older program, without a start.
    write_text(note, std::string(R"({"engine":")") + kind + R"(","runId":"x1","pid":)" + std::to_string(other.pid()) + "}");
    EXPECT_EQ(json_compact(work_elsewhere_json(home)),
              fmt::format(R"([{{"kind":"{}","runId":"x1","startedAt":null,"pid":{}}}])", kind, other.pid()));
    write_text(note, kept);

    // This process's own engine beside a local work elsewhere is not
    // "elsewhere".
    if (!engine) {
      ASSERT_TRUE(plan_run_start_guard("m1", "m1.stop"));
      EXPECT_EQ(work_elsewhere_json(home).size(), 1u);
      plan_run_slot_clear("m1");
    }
    if (record == EngineRecord::Pilot) {
      other.end();
    } else {
      other.kill();
    }
    EXPECT_EQ(work_elsewhere_json(home), Json(nullptr));
    EXPECT_EQ(answers(), old_texts);
    engine_home_clear_dead(home);
  }

  // An engine and a local work, each in a process of its own: both told,
  // the engine's first.
  EngineInAnotherProcess local(EngineRecord::CoopSlot);
  EngineInAnotherProcess pilot(EngineRecord::Pilot);
  ASSERT_TRUE(local.running() && pilot.running());
  const Json both = work_elsewhere_json(home);
  ASSERT_EQ(both.size(), 2u) << both.dump();
  EXPECT_EQ(both[0]["kind"], "pilot");
  EXPECT_EQ(both[0]["pid"], pilot.pid());
  EXPECT_EQ(both[1]["kind"], "coop");
  EXPECT_EQ(both[1]["pid"], local.pid());
}

TEST(RunSlots, ClearsCompareTheRunIdByteForByte) {
  PrivateHome state_home;
  ScopedEngineRecordsForTests fresh;
  ASSERT_TRUE(local_work_start_guard(local_coop_run(), "c1", "c1.stop", 5));
  local_run_slot_clear(local_coop_run(), "c1 ");
  EXPECT_EQ(held(EngineRecord::CoopSlot), "c1");
  local_run_slot_clear(local_coop_run(), "c1");
  EXPECT_EQ(held(EngineRecord::CoopSlot), "");

  ASSERT_TRUE(plan_run_start_guard("m7 ", "m.stop"));
  auto check = plan_run_check_reserved("m7");
  ASSERT_FALSE(check);
  EXPECT_EQ(check.error(), "réservation de plan absente ou remplacée");
  EXPECT_TRUE(plan_run_check_reserved("m7 "));
  plan_run_slot_clear("m7");
  EXPECT_EQ(held(EngineRecord::Plan), "m7 ");
  // The same run id again is still refused.
  auto again = plan_run_start_guard("m7 ", "m.stop");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "un plan est déjà actif : m7 ");
  plan_run_slot_clear("m7 ");
  EXPECT_EQ(held(EngineRecord::Plan), "");

  ASSERT_TRUE(pilot_run_start_guard({"p1", "p.stop", "codex", 0}));
  pilot_run_slot_clear("p");
  EXPECT_EQ(held(EngineRecord::Pilot), "p1");
  pilot_run_slot_clear("p1");
  ASSERT_TRUE(orch_mission_reserve({"o1", "o.stop", 0, 0}));
  orch_mission_slot_clear("o1x");
  EXPECT_EQ(held(EngineRecord::Mission), "o1");

  // A poisoned record is left alone and the clear says nothing.
  poison_by_throw(plan_run_state());
  plan_run_slot_clear("m7 ");
  auto poisoned = plan_run_check_reserved("m7 ");
  ASSERT_FALSE(poisoned);
  EXPECT_EQ(poisoned.error(), "état orchestre indisponible");
}

TEST(RunSlots, RunIdChoice) {
  const std::optional<std::string> none;
  for (auto [resume, reserved] : {std::pair{std::optional<std::string>("r"), std::optional<std::string>("s")},
                                  std::pair{std::optional<std::string>(""), std::optional<std::string>("")}}) {
    auto both = plan_run_choose_id(resume, reserved);
    ASSERT_FALSE(both);
    EXPECT_EQ(both.error(), "un plan ne peut pas être repris et pré-réservé simultanément");
  }
  auto resumed = plan_run_choose_id(std::string(" m1"), none);
  ASSERT_TRUE(resumed);
  EXPECT_EQ(resumed->run_id, " m1");
  EXPECT_FALSE(resumed->pre_reserved);
  auto reserved = plan_run_choose_id(none, std::string(""));
  ASSERT_TRUE(reserved);
  EXPECT_EQ(reserved->run_id, "");
  EXPECT_TRUE(reserved->pre_reserved);
  auto a = plan_run_choose_id(none, none);
  auto b = plan_run_choose_id(none, none);
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(a->run_id.starts_with("m"));
  EXPECT_TRUE(b->run_id.starts_with("m"));
  EXPECT_NE(a->run_id, b->run_id);
}

TEST(RunSlots, StatusShapes) {
  PrivateHome state_home;
  ScopedEngineRecordsForTests fresh;
  ASSERT_TRUE(local_work_start_guard(local_arena_run(), "a1", "a.stop", 77));
  auto arena = local_work_status(local_arena_run());
  ASSERT_TRUE(arena);
  const Json j = to_json(*arena);
  EXPECT_EQ(j["runId"], "a1");
  EXPECT_EQ(j["deadlineAt"], 77);
  EXPECT_TRUE(j["startedAt"].is_number_unsigned());
  ASSERT_TRUE(pilot_run_start_guard({"p1", "p.stop", "codex", 0}));
  auto pilot = pilot_run_status();
  ASSERT_TRUE(pilot);
  EXPECT_EQ(json_compact((*pilot)["agent"]), "\"codex\"");
  EXPECT_EQ((*pilot)["active"], true);

  poison_by_throw(local_arena_run());
  EXPECT_EQ(local_work_status(local_arena_run()).error(), "état local indisponible");
  EXPECT_EQ(local_work_stop(local_arena_run()).error(), "état local indisponible");
  poison_by_throw(pilot_run_state());
  EXPECT_EQ(pilot_run_status().error(), "état pilote indisponible");
  EXPECT_EQ(pilot_run_stop().error(), "état pilote indisponible");
  poison_by_throw(orch_mission_state());
  EXPECT_EQ(orch_mission_status().error(), "état Ruvezidoz indisponible");
  EXPECT_EQ(orch_mission_stop().error(), "état Ruvezidoz indisponible");
}

TEST(RunSlots, StopsReplaceTheFileAndLeaveTheRecord) {
  PrivateHome state_home;
  ScopedEngineRecordsForTests fresh;
  testing::TempDir home;
  EXPECT_EQ(orch_mission_stop().error(), "aucune mission Ruvezidoz active");
  EXPECT_EQ(pilot_run_stop().error(), "aucune boucle active");
  EXPECT_EQ(plan_run_stop().error(), "aucun plan actif");
  EXPECT_EQ(local_work_stop(local_coop_run()).error(), "aucun travail local actif");
  EXPECT_TRUE(fs::is_empty(home.path()));

  // A mission whose folder is missing; then a file the watchdog wrote.
  const fs::path mission_stop = home.path() / "orchestra" / "o1.stop";
  ASSERT_TRUE(orch_mission_reserve({"o1", mission_stop, 0, 0}));
  EXPECT_EQ(orch_mission_stop().value(), "o1");
  EXPECT_EQ(read_text(mission_stop), "stop\n");
  write_text(mission_stop, "expired\n");
  EXPECT_EQ(orch_mission_stop().value(), "o1");
  EXPECT_EQ(read_text(mission_stop), "stop\n");
  EXPECT_EQ(held(EngineRecord::Mission), "o1");
  orch_mission_slot_clear("o1");

  const fs::path coop_stop = home.path() / "cooperate" / "c1.stop";
  ASSERT_TRUE(local_work_start_guard(local_coop_run(), "c1", coop_stop, 0));
  write_text(coop_stop, "something much longer than five bytes\n");
  EXPECT_EQ(local_work_stop(local_coop_run()).value(), "c1");
  EXPECT_EQ(read_text(coop_stop), "stop\n");
  EXPECT_EQ(held(EngineRecord::CoopSlot), "c1");

  // Slots are independent: the plan's stop writes only its own file.
  const fs::path plan_stop = home.path() / "pilot" / "plans" / "m1.stop";
  ASSERT_TRUE(plan_run_build_reserve("m1", plan_stop));
  fs::remove(mission_stop);
  occupy(EngineRecord::Mission, "o2");
  EXPECT_EQ(plan_run_stop().value(), "m1");
  EXPECT_EQ(plan_run_stop().value(), "m1");
  EXPECT_EQ(read_text(plan_stop), "stop\n");
  EXPECT_FALSE(fs::exists(mission_stop));

  // A stop file that cannot be written answers the system's text.
  occupy(EngineRecord::Pilot, "p1");
  ASSERT_TRUE(pilot_run_state().with(
      [&](auto& run) { run->stop_file = home.path() / "pilot" / "plans" / "m1.stop" / "p1.stop"; }, ""));
  auto failed = pilot_run_stop();
  ASSERT_FALSE(failed);
  EXPECT_FALSE(failed.error().empty());
  EXPECT_EQ(held(EngineRecord::Pilot), "p1");
}

TEST(MissionReservationGuard, StaleStopFileGoesOnlyOnceTheRecordIsWon) {
  PrivateHome state_home;
  ScopedEngineRecordsForTests fresh;
  testing::TempDir home;
  const fs::path stop = home.path() / "orchestra" / "o1.stop";

  // A second start with the running mission's id keeps its stop request.
  ASSERT_TRUE(orch_mission_reserve({"o1", stop, 0, 0}));
  ASSERT_TRUE(orch_mission_stop());
  auto again = orch_mission_reserve({"o1", stop, 0, 0});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text, "une mission Ruvezidoz est déjà active : o1");
  EXPECT_EQ(read_text(stop), "stop\n");

  // A refusal by another record or by the lane check keeps it too.
  orch_mission_slot_clear("o1");
  auto lane = orch_mission_reserve({"o1", stop, 0, 0}, [] { return Result<void>(std::unexpected("lane")); });
  ASSERT_FALSE(lane);
  EXPECT_EQ(read_text(stop), "stop\n");

  // Won: the leftover of an earlier run with this id is gone.
  ASSERT_TRUE(orch_mission_reserve({"o1", stop, 0, 0}));
  EXPECT_FALSE(fs::exists(stop));
  EXPECT_EQ(held(EngineRecord::Mission), "o1");
  orch_mission_slot_clear("o1");

  // A stop path that cannot be removed refuses with the system's text.
  const fs::path stuck = home.path() / "orchestra" / "o2.stop";
  write_text(stuck / "inside", "x");
  auto failed = orch_mission_reserve({"o2", stuck, 0, 0});
  ASSERT_FALSE(failed);
  EXPECT_FALSE(failed.error().text.empty());
  EXPECT_EQ(held(EngineRecord::Mission), "");
}

TEST(MissionReservationGuard, ReleasedExactlyOnceOnEveryWayOut) {
  PrivateHome state_home;
  ScopedEngineRecordsForTests fresh;
  testing::TempDir home;
  const fs::path stop = home.path() / "orchestra" / "o1.stop";
  auto reserve = [&] {
    ASSERT_TRUE(orch_mission_reserve({"o1", stop, 0, 0}));
    write_text(stop, "stop\n");
  };

  // An exception leaving the run.
  reserve();
  try {
    MissionReservation guard("o1", stop);
    throw std::runtime_error("worker failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(held(EngineRecord::Mission), "");
  EXPECT_FALSE(fs::exists(stop));

  // An explicit release, then a moved guard: neither frees the next mission
  // that took the same id.
  reserve();
  std::optional<MissionReservation> first(std::in_place, "o1", stop);
  first->release();
  EXPECT_EQ(held(EngineRecord::Mission), "");
  reserve();
  {
    MissionReservation moved(std::move(*first));
    first.reset();
  }
  EXPECT_EQ(held(EngineRecord::Mission), "o1");
  EXPECT_EQ(read_text(stop), "stop\n");

  // A guard moved into a dropped task releases when the task goes.
  {
    auto task = [guard = MissionReservation("o1", stop)] {};
    (void)task;
  }
  EXPECT_EQ(held(EngineRecord::Mission), "");
  EXPECT_FALSE(fs::exists(stop));

  // Another mission's record is never emptied by a stale guard.
  occupy(EngineRecord::Mission, "o2");
  orch_mission_release(MissionReservation("o1", stop));
  EXPECT_EQ(held(EngineRecord::Mission), "o2");
}

TEST(MissionWatchdog, DeadlinesSaturate) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  struct Row { std::uint64_t now; std::size_t agents; std::uint64_t want; };
  for (const Row& row : {Row{1000, 3, 1720}, Row{1000, 0, 1180}, Row{kMax - 100, 1, kMax},
                         Row{5, std::numeric_limits<std::size_t>::max(), kMax}}) {
    EXPECT_EQ(orch_mission_deadline(row.now, row.agents), row.want) << row.now << " " << row.agents;
  }
}

TEST(MissionWatchdog, WritesExpiredOnlyForItsOwnRunningMission) {
  PrivateHome state_home;
  ScopedEngineRecordsForTests fresh;
  testing::TempDir home;
  const fs::path stop = home.path() / "orchestra" / "o1.stop";

  // Woken after its mission ended, or while another one runs: nothing.
  orch_deadline_watchdog("o1", stop, 0);
  occupy(EngineRecord::Mission, "o10");
  orch_watchdog_fire("o1", stop);
  EXPECT_FALSE(fs::exists(home.path() / "orchestra"));

  // Its own mission: "expired" over whatever the file held, folder made.
  orch_mission_slot_clear("o10");
  ASSERT_TRUE(orch_mission_reserve({"o1", stop, 0, 0}));
  orch_deadline_watchdog("o1", stop, 1);
  EXPECT_EQ(read_text(stop), "expired\n");
  ASSERT_TRUE(orch_mission_stop());
  orch_watchdog_fire("o1", stop);
  EXPECT_EQ(read_text(stop), "expired\n");

  // A poisoned record: nothing is written.
  fs::remove(stop);
  poison(EngineRecord::Mission);
  orch_watchdog_fire("o1", stop);
  EXPECT_FALSE(fs::exists(stop));
}

TEST(LocalWorkJournal, LevelsAndFlagsByStatus) {
  testing::TempDir home;
  struct Row { std::string status, level; bool terminal, retryable; };
  const std::vector<Row> rows = {
      {"failed", "error", true, true},       {"timeout", "error", true, true},
      {"cancelled", "warning", true, true},  {"interrupted", "warning", true, false},
      {"running", "info", false, false},     {"queued", "info", false, false},
      {"cancelling", "info", false, false},  {"succeeded", "info", true, false},
      {"Failed", "info", true, false},
  };
  for (const auto& row : rows) {
    local_work_journal_event(home.path(), "coop", "coop_x", "c1", row.status, "m",
                             row.status == "running" ? std::optional<std::uint64_t>(42) : std::nullopt);
  }
  const auto events = diag_read_events(home.path(), 50);
  ASSERT_EQ(events.size(), rows.size());
  for (const auto& e : events) {
    auto row = std::ranges::find(rows, *e.state, &Row::status);
    ASSERT_NE(row, rows.end());
    EXPECT_EQ(e.level, row->level) << row->status;
    EXPECT_EQ(e.terminal, row->terminal) << row->status;
    EXPECT_EQ(e.retryable, row->retryable) << row->status;
    EXPECT_EQ(e.deadline_at.has_value(), row->status == "running");
  }
}

}  // namespace
}  // namespace corvane
