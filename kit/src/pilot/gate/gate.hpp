#pragma once
// The gate command filter: a gate runs inside the project's worktree, so each
// one must be a single plain command of a known build or test tool, with no
// shell plumbing, no inline code and no dangerous text.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "pilot/gate/gate_command.hpp"
#include "platform/error.hpp"

namespace corvane {

inline constexpr std::size_t kGateCommandMaxBytes = 500;

// The validated gates of one run: never empty, every command passed the
// filter, kept exactly as given (blanks included).
struct GateSet {
  std::filesystem::path work_dir;
  std::vector<std::string> commands;
};

// Judges the command trimmed of white space. A "corvane-delivery" command is
// judged by the delivery gate parser alone.
Result<void> pilot_validate_gate_command(std::string_view command);

// "aucun gate fourni" for an empty list, else the first command's refusal.
Result<GateSet> pilot_validate_gates(std::filesystem::path work_dir, std::vector<std::string> commands);

}  // namespace corvane
