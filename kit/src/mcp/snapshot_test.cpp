/*
 * Tests the snapshot as a whole: every document is present, they agree with one another, and
 * building them leaves the home as it was. The homes are filled through the helpers of each kind
 * of state, with a private tmux server for the panes and environment variables that point the
 * relay and Hermes at the test's own folders. One test counts the child processes to show that the
 * panes are looked at once however many runs need them. The last covers the document caches, in a
 * child process.
 */
#include "mcp/snapshot.hpp"

#include <gtest/gtest.h>

#include "diagnostics/journal.hpp"
#include "document_support_test.hpp"
#include "fixture_test.hpp"
#include "hermes_double.hpp"
#include "interactive_testing.hpp"
#include "mcp/cache_clock.hpp"
#include "mcp/continuity_document.hpp"
#include "mcp/hermes_documents.hpp"
#include "mcp/sessions_document.hpp"
#include "mcp/status_document.hpp"
#include "pilot/panes/worker.hpp"
#include "platform/clock.hpp"
#include "platform/process.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using testing::keys_of;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_text;

// Every kind of state file, each written by its owner.
void fill_home(const fs::path& home, const fs::path& project) {
  // The times are set relative to the present, because the snapshot reads the real clock: the
  // failure has to be recent and the journey not yet expired.
  const auto now = unix_now_secs();
  // The event, the receipt, the plan, the continuity state and the binding all belong to run r-1,
  // so the documents describe one and the same run.
  DiagnosticEvent failed = diag_event_with_run_id(diag_event_new("mission", "error", "agent_failed", "échec"), "r-1");
  failed.timestamp = now - 30;
  // A failed assertion here returns from this helper only; the calling test goes on with a home
  // partly filled, but is marked as failed.
  ASSERT_TRUE(diag_append_event(home, failed));
  testing::save_project(home, "demo", project);
  testing::save_receipt(home, "r-1", now - 20);
  testing::save_plan(home, testing::plan_state("r-1", now - 10, {{PlanTaskState::Succeeded, "p1"}}));
  testing::save_journey(home, testing::journey("j-1", now + 3600, now - 5));
  testing::save_continuity(home, testing::continuity("r-1", ContinuityStatus::Building, now - 5));
  write_text(home / "runs/r-1/work-plan-a.json", testing::binding_text());
  // Not a valid plan state: it is there to be counted as unreadable and to raise an incident of
  // its own.
  write_text(home / "pilot/plans/junk.state", "?");
}

// A private tmux server, an empty home, the relay folder and Hermes program
// of the test's own, and a project folder the panes can open; torn down in
// the reverse order.
struct SnapshotSetup {
  // Members are initialised in the order written, and the later ones use the earlier: both
  // variables need `desk`, and `project` needs `tmux`. Moving `desk` below them would read a
  // folder that does not exist yet.
  testing::PrivateTmux tmux;
  TempDir home;
  TempDir desk;
  ScopedEnv relay{"CORVANE_DESKTOP_RELAY_DIR", desk.path().string()};
  // Nothing is ever written at this path, which is why the Hermes document reports `not_detected`,
  // whatever the machine has installed.
  ScopedEnv hermes{"CORVANE_HERMES_BIN", (desk / "no-hermes").string()};
  fs::path project = tmux.make_folder("proj");
};

TEST(McpDiagnosticSnapshot, FourteenDocumentsFromOneReadOnlyPass) {
  SnapshotSetup s;
  testing::PrivateTmux& tmux = s.tmux;
  const TempDir& home = s.home;
  const fs::path& project = s.project;
  fill_home(home.path(), project);
  // A client waiting on a quota decision: one session incident.
  tmux.script("claude", "start limit\n");
  const auto pane = tmux.start_client("w", "claude", project);
  // The snapshot captures the screen only once, so the dialog must be visible before it is built.
  tmux.wait_for(pane, "usage limit reached");

  // The picture of the tree is taken after the home is filled and again right after the snapshot;
  // a file added or changed by the reading would make the two differ.
  const auto before = testing::tree_picture(home.path());
  const Json snap = mcp_diagnostic_snapshot_entry(home.path());
  EXPECT_EQ(testing::tree_picture(home.path()), before);
  testing::expect_sorted_keys(snap);
  EXPECT_EQ(keys_of(snap), (std::vector<std::string>{"continuity", "desktop_relay", "errors", "hermes", "hermes_acp",
                                                     "incidents", "privacy", "projects", "read_only", "runs", "schema",
                                                     "sessions", "status", "traces"}));
  EXPECT_EQ(snap["schema"], "corvane.mcp.diagnostic_snapshot.v1");
  EXPECT_EQ(snap["read_only"], true);
  EXPECT_EQ(snap["privacy"], mcp_privacy_flags());
  EXPECT_EQ(snap["status"]["schema"], "corvane.mcp.status.v1");
  // This is the junk file: the valid plan beside it is still shown in the runs document below.
  EXPECT_EQ(snap["status"]["persisted"]["unreadable_plan_states"], 1);
  EXPECT_EQ(snap["projects"]["count"], 1);
  EXPECT_EQ(snap["errors"]["count"], 1);
  EXPECT_EQ(snap["traces"]["count"], 1);
  EXPECT_EQ(snap["runs"]["pilot_receipts"].size(), 1u);
  EXPECT_EQ(snap["runs"]["plan_states"].size(), 1u);
  EXPECT_EQ(snap["runs"]["journeys"].size(), 1u);
  EXPECT_EQ(snap["runs"]["work_plans"].size(), 1u);
  EXPECT_EQ(snap["continuity"]["count"], 1);
  EXPECT_EQ(snap["continuity"]["runs"][0]["completed_tasks"], 1);
  EXPECT_EQ(snap["desktop_relay"]["schema"], "corvane.desktop-relay.status.v1");
  EXPECT_EQ(snap["hermes"]["status"], "not_detected");
  EXPECT_EQ(snap["hermes_acp"]["schema"], "corvane.mcp.hermes-acp-status.v1");

  // The incidents come from the very sessions document shown.
  const Json& session = snap["sessions"]["sessions"][0];
  EXPECT_EQ(session["state"], "quota_dialog");
  std::vector<std::string> ids;
  for (const Json& i : snap["incidents"]["incidents"]) ids.push_back(i["incident_id"]);
  // The identifier is put together from the reference and the state of the session shown in this
  // same snapshot, so an incident built from another look at the panes could fail to match.
  EXPECT_NE(std::find(ids.begin(), ids.end(),
                      "incident-" + session["session_ref"].get<std::string>() + "-quota_dialog"),
            ids.end());
  EXPECT_NE(std::find(ids.begin(), ids.end(), "incident-plan_state_unreadable"), ids.end());
}

// However many runs wait in the project, a snapshot lists the panes once and
// captures each agent's screen once, as its sessions document alone does,
// and every run carries the recommendation built for it alone.
TEST(McpDiagnosticSnapshot, OneLookAtThePanesServesEveryRun) {
  SnapshotSetup s;
  testing::PrivateTmux& tmux = s.tmux;
  const TempDir& home = s.home;
  const fs::path& project = s.project;
  testing::save_project(home.path(), "demo", project);
  // The script draws a prompt and a quota of 0%, so the agent is seen but has nothing left to
  // spend, the case the waiting runs need a recommendation for.
  tmux.script("claude", "screen q\n\u276f \nquota: 0% left\nend\nstart q\n");
  const auto pane = tmux.start_client("w", "claude", project);
  tmux.wait_for(pane, "quota: 0% left");
  // The pane is marked with the same profile, `fable`, that the three runs below are waiting for.
  ASSERT_TRUE(set_pane_worker_profile(pane, "fable"));
  std::vector<ContinuityState> runs;
  for (const char* run : {"r1", "r2", "r3"}) {
    runs.push_back(testing::continuity(run, ContinuityStatus::WaitingResources, 200, "demo", {"fable"}));
    testing::save_continuity(home.path(), runs.back());
  }

  const std::uint64_t before_sessions = process_spawn_count();
  // This call has to come first: it may need a second process to find the agent's pane, and the
  // snapshot's exact count of one relies on that having been done.
  const Json sessions = mcp_sessions_document(home.path());
  const std::uint64_t sessions_children = process_spawn_count() - before_sessions;
  const std::uint64_t before = process_spawn_count();
  const Json snap = mcp_diagnostic_snapshot(home.path());
  // However many runs it recommends for, the snapshot starts no more than
  // the sessions document: once that found the agent's pane, one tmux run
  // lists the panes and captures it.
  EXPECT_LE(sessions_children, 2u);
  // The difference covers the snapshot alone. A look at the panes for each of the three runs would
  // raise it above 1.
  EXPECT_EQ(process_spawn_count() - before, 1u);
  EXPECT_EQ(snap["sessions"], sessions);
  ASSERT_EQ(snap["continuity"]["runs"].size(), 3u);
  for (const ContinuityState& run : runs) {
    // The reference is built for one run by itself, with the default policy, as this home has none
    // saved.
    const auto alone = mcp_continuation_recommendation(home.path(), run, execution_policy_default());
    ASSERT_TRUE(alone);
    bool shown = false;
    // The row is looked up by its run, so the order of the rows does not matter; a run missing
    // from the document leaves `shown` false and fails as well.
    for (const Json& row : snap["continuity"]["runs"]) {
      if (row["run_id"] == run.run_id) shown = row["continuation_recommendation"] == *alone;
    }
    EXPECT_TRUE(shown) << run.run_id;
  }
}

// Neither the home nor the relay folder exists. Each of the fourteen keys must still be there, and
// the final check shows that reading did not create the home.
TEST(McpDiagnosticSnapshot, AbsentHomeStillAnswersEveryKey) {
  TempDir dir;
  ScopedEnv relay("CORVANE_DESKTOP_RELAY_DIR", (dir / "desk").string());
  ScopedEnv hermes("CORVANE_HERMES_BIN", (dir / "no-hermes").string());
  const Json snap = mcp_diagnostic_snapshot(dir / "absent");
  EXPECT_EQ(snap.size(), 14u);
  EXPECT_EQ(snap["status"]["workspace_ready"], false);
  EXPECT_EQ(snap["runs"]["work_plans"], Json::array());
  EXPECT_FALSE(fs::exists(dir / "absent"));
}

// The child exits with 0 only if all four conditions hold, so a failure shows as exit code 1
// without saying which one broke. The cache clock is set to one instant, so the second relay count
// of 1 cannot come from an entry growing old: the new file is seen because the document is built
// again. Likewise, two calls for the Hermes ACP status must start the agent twice, where a working
// cache would answer the second from the first.
TEST(McpDocumentCaches, APoisonedCacheBuildsAfresh) {
  // In a child: the poison lasts for the whole process.
  EXPECT_EXIT(
      {
        TempDir home;
        TempDir desk;
        ScopedEnv relay("CORVANE_DESKTOP_RELAY_DIR", desk.path().string());
        testing::HermesDouble hermes;
        mcp_set_cache_clock_for_tests(McpCacheInstant(std::chrono::hours(1)));
        mcp_poison_relay_cache_for_tests();
        mcp_poison_hermes_acp_cache_for_tests();
        const bool relay_ok = mcp_desktop_relay_section(home.path())["recognized_files"] == 0;
        write_text(desk / "TO-CODEX-a.md", "x");
        const bool relay_fresh = mcp_desktop_relay_section(home.path())["recognized_files"] == 1;
        const bool acp_ok = mcp_hermes_acp_status_cached()["status"] == "ready";
        (void)mcp_hermes_acp_status_cached();
        std::size_t starts = 0;
        for (const Json& call : hermes.calls()) starts += call["mode"] == "agent";
        std::exit(relay_ok && relay_fresh && acp_ok && starts == 2 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace corvane
