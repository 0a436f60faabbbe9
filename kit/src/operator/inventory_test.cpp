// The inventory from its real sources: a private tmux server running the
// interactive client doubles, the one-shot client doubles on the login PATH
// and the Ollama double.
#include "operator/inventory.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "interactive_testing.hpp"
#include "ollama_double.hpp"
#include "pilot/panes/screen.hpp"
#include "pilot/panes/worker.hpp"
#include "platform/files.hpp"
#include "platform/home.hpp"
#include "projects/project.hpp"
#include "testing.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using corvane::testing::OllamaDouble;
using corvane::testing::PrivateTmux;
using corvane::testing::ScopedEnv;
using corvane::testing::TempDir;
using Row = OperatorInventoryRow;
using Opt = std::optional<std::string>;

constexpr const char* kChildOutput = "CORVANE_INVENTORY_CHILD_OUTPUT";

fs::path oneshot_dir() { return corvane::testing::doubles_dir() / "oneshot"; }

// The login PATH is probed once per process: the one-shot doubles go first
// in it before anything runs (a private HOME whose .profile prepends them).
// The child run below brings its own HOME instead.
const bool kLoginPathReady = [] {
  if (std::getenv(kChildOutput)) return false;
  const fs::path home = fs::path(CORVANE_BINARY_DIR) / "testing" / "operator-home";
  fs::create_directories(home);
  // Written whole and renamed: test programs run side by side read it.
  (void)write_file_whole(home / ".profile", "PATH=\"" + oneshot_dir().string() + ":$PATH\"\nexport PATH\n");
  ::setenv("HOME", home.c_str(), 1);
  return true;
}();

Row local(const char* agent, bool ready) {
  return {agent, ready ? "ready" : "not_available", Opt(), Opt(), ready, false, false};
}
Row official(const char* agent, const char* project) {
  return {agent, "official_cli", project, std::string("official-cli:") + agent, true, false, false};
}

void save_project(const fs::path& home, const std::string& id, const fs::path& folder) {
  ProjectProfile profile;
  profile.id = id;
  profile.name = id;
  profile.kind = "app";
  profile.local_path = folder.string();
  auto saved = project_save(home, profile);
  ASSERT_TRUE(saved) << saved.error();
}

void wait_ready(const std::string& target, const std::string& agent) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (std::chrono::steady_clock::now() < deadline) {
    auto probe = pilot_probe_pane(target, agent);
    if (probe && probe->state == "ready") return;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ADD_FAILURE() << target << " never became ready";
}

TEST(OperatorInventory, NoServerAndNoProjectGiveTheThreeLocalRows) {
  PrivateTmux tmux;  // no session started: no server
  TempDir home;
  OllamaDouble ollama;
  ScopedEnv home_env("CORVANE_HOME", home.path().string());
  ScopedEnv host("OLLAMA_HOST", ollama.host());
  const auto inventory = operator_agent_inventory(home.path());
  EXPECT_TRUE(inventory.tmux_available);
  // Only qwen2.5:latest is installed in the double.
  EXPECT_EQ(inventory.rows, (std::vector<Row>{local("mistral", false), local("phi", false), local("qwen", true)}));
  const auto json = operator_inventory_to_json(inventory);
  EXPECT_EQ(json["rows"][0]["project_id"], nullptr);
  EXPECT_EQ(json["tmux_available"], true);
}

TEST(OperatorInventory, PanesOfficialClientsAndLocalModels) {
  PrivateTmux tmux;
  TempDir home;
  OllamaDouble ollama;
  ScopedEnv home_env("CORVANE_HOME", home.path().string());
  ScopedEnv host("OLLAMA_HOST", ollama.host());
  ollama.script({{"models", Json::array({{{"name", "qwen2.5:latest"}}, {{"name", "phi4:14b"}}})}});
  const auto app = tmux.make_folder("app");
  const auto web = app / "web";
  fs::create_directories(web);
  save_project(home.path(), "app", app);
  save_project(home.path(), "web", web);

  // A grok client run by hand in the nested project, a managed fable worker
  // in the outer one, and a pane that runs no agent.
  const auto grok = tmux.start_client("manual-grok", "grok", web, {"-x"});
  auto worker = tmux_open_worker_session_default("corvane-fable-w1", "fable", (tmux.bin() / "claude").string(),
                                                 app.string());
  ASSERT_TRUE(worker) << worker.error();
  tmux.start("plain", app, {"sleep", "600"});
  wait_ready(grok, "grok");
  wait_ready(worker->target, "fable");

  const auto inventory = operator_agent_inventory(home.path());
  EXPECT_TRUE(inventory.tmux_available);
  const std::vector<Row> expected{
      official("codex", "app"),
      official("codex", "web"),
      official("fable", "app"),
      {"fable", "ready", "app", worker->target, true, true, true},
      official("fable", "web"),
      official("grok", "app"),
      official("grok", "web"),
      {"grok", "ready", "web", grok, true, false, false},
      local("mistral", false),
      local("phi", true),
      local("qwen", true),
  };
  EXPECT_EQ(inventory.rows, expected) << json_pretty(operator_inventory_to_json(inventory));
  // Polled again: the panes captured with their listing give the same rows;
  // a pane gone since is gone from the rows.
  EXPECT_EQ(operator_agent_inventory(home.path()).rows, expected);
  tmux.tmux({"kill-session", "-t", "manual-grok"});
  auto without = expected;
  std::erase_if(without, [&](const Row& row) { return row.target == grok; });
  EXPECT_EQ(operator_agent_inventory(home.path()).rows, without);
}

TEST(OperatorInventory, AFailedProbeAddsNoRow) {
  std::vector<std::string> seen;
  auto rows = operator_local_model_rows([](const CatalogAgent& agent) -> LocalModelReadiness {
    if (agent.id == "phi") throw std::runtime_error("probe lost");
    return {agent.id, "ready", agent.id == "qwen"};
  });
  EXPECT_EQ(rows, (std::vector<Row>{local("qwen", true), local("mistral", false)}));
}

TEST(OperatorInventory, SortIsStableOnAgentProjectAndState) {
  std::vector<Row> rows{
      {"grok", "ready", "b", "%1", true, false, false},  {"grok", "busy", "b", "%2", false, false, false},
      {"grok", "ready", Opt(), "%3", true, false, false}, {"fable", "ready", "a", "%4", true, false, false},
      {"grok", "ready", "b", "%5", true, false, false},
  };
  operator_inventory_sort(rows);
  std::vector<std::string> targets;
  for (const auto& r : rows) targets.push_back(*r.target);
  EXPECT_EQ(targets, (std::vector<std::string>{"%4", "%3", "%2", "%1", "%5"}));
}

// In a child run by the next test (its login PATH has no tmux): builds the
// inventory, writes it where the parent said and ends before any test runs.
class WithoutTmuxChild : public ::testing::Environment {
 public:
  void SetUp() override {
    const char* out = std::getenv(kChildOutput);
    if (!out) return;
    const auto inventory = operator_agent_inventory(state_home_dir());
    std::_Exit(write_file_whole(out, json_compact(operator_inventory_to_json(inventory))) ? 0 : 1);
  }
};
::testing::Environment* const kWithoutTmuxChild = ::testing::AddGlobalTestEnvironment(new WithoutTmuxChild);

TEST(OperatorInventory, TmuxNotInstalled) {
  TempDir dir;
  OllamaDouble ollama;
  // A login PATH holding the tools the inventory uses, the one-shot clients,
  // and no tmux.
  const auto bin = dir / "bin";
  fs::create_directories(bin);
  for (const char* tool : {"sh", "which", "realpath", "env", "python3"}) {
    for (const char* folder : {"/usr/bin/", "/bin/"}) {
      if (fs::exists(std::string(folder) + tool)) {
        fs::create_symlink(std::string(folder) + tool, bin / tool);
        break;
      }
    }
  }
  for (const char* client : {"claude", "codex", "grok"}) fs::create_symlink(oneshot_dir() / client, bin / client);
  const auto user_home = dir / "home";
  fs::create_directories(user_home);
  corvane::testing::write_text(user_home / ".profile", "PATH=\"" + bin.string() + "\"\nexport PATH\n");
  const auto home = dir / "state";
  const auto project = dir / "project";
  fs::create_directories(project);
  save_project(home, "app", project);

  Command child("/proc/self/exe");
  // One cheap test to run, so that the environment's SetUp runs at all.
  child.arg("--gtest_filter=OperatorInventory.SortIsStableOnAgentProjectAndState");
  child.set_env("HOME", user_home.string())
      .set_env("CORVANE_HOME", home.string())
      .set_env("OLLAMA_HOST", ollama.host())
      .set_env(kChildOutput, (dir / "inventory.json").string())
      .remove_env("CORVANE_TMUX_SOCKET");
  auto ran = run_command_with_timeout(child, std::chrono::seconds(300));
  ASSERT_TRUE(ran) << ran.error().display();
  ASSERT_EQ(ran->exit_code, 0u) << ran->stdout_bytes;
  const auto json = json_parse_strict(corvane::testing::read_text(dir / "inventory.json")).value();
  EXPECT_EQ(json["tmux_available"], false);
  std::vector<std::string> rows;
  for (const auto& row : json["rows"]) rows.push_back(row["agent"].get<std::string>() + "/" + row["state"].get<std::string>());
  EXPECT_EQ(rows, (std::vector<std::string>{"codex/official_cli", "fable/official_cli", "grok/official_cli",
                                            "mistral/not_available", "phi/not_available", "qwen/ready"}));
}

}  // namespace
}  // namespace corvane
