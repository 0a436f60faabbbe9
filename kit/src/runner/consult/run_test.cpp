#include "runner/consult/run.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "bus/bus.hpp"
#include "interactive_testing.hpp"
#include "official_cli/testing_doubles.hpp"
#include "ollama_double.hpp"
#include "platform/text.hpp"
#include "runner/consult/bus_wait.hpp"
#include "runner/consult/outcome.hpp"
#include "runner/consult/threads.hpp"
#include "runner/core/run_ids.hpp"
#include "testing.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using corvane::testing::OllamaDouble;
using corvane::testing::PrivateTmux;
using corvane::testing::ScopedEnv;
using corvane::testing::TempDir;
using corvane::testing::read_text;
using corvane::testing::write_text;

// A client double answering with a contribution and the end marker built
// from the prompt's nonce.
constexpr const char* kAnsweringClient =
    "set busy_ms 300\n"
    "set echo off\n"
    "run busy echo 'Contribution de fable sur le cœur.'; "
    "n=$(printf '%s' \"$CORVANE_DOUBLE_PROMPT\" | sed -n 's/.*suffixe FIN_\\([0-9]*\\)\\].*/\\1/p'); "
    "echo \"[CORVANE_REPONSE_FIN_$n]\"\n";

std::string text_of(const RunnerEvent& e) {
  return std::visit(
      [](const auto& k) -> std::string {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, RunnerEvent::Phase>) return "phase: " + k.text;
        if constexpr (std::is_same_v<K, RunnerEvent::AgentState>)
          return fmt::format("state: {} {} {}", k.agent, agent_run_state_name(k.state), k.detail);
        if constexpr (std::is_same_v<K, RunnerEvent::Response>) return "response: " + k.agent + " " + k.text;
        if constexpr (std::is_same_v<K, RunnerEvent::Final>) return "final: " + k.text;
      },
      e.kind);
}

// The run id of the mission waiting for `agent` on the bus.
std::string mission_run_id(const fs::path& home, std::string_view agent) {
  auto inbox = bus_list_inbox(home, agent);
  if (!inbox || inbox->empty()) return "";
  auto subject = bus_message_parse(read_text(inbox->front())).subject;
  return subject.starts_with("mission#") ? subject.substr(8) : "";
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    const auto nl = text.find('\n', start);
    out.push_back(text.substr(start, nl - start));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return out;
}

std::vector<std::string> files_in(const fs::path& dir) {
  std::vector<std::string> out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

class ConsultationRun : public ::testing::Test {
 protected:
  ConsultationRun() { bus_ = *home_open(home_.path()); }

  // Records every event; on the bus wait's phase, runs `on_wait` on a thread
  // of its own (joined by the fixture).
  RunnerCallback recorder() {
    return [this](RunnerEvent e) {
      events_.push_back(text_of(e));
      if (events_.back().starts_with("phase: attente de") && on_wait_) {
        answerer_ = std::thread(on_wait_);
      }
    };
  }
  ~ConsultationRun() override {
    if (answerer_.joinable()) answerer_.join();
  }
  void script_codex(const Json& script) const { write_text(calls_.path() / "codex.json", script.dump()); }
  fs::path run_dir(const ConsultationOutcome& o) const { return home_.path() / "runs" / o.run_id; }
  std::string budgets() const {
    const auto p = home_.path() / "budgets.tsv";
    return fs::exists(p) ? read_text(p) : "";
  }
  std::size_t index_of(std::string_view prefix) const {
    for (std::size_t i = 0; i < events_.size(); ++i)
      if (events_[i].starts_with(prefix)) return i;
    ADD_FAILURE() << "no event " << prefix;
    return events_.size();
  }

  TempDir home_;
  TempDir project_;
  TempDir calls_;
  TempDir tmp_;
  ScopedEnv state_{"CORVANE_HOME", home_.path().string()};
  ScopedEnv oneshot_{"ONESHOT_DOUBLE_DIR", calls_.path().string()};
  ScopedEnv tmpdir_{"TMPDIR", tmp_.path().string()};
  OllamaDouble ollama_;
  ScopedEnv host_{"OLLAMA_HOST", ollama_.host()};
  fs::path bus_;
  std::vector<std::string> events_;
  std::function<void()> on_wait_;
  std::thread answerer_;
};

TEST_F(ConsultationRun, FourTransportsOneTeam) {
  PrivateTmux tmux;
  tmux.script("claude", kAnsweringClient);
  const auto pane = tmux.start_client("s-fable", "claude", tmux.make_folder("proj"), {"--model", "opus"});
  tmux.tmux({"resize-window", "-t", pane, "-x", "300", "-y", "60"});
  tmux.wait_for(pane, "❯");
  script_codex({{"answer", "Contribution de codex : les tests."}});

  on_wait_ = [this] {
    const std::string id = mission_run_id(home_.path(), "grok");
    std::this_thread::sleep_for(300ms);
    (void)bus_send(bus_, "grok", "chef", "re#" + id, "Contribution de grok : la robustesse.");
  };
  ConsultationRequest request{"Écris un casse-briques en HTML", {"qwen", "codex", "fable", "grok"}, "", "", 20};
  ConsultationOptions options;
  options.project_dir = project_.path();
  options.target_bindings = {{"codex", "official-cli:codex"}, {"fable", pane}};
  auto got = runner_run_consultation(home_.path(), bus_, request, options, recorder());
  ASSERT_TRUE(got) << got.error();

  EXPECT_EQ(got->work_marker, "corvane.partitioned-work.v3");
  EXPECT_EQ(got->assignment_count, 4u);
  ASSERT_EQ(got->contributions.size(), 4u);
  EXPECT_EQ(got->final_text, "réponse de qwen2.5:latest");

  // Files of the run.
  const auto files = files_in(run_dir(*got));
  ASSERT_EQ(files.size(), 8u) << fmt::format("{}", fmt::join(files, " "));
  EXPECT_EQ(std::vector<std::string>(files.begin(), files.end() - 1),
            (std::vector<std::string>{"final.md", "journal.md", "journal.tsv", "reponse-codex.md", "reponse-fable.md",
                                      "reponse-grok.md", "reponse-qwen.md"}));
  EXPECT_EQ(files[7], "work-plan-" + got->plan_sha256.substr(0, 16) + ".json");
  EXPECT_NE(read_text(run_dir(*got) / files[7]).find("\"corvane.work-plan.v2\""), std::string::npos);
  EXPECT_EQ(read_text(run_dir(*got) / "reponse-grok.md"), "Contribution de grok : la robustesse.");
  const auto table = lines_of(read_text(run_dir(*got) / "journal.tsv"));
  ASSERT_EQ(table.size(), 2u);
  EXPECT_TRUE(table[1].starts_with("qwen+codex+fable+grok\t"));
  EXPECT_TRUE(table[1].ends_with("\tunknown"));

  // Events in the run's order.
  EXPECT_EQ(events_.front(), "phase: répartition en 4 lots distincts · plan " + got->plan_sha256.substr(0, 12) +
                                 " · fable → socle et contrats | grok → cœur fonctionnel | qwen → expérience et "
                                 "interfaces | codex → vérification indépendante");
  const std::size_t order[] = {
      index_of("state: qwen queued"), index_of("phase: qwen (qwen2.5:latest)…"), index_of("state: qwen injected"),
      index_of("state: codex queued"), index_of("phase: codex : consultation via CLI WSL"),
      index_of("state: codex injected"), index_of("state: fable queued"),
      index_of("phase: fable : mission injectée dans la session tmux"), index_of("state: fable injected"),
      index_of("response: grok ⏳ mission envoyée — en attente de la session « grok » (`corvane join grok`)"),
      index_of("phase: attente de 1 forfait(s) (max 20s)…"), index_of("response: grok Contribution de grok"),
      index_of("phase: synthèse (qwen2.5:latest)…"), index_of("final: réponse de qwen2.5:latest")};
  EXPECT_TRUE(std::is_sorted(std::begin(order), std::end(order)));
  EXPECT_EQ(events_.back(), "final: réponse de qwen2.5:latest");
  for (const char* agent : {"qwen", "codex", "fable"}) EXPECT_LT(index_of(fmt::format("state: {} settled", agent)), order[10]);
  // Cloud answers cost characters / 4; the local model nothing.
  std::map<std::string, std::string> texts;
  for (const auto& c : got->contributions) texts[c.agent] = c.text;
  const auto cost = [&](const std::string& agent) { return std::to_string(text_char_count(texts[agent]) / 4); };
  const std::string b = budgets();
  EXPECT_EQ(b.find("qwen"), std::string::npos) << b;
  for (const char* agent : {"codex", "fable", "grok"})
    EXPECT_NE(b.find(std::string(agent) + "\t?\t" + cost(agent)), std::string::npos) << agent << "\n" << b;

  // The local contributions carry the fixed team system prompt.
  ASSERT_EQ(kTeamContributionSystemPrompt.size(), 149u);
  EXPECT_NE(ollama_.requests().front().find("Tu participes à une équipe"), std::string::npos);
}


TEST_F(ConsultationRun, BusAnswersCountOnlyFromAgentsSentAMission) {
  script_codex({{"usage_limit", true}});
  on_wait_ = [this] {
    const std::string id = mission_run_id(home_.path(), "grok");
    std::this_thread::sleep_for(300ms);
    (void)bus_send(bus_, "kimi", "chef", "re#" + id, "kimi sans mission");
    (void)bus_send(bus_, "../x", "chef", "re#" + id, "hors catalogue");
    (void)bus_send(bus_, "grok", "chef", "autre sujet", "pas pour ce run");
    (void)bus_send(bus_, "grok", "chef", "re#" + id, std::string(kBusAnswerReadLimit, 'x'));  // read as empty
    (void)bus_send(bus_, "grok", "chef", "re#" + id, "première réponse de grok");
    (void)bus_send(bus_, "grok", "chef", "re#" + id, "seconde réponse de grok");
  };
  // codex fails (strict off); the wait still ends once grok has answered.
  ConsultationRequest request{"Une tâche", {"codex", "grok"}, "qwen", "", 300};
  ConsultationOptions options;
  options.project_dir = project_.path();
  options.target_bindings = {{"codex", "official-cli:codex"}};
  const auto started = std::chrono::steady_clock::now();
  auto got = runner_run_consultation(home_.path(), bus_, request, options, recorder());
  ASSERT_TRUE(got) << got.error();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 150s);  // long before the 300 s limit
  ASSERT_EQ(got->contributions.size(), 1u);
  EXPECT_EQ(got->contributions[0].agent, "grok");
  EXPECT_EQ(got->contributions[0].text, "première réponse de grok");
  EXPECT_EQ(got->work_marker, "corvane.unproven-work.v1");
  EXPECT_EQ(files_in(run_dir(*got)).size(), 5u) << fmt::format("{}", fmt::join(files_in(run_dir(*got)), " "));
  EXPECT_FALSE(fs::exists(home_.path() / "runs" / "x"));
  EXPECT_EQ(budgets(), "grok\t?\t" + std::to_string(text_char_count("première réponse de grok") / 4) + "\n");
  for (const auto& e : events_) {
    EXPECT_FALSE(e.starts_with("response: kimi") || e.starts_with("response: ../x") || e.find("pas pour ce run") != std::string::npos ||
                 e.find("seconde") != std::string::npos)
        << e;
  }
  EXPECT_EQ(index_of("state: codex failed") + 1, index_of("response: codex (session tmux indisponible : "));
  // Nothing was marked as read.
  EXPECT_EQ(bus_list_inbox(bus_, "chef")->size(), 6u);
}

TEST_F(ConsultationRun, StrictFailures) {
  // A failed thread fails the run only after the other threads ended.
  script_codex({{"usage_limit", true}});
  ollama_.script({{"routes", {{"POST /api/generate", {{"delay_ms", 1500}, {"json", {{"response", "lente"}, {"done", true}, {"prompt_eval_count", 1}, {"eval_count", 1}}}}}}}});
  ConsultationRequest request{"Une tâche", {"qwen", "codex"}, "", "", 30};
  ConsultationOptions options;
  options.project_dir = project_.path();
  options.target_bindings = {{"codex", "official-cli:codex"}};
  options.strict = true;
  auto failed = runner_run_consultation(home_.path(), bus_, request, options, recorder());
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("codex : ")) << failed.error();
  EXPECT_LT(index_of("state: codex failed"), index_of("state: qwen settled"));
  EXPECT_EQ(events_.back().substr(0, 19), "state: qwen settled");
  EXPECT_EQ(budgets(), "");

  // No transport: the GPU worker needs no target, yet has none.
  events_.clear();
  request.team = {"cuda"};
  auto lost = runner_run_consultation(home_.path(), bus_, request, options, recorder());
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error(), "cuda : transport de consultation indisponible");
  EXPECT_EQ(events_, (std::vector<std::string>{"state: cuda failed cuda : transport de consultation indisponible"}));
}

TEST_F(ConsultationRun, SetUpRefusalsWriteAndEmitNothing) {
  ConsultationOptions options;
  ConsultationRequest unknown{"t", {"qwen", "x"}, "", "", 30};
  EXPECT_EQ(runner_run_consultation(home_.path(), bus_, unknown, options, recorder()).error(), "agent inconnu : x");
  ConsultationRequest blank{"t", {"qwen"}, "", " \n ", 30};
  options.experimental_artefact = true;
  EXPECT_EQ(runner_run_consultation(home_.path(), bus_, blank, options, recorder()).error(),
            "un artefact expérimental exige des tests objectifs non vides");
  EXPECT_TRUE(events_.empty());
  EXPECT_FALSE(fs::exists(home_.path() / "runs"));
  EXPECT_TRUE(bus_list_inbox(bus_, "x")->empty());
  EXPECT_TRUE(ollama_.requests().empty());
}

TEST_F(ConsultationRun, OutcomeErrorsLeaveNoJournalAndChargeNothing) {
  const Json ok = {{"done", true}, {"prompt_eval_count", 1}, {"eval_count", 1}};
  const auto answer = [&](std::string text) {
    Json j = ok;
    j["response"] = std::move(text);
    return Json{{"json", j}};
  };
  struct Case {
    std::string name;
    Json synthesis;
    std::string error;
  };
  const Case cases[] = {
      {"synthesis refused", {{"status", 500}, {"json", {{"error", "panne"}}}}, "synthèse locale indisponible : "},
      {"blank synthesis", answer(" \n "), "la synthèse locale est vide"},
      {"only claims", answer("J'ai testé. Les tests passent!"),
       "la synthèse de consultation ne contenait que des revendications d'exécution"},
  };
  script_codex({{"answer", "Contribution de codex."}});
  ConsultationOptions options;
  options.project_dir = project_.path();
  options.target_bindings = {{"codex", "official-cli:codex"}};
  for (const auto& c : cases) {
    ollama_.script({{"routes", {{"POST /api/generate", c.synthesis}}}});
    events_.clear();
    ConsultationRequest request{"Une tâche " + c.name, {"codex"}, "", "", 30};
    auto got = runner_run_consultation(home_.path(), bus_, request, options, recorder());
    ASSERT_FALSE(got) << c.name;
    EXPECT_TRUE(got.error().starts_with(c.error)) << c.name << ": " << got.error();
    EXPECT_EQ(events_.back(), "phase: synthèse (qwen2.5:latest)…") << c.name;
  }
  for (const auto& run : fs::directory_iterator(home_.path() / "runs")) {
    const auto files = files_in(run.path());
    EXPECT_EQ(files.size(), 2u) << fmt::format("{}", fmt::join(files, " "));  // receipt and answer only
  }
  EXPECT_EQ(budgets(), "");

  // Some claims: the neutralising phase comes before Final, final.md holds the
  // neutralised text, and the judge sees it in the run folder.
  ollama_.script({{"routes", {{"POST /api/generate", answer("Il faut une grille. J'ai testé la grille.")}}}});
  events_.clear();
  std::optional<std::string> judged;
  const RunnerJudge judge = [&](const fs::path& dir, std::string_view text, const std::optional<std::string>& tests) {
    EXPECT_EQ(read_text(dir / "final.md"), text);
    EXPECT_EQ(tests, std::optional<std::string>(" assert(1) "));
    judged = std::string(text);
    return judge_compiled_verdict("js", true, JudgeTestCounts{1, 1}, "ok");
  };
  ConsultationRequest request{"Une tâche", {"codex"}, "", " assert(1) ", 30};
  auto got = runner_run_consultation_judged(home_.path(), bus_, request, options, recorder(), judge);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(index_of("phase: synthèse : revendications d'exécution neutralisées") + 1, index_of("final: "));
  EXPECT_EQ(judged, got->final_text);
  EXPECT_NE(got->final_text.find("Il faut une grille"), std::string::npos);
  EXPECT_EQ(got->work_marker, "corvane.solo-work.v3");
  EXPECT_TRUE(read_text(run_dir(*got) / "journal.tsv").ends_with("\ttrue\n"));
  EXPECT_EQ(budgets(), "codex\t?\t" + std::to_string(text_char_count("Contribution de codex.") / 4) + "\n");
}

TEST_F(ConsultationRun, NobodyAnswered) {
  ConsultationRequest request{"Une tâche", {"grok"}, "", "", 0};
  auto got = runner_run_consultation(home_.path(), bus_, request, ConsultationOptions{}, recorder());
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(events_, (std::vector<std::string>{
                         "response: grok ⏳ mission envoyée — en attente de la session « grok » (`corvane join grok`)",
                         "phase: attente de 1 forfait(s) (max 0s)…"}));
  EXPECT_EQ(got->final_text, "");
  EXPECT_EQ(got->work_marker, "corvane.unproven-work.v1");
  EXPECT_EQ(read_text(run_dir(*got) / "final.md"), "");
  EXPECT_EQ(read_text(run_dir(*got) / "journal.md"),
            "# Mission #" + got->run_id + "\ntâche : Une tâche\néquipe : grok\n\n\nplan : " + got->plan_sha256 +
                " · réponses : 0 · tokens mesurés localement ou estimés cloud : ~0 · délai moyen 0s\n");
  EXPECT_TRUE(read_text(run_dir(*got) / "journal.tsv").ends_with("\tunknown\n"));
  EXPECT_TRUE(ollama_.requests().empty());
  const auto mission = bus_message_parse(read_text(bus_list_inbox(bus_, "grok")->front()));
  EXPECT_EQ(mission.from, "chef");
  EXPECT_TRUE(mission.body.starts_with("[MISSION #" + got->run_id + " — ÉQUIPE : grok]\n\nTÂCHE :\n"));
  EXPECT_TRUE(mission.body.ends_with("Réponds au chef :\n  CORVANE_ME=grok corvane send chef \"re#" + got->run_id +
                                     "\" \"<ta contribution>\""));
}

TEST_F(ConsultationRun, ArenaRunAndThrowingCallback) {
  // phi is not installed on the double: its thread fails and the run goes on.
  ConsultationRequest request{"Une tâche", {"qwen", "phi"}, "", "", 30};
  auto arena = runner_run_consultation_arena(home_.path(), bus_, request, ConsultationOptions{});
  ASSERT_TRUE(arena) << arena.error();
  ASSERT_EQ(arena->contributions.size(), 1u);
  EXPECT_EQ(arena->work_marker, "corvane.unproven-work.v1");

  // The callback throws while qwen's thread runs: the thread is joined
  // (an unjoined thread would end the program) and the exception passes on.
  ollama_.script({{"routes", {{"POST /api/generate", {{"delay_ms", 800}}}}}});
  const RunnerCallback throwing = [&](RunnerEvent e) {
    if (text_of(e).starts_with("state: phi queued")) throw std::runtime_error("rappel en panne");
  };
  EXPECT_THROW((void)runner_run_consultation(home_.path(), bus_, request, ConsultationOptions{}, throwing),
               std::runtime_error);
}

TEST_F(ConsultationRun, LowBudgetFallsBackLocallyOrWarnsWhenStrict) {
  write_text(home_.path() / "budgets.tsv", "codex\t10000\t6000\n");
  script_codex({{"answer", "Contribution de codex."}});
  ConsultationRequest request{"Une tâche", {"codex"}, "", "", 30};
  ConsultationOptions options;
  options.project_dir = project_.path();
  options.target_bindings = {{"codex", "official-cli:codex"}};
  auto local = runner_run_consultation(home_.path(), bus_, request, options, recorder());
  ASSERT_TRUE(local) << local.error();
  EXPECT_EQ(index_of("state: qwen queued") + 1, index_of("phase: ⚠️ codex proche de la limite → repli local qwen"));
  ASSERT_EQ(local->contributions.size(), 1u);
  EXPECT_EQ(local->contributions[0].agent, "qwen");
  EXPECT_EQ(local->work_marker, "corvane.unproven-work.v1");  // the lot stays codex's
  EXPECT_NE(read_text(run_dir(*local) / "journal.md").find("- qwen · lot non résolu : "), std::string::npos);
  EXPECT_EQ(budgets(), "codex\t10000\t6000\n");

  events_.clear();
  options.strict = true;
  auto strict = runner_run_consultation(home_.path(), bus_, request, options, recorder());
  ASSERT_TRUE(strict) << strict.error();
  EXPECT_EQ(events_.front(), "phase: ⚠️ codex : quota déclaré faible ; sélection explicite conservée");
  EXPECT_EQ(strict->contributions[0].agent, "codex");
  EXPECT_EQ(strict->work_marker, "corvane.solo-work.v3");
}

TEST_F(ConsultationRun, OllamaThreadOutcomes) {
  OllamaContributionJob job{"qwen2.5:latest", "prompt", "m1-qwen", "lot 1/1 · tout", std::nullopt, 30, true};
  auto answer = runner_thread_ollama(job);
  ASSERT_TRUE(std::holds_alternative<runner::ContributionAnswer>(answer));
  const auto& a = std::get<runner::ContributionAnswer>(answer);
  EXPECT_EQ(a.tokens, 42u);
  EXPECT_EQ(a.label, "lot 1/1 · tout");
  EXPECT_EQ(a.source, runner::ContributionSource::OllamaCount);

  job.model = "phi4:14b";
  auto missing = std::get<runner::ContributionFailure>(runner_thread_ollama(job));
  EXPECT_EQ(missing.kind, AgentRunState::Failed);
  const fs::path marker = tmp_.path() / "cancel";
  write_text(marker, "cancel\n");
  job.cancel_marker = marker.string();
  EXPECT_EQ(std::get<runner::ContributionFailure>(runner_thread_ollama(job)).kind, AgentRunState::Cancelled);
}

TEST(ConsultationOutcomeRules, WorkMarkers) {
  const auto lot = [](std::string agent, std::string role, std::string scope) {
    WorkAssignment a;
    a.agent = std::move(agent);
    a.role = std::move(role);
    a.scope = std::move(scope);
    return a;
  };
  const std::vector<WorkAssignment> solo{lot("fable", "r", "s")};
  const std::vector<WorkAssignment> three{lot("a", "r1", "s1"), lot("b", "r2", "s2"), lot("c", "r3", "s3")};
  const std::vector<WorkAssignment> shared{lot("a", "r1", "s1"), lot("b", "r2", "s1"), lot("c", "r3", "s3")};
  const std::vector<Contribution> all{{"a", "x", 1}, {"b", "x", 2}, {"c", "x", 3}};
  const std::vector<Contribution> fable{{"fable", "x", 0}};
  const std::vector<Contribution> fable_other_case{{"Fable", "x", 0}};
  EXPECT_EQ(runner_work_marker(solo, fable), "corvane.solo-work.v3");
  EXPECT_EQ(runner_work_marker(solo, fable_other_case), "corvane.unproven-work.v1");
  EXPECT_EQ(runner_work_marker(solo, {}), "corvane.unproven-work.v1");
  EXPECT_EQ(runner_work_marker(three, all), "corvane.partitioned-work.v3");
  EXPECT_EQ(runner_work_marker(shared, all), "corvane.unproven-work.v1");
  EXPECT_EQ(runner_work_marker({}, all), "corvane.unproven-work.v1");
}

TEST(ConsultationOutcomeRules, JudgeSuccess) {
  JudgeVerdict nothing;
  EXPECT_EQ(runner_judge_success(nothing), "unknown");
  JudgeVerdict counted;
  counted.test_counts = JudgeTestCounts{0, 0};
  EXPECT_EQ(runner_judge_success(judge_grade_verdict(counted)), "false");
  EXPECT_EQ(runner_judge_success(judge_compiled_verdict("rust", true, JudgeTestCounts{2, 2}, "ok")), "true");
  EXPECT_EQ(runner_judge_success(judge_compiled_verdict("rust", true, JudgeTestCounts{1, 2}, "tests")), "false");
  JudgeVerdict ok_only;
  ok_only.grade = JudgeGrade::ok;
  EXPECT_EQ(runner_judge_success(ok_only), "unknown");
  ok_only.kind = "html";
  EXPECT_EQ(runner_judge_success(ok_only), "true");
}

TEST(ConsultationOutcomeRules, MeanDelayAndUnresolvedLots) {
  ConsultationRequest request{"t ", {"fable", "grok"}, "", "", 30};
  CollectedRun run;
  run.run_id = "m1";
  run.plan_sha256 = "ab";
  WorkAssignment a;
  a.agent = "fable";
  a.role = "socle";
  run.team["fable"] = a;
  run.contributions = {{"fable", "x", 1}, {"kimi", "y", 2}};
  run.tokens_total = 9;
  EXPECT_EQ(runner_journal_markdown(request, run, 1),
            "# Mission #m1\ntâche : t \néquipe : fable, grok\n\n- fable · socle : 1s\n- kimi · lot non résolu : 2s\n\n"
            "plan : ab · réponses : 2 · tokens mesurés localement ou estimés cloud : ~9 · délai moyen 1s\n");
  EXPECT_EQ(runner_journal_table(request, run, 1, "unknown"),
            "arrangement\ttask_key\tcloud_tk\tlocal_tk\tdelay_s\tjudge_success\nfable+grok\t" + runner_task_key("t ") +
                "\t0\t0\t1\tunknown\n");
  EXPECT_NE(runner_task_key("t "), runner_task_key("t"));
}

}  // namespace
}  // namespace corvane
