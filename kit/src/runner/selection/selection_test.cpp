/*
 * Checks the budget-based choice of agent, the official client bindings, the Git boundary of a
 * project, the choice of synthesis model and the local model preflight. Selection cases read real
 * catalog entries, so they depend on its ids, kinds and order. The project check builds temporary
 * folders and runs the real git command, while the preflight talks to a server double.
 */
#include "runner/selection/selection.hpp"

#include <gtest/gtest.h>

#include "official_cli/testing_doubles.hpp"
#include "ollama_double.hpp"
#include "platform/process.hpp"
#include "testing.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using corvane::testing::OllamaDouble;
using corvane::testing::ScopedEnv;
using corvane::testing::TempDir;

// The lookup is dereferenced directly, so the id must exist in the catalog.
CatalogAgent entry(std::string_view id) { return *agent_catalog_find(id); }

// Goes through the whole selection and keeps only the id. The rows in the cases read as agent,
// total, spent.
std::string pick(const ConsultationOptions& options, std::string_view agent, std::vector<BudgetEntry> rows) {
  return runner_select_agent(entry(agent), rows, options).id;
}

TEST(AgentSelection, BudgetDecidesOutsideStrictRuns) {
  const ConsultationOptions loose;
  ConsultationOptions strict;
  strict.strict = true;
  // 4000 left is under the limit of 5000, so the local model takes the turn.
  EXPECT_EQ(pick(loose, "codex", {{"codex", 10000, 6000}}), "qwen");
  // Exactly 5000 left is not below the limit.
  EXPECT_EQ(pick(loose, "codex", {{"codex", 10000, 5000}}), "codex");
  // Overspending counts as 0 left; a wrapped subtraction would have kept codex.
  EXPECT_EQ(pick(loose, "codex", {{"codex", 10000, 12000}}), "qwen");
  // The only row belongs to another agent, so nothing speaks against codex.
  EXPECT_EQ(pick(loose, "codex", {{"grok", 10, 0}}), "codex");
  // Without a total the budget is unlimited, whatever was spent.
  EXPECT_EQ(pick(loose, "codex", {{"codex", std::nullopt, 900000}}), "codex");
  // Same row as the first case, but a strict run returns before reading it.
  EXPECT_EQ(pick(strict, "codex", {{"codex", 10000, 6000}}), "codex");
  EXPECT_EQ(pick(loose, "kimi", {}), "kimi");
  // An agent that is not cloud is its own sole candidate, so its exhausted row changes nothing.
  EXPECT_EQ(pick(loose, "qwen", {{"qwen", 1, 1}}), "qwen");
}

TEST(AgentSelection, OrchestratorPick) {
  const std::vector<CatalogAgent> fable_qwen{entry("fable"), entry("qwen")};
  const std::vector<CatalogAgent> clouds{entry("fable"), entry("grok"), entry("codex")};
  const std::vector<BudgetEntry> none;
  // The local preference is settled before rows are looked at, although the cloud agent comes
  // first.
  EXPECT_EQ(runner_pick_agent_by_budget(true, fable_qwen, none, 5000)->id, "qwen");
  EXPECT_EQ(runner_pick_agent_by_budget(false, fable_qwen, none, 5000)->id, "fable");
  // The largest remainder wins; a tie keeps the earlier candidate.
  const std::vector<BudgetEntry> rows{{"fable", 9000, 0}, {"grok", 20000, 0}, {"codex", 20000, 0}};
  EXPECT_EQ(runner_pick_agent_by_budget(false, clouds, rows, 5000)->id, "grok");
  // Every row seen is below the limit: the first free candidate, else the first.
  const std::vector<BudgetEntry> low{{"fable", 10, 0}};
  // One low row is enough to leave the "no budget known" path, even though grok and codex have
  // none. No candidate is free, so the first one is returned.
  EXPECT_EQ(runner_pick_agent_by_budget(false, clouds, low, 5000)->id, "fable");
  // An empty candidate list is the one case without an answer.
  EXPECT_FALSE(runner_pick_agent_by_budget(false, {}, low, 5000));
}

TEST(AgentSelection, OfficialClientBindings) {
  ConsultationOptions options;
  options.target_bindings["codex"] = "official-cli:codex";
  EXPECT_TRUE(runner_agent_uses_official_cli(options, "codex"));
  // A binding to another kind of target does not count as the official client.
  options.target_bindings["codex"] = "corvane:0.0";
  EXPECT_FALSE(runner_agent_uses_official_cli(options, "codex"));
  options.official_cli_auto = true;  // the codex double is on the login PATH
  EXPECT_TRUE(runner_agent_uses_official_cli(options, "codex"));
  // Automatic detection is still on here, but qwen has no official client to find.
  EXPECT_FALSE(runner_agent_uses_official_cli(options, "qwen"));

  TempDir project;
  const std::vector<std::string> team{"fable", "qwen"};
  // Covers three outcomes at once: fable's earlier binding is replaced, kimi's survives although
  // it is not in the team, and qwen gets none because it does not resolve.
  auto page = runner_collect_official_targets(project.path(), team, {{"fable", "corvane:1.0"}, {"kimi", "k:0"}},
                                              project.path() / "stop");
  EXPECT_EQ(page.target_bindings, (std::map<std::string, std::string>{{"fable", "official-cli:fable"}, {"kimi", "k:0"}}));
  EXPECT_TRUE(page.strict);
  EXPECT_FALSE(page.official_cli_auto || page.no_files || page.experimental_artefact);
  EXPECT_EQ(page.project_dir, project.path());
  EXPECT_EQ(page.cancel_marker, project.path() / "stop");
}

// A failed ASSERT leaves only this helper, not the calling test, which then runs on; the git error
// output is printed to explain what follows.
void git(const fs::path& dir, std::vector<std::string> args) {
  Command cmd("git");
  cmd.arg("-C").arg(dir.string());
  for (auto& a : args) cmd.arg(std::move(a));
  auto out = run_command_with_timeout(std::move(cmd), std::chrono::seconds(300));
  ASSERT_TRUE(out && out->exit_code == 0) << (out ? out->stderr_bytes : out.error().display());
}

TEST(ProjectCheck, GitBoundaryOrNone) {
  TempDir plain;
  const std::vector<std::string> local{"qwen", "phi"};
  const std::vector<std::string> cloud{"qwen", "phi", "codex"};
  const std::vector<std::string> gpu{"cuda"};
  EXPECT_FALSE(runner_team_requires_git(local));
  EXPECT_TRUE(runner_team_requires_git(cloud));
  EXPECT_TRUE(runner_team_requires_git(gpu));
  // The capitalised form is not accepted as the local agent, so it asks for Git.
  EXPECT_TRUE(runner_team_requires_git(std::vector<std::string>{"Qwen"}));
  // An empty team has no member that could need a repository.
  EXPECT_FALSE(runner_team_requires_git({}));

  auto none = runner_require_local_git_project(plain.path(), local);
  ASSERT_TRUE(none) << none.error();
  // The outer Result succeeded; the empty optional inside it means there is no baseline to watch.
  EXPECT_FALSE(*none);
  EXPECT_EQ(runner_require_local_git_project(plain.path(), cloud).error(),
            "consultation cloud : depot Git local verifiable requis");
  // The folder is checked before Git, so even a local team gets this refusal.
  EXPECT_EQ(runner_require_local_git_project(plain.path() / "absent", local).error(),
            "projet de consultation inaccessible");

  TempDir repo;
  git(repo.path(), {"init", "-q"});
  // The baseline's own refusal (no commit yet) comes back unchanged.
  EXPECT_FALSE(runner_require_local_git_project(repo.path(), cloud));
  // The identity is passed on the command line so the commit does not depend on the machine's Git
  // settings, and an empty commit needs no file.
  git(repo.path(), {"-c", "user.name=t", "-c", "user.email=t@t", "commit", "-q", "--allow-empty", "-m", "x"});
  auto watched = runner_require_local_git_project(repo.path(), cloud);
  ASSERT_TRUE(watched) << watched.error();
  ASSERT_TRUE(*watched);
  EXPECT_EQ((*watched)->project_dir, repo.path());

  // A linked worktree carries a `.git` file.
  TempDir parent;
  // The linked worktree is placed in its own temporary folder, outside the repository it belongs
  // to.
  git(repo.path(), {"worktree", "add", "-q", (parent.path() / "linked").string()});
  ASSERT_TRUE(fs::is_regular_file(parent.path() / "linked" / ".git"));
  auto linked = runner_require_local_git_project(parent.path() / "linked", cloud);
  ASSERT_TRUE(linked) << linked.error();
  EXPECT_TRUE(*linked);
}

TEST(SynthesisModel, FromTheSynthesiserOrTheFirstAgent) {
  const auto model = [](std::string synthesizer, std::vector<std::string> team) {
    ConsultationRequest r;
    r.synthesizer = std::move(synthesizer);
    r.team = std::move(team);
    return runner_synthesizer_model(r);
  };
  EXPECT_EQ(model("mistral", {"codex"}), "mistral-nemo:12b");
  // This name is not a catalog id, so it is used as the model itself.
  EXPECT_EQ(model("llama3.2:1b", {"codex"}), "llama3.2:1b");
  // Only the first agent is asked: phi has a model, but in second place it does not count and the
  // default is used.
  EXPECT_EQ(model("", {"codex", "phi"}), "qwen2.5:latest");
  EXPECT_EQ(model("", {"phi", "codex"}), "phi4:14b");
  EXPECT_EQ(model("", {}), "qwen2.5:latest");
}

TEST(SynthesisModel, PreflightOfEveryLocalModel) {
  OllamaDouble server;
  // The preflight receives a model name and no address, so the double is reached through this
  // variable.
  ScopedEnv host("OLLAMA_HOST", server.host());
  ConsultationRequest r;
  r.team = {"codex", "qwen"};
  EXPECT_TRUE(runner_preflight_local_models(r, "qwen2.5:latest"));
  r.team.push_back("phi");
  // The message joins the function's own prefix and model name to the text of the failed check.
  EXPECT_EQ(runner_preflight_local_models(r, "qwen2.5:latest").error(),
            "préflight Ollama phi4:14b : model 'phi4:14b' not found");
}

}  // namespace
}  // namespace corvane
