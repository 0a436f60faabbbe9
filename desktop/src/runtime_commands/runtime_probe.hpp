#pragma once
// Whether the working environment is usable, and which projects are ready
// for a build.
#include <cstdint>
#include <string>
#include <vector>

#include "platform/json.hpp"
#include "projects/project.hpp"

namespace corvane {

struct RuntimeStatus {
  std::string host;
  std::string transport;
  bool home_ready = false;
  bool workspace_ready = false;
  bool git_ready = false;
  bool tmux_installed = false;
  std::uint32_t tmux_sessions = 0;
  bool policy_ready = false;
  std::string policy_digest;
  std::string policy_mode;
  std::uint64_t policy_profiles = 0;
  bool healthy = false;
  std::string note;
};

// The host the program runs on, as the page shows it.
inline constexpr std::string_view kRuntimeHostLabel = "Linux natif";

// Every check runs whatever the earlier ones gave; never fails.
RuntimeStatus runtime_probe();
Json runtime_status_to_json(const RuntimeStatus& status);
// Non-empty lines of a session listing, after trimming.
std::uint32_t count_listed_sessions(std::string_view listing);

struct ProjectRow {
  ProjectProfile profile;
  bool git_ready = false;
};

ProjectRow git_in_project(const ProjectProfile& profile);
Json project_row_to_json(const ProjectRow& row);

// The build-ready projects: workbench first, then by lower-cased name.
Result<std::vector<ProjectRow>> project_list_rows(const std::filesystem::path& state_home);

}  // namespace corvane
