// Agent sessions on a private tmux server with the interactive client doubles.
#include "orchestration/sessions.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "interactive_testing.hpp"
#include "platform/clock.hpp"
#include "platform/files.hpp"
#include "platform/wsl.hpp"
#include "run_state/mission_state.hpp"
#include "test_support/corvane_cli.hpp"
#include "test_support/project_fixture.hpp"
#include "testing.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using testing::PrivateTmux;

// A failed ASSERT returns from this helper alone; the calling test goes on and fails at its own
// checks.
void save_project(const fs::path& home, const std::string& id, const fs::path& folder) {
  auto saved = project_save(home, testing::app_profile(id, id, folder));
  ASSERT_TRUE(saved) << saved.error();
}

// Gives each test its own state home. The folder is declared before the environment override that
// reads its path.
class Sessions : public ::testing::Test {
 protected:
  void SetUp() override { (void)wsl_home_linux(); }
  // Runs even when a test stops on a failed ASSERT, so a narrowed search path does not reach the
  // next test.
  void TearDown() override { wsl_override_login_path(std::nullopt); }
  testing::TempDir home_;
  testing::ScopedEnv env_{"CORVANE_HOME", home_.path().string()};
};

// Each refused row passes the checks that precede its own and fails at the next one, so the table
// also proves their order.
TEST_F(Sessions, ChecksRefuseInOrderThenAcceptTheReadyPane) {
  PrivateTmux tmux;
  const auto outer = tmux.make_folder("outer");
  const auto inner = outer / "inner";
  fs::create_directories(inner / "src");
  save_project(home_.path(), "outer-corvane", outer);
  save_project(home_.path(), "inner-corvane", inner);
  // The client starts two levels below the outer project, in a folder that belongs to both
  // projects by path but has the inner one as its nearest owner.
  const auto grok = tmux.start_client("g", "grok", inner / "src");
  // Waits for the client's screen to show its text; probing earlier could find a pane whose agent
  // is not recognizable yet.
  tmux.wait_for(grok, "grok-4");

  struct Case {
    std::string agent, pane;
    bool write;
    std::optional<std::string> folder, project;
    std::string error;
  };
  // The unknown target "%999" is well formed, so it gets past validation and fails on presence. In
  // the last row the outer folder does contain the pane, which leaves ownership as the reason for
  // refusal.
  const std::vector<Case> refused{
      {"grok", "bad;target", false, {}, {}, "cible tmux invalide"},
      {"fable", "%999", false, {}, {}, "panneau tmux introuvable pour fable"},
      {"fable", grok, false, {}, {}, "association refusée : le panneau g:0.0 ne correspond pas à fable"},
      {"grok", grok, false, tmux.make_folder("elsewhere").string(), {},
       "session grok refusée : elle n'est pas ouverte dans le projet sélectionné"},
      {"grok", grok, false, outer.string(), "outer-corvane",
       "session grok refusée : elle appartient à un autre projet configuré"},
  };
  for (const auto& c : refused) {
    auto r = resolve_project_sessions(c.agent, c.pane, c.write, c.folder, c.project);
    ASSERT_FALSE(r) << c.error;
    // The beginning is compared, not the whole text, so an error may carry further detail after
    // the expected words.
    EXPECT_TRUE(r.error().starts_with(c.error)) << r.error();
  }
  // The folder given is "inner" while the pane sits in "inner/src": a subfolder is accepted.
  // Writing is not required, so readiness for consultation suffices.
  auto ok = resolve_project_sessions("grok", grok, false, inner.string(), "inner-corvane");
  EXPECT_TRUE(ok) << ok.error();
  // The nested project owns the pane in the listing too.
  auto views = pane_views_cached();
  ASSERT_TRUE(views) << views.error();
  ASSERT_EQ(views->size(), 1u);
  EXPECT_EQ((*views)[0].project_id, "inner-corvane");
  EXPECT_EQ((*views)[0].agent_id, "grok");

  // A cleared cache lists again and shows a pane opened since.
  tmux.start("plain", tmux.dir(), {"sleep", "600"});
  // Without clearing, the listing made just above would still be fresh and would show one pane.
  tmux_pane_cache_clear();
  views = pane_views_cached();
  ASSERT_TRUE(views) << views.error();
  ASSERT_EQ(views->size(), 2u);
  // A pane running a plain command is kept in the listing with an empty agent id; it is not
  // treated as a failure.
  EXPECT_EQ((*views)[1].agent_id, "");
}

TEST_F(Sessions, InventoryWithoutTmuxKeepsTheClientsAndRedactsTheError) {
  PrivateTmux tmux;
  testing::TempDir bin;
  // The narrowed path holds the few tools needed to look up clients, and deliberately no tmux. The
  // links are made before the override, while the tools can still be found.
  for (const auto* tool : {"which", "env", "sh"}) fs::create_symlink(*wsl_which(tool), bin.path() / tool);
  for (const auto* client : {"claude", "grok", "codex"}) fs::create_symlink(tmux.bin() / client, bin.path() / client);
  wsl_override_login_path(bin.path().string());
  ASSERT_TRUE(ensure_dirs(home_.path() / "cli-quota"));
  // The file holds a time in Unix seconds; one hour ahead puts grok under a quota block for the
  // length of the test.
  ASSERT_TRUE(write_file_whole(home_.path() / "cli-quota" / "grok.until", std::to_string(unix_now_secs() + 3600)));

  // A listing left by an earlier test could still be fresh and would hide the tmux failure
  // expected here.
  tmux_pane_cache_clear();
  const Json inv = inventory_error_text(pane_views_cached(), official_cli_views());
  EXPECT_EQ(inv.at("panes"), Json::array());
  ASSERT_TRUE(inv.at("paneError").is_string());
  const std::string error = inv.at("paneError").get<std::string>();
  EXPECT_TRUE(error.starts_with("tmux indisponible")) << error;
  // The temporary folder's path must not appear in the text sent to the page.
  EXPECT_EQ(error.find(bin.path().string()), std::string::npos) << error;
  const auto& rows = inv.at("officialCli");
  // The three clients are found although tmux is not. The blocked one keeps its row in second
  // place, as the order follows the agents and not their state.
  ASSERT_EQ(rows.size(), 3u);
  // Comparing the compact text pins the key order as well as the values. It also shows that the
  // label is the client's command, "claude", while the agent id stays "fable".
  EXPECT_EQ(json_compact(rows[0]),
            R"({"kind":"official-cli","target":"official-cli:fable","agentId":"fable","label":"claude","state":"ready","detail":"CLI officielle · lecture seule · authentification non vérifiée","consultationReady":true,"writeReady":false,"managedWorker":false})");
  EXPECT_EQ(rows[1].at("state"), "quota_blocked");
  EXPECT_EQ(rows[1].at("detail"), "CLI officielle · lecture seule · quota temporairement bloquant");
  EXPECT_EQ(rows[1].at("consultationReady"), false);
  EXPECT_EQ(rows[2].at("label"), "codex");
  EXPECT_EQ(rows[2].at("state"), "ready");

  // No server at all is an empty listing, not an error.
  wsl_override_login_path(std::nullopt);
  // No clearing is needed this time: the failed listing was not stored, so this call asks tmux
  // again.
  const Json empty = inventory_error_text(pane_views_cached(), {});
  EXPECT_EQ(json_compact(empty), R"({"panes":[],"officialCli":[],"paneError":null})");
}

// A session that closes between the listing and its probe (a subscription
// probe's) leaves the live panes listed.
TEST_F(Sessions, APaneClosedSinceTheListingIsLeftOut) {
  PrivateTmux tmux;
  const auto folder = tmux.make_folder("proj");
  const auto grok = tmux.start_client("g", "grok", folder);
  tmux.wait_for(grok, "grok-4");
  auto listed = tmux_list_panes();
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->size(), 1u);
  // A real row with a target that does not exist reproduces a pane that closed after being listed,
  // without depending on timing.
  auto gone = listed->front();
  gone.target = "%999";
  gone.label = "sonde:0.0";

  // The closed pane comes first, so the test fails if the loop stops there instead of going on to
  // the live one.
  auto views = pane_views_of({gone, listed->front()}, {});
  ASSERT_TRUE(views) << views.error();
  ASSERT_EQ(views->size(), 1u);
  EXPECT_EQ(views->front().target, grok);
  EXPECT_EQ(views->front().agent_id, "grok");
}

TEST_F(Sessions, ALaunchDuringAMissionIsRefusedBeforeAnyTmuxCommand) {
  PrivateTmux tmux;
  ScopedEngineRecordsForTests records;
  // Holding the mission slot is enough to block a launch; no runner needs to be started.
  ASSERT_TRUE(orch_mission_reserve(OrchMissionRun{.run_id = "o1", .stop_file = home_.path() / "o1.stop"}));
  auto refused = orch_launch_session("codex", std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "arrête la mission active avant d'ouvrir une session");
  EXPECT_FALSE(fs::exists(tmux.socket()));  // no server was started
  // Frees the slot so that the next refusal comes from the agent check and not from the mission
  // check again.
  orch_mission_slot_clear("o1");
  EXPECT_EQ(orch_launch_session("kimi", std::nullopt).error(), "cet agent ne possède pas de client officiel géré");
}

// Launches go through the shipped program: it creates the workbench in the
// HOME it is given, whose login profile puts the doubles first on PATH.
TEST(SessionLaunch, OpensTheDedicatedSessionInTheHomeOrTheProject) {
  // Two launches of the same agent, one in the home and one in a project, must give two separate
  // sessions that both appear in the final listing.
  PrivateTmux tmux;
  testing::TempDir user;
  testing::TempDir state;
  // The doubles are put ahead of the inherited path, so they win over real clients installed on
  // the machine while the other tools stay reachable.
  ASSERT_TRUE(write_file_whole(user.path() / ".profile", "PATH=\"" + tmux.bin().string() + ":$PATH\"\nexport PATH\n"));
  auto call = [&](const std::string& command, const std::string& args = "") {
    return testing::invoke_cli(state.path(), command, args, std::nullopt, {{"HOME", user.path().string()}});
  };
  // Covers two leniencies at once: the agent's blanks and capitals are removed, and an unknown
  // project falls back to the home folder instead of failing.
  auto a = call("orch_launch_session", R"({"agent":" Codex ","projectId":"nope"})");
  ASSERT_EQ(a.status, 0u) << a.answer;
  Json view = json_parse_strict(a.answer).value();
  EXPECT_TRUE(view.at("label").get<std::string>().starts_with("corvane-codex-worker:")) << a.answer;
  EXPECT_EQ(view.at("currentPath"), user.path().string());
  EXPECT_EQ(view.at("agentId"), "codex");
  EXPECT_EQ(view.at("managedWorker"), true);

  a = call("orch_launch_session", R"({"agent":"codex","projectId":"vudizuz-corvane"})");
  ASSERT_EQ(a.status, 0u) << a.answer;
  view = json_parse_strict(a.answer).value();
  // The colon after the name matters: it separates this session from the one without a project,
  // whose name is a prefix of this one.
  EXPECT_TRUE(view.at("label").get<std::string>().starts_with("corvane-codex-worker-vudizuz-corvane:")) << a.answer;
  EXPECT_EQ(view.at("projectId"), "vudizuz-corvane");
  const std::string target = view.at("target").get<std::string>();

  a = call("pilot_panes");
  ASSERT_EQ(a.status, 0u) << a.answer;
  const Json panes = json_parse_strict(a.answer).value();
  ASSERT_EQ(panes.size(), 2u);
  // The project's session comes first although its name is longer: after the common
  // "corvane-codex-worker" the labels differ by "-" and ":", and "-" has the lower character code.
  EXPECT_EQ(panes[0].at("target"), target);  // sorted by label

  a = call("orch_launch_session", R"({"agent":"kimi"})");
  EXPECT_NE(a.status, 0u);
  // On the command line the refusal is printed as a JSON string, hence the quotes inside the
  // expected text, together with a nonzero status.
  EXPECT_EQ(a.answer, R"("cet agent ne possède pas de client officiel géré")");
}

}  // namespace
}  // namespace corvane
