// Commands through the shipped program: `corvane invoke` on a temporary state
// home, one process per command.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "diagnostics/journal.hpp"
#include "mcp/document_support_test.hpp"
#include "mcp/fixture_test.hpp"
#include "operator_execution/store.hpp"
#include "platform/clock.hpp"
#include "platform/json.hpp"
#include "platform/process.hpp"
#include "test_support/corvane_cli.hpp"
#include "testing.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;

using testing::CliAnswer;
using testing::invoke_cli;

// Appends one event whose time and deadline are offsets in seconds from now. With -900 and -60,
// the event is 15 minutes old and its deadline passed a minute ago.
void add(const fs::path& home, std::string code, std::string run, std::string level, std::int64_t at,
         std::optional<std::int64_t> deadline) {
  // Kept signed so that a negative offset subtracts; the conversion to unsigned comes after the
  // sum.
  const auto now = static_cast<std::int64_t>(unix_now_secs());
  DiagnosticEvent e = diag_event_with_run_id(diag_event_new("mission", level, code, "m"), run);
  e.timestamp = static_cast<std::uint64_t>(now + at);
  if (deadline) e.deadline_at = static_cast<std::uint64_t>(now + *deadline);
  ASSERT_TRUE(diag_append_event(home, std::move(e)));
}

TEST(CorvaneInvokeDiagnostics, HealthPruneAndArchiveOnAStateHome) {
  testing::TempDir home;
  CliAnswer a = invoke_cli(home.path(), "diagnostics_health");
  EXPECT_EQ(a.status, 0u);
  EXPECT_EQ(a.answer,
            R"({"score":100,"healthy":true,"openIncidents":0,"staleRuns":0,"recentErrors":0,"reasons":["aucun signal dégradant détecté"]})");
  EXPECT_TRUE(fs::is_empty(home.path()));  // the commands never lay out the home

  // One event of each kind: the first matters only through its missed deadline, the second only
  // through its error level. Health then counts one stale run and one recent error, but two open
  // incidents, since the stale run is an incident too.
  add(home.path(), "agent_queued", "r-stale", "info", -900, -60);
  add(home.path(), "agent_failed", "r-failed", "error", -120, std::nullopt);
  a = invoke_cli(home.path(), "diagnostics_health");
  ASSERT_EQ(a.status, 0u);
  EXPECT_EQ(a.answer,
            R"j({"score":68,"healthy":false,"openIncidents":2,"staleRuns":1,"recentErrors":1,"reasons":["1 run(s) stale (deadline sans terminal)","2 incident(s) ouverts de sévérité haute"]})j");

  a = invoke_cli(home.path(), "diagnostics_prune_stale");
  EXPECT_EQ(a.status, 0u);
  EXPECT_EQ(a.answer, "1");
  // Answers 1 and not 2 because the prune before it has already settled the stale run; only the
  // failed run is left to archive. Swapping the two commands would change what each count proves.
  a = invoke_cli(home.path(), "diagnostics_archive_incidents");
  EXPECT_EQ(a.status, 0u);
  EXPECT_EQ(a.answer, "1");
  // The score is back to 100 while `recentErrors` stays at 1: archiving closes the incident but
  // does not take the error out of the count.
  a = invoke_cli(home.path(), "diagnostics_health");
  EXPECT_EQ(a.answer,
            R"({"score":100,"healthy":true,"openIncidents":0,"staleRuns":0,"recentErrors":1,"reasons":["aucun signal dégradant détecté"]})");
}

TEST(CorvaneInvokeDiagnostics, SnapshotReadsAFullHomeWithoutTouchingIt) {
  testing::TempDir home;
  testing::TempDir aside;
  // The relay folder, the `hermes` program and the tmux socket all point to names not created
  // under `aside`. The machine's own setup then cannot reach the snapshot, and anything written
  // there stays out of the home being compared.
  testing::ScopedEnv relay("CORVANE_DESKTOP_RELAY_DIR", (aside / "desk").string());
  testing::ScopedEnv hermes("CORVANE_HERMES_BIN", (aside / "no-hermes").string());
  testing::ScopedEnv tmux("CORVANE_TMUX_SOCKET", (aside / "sock").string());
  add(home.path(), "agent_failed", "r-1", "error", -120, std::nullopt);
  const auto now = unix_now_secs();
  testing::save_project(home.path(), "demo", aside.path());
  testing::save_receipt(home.path(), "r-1", now - 60);
  testing::save_plan(home.path(), testing::plan_state("r-1", now - 30, {{PlanTaskState::Succeeded, "p1"}}));
  testing::save_journey(home.path(), testing::journey("j-1", now + 600, now - 20));
  testing::save_continuity(home.path(), testing::continuity("r-1", ContinuityStatus::Building, now - 10));
  // The folder name holds a space and an accented letter, while the run id expected in the
  // snapshot is plain `run7`.
  testing::write_text(home / "runs/run 7é/work-plan-a.json", testing::binding_text());
  // Deliberately broken JSON: the snapshot must still succeed and carry the failure as an error
  // object under `execution_policy`.
  testing::write_text(home / "execution-policy.json", "{invalide");

  // Must come after the last fixture is written and before the command runs, so that a difference
  // can only come from the snapshot.
  const auto before = testing::tree_picture(home.path());
  CliAnswer a = invoke_cli(home.path(), "diagnostic_snapshot");
  ASSERT_EQ(a.status, 0u) << a.answer;
  EXPECT_EQ(testing::tree_picture(home.path()), before);
  const Json snap = Json::parse(a.answer);
  // Compares the full list of top-level keys, so a section added or dropped fails here until the
  // list follows.
  EXPECT_EQ(testing::keys_of(snap),
            (std::vector<std::string>{"continuity", "desktop_relay", "errors", "hermes", "hermes_acp", "incidents",
                                      "privacy", "projects", "read_only", "runs", "schema", "sessions", "status",
                                      "traces"}));
  EXPECT_EQ(snap["errors"]["count"], 1);
  EXPECT_EQ(snap["runs"]["work_plans"][0]["run_id"], "run7");
  EXPECT_EQ(snap["runs"]["journeys"].size(), 1u);
  EXPECT_EQ(snap["status"]["persisted"]["continuity_states"], 1);
  EXPECT_EQ(snap["continuity"]["execution_policy"],
            (Json{{"error", "politique d'exécution illisible"}, {"schema", "corvane.execution-policy.invalid"}}));
  EXPECT_TRUE(snap["continuity"]["runs"][0]["continuation_recommendation"].is_null());
  EXPECT_EQ(snap["sessions"]["count"], 0);
}

// A pane listing that fails (tmux cannot reach a socket path this long) is
// data of the snapshot, in every build of the program.
TEST(CorvaneInvokeDiagnostics, SnapshotWithAFailedPaneListingStillAnswers) {
  testing::TempDir home;
  testing::TempDir aside;
  // A Unix socket address holds roughly a hundred bytes of path, so the 150-character folder name
  // alone exceeds it.
  const std::string socket = (aside / std::string(150, 's') / "sock").string();
  // The folder really exists, which leaves the length of the path, and not a missing parent, as
  // the cause of the failure.
  fs::create_directories(aside / std::string(150, 's'));
  testing::ScopedEnv tmux("CORVANE_TMUX_SOCKET", socket);
  testing::ScopedEnv hermes("CORVANE_HERMES_BIN", (aside / "no-hermes").string());
  CliAnswer a = invoke_cli(home.path(), "diagnostic_snapshot");
  ASSERT_EQ(a.status, 0u) << a.answer;
  const Json snap = Json::parse(a.answer);
  const Json& sessions = snap["sessions"];
  EXPECT_EQ(sessions["available"], false);
  EXPECT_EQ(sessions["sessions"], Json::array());
  const std::string error = sessions["error"].get<std::string>();
  // The error must show `<path>` in place of the real path; the next check makes sure the long
  // folder name did not get through anyway.
  EXPECT_NE(error.find("<path>"), std::string::npos) << error;
  EXPECT_EQ(error.find(std::string(150, 's')), std::string::npos) << error;
}

// A run of an Operator request past its deadline is stale until the
// execution that carried it out is proven terminal; two executions of one
// request prove nothing.
TEST(CorvaneInvokeDiagnostics, OperatorExecutionReceiptClosesAStaleRun) {
  testing::TempDir home;
  const auto now = unix_now_secs();
  // The event carries the request's id as its run id; the execution stored later refers to it
  // through `request_id`.
  DiagnosticEvent e = diag_event_with_project_id(
      diag_event_with_run_id(diag_event_new("operator", "info", "operator_request_claimed", "m"), "req-1"), "proj");
  e.timestamp = now - 900;
  e.deadline_at = now - 60;
  ASSERT_TRUE(diag_append_event(home.path(), std::move(e)));
  // Starts a new process at each call, so every count is read from what is on disk at that moment.
  auto stale_runs = [&] {
    const CliAnswer a = invoke_cli(home.path(), "diagnostics_health");
    EXPECT_EQ(a.status, 0u) << a.answer;
    return json_parse_strict(a.answer).value().at("staleRuns").get<int>();
  };
  EXPECT_EQ(stale_runs(), 1);

  OperatorExecution x;
  x.schema = std::string(kOperatorExecutionSchema);
  x.execution_id = "exec-1";
  x.request_id = "req-1";
  // The four digests share one filler of 64 characters, the length of a SHA-256 in hexadecimal.
  x.request_sha256 = x.task_sha256 = x.project_contract_sha256 = x.target_bindings_sha256 = std::string(64, 'a');
  x.project_id = "proj";
  x.intent = "consult_only";
  x.selected_agents = {"fable"};
  x.created_at = now - 800;
  // Finished 30 seconds ago, after the deadline of 60 seconds ago: an execution that ended late
  // still closes the run.
  x.finished_at = now - 30;
  x.updated_at = now - 30;
  x.expires_at = now + 600;
  x.status = x.stage = "cancelled";
  x.conversation_confirmation_declared = true;
  x.one_shot = true;
  ASSERT_TRUE(operator_execution_store(home.path(), x));
  EXPECT_EQ(stale_runs(), 0);

  // Only the execution id changes, so two finished executions now name `req-1`. The run counts as
  // stale again, although each execution alone would have closed it.
  x.execution_id = "exec-2";
  ASSERT_TRUE(operator_execution_store(home.path(), x));
  EXPECT_EQ(stale_runs(), 1);
}

// An empty state home is the working folder: the ledger lands in ./budgets.tsv.
TEST(CorvaneInvoke, EmptyStateHomeWritesInTheWorkingFolder) {
  testing::TempDir cwd;
  // The empty first argument is the state home; the last one sets the process's working folder, so
  // the ledger lands in a temporary directory.
  CliAnswer a = invoke_cli("", "budget_set_declared", R"({"agent":"grok","total":5,"spent":1})", cwd.path());
  EXPECT_EQ(a.status, 0u) << a.answer;
  EXPECT_EQ(a.answer, "null");
  EXPECT_EQ(testing::read_text(cwd / "budgets.tsv"), "grok\t5\t1\n");
}

// A key repeated inside an argument reaches the command's own reader, which
// names the argument and the field.
TEST(CorvaneInvoke, RepeatedKeysAreTheCommandsOwnArgumentErrors) {
  testing::TempDir home;
  struct Case {
    const char* command;
    const char* args;
    const char* answer;
  };
  // The expected texts keep their outer quotes because the program prints an error as a JSON
  // string.
  for (const Case& c : {
           Case{"orch_ui_state_save", R"({"state":{"updatedAt":1,"updatedAt":2}})",
                "\"invalid args `state` for command `orch_ui_state_save`: duplicate field `updatedAt`\""},
           Case{"budget_set_declared", R"({"agent":"a","agent":"b","total":5,"spent":1})",
                "\"invalid args `agent` for command `budget_set_declared`: duplicate field `agent`\""},
           // The first argument in reading order is answered, as for any refusal.
           Case{"budget_set_declared", R"({"agent":"a","total":-1,"spent":1,"spent":2})",
                "\"invalid args `total` for command `budget_set_declared`: invalid value: integer `-1`, expected u64\""},
       }) {
    CliAnswer a = invoke_cli(home.path(), c.command, c.args);
    EXPECT_EQ(a.status, 1u) << c.args;
    EXPECT_EQ(a.answer, c.answer) << c.args;
  }
  // The refusals come before any write, so the two refused budget commands left no ledger behind.
  EXPECT_FALSE(fs::exists(home / "budgets.tsv"));
  // Text that is no JSON at all is refused in the same form.
  const CliAnswer broken = invoke_cli(home.path(), "budget_set_declared", "{\"agent\":");
  EXPECT_EQ(broken.status, 1u);
  // The input is 9 bytes long, so byte 10, counted from 1, is the point just past its end where a
  // value was due.
  EXPECT_EQ(broken.answer, "\"arguments JSON invalides : JSON invalide à l'octet 10\"");
}

}  // namespace
}  // namespace corvane
