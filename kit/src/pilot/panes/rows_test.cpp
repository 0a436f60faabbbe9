/*
 * Tests the page row against real panes in a private tmux. The first two tests resolve a listed
 * pane directly, one running a foreign program and one a managed worker whose JSON is checked key
 * by key. The last two open a session and let pilot_session_profile_probe poll it, once until the
 * client is ready and once until the limit.
 */
#include "pilot/panes/rows.hpp"

#include <gtest/gtest.h>

#include "interactive_testing.hpp"
#include "pilot/panes/worker.hpp"
#include "projects/test_support.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using corvane::testing::PrivateTmux;
using corvane::testing::ScopedEnv;
using corvane::testing::TempDir;
using corvane::testing::app_project;

// Fetches the pane as the listing reports it, with its current path and command, which the row
// copies. A missing pane is reported as a test failure and gives an empty TmuxPane.
TmuxPane listed(const std::string& target) {
  auto panes = tmux_list_panes();
  EXPECT_TRUE(panes) << panes.error();
  for (const auto& p : *panes) {
    if (p.target == target) return p;
  }
  ADD_FAILURE() << "pane " << target << " not listed";
  return {};
}

// A program that is no known client still gets a row: the agent is empty, the state is "unknown",
// and the model and mode are absent rather than empty texts.
TEST(PaneRows, ForeignProgramOutsideEveryProject) {
  PrivateTmux tmux;
  const auto target = tmux.start("plain", tmux.make_folder("elsewhere"), {"sleep", "600"});
  const std::vector<ProjectProfile> projects = {app_project("proj", tmux.make_folder("proj"))};
  auto row = resolve_pane_execution_profile(listed(target), projects);
  ASSERT_TRUE(row) << row.error();
  EXPECT_EQ(row->agent_id, "");
  EXPECT_EQ(row->project_id, std::nullopt);
  EXPECT_EQ(row->current_command, "sleep");
  EXPECT_EQ(row->state, "unknown");
  EXPECT_EQ(row->detail, "état du client non reconnu ; aucune injection autorisée");
  EXPECT_FALSE(row->managed_worker);
  EXPECT_EQ(row->provider_id, "unknown");
  EXPECT_EQ(row->client_id, "unknown");
  EXPECT_EQ(row->model_id, std::nullopt);
  EXPECT_EQ(row->mode_id, std::nullopt);
  EXPECT_EQ(row->effort, "unknown");
  EXPECT_EQ(row->quota_state, "unknown");
  EXPECT_EQ(row->profile_source, "client_ui");

  // A pane that is gone: the probe's error, no row.
  TmuxPane gone = listed(target);
  // A second session keeps the tmux server running after the kill; a server whose last session
  // ends exits, and the error would then no longer be about this pane.
  tmux.start("keep", tmux.make_folder("k"), {"sleep", "600"});
  tmux.tmux({"kill-pane", "-t", target});
  auto failed = resolve_pane_execution_profile(gone, projects);
  ASSERT_FALSE(failed);
  // Checks only that the message names the pane, as its wording is tmux's own.
  EXPECT_NE(failed.error().find(target), std::string::npos) << failed.error();
}

TEST(PaneRows, ManagedWorkerInAProjectAsThePageSeesIt) {
  PrivateTmux tmux;
  const auto folder = tmux.make_folder("proj");
  fs::create_directories(folder / "sub");
  auto pane = tmux_open_worker_session("corvane-codex-w1", "codex", (tmux.bin() / "codex").string(),
                                       (folder / "sub").string(), "gpt-5.1-codex", "high");
  ASSERT_TRUE(pane) << pane.error();
  tmux.wait_for(pane->target, "? for shortcuts");
  // The worker runs in proj/sub and "outer" is listed first, yet the expected project is "proj":
  // the place in the list must not decide.
  const std::vector<ProjectProfile> projects = {app_project("outer", tmux.dir()), app_project("proj", folder)};
  auto row = resolve_pane_execution_profile(listed(pane->target), projects);
  ASSERT_TRUE(row) << row.error();
  const Json json = pane_view_to_json(*row);
  // Compared as an ordered list, so a moved field fails the test just as a missing one does.
  const std::vector<std::string> keys = {"target", "label", "agentId", "projectId", "currentPath", "currentCommand",
                                         "state", "detail", "consultationReady", "writeReady", "managedWorker",
                                         "providerId", "clientId", "modelId", "modeId", "effort", "quotaState",
                                         "profileSource"};
  std::vector<std::string> got;
  for (const auto& [k, v] : json.items()) got.push_back(k);
  EXPECT_EQ(got, keys);
  EXPECT_EQ(json["target"], pane->target);
  EXPECT_EQ(json["label"], "corvane-codex-w1:0.0");
  EXPECT_EQ(json["agentId"], "codex");
  EXPECT_EQ(json["projectId"], "proj");
  EXPECT_EQ(json["currentCommand"], "codex");
  EXPECT_EQ(json["state"], "ready");
  // The detail and writeReady come from the worker mark on the pane; without it this wording would
  // not appear.
  EXPECT_EQ(json["detail"], "worker Corvane prêt pour consultation et construction");
  EXPECT_EQ(json["consultationReady"], true);
  EXPECT_EQ(json["writeReady"], true);
  EXPECT_EQ(json["managedWorker"], true);
  EXPECT_EQ(json["providerId"], "openai");
  EXPECT_EQ(json["clientId"], "codex-cli");
  EXPECT_EQ(json["modelId"], "gpt-5.1-codex");
  EXPECT_EQ(json["modeId"], "high");
  EXPECT_EQ(json["effort"], "high");
  EXPECT_EQ(json["quotaState"], "unknown");
  EXPECT_EQ(json["profileSource"], "client_ui");

  // An unset value has to stay in the object as null, so the page finds the same keys in each row.
  row->project_id.reset();
  row->model_id.reset();
  EXPECT_TRUE(pane_view_to_json(*row)["projectId"].is_null());
  EXPECT_TRUE(pane_view_to_json(*row)["modelId"].is_null());
}

// The scripted start-up takes 1500 ms, so the early passes see an unsettled screen and the row
// must come from a later one, well inside the 12 s limit.
TEST(PaneRows, SessionProbeWaitsForTheStartUpScreen) {
  PrivateTmux tmux;
  TempDir home;
  ScopedEnv env("CORVANE_HOME", home.path().string());
  const auto folder = tmux.make_folder("proj");
  // The polling function takes no project list and reads it from the state folder, so the project
  // has to be saved under the home set just above.
  ASSERT_TRUE(project_save(home.path(), app_project("proj", folder)));
  tmux.script("claude", "set boot_ms 1500\n");
  auto pane = tmux_open_worker_session_default("corvane-fable-w1", "fable", (tmux.bin() / "claude").string(),
                                               folder.string());
  ASSERT_TRUE(pane) << pane.error();
  auto row = pilot_session_profile_probe(*pane);
  ASSERT_TRUE(row) << row.error();
  EXPECT_EQ(row->state, "ready");
  EXPECT_TRUE(row->write_ready);
  EXPECT_EQ(row->project_id, "proj");
}

// The start-up is set to 600000 ms, ten minutes, so the deadline always comes first. Reaching it
// is no error: the last row comes back with its state still "starting".
TEST(PaneRows, SessionProbeGivesUpAfterTwelveSeconds) {
  PrivateTmux tmux;
  tmux.script("grok", "set boot_ms 600000\n");
  auto pane = tmux_open_worker_session_default("corvane-grok-w1", "grok", (tmux.bin() / "grok").string(),
                                               tmux.make_folder("g").string());
  ASSERT_TRUE(pane) << pane.error();
  // Taken before the call, so the measured time includes the whole 12 s wait.
  const auto start = std::chrono::steady_clock::now();
  auto row = pilot_session_profile_probe(*pane);
  ASSERT_TRUE(row) << row.error();
  EXPECT_EQ(row->state, "starting");
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(12));
}

}  // namespace
}  // namespace corvane
