// Work Plan runs on a private tmux server: managed workers of the client
// doubles that write the files the gates look for, in a committed project.
#include "orchestration/plan_start.hpp"

#include <gtest/gtest.h>

#include <future>

#include "execution_profile/policy.hpp"
#include "interactive_testing.hpp"
#include "orchestration/plan_outcome.hpp"
#include "pilot/panes/worker.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "run_state/engine_records.hpp"
#include "run_state/plan_state.hpp"
#include "test_support/active_run.hpp"
#include "test_support/corvane_cli.hpp"
#include "testing.hpp"
#include "workplan/state.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using testing::PrivateTmux;

// Task a has no gate of its own and uses the plan's, while b brings one and waits for a. The odd
// case and blanks in the approvals are deliberate, so each test that uses this plan also needs the
// tolerant comparison.
constexpr const char* kTwoTasks = R"(version = "0.2"
mission = "Deux valeurs"
allowed_paths = ["src"]
gate = ["./gate.sh"]
require_human_approval = [" WRITE_FILES ", "execute_commands"]

[[tasks]]
id = "a"
role = "implementation"
agent = "codex"
objective = "mettre 42 dans src/value.txt"

[[tasks]]
id = "b"
role = "implementation"
agent = "grok"
objective = "écrire b dans src/b.txt"
depends_on = ["a"]
gate = ["test -f src/b.txt"]
)";

std::string open_worker(PrivateTmux& tmux, const std::string& agent, const fs::path& folder) {
  auto pane = tmux_open_worker_session_default("corvane-" + agent + "-worker", agent, (tmux.bin() / agent).string(),
                                               folder.string());
  // `ASSERT_` cannot be used in a function that returns a value, so the failure is noted and an
  // empty target is returned. The start later skips that target as blank.
  EXPECT_TRUE(pane) << pane.error();
  if (!pane) return "";
  // The text awaited shows that the client's screen is up. Without the wait, a plan could reach a
  // pane that is not ready.
  tmux.wait_for(pane->target, agent == "grok" ? "grok-4" : "? for shortcuts");
  return pane->target;
}

// The order of the members matters: `project` is made by `tmux` and `plan_file` lies in `state`,
// so those two must be built first, and they are also destroyed last.
struct PlanProject {
  PrivateTmux tmux;
  testing::TempDir state;
  fs::path project = tmux.make_folder("atelier");
  fs::path plan_file = state.path() / "plan.toml";
  std::string codex, grok;

  explicit PlanProject(const std::string& codex_script = "set busy_ms 300\nrun busy printf '42\\n' > src/value.txt\n",
                       std::string plan_text = kTwoTasks) {
    testing::write_gated_project(project);
    testing::write_text(plan_file, plan_text);
    // The scripts are written before the workers open, so each client double has its script from
    // the start.
    tmux.script("codex", codex_script);
    tmux.script("grok", "set busy_ms 300\nrun busy printf 'b\\n' > src/b.txt\n");
    codex = open_worker(tmux, "codex", project);
    grok = open_worker(tmux, "grok", project);
  }

  Json request() const {
    Json r = Json::object();
    // The blanks around the path check that the start trims it.
    r["planPath"] = " " + plan_file.string() + " ";
    r["project"] = project.string();
    // The three entries cover three forms: an object with a capital letter in the agent, a plain
    // pair, and an agent with a blank target. The last must be skipped, not refused.
    r["targets"] = Json::array({Json::object({{"agent", "Codex"}, {"target", codex}}), Json::array({"grok", grok}),
                                Json::object({{"agent", "kimi"}, {"target", "  "}})});
    r["maxTurns"] = 3;
    r["totalTimeoutSecs"] = 120;
    r["turnTimeoutSecs"] = 30;
    r["gateTimeoutSecs"] = 20;
    r["settleSecs"] = 1;
    return r;
  }
};

// This goes through the real program with its arguments, exit code and both output streams, where
// the tests below call the functions directly.
TEST(PlanStart, TwoTasksOnTwoWorkersThroughTheProgram) {
  PlanProject p;
  Command cli(testing::corvane_bin().string());
  cli.arg("invoke").arg("orchestrator_start").arg(json_compact(Json::object({{"request", p.request()}})));
  cli.set_env("CORVANE_HOME", p.state.path().string());
  // The 180 seconds exceed the plan's own total of 120, so a plan that hangs should end by its own
  // limit before the program is killed.
  auto run = run_command_with_timeout(std::move(cli), std::chrono::seconds(180));
  ASSERT_TRUE(run);
  ASSERT_EQ(run->exit_code, 0u) << run->stdout_bytes << run->stderr_bytes;
  const Json result = json_parse_strict(decode_output_trimmed(run->stdout_bytes)).value();
  const std::string run_id = result.at("runId").get<std::string>();
  EXPECT_TRUE(run_id.starts_with("m")) << run_id;
  EXPECT_EQ(result.at("success"), true) << result.dump();
  EXPECT_EQ(result.at("completedTasks"), 2);
  EXPECT_EQ(result.at("totalTasks"), 2);
  EXPECT_EQ(result.at("failedTask"), nullptr);
  // The path is relative to the home, so the temporary folder does not appear in it.
  EXPECT_EQ(result.at("stateFile"), "pilot/plans/" + run_id + ".state");
  // Both files are there because each worker wrote its own, and they are the only changes since
  // the project was committed.
  EXPECT_EQ(result.at("worktreeChanges"), Json::parse(R"(["src/b.txt","src/value.txt"])"));
  EXPECT_EQ(result.at("journeyId"), nullptr);
  EXPECT_EQ(result.at("journeyStatus"), nullptr);
  EXPECT_EQ(result.at("recoverable"), false);
  EXPECT_EQ(result.at("continuityStatus"), "not_applicable");
  // The run's cleanup removes the stop file even when no stop was asked.
  EXPECT_FALSE(fs::exists(p.state.path() / "pilot" / "plans" / (run_id + ".stop")));

  // The page events, one JSON line each on standard error.
  std::vector<Json> events;
  std::size_t from = 0;
  const std::string err = run->stderr_bytes;
  while (from < err.size()) {
    const auto end = err.find('\n', from);
    const std::string line = err.substr(from, end == std::string::npos ? std::string::npos : end - from);
    // A last line without a line break ends the loop, since `from` then moves to the end of the
    // text.
    from = end == std::string::npos ? err.size() : end + 1;
    auto j = json_parse_strict(line);
    // Standard error may carry other text, so lines that are not JSON, or that name another event,
    // are passed over.
    if (j && j->contains("event") && j->at("event") == "orchestrator:event") events.push_back(j->at("payload"));
  }
  // The exact number is left open, and the checks below hold to the first event, the last one and
  // the task events. Stopping here also keeps `front()` and `back()` off an empty vector.
  ASSERT_GE(events.size(), 4u) << err;
  EXPECT_EQ(events.front().at("kind"), "started");
  EXPECT_EQ(events.front().at("message"), "Plan démarré");
  EXPECT_EQ(events.front().at("totalTasks"), 2);
  EXPECT_EQ(events.back().at("kind"), "finished");
  EXPECT_EQ(events.back().at("message"), "Plan entièrement vert");
  EXPECT_EQ(events.back().at("completedTasks"), 2);
  std::vector<std::string> finished;
  for (const auto& e : events) {
    EXPECT_EQ(e.at("runId"), run_id);
    if (e.at("kind") == "task_started") {
      EXPECT_TRUE(e.at("message").get<std::string>().ends_with(" · tentative 1"));
    }
    if (e.at("kind") == "task_finished") {
      finished.push_back(e.at("taskId").get<std::string>() + ":" + e.at("completedTasks").dump());
    }
  }
  // b depends on a, so the order is fixed, and the count rises from 1 to 2 as the tasks finish.
  EXPECT_EQ(finished, (std::vector<std::string>{"a:1", "b:2"}));

  // A second process reads the history, so the row must come from the files and not from memory.
  auto history = testing::invoke_cli(p.state.path(), "orchestrator_history");
  const Json rows = json_parse_strict(history.answer).value();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].at("runId"), run_id);
  EXPECT_EQ(rows[0].at("completed"), true);
  EXPECT_EQ(rows[0].at("tasks")[1].at("selectedAgent"), "grok");
  EXPECT_EQ(rows[0].at("tasks")[1].at("status"), "succeeded");
}

TEST(PlanStart, AStopDuringTheRunIsAFailedResultNotAnError) {
  // The codex worker never writes: the first task runs until stopped.
  PlanProject p("set busy_ms 300\n");
  // The start runs inside this process, so the home has to be set before the thread is launched.
  testing::ScopedEnv env{"CORVANE_HOME", p.state.path().string()};
  ScopedEngineRecordsForTests records;
  auto request = plan_start_request_from_json(p.request()).value();
  // `orchestrator_start` returns only when the plan has ended, so it needs its own thread for the
  // test to act meanwhile. The lambda holds `request` by reference; changes are made to the copy
  // `again`.
  auto running = std::async(std::launch::async, [&] { return orchestrator_start(request); });
  // The new run's id is not known to the caller until the result comes back, so it is read from
  // the run status.
  const std::string run_id = testing::await_active_run_id(plan_run_status, 800);
  ASSERT_FALSE(run_id.empty());
  const fs::path stop = plan_stop_path(p.state.path(), run_id).value();

  // A second start of the running id is refused.
  auto again = request;
  again.resume_run_id = run_id;
  // This refusal comes from the slot guard, after the other checks. The refused call must not
  // clean up, or it would free the slot of the plan still running.
  auto refused = orchestrator_start(again);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "un plan est déjà actif : " + run_id);

  // The stop is asked through the run's status record and the outcome is then awaited: a stopped
  // plan still gives a value, with a reason and the task it stopped in.
  ASSERT_TRUE(plan_run_stop());
  auto result = running.get();
  ASSERT_TRUE(result) << result.error();
  EXPECT_FALSE(result->success);
  // The codex worker never writes the file, so a cannot pass its gate, and b, which depends on it,
  // does not get its turn.
  EXPECT_EQ(result->failed_task, "a");
  EXPECT_TRUE(result->reason);
  EXPECT_EQ(result->continuity_status, "not_applicable");
  EXPECT_FALSE(fs::exists(stop));
  EXPECT_EQ(plan_run_status()->at("active"), false);
}

TEST(PlanStart, AStartRefusedForTheRunningIdKeepsItsStopRequest) {
  testing::TempDir home;
  ScopedEngineRecordsForTests records;
  const fs::path stop = plan_stop_path(home.path(), "m1").value();
  ASSERT_TRUE(plan_run_start_guard("m1", stop));
  // The file stands for a stop request made after the run took its slot. The refused second start
  // must leave it there, or the running plan would miss the request.
  testing::write_text(stop, "");
  auto refused = plan_run_start_guard("m1", stop);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "un plan est déjà actif : m1");
  EXPECT_TRUE(fs::exists(stop));
  // Once the slot is free, a new start of that id drops the stale request.
  plan_run_slot_clear("m1");
  // The same call now succeeds and removes the file. A request left over from the earlier run
  // would otherwise stop the new one at once.
  ASSERT_TRUE(plan_run_start_guard("m1", stop));
  EXPECT_FALSE(fs::exists(stop));
}

TEST(PlanStart, RefusalsInOrderBeforeAnyReservation) {
  PlanProject p;
  testing::ScopedEnv env{"CORVANE_HOME", p.state.path().string()};
  ScopedEngineRecordsForTests records;
  const std::string only_write = std::string(kTwoTasks).replace(
      std::string(kTwoTasks).find("[\" WRITE_FILES \", \"execute_commands\"]"), 36, "[\"WRITE_FILES\"]");
  const fs::path only_write_file = p.state.path() / "write.toml";
  testing::write_text(only_write_file, only_write);
  const fs::path none_file = p.state.path() / "none.toml";
  testing::write_text(none_file, std::string(kTwoTasks).replace(
                                     std::string(kTwoTasks).find("[\" WRITE_FILES \", \"execute_commands\"]"), 36,
                                     "[]"));

  // `change` spoils one thing in a request that is otherwise valid, so the refusal can be traced
  // to that one change.
  struct Case {
    std::string name;
    std::function<void(Json&)> change;
    std::string error;  // a prefix
  };
  // The cases follow the checks of the start from the plan file down to the slot. The last one
  // names a reserved id that was never reserved, so it passes the other checks and fails only at
  // the slot.
  const std::vector<Case> cases = {
      {"missing file", [&](Json& r) { r["planPath"] = (p.state.path() / "absent.toml").string(); },
       "Work Plan illisible : "},
      {"only write_files",
       [&](Json& r) { r["planPath"] = only_write_file.string(); },
       "Work Plan refusé : approbation humaine obligatoire manquante (execute_commands)"},
      {"no approval", [&](Json& r) { r["planPath"] = none_file.string(); },
       "Work Plan refusé : approbation humaine obligatoire manquante (write_files, execute_commands)"},
      {"no project", [&](Json& r) { r["project"] = (p.state.path() / "nulle-part").string(); },
       "projet introuvable : aucun fichier ou dossier de ce type"},
      {"relative project", [&](Json& r) { r["project"] = "."; },
       "chemin absolu requis pour le projet : « . » est un chemin relatif (il doit commencer par /)"},
      {"both ids",
       [&](Json& r) {
         r["resumeRunId"] = "";
         r["reservedRunId"] = "";
       },
       "un plan ne peut pas être repris et pré-réservé simultanément"},
      {"one agent twice",
       [&](Json& r) { r["targets"] = Json::array({Json::array({"Codex", p.codex}), Json::array({"codex", p.grok})}); },
       "une session tmux ne peut représenter qu'un seul agent"},
      {"blank in the id", [&](Json& r) { r["resumeRunId"] = "m 1"; }, "identifiant de plan invalide"},
      {"policy changed", [&](Json& r) { r["expectedPolicySha256"] = ""; },
       "politique d'exécution modifiée depuis le GO ; reprise humaine requise"},
      {"turns", [&](Json& r) { r["maxTurns"] = 0; }, "default_max_turns doit être compris entre 1 et 20"},
      {"reservation", [&](Json& r) { r["reservedRunId"] = "b1"; }, "réservation de plan absente ou remplacée"},
  };
  for (const auto& c : cases) {
    Json r = p.request();
    c.change(r);
    auto request = plan_start_request_from_json(r);
    // These requests must read without fault, so that the refusal comes from the start and not
    // from the JSON reader.
    ASSERT_TRUE(request) << c.name << ": " << request.error();
    auto refused = orchestrator_start(*request);
    ASSERT_FALSE(refused) << c.name;
    EXPECT_TRUE(refused.error().starts_with(c.error)) << c.name << ": " << refused.error();
    // Checked after each case, since a slot left busy by one refusal would change the answer for
    // the next.
    EXPECT_EQ(plan_run_status()->at("active"), false) << c.name;
  }
  // The frame refuses what cannot be read.
  Json bad = p.request();
  // 4294967296 is one more than the largest u32, 4294967295; it must be refused, not wrapped to 0.
  bad["maxTurns"] = 4294967296;
  EXPECT_FALSE(plan_start_request_from_json(bad));
  bad = p.request();
  // The durations have no default in the request: a missing key is a fault that names the key.
  bad.erase("settleSecs");
  EXPECT_EQ(plan_start_request_from_json(bad).error(), "missing field `settleSecs`");
  EXPECT_NE(plan_start_request_from_json(Json(3)).error().find("struct PlanStartRequest"), std::string::npos);
}

TEST(PlanStart, ABuildKeepsItsSlotUntilItsOutcomeIsSettled) {
  PlanProject p;
  testing::ScopedEnv env{"CORVANE_HOME", p.state.path().string()};
  ScopedEngineRecordsForTests records;
  const fs::path stop = plan_stop_path(p.state.path(), "b7").value();
  // The reservation comes first because a start with a reserved id only checks that the slot is
  // held for it.
  ASSERT_TRUE(plan_run_build_reserve("b7", stop));
  // A stop asked since the reservation is kept: the build ends at once.
  testing::write_text(stop, "");
  // Written after the reservation on purpose: the start verifies the held slot without calling the
  // guard that drops stop files, so this request survives into the run.
  Json r = p.request();
  r["reservedRunId"] = "b7";
  auto result = orchestrator_start(plan_start_request_from_json(r).value(), PlanSlotRelease::ByCallerSettle);
  ASSERT_TRUE(result) << result.error();
  EXPECT_FALSE(result->success);
  // The run is over but `ByCallerSettle` left the slot with b7. The stop file is removed all the
  // same, since that part of the cleanup does not depend on the release mode.
  EXPECT_EQ(plan_run_status()->at("runId"), "b7");
  EXPECT_FALSE(fs::exists(stop));
  // Settling without journey records fails, and the slot is free all the same.
  EXPECT_FALSE(plan_build_outcome(p.state.path(), p.project, "consult-1", "b7", 2, *result));
  EXPECT_EQ(plan_run_status()->at("active"), false);
}

// Started in the folder that holds `projet/` and `plan.toml`, the program
// still reads neither from a relative text: the user's folder is not its own.
TEST(PlanStart, RelativePlanFileOrProjectRefusedThroughTheProgram) {
  // `home` holds the program's state and `work` is the folder it is started in. Keeping them apart
  // lets the end of the test check that the home received nothing.
  testing::TempDir home, work;
  fs::create_directories(work.path() / "projet");
  const fs::path plan = work.path() / "plan.toml";
  testing::write_text(plan, kTwoTasks);
  // The targets are empty because these starts are refused at the plan file or the project, before
  // any pane is looked at.
  auto start = [&](const std::string& plan_path, const std::string& project) {
    Json r = Json::object({{"planPath", plan_path}, {"project", project}, {"targets", Json::array()},
                           {"maxTurns", 3}, {"totalTimeoutSecs", 120}, {"turnTimeoutSecs", 30},
                           {"gateTimeoutSecs", 20}, {"settleSecs", 1}});
    return json_compact(Json::object({{"request", r}}));
  };
  const std::string absolute_project = (work.path() / "projet").string();
  struct Case {
    std::string command, args, answer;
  };
  // The files named do exist under the working folder, so the refusals are about the form of the
  // path. Paths given with blanks are trimmed before they are judged, and the message quotes them
  // trimmed.
  const std::vector<Case> cases = {
      {"orchestrator_preview", R"({"planPath":" plan.toml "})",
       "chemin absolu requis pour le fichier du plan : « plan.toml » est un chemin relatif (il doit commencer par /)"},
      {"orchestrator_preview", R"({"planPath":"./plan.toml"})",
       "chemin absolu requis pour le fichier du plan : « ./plan.toml » est un chemin relatif (il doit commencer par /)"},
      {"orchestrator_start", start("plan.toml", absolute_project),
       "chemin absolu requis pour le fichier du plan : « plan.toml » est un chemin relatif (il doit commencer par /)"},
      {"orchestrator_start", start(plan.string(), " projet "),
       "chemin absolu requis pour le projet : « projet » est un chemin relatif (il doit commencer par /)"},
  };
  for (const auto& c : cases) {
    auto answer = testing::invoke_cli(home.path(), c.command, c.args, work.path());
    // A refusal gives exit status 1, and the answer is the message as one JSON string.
    EXPECT_EQ(answer.status, 1u) << c.args;
    EXPECT_EQ(answer.answer, json_compact(Json(c.answer))) << c.args;
  }
  // Nothing was reserved or recorded; the same file named absolutely reads.
  EXPECT_FALSE(fs::exists(home.path() / "pilot"));
  // Same file and same working folder, now with an absolute path: the file itself was readable,
  // and only the relative form was refused.
  auto preview = testing::invoke_cli(home.path(), "orchestrator_preview",
                                     json_compact(Json::object({{"planPath", plan.string()}})), work.path());
  EXPECT_EQ(preview.status, 0u) << preview.answer;
  EXPECT_EQ(json_parse_strict(preview.answer).value().at("mission"), "Deux valeurs");
}

TEST(PlanPreviewAndHistory, ApprovalContractGateCountsAndTheTwelveNewest) {
  testing::TempDir home;
  const fs::path plan = home.path() / "plan.toml";
  // Lines added at the end of a TOML text belong to its last table, so routing and target go to
  // task b. Task a keeps neither and shows the defaults.
  testing::write_text(plan, std::string(kTwoTasks) + "routing = \"fixed\"\ntarget = \"w:0.0\"\n");
  auto preview = orchestrator_preview("  " + plan.string() + "\t");
  ASSERT_TRUE(preview) << preview.error();
  EXPECT_EQ(preview->at("requireHumanApproval"), Json::parse(R"([" WRITE_FILES ","execute_commands"])"));
  EXPECT_EQ(preview->at("approvalContractReady"), true);
  EXPECT_EQ(preview->at("digest").get<std::string>().substr(0, 8), "fnv1a64:");
  const Json& tasks = preview->at("tasks");
  // a has no gate of its own, so its count of 1 comes from the plan. The missing routing reads
  // "fixe" and the missing target null.
  EXPECT_EQ(tasks[0].dump(),
            R"({"id":"a","agent":"codex","fallbackAgents":[],"routing":"fixe","role":"implementation",)"
            R"("target":null,"gateCount":1})");
  // A routing given in the plan is passed on as written, so "fixed" is not turned into "fixe".
  EXPECT_EQ(tasks[1].at("routing"), "fixed");
  EXPECT_EQ(tasks[1].at("target"), "w:0.0");
  EXPECT_EQ(tasks[1].at("gateCount"), 1);
  auto missing = orchestrator_preview((home.path() / "absent.toml").string());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("Work Plan illisible : "));
  // The file can be read but has no mission, so the message is about an invalid plan and not an
  // unreadable one.
  testing::write_text(plan, "version = \"0.2\"\n");
  EXPECT_TRUE(orchestrator_preview(plan.string()).error().starts_with("Work Plan invalide : mission manquante"));

  // No plan has been saved in this home yet, and the answer is an empty array.
  EXPECT_EQ(orchestrator_history(home.path()), Json::array());
  // Fifteen states are saved with times from 1000 to 1014. Twelve rows are kept, newest first, so
  // the list runs from m14 down to m3, and m0 to m2 fall off.
  for (int i = 0; i < 15; ++i) {
    PlanState s;
    s.run_id = "m" + std::to_string(i);
    s.plan_digest = "fnv1a64:0000000000000000";
    s.project = "/p";
    s.project_digest = plan_project_digest("/p");
    s.updated_at = 1000 + i;
    s.tasks = {plan_task_status_new("a")};
    ASSERT_TRUE(plan_state_save(home.path(), s));
  }
  // A state file that cannot be read must neither break the list nor take one of the twelve rows.
  testing::write_text(home.path() / "pilot" / "plans" / "zz.state", "abîmé");
  const Json rows = orchestrator_history(home.path());
  ASSERT_EQ(rows.size(), 12u);
  EXPECT_EQ(rows[0].at("runId"), "m14");
  EXPECT_EQ(rows[11].at("runId"), "m3");
  // The state was saved with project `/p`, and the row shows `p`. A task that has not run yet has
  // empty texts and 0 attempts, not nulls.
  EXPECT_EQ(rows[0].dump(),
            R"({"runId":"m14","project":"p","completed":false,"updatedAt":1014,"tasks":[{"id":"a",)"
            R"("selectedAgent":"","status":"pending","reason":"","attempts":0,"executionProfileId":""}]})");
}

}  // namespace
}  // namespace corvane
