#pragma once
// The consultation run tests' fixture: a state home with its bus, the
// Ollama double, the one-shot doubles on the login PATH, and an event
// recorder that can answer over the bus when the run starts waiting.
#include "runner/consult/run.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>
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

namespace corvane::consult_testing {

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

inline std::string text_of(const RunnerEvent& e) {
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
inline std::string mission_run_id(const fs::path& home, std::string_view agent) {
  auto inbox = bus_list_inbox(home, agent);
  if (!inbox || inbox->empty()) return "";
  auto subject = bus_message_parse(read_text(inbox->front())).subject;
  return subject.starts_with("mission#") ? subject.substr(8) : "";
}

inline std::vector<std::string> lines_of(const std::string& text) {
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

inline std::vector<std::string> files_in(const fs::path& dir) {
  std::vector<std::string> out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

class ConsultationRun : public ::testing::Test {
 protected:
  ConsultationRun() { bus_ = *home_open(home_.path()); }

  // Records every event and shows it to `on_event`; on the bus wait's
  // phase, runs `on_wait` on a thread of its own (joined by the fixture).
  RunnerCallback recorder() {
    return [this](RunnerEvent e) {
      events_.push_back(text_of(e));
      if (on_event_) on_event_(events_.back());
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
  std::function<void(const std::string&)> on_event_;
  std::function<void()> on_wait_;
  std::thread answerer_;
};

}  // namespace corvane::consult_testing
