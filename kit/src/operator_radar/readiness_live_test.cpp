// The readiness document on live sources: managed workers and a hand-run
// client drawn by the interactive doubles in a private tmux server, and the
// Ollama double for the local models.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "interactive_testing.hpp"
#include "ollama_double.hpp"
#include "operator_radar/readiness.hpp"
#include "pilot/panes/screen.hpp"
#include "pilot/panes/worker.hpp"
#include "platform/folder_index.hpp"
#include "testing.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using Texts = std::vector<std::string>;
using corvane::testing::OllamaDouble;
using corvane::testing::PrivateTmux;
using corvane::testing::ScopedEnv;
using corvane::testing::TempDir;

void wait_state(const std::string& target, const std::string& agent, const std::string& state) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (std::chrono::steady_clock::now() < deadline) {
    auto probe = pilot_probe_pane(target, agent);
    if (probe && probe->state == state) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ADD_FAILURE() << target << " never reached " << state;
}

void save(const fs::path& home, const std::string& id, const fs::path& folder) {
  ProjectProfile p;
  p.id = id;
  p.name = id;
  p.kind = "app";
  p.local_path = folder.string();
  p.allowed_paths = {"src"};
  p.gates = {"./gate.sh"};
  auto saved = project_save(home, p);
  ASSERT_TRUE(saved) << saved.error();
}

// A private tmux server, a state home and the Ollama double, named by the
// variables the readiness reads.
struct LiveHome {
  PrivateTmux tmux;
  TempDir home;
  OllamaDouble ollama;
  ScopedEnv home_env{"CORVANE_HOME", home.path().string()};
  ScopedEnv host{"OLLAMA_HOST", ollama.host()};

  // A gated project folder of that name; saved as a profile of the same id
  // unless told otherwise.
  fs::path project(const std::string& id, bool saved = true) {
    const auto folder = tmux.make_folder(id);
    corvane::testing::write_gated_project(folder);
    if (saved) save(home.path(), id, folder);
    return folder;
  }

  // A managed worker of `agent` (its client `client`) in `folder`, once ready.
  std::string worker(const std::string& session, const std::string& agent, const std::string& client,
                     const fs::path& folder) {
    auto opened = tmux_open_worker_session_default(session, agent, (tmux.bin() / client).string(), folder.string());
    EXPECT_TRUE(opened) << opened.error();
    if (!opened) return {};
    wait_state(opened->target, agent, "ready");
    return opened->target;
  }
};

TEST(OperatorReadinessLive, ManagedWorkersBuildAndAQuotaScreenWaits) {
  LiveHome live;
  PrivateTmux& tmux = live.tmux;
  const TempDir& home = live.home;
  const auto app = live.project("app");
  const auto web = live.project("web");
  const std::string fable = live.worker("corvane-fable-w1", "fable", "claude", app);
  ASSERT_FALSE(live.worker("corvane-codex-w1", "codex", "codex", app).empty());
  ASSERT_FALSE(fable.empty());
  // A client of its own, away from the workers' doubles, on the usage-limit screen.
  const auto own_bin = tmux.make_folder("own-bin");
  corvane::testing::install_interactive_doubles(own_bin);
  corvane::testing::write_text(own_bin / "claude.script", "start limit\n");
  const auto quota = tmux.start("manual-fable", web, {(own_bin / "claude").string(), "-x"});
  wait_state(quota, "fable", "quota_dialog");

  auto green = operator_project_readiness(home.path(), std::string("app"), Texts{"fable", "codex"});
  ASSERT_TRUE(green) << green.error();
  EXPECT_EQ((*green)["buildReady"], true) << json_pretty(*green);
  EXPECT_EQ((*green)["hint"], "Build VERT · workers managés · GO possible après autorisation");
  EXPECT_EQ((*green)["usableBuildAgents"], Json(Texts{"fable", "codex"}));

  auto waiting = operator_project_readiness(home.path(), std::string("web"), Texts{"fable"});
  ASSERT_TRUE(waiting) << waiting.error();
  EXPECT_EQ((*waiting)["humanActionRequired"], true) << json_pretty(*waiting);
  EXPECT_EQ((*waiting)["hint"], "Clients en attente · fable : quota fournisseur temporairement bloquant");

  auto local = operator_project_readiness(home.path(), std::string("app"), Texts{"qwen"});
  ASSERT_TRUE(local);
  EXPECT_EQ((*local)["consultPath"], "local_models");

  for (const auto* doc : {&*green, &*waiting, &*local}) {
    const std::string text = json_compact(*doc);
    EXPECT_EQ(text.find(tmux.dir().string()), std::string::npos);
    EXPECT_EQ(text.find(fable), std::string::npos);
  }
}

// The view looks at the clients and the local models again only once its
// last look is older than 10 s, or for another Ollama address; the panes it
// sees afresh on every call.
TEST(OperatorReadinessLive, TheMachineOfferIsLookedAtAgainOnlyOnceOld) {
  LiveHome live;
  const TempDir& home = live.home;
  OllamaDouble& ollama = live.ollama;
  const auto app = live.project("app");
  const auto t0 = std::chrono::steady_clock::time_point(std::chrono::hours(1000));
  struct ClockBack {
    ~ClockBack() { operator_readiness_clock_for_tests(std::nullopt); }
  } clock_back;

  operator_readiness_clock_for_tests(t0);
  ASSERT_TRUE(operator_project_readiness(home.path(), std::string("app"), Texts{"fable"}));
  const std::size_t one_look = ollama.requests().size();
  ASSERT_GT(one_look, 0u);

  ASSERT_FALSE(live.worker("corvane-fable-w1", "fable", "claude", app).empty());
  operator_readiness_clock_for_tests(t0 + kOperatorReadinessOfferAge);
  auto seen = operator_project_readiness(home.path(), std::string("app"), Texts{"fable"});
  ASSERT_TRUE(seen) << seen.error();
  EXPECT_EQ(ollama.requests().size(), one_look);
  ASSERT_EQ((*seen)["agentStates"].size(), 1u) << json_pretty(*seen);
  EXPECT_EQ((*seen)["agentStates"][0]["state"], "ready");

  operator_readiness_clock_for_tests(t0 + kOperatorReadinessOfferAge + std::chrono::nanoseconds(1));
  ASSERT_TRUE(operator_project_readiness(home.path(), std::string("app"), Texts{"fable"}));
  EXPECT_EQ(ollama.requests().size(), 2 * one_look);

  OllamaDouble other;
  ScopedEnv other_host("OLLAMA_HOST", other.host());
  ASSERT_TRUE(operator_project_readiness(home.path(), std::string("app"), Texts{"fable"}));
  EXPECT_EQ(other.requests().size(), one_look);
}

// Polls keep what they read of the profiles while the files stay as they
// were; a profile saved between two polls shows in the second: its new name,
// and the worker its new folder no longer holds.
TEST(OperatorReadinessLive, AProfileChangedBetweenTwoPollsShowsInTheSecond) {
  LiveHome live;
  const TempDir& home = live.home;
  const auto app = live.project("app");
  const auto other = live.project("other", /*saved=*/false);
  const FolderIndexClockAheadForTests settled(std::chrono::seconds(10));
  ASSERT_FALSE(live.worker("corvane-fable-w1", "fable", "claude", app).empty());

  for (int poll = 0; poll < 2; ++poll) {
    auto seen = operator_project_readiness(home.path(), std::string("app"), Texts{"fable"});
    ASSERT_TRUE(seen) << seen.error();
    EXPECT_EQ((*seen)["projectName"], "app");
    EXPECT_EQ((*seen)["usableBuildAgents"], Json(Texts{"fable"})) << json_pretty(*seen);
  }
  auto profile = projects_find(home.path(), "app");
  ASSERT_TRUE(profile);
  profile->name = "Appli";
  profile->local_path = other.string();
  ASSERT_TRUE(project_save(home.path(), *profile));
  auto moved = operator_project_readiness(home.path(), std::string("app"), Texts{"fable"});
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_EQ((*moved)["projectName"], "Appli");
  EXPECT_EQ((*moved)["usableBuildAgents"], Json::array()) << json_pretty(*moved);

  // Back in its first folder: the worker is the project's again.
  profile->local_path = app.string();
  ASSERT_TRUE(project_save(home.path(), *profile));
  auto back = operator_project_readiness(home.path(), std::string("app"), Texts{"fable"});
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ((*back)["usableBuildAgents"], Json(Texts{"fable"})) << json_pretty(*back);
}

}  // namespace
}  // namespace corvane
