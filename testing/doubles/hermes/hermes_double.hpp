#pragma once
// Test harness for the hermes double: a private script folder, the double
// named by CORVANE_HERMES_BIN for the test's lifetime, and what it logged.
// Header-only; for test programs.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <string>
#include <vector>

#include "platform/json.hpp"
#include "testing.hpp"

namespace corvane::testing {

class HermesDouble {
 public:
  HermesDouble()
      : dir_env_("HERMES_DOUBLE_DIR", dir_.path().string()),
        bin_env_("CORVANE_HERMES_BIN", bin()) {}

  static std::string bin() { return CORVANE_HERMES_DOUBLE; }
  const std::filesystem::path& dir() const { return dir_.path(); }

  // The whole script (see README.md), replacing the previous one.
  void script(const Json& script) const { write_text(dir_ / "script.json", json_compact(script)); }

  // One record per started command, in order.
  std::vector<Json> calls() const {
    std::vector<Json> out;
    std::istringstream lines(read_text(dir_ / "calls.jsonl"));
    for (std::string line; std::getline(lines, line);) {
      if (!line.empty()) out.push_back(Json::parse(line));
    }
    return out;
  }
  // The raw lines the protocol agent received.
  std::string input() const { return read_text(dir_ / "input.log"); }
  // The same once the agent's input has reached its end (the agent was
  // stopped): also what arrived just before the agent was killed. Waits up
  // to 10 s, then clears the log for the next agent.
  std::string take_input_when_closed() const {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!std::filesystem::exists(dir_ / "input.closed") &&
           std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::string text = input();
    std::error_code ec;
    std::filesystem::remove(dir_ / "input.log", ec);
    std::filesystem::remove(dir_ / "input.closed", ec);
    return text;
  }

 private:
  TempDir dir_;
  ScopedEnv dir_env_;
  ScopedEnv bin_env_;
};

// True once no live process (zombies aside) remains in the process group;
// a killed process may take a moment to die, so this waits up to 5 s.
inline bool process_group_gone(long pgid) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    bool alive = false;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      std::ifstream in(entry.path() / "stat");
      std::string stat;
      if (!in || !std::getline(in, stat)) continue;
      const auto close = stat.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(stat.substr(close + 2));
      char state = 0;
      long ppid = 0, pgrp = 0;
      rest >> state >> ppid >> pgrp;
      if (pgrp == pgid && state != 'Z') alive = true;
    }
    if (!alive) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace corvane::testing
