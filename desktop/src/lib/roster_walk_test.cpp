// Every command of the table through the shipped program, `corvane invoke`,
// with arguments of the right form on a prepared state home: each answers
// from its real body (a success or a French refusal), none is unbuilt, none
// crashes or hangs.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <string>

#include "hermes_double.hpp"
#include "lib/command_table.hpp"
#include "ollama_double.hpp"
#include "operator/request_support_test.hpp"
#include "platform/json.hpp"
#include "platform/process.hpp"
#include "test_support/corvane_cli.hpp"
#include "test_support/operator_claim.hpp"
#include "test_support/waiting_builds.hpp"
#include "testing.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// One run of the program as the walk sees it: its exit code and its trimmed standard output.
// Status 999 marks a run that gave no result.
struct WalkAnswer {
  std::uint32_t status = 0;
  std::string text;
};

// The surroundings shared by all the runs of one walk. They are prepared once and never reset
// between commands, so what one command writes to disk is there for the next.
struct Walk {
  testing::RecoveryHome h;
  testing::TempDir user;   // HOME of the child: its .profile sets the login PATH
  testing::TempDir aside;  // project folder, tmux socket, relay, client calls
  testing::OllamaDouble ollama;
  testing::HermesDouble hermes;
  // Built from aside, so it must stay declared after it: members are initialised in declaration
  // order.
  fs::path project = aside / "atelier";

  Walk() {
    fs::create_directories(project / "src");
    testing::write_text(project / "index.html", "<!doctype html><button id=\"go\">total</button>\n");
    testing::write_text(project / "gate.sh", "#!/bin/sh\nexit 0\n");
    // pilot_start names this script as ./gate.sh in its gateCommands, so it needs the execute bit.
    // Setting it before git add also puts the mode in the commit.
    fs::permissions(project / "gate.sh", fs::perms::owner_exec, fs::perm_options::add);
    // Makes the project a repository with one commit and a clean tree. The user name and email are
    // passed on the command line, so the commit does not depend on the git configuration of the
    // machine.
    for (const char* step : {"git init -q", "git add -A", "git -c user.name=t -c user.email=t@t commit -qm init"}) {
      EXPECT_EQ(std::system(("cd '" + project.string() + "' && " + step).c_str()), 0) << step;
    }
    h.save_project(project);
    // Run w1 is the one that orch_build_resume and orch_recovery_cancel are given, and the plan
    // path of the orchestrator commands carries its name.
    h.add({.run = "w1"});
    const auto doubles = testing::doubles_dir();
    // The folders of the doubles come first, so a shell that reads this profile finds them ahead
    // of installed programs of the same name. $PATH is written as it stands and expanded by that
    // shell, which keeps the ordinary tools reachable.
    testing::write_text(user / ".profile", "PATH=\"" + (doubles / "oneshot").string() + ":" +
                                               (doubles / "ollama" / "bin").string() + ":" +
                                               fs::path(testing::HermesDouble::bin()).parent_path().string() +
                                               ":$PATH\"\nexport PATH\n");
    ollama.script({{"models", {{{"name", "qwen2.5:latest"}}, {{"name", "phi4:14b"}}}},
                   {"generate_response", "Synthèse : garder la page légère."}});
    auto r = testing::pending_request("req-1", "Relire la page d'accueil du site", unix_now_secs());
    r.project_id = "atelier";
    // The project was changed after the request was made, so the fingerprint is recomputed before
    // request_sha is taken from it. The operator commands send that value together with req-1, and
    // an outdated one would no longer describe the request.
    r = testing::refingerprinted(std::move(r));
    request_sha = r.request_sha256;
    testing::claim_through_dialogs(h.home(), r,
                                   {{"fable", "official_cli", "atelier", "official-cli:fable", true, false, false},
                                    {"qwen", "ready", std::nullopt, std::nullopt, true, false, false}});
  }

  // Runs one command in a fresh process, which shares with earlier runs only what lies in the
  // folders and servers named in its environment. A run that cannot be carried out within 120
  // seconds records a test failure and returns status 999, which none of the status checks
  // accepts, so the walk can go on to the next command.
  WalkAnswer invoke(const std::string& command, const std::string& args) const {
    Command cli = Command(testing::corvane_bin().string())
                      .arg("invoke")
                      .arg(command)
                      .set_env("CORVANE_HOME", h.home().string())
                      .set_env("HOME", user.path().string())
                      .set_env("OLLAMA_HOST", ollama.host())
                      .set_env("ONESHOT_DOUBLE_DIR", (aside / "oneshot").string())
                      .set_env("CORVANE_TMUX_SOCKET", (aside / "tmux.sock").string())
                      .set_env("CORVANE_DESKTOP_RELAY_DIR", (aside / "relay").string())
                      // Marks what the walk started, the doubles excluded.
                      .set_env("CORVANE_ROSTER_WALK", aside.path().string())
                      // Dialogs are refused as on a machine without a display.
                      .remove_env("DISPLAY")
                      .remove_env("WAYLAND_DISPLAY");
    // A command that reads no arguments gets no third argument at all, rather than an empty one.
    if (!args.empty()) cli.arg(args);
    auto out = run_command_with_timeout(std::move(cli), 120s);
    EXPECT_TRUE(out) << command << " : " << (out ? "" : out.error().display());
    if (!out) return {999, ""};
    // Successes and error texts are both read from standard output; the exit code tells them
    // apart.
    return {out->exit_code, decode_output_trimmed(out->stdout_bytes)};
  }

  // Fingerprint of req-1 after its project was set, needed by each operator command that names the
  // request.
  std::string request_sha;
};

// Follows the order of the command table, one process per command, on a single Walk. The order
// matters: answers of orch_trace_start and run_orch are fed into the arguments of later commands,
// and commands that cancel or decline change what the following ones find.
TEST(RosterWalk, SlowEveryCommandAnswersFromItsOwnBody) {
  Walk w;
  // invoke passes this folder on as ONESHOT_DOUBLE_DIR but does not create it.
  fs::create_directories(w.aside / "oneshot");
  // Has the length and alphabet of a SHA-256 in hexadecimal without being computed from anything.
  // A command that compares it with a real digest may refuse it, which the walk accepts as an
  // answer.
  const std::string sha(64, 'a');
  const std::string plan = (w.h.home() / "generated-plans" / "w1.toml").string();
  // Serves both build commands until run_orch succeeds; the loop then replaces it with a request
  // made from that answer.
  const Json build_request{{"task", "Relire la page"},     {"spec", "Synthèse : garder la page légère."},
                           {"projectId", "atelier"},       {"consultationId", "c-walk"},
                           {"agents", {"codex"}},          {"targets", Json::array()},
                           {"authorizationToken", "jeton"}};

  // The delivery the delivery commands work on, prepared by the program.
  const Json input{{"source_project_id", "atelier"},
                   {"entrypoint", "index.html"},
                   {"objective", "Le bouton affiche le total"},
                   {"scenarios", {Json{{"schema", "corvane.web-tests.v1"},
                                       {"steps", {Json{{"action", "click"}, {"selector", "#go"}}}}}}}};
  // Runs ahead of the walk because the delivery entries of args need the id it returns. A failure
  // ends the test here, as those entries could not be filled. The same input is used again when
  // the loop reaches delivery_prepare.
  const WalkAnswer prepared = w.invoke("delivery_prepare", Json{{"input", input}}.dump());
  ASSERT_EQ(prepared.status, 0u) << prepared.text;
  const std::string delivery = Json::parse(prepared.text).at("id").get<std::string>();

  // Arguments by command name, for the commands that read some. The loop looks entries up by name
  // and rewrites a few between runs, so their order here has no effect on the order of the walk.
  std::map<std::string, Json> args = {
      {"orch_trace_start", {{"projectId", "atelier"}, {"operatorRequestId", nullptr}}},
      {"orch_trace_checkpoint", {{"traceId", "walk-1"}, {"projectId", "atelier"}, {"stage", "preflight_started"}}},
      {"run_orch",
       {{"task", "Relire la page"}, {"projectId", "atelier"}, {"agents", {"qwen"}}, {"targets", Json::array()},
        {"operatorRequestId", nullptr}, {"operatorRequestSha256", nullptr}, {"traceId", "walk-1"}}},
      {"orch_ui_state_save",
       {{"state", {{"schema", "corvane-orch-ui-state-v1"}, {"projectId", "atelier"}, {"task", "Relire la page"},
                   {"selectedAgents", {"qwen"}}, {"status", "idle"}, {"updatedAt", 1}, {"lastEvent", nullptr}}}}},
      {"orch_launch_session", {{"agent", "fable"}, {"projectId", "atelier"}}},
      {"orch_build_authorize", {{"request", build_request}}},
      {"orch_build", {{"request", build_request}}},
      {"orch_build_resume", {{"runId", "w1"}}},
      {"orch_recovery_cancel", {{"runId", "w1"}}},
      {"autonomy_status", {{"projectId", "atelier"}}},
      {"autonomy_enable", {{"projectId", "atelier"}, {"allowedAgents", {"codex"}}, {"durationSecs", 600}}},
      {"autonomy_disable", {{"projectId", "atelier"}}},
      {"operator_lane_enable", {{"requestId", "req-1"}, {"requestSha256", w.request_sha}}},
      {"operator_lane_claim", {{"requestId", "req-1"}, {"requestSha256", w.request_sha}}},
      {"operator_lane_mark_claim_blocked",
       {{"requestId", "req-1"}, {"requestSha256", w.request_sha}, {"reason", "orch_busy"}}},
      {"operator_lane_decline", {{"requestId", "req-1"}, {"requestSha256", w.request_sha}, {"reason", "hors sujet"}}},
      {"operator_lane_mark_consulted",
       {{"requestId", "req-1"}, {"requestSha256", w.request_sha}, {"consultationId", "c-walk"}, {"teamSha256", sha}}},
      {"operator_lane_mark_failed", {{"requestId", "req-1"}, {"requestSha256", w.request_sha}, {"reason", "échec"}}},
      {"operator_project_readiness", {{"projectId", "atelier"}, {"agents", {"fable", "qwen"}}}},
      {"operator_execution_radar", {{"limit", 10}}},
      {"subscription_status", {{"refresh", false}}},
      {"subscription_set_declared", {{"agent", "fable"}, {"planId", "pro"}, {"monthlyMinor", 2000}, {"currency", "EUR"}}},
      {"subscription_clear_declared", {{"agent", "fable"}}},
      {"shadow_estimate", {{"task", "Relire la page"}, {"arrangements", {{"qwen"}, {"claude", "qwen"}}}}},
      {"run_task", {{"task", "Écrire une fonction qui additionne"}}},
      {"local_construct_run",
       {{"request", {{"projectPath", w.project.string()}, {"relativePath", "src/notes.md"},
                     {"objective", "Écrire une note"}, {"dryRun", true}}}}},
      {"run_arena", {{"task", "Écrire une fonction qui additionne"}, {"runs", 1}}},
      {"pilot_start",
       {{"request", {{"agent", "claude"}, {"target", "corvane-walk:0.0"}, {"project", w.project.string()},
                     {"objective", "mettre 42 dans src/value.txt"}, {"allowedPaths", {"src"}},
                     {"gateCommands", {"./gate.sh"}}, {"maxTurns", 1}, {"totalTimeoutSecs", 20},
                     {"turnTimeoutSecs", 10}, {"gateTimeoutSecs", 10}, {"settleSecs", 1}}}}},
      {"orchestrator_preview", {{"planPath", plan}}},
      {"orchestrator_start",
       {{"request", {{"planPath", plan}, {"project", w.project.string()}, {"targets", Json::array()},
                     {"resumeRunId", nullptr}, {"reservedRunId", nullptr}, {"expectedPolicySha256", nullptr},
                     {"maxTurns", 1}, {"totalTimeoutSecs", 20}, {"turnTimeoutSecs", 10}, {"gateTimeoutSecs", 10},
                     {"settleSecs", 1}}}}},
      {"budget_set_declared", {{"agent", "grok"}, {"total", 5}, {"spent", 1}}},
      {"delivery_prepare", {{"input", input}}},
      {"delivery_preview", {{"id", delivery}, {"phase", "baseline"}}},
      {"delivery_verify", {{"id", delivery}, {"baseline", true}}},
      {"delivery_accept", {{"id", delivery}, {"expectedSha256", sha}}},
      {"delivery_export_patch", {{"id", delivery}, {"expectedSha256", sha}}},
      {"delivery_cancel", {{"id", delivery}}},
      {"delivery_prepare_mission", {{"id", delivery}, {"agents", {"fable", "codex"}}}},
      {"delivery_cancel_mission", {{"id", delivery}, {"requestId", "req-1"}, {"requestSha256", w.request_sha}}},
      {"dispatch_task", {{"task", "Relire la page"}, {"agents", {"fable"}}}},
  };

  // Holds distinct names, so a name listed twice in the table counts once in the total checked at
  // the end.
  std::set<std::string> walked;
  for (const CommandRow& row : command_table()) {
    const std::string name(row.name);
    walked.insert(name);
    const bool has_args = !row.args.empty();
    auto found = args.find(name);
    // Works both ways: a command that reads arguments must have an entry, and one that reads none
    // must not. It has to stop the test, because found is dereferenced on the next line when
    // has_args is true.
    ASSERT_EQ(found != args.end(), has_args) << name << " : arguments prévus pour une commande qui n'en lit pas";
    const WalkAnswer a = w.invoke(name, has_args ? found->second.dump() : "");
    // Adds the command and the start of its answer to any failure reported below, cut at 400 bytes
    // to keep the report readable.
    SCOPED_TRACE(name + " → " + a.text.substr(0, 400));
    // 0 a success, 1 an error text; anything else is a crash or a usage error.
    EXPECT_TRUE(a.status == 0 || a.status == 1) << "statut " << a.status;
    // Status 1 alone does not show that the body answered, so two texts are ruled out: the one for
    // an unavailable command and the one for rejected arguments. The second is matched with its
    // opening quote because error texts are printed as JSON strings.
    EXPECT_EQ(a.text.find("commande indisponible"), std::string::npos);
    EXPECT_FALSE(a.text.starts_with("\"invalid args")) << "arguments refusés";
    // For these rows an error text is a failure too, although status 1 passed the general check
    // above.
    if (row.cannot_fail) {
      EXPECT_EQ(a.status, 0u);
    }
    // The trace the checkpoint marks is the one just started.
    if (name == "orch_trace_start" && a.status == 0) args["orch_trace_checkpoint"]["traceId"] = Json::parse(a.text);
    // The build asks for the consultation just sealed.
    if (name == "run_orch" && a.status == 0) {
      // The spec and consultation id come from the answer, while task, project, agents and targets
      // repeat what run_orch was given, so the build request agrees with the consultation it
      // names.
      const Json seal = Json::parse(a.text);
      Json request{{"task", "Relire la page"}, {"spec", seal.at("spec")},   {"projectId", "atelier"},
                   {"consultationId", seal.at("consultationId")},           {"agents", {"qwen"}},
                   {"targets", Json::array()}};
      // Stored before authorizationToken is added: the authorize command gets the request without
      // that key, and orch_build gets the same request with it.
      args["orch_build_authorize"]["request"] = request;
      request["authorizationToken"] = "jeton";
      args["orch_build"]["request"] = request;
    }
    if (a.status == 1) {
      // An error answer is one JSON text.
      auto parsed = json_parse_strict(a.text);
      // A refusal printed as bare text or as a JSON object fails here.
      EXPECT_TRUE(parsed && parsed->is_string());
    }
  }
  // Adding or removing a command changes this total, which must then be updated together with
  // args.
  EXPECT_EQ(walked.size(), 77u);
  // The loop has shown that each command with arguments has an entry; equal counts add that args
  // holds no entry for a name the table lacks.
  EXPECT_EQ(args.size(), static_cast<std::size_t>(std::ranges::count_if(
                             command_table(), [](const CommandRow& r) { return !r.args.empty(); })));
  // Sessions opened on the private tmux server end with it; nothing else
  // the walk started outlives it.
  run_command_with_timeout(Command("tmux").arg("-S").arg((w.aside / "tmux.sock").string()).arg("kill-server"), 10s);
  // Child processes inherit the variable set by invoke. Its value is this walk's own folder, so
  // processes of another walk on the same machine are not counted.
  EXPECT_EQ(testing::processes_with_env_after_settling("CORVANE_ROSTER_WALK", w.aside.path().string()), 0u);
}

}  // namespace
}  // namespace corvane
