#pragma once
// Turning what a user asked for in the Pilote view into a PilotRequest: the
// desktop start of a pilot run builds its request here and only then takes
// its locks and runs the loop.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "pilot/run/request.hpp"

namespace corvane {

// The page's start request once the caller has trimmed it and made the
// project folder canonical. Durations in whole seconds.
struct PilotStartSettings {
  std::string agent;
  std::filesystem::path project;  // canonical folder
  std::string objective;
  std::vector<std::string> allowed_paths;
  std::vector<std::string> gate_commands;
  std::uint32_t max_turns = 0;
  std::uint64_t total_timeout_secs = 0;
  std::uint64_t turn_timeout_secs = 0;
  std::uint64_t gate_timeout_secs = 0;
  std::uint64_t settle_secs = 0;
};

inline constexpr std::string_view kPilotCriterionSeparator = " ; puis ";

// "p" and the process-wide strictly increasing nanosecond counter.
std::string pilot_new_run_id();

// The project folder's last component, or "project" when it has none.
std::string pilot_project_short_name(const std::filesystem::path& project);

// The request of a desktop pilot run: one agent in the contract and the
// passport (role "pilot", read and write, expiring after the budget and its
// margin), the gate commands joined as the criterion, polls every second, the
// stop file as cancel marker, the worktree boundary checked. Not validated.
PilotRequest pilot_build_request(const PilotStartSettings& settings, std::string run_id,
                                 std::optional<std::filesystem::path> stop_file,
                                 std::uint64_t now_secs);

}  // namespace corvane
