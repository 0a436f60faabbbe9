#pragma once
// Small journals for the tests of the derived views: events written with
// times relative to a fixed "now".
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "diagnostics/journal.hpp"

namespace corvane::testing {

inline constexpr std::uint64_t kNow = 1'750'000'000;

struct Ev {
  std::string code;
  std::optional<std::string> run;
  std::int64_t at = 0;  // seconds relative to now
  std::string level = "info";
  std::optional<std::string> state;
  bool terminal = false;
  std::optional<std::int64_t> deadline;  // relative to now
  std::string component = "mission";
  std::optional<std::string> project;
  std::optional<std::string> task;
  std::optional<std::string> agent;
  bool retryable = false;
  std::string message = "m";
};

inline DiagnosticEvent make_event(const Ev& x, std::uint64_t now = kNow) {
  DiagnosticEvent e = diag_event_new(x.component, x.level, x.code, x.message);
  e.timestamp = static_cast<std::uint64_t>(static_cast<std::int64_t>(now) + x.at);
  if (x.run) e = diag_event_with_run_id(std::move(e), *x.run);
  e = diag_event_with_project_id(std::move(e), x.project);
  e = diag_event_with_task_id(std::move(e), x.task);
  e = diag_event_with_agent(std::move(e), x.agent);
  if (x.state) e = diag_event_with_state(std::move(e), *x.state);
  if (x.deadline) e.deadline_at = static_cast<std::uint64_t>(static_cast<std::int64_t>(now) + *x.deadline);
  e.terminal = x.terminal;
  e.retryable = x.retryable;
  return e;
}

// A window as the reader returns it: newest first. `events` are given
// oldest first.
inline std::vector<DiagnosticEvent> window_of(const std::vector<Ev>& events, std::uint64_t now = kNow) {
  std::vector<DiagnosticEvent> out;
  for (const Ev& x : events) out.push_back(make_event(x, now));
  std::reverse(out.begin(), out.end());
  return out;
}

}  // namespace corvane::testing
