// The readiness document on configured projects in real Git repositories and
// hand-built inventory snapshots.
#include "operator_radar/readiness.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "operator/eligibility.hpp"
#include "operator_radar/test_support.hpp"
#include "testing.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using Texts = std::vector<std::string>;
using corvane::testing::TempDir;

// A managed worker's row, bound to project "app". Any state but "ready" clears the first two
// flags, while the last stays true and sets it apart from a hand-run client. `ready` is computed
// before `state` is moved away.
OperatorInventoryRow worker(std::string agent, std::string target, std::string state = "ready") {
  const bool ready = state == "ready";
  return {std::move(agent), std::move(state), "app", std::move(target), ready, ready, true};
}
// A hand-run client: even when ready, the last two flags stay false, so it can serve a
// consultation but does not count among the build agents.
OperatorInventoryRow manual(std::string agent, std::string target, std::string state = "ready") {
  const bool ready = state == "ready";
  return {std::move(agent), std::move(state), "app", std::move(target), ready, false, false};
}
// An official client's row, with a target derived from the agent: "fable" gives
// "official-cli:fable". The name is used twice, so it is copied and not moved.
OperatorInventoryRow official(std::string agent) {
  return {agent, "official_cli", "app", "official-cli:" + agent, true, false, false};
}
// A local model belongs to no project and has no target, hence the two empty optionals.
OperatorInventoryRow local(std::string agent, bool ready = true) {
  return {std::move(agent), ready ? "ready" : "not_available", std::nullopt, std::nullopt, ready, false, false};
}
// Rows go through the inventory's own sort, so a case can list them in whatever order reads best.
OperatorAgentInventory inventory(std::vector<OperatorInventoryRow> rows) {
  OperatorAgentInventory inv;
  inv.tmux_available = true;
  inv.rows = std::move(rows);
  operator_inventory_sort(inv.rows);
  return inv;
}

// Configured projects saved in a state home, each a real Git repository.
struct Workshop {
  TempDir home;
  TempDir repos;
  // `dir` is built from `id` before `id` is moved into the profile; swapping those steps would
  // create the repository under an empty name. With `gates` false the profile has neither allowed
  // paths nor gates.
  ProjectProfile add(std::string id, std::string name, bool gates = true) {
    const fs::path dir = repos / id;
    fs::create_directories(dir);
    const std::string cmd = "git init -q '" + dir.string() + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    ProjectProfile p;
    p.id = std::move(id);
    p.name = std::move(name);
    p.kind = "app";
    p.local_path = dir.string();
    if (gates) {
      p.allowed_paths = {"src"};
      p.gates = {"make test"};
    }
    EXPECT_TRUE(project_save(home.path(), p));
    return p;
  }
  // Read back from the state home on each call, so projects added midway through a test appear in
  // the next document.
  std::vector<ProjectProfile> list() const { return projects_list(home.path()); }
};

// A failed choice is recorded as a test failure and yields a null document, so the caller's later
// checks run on null instead of dereferencing an error.
Json readiness(const Workshop& w, const OperatorAgentInventory& inv, std::optional<std::string> id = std::nullopt,
               std::optional<Texts> agents = std::nullopt) {
  auto doc = operator_project_readiness_of(w.list(), inv, id, agents);
  EXPECT_TRUE(doc) << doc.error();
  return doc ? *doc : Json();
}


// Table order decides, not position in the text: "session" comes first in "session lost after
// quota", yet the quota row is tried earlier. "DÉLAI" lowers to "dÉlai" because the accented
// capital is not ASCII, so it misses "délai" and takes the fallback.
TEST(RadarDialogLabel, FirstMarkerFoundGivesTheLabel) {
  const std::pair<std::string, std::string> cases[] = {
      {"agent_trust_dialog:fable", "validation attendue dans le client"},
      {"APPROVAL_DIALOG", "validation attendue dans le client"},
      {"session lost after quota", "quota fournisseur temporairement bloquant"},
      {"authentication", "authentification du client attendue"},
      {"local_synthesizer_not_ready", "synthèse locale indisponible"},
      {"model_unavailable", "synthèse locale indisponible"},
      {"Timeout", "agent en retard"},
      {"délai dépassé", "agent en retard"},
      {"DÉLAI", "ressource temporairement indisponible"},
      {"worker_lost", "session de travail indisponible"},
      {"", "ressource temporairement indisponible"},
  };
  for (const auto& [text, label] : cases) EXPECT_EQ(radar_dialog_label(text), label) << text;
}

// The two messages tell an empty workshop apart from an id that matches nothing.
TEST(OperatorReadiness, ProjectChoiceAndItsErrors) {
  Workshop w;
  const auto inv = inventory({});
  auto none = operator_project_readiness_of(w.list(), inv, std::nullopt, std::nullopt);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "aucun atelier configuré");

  // Saved in reverse name order, so the blank choice below shows that the order of saving does not
  // decide.
  w.add("zeta", "Zeta");
  w.add("app", "Atelier");
  auto unknown = operator_project_readiness_of(w.list(), inv, std::string("absent"), std::nullopt);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "vudizuz Operator non configuré");
  // Ids are trimmed but not lowered, so "APP" does not find "app"; agent names, by contrast, are
  // lowered.
  EXPECT_FALSE(operator_project_readiness_of(w.list(), inv, std::string("APP"), std::nullopt));

  // Blank means the first project by name.
  EXPECT_EQ(readiness(w, inv, std::string(" \t\u00a0"))["projectId"], "app");
  // The space and the line feed around the id are trimmed before the comparison.
  const auto zeta = readiness(w, inv, std::string(" zeta\n"));
  EXPECT_EQ(zeta["projectId"], "zeta");
  EXPECT_EQ(zeta["projectName"], "Zeta");
  EXPECT_EQ(zeta["schema"], "corvane.desktop.operator-readiness.v1");
  EXPECT_EQ(zeta["buildPath"], "managed_workers");
  EXPECT_EQ(zeta["gitReady"], true);
}

TEST(OperatorReadiness, TeamNormalisedWithRepeatsKeptAndBlankTeamMeansDefaults) {
  Workshop w;
  w.add("app", "Atelier");
  const auto inv = inventory({worker("fable", "%1"), worker("grok", "%2"), local("qwen")});
  // Both entries normalise to "fable". The repeat is passed on to the reports, which turn it into
  // a blocker instead of quietly accepting a team of one.
  const auto twice = readiness(w, inv, std::nullopt, Texts{"  FABLE ", "fable"});
  // The build report flags the repeat and keeps one row of fable.
  EXPECT_NE(std::find(twice["buildBlockers"].begin(), twice["buildBlockers"].end(), Json("duplicate_agent")),
            twice["buildBlockers"].end());
  EXPECT_NE(std::find(twice["consultBlockers"].begin(), twice["consultBlockers"].end(), Json("duplicate_agent")),
            twice["consultBlockers"].end());
  ASSERT_EQ(twice["agentStates"].size(), 1u);
  EXPECT_EQ(twice["agentStates"][0]["id"], "fable");
  EXPECT_EQ(twice["buildReady"], false);

  // Blank entries are dropped, leaving an empty team. Comparing whole documents shows that this
  // equals giving no team at all, in each field and not just in the agents.
  const auto blank = readiness(w, inv, std::nullopt, Texts{"", "  "});
  EXPECT_EQ(blank, readiness(w, inv));
  // The default team finds the two ready workers by itself, so the build is green without naming
  // anyone.
  EXPECT_EQ(blank["buildReady"], true);
}

// Follows one team through the full, ungated and partial outcomes.
TEST(OperatorReadiness, TwoManagedWorkersGiveAGreenBuild) {
  Workshop w;
  w.add("app", "Atelier");
  // The workers build; the official clients consult.
  const auto inv = inventory(
      {worker("fable", "%1"), worker("grok", "%2"), official("fable"), official("grok"), local("qwen")});
  const auto doc = readiness(w, inv, std::nullopt, Texts{"fable", "grok", "qwen"});
  EXPECT_EQ(doc["buildReady"], true);
  EXPECT_EQ(doc["writeModeReady"], true);
  EXPECT_EQ(doc["consultOnlyReady"], true);
  EXPECT_EQ(doc["hint"], "Build VERT · workers managés · GO possible après autorisation");
  EXPECT_EQ(doc["humanActionRequired"], false);
  // The local model is in the team and can consult, but it is not a build agent; its presence does
  // not stop the build from being ready.
  EXPECT_EQ(doc["usableBuildAgents"], Json(Texts{"fable", "grok"}));
  EXPECT_EQ(doc["usableConsultAgents"], Json(Texts{"fable", "grok", "qwen"}));
  // Official clients and a local model answer together, so no single transport describes the
  // route.
  EXPECT_EQ(doc["consultPath"], "mixed");
  EXPECT_EQ(doc["buildBlockers"], Json::array());
  ASSERT_EQ(doc["consultationTransports"].size(), 3u);
  // Routes follow the team's order here, which puts qwen third. The whole object is compared, so
  // an added or renamed field would show.
  EXPECT_EQ(doc["consultationTransports"][2],
            Json::parse(R"({"agent_id":"qwen","consultation_ready":true,"transport":"local_models",)"
                        R"("write_authorized":false})"));

  // Same workers without gates nor allowed paths: no build.
  w.add("bare", "Bare", false);
  const auto bare = readiness(w, inv, std::string("bare"), Texts{"fable", "grok", "qwen"});
  EXPECT_EQ(bare["buildReady"], false);
  EXPECT_EQ(bare["writeModeReady"], false);

  // One worker of two: a partial build.
  const auto partial = readiness(w, inventory({worker("fable", "%1"), manual("grok", "%2"), local("qwen")}),
                                 std::string("app"), Texts{"fable", "grok"});
  EXPECT_EQ(partial["buildReady"], false);
  // Only fable is managed; grok runs by hand. One usable worker with a blocked build leads to the
  // last branch of the hint.
  EXPECT_EQ(partial["hint"], "Build partiel · workers fable · lire blockers");
}

TEST(OperatorReadiness, WaitingClientsNotesAndHints) {
  Workshop w;
  w.add("app", "Atelier");
  // "quota_dialog" counts as waiting by its exact name, then gets its label through the shorter
  // marker "quota". The note outranks the missing-worker hints.
  const auto quota = readiness(w, inventory({manual("fable", "%1", "quota_dialog"), local("qwen")}), std::nullopt,
                               Texts{"fable"});
  EXPECT_EQ(quota["humanActionRequired"], true);
  EXPECT_EQ(quota["hint"], "Clients en attente · fable : quota fournisseur temporairement bloquant");

  // Two different waiting states give two notes, joined by " ; " in a single hint.
  const auto two = readiness(
      w, inventory({manual("fable", "%1", "approval_dialog"), manual("grok", "%2", "authentication"), local("qwen")}),
      std::nullopt, Texts{"fable", "grok"});
  EXPECT_EQ(two["hint"],
            "Clients en attente · fable : validation attendue dans le client ; grok : authentification du client "
            "attendue");

  // The client is ready, so there is no note; it is not managed, so nothing can build. That leaves
  // the consultation hint.
  const auto consult = readiness(w, inventory({manual("fable", "%1"), local("qwen")}), std::nullopt, Texts{"fable"});
  EXPECT_EQ(consult["consultOnlyReady"], true);
  EXPECT_EQ(consult["consultPath"], "manual_sessions");
  // Adding the local model to the team turns the same inventory's route from "manual_sessions" to
  // "mixed".
  const auto mixed =
      readiness(w, inventory({manual("fable", "%1"), local("qwen")}), std::nullopt, Texts{"fable", "qwen"});
  EXPECT_EQ(mixed["consultPath"], "mixed");
  EXPECT_EQ(consult["hint"], "Consultation disponible · pas de build (workers managés manquants)");

  // With no rows at all, the document is still produced: the hint says what to open and the route
  // list is an empty array, not null.
  const auto nothing = readiness(w, inventory({}), std::nullopt, Texts{"fable"});
  EXPECT_EQ(nothing["hint"], "Sessions incomplètes · ouvrir workers managés ou panneaux CLI");
  EXPECT_EQ(nothing["consultPath"], "unavailable");
  EXPECT_EQ(nothing["consultationTransports"], Json::array());

  // Green build with a waiting client still says green.
  const auto green = readiness(
      w, inventory({worker("fable", "%1"), worker("grok", "%2"), worker("codex", "%3", "trust_dialog"), local("qwen")}),
      std::nullopt, Texts{"fable", "grok"});
  EXPECT_EQ(green["buildReady"], true);
}

TEST(OperatorReadiness, LocalRoutesBlockersCutAndSortedKeysWithoutPaths) {
  Workshop w;
  const auto app = w.add("app", "Atelier");
  // Local models alone are enough to consult, without any client or tmux pane in the inventory.
  const auto locals = readiness(w, inventory({local("qwen"), local("mistral")}), std::nullopt, Texts{"qwen", "mistral"});
  EXPECT_EQ(locals["consultPath"], "local_models");
  EXPECT_EQ(locals["consultOnlyReady"], true);

  // Unknown agents, unbound clients and no synthesizer: many blockers, six shown.
  const auto many = readiness(w, inventory({}), std::nullopt,
                              Texts{"fable", "grok", "codex", "kimi", "nobody", "phi", "mistral"});
  // Each list is cut to kOperatorReadinessBlockers on its own, so build blockers do not use up the
  // room of the consult ones.
  EXPECT_EQ(many["buildBlockers"].size(), 6u);
  EXPECT_EQ(many["consultBlockers"].size(), 6u);

  const std::string text = json_compact(locals);
  // Checked on a document with routes and on one full of blockers, since the two fill different
  // parts.
  EXPECT_TRUE(testing::keys_sorted(locals));
  EXPECT_TRUE(testing::keys_sorted(many));
  // The profile holds its absolute folder, so this guards against it reaching the document. The
  // next check is broader and looks for the parent directory of all the repositories.
  EXPECT_EQ(text.find(app.local_path), std::string::npos);
  EXPECT_EQ(text.find(w.repos.path().string()), std::string::npos);
}

}  // namespace
}  // namespace corvane
