// One engine at a time on a state home, whatever the process: builds, Work
// Plan runs and pilot runs started at the same instant on one codex worker
// pane, by two `corvane invoke` processes or by two requests to one
// `corvane serve`. The client double logs every input it gets, with the
// screen it showed then; each command's prompt names its command.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "interactive_testing.hpp"
#include "ollama_double.hpp"
#include "pilot/panes/worker.hpp"
#include "platform/clock.hpp"
#include "run_state/engine_records.hpp"
#include "test_support/corvane_cli.hpp"
#include "test_support/dead_leases.hpp"
#include "test_support/page_server.hpp"
#include "test_support/waiting_builds.hpp"
#include "testing.hpp"
#include "workplan/state.hpp"
#include "workplan/workplan.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using testing::RecoveryHome;
using CS = ContinuityStatus;

constexpr std::string_view kEngineBusy = "moteur occupé ; mission conservée";

// A plan of one codex task whose prompt carries `tag`.
std::string tagged_plan(const std::string& tag) {
  std::string plan = testing::codex_plan(1);
  const std::string objective = "mettre 42 dans src/value.txt";
  plan.replace(plan.find(objective), objective.size(), objective + " [" + tag + "]");
  return plan;
}

// One project with its gate, one codex worker pane in it, and the home's
// waiting builds, each with a plan of its own, stopped by the quota.
struct OnePane {
  RecoveryHome h;
  testing::PrivateTmux tmux;
  fs::path project = tmux.make_folder("atelier");
  std::string pane;

  // A turn lasts `busy_ms`: by default long enough for a second command to
  // meet it.
  explicit OnePane(const std::vector<std::string>& builds, int busy_ms = 1500) {
    testing::write_gated_project(project);
    h.save_project(project);
    for (const auto& run : builds) add_build(run);
    tmux.script("codex", "set busy_ms " + std::to_string(busy_ms) + "\nrun busy printf '42\\n' > src/value.txt\n");
    auto opened = tmux_open_worker_session_default("corvane-codex-worker", "codex", (tmux.bin() / "codex").string(),
                                                   project.string());
    EXPECT_TRUE(opened) << opened.error();
    if (!opened) return;
    pane = opened->target;
    tmux.wait_for(pane, "? for shortcuts");
  }

  void add_build(const std::string& run) {
    h.add({run, CS::WaitingResources, 0, 0, "quota_exhausted", testing::default_policy_sha(), 1});
    testing::write_text(h.home() / "generated-plans" / (run + ".toml"), tagged_plan(run));
    h.save_quota_stop(run, tagged_plan(run), project);
  }
  // The gate red again, so that the next command has a turn to run.
  void reset_value() const { testing::write_text(project / "src" / "value.txt", "0\n"); }

  Json pilot_request(const std::string& tag) const {
    return Json::object({{"request", Json::array({"codex", pane, project.string(), "Mets 42 dans src/value.txt [" + tag + "]",
                                                  Json::array({"src/value.txt"}), Json::array({"./gate.sh"}), 1, 120,
                                                  30, 20, 1})}});
  }
  Json plan_request(const std::string& tag) const {
    const fs::path plan = h.home() / (tag + ".toml");
    testing::write_text(plan, tagged_plan(tag));
    Json r = Json::object();
    r["planPath"] = plan.string();
    r["project"] = project.string();
    r["targets"] = Json::array({Json::object({{"agent", "codex"}, {"target", pane}})});
    r["maxTurns"] = 1;
    r["totalTimeoutSecs"] = 120;
    r["turnTimeoutSecs"] = 30;
    r["gateTimeoutSecs"] = 20;
    r["settleSecs"] = 1;
    return Json::object({{"request", r}});
  }
};

// What went wrong on the pane: an input (paste, submit, key, typed text)
// while a turn was running there, or inside one command's turn (from its
// first prompt until its end) an input that was not its own. `ends` holds,
// per command tag, the length of the log once that command had ended.
std::vector<std::string> pane_faults(const std::vector<Json>& log, const std::map<std::string, std::size_t>& ends) {
  auto owner = [&](const Json& e) -> std::string {
    const std::string text = e.value("text", "");
    for (const auto& [tag, end] : ends) {
      if (text.find("[" + tag + "]") != std::string::npos) return tag;
    }
    return "";
  };
  auto is_input = [](const Json& e) {
    const std::string event = e.value("event", "");
    return event == "paste" || event == "submit" || event == "key" || event == "ignored";
  };
  // "paste de r2 sur busy", "key escape sur busy": short enough to read.
  auto shown = [&](const Json& e) {
    const std::string event = e.value("event", "");
    const std::string what = event == "key" ? e.value("key", "") : "de " + owner(e);
    return event + " " + what + " sur " + e.value("screen", "");
  };
  std::vector<std::string> faults;
  for (const auto& e : log) {
    const std::string screen = e.value("screen", "");
    if (is_input(e) && (screen == "busy" || screen == "interrupted")) faults.push_back(shown(e) + ", un tour en cours");
  }
  for (const auto& [tag, end] : ends) {
    std::size_t first = log.size();
    for (std::size_t i = 0; i < log.size(); ++i) {
      if (is_input(log[i]) && owner(log[i]) == tag) {
        first = i;
        break;
      }
    }
    for (std::size_t i = first; i < std::min(end, log.size()); ++i) {
      if (is_input(log[i]) && owner(log[i]) != tag) faults.push_back(shown(log[i]) + ", dans le tour de " + tag);
    }
  }
  return faults;
}

std::size_t prompts_of(const std::vector<Json>& log, const std::string& tag) {
  std::size_t n = 0;
  for (const auto& e : log) {
    if (e.value("event", "") == "submit" && e.value("text", "").find("[" + tag + "]") != std::string::npos) ++n;
  }
  return n;
}

struct Started {
  std::string tag;
  std::string command;
  Json args;
};

// The commands started together, one `corvane invoke` process each; each
// answer with the log's length once its process had ended.
std::map<std::string, testing::CliAnswer> invoke_together(const OnePane& p, const std::vector<Started>& commands,
                                                          std::map<std::string, std::size_t>& ends) {
  std::vector<testing::RunningCli> running;
  for (const auto& c : commands) running.push_back(testing::start_cli(p.h.home(), c.command, json_compact(c.args)));
  std::map<std::string, testing::CliAnswer> answers;
  std::mutex m;
  {
    std::vector<std::jthread> waiters;
    for (std::size_t i = 0; i < commands.size(); ++i) {
      waiters.emplace_back([&, i] {
        auto answer = running[i].finish();
        const std::size_t length = p.tmux.log("codex").size();
        const std::lock_guard lock(m);
        answers[commands[i].tag] = std::move(answer);
        ends[commands[i].tag] = length;
      });
    }
  }
  return answers;
}

// A resume refused for the engine: kept waiting with that reason, no retry
// spent.
void expect_kept_waiting(const OnePane& p, const std::string& run) {
  const auto kept = p.h.continuity(run);
  EXPECT_EQ(kept.status, CS::WaitingResources) << run;
  EXPECT_EQ(kept.last_reason, "engine_busy") << run;
  EXPECT_EQ(kept.retry_count, 0u) << run;
  // Its journey as the waiting run left it (paused by a server's start-up).
  const std::string journey = p.h.journey(run).status;
  EXPECT_TRUE(journey == "building" || journey == "paused") << run << " " << journey;
}

bool build_succeeded(const OnePane& p, const std::string& run, const testing::CliAnswer& a) {
  if (a.status != 0) {
    EXPECT_EQ(a.answer, Json(kEngineBusy).dump()) << run;
    expect_kept_waiting(p, run);
    return false;
  }
  const Json result = json_parse_strict(a.answer).value();
  EXPECT_EQ(result.at("success"), true) << run << " " << a.answer;
  EXPECT_EQ(result.at("continuityStatus"), "succeeded") << run;
  EXPECT_EQ(p.h.continuity(run).status, CS::Succeeded) << run;
  return true;
}

// Processes A and B resume one waiting build each at the same instant: one
// pane, one turn at a time, the other build kept waiting for the engine.
TEST(EngineAcrossProcesses, SlowTwoResumesOnOnePaneNeverShareATurn) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    OnePane p({"r1", "r2"});
    std::map<std::string, std::size_t> ends;
    auto answers = invoke_together(p,
                                   {{"r1", "orch_build_resume", Json::object({{"runId", "r1"}})},
                                    {"r2", "orch_build_resume", Json::object({{"runId", "r2"}})}},
                                   ends);
    const auto log = p.tmux.log("codex");
    EXPECT_EQ(pane_faults(log, ends), std::vector<std::string>{});
    int succeeded = 0;
    for (const std::string run : {"r1", "r2"}) {
      if (build_succeeded(p, run, answers[run])) {
        ++succeeded;
        EXPECT_EQ(prompts_of(log, run), 1u) << run;
      } else {
        EXPECT_EQ(prompts_of(log, run), 0u) << run;
      }
    }
    EXPECT_GE(succeeded, 1);
    if (round < 2) continue;

    // A later build on the same pane.
    p.add_build("r3");
    p.reset_value();
    ends.clear();
    answers = invoke_together(p, {{"r3", "orch_build_resume", Json::object({{"runId", "r3"}})}}, ends);
    EXPECT_TRUE(build_succeeded(p, "r3", answers["r3"])) << answers["r3"].answer;
    EXPECT_EQ(prompts_of(p.tmux.log("codex"), "r3"), 1u);
  }
}

// A pilot run started beside a build resume, a Work Plan run and another
// pilot run, by two processes on one pane: each command succeeds or answers
// as it would in one process, and the pane takes one turn at a time.
TEST(EngineAcrossProcesses, SlowAPilotRunBesideEachEngine) {
  for (const std::string second : {"r1", "wp", "pB"}) {
    SCOPED_TRACE(second);
    OnePane p({"r1"});
    Started other{second, "orch_build_resume", Json::object({{"runId", "r1"}})};
    if (second == "wp") other = {second, "orchestrator_start", p.plan_request(second)};
    if (second == "pB") other = {second, "pilot_start", p.pilot_request(second)};
    std::map<std::string, std::size_t> ends;
    auto answers = invoke_together(p, {{"pA", "pilot_start", p.pilot_request("pA")}, other}, ends);
    const auto log = p.tmux.log("codex");
    EXPECT_EQ(pane_faults(log, ends), std::vector<std::string>{});

    int succeeded = 0;
    for (const auto& [tag, answer] : answers) {
      if (tag == "r1") {
        if (build_succeeded(p, tag, answer)) ++succeeded;
        continue;
      }
      if (answer.status == 0) {
        EXPECT_EQ(json_parse_strict(answer.answer).value().at("success"), true) << tag << " " << answer.answer;
        ++succeeded;
        continue;
      }
      EXPECT_EQ(prompts_of(log, tag), 0u) << tag;
      const std::string text = json_parse_strict(answer.answer).value().get<std::string>();
      // The one-process refusals, naming the engine that runs.
      const bool as_one_process = text.starts_with("une boucle est déjà active : p") ||
                                  text.starts_with("un plan est déjà actif : ");
      EXPECT_TRUE(as_one_process) << tag << " : " << text;
    }
    EXPECT_GE(succeeded, 1);

    // A later pilot turn on the pane.
    p.reset_value();
    ends.clear();
    answers = invoke_together(p, {{"pC", "pilot_start", p.pilot_request("pC")}}, ends);
    if (answers["pC"].status != 0) {
      ADD_FAILURE() << "pC : " << answers["pC"].answer;
      continue;
    }
    const Json later = json_parse_strict(answers["pC"].answer).value();
    EXPECT_EQ(later.at("success"), true) << later.dump();
    EXPECT_EQ(later.at("turns"), 1);
    EXPECT_EQ(prompts_of(p.tmux.log("codex"), "pC"), 1u);
  }
}

// A build resume killed in its turn on the pane leaves the engine lease and
// its note naming its process and run. The run marked by a tick, then
// cancelled: nothing under the engine folder names either any more.
TEST(EngineAcrossProcesses, SlowAResumeKilledInItsTurnLeavesNothingUnderTheEngineFolder) {
  OnePane p({"r1"}, 600'000);  // the turn outlasts the test
  auto resume = testing::start_cli(p.h.home(), "orch_build_resume", R"({"runId":"r1"})");
  ASSERT_TRUE(testing::wait_until([&] { return prompts_of(p.tmux.log("codex"), "r1") == 1; },
                                  testing::PrivateTmux::kPaneWaitLimit));
  const pid_t dead = resume.child.pid();
  resume.child.kill_group();
  EXPECT_NE(resume.finish().status, 0u);
  EXPECT_EQ(testing::engine_files_naming(p.h.home(), dead, "r1"),
            (std::vector<std::string>{".engine.lease/owner", "engine.json"}));
  EXPECT_EQ(p.h.continuity("r1").status, CS::Building);

  const auto tick = testing::invoke_cli(p.h.home(), "orch_recovery_tick");
  ASSERT_EQ(tick.status, 0u) << tick.answer;
  EXPECT_EQ(p.h.continuity("r1").status, CS::WaitingResources);
  EXPECT_EQ(p.h.continuity("r1").last_reason, "process_interrupted");
  EXPECT_EQ(testing::engine_files_naming(p.h.home(), dead, "r1"), std::vector<std::string>{});

  const auto cancel = testing::invoke_cli(p.h.home(), "orch_recovery_cancel", R"({"runId":"r1"})");
  ASSERT_EQ(cancel.status, 0u) << cancel.answer;
  EXPECT_EQ(p.h.continuity("r1").status, CS::Cancelled);
  EXPECT_EQ(testing::engine_files_naming(p.h.home(), dead, "r1"), std::vector<std::string>{});
}

// A pilot run, a Work Plan run, a build's resume and a workshop, each running
// in one `corvane invoke` process: another process on the home tells it in
// every status (kind, run id, start, the first process's pid) beside its own
// nothing, and its stops that look at that work's lease name it with that
// process instead of stopping anything; the first process's work then goes
// green. The build, which runs as a plan, is told as a build.
TEST(EngineAcrossProcesses, SlowWorkInAnotherProcessIsToldNotHiddenNorStopped) {
  testing::OllamaDouble ollama;
  testing::ScopedEnv host{"OLLAMA_HOST", ollama.host()};
  const Json answer = {{"response", "r"}, {"done", true}, {"prompt_eval_count", 1}, {"eval_count", 2}};
  const Json models = {{{"name", "qwen2.5:latest"}}, {{"name", "mistral-nemo:12b"}}};
  struct Row {
    std::string kind;
    std::string start;
    std::string words;       // as a stop names it
    std::string run_prefix;  // of the run id its process gives it
  };
  const std::vector<std::pair<std::string, std::string>> stops = {{"orch_stop", "aucune mission Ruvezidoz active"},
                                                                  {"pilot_stop", "aucune boucle active"},
                                                                  {"orchestrator_stop", "aucun plan actif"},
                                                                  {"coop_stop", "aucun travail local actif"},
                                                                  {"arena_stop", "aucun travail local actif"}};
  const std::vector<std::string> statuses = {"orch_status", "pilot_status", "orchestrator_status", "coop_status",
                                             "arena_status"};
  for (const auto& row : {Row{"pilot", "pilot_start", "une boucle Pilote", "p"},
                          Row{"plan", "orchestrator_start", "un Work Plan", "m"},
                          Row{"build", "orch_build_resume", "une construction", "r1"},
                          Row{"coop", "run_task", "un Vudizuz local", "c"}}) {
    SCOPED_TRACE(row.kind);
    // The build waits for resources as "r1", its prompt tagged so; the
    // others' prompts are tagged "A". A turn lasts until the test ends it.
    const bool build = row.kind == "build";
    const std::string tag = build ? "r1" : "A";
    OnePane p(build ? std::vector<std::string>{"r1"} : std::vector<std::string>{}, 600'000);
    const fs::path home = p.h.home();
    const testing::TempDir held;
    const fs::path release = held.path() / "release";
    ollama.script({{"models", models},
                   {"epoch", row.kind},
                   {"routes", {{"POST /api/generate", {{{"hold_until", release.string()}, {"json", answer}}, {{"json", answer}}}}}}});
    const bool local = row.kind == "coop";
    Json args = Json::object({{"task", "Écris bonjour"}});
    if (row.kind == "pilot") args = p.pilot_request(tag);
    if (row.kind == "plan") args = p.plan_request(tag);
    if (build) args = Json::object({{"runId", tag}});
    const std::uint64_t before = unix_now_secs();
    const std::size_t asked = ollama.requests().size();
    auto first = testing::start_cli(home, row.start, json_compact(args));
    const auto running = [&] {
      if (local) {
        const auto requests = ollama.requests();
        return std::any_of(requests.begin() + static_cast<std::ptrdiff_t>(std::min(asked, requests.size())),
                           requests.end(), [](const std::string& r) { return r.starts_with("POST /api/generate "); });
      }
      return prompts_of(p.tmux.log("codex"), tag) == 1;
    };
    ASSERT_TRUE(testing::wait_until(running, testing::PrivateTmux::kPaneWaitLimit));

    Json told;
    for (const auto& command : statuses) {
      const auto got = testing::invoke_cli(home, command);
      ASSERT_EQ(got.status, 0u) << command << " " << got.answer;
      const Json status = json_parse_strict(got.answer).value();
      EXPECT_EQ(status.at("active"), false) << command;
      EXPECT_EQ(status.at("runId"), nullptr) << command;
      EXPECT_EQ(std::prev(status.end()).key(), "elsewhere") << command;
      if (told.is_null()) told = status.at("elsewhere");
      EXPECT_EQ(status.at("elsewhere"), told) << command;
    }
    ASSERT_TRUE(told.is_array() && told.size() == 1) << told.dump();
    const Json work = told.at(0);
    EXPECT_EQ(work.at("kind"), row.kind);
    EXPECT_EQ(work.at("pid"), first.child.pid());
    const std::string run_id = work.at("runId").get<std::string>();
    EXPECT_TRUE(run_id.starts_with(row.run_prefix)) << run_id;
    EXPECT_GE(work.at("startedAt").get<std::uint64_t>(), before);
    EXPECT_LE(work.at("startedAt").get<std::uint64_t>(), unix_now_secs());

    const std::string named =
        fmt::format("{} {} en cours dans un autre processus (pid {})", row.words, run_id, first.child.pid());
    for (const auto& [command, old_text] : stops) {
      const bool looks = command.starts_with("coop") || command.starts_with("arena") ? local : !local;
      const auto got = testing::invoke_cli(home, command);
      EXPECT_NE(got.status, 0u) << command;
      EXPECT_EQ(got.answer, Json(looks ? named : old_text).dump()) << command;
    }
    // No stop file anywhere: the first process's run was never asked to stop.
    std::vector<std::string> stop_files;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(home, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      if (it->path().extension() == ".stop") stop_files.push_back(it->path().string());
    }
    EXPECT_EQ(stop_files, std::vector<std::string>{});

    if (local) {
      testing::write_text(release, "");
    } else {
      p.tmux.control("codex", "goto answer");
    }
    const auto done = first.finish();
    ASSERT_EQ(done.status, 0u) << done.answer;
    const Json result = json_parse_strict(done.answer).value();
    if (local) {
      EXPECT_TRUE(result.contains("final_answer")) << done.answer;
      EXPECT_NE(testing::read_text(home / "diagnostics" / "events.jsonl").find("\"run_id\":\"" + run_id + "\""),
                std::string::npos);
    } else {
      EXPECT_EQ(result.at("success"), true) << done.answer;
      EXPECT_EQ(result.at("runId"), run_id);
    }
    const auto after = testing::invoke_cli(home, "pilot_status");
    EXPECT_EQ(json_parse_strict(after.answer).value().at("elsewhere"), nullptr) << after.answer;
  }
}

// A pilot run killed in its turn leaves the engine lease and its note naming
// its process. A recovery tick, a server's start-up and a workshop's start
// (whose worker then fails, no model being reachable) each take both away.
TEST(EngineAcrossProcesses, SlowAKilledPilotRunsLeaseAndNoteGoAtTheTickTheStartUpAndAWorkshop) {
  const std::vector<std::pair<std::string, std::function<void(const fs::path&)>>> cleaners = {
      {"orch_recovery_tick",
       [](const fs::path& home) {
         const auto tick = testing::invoke_cli(home, "orch_recovery_tick");
         EXPECT_EQ(tick.status, 0u) << tick.answer;
       }},
      {"serve", [](const fs::path& home) { testing::serve_until_started(home); }},
      {"run_task",
       [](const fs::path& home) {
         const auto workshop =
             testing::invoke_cli(home, "run_task", R"({"task":"t"})", std::nullopt, {{"OLLAMA_HOST", "127.0.0.1:1"}});
         EXPECT_EQ(workshop.answer, Json("COOP-RUN · L'Vudizuz n'a pas abouti. · Vérifie Ollama puis relance.").dump());
       }},
  };
  for (const auto& [name, clean] : cleaners) {
    SCOPED_TRACE(name);
    OnePane p({}, 600'000);
    auto pilot = testing::start_cli(p.h.home(), "pilot_start", json_compact(p.pilot_request("K")));
    ASSERT_TRUE(testing::wait_until([&] { return prompts_of(p.tmux.log("codex"), "K") == 1; },
                                    testing::PrivateTmux::kPaneWaitLimit));
    const pid_t dead = pilot.child.pid();
    pilot.child.kill_group();
    EXPECT_NE(pilot.finish().status, 0u);
    EXPECT_EQ(testing::engine_files_naming(p.h.home(), dead, "-"),
              (std::vector<std::string>{".engine.lease/owner", "engine.json"}));
    clean(p.h.home());
    EXPECT_EQ(testing::engine_files_naming(p.h.home(), dead, "-"), std::vector<std::string>{});
    EXPECT_EQ(testing::entry_names(engine_lease_folder(p.h.home())), std::set<std::string>{});
  }
}

// One `corvane serve` asked for two engine starts at once: two resumes
// (twice), then a resume and a pilot run. One runs; the other answers that
// the engine is busy, its build kept waiting with no retry spent, not
// settled with the stale reason of its plan state.
TEST(EngineInOneProcess, SlowServeAnswersEngineBusyToTheStartThatLoses) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const bool pilot = round == 2;
    OnePane p({"r1", "r2"});
    testing::PageServer serve(testing::corvane_bin(), p.h.home());
    std::map<std::string, testing::Invoked> answers;
    {
      std::mutex m;
      std::vector<std::jthread> requests;
      std::vector<std::pair<std::string, std::pair<std::string, Json>>> sent = {
          {"r1", {"orch_build_resume", Json::object({{"runId", "r1"}})}},
          {"r2", {"orch_build_resume", Json::object({{"runId", "r2"}})}}};
      if (pilot) sent[1] = {"pA", {"pilot_start", p.pilot_request("pA")}};
      for (const auto& [tag, command] : sent) {
        requests.emplace_back([&, tag, command] {
          auto answer = serve.invoke(command.first, command.second);
          const std::lock_guard lock(m);
          answers[tag] = std::move(answer);
        });
      }
    }
    int ran = 0;
    for (const auto& [tag, answer] : answers) {
      if (answer.ok) {
        EXPECT_EQ(answer.value.at("success"), true) << tag << " " << answer.value.dump();
        if (tag != "pA") {
          EXPECT_EQ(p.h.continuity(tag).retry_count, 1u) << tag;
        }
        ++ran;
        continue;
      }
      if (tag == "pA") {
        EXPECT_EQ(answer.error(), "un plan est déjà actif : r1");
        continue;
      }
      EXPECT_EQ(answer.error(), kEngineBusy) << tag;
      expect_kept_waiting(p, tag);
    }
    EXPECT_EQ(ran, 1);
  }
}

}  // namespace
}  // namespace corvane
