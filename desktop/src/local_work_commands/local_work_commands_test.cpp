/*
 * Sends the local work commands in by name with JSON arguments, as the page does, then compares
 * what they leave behind: the answer, the page events, the journal, the two ledgers and the
 * requests the Ollama double received. The fixture points the state home, the temporary folder and
 * the Ollama address at its own temporaries. Its event sink records the run and can also act in
 * the middle of it, which is how the stop tests cancel at a chosen phase. Run slots outlive a
 * test, so one filled by hand is emptied before the test ends.
 */
#include "local_work_commands/local_work_commands.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <thread>

#include "credential_samples.hpp"
#include "lib/page_events.hpp"
#include "ollama_double.hpp"
#include "platform/json.hpp"
#include "platform/text.hpp"
#include "run_state/local_work.hpp"
#include "run_state/mission_state.hpp"
#include "run_state/plan_state.hpp"
#include "test_support/corvane_cli.hpp"
#include "test_support/invoke_calls.hpp"
#include "testing.hpp"
#include "usage_ledger/ledger.hpp"

namespace corvane {
namespace {
namespace fs = std::filesystem;
using testing::read_text;
using testing::write_text;

// phi4:14b is absent on purpose: phi falls back to mistral-nemo:12b, so phi and mistral share one
// tag in the workshop tests.
const Json kModels = {{{"name", "qwen2.5:latest"}, {"details", {{"parameter_size", "7.6B"}}}},
                      {{"name", "mistral-nemo:12b"}, {"details", {{"parameter_size", "12.2B"}}}}};

// A state home, the Ollama double, and every page event as "event payload".
struct LocalWork : ::testing::Test {
  // The folders and the server come before the environment overrides, whose initialisers read
  // their paths and address: members are built in declaration order and destroyed in reverse.
  testing::TempDir home;
  testing::TempDir tmp;
  testing::OllamaDouble server;
  testing::ScopedEnv home_env{"CORVANE_HOME", home.path().string()};
  testing::ScopedEnv tmp_env{"TMPDIR", tmp.path().string()};
  testing::ScopedEnv host{"OLLAMA_HOST", server.host()};
  // Held by the sink for each push. Tests read `events` without it, so they do so only once
  // `invoke` has returned.
  std::mutex mutex;
  std::vector<std::string> events;
  // Set before `invoke`; it runs on whichever thread emits the event.
  std::function<void(const std::string&)> on_event;
  // Room for one stop per test: assigning to a thread that is still joinable ends the process.
  std::thread helper;

  LocalWork() {
    set_page_event_sink([this](std::string_view e, const Json& p) {
      // A string payload stays unquoted, any other becomes compact JSON, hence "coop:phase
      // proposition — qwen" beside "coop:draft {...}".
      std::string line = std::string(e) + " " + (p.is_string() ? p.get<std::string>() : json_compact(p));
      {
        std::lock_guard lock(mutex);
        events.push_back(line);
      }
      // Called once the lock is released, so a callback that takes the mutex itself cannot
      // deadlock.
      if (on_event) on_event(line);
    });
  }
  ~LocalWork() override {
    // The sink holds `this` and has to go before the members do. The join comes while the home
    // folder still exists, and a thread destroyed unjoined would end the process.
    set_page_event_sink({});
    if (helper.joinable()) helper.join();
  }

  testing::Answer invoke(const std::string& command, Json args) {
    auto a = testing::deliver_and_await(command, std::move(args));
    // An empty answer becomes null, as parsing empty text would throw. A refusal arrives as a JSON
    // string, which the tests compare with plain text.
    return {a.ok, a.json.empty() ? Json() : Json::parse(a.json)};
  }
  // The journal's events as "code state" lines, and the run id of the start.
  std::vector<std::string> journal(std::string* run_id = nullptr) const {
    std::vector<std::string> out;
    const auto file = home.path() / "diagnostics" / "events.jsonl";
    // No journal file counts as no events, which is what the refusal test expects.
    if (!fs::exists(file)) return out;
    const std::string text = read_text(file);
    for (const auto line : text_lines(text)) {
      const auto e = Json::parse(line);
      out.push_back(e["code"].get<std::string>() + " " + e["state"].get<std::string>());
      // The suffix fits both `coop_started` and `arena_started`; with several runs in the journal,
      // the last start wins.
      if (run_id && e["code"].get<std::string>().ends_with("_started")) *run_id = e["run_id"].get<std::string>();
    }
    return out;
  }
  // Writes the run's stop file after `delay`, from another thread, as the
  // stop command would.
  void stop_later(const std::string& folder, std::chrono::milliseconds delay) {
    // Read now, on the calling thread: the start row must already be in the journal, or the file
    // would be named just ".stop" and match no run.
    std::string run_id;
    (void)journal(&run_id);
    const auto stop = home.path() / folder / (run_id + ".stop");
    // Captures copies, since the thread outlives this call and its locals.
    helper = std::thread([stop, delay] {
      std::this_thread::sleep_for(delay);
      fs::create_directories(stop.parent_path());
      write_text(stop, "stop\n");
    });
  }
};

TEST_F(LocalWork, RankingsOverTheLedger) {
  // The columns are agent, role, trials, wins. Rates come out in descending order; in the tie at
  // 50.0, qwen with 4 trials precedes kimi with 2, and mistral's zero trials give 0.0 instead of a
  // division by zero.
  write_text(home.path() / "ledger.tsv",
             "qwen\tcoder\t4\t2\nphi\tcoder\t2\t2\nmistral\tcoder\t0\t0\nkimi\treasoner\t2\t1\n");
  auto a = invoke("leaderboard", Json::object());
  ASSERT_TRUE(a.ok);
  EXPECT_EQ(json_compact(a.value),
            "[{\"agent\":\"phi\",\"role\":\"coder\",\"rate\":100.0,\"wins\":2,\"trials\":2},"
            "{\"agent\":\"qwen\",\"role\":\"coder\",\"rate\":50.0,\"wins\":2,\"trials\":4},"
            "{\"agent\":\"kimi\",\"role\":\"reasoner\",\"rate\":50.0,\"wins\":1,\"trials\":2},"
            "{\"agent\":\"mistral\",\"role\":\"coder\",\"rate\":0.0,\"wins\":0,\"trials\":0}]");

  // The expected figures are those of the coder row alone: 9 wins in 10 trials are 90%, with a 95%
  // Wilson lower bound of 59.6, shown as 60. Adding the reasoner row would make 10 of 11, about
  // 90.9 and 62.3.
  write_text(home.path() / "ledger.tsv", "qwen\treasoner\t1\t1\nqwen\tcoder\t10\t9\n");
  a = invoke("suggest_arrangement", Json::object());
  ASSERT_TRUE(a.ok);
  EXPECT_EQ(a.value["arrangement"], "qwen");
  EXPECT_EQ(a.value["basis"], "P(succès)≈90% (agrégé) · plancher Wilson 60% via l'agent le plus fiable");
  EXPECT_EQ(a.value["enough_data"], true);
  EXPECT_EQ(a.value.begin().key(), "arrangement");

  // A missing ledger reads as an empty one: no ranking rows, yet still a suggestion, qwen, marked
  // as lacking data.
  fs::remove(home.path() / "ledger.tsv");
  EXPECT_EQ(json_compact(invoke("leaderboard", Json::object()).value), "[]");
  EXPECT_EQ(json_compact(invoke("suggest_arrangement", Json::object()).value),
            "{\"arrangement\":\"qwen\",\"expected_pct\":0.0,\"floor_pct\":0.0,\"enough_data\":false,"
            "\"basis\":\"P(succès)≈0% (agrégé) · plancher Wilson 0% via l'agent le plus fiable\"}");
}

TEST_F(LocalWork, WorkshopRunsItsStagesInOrderAndRecordsOneUsageLine) {
  server.script({{"models", kModels}});
  auto a = invoke("run_task", {{"task", " Écris bonjour "}});
  ASSERT_TRUE(a.ok) << a.value;
  const std::string phi_note =
      "coop:phase phi : modèle prévu phi4:14b absent, remplacé par mistral-nemo:12b (installé, ~12B). "
      "Pour le modèle prévu : ollama pull phi4:14b";
  // Three proposals, two critiques and one synthesis make six model calls. qwen, the synthesizer,
  // proposes but does not critique, and the note on phi's replaced model comes before the first
  // phase.
  EXPECT_EQ(events, (std::vector<std::string>{
                        phi_note,
                        "coop:phase répartition des rôles",
                        "coop:dispatch [{\"agent\":\"qwen\",\"role\":\"synthétiseur\"},{\"agent\":\"phi\",\"role\":"
                        "\"proposeur + critique\"},{\"agent\":\"mistral\",\"role\":\"proposeur + critique\"}]",
                        "coop:phase proposition — qwen",
                        "coop:draft {\"agent\":\"qwen\",\"model\":\"qwen2.5:latest\",\"text\":\"réponse de qwen2.5:latest\"}",
                        "coop:phase proposition — phi",
                        "coop:draft {\"agent\":\"phi\",\"model\":\"mistral-nemo:12b\",\"text\":\"réponse de mistral-nemo:12b\"}",
                        "coop:phase proposition — mistral",
                        "coop:draft {\"agent\":\"mistral\",\"model\":\"mistral-nemo:12b\",\"text\":\"réponse de mistral-nemo:12b\"}",
                        "coop:phase concertation — phi",
                        "coop:critique {\"agent\":\"phi\",\"model\":\"mistral-nemo:12b\",\"text\":\"réponse de mistral-nemo:12b\"}",
                        "coop:phase concertation — mistral",
                        "coop:critique {\"agent\":\"mistral\",\"model\":\"mistral-nemo:12b\",\"text\":\"réponse de mistral-nemo:12b\"}",
                        "coop:phase synthèse — qwen",
                        "coop:final réponse de qwen2.5:latest",
                    }));
  std::vector<std::string> keys;
  for (auto it = a.value.begin(); it != a.value.end(); ++it) keys.push_back(it.key());
  // Keys keep their insertion order; sorted by name, "critiques" would come first.
  EXPECT_EQ(keys, (std::vector<std::string>{"task", "dispatch", "drafts", "critiques", "final_answer", "synthesizer"}));
  // The surrounding spaces survive: blank text is refused, but an accepted task is not trimmed in
  // the answer.
  EXPECT_EQ(a.value["task"], " Écris bonjour ");
  EXPECT_EQ(a.value["synthesizer"], "qwen");
  EXPECT_EQ(a.value["critiques"].size(), 2u);

  // The synthesis prompt holds every proposal and both reactions.
  const auto raw = server.requests();
  ASSERT_EQ(raw.size(), 7u);  // the model list and six generations
  EXPECT_NE(raw.back().find("PROPOSITION 3 (mistral)"), std::string::npos);
  EXPECT_NE(raw.back().find("CONCERTATION (remarques des modèles entre eux)"), std::string::npos);

  const auto stored = usage_read_tail(home.path(), 10);
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].surface, "cooperate");
  EXPECT_EQ(stored[0].project_id, "vudizuz-local");
  EXPECT_EQ(stored[0].turns_total, 6u);
  EXPECT_EQ(stored[0].token_kind, "measured");
  // One line sums the whole run: 72 prompt tokens over six turns, 12 each on average.
  EXPECT_EQ(stored[0].measured_prompt_tokens, 72u);
  EXPECT_EQ(stored[0].terminal_status, "succeeded");
  // Agents are in alphabetical order, each with the model that really answered, so phi shows
  // mistral-nemo. The colon of a tag becomes a hyphen.
  EXPECT_EQ(stored[0].arrangement, "mistral.mistral-nemo-12b+phi.mistral-nemo-12b+qwen.qwen2.5-latest");
  std::string run_id;
  EXPECT_EQ(journal(&run_id), (std::vector<std::string>{"coop_started running", "coop_finished succeeded"}));
  EXPECT_TRUE(run_id.starts_with("c"));
  EXPECT_EQ(stored[0].run_id, run_id);
  EXPECT_FALSE(fs::exists(home.path() / "cooperate" / (run_id + ".stop")));
  // The slot has to be empty again, or the next local work in this process would be refused.
  EXPECT_EQ(local_coop_run().with([](auto& run) { return run.has_value(); }, ""), false);
}

// Every model answers with credentials among its lines: drafts, critiques
// and the final keep the other lines, and no credential reaches an event,
// the next prompts, the answer or a file of the state home.
TEST_F(LocalWork, WorkshopCredentialsGoNowhere) {
  // Each sample gets a line of its own, because a line holding a credential is dropped whole; only
  // this first one should remain.
  std::string answer = "Dire bonjour.";
  for (auto prefix : {"hooks.slack.com/services/T04", R"(https:\/\/hooks)", "sk-proj-", "ghp_"})
    answer += fmt::format("\nÀ retirer : {}", testing::credential_sample(prefix));
  server.script({{"models", kModels}, {"generate_response", answer}});
  auto a = invoke("run_task", {{"task", "Écris bonjour"}});
  ASSERT_TRUE(a.ok) << a.value;
  EXPECT_EQ(a.value["drafts"][1]["text"], "Dire bonjour.");
  EXPECT_EQ(a.value["critiques"][0]["text"], "Dire bonjour.");
  EXPECT_EQ(a.value["final_answer"], "Dire bonjour.");

  // Every text to search is paired with where it came from, so that a failure names the place.
  std::vector<std::pair<std::string, std::string>> places{{"run_task", json_compact(a.value)}};
  for (const auto& e : events) places.emplace_back("event", e);
  const auto raw = server.requests();
  ASSERT_EQ(raw.size(), 7u);
  // The request body is raw JSON, so a line break shows as a backslash and an n. The kept line is
  // followed directly by its break, with nothing left of the dropped ones.
  EXPECT_NE(raw.back().find("PROPOSITION 3 (mistral) :\\nDire bonjour.\\n"), std::string::npos) << raw.back();
  for (const auto& r : raw) places.emplace_back("ollama", r);
  for (const auto& entry : fs::recursive_directory_iterator(home.path()))
    if (entry.is_regular_file()) places.emplace_back(entry.path().string(), read_text(entry.path()));
  for (const auto& [where, text] : places)
    for (const auto& sample : testing::kCredentialSamples)
      EXPECT_EQ(text.find(sample.secret()), std::string::npos) << where << " : " << sample.text;
}

TEST_F(LocalWork, WorkshopRefusalsWriteNothing) {
  auto a = invoke("run_task", {{"task", " \n\t "}});
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.value, "tâche vide");

  // Another local work, or a mission, holds the engine.
  ASSERT_TRUE(local_work_start_guard(local_arena_run(), "a1", home.path() / "arena/a1.stop", 0));
  a = invoke("run_task", {{"task", "t"}});
  EXPECT_EQ(a.value, "un travail local est déjà actif");
  local_run_slot_clear(local_arena_run(), "a2");  // not its run: kept
  EXPECT_EQ(invoke("run_arena", {{"task", "t"}, {"runs", 1}}).value, "un travail local est déjà actif");
  // Frees the slot, so that the next refusal can only come from the mission.
  local_run_slot_clear(local_arena_run(), "a1");
  ASSERT_TRUE(orch_mission_state().with([](auto& run) { run = OrchMissionRun{"m1", "", 0, 0}; }, ""));
  EXPECT_EQ(invoke("run_task", {{"task", "t"}}).value, "une mission Ruvezidoz est déjà active");
  ASSERT_TRUE(orch_mission_state().with([](auto& run) { run.reset(); }, ""));

  // All four refusals happen before the start row, the model list request and the usage line.
  EXPECT_TRUE(journal().empty());
  EXPECT_TRUE(server.requests().empty());
  EXPECT_TRUE(usage_read_tail(home.path(), 10).empty());
}

// Two local works on one state home, each its own `corvane invoke` process:
// the second starts once the first is visibly running, at least 0.5 s after
// it. A second workshop, or an arena, answers as in one process, and the
// double serves the first workshop's six generations only. A plan started
// in another process (this one) beside the workshop still goes through.
TEST_F(LocalWork, ALocalWorkInAnotherProcessRefusesTheNextOneOnTheHome) {
  const fs::path release = tmp.path() / "release";
  const Json answer = {{"response", "r"}, {"done", true}, {"prompt_eval_count", 1}, {"eval_count", 2}};
  // Counts generations only, since other requests such as the model list reach the double too.
  const auto generations = [&] {
    std::size_t n = 0;
    for (const auto& r : server.requests()) n += r.starts_with("POST /api/generate ");
    return n;
  };
  for (const auto& [second, args] : {std::pair<std::string, std::string>{"run_task", R"({"task":"t"})"},
                                     {"run_arena", R"({"task":"t","runs":1})"}}) {
    SCOPED_TRACE(second);
    // A release file left by the previous round would let the first generation through at once.
    fs::remove(release);
    // The first generation waits for the release: the first workshop runs until then.
    server.script({{"models", kModels},
                   {"epoch", second},
                   {"routes", {{"POST /api/generate", {{{"hold_until", release.string()}, {"json", answer}},
                                                       {{"json", answer}}}}}}});
    // Counted as a difference, so requests from the earlier round do not matter.
    const std::size_t before = generations();
    const auto started = std::chrono::steady_clock::now();
    auto first = testing::start_cli(home.path(), "run_task", R"({"task":"Écris bonjour"})");
    // Once a generation has arrived, the first workshop is past its checks and holds the home.
    ASSERT_TRUE(testing::wait_until([&] { return generations() > before; }, std::chrono::seconds(60)));
    std::this_thread::sleep_until(started + std::chrono::milliseconds(500));

    const auto refused = testing::invoke_cli(home.path(), second, args);
    EXPECT_NE(refused.status, 0u);
    EXPECT_EQ(refused.answer, Json("un travail local est déjà actif").dump());
    // Cleared at once, so that the next round can take the plan slot again.
    ASSERT_TRUE(plan_run_start_guard("m1", home.path() / "m1.stop"));
    plan_run_slot_clear("m1");

    // Released only after the refusal, which therefore cannot have met an already finished
    // workshop.
    write_text(release, "");
    const auto done = first.finish();
    EXPECT_EQ(done.status, 0u) << done.answer;
    EXPECT_EQ(generations() - before, 6u);
  }
}

TEST_F(LocalWork, WorkshopStopDuringTheSecondProposal) {
  // qwen answers at once; phi's answer would take ten seconds.
  const Json answer = {{"response", "r"}, {"done", true}, {"prompt_eval_count", 1}, {"eval_count", 2}};
  // Replies are used in order: the immediate one goes to qwen, the delayed one to phi.
  server.script({{"models", kModels},
                 {"routes", {{"POST /api/generate", {{{"json", answer}}, {{"delay_ms", 10000}, {"json", answer}}}}}}});
  on_event = [&](const std::string& e) {
    // The stop lands about 300 ms into phi's ten-second answer, so the run has to give up on a
    // call in progress.
    if (e == "coop:phase proposition — phi") stop_later("cooperate", std::chrono::milliseconds(300));
  };
  auto a = invoke("run_task", {{"task", "t"}});
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.value, "COOP-CANCELLED · L'Vudizuz a été annulé. · Tu peux relancer une nouvelle tâche locale.");
  EXPECT_EQ(events.back(), "coop:phase proposition — phi");
  std::string run_id;
  EXPECT_EQ(journal(&run_id), (std::vector<std::string>{"coop_started running", "coop_cancelled cancelled"}));
  EXPECT_FALSE(fs::exists(home.path() / "cooperate" / (run_id + ".stop")));
  // qwen's proposal was already generated, but a cancelled workshop records no usage.
  EXPECT_TRUE(usage_read_tail(home.path(), 10).empty());
}

TEST_F(LocalWork, WorkerErrorsBecomeCodedRows) {
  // Ollama unreachable: the failure row.
  server.script({{"routes", {{"GET /api/tags", {{"close", true}}}}}});
  auto a = invoke("run_task", {{"task", "t"}});
  EXPECT_EQ(a.value, "COOP-RUN · L'Vudizuz n'a pas abouti. · Vérifie Ollama puis relance.");
  // An error that says "annul" without a stop file: the cancel row, the
  // failure event.
  server.script({{"routes", {{"GET /api/tags", {{"json", {{"error", "requête ANNULÉE"}}}}}}}});
  // The slot is free again after a failed run. The error text is in capitals, so the match on
  // "annul" ignores case.
  a = invoke("run_task", {{"task", "t"}});
  EXPECT_EQ(a.value, "COOP-CANCELLED · L'Vudizuz a été annulé. · Tu peux relancer une nouvelle tâche locale.");
  EXPECT_EQ(journal(), (std::vector<std::string>{"coop_started running", "coop_failed failed",
                                                 "coop_started running", "coop_failed failed"}));
}

// Every answer is a Python block that runs: every judged run succeeds.
Json arena_script() {
  Json models = kModels;
  // With phi4:14b installed, phi needs no replacement here.
  models.push_back({{"name", "phi4:14b"}});
  return {{"models", models}, {"generate_response", "```python\nprint('ok')\n```"}};
}

TEST_F(LocalWork, ArenaRunsThreeRunsPerArrangementAndCountsThemInTheLedger) {
  server.script(arena_script());
  write_text(home.path() / "ledger.tsv", "kimi\treasoner\t2\t1\n");
  // One run is asked for and three are made per arrangement: the events and `n` below show the
  // floor of 3.
  auto a = invoke("run_arena", {{"task", "Affiche ok"}, {"runs", 1}});
  ASSERT_TRUE(a.ok) << a.value;
  std::vector<std::string> expected;
  for (std::string label : {"qwen", "qwen+phi", "qwen+phi+mistral"})
    for (int i = 1; i <= 3; ++i) expected.push_back(fmt::format("arena:phase {} · run {}/3", label, i));
  EXPECT_EQ(events, expected);
  ASSERT_EQ(a.value["rows"].size(), 3u);
  std::vector<std::string> keys;
  for (auto it = a.value["rows"][0].begin(); it != a.value["rows"][0].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"label", "rate", "ci_lo", "ci_hi", "tokens", "delay", "n", "successes"}));
  EXPECT_EQ(a.value["rows"][2]["label"], "qwen+phi+mistral");
  EXPECT_EQ(a.value["rows"][0]["n"], 3);
  const std::string reco = a.value["reco"];
  EXPECT_TRUE(a.value["report_md"].get<std::string>().ends_with(reco));
  // All three arrangements reach 100%, and the tie goes to qwen alone, the smallest.
  EXPECT_NE(reco.find("✅ **qwen** — 100% de réussite"), std::string::npos) << reco;
  // Each agent is credited for every arrangement it belongs to: qwen in three gets 9 trials, phi
  // in two gets 6, mistral in one gets 3. The existing kimi row stays untouched.
  EXPECT_EQ(read_text(home.path() / "ledger.tsv"),
            "kimi\treasoner\t2\t1\nqwen\tcoder\t9\t9\nphi\tcoder\t6\t6\nmistral\tcoder\t3\t3\n");
  EXPECT_EQ(journal(), (std::vector<std::string>{"arena_started running", "arena_finished succeeded"}));
}

TEST_F(LocalWork, ArenaStopDuringTheSecondArrangementLeavesTheLedgerAlone) {
  server.script(arena_script());
  write_text(home.path() / "ledger.tsv", "qwen\tcoder\t1\t0\n");
  on_event = [&](const std::string& e) {
    // By now qwen's three runs alone are complete and the second arrangement is starting.
    if (e == "arena:phase qwen+phi · run 1/3") stop_later("arena", std::chrono::milliseconds(0));
  };
  auto a = invoke("run_arena", {{"task", "t"}, {"runs", 0}});
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.value, "ARENA-CANCELLED · L'Dovir a été annulée. · Les runs restants n'ont pas été lancés.");
  // Counting qwen's three finished successes would have given 4 trials and 3 wins; the ledger is
  // left alone unless the whole arena completes.
  EXPECT_EQ(read_text(home.path() / "ledger.tsv"), "qwen\tcoder\t1\t0\n");
  EXPECT_EQ(journal(), (std::vector<std::string>{"arena_started running", "arena_cancelled cancelled"}));
}

}  // namespace
}  // namespace corvane
