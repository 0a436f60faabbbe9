// A delivery's copy, registered as a project, is written by its own mission
// only: every command that starts work in a project folder refuses it
// otherwise, before anything is written, and the delivery goes on.
#include "orchestration/copy_guard.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>  // sleep_for

#include "delivery/review.hpp"
#include "delivery/test_fixture.hpp"
#include "delivery_export/export.hpp"
#include "ollama_double.hpp"
#include "operator_lane/operator_lane.hpp"
#include "orchestration/build_go.hpp"
#include "orchestration/build_run.hpp"
#include "platform/clock.hpp"
#include "platform/wsl.hpp"
#include "run_state/engine_records.hpp"
#include "test_support/invoke_calls.hpp"
#include "testing.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using delivery_testing::consistent_receipt;
using delivery_testing::publish_receipt;
using delivery_testing::Workspace;

// build_request() and seal() share this id, so a build finds the entry that was sealed for it.
constexpr std::string_view kCopyConsultation = "c-copie-1";

// Declaration order matters: the environment entries read `ws` and `ollama`, and `view`, `folder`
// and `copy` each build on the one before. `copy` is the candidate folder inside the delivery, the
// one the guard protects.
struct CopyGuard : ::testing::Test {
  Workspace ws;
  testing::TempDir user;  // the login home, where the workbench goes
  testing::ScopedEnv home_env{"CORVANE_HOME", ws.home.path().string()};
  testing::OllamaDouble ollama;
  testing::ScopedEnv host{"OLLAMA_HOST", ollama.host()};
  ScopedEngineRecordsForTests engines;
  ScopedOperatorLaneForTests lane;
  ScopedBuildGoStateForTests go;
  DeliveryView view = ws.create();
  fs::path folder = ws.folder(view);
  fs::path copy = folder / "candidate";

  void SetUp() override {
    wsl_override_login_home(user.path().string());
    // The model double has a usable answer ready, so a construction that got past the guard would
    // really ask it; an empty request list then shows that the refusal came first.
    ollama.script({{"generate_response", "```css\nbody { color: blue; }\n```"}});
  }
  void TearDown() override { wsl_override_login_home(std::nullopt); }

  const fs::path& home() const { return ws.home.path(); }

  // The project is named by the delivery's own project id, which leads to its copy. The token is
  // empty and the panes are not opened here, so even a build that passes the guard cannot start a
  // run.
  Json build_request() const {
    return {{"task", "Corriger le bouton"},
            {"spec", "Changer la couleur."},
            {"projectId", view.project_id},
            {"consultationId", kCopyConsultation},
            {"agents", {"codex", "fable"}},
            {"targets", {{{"agent", "codex"}, {"target", "%901"}}, {{"agent", "fable"}, {"target", "%902"}}}},
            {"authorizationToken", ""}};
  }

  // The consultation as its sealing leaves it, run for `mission` when given.
  void seal(const std::optional<OperatorRequest>& mission) const {
    const auto r = orch_build_request_from_json(build_request());
    auto sealed = sealed_consultation_new(std::string(kCopyConsultation), view.project_id, r.task, r.spec,
                                          consultation_team_validate(r.agents, r.targets).value(),
                                          "consult_then_build", unix_now_secs());
    // These two fields bind the sealed consultation to a mission. Left unset, the build has no
    // mission to show and the guard refuses the copy.
    if (mission) {
      sealed.operator_request_id = mission->request_id;
      sealed.operator_request_sha256 = mission->request_sha256;
    }
    ASSERT_TRUE(build_go_put(std::move(sealed)));
  }

  testing::Answer run(const std::string& command, Json args) const {
    auto a = testing::deliver_and_await(command, std::move(args));
    // An empty answer becomes a null value, since parsing an empty text would throw.
    return {a.ok, a.json.empty() ? Json() : Json::parse(a.json)};
  }
};

// Tries each command that starts work against the copy, then takes the same delivery through to
// its export to show that the refusals left it usable.
TEST_F(CopyGuard, OutsideItsMissionEveryStartIsRefusedAndTheDeliveryGoesOn) {
  const auto before = testing::tree_listing(folder);
  // Makes sure the listing reaches into the copy; otherwise the comparison after the refusals
  // could pass without looking at it.
  ASSERT_TRUE(before.contains("candidate/css/style.css"));
  seal(std::nullopt);

  // This command takes its arguments by position; the third is the folder to work in.
  const Json pilot = Json::array({"codex", "%901", copy.string(), "Corrige", Json::array({"css/style.css"}),
                                  Json::array({"true"}), 1, 120, 30, 20, 1});
  const Json construct = {{"projectPath", copy.string()},
                          {"relativePath", "src/extra.css"},
                          {"objective", "une feuille de style"},
                          {"gate", "test -s src/extra.css"}};
  // A folder below the copy must be refused like the copy itself.
  Json inside = construct;
  inside["projectPath"] = (copy / "css").string();
  // No plan file is written at this path, so getting the guard's message also shows that the
  // folder is checked before the plan is read.
  const Json plan = {{"planPath", (user / "plan.toml").string()},
                     {"project", copy.string()},
                     {"targets", Json::array()},
                     {"maxTurns", 1},
                     {"totalTimeoutSecs", 60},
                     {"turnTimeoutSecs", 30},
                     {"gateTimeoutSecs", 30},
                     {"settleSecs", 1}};
  struct Start {
    std::string command;
    Json args;
  };
  // The first four requests give the folder as a path, the last two give a project id; both ways
  // must end at the same guard.
  const Start starts[] = {
      {"local_construct_run", {{"request", construct}}},
      {"local_construct_run", {{"request", inside}}},
      {"pilot_start", {{"request", pilot}}},
      {"orchestrator_start", {{"request", plan}}},
      {"orch_build", {{"request", build_request()}}},
      {"run_orch",
       {{"task", "Relire"}, {"projectId", view.project_id}, {"agents", {"qwen"}}, {"targets", Json::array()}}},
  };
  for (const auto& s : starts) {
    const auto a = run(s.command, s.args);
    EXPECT_FALSE(a.ok) << s.command;
    // The exact message matters: several of these requests would fail later for other reasons, and
    // a bare failure would not show that the guard stopped them.
    EXPECT_EQ(a.value, kDeliveryCopyRefused) << s.command << " " << s.args.dump();
  }
  EXPECT_TRUE(ollama.requests().empty());
  EXPECT_EQ(testing::tree_listing(folder), before);

  // The delivery goes on: its copy is corrected, checked, accepted, exported.
  const DeliveryInput input = ws.input();
  // The failed baseline is tied to the hash the copy had before its correction, so it must be
  // published before the edit below.
  publish_receipt(folder, consistent_receipt(view.id, input.scenarios, "baseline", 10, "failed",
                                             *view.current_sha256));
  testing::write_text(copy / "css/style.css", "body { color: green; }\n");
  // `view` still holds the hash from its creation. Loading the view again gives the hash of the
  // corrected copy, which the passing receipt, the acceptance and the export must all name.
  const std::string fixed = *delivery_load_view(home(), view.id).value().current_sha256;
  publish_receipt(folder, consistent_receipt(view.id, input.scenarios, "candidate", 20, "passed", fixed));
  auto accepted = delivery_accept_copy(home(), view.id, fixed);
  ASSERT_TRUE(accepted) << accepted.error();
  auto exported = delivery_export_verified(home(), view.id, fixed);
  ASSERT_TRUE(exported) << exported.error();
  EXPECT_GT(exported->patch_bytes, 0u);
}

TEST_F(CopyGuard, OnlyTheDeliverysOwnMissionPasses) {
  const OperatorRequest own = ws.link_mission(view);
  const WorkMission mission{own.request_id, own.request_sha256};
  struct Case {
    fs::path folder;
    std::optional<WorkMission> mission;
    bool passes;
  };
  // The id and the hash must both match: the right id with another hash fails, and so does another
  // id with the right hash. The source folder and the home itself lie in no delivery, so they pass
  // without a mission.
  const Case cases[] = {
      {copy, mission, true},
      {copy / "css", mission, true},
      {copy, std::nullopt, false},
      {copy, WorkMission{own.request_id, std::string(64, 'f')}, false},
      {copy, WorkMission{"op1800000000000000002", own.request_sha256}, false},
      {home() / "deliveries", mission, false},  // every copy at once is no mission's
      {ws.source.path(), std::nullopt, true},
      {home(), std::nullopt, true},
  };
  for (const auto& c : cases) {
    auto checked = orch_check_delivery_copy(home(), c.folder, c.mission);
    EXPECT_EQ(checked.has_value(), c.passes) << c.folder;
    if (!checked) {
      EXPECT_EQ(checked.error(), kDeliveryCopyRefused);
    }
  }
  // Another delivery's mission is not this one's.
  const DeliveryView other = ws.create(false);
  // The mission is valid, but for the first delivery: the match is made against the delivery that
  // holds the folder.
  EXPECT_FALSE(orch_check_delivery_copy(home(), ws.folder(other) / "candidate", mission));

  // A build from the consultation its mission sealed goes past the guard
  // (and stops at its next check: no such panes here).
  seal(own);
  const auto built = run("orch_build", {{"request", build_request()}});
  EXPECT_FALSE(built.ok);
  EXPECT_NE(built.value, kDeliveryCopyRefused) << built.value;
}

TEST_F(CopyGuard, ALinkTurnedToTheCopyWhileTheModelAnswersLeavesTheCopyAsItWas) {
  // The typed project is a link to an ordinary folder; once the model is
  // asked, the link is turned to the delivery's copy. The construction goes
  // on in the folder it checked, and the delivery does not notice.
  testing::TempDir base;
  // The path is resolved first, because the temporary folder may itself lie behind a link and the
  // final path is compared as text below.
  const fs::path plain = fs::canonical(base.path()) / "projet";
  const fs::path link = base.path() / "lien";
  // The model's answer is held until this file exists, which leaves time to turn the link while
  // the command waits.
  const fs::path go = base.path() / "go";
  fs::create_directories(plain);
  testing::write_text(plain / "index.html", "<p>ok</p>\n");
  fs::create_directory_symlink(plain, link);
  const auto before = testing::tree_listing(folder);
  const std::string status_before = ws.status(view);

  Json routes = Json::object();
  routes["POST /api/generate"] = {{"json",
                                   {{"model", "qwen2.5:latest"},
                                    {"response", "```js\nexport const ok = 1;\n```"},
                                    {"done", true},
                                    {"prompt_eval_count", 1},
                                    {"eval_count", 1}}},
                                  {"hold_until", go.string()}};
  ollama.script({{"routes", routes}});
  const Json construct = {{"projectPath", link.string()},
                          {"relativePath", "src/app.js"},
                          {"objective", "un module"},
                          {"gate", "test -s src/app.js"},
                          {"maxTurns", 1}};
  // The command runs on the blocking pool: the answer is awaited below.
  auto sent = testing::test_invoke("local_construct_run", {{"request", construct}});
  deliver_invoke(std::move(sent.invoke));
  auto asked = [&] {
    // Only the generation request counts; any other call to the model server does not mean that
    // the construction has reached its turn.
    for (const auto& raw : ollama.requests())
      if (raw.starts_with("POST /api/generate")) return true;
    return false;
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (!asked() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Kept for an assertion further down: the answer is released and awaited first, so a missed
  // request does not end the test with the command still running.
  const bool was_asked = asked();
  // Removing a link leaves its target in place. The link must point at the copy before the `go`
  // file is written, or the answer could arrive while it still leads to the ordinary folder.
  fs::remove(link);
  fs::create_directory_symlink(copy, link);
  testing::write_text(go, "");
  const auto answer = testing::await_answer(sent.answer, "local_construct_run");
  ASSERT_TRUE(was_asked);

  ASSERT_TRUE(answer.ok) << answer.json;
  const Json result = Json::parse(answer.json);
  EXPECT_EQ(result["promoted"], true);
  // The file lands in the folder the link named at the start, although the link now leads to the
  // copy.
  EXPECT_EQ(result["finalPath"], (plain / "src/app.js").string());
  // The code fence around the answer and its last line break are not part of the written file.
  EXPECT_EQ(testing::read_text(plain / "src/app.js"), "export const ok = 1;");
  EXPECT_EQ(testing::tree_listing(folder), before);
  EXPECT_EQ(ws.status(view), status_before);
}

}  // namespace
}  // namespace corvane
