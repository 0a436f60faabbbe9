// Builds from a sealed consultation on a private tmux server: managed
// workers of the client doubles write the hand-off file their prompt names,
// in a committed project whose gate is a shell script.
#include "orchestration/build_run.hpp"
#include "orchestration/build_plan.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "continuity/operations.hpp"
#include "interactive_testing.hpp"
#include "journey/queries.hpp"
#include "journey/record.hpp"
#include "journey/transitions.hpp"
#include "pilot/panes/worker.hpp"
#include "platform/clock.hpp"
#include "platform/files.hpp"
#include "platform/text.hpp"
#include "platform/wsl.hpp"
#include "projects/project.hpp"
#include "run_state/engine_records.hpp"
#include "run_state/plan_state.hpp"
#include "workplan/state.hpp"
#include "test_support/invoke_calls.hpp"
#include "test_support/project_fixture.hpp"
#include "test_support/scripted_dialogs.hpp"
#include "testing.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;

// The sealed entry, the journey record and the requests share this id, so a test can load the
// journey back by it.
constexpr std::string_view kRunConsultation = "c-build-1";
// The task and the spec carry outer blanks and line breaks; the golden plan and the expected
// synthesis file hold both texts trimmed.
const std::string kRunTask = "  Passer la valeur à 42\n";
const std::string kRunSpec = "\nÉcrire 42 dans src/value.txt, puis le dire.  ";

// Writes 42 and the hand-off file that its prompt asks for ("... écris <file>").
constexpr const char* kWorkerScript =
    "set busy_ms 300\n"
    "run busy f=$(printf '%s' \"$CORVANE_DOUBLE_PROMPT\" | grep -o 'cris CORVANE-[A-Z]*-[0-9]*[.]md' | head -n 1 "
    "| cut -c6-); printf '42\\n' > src/value.txt; [ -z \"$f\" ] || printf 'fait\\n' > \"$f\"\n";

// The plan of grok, codex and fable bound on a project with paths ["src"]
// and gate ["./gate.sh"]; {N} is the hand-off number.
constexpr std::string_view kGoldenPlan = R"(version = "0.2"
mission = "Passer la valeur à 42"
cloud_tokens_max = 0
max_duration_min = 60
budget_threshold = 0
allowed_paths = ["src"]
gate = ["./gate.sh"]
require_human_approval = ["write_files", "execute_commands"]

[[tasks]]
id = "implementation"
role = "implementation"
agent = "grok"
fallback_agents = ["codex", "fable"]
routing = "fixed"
task_class = "hard"
objective = "Travaille dans le dossier projet indiqué par Corvane. Lis CORVANE-SPEC-{N}.md, puis implémente réellement et complètement la mission Passer la valeur à 42. Produis les fichiers du projet, exécute les gates, corrige jusqu'au vert, puis écris CORVANE-IMPLEMENTED-{N}.md avec les fichiers produits et validations réalisées. Une simple proposition textuelle ne satisfait pas la mission."
input = "CORVANE-SPEC-{N}.md"
output = "artefacts du projet"
depends_on = []
allowed_paths = ["src", "CORVANE-IMPLEMENTED-{N}.md"]
gate = ["./gate.sh", "test -s CORVANE-IMPLEMENTED-{N}.md"]
max_turns = 6

[[tasks]]
id = "review"
role = "reviewer"
agent = "codex"
fallback_agents = ["grok", "fable"]
routing = "fixed"
task_class = "hard"
objective = "Travaille dans le même dossier projet. Relis l'implémentation de la mission Passer la valeur à 42 et CORVANE-IMPLEMENTED-{N}.md, exécute les gates, corrige les défauts observables dans les chemins autorisés, puis écris CORVANE-REVIEW-{N}.md avec le verdict factuel."
input = "CORVANE-IMPLEMENTED-{N}.md"
output = "CORVANE-REVIEW-{N}.md"
depends_on = ["implementation"]
allowed_paths = ["src", "CORVANE-REVIEW-{N}.md"]
gate = ["./gate.sh", "test -s CORVANE-REVIEW-{N}.md"]
max_turns = 4

[[tasks]]
id = "validation"
role = "validator"
agent = "fable"
fallback_agents = ["grok", "codex"]
routing = "fixed"
task_class = "hard"
objective = "Travaille dans le même dossier projet. Relis la mission Passer la valeur à 42, CORVANE-IMPLEMENTED-{N}.md et CORVANE-REVIEW-{N}.md. Exécute tous les gates indépendamment, corrige les derniers défauts observables dans les chemins autorisés, puis écris CORVANE-VALIDATED-{N}.md avec le verdict final, les commandes exécutées et les résultats. Ne valide jamais un gate rouge."
input = "CORVANE-REVIEW-{N}.md"
output = "CORVANE-VALIDATED-{N}.md"
depends_on = ["review"]
allowed_paths = ["src", "CORVANE-VALIDATED-{N}.md"]
gate = ["./gate.sh", "test -s CORVANE-VALIDATED-{N}.md"]
max_turns = 4
)";

// The error_code overload turns a missing folder, or a plain file in its place, into an empty list
// instead of an exception. Sorting makes the result independent of directory order, and an empty
// prefix matches every name.
std::vector<std::string> names_in(const fs::path& dir, std::string_view prefix) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with(prefix)) out.push_back(name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Members are built in declaration order: `env` reads `state`, and `project` asks `tmux` for its
// folder, so `state` and `tmux` must stay declared above them.
struct BuildRun : ::testing::Test {
  testing::PrivateTmux tmux;
  testing::TempDir state;
  testing::TempDir user;  // the login home, where the workbench goes
  testing::ScopedEnv env{"CORVANE_HOME", state.path().string()};
  ScopedEngineRecordsForTests records;
  ScopedBuildGoStateForTests registry;
  fs::path project = tmux.make_folder("atelier");
  std::map<std::string, std::string> panes;  // agent -> pane

  void SetUp() override {
    // No member's destructor lifts this override; TearDown has to clear it, or it would outlive
    // the temporary folder it points to.
    wsl_override_login_home(user.path().string());
    testing::write_gated_project(project);
    save_project({"./gate.sh"});
  }
  void TearDown() override { wsl_override_login_home(std::nullopt); }

  // Saving again under the same id changes the gates of the project the next build looks up, which
  // is how one test walks through several gate lists. The profile points at `project` whatever id
  // is given.
  void save_project(std::vector<std::string> gates, std::string id = "atelier") {
    ProjectProfile p = testing::app_profile(std::move(id), "Atelier", project);
    p.allowed_paths = {"src"};
    p.gates = std::move(gates);
    ASSERT_TRUE(project_save(state.path(), p));
  }

  // The agent and the client double can differ: "fable" runs the "claude" double. The script is
  // installed before the session opens, so the client has it from its start.
  void open(const std::string& agent, const std::string& client) {
    tmux.script(client, kWorkerScript);
    auto pane = tmux_open_worker_session_default("corvane-" + agent + "-worker-atelier", agent,
                                                 (tmux.bin() / client).string(), project.string());
    ASSERT_TRUE(pane) << pane.error();
    // Each double is recognised by its own start text, and the pane is recorded after that wait. A
    // failed ASSERT above returns early and leaves the agent out of `panes`.
    tmux.wait_for(pane->target, client == "grok" ? "grok-4" : "? for shortcuts");
    panes[agent] = pane->target;
  }

  // Every agent must have been opened first, as `panes.at` throws for an unknown one. The token
  // stays empty for the sealing and for the GO request; a build passes the token that go()
  // returned.
  Json request_json(const std::vector<std::string>& agents, const std::string& token = "") const {
    Json targets = Json::array();
    for (const auto& a : agents) targets.push_back({{"agent", a}, {"target", panes.at(a)}});
    return {{"task", kRunTask},   {"spec", kRunSpec},       {"projectId", "atelier"}, {"consultationId", kRunConsultation},
            {"agents", agents}, {"targets", targets}, {"authorizationToken", token}};
  }

  // The consultation as its sealing leaves it: in the registry, with its journey.
  void seal(const std::vector<std::string>& agents) {
    // The task, spec and team are taken from the same JSON that the builds send, so the sealed
    // hashes and the later requests cannot drift apart when request_json changes.
    const auto r = orch_build_request_from_json(request_json(agents));
    auto sealed = sealed_consultation_new(std::string(kRunConsultation), "atelier", r.task, r.spec,
                                          consultation_team_validate(r.agents, r.targets).value(),
                                          "consult_then_build", unix_now_secs());
    // The journey takes its hashes and expiry from the sealed entry, so it must be made before
    // that entry is moved into the registry below.
    auto journey = journey_new_consulted(kRunConsultation, "atelier", "run-c", sealed.task_sha256, sealed.spec_sha256,
                                         sealed.team_sha256, unix_now_secs(), sealed.expires_at);
    ASSERT_TRUE(journey) << journey.error();
    ASSERT_TRUE(journey_create(state.path(), *journey));
    ASSERT_TRUE(build_go_put(std::move(sealed)));
  }

  // The GO, accepted in the native dialog.
  std::string go(const std::vector<std::string>& agents) {
    testing::ScopedDialogs dialogs;
    // The answer is queued before the command runs, because the dialog is asked during the call.
    // One dialog shown is part of the check: a token given without asking would fail here.
    dialogs.dialogs->push(true);
    auto token = testing::call("orch_build_authorize", {{"request", request_json(agents)}});
    EXPECT_TRUE(token.ok) << token.value.dump();
    EXPECT_EQ(dialogs.dialogs->shown().size(), 1u);
    // This function returns a value, so it can only use EXPECT, not ASSERT; a refused GO comes
    // back as an empty token.
    return token.ok ? token.value.at("token").get<std::string>() : "";
  }

  // Sends the request through the command frame, so the answer is JSON text even for a refusal.
  // The long wait covers a whole plan run with its three workers; tests that need only the plain
  // error call orch_build_run directly.
  InvokeAnswer build(const Json& request) {
    auto sent = testing::test_invoke("orch_build", {{"request", request}});
    deliver_invoke(std::move(sent.invoke));
    return testing::await_answer(sent.answer, "orch_build", std::chrono::seconds(300));
  }

  // An empty registry also reads as not consumed, since the entry is tested before its flag.
  bool consumed() const {
    return build_go_state().with([](auto& e) { return e && e->consumed; }, "").value();
  }
  // Checks the project files, the plan files, the slot and the GO. Continuity records are left to
  // the caller, because a failure at the consumption of the GO keeps a cancelled one.
  void expect_nothing_left(const std::string& what) {
    EXPECT_TRUE(names_in(project, "CORVANE-").empty()) << what;
    EXPECT_TRUE(names_in(state.path() / "generated-plans", "").empty()) << what;
    EXPECT_EQ(plan_run_status()->at("active"), false) << what;
    EXPECT_FALSE(consumed()) << what;
  }
};

// One token serves three builds in turn: the first fails and is undone, the second succeeds and
// spends the GO, the third is refused. The order matters, as each step starts from the state the
// one before left.
TEST_F(BuildRun, SlowThreeWorkersBuildAfterAFailureThatLeftNothingBehind) {
  open("grok", "grok");
  open("codex", "codex");
  open("fable", "claude");
  const std::vector<std::string> agents = {"grok", "codex", "fable"};
  seal(agents);
  const std::string token = go(agents);
  ASSERT_FALSE(token.empty());

  // A policy that cannot be read fails the build after its files were written:
  // they go, the slot is given back and the GO is still there.
  testing::write_text(state.path() / "execution-policy.json", "{pas du json");
  auto failed = build(request_json(agents, token));
  EXPECT_FALSE(failed.ok);
  EXPECT_FALSE(failed.json.empty());
  expect_nothing_left("policy");
  // The failure comes before the continuity record is written, so there is none at all, and the
  // journey still stands at its sealed status.
  EXPECT_TRUE(continuity_list_states(state.path(), 10).empty());
  EXPECT_EQ(journey_load(state.path(), kRunConsultation)->status, journey_status::consulted);
  // Removing the broken policy is the only repair: the next build sends the very same request and
  // token.
  fs::remove(state.path() / "execution-policy.json");

  auto answer = build(request_json(agents, token));
  ASSERT_TRUE(answer.ok) << answer.json;
  const Json result = Json::parse(answer.json);
  // The run id ties the results together: the state file, the continuity record and the stop path
  // below are all found by it.
  const std::string run_id = result.at("runId").get<std::string>();
  EXPECT_TRUE(run_id.starts_with("m")) << run_id;
  EXPECT_EQ(result.at("success"), true) << result.dump();
  EXPECT_EQ(result.at("completedTasks"), 3);
  EXPECT_EQ(result.at("totalTasks"), 3);
  // `at` throws on a missing key, so this also checks that the field is present and null after a
  // success.
  EXPECT_EQ(result.at("failedTask"), nullptr);
  EXPECT_EQ(result.at("journeyId"), kRunConsultation);
  EXPECT_EQ(result.at("journeyStatus"), journey_status::succeeded);
  EXPECT_EQ(result.at("recoverable"), false);
  EXPECT_EQ(result.at("continuityStatus"), "succeeded");
  EXPECT_EQ(result.at("stateFile"), "pilot/plans/" + run_id + ".state");

  // The synthesis, written before the run, and the three hand-offs.
  const auto specs = names_in(project, "CORVANE-SPEC-");
  ASSERT_EQ(specs.size(), 1u);
  // The prefix "CORVANE-SPEC-" is 13 characters and ".md" is 3. For "CORVANE-SPEC-17.md", 18
  // characters long, substr(13, 2) gives "17". The hand-offs and the plan must carry the same
  // number.
  const std::string n = specs[0].substr(13, specs[0].size() - 13 - 3);
  // The outer blanks of the task and the spec are gone, and a single line break ends the file.
  EXPECT_EQ(read_file(project / specs[0]).value(),
            "# Synthèse de consultation Corvane\n\nMission : Passer la valeur à 42\n\n"
            "Écrire 42 dans src/value.txt, puis le dire.\n");
  for (const auto* kind : {"IMPLEMENTED", "REVIEW", "VALIDATED"})
    EXPECT_TRUE(fs::exists(project / fmt::format("CORVANE-{}-{}.md", kind, n))) << kind;

  const auto plans = names_in(state.path() / "generated-plans", "build-");
  ASSERT_EQ(plans.size(), 1u);
  std::string golden(kGoldenPlan);
  // Each pass searches again from the start and swaps one three-character mark for the number; it
  // ends because the number itself holds no "{N}".
  for (auto at = golden.find("{N}"); at != std::string::npos; at = golden.find("{N}")) golden.replace(at, 3, n);
  // The whole file is compared, so any change to the wording, key order or spacing of the
  // generated plan must be made in the golden text too.
  EXPECT_EQ(read_file(state.path() / "generated-plans" / plans[0]).value(), golden);

  const auto continuity = continuity_load(state.path(), run_id);
  ASSERT_TRUE(continuity);
  EXPECT_EQ(continuity->status, ContinuityStatus::Succeeded);
  EXPECT_EQ(continuity->plan_file, "generated-plans/" + plans[0]);
  EXPECT_EQ(continuity->journey_id, kRunConsultation);
  // The record lists the agents in alphabetical order, not in the request's order of grok, codex,
  // fable.
  EXPECT_EQ(continuity->required_agents, (std::vector<std::string>{"codex", "fable", "grok"}));
  EXPECT_EQ(journey_load(state.path(), kRunConsultation)->status, journey_status::succeeded);
  EXPECT_TRUE(consumed());
  EXPECT_EQ(plan_run_status()->at("active"), false);
  EXPECT_FALSE(fs::exists(plan_stop_path(state.path(), run_id).value()));

  // The GO was spent.
  auto again = build(request_json(agents, token));
  EXPECT_FALSE(again.ok);
  // A refusal travels as a JSON string, hence the quotes inside the expected text.
  EXPECT_EQ(again.json, "\"construction refusée : cette consultation a déjà été consommée\"");
}

// A single token goes through every refusal below, so each step also proves that the one before
// did not spend the GO. The empty token comes last and needs no GO.
TEST_F(BuildRun, RefusalsAndUndoneFailuresKeepTheGo) {
  open("grok", "grok");
  open("codex", "codex");
  const std::vector<std::string> agents = {"grok", "codex"};
  seal(agents);
  const std::string token = go(agents);
  // A bare folder without the gated project. It gets a profile below, so its request passes the
  // project lookup and stops at the worktree check.
  const fs::path plain = tmux.make_folder("sans-git");

  // `change` edits a fresh copy of a valid request; an empty `error` accepts whatever refusal
  // comes.
  struct Case {
    std::string name;
    std::function<void(Json&)> change;
    std::string error;
  };
  // The 60 001 case is 59,999 spaces plus "ab": trimmed it would be 2 characters, so the limit is
  // shown to count the text as sent.
  const std::vector<Case> cases = {
      {"blank task", [](Json& r) { r["task"] = " \n"; }, "mission vide"},
      {"blank spec", [](Json& r) { r["spec"] = "\t"; },
       "construction refusée : la consultation n'a produit aucune synthèse"},
      {"60 001 characters", [](Json& r) { r["spec"] = std::string(59'999, ' ') + "ab"; },
       "construction refusée : la synthèse dépasse 60 000 caractères"},
      // Exactly 60 000 characters (not bytes) go on to the project lookup.
      {"60 000 characters",
       [](Json& r) {
         // "é" takes two bytes in UTF-8, so this text is 60,000 characters but 120,000 bytes; a
         // limit counted in bytes would refuse it.
         std::string s;
         for (int i = 0; i < 60'000; ++i) s += "é";
         r["spec"] = s;
         // The unknown project gives the request a later refusal to meet, which proves that the
         // length check let it through.
         r["projectId"] = "absent";
       },
       "projet privé introuvable"},
      {"not a worktree", [&](Json& r) { r["projectId"] = "sans-git"; },
       "construction refusée : ce projet n'est pas un worktree Git local ; utilise Consultation"},
      {"one agent twice",
       [&](Json& r) {
         // The panes differ and only the agent repeats: " GROK " equals "grok" once trimmed and
         // lowercased.
         r["targets"] = Json::array({{{"agent", "grok"}, {"target", panes["grok"]}},
                                     {{"agent", " GROK "}, {"target", panes["codex"]}}});
       },
       "cible forfait vide ou dupliquée"},
      {"a blank target", [&](Json& r) { r["targets"][1]["target"] = "  "; }, "cible forfait vide ou dupliquée"},
      {"no session", [&](Json& r) { r["targets"] = Json::array(); },
       "raccorde au moins une session forfait pour construire"},
      {"one session", [&](Json& r) { r["targets"].erase(1); }, std::string(kBuildNoReviewer)},
      {"the pane of another agent",
       [&](Json& r) { r["targets"] = Json::array({{{"agent", "grok"}, {"target", panes["codex"]}}}); }, ""},
  };
  {
    ProjectProfile other = testing::app_profile("sans-git", "Sans Git", plain);
    // With a gate defined, the missing gate cannot be the reason for the refusal.
    other.gates = {"./gate.sh"};
    ASSERT_TRUE(project_save(state.path(), other));
  }
  for (const auto& c : cases) {
    Json r = request_json(agents, token);
    c.change(r);
    // Calling the body directly gives the error text without the JSON quotes of the command frame.
    auto refused = orch_build_run(orch_build_request_from_json(r));
    ASSERT_FALSE(refused) << c.name;
    if (!c.error.empty()) {
      EXPECT_EQ(refused.error(), c.error) << c.name;
    }
    expect_nothing_left(c.name);
  }

  // A project without gates is refused before its sessions are looked at.
  save_project({});
  Json no_gates = request_json(agents, token);
  // No worker was opened on pane %999: were the sessions looked at first, the error would be about
  // the pane and not about the gates.
  no_gates["targets"] = Json::array({{{"agent", "grok"}, {"target", "%999"}}});
  EXPECT_EQ(orch_build_run(orch_build_request_from_json(no_gates)).error(),
            "construction refusée : aucun gate n'est défini pour ce projet");

  // A gate the Work Plan reader would cut at its comma: refused whole.
  save_project({"./gate.sh --seuils 1,5"});
  EXPECT_EQ(orch_build_run(orch_build_request_from_json(request_json(agents, token))).error(),
            "plan de construction invalide : gate ou chemin autorisé non transcriptible dans le Work Plan");
  expect_nothing_left("comma");
  EXPECT_TRUE(continuity_list_states(state.path(), 10).empty());

  // The command frame: an unreadable request is the argument error alone.
  auto unreadable = build(Json("x"));
  EXPECT_FALSE(unreadable.ok);
  EXPECT_NE(unreadable.json.find("expected struct OrchBuildRequest"), std::string::npos) << unreadable.json;

  // Failures after the reservation undo their writes and give the slot back,
  // so the same GO passes the reservation again: the plans folder blocked by
  // a file, then the journey missing when the GO is consumed.
  save_project({"./gate.sh"});
  // A plain file where the folder belongs makes the plan write fail after the slot is reserved and
  // the synthesis is written.
  testing::write_text(state.path() / "generated-plans", "");
  auto blocked = orch_build_run(orch_build_request_from_json(request_json(agents, token)));
  ASSERT_FALSE(blocked);
  EXPECT_NE(blocked.error().find("os error"), std::string::npos) << blocked.error();
  // names_in reads the blocking file as an empty list, so here the call tells about the project
  // folder, the slot and the GO.
  expect_nothing_left("plans folder");
  EXPECT_TRUE(continuity_list_states(state.path(), 10).empty());
  fs::remove(state.path() / "generated-plans");

  const fs::path journey = journey_state_path(state.path(), kRunConsultation);
  // The seal and the token stay valid; only the receipt that the GO is consumed against is
  // missing, so the build gets as far as its last step before the run.
  fs::rename(journey, journey.string() + ".aside");
  auto unconsumed = orch_build_run(orch_build_request_from_json(request_json(agents, token)));
  ASSERT_FALSE(unconsumed);
  EXPECT_TRUE(unconsumed.error().starts_with("commit durable du GO impossible : reçu de parcours non autorisable : "))
      << unconsumed.error();
  expect_nothing_left("journey");
  const auto closed = continuity_list_states(state.path(), 10);
  // The continuity record is written before the GO is consumed. Undoing the build closes it as
  // cancelled instead of deleting it, so exactly one remains.
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0].status, ContinuityStatus::Cancelled);
  fs::rename(journey.string() + ".aside", journey);

  // An empty token is the GO refusal, and still nothing was written.
  EXPECT_EQ(orch_build_run(orch_build_request_from_json(request_json(agents))).error(),
            "construction refusée : GO desktop absent, expiré ou déjà consommé");
  expect_nothing_left("token");
}

}  // namespace
}  // namespace corvane
