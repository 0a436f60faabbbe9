// Pilot runs on a private tmux server, driving the codex double in a gated
// Git project.
#include "pilot_commands/pilot_commands.hpp"

#include <gtest/gtest.h>

#include <future>

#include "interactive_testing.hpp"
#include "pilot/panes/worker.hpp"
#include "pilot/receipts/receipts.hpp"
#include "platform/files.hpp"
#include "run_state/engine_records.hpp"
#include "run_state/pilot_state.hpp"
#include "test_support/active_run.hpp"
#include "test_support/corvane_cli.hpp"
#include "testing.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using testing::PrivateTmux;
using testing::write_gated_project;

// Waits for the double's prompt text before returning, so that a start does not meet a pane still
// launching. It reports failure with EXPECT and an empty target because ASSERT cannot be used in a
// function that returns a value.
std::string open_pilot_worker(PrivateTmux& tmux, const std::string& session, const fs::path& folder) {
  auto pane = tmux_open_worker_session_default(session, "codex", (tmux.bin() / "codex").string(), folder.string());
  EXPECT_TRUE(pane) << pane.error();
  if (!pane) return "";
  tmux.wait_for(pane->target, "? for shortcuts");
  return pane->target;
}

// Uses the array form, so positions must match kFields. The spaces around the target exercise its
// trimming. The closing numbers are the turn limit, 120 s in total, 30 s per turn, 20 s per gate
// and 1 s to settle.
Json start_request(const std::string& target, const fs::path& project, std::uint32_t turns = 1) {
  return Json::array({"codex", " " + target + " ", project.string(), "Mets 42 dans src/value.txt",
                      Json::array({"src/value.txt"}), Json::array({"./gate.sh"}), turns, 120, 30, 20, 1});
}

// Runs the real program in its own process, so argument reading, command registration and the
// event output are covered along with the loop.
TEST(PilotStart, AnAlreadyGreenGateAnswersThroughTheProgramWithOneReceipt) {
  PrivateTmux tmux;
  testing::TempDir state;
  const auto project = tmux.make_folder("proj");
  write_gated_project(project);
  // Puts the wanted value in place beforehand, so the gate passes before the agent is asked for
  // anything; hence zero turns and the reason already_green.
  ASSERT_TRUE(write_file_whole(project / "src" / "value.txt", "42\n"));
  const auto target = open_pilot_worker(tmux, "corvane-codex-worker", project);

  Command cli(testing::corvane_bin().string());
  cli.arg("invoke").arg("pilot_start").arg(json_compact(Json::object({{"request", start_request(target, project)}})));
  cli.set_env("CORVANE_HOME", state.path().string());
  auto run = run_command_with_timeout(std::move(cli), std::chrono::seconds(120));
  ASSERT_TRUE(run);
  ASSERT_EQ(run->exit_code, 0u) << run->stdout_bytes << run->stderr_bytes;
  const Json outcome = json_parse_strict(decode_output_trimmed(run->stdout_bytes)).value();
  EXPECT_TRUE(outcome.at("runId").get<std::string>().starts_with("p"));
  EXPECT_EQ(outcome.at("success"), true);
  EXPECT_EQ(outcome.at("reason"), "already_green");
  EXPECT_EQ(outcome.at("turns"), 0);
  // The events go to standard error, one JSON line each.
  EXPECT_NE(run->stderr_bytes.find(R"({"event":"pilot:event")"), std::string::npos) << run->stderr_bytes;

  // A second process reads the history, so the receipt must have reached the disk.
  auto a = testing::invoke_cli(state.path(), "pilot_history");
  const Json history = json_parse_strict(a.answer).value();
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0].at("runId"), outcome.at("runId"));
  // The row shows the folder's short name, not the full path given in the request.
  EXPECT_EQ(history[0].at("project"), "proj");
  EXPECT_FALSE(fs::exists(state.path() / "pilot" / (outcome.at("runId").get<std::string>() + ".stop")));
}

// Runs inside the test process, because the second start and the stop must meet the same in-memory
// records as the first. The scoped environment and records keep that state away from other tests.
TEST(PilotStart, ASecondStartIsRefusedAndAStopEndsTheLoopCancelled) {
  PrivateTmux tmux;
  testing::TempDir state;
  testing::ScopedEnv env{"CORVANE_HOME", state.path().string()};
  ScopedEngineRecordsForTests records;
  const auto project = tmux.make_folder("proj");
  // The second start gets its own valid project and worker, so the active run is what refuses it
  // and not one of the earlier checks.
  const auto other = tmux.make_folder("other");
  write_gated_project(project);
  write_gated_project(other);
  const auto target = open_pilot_worker(tmux, "corvane-codex-worker-a", project);
  const auto second = open_pilot_worker(tmux, "corvane-codex-worker-b", other);

  // A limit of 20 turns instead of the default 1 keeps the turn limit from ending the loop before
  // the stop arrives.
  auto request = read_pilot_start_request_for_tests(start_request(target, project, 20));
  ASSERT_TRUE(request) << request.error();
  // The lambda refers to `request`, which must outlive the run. The future is declared later and
  // its destructor waits for the task, so this holds even if an ASSERT leaves the test early.
  auto running = std::async(std::launch::async, [&] { return pilot_start_command(*request); });
  // The second start must wait for this id; otherwise it could reserve the record first and be the
  // one that runs.
  const std::string run_id = testing::await_active_run_id(pilot_run_status, 400);
  ASSERT_FALSE(run_id.empty());

  auto refused = pilot_start_command(*read_pilot_start_request_for_tests(start_request(second, other)));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "une boucle est déjà active : " + run_id);

  auto stopped = pilot_run_stop();
  ASSERT_TRUE(stopped) << stopped.error();
  // Waits for the command to return, and with it for the cleanup of the record and stop file, so
  // the checks below do not race with it.
  auto outcome = running.get();
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(outcome->at("reason"), "cancelled");
  EXPECT_EQ(outcome->at("success"), false);
  EXPECT_FALSE(fs::exists(state.path() / "pilot" / (run_id + ".stop")));
  EXPECT_EQ(pilot_run_status()->at("active"), false);
  // One receipt for two starts: the cancelled run has one and the refused start left none.
  EXPECT_EQ(pilot_history_json(state.path()).size(), 1u);
}

// The first half checks the reader alone; the second sends well-formed requests whose project is
// refused.
TEST(PilotStart, RequestsAreReadStrictlyAndRefusalsComeBeforeAnyRecord) {
  Json missing = Json::object({{"agent", "codex"}});
  EXPECT_EQ(read_pilot_start_request_for_tests(missing).error(), "missing field `target`");
  Json null_objective = start_request("%1", "/tmp");
  // Position 3 is the objective. The null is present, so this covers the type check and not the
  // missing-field message.
  null_objective[3] = nullptr;
  EXPECT_FALSE(read_pilot_start_request_for_tests(null_objective));
  // A bare string is neither of the accepted forms, and the error names the expected struct.
  EXPECT_NE(read_pilot_start_request_for_tests(Json("x")).error().find("struct PilotStartRequest"), std::string::npos);

  ScopedEngineRecordsForTests records;
  testing::TempDir folder;
  testing::write_text(folder.path() / "f.txt", "x");
  // The target "%1" needs no real pane here, because the project is resolved before any session is
  // looked up.
  const std::pair<std::string, std::string> projects[] = {
      {"/nonexistent/proj", "projet introuvable : aucun fichier ou dossier de ce type"},
      {(folder.path() / "f.txt").string(), "projet introuvable : n'est pas un dossier"},
      // Resolved against the server's working folder, "." would exist.
      {" . ", "chemin absolu requis pour le projet : « . » est un chemin relatif (il doit commencer par /)"},
      {"vitrine/src", "chemin absolu requis pour le projet : « vitrine/src » est un chemin relatif (il doit commencer par /)"},
  };
  for (const auto& [project, error] : projects) {
    auto refused = pilot_start_command(*read_pilot_start_request_for_tests(start_request("%1", project)));
    ASSERT_FALSE(refused) << project;
    EXPECT_EQ(refused.error(), error);
  }
  EXPECT_EQ(pilot_run_status()->at("active"), false);
}

// Twenty receipts exceed the limit of 12, and the latest one has an empty run id, so both the cut
// and the skipping of such a receipt show in the result.
TEST(PilotHistory, KeepsTheTwelveNewestReceipts) {
  testing::TempDir home;
  const auto dir = home.path() / "pilot" / "receipts";
  ASSERT_TRUE(ensure_dirs(dir));
  for (int i = 0; i < 20; ++i) {
    // Receipt 19 has the latest finish time, 1019, but no id. It does not take up a row: the
    // twelve kept are p18 down to p7.
    const std::string id = i == 19 ? "" : "p" + std::to_string(i);
    ASSERT_TRUE(write_file_whole(dir / ("r" + std::to_string(i) + ".receipt"),
                                 "run_id=" + id + "\nagent=codex\nproject=x\nreason=green\nsuccess=true\nturns=1\n"
                                 "gate_runs=2\nfinished_at=" + std::to_string(1000 + i) + "\n"));
  }
  const Json rows = pilot_history_json(home.path());
  ASSERT_EQ(rows.size(), 12u);
  EXPECT_EQ(rows[0].at("runId"), "p18");
  EXPECT_EQ(rows[11].at("runId"), "p7");
  // Compares the whole text to fix key names, their order and the value types; finishedAt is 1000
  // + 18.
  EXPECT_EQ(json_compact(rows[0]),
            R"({"runId":"p18","agent":"codex","project":"x","reason":"green","success":true,"turns":1,"gateRuns":2,"finishedAt":1018})");
}

}  // namespace
}  // namespace corvane
