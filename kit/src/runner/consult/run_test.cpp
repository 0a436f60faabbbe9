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
#include "runner/consult/outcome.hpp"
#include "runner/consult/threads.hpp"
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

}  // namespace
}  // namespace corvane
