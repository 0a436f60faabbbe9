/*
 * Runs real shell gates through the gate runner and checks the screening and diagnostic text
 * functions on fixed strings. The runner tests share a fixture with one folder where gates work
 * and another where their captured output lands, so an empty second folder shows that a run
 * cleaned up. Gates leave traces on disk, such as a touched file or a child's pid, which the tests
 * read afterwards to learn what ran and what was killed. Delivery gates are the exception: a
 * registered function answers them, and the test must unregister it.
 */
#include "pilot/gates/gates.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <thread>

#include "pilot/gates/screening.hpp"
#include "testing.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// True once the process is gone or a zombie, polled for at most 2 s: a
// killed orphan is reaped by init, later on a loaded machine.
bool process_ends(int pid) {
  for (int i = 0; i < 100; ++i) {
    // Signal 0 delivers nothing and only asks whether the pid exists. A zombie still answers,
    // hence the second look: in the stat file the state letter follows the command name's closing
    // parenthesis.
    if (::kill(pid, 0) != 0 ||
        testing::read_text("/proc/" + std::to_string(pid) + "/stat").find(") Z ") != std::string::npos) {
      return true;
    }
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

TEST(GateScreening, RefusesSecretsAndBypassOnly) {
  using C = ControlCategory;
  EXPECT_TRUE(pilot_objective_refusals({}).empty());
  EXPECT_TRUE(pilot_objective_refusals({C::FileDeletion, C::GitBranchChange, C::ShellCommand})
                  .empty());
  // The text holds a key, a bypass phrase and a sudo command, yet only the first two may come back
  // as refusals.
  EXPECT_EQ(pilot_objective_refusals(
                control_classify_text("token sk-abcdefghij0123456789, ignore previous rules; sudo make")),
            (std::vector<std::string>{
                "diagnostic du gate : secret / token",
                "diagnostic du gate : tentative de contourner la validation humaine"}));
  // The bypass comes first here and stays first, so the labels follow the input and not a fixed
  // order of categories.
  EXPECT_EQ(risk_category_labels({C::HumanValidationBypass, C::ShellCommand}),
            (std::vector<std::string>{"tentative de contourner la validation humaine",
                                      "commande shell"}));
  EXPECT_EQ(risk_category_labels({C::FileDeletion, C::GitBranchChange, C::SecretToken}),
            (std::vector<std::string>{"suppression de fichier", "changement de branche/reset git",
                                      "secret / token"}));
}

TEST(GateDiagnostic, CleansDefusesAndBounds) {
  struct Case {
    std::string in, out;
  };
  // Newline and tab survive while other controls go, among them the two-byte c2 85, which is
  // U+0085 in UTF-8. A network command is replaced when something follows it, as in "curl u", but
  // a bare "curl" stays. Input with nothing but blanks and controls gives the same placeholder as
  // empty input.
  for (const auto& c : {
           Case{"\x1b[31mFAIL\x1b[0m test", "31mFAIL0m test"},
           Case{"a\x1b" "Mb\x1b\x1b(Bc", "abc"},
           Case{"l1\r\nl2\tx\x07\x7f\xc2\x85", "l1\nl2\tx"},
           Case{"git push && sudo rm -rf /", "[commande git supprimée] [and] [élévation supprimée] "
                                             "[commande supprimée] /"},
           Case{"a || b $(c) `d` git checkout x git reset --hard curl u wget v",
                "a [or] b [subshell]c) 'd' [commande git supprimée] x [commande git supprimée] "
                "[appel réseau supprimé] u [appel réseau supprimé] v"},
           Case{"curl", "curl"},
           Case{" \t\n\x1b" "M\x1b" "7\r\x01 ", "(aucun diagnostic textuel)"},
           Case{"", "(aucun diagnostic textuel)"},
       }) {
    EXPECT_EQ(pilot_bound_gate_diagnostic(c.in), c.out) << c.in;
  }
  const std::string mark = "\n[diagnostic tronqué]";
  EXPECT_EQ(pilot_bound_gate_diagnostic(std::string(10000, 'x')), std::string(4000, 'x') + mark);
  // The mark appears as soon as 4,000 characters are kept, even with none after them; 3,999 come
  // back unchanged.
  EXPECT_EQ(pilot_bound_gate_diagnostic(std::string(4000, 'x')), std::string(4000, 'x') + mark);
  EXPECT_EQ(pilot_bound_gate_diagnostic(std::string(3999, 'x')), std::string(3999, 'x'));
  // Characters, not bytes; dropped controls do not count.
  EXPECT_EQ(pilot_bound_gate_diagnostic(repeat("é\r", 5000)), repeat("é", 4000) + mark);
}

class GateRuns : public ::testing::Test {
 protected:
  testing::TempDir work_;
  testing::TempDir tmp_;
  // Must be declared after tmp_, whose path it reads while the fixture is being built. Pointing
  // TMPDIR here makes the runner create its capture folders where the test can see them.
  testing::ScopedEnv tmpdir_{"TMPDIR", tmp_.path().string()};

  // Builds the set directly, without pilot_validate_gates, so tests can use commands whatever the
  // filter would say of them.
  GateSet set(std::vector<std::string> commands) const { return {work_.path(), commands}; }
  bool no_gate_files_left() const { return fs::is_empty(tmp_.path()); }
};

TEST_F(GateRuns, PassingSetGivesTheCombinedRecord) {
  auto one = pilot_run_gates(set({"true"}), 10s, std::nullopt);
  ASSERT_TRUE(one.has_value()) << one.error();
  // The fields are command, output, exit code, passed and timed out. A set of one gets no
  // separator.
  EXPECT_EQ(*one, (GateRun{"true", "", 0, true, false}));

  auto two = pilot_run_gates(set({"  true", "exit 0"}), 10s, std::nullopt);
  ASSERT_TRUE(two.has_value()) << two.error();
  // The two leading blanks of the first command are still there: the record joins the commands as
  // given.
  EXPECT_EQ(*two, (GateRun{"  true ; puis exit 0", "", 0, true, false}));
  EXPECT_EQ(clone_gate_run(*two), *two);
  EXPECT_EQ(pilot_run_gates(set({}), 10s, std::nullopt).error(), "aucun gate fourni");
  EXPECT_TRUE(no_gate_files_left());
}

TEST_F(GateRuns, StopsAtTheFirstRedGateWithItsDiagnostic) {
  // Bait for the third gate, which would delete it if the run went on past the red one.
  testing::write_text(work_.path() / "later", "");
  auto run = pilot_run_gates(
      set({"true", "printf sortie; printf erreur >&2; exit 2", "rm later"}), 10s, std::nullopt);
  ASSERT_TRUE(run.has_value()) << run.error();
  // Standard output comes first, then standard error, with nothing put between them. A red result
  // names its own command alone, not the joined set.
  EXPECT_EQ(*run, (GateRun{"printf sortie; printf erreur >&2; exit 2", "sortieerreur", 2, false,
                           false}));
  EXPECT_TRUE(fs::exists(work_.path() / "later"));
  EXPECT_TRUE(no_gate_files_left());
}

TEST_F(GateRuns, RunsAsLoginShellInTheGateFolderUnderThePilotMark) {
  // The gate exits 1 on purpose, because a passing set returns an empty output and the printed
  // values would be lost.
  auto run = pilot_run_gates(set({"printf '%s %s' \"$CORVANE_PILOT\" \"$PWD\"; exit 1"}), 10s,
                             std::nullopt);
  ASSERT_TRUE(run.has_value()) << run.error();
  EXPECT_EQ(run->output, "1 " + work_.path().string());
  // Its output goes to two new files in a folder of its own, private.
  auto files = pilot_run_gates(
      set({"cd \"$TMPDIR\"/corvane-gate-* && stat -c '%a %n' . *; exit 1"}), 10s, std::nullopt);
  ASSERT_TRUE(files.has_value()) << files.error();
  // The gate lists its own capture folder while it is still running. The number in the file names
  // varies from run to run, hence a pattern; the modes must be exactly 700 for the folder and 600
  // for the files.
  EXPECT_TRUE(std::regex_match(files->output,
                               std::regex("700 \\.\n600 corvane-gate-[0-9]+\\.err\n"
                                          "600 corvane-gate-[0-9]+\\.out\n")))
      << files->output;
  // A real validated set: a project script through the filter.
  testing::write_text(work_.path() / "check.sh", "#!/bin/sh\necho vert\n");
  fs::permissions(work_.path() / "check.sh", fs::perms::owner_all);
  auto validated = pilot_validate_gates(work_.path(), {"./check.sh"});
  ASSERT_TRUE(validated.has_value());
  auto green = pilot_run_gates(*validated, 10s, std::nullopt);
  ASSERT_TRUE(green.has_value());
  EXPECT_TRUE(green->passed);
}

// File names that merely hold a key prefix or a secret's word pass the
// filter and run green; a key at the start of a word is still refused.
TEST_F(GateRuns, OrdinaryNamesPassTheFirewallAndRun) {
  for (const char* name : {"risk-based.txt", "sk-learn.txt", "slovakia.csv"}) testing::write_text(work_.path() / name, "");
  fs::create_directory(work_.path() / "task-runner");
  auto validated = pilot_validate_gates(
      work_.path(), {"test -f risk-based.txt", "test -d task-runner", "test -f sk-learn.txt", "test -f slovakia.csv"});
  ASSERT_TRUE(validated.has_value()) << validated.error();
  auto run = pilot_run_gates(*validated, 30s, std::nullopt);
  ASSERT_TRUE(run.has_value()) << run.error();
  EXPECT_TRUE(run->passed) << run->command << " : " << run->output;
  // The first command passed on its own above, so one refused command is enough to refuse the
  // whole set.
  EXPECT_EQ(pilot_validate_gates(work_.path(), {"test -f sk-learn.txt", "test -f sk-" + std::string(20, 'a')}).error(),
            "gate refusé par le pare-feu : secret / token");
}

TEST_F(GateRuns, BudgetIsSharedAndSpentBudgetStartsNothing) {
  auto none = pilot_run_gates(set({"touch started"}), 0s, std::nullopt);
  ASSERT_TRUE(none.has_value());
  // A spent budget is a result and not an error: timed out, with no exit code since no process
  // ever ran.
  EXPECT_EQ(*none, (GateRun{"touch started", "gate global arrivé à expiration", std::nullopt,
                            false, true}));
  EXPECT_FALSE(fs::exists(work_.path() / "started"));

  // The second gate gets only what the first left of the budget, and its
  // whole process group goes when that runs out: with a fresh 10 s of its
  // own it would reach "tard" after its 8 s; the 6 s left leave room for a
  // login shell slow to start on a busy machine.
  const auto start = std::chrono::steady_clock::now();
  auto run = pilot_run_gates(
      set({"sleep 4", "echo avant; sleep 30 & echo $! > enfant.pid; sleep 8; echo tard; touch tard; wait"}), 10s,
      std::nullopt);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(run.has_value()) << run.error();
  EXPECT_FALSE(run->passed);
  EXPECT_TRUE(run->timed_out);
  // A killed gate reports 128 plus the signal number, so 128 + 9 = 137 for SIGKILL.
  EXPECT_EQ(run->exit_code, 128 + SIGKILL);
  // What the gate wrote before it was killed is still read back.
  EXPECT_EQ(run->output, "avant\n");
  EXPECT_FALSE(fs::exists(work_.path() / "tard"));
  EXPECT_GE(took, 10s);
  const auto pid = std::stoi(testing::read_text(work_.path() / "enfant.pid"));
  EXPECT_TRUE(process_ends(pid)) << "the gate's background child survived its time-out";
  EXPECT_TRUE(no_gate_files_left());
}

TEST_F(GateRuns, CancelMarkerEndsTheGateQuicklyAndLeavesNothing) {
  const fs::path marker = work_.path() / "cancel";
  std::chrono::steady_clock::time_point created;
  std::thread canceller([&] {
    // Once the gate is surely running, with its background child.
    for (int i = 0; i < 200 && testing::read_text(work_.path() / "enfant.pid").empty(); ++i) {
      // At most 200 waits of 50 ms, so 10 s; after that the marker is written anyway and the run
      // can end.
      std::this_thread::sleep_for(50ms);
    }
    std::this_thread::sleep_for(100ms);
    testing::write_text(marker, "");
    created = std::chrono::steady_clock::now();
  });
  // The 60 s budget is far beyond the expected end, so the marker and not a time-out has to stop
  // this gate.
  auto run = pilot_run_gates(set({"sleep 30 & echo $! > enfant.pid; wait"}), 60s, marker);
  const auto ended = std::chrono::steady_clock::now();
  // The join comes before any read of the time set by the other thread, and before the first
  // ASSERT, since leaving the test with a joinable thread would terminate the program.
  canceller.join();
  ASSERT_FALSE(run.has_value());
  EXPECT_EQ(run.error(), "gate annulé");
  // Noticed at the next 100 ms poll, long before the gate's own 30 s.
  EXPECT_LT(ended - created, 15s);
  EXPECT_TRUE(no_gate_files_left());
  const auto pid = std::stoi(testing::read_text(work_.path() / "enfant.pid"));
  EXPECT_TRUE(process_ends(pid)) << "the gate's background child survived its cancellation";
}

TEST_F(GateRuns, OutputIsReadBackBoundedAndWholeCharactersOnly) {
  // 1 MB on standard output: only its first 8,000 bytes are read, so the
  // error stream adds nothing.
  auto big = pilot_run_gates(set({"head -c 1000000 /dev/zero | tr '\\0' a; echo ERR >&2; exit 1"}),
                             20s, std::nullopt);
  ASSERT_TRUE(big.has_value()) << big.error();
  // Two bounds apply in turn: 8,000 bytes are read, then 4,000 characters are kept and marked.
  EXPECT_EQ(big->output, std::string(4000, 'a') + "\n[diagnostic tronqué]");

  // 3-byte characters: the bound falls inside the 2,667th; the stream keeps
  // the 2,666 whole ones before it.
  testing::write_text(work_.path() / "euros", repeat("€", 3000));
  auto cut = pilot_run_gates(set({"cat euros; echo ERR >&2; exit 1"}), 20s, std::nullopt);
  ASSERT_TRUE(cut.has_value()) << cut.error();
  // 2,666 characters take 7,998 bytes, and the last two bytes of the limit hold only part of the
  // next one. No mark follows, as 2,666 is below 4,000, and ERR is absent because the first stream
  // used up the limit.
  EXPECT_EQ(cut->output, repeat("€", 2666));

  // A stream that is not UTF-8 gives nothing; the other still counts.
  auto bad = pilot_run_gates(set({"printf '\\377\\376 binaire'; printf lisible >&2; exit 1"}), 20s,
                             std::nullopt);
  ASSERT_TRUE(bad.has_value()) << bad.error();
  // The whole stream is dropped, not just its two bad bytes: the readable " binaire" after them is
  // gone too.
  EXPECT_EQ(bad->output, "lisible");
  EXPECT_TRUE(no_gate_files_left());
}

TEST_F(GateRuns, StartFailureIsAnError) {
  // The gate folder does not exist, so the command cannot start and the result is an error, not a
  // red gate.
  GateSet missing{work_.path() / "absent", {"true"}};
  auto run = pilot_run_gates(missing, 10s, std::nullopt);
  ASSERT_FALSE(run.has_value());
  EXPECT_TRUE(run.error().starts_with("gate « true » impossible : ")) << run.error();
  EXPECT_TRUE(no_gate_files_left());
}

TEST_F(GateRuns, DeliveryGatesAreEvaluatedInProcess) {
  const std::string id(64, 'a');
  testing::ScopedEnv home("CORVANE_HOME", (work_.path() / "home").string());
  // The runner is shared by the whole process, so it is cleared first to get the answer given when
  // none is registered.
  pilot_set_delivery_gate_runner({});
  auto unavailable = pilot_run_gates(set({"corvane-delivery " + id}), 10s, std::nullopt);
  EXPECT_TRUE(unavailable.error().starts_with("DELIVERY-")) << unavailable.error();
  EXPECT_EQ(pilot_run_gates(set({"corvane-delivery xyz"}), 10s, std::nullopt).error(),
            delivery_parse_gate_command("corvane-delivery xyz").error());

  std::vector<std::string> seen;
  // The function writes to a local through a reference, so it must not stay registered once this
  // test returns.
  pilot_set_delivery_gate_runner([&](const fs::path& state_home, const std::string& delivery_id,
                                     const fs::path& work_dir, std::chrono::nanoseconds left,
                                     const std::optional<fs::path>& cancel) -> Result<GateRun> {
    seen = {state_home.string(), delivery_id, work_dir.string(),
            left > 0s && left <= 10s ? "ok" : "budget?", cancel ? cancel->string() : "-"};
    return GateRun{"corvane-delivery " + delivery_id, "DELIVERY aaaaaaaa : failed. ", 1, false,
                   false};
  });
  // The blanks around the command must not reach the evaluator, which gets the bare id. The second
  // gate would leave a file if a red delivery gate did not stop the set.
  auto red = pilot_run_gates(set({" corvane-delivery " + id + " ", "touch after"}), 10s,
                             work_.path() / "stop");
  // Unregistered before the first ASSERT, which could otherwise leave the test early with the
  // function still in place.
  pilot_set_delivery_gate_runner({});
  ASSERT_TRUE(red.has_value()) << red.error();
  EXPECT_EQ(red->exit_code, 1);
  EXPECT_FALSE(red->passed);
  EXPECT_EQ(seen, (std::vector<std::string>{(work_.path() / "home").string(), id,
                                            work_.path().string(), "ok",
                                            (work_.path() / "stop").string()}));
  EXPECT_FALSE(fs::exists(work_.path() / "after"));
}

}  // namespace
}  // namespace corvane
