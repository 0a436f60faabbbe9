/*
 * Runs the journey operations on real files in a temporary home and compares both the returned
 * state and what is left on disk. The fixture brings journey "j" to a chosen status through the
 * public calls, so tests start from records the code itself wrote. Loops over statuses swap in a
 * new home before each `reach`, because creating "j" twice in one home is refused. The
 * broken-mutex and race tests use child processes, since the first would spoil the mutex for later
 * tests and the second needs real competition for the lease.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <memory>

#include <fmt/format.h>

#include "diagnostics/redact.hpp"
#include "journey/queries.hpp"
#include "journey/transitions.hpp"
#include "platform/files.hpp"
#include "testing.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;

// Already 64 lower-case digits, so it is stored unchanged and comparisons need no normalising.
const std::string kShaC(64, 'c');
// Small fixed times. `journey_consume_go` must be given an explicit `now` with them: the real
// clock is far past 20000 and the GO would count as expired.
constexpr std::uint64_t kCreated = 10'000;
constexpr std::uint64_t kExpires = 20'000;

// Success maps to "", so one string comparison covers both the expected error and the expected
// success.
std::string err(const Result<JourneyState>& r) { return r ? "" : r.error(); }

class JourneyTransitions : public ::testing::Test {
 protected:
  const fs::path& home() const { return home_->path(); }
  fs::path file(const std::string& id = "j") const { return journey_state_path(home(), id); }

  // Returns void because the ASSERT macros leave the function with a plain `return`. A failure
  // here ends the helper, not the test that called it.
  void create(const std::string& id = "j") {
    auto s = journey_new_consulted(id, "proj", "run-c", kShaC, kShaC, kShaC, kCreated, kExpires);
    ASSERT_TRUE(s) << s.error();
    ASSERT_TRUE(journey_create(home(), *s));
  }
  // Brings journey "j" to `status` with build run "b".
  void reach(std::string_view status) {
    // Walks the legal path and stops at the wanted status, at times 10001, 10002 and 10003. It
    // creates "j" itself, so the home must not hold one yet.
    create();
    if (status == "consulted") return;
    ASSERT_TRUE(journey_consume_go(home(), "j", "b", kCreated + 1));
    if (status == "authorized") return;
    ASSERT_TRUE(journey_start_build(home(), "j", "b", kCreated + 2));
    if (status == "building") return;
    if (status == "paused") {
      // Leaves a task, a reason and non-zero counters behind, which gives the resume and release
      // tests something to see cleared.
      ASSERT_TRUE(journey_pause_build(home(), "j", "b", 1, 3, 2, "t1", "quota", kCreated + 3));
    } else if (status == "succeeded" || status == "failed") {
      ASSERT_TRUE(journey_finish_build(home(), "j", "b", status == "succeeded", 3, 3, 4, std::nullopt,
                                       std::nullopt, kCreated + 3));
    } else if (status == "cancelled") {
      ASSERT_TRUE(journey_cancel_build(home(), "j", "b", 0, 3, 0, std::nullopt, kCreated + 3));
    }
  }
  // Dereferences without a check, so it is for tests in which "j" is known to be readable.
  JourneyState stored() const { return *journey_load(home(), "j"); }

  // Held by pointer so that a loop can replace the whole folder between cases.
  std::unique_ptr<testing::TempDir> home_ = std::make_unique<testing::TempDir>();
};

TEST_F(JourneyTransitions, BuildersNormaliseAndCheckInOrder) {
  // The padded id and the padded upper-case fingerprint check that the normalised forms are
  // stored, not the arguments.
  auto s = journey_new_consulted(" j ", "proj", "run", " " + std::string(64, 'A'), kShaC, kShaC, 5, 9);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->journey_id, "j");
  EXPECT_EQ(s->task_sha256, std::string(64, 'a'));
  EXPECT_EQ(s->status, "consulted");
  EXPECT_EQ(s->updated_at, 5u);
  // Both the project id and the task fingerprint are bad here, and the id error wins. The next
  // call mends the id and reaches the fingerprint error.
  EXPECT_EQ(err(journey_new_consulted("j", "p q", "run", "x", kShaC, kShaC, 5, 9)),
            "identifiant de parcours invalide");
  EXPECT_EQ(err(journey_new_consulted("j", "p", "run", "x", kShaC, kShaC, 5, 9)), "empreinte SHA-256 invalide");
  // Each field is valid alone; only expiry 4 against creation 5 is wrong, which the whole-record
  // validation finds.
  EXPECT_EQ(err(journey_new_consulted("j", "p", "run", kShaC, kShaC, kShaC, 5, 4)),
            "chronologie de parcours invalide");
  // `*s` is passed by value, so the refused calls below start from the same unbound state.
  auto bound = journey_bind_operator_request(*s, " req-1 ", std::string(64, 'B'));
  ASSERT_TRUE(bound);
  EXPECT_EQ(bound->operator_request_id, "req-1");
  EXPECT_EQ(bound->operator_request_sha256, std::string(64, 'b'));
  EXPECT_EQ(err(journey_bind_operator_request(*s, "req/1", kShaC)), "identifiant de parcours invalide");
  EXPECT_EQ(err(journey_bind_operator_request(*s, "req", "nope")), "empreinte SHA-256 invalide");
}

TEST_F(JourneyTransitions, CreateOnceAndOnlyConsulted) {
  create();
  const std::string first = testing::read_text(file());
  // Same id but another project and run, so an overwrite would show up as a change in the file's
  // text.
  auto again = journey_new_consulted("j", "other", "run-2", kShaC, kShaC, kShaC, kCreated, kExpires);
  auto second = journey_create(home(), *again);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "un parcours avec cet identifiant existe deja");
  EXPECT_EQ(testing::read_text(file()), first);

  // Wrong in status and in schema, to show which check answers first. Once the status is put
  // right, the schema error appears.
  JourneyState broken = *again;
  broken.journey_id = "k";
  broken.status = "authorized";  // refused before any validation
  broken.schema = "x";
  auto refused = journey_create(home(), broken);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "le premier recu doit etre consulte");
  broken.status = "consulted";
  EXPECT_EQ(journey_create(home(), broken).error(), "schema de parcours inconnu");
  // Neither refused creation may leave a file behind.
  EXPECT_FALSE(fs::exists(file("k")));
}

TEST_F(JourneyTransitions, GoIsConsumedOnceAndOnlyUntilExpiry) {
  create();
  // One second past the limit. The journey must remain consulted, since an expired attempt writes
  // nothing.
  auto late = journey_consume_go(home(), "j", "b", kExpires + 1);
  EXPECT_EQ(err(late), "la consultation a expire");
  EXPECT_EQ(stored().status, "consulted");
  // The date is still good at exactly `kExpires`, so the answer comes from the run id. The GO must
  // not be spent by it, as the successful call below relies on it.
  EXPECT_EQ(err(journey_consume_go(home(), "j", "b/1", kExpires)), "identifiant de parcours invalide");
  EXPECT_EQ(stored().status, "consulted");

  auto go = journey_consume_go(home(), "j", "b", kExpires);
  ASSERT_TRUE(go) << go.error();
  EXPECT_EQ(go->status, "authorized");
  EXPECT_EQ(go->updated_at, kExpires);
  // The answer is the record held in memory; comparing it with a fresh load shows that the file
  // holds the same.
  EXPECT_EQ(*go, stored());
  // Even the run that holds the GO is refused a second time: consuming is not a repeatable call.
  for (const char* run : {"b", "other"}) {
    EXPECT_EQ(err(journey_consume_go(home(), "j", run, kExpires)), "ce GO a deja ete consomme");
  }

  // A release makes the journey consulted again, so a different run may take it, still bound by
  // the first expiry.
  ASSERT_TRUE(journey_release_authorization(home(), "j", "b", kExpires));
  auto again = journey_consume_go(home(), "j", "b2", kExpires);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->build_run_id, "b2");
  EXPECT_EQ(again->expires_at, kExpires);
}

TEST_F(JourneyTransitions, RunIdStoredTrimmedThenComparedVerbatim) {
  create();
  auto go = journey_consume_go(home(), "j", "  b  ", kCreated);
  ASSERT_TRUE(go);
  EXPECT_EQ(go->build_run_id, "b");
  // The raw text that was accepted for the GO fails here, because only the consuming call trims
  // it.
  EXPECT_EQ(err(journey_start_build(home(), "j", "  b  ", kCreated)), "run de build incoherent");
  EXPECT_TRUE(journey_start_build(home(), "j", "b", kCreated));
}

// Each row: the state reached first, the operation, and its answer ("" for
// success, then the status it leaves).
TEST_F(JourneyTransitions, RefusalsByState) {
  using Op = std::function<Result<JourneyState>(const fs::path&)>;
  // The operations below leave `now` to the real clock, far past `kExpires`. That does not disturb
  // the table, as expiry matters only to `journey_consume_go`.
  const Op start = [](const fs::path& h) { return journey_start_build(h, "j", "b"); };
  const Op progress = [](const fs::path& h) {
    return journey_record_build_progress(h, "j", "b", {"resources_unavailable", 2, 3, "t2", 5});
  };
  // 4 completed of 3 is refused whatever the status, which the row for "succeeded" uses.
  const Op pause_over = [](const fs::path& h) {
    return journey_pause_build(h, "j", "b", 4, 3, 0, std::nullopt, "x");
  };
  const Op pause = [](const fs::path& h) {
    return journey_pause_build(h, "j", "b", 1, 3, 0, std::nullopt, "x");
  };
  // Well-formed but not the run that `reach` bound, so the mismatch is the only fault.
  const Op pause_other = [](const fs::path& h) {
    return journey_pause_build(h, "j", "z", 1, 3, 0, std::nullopt, "x");
  };
  const Op resume = [](const fs::path& h) { return journey_resume_build(h, "j", "b"); };
  const Op cancel = [](const fs::path& h) { return journey_cancel_build(h, "j", "b", 0, 1, 0, std::nullopt); };
  const Op cancel_other = [](const fs::path& h) {
    return journey_cancel_build(h, "j", "z", 0, 1, 0, std::nullopt);
  };
  const Op release = [](const fs::path& h) { return journey_release_authorization(h, "j", "b"); };
  const Op finish_over = [](const fs::path& h) {
    return journey_finish_build(h, "j", "b", true, 4, 3, 0, std::nullopt, std::nullopt);
  };
  // The space is inside the id, so trimming does not help it, unlike " t2 " in the test of the
  // fields.
  const Op finish_bad_task = [](const fs::path& h) {
    return journey_finish_build(h, "j", "b", false, 1, 3, 0, "t 1", std::nullopt);
  };
  struct Case {
    std::string_view from;
    const Op* op;
    std::string expected;
  };
  // Some rows fix the order of checks. Pausing a succeeded journey with 4 of 3 answers with the
  // counters, so these come before the status; finishing a paused one with 4 of 3 answers with the
  // status, so there it is the other way round.
  const Case cases[] = {
      {"consulted", &start, "transition de parcours invalide depuis consulted"},
      {"authorized", &start, ""},
      {"building", &start, "transition de parcours invalide depuis building"},
      {"authorized", &progress, "transition de parcours invalide depuis authorized"},
      {"building", &progress, ""},
      {"succeeded", &pause_over, "compteurs de build invalides"},
      {"succeeded", &pause, "parcours terminal non reconciliable depuis succeeded"},
      {"cancelled", &pause, "parcours terminal non reconciliable depuis cancelled"},
      {"authorized", &pause_other, "run de build incoherent"},
      {"authorized", &pause, ""},
      {"building", &resume, "transition de parcours invalide depuis building"},
      {"paused", &resume, ""},
      {"authorized", &cancel, "transition d'annulation invalide depuis authorized"},
      {"consulted", &cancel, "transition d'annulation invalide depuis consulted"},
      {"paused", &cancel_other, "run de build incoherent"},
      {"building", &cancel, ""},
      {"consulted", &release, "aucune autorisation de build liberable"},
      {"failed", &release, "aucune autorisation de build liberable"},
      {"paused", &release, ""},
      {"building", &finish_over, "compteurs de build invalides"},
      {"building", &finish_bad_task, "identifiant de parcours invalide"},
      {"paused", &finish_over, "transition de parcours invalide depuis paused"},
  };
  for (const auto& c : cases) {
    home_ = std::make_unique<testing::TempDir>();
    reach(c.from);
    const std::string before = testing::read_text(file());
    auto r = (*c.op)(home());
    EXPECT_EQ(err(r), c.expected) << c.from;
    // A refusal must leave the file identical to the byte, `updated_at` included. A success must
    // return what was written.
    if (!c.expected.empty()) {
      EXPECT_EQ(testing::read_text(file()), before) << c.from;
    } else {
      EXPECT_EQ(*r, stored()) << c.from;
    }
  }
}

TEST_F(JourneyTransitions, FieldsEachTransitionSets) {
  reach("building");
  // 2 of 2 is the highest count accepted, and the task id is padded to see it trimmed.
  auto p = journey_record_build_progress(home(), "j", "b",
                                         {"token=abc123 dans /home/u/x", 2, 2, std::string(" t2 "), 7}, 10'100);
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(p->status, "paused");
  EXPECT_EQ(p->failed_task, "t2");
  EXPECT_EQ(p->reason, diag_redact_text("token=abc123 dans /home/u/x"));
  // The comparison above would also hold if redaction did nothing, so this one demands that the
  // value itself is gone.
  EXPECT_EQ(p->reason->find("abc123"), std::string::npos);
  EXPECT_EQ(stored(), *p);  // redacting again on reading changes nothing
  EXPECT_EQ(p->gate_runs, 7u);
  EXPECT_EQ(p->updated_at, 10'100u);

  // A second pause with the same run replaces counters, task and reason.
  auto again = journey_pause_build(home(), "j", "b", 1, 4, 9, std::nullopt, "process_interrupted", 10'200);
  ASSERT_TRUE(again);
  // Completed drops from 2 to 1 while the total rises from 2 to 4, which shows replacement rather
  // than adding or keeping the higher value.
  EXPECT_EQ(again->completed_tasks, 1u);
  EXPECT_EQ(again->total_tasks, 4u);
  EXPECT_FALSE(again->failed_task);
  EXPECT_EQ(again->reason, "process_interrupted");

  auto resumed = journey_resume_build(home(), "j", "b", 10'300);
  ASSERT_TRUE(resumed);
  EXPECT_EQ(resumed->status, "building");
  EXPECT_FALSE(resumed->failed_task);
  EXPECT_FALSE(resumed->reason);
  // The counters come from the second pause; a resume clears only the task and the reason.
  EXPECT_EQ(resumed->completed_tasks, 1u);
  EXPECT_EQ(resumed->gate_runs, 9u);

  // Finishing without a reason must store none, even for a failure, while the failed task is kept.
  auto finished = journey_finish_build(home(), "j", "b", false, 2, 4, 11, "t3", std::nullopt, 10'400);
  ASSERT_TRUE(finished);
  EXPECT_EQ(finished->status, "failed");
  EXPECT_FALSE(finished->reason);
  EXPECT_EQ(finished->failed_task, "t3");
  EXPECT_EQ(testing::read_text(file()).find("\"reason\": null"), testing::read_text(file()).find("\"reason\""));

  // Pause of a consulted journey takes the run; cancel always says why.
  create("k");
  auto taken = journey_pause_build(home(), "k", " r ", 0, 0, 0, std::nullopt, "process_interrupted", 10'500);
  ASSERT_TRUE(taken);
  // The consulted journey had no run, so it took " r " in its trimmed form, and the cancellation
  // below has to name "r".
  EXPECT_EQ(taken->build_run_id, "r");
  auto cancelled = journey_cancel_build(home(), "k", "r", 0, 0, 1, std::nullopt, 10'600);
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(cancelled->reason, "human_cancelled");
  EXPECT_EQ(cancelled->status, "cancelled");
}

// A build a living process runs keeps its journey, even a terminal one; the
// answer is asked with the journey's lease held, and is no refusal.
TEST_F(JourneyTransitions, PauseLeavesALiveBuildAsItStands) {
  // Without a live build these two would part ways: "building" would be paused and "succeeded"
  // refused. With one, both give the same empty answer.
  for (const std::string_view status : {"building", "succeeded"}) {
    SCOPED_TRACE(std::string(status));
    home_ = std::make_unique<testing::TempDir>();
    reach(status);
    const std::string before = testing::read_text(file());
    bool lease_held = false;
    auto left = journey_pause_build_unless(home(), "j", "b", 1, 3, 0, std::nullopt, "process_interrupted", [&] {
      // Looked up from inside the predicate, the only moment at which the test can see that the
      // lease is held while the question is asked.
      lease_held = fs::exists(journey_dir(home()) / ".journeys.lease");
      return true;
    });
    ASSERT_TRUE(left) << left.error();
    // `left` is a success that holds an empty optional, so it has to be told apart from an error
    // by the check above.
    EXPECT_EQ(*left, std::nullopt);
    EXPECT_TRUE(lease_held);
    EXPECT_EQ(testing::read_text(file()), before);
  }
  // Uses the home from the loop's last pass, where "j" has succeeded. With no live build the
  // ordinary refusal returns.
  auto ended = journey_pause_build_unless(home(), "j", "b", 1, 3, 0, std::nullopt, "x", [] { return false; });
  EXPECT_EQ(ended.error(), "parcours terminal non reconciliable depuis succeeded");
  home_ = std::make_unique<testing::TempDir>();
  reach("building");
  auto paused = journey_pause_build_unless(home(), "j", "b", 1, 3, 0, std::nullopt, "x", [] { return false; }, 10'100);
  // Both layers are checked before the double dereference: first that there was no error, then
  // that the journey was not left alone.
  ASSERT_TRUE(paused && *paused);
  EXPECT_EQ((*paused)->status, "paused");
  EXPECT_EQ(stored(), **paused);
}

// A journey holds a build run's ending once it is terminal for that very
// run; a live journey, or one that ended another run, holds none.
TEST_F(JourneyTransitions, EndedBuildIsOnlyThisRunsEnding) {
  // `ended` is the answer expected from `journey_load_ended_build` for run "b" at that status.
  struct Case {
    std::string_view status;
    bool ended;
  };
  for (const Case c : {Case{"consulted", false}, Case{"authorized", false}, Case{"building", false},
                       Case{"paused", false}, Case{"succeeded", true}, Case{"failed", true},
                       Case{"cancelled", true}}) {
    home_ = std::make_unique<testing::TempDir>();
    reach(c.status);
    const auto ended = journey_load_ended_build(home(), "j", "b");
    EXPECT_EQ(ended.has_value(), c.ended) << c.status;
    if (ended) {
      EXPECT_EQ(*ended, stored()) << c.status;
    }
    // This narrower query finds the cancelled ending only; succeeded and failed journeys count as
    // ended but give nothing here.
    EXPECT_EQ(journey_load_cancelled_build(home(), "j", "b").has_value(), c.status == "cancelled") << c.status;
    // The padded forms of "b" must fail like a foreign run, so these queries compare the run
    // verbatim, as the transitions do.
    for (const char* other : {"z", " b", "b "}) {
      EXPECT_FALSE(journey_load_ended_build(home(), "j", other)) << c.status << " '" << other << "'";
      EXPECT_FALSE(journey_load_cancelled_build(home(), "j", other)) << c.status << " '" << other << "'";
    }
  }
  EXPECT_FALSE(journey_load_ended_build(home(), "missing", "b"));
}

TEST_F(JourneyTransitions, ReleaseClearsTheBuild) {
  // Starts from a pause because that record has a run, a task, a reason and counters to clear.
  reach("paused");
  auto r = journey_release_authorization(home(), "j", "b", 10'900);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, "consulted");
  EXPECT_FALSE(r->build_run_id);
  EXPECT_FALSE(r->failed_task);
  EXPECT_FALSE(r->reason);
  // Before the release this sum was 1 + 3 + 2 = 6.
  EXPECT_EQ(r->completed_tasks + r->total_tasks + r->gate_runs, 0u);
  const std::string text = testing::read_text(file());
  // The cleared fields stay in the file as null rather than disappearing from it.
  for (const char* key : {"build_run_id", "failed_task", "reason"}) {
    EXPECT_NE(text.find(fmt::format("\"{}\": null", key)), std::string::npos) << key;
  }
}

TEST_F(JourneyTransitions, UnknownJourneys) {
  // Every operation but create makes the folder, then finds nothing.
  EXPECT_EQ(err(journey_start_build(home(), "j", "b")), "parcours inconnu");
  EXPECT_TRUE(fs::is_directory(journey_dir(home())));
  create();
  // Shows that journey ids are trimmed on lookup, where the run id in `journey_start_build` is
  // not.
  EXPECT_TRUE(journey_consume_go(home(), "  j ", "b", kCreated));  // trimmed id finds it
  testing::write_text(file("broken"), "{");
  // No file, a file that does not parse, an id that does not validate and an empty id all give one
  // answer. No `now` is needed for the GO, because the lookup fails before the expiry is
  // considered.
  for (const char* id : {"missing", "broken", "a b", ""}) {
    EXPECT_EQ(err(journey_consume_go(home(), id, "b")), "parcours inconnu") << id;
    EXPECT_EQ(err(journey_release_authorization(home(), id, "b")), "parcours inconnu") << id;
    EXPECT_EQ(err(journey_cancel_build(home(), id, "b", 0, 0, 0, std::nullopt)), "parcours inconnu") << id;
  }
}

// A file that holds another journey is read by journey_load as it stands,
// but no transition writes through it.
TEST_F(JourneyTransitions, FileHoldingAnotherJourneyIsUnknownToTransitions) {
  create("b");
  // The copy keeps journey_id "b" inside a file named for "a", the mismatch the transitions look
  // for.
  fs::copy_file(file("b"), file("a"));
  const std::string b_before = testing::read_text(file("b"));
  ASSERT_EQ(journey_load(home(), "a")->journey_id, "b");
  EXPECT_EQ(err(journey_consume_go(home(), "a", "run", kCreated)), "parcours inconnu");
  // Both files are compared: `journey_write_state` receives only the home and the state, so a
  // write made through "a" would land in the file of "b".
  EXPECT_EQ(testing::read_text(file("b")), b_before);
  EXPECT_EQ(testing::read_text(file("a")), b_before);
}

// The mark stays for the life of the process, so the check runs in a child.
TEST(JourneyLock, BrokenMutexRefusesEveryLaterCall) {
  testing::TempDir home;
  // Runs the block in a child and reads its exit code: 0 when all is as expected, 3 if the journey
  // could not be created, 1 if an answer was wrong or the journey could not be read.
  EXPECT_EXIT(
      {
        auto s = journey_new_consulted("j", "p", "r", std::string(64, 'a'), std::string(64, 'a'),
                                       std::string(64, 'a'), 1, 2);
        if (!journey_create(home.path(), *s)) ::_exit(3);
        journey_lock_break_for_tests();
        const std::string text = "verrou de parcours indisponible";
        int wrong = 0;
        for (int i = 0; i < 2; ++i) {
          // Each comparison adds 1 for a wrong text. The second pass checks that a refused call
          // does not mend the mutex.
          wrong += journey_consume_go(home.path(), "j", "b", 1).error() != text;
          wrong += journey_pause_build(home.path(), "j", "b", 0, 0, 0, std::nullopt, "x").error() != text;
          wrong += journey_create(home.path(), *s).error() != text;
        }
        // Reading takes no lock.
        ::_exit(wrong == 0 && journey_load(home.path(), "j") ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// Processes race for one GO: exactly one wins and the journey holds its run.
TEST(JourneyGo, TwoProcessesConsumeOneGo) {
  // Repeated because a single round may let one child finish before the other starts, which would
  // not test the overlap.
  for (int round = 0; round < 5; ++round) {
    testing::TempDir home;
    // Real times here, since the children consume the GO with the default `now` and must fall
    // within the hour.
    auto s = journey_new_consulted("j", "p", "r", std::string(64, 'a'), std::string(64, 'a'),
                                   std::string(64, 'a'), unix_now_secs(), unix_now_secs() + 3600);
    ASSERT_TRUE(journey_create(home.path(), *s));
    pid_t pids[2];
    for (int p = 0; p < 2; ++p) {
      pids[p] = ::fork();
      ASSERT_GE(pids[p], 0);
      if (pids[p] == 0) {
        // Each child names its own run, so the stored record can tell who won. It leaves with
        // `_exit`, which keeps it from carrying on with the parent's test and running the parent's
        // cleanup.
        auto r = journey_consume_go(home.path(), "j", fmt::format("run-{}", p));
        if (r) ::_exit(0);
        ::_exit(r.error() == "ce GO a deja ete consomme" ? 1 : 2);
      }
    }
    int codes[2];
    for (int p = 0; p < 2; ++p) {
      int status = 0;
      ::waitpid(pids[p], &status, 0);
      // A child killed by a signal has no exit code to read, so that case stops the test here.
      ASSERT_TRUE(WIFEXITED(status));
      codes[p] = WEXITSTATUS(status);
    }
    // With 0 for a win, 1 for a spent GO and 2 for another error, a sum of 1 can only be one win
    // and one proper refusal. Two wins give 0, two refusals 2, and a win with another error 2.
    ASSERT_EQ(codes[0] + codes[1], 1) << codes[0] << " " << codes[1];
    const int winner = codes[0] == 0 ? 0 : 1;
    auto stored = journey_load(home.path(), "j");
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->status, "authorized");
    // A loser that had written after the winner would have left its own run here, even with the
    // right exit codes.
    EXPECT_EQ(stored->build_run_id, fmt::format("run-{}", winner));
  }
}

}  // namespace
}  // namespace corvane
