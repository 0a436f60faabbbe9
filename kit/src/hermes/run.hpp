#pragma once
// One short hermes command run to its end under a time limit, with bounded
// output, and the fixed classes of a failed command's standard error.
#include <array>
#include <chrono>
#include <span>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "hermes/failure.hpp"
#include "platform/process.hpp"

namespace corvane {

enum class HermesRunOutcome : std::uint8_t { exited, timed_out };

struct HermesRunOutput {
  std::string stdout_text;  // first 65,536 bytes, decoded lossily
  std::string stderr_text;  // first 8,192 bytes, decoded lossily
  HermesRunOutcome outcome = HermesRunOutcome::exited;
  std::uint32_t exit_code = 0;  // meaningful when exited
};

inline constexpr std::size_t kHermesOneShotStdoutLimit = 65536;
inline constexpr std::size_t kHermesOneShotStderrLimit = 8192;
inline constexpr std::chrono::seconds kHermesOneShotLimit{4};

// The hermes environment rule every command follows.
inline constexpr std::string_view kHermesYoloVar = "HERMES_YOLO_MODE";

// Standard input is the null device whatever the command says; both output
// streams are captured.
HermesResult<HermesRunOutput> hermes_run_once(const Command& command,
                                              std::chrono::nanoseconds limit);

HermesFailure hermes_failure_from_output(std::string_view stderr_text);

// One row of a failure classification: any of its patterns (empty ones
// unused) found in the ASCII-lower-cased text gives its failure.
struct HermesTextClass {
  std::array<std::string_view, 4> patterns;
  HermesState state;
  std::string_view message;
};
// The first matching row in order, else `fallback`. The text itself never
// enters the failure.
HermesFailure hermes_classify_text(std::string_view text, std::span<const HermesTextClass> rows,
                                   const HermesFailure& fallback);

// Ends the child's whole process group and reaps it; errors are ignored.
void hermes_kill_and_reap(Child& child);

// The shared body of the one-shot run and of the protocol probe: spawn, a
// reader thread per stream, poll until the end or the limit, then bounded
// joins (a grandchild still holding a pipe after the grace is killed with the
// group; one that escaped the group is left to its reader, whose stream then
// counts as empty). A program that is not found is "non détecté"; the other
// two failures carry the caller's messages.
struct HermesCollectPlan {
  std::chrono::nanoseconds limit{};
  std::chrono::milliseconds poll{50};
  bool limit_before_exit = true;  // the time test comes first in every pass
  std::string (*stdout_reader)(int fd) = nullptr;
  std::string (*stderr_reader)(int fd) = nullptr;
  std::string_view start_failed;      // the start or a reader thread failed
  std::string_view state_unreadable;  // the child's state could not be read
};
struct HermesCollected {
  HermesRunOutcome outcome = HermesRunOutcome::exited;
  std::uint32_t exit_code = 0;
  std::string stdout_bytes;
  std::string stderr_bytes;
};
HermesResult<HermesCollected> hermes_collect(const Command& command, const HermesCollectPlan& plan);

}  // namespace corvane
