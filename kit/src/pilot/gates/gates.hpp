#pragma once
// Gate runs: the validated gate commands of a run, one after the other under
// one time budget, stopping at the first that is not green. Each command runs
// as `sh -lc` in the gate folder with CORVANE_PILOT=1, in its own process
// group, its output captured in a private folder and read back bounded.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "pilot/gate/gate.hpp"
#include "platform/error.hpp"

namespace corvane {

// One gate check, or the combined record of a set that passed.
struct GateRun {
  std::string command;  // as given, untrimmed; " ; puis "-joined when combined
  std::string output;   // bounded diagnostic; empty when combined
  std::optional<std::int32_t> exit_code;
  bool passed = false;
  bool timed_out = false;

  friend bool operator==(const GateRun&, const GateRun&) = default;
};

GateRun clone_gate_run(const GateRun& run);

// A red or timed-out gate is a GateRun; an error text means the check could
// not be made at all.
Result<GateRun> pilot_run_gates(const GateSet& gates, std::chrono::nanoseconds budget,
                                const std::optional<std::filesystem::path>& cancel_marker);

// Removes both files, ignoring every error.
void remove_gate_output_files(const std::filesystem::path& stdout_path,
                              const std::filesystem::path& stderr_path);

// Control characters and escape sequences dropped, at most 4,000 characters
// kept (then "\n[diagnostic tronqué]"), shell plumbing and dangerous commands
// defused; "(aucun diagnostic textuel)" when nothing readable is left.
std::string pilot_bound_gate_diagnostic(std::string_view output);

inline constexpr std::size_t kGateOutputReadLimit = 8000;
inline constexpr std::size_t kGateDiagnosticChars = 4000;

// A delivery gate ("corvane-delivery <id>") is evaluated in process by the
// delivery workspace, which registers its evaluator here at start-up (the
// workspace builds on GateRun, so the pilot cannot call it directly).
using DeliveryGateRunner = std::function<Result<GateRun>(
    const std::filesystem::path& state_home, const std::string& delivery_id,
    const std::filesystem::path& work_dir, std::chrono::nanoseconds time_left,
    const std::optional<std::filesystem::path>& cancel_marker)>;
void pilot_set_delivery_gate_runner(DeliveryGateRunner runner);

}  // namespace corvane
