#pragma once
// One pilot run as its caller asks for it (the desktop pilot start, the plan
// orchestrator) and as it ends: the request with its limits, the checks that
// refuse it, and the outcome every run returns.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "control/control.hpp"
#include "pilot/events/pilot_event.hpp"
#include "pilot/gates/gates.hpp"
#include "platform/error.hpp"

namespace corvane {

inline constexpr std::uint32_t kPilotMaxTurns = 20;

// Read-only while the run lasts.
struct PilotRequest {
  std::string run_id;  // prompts, events, the stop file and the receipt
  std::filesystem::path project;  // a Git worktree when boundary_check is set
  ControlContract contract;
  WritePassport passport;
  // The run stops as "cancelled" as soon as something exists at this path.
  std::optional<std::filesystem::path> cancel_marker;
  std::chrono::nanoseconds total_timeout{0};  // counted from the first gate check
  std::chrono::nanoseconds turn_timeout{0};
  std::chrono::nanoseconds gate_timeout{0};
  std::chrono::nanoseconds settle_for{0};  // screen unchanged this long ends a turn
  std::chrono::nanoseconds poll_interval{0};
  std::uint32_t max_turns = 0;
  // The agent gets at least one turn even when the gates are green already.
  bool require_agent_run = false;
  // Baseline the worktree; any change outside the allowed paths stops the run.
  bool boundary_check = false;
};

struct PilotOutcome {
  std::string run_id;
  PilotStopReason reason;
  std::optional<GateRun> last_gate;  // the most recent completed gate check
  std::uint32_t turns = 0;
  std::uint32_t gate_runs = 0;
  // The agent's pane is known idle after a failed run, so a resume need not
  // stop it first.
  bool agent_quiesced = false;

  bool success() const { return reason.success(); }
};

// The stop reasons, ready made.
PilotStopReason pilot_stop(PilotStopKind kind);
PilotStopReason pilot_stop_with_text(PilotStopKind kind, std::string text);
PilotStopReason pilot_stop_with_items(PilotStopKind kind, std::vector<std::string> items);

// ASCII letters, digits, "-" and "_", at least one.
bool pilot_run_id_is_valid(std::string_view run_id);

// The checks in their fixed order; the first failure's French text. Reads
// the file system only to see whether the project folder exists.
Result<void> pilot_validate_request(const PilotRequest& request);

}  // namespace corvane
