#pragma once
// The page's view of a project's autonomy consent: whether a grant is stored
// and whether it allows autonomous runs now, under the current execution
// policy. Answered by the three autonomy commands.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "platform/json.hpp"

namespace corvane {

inline constexpr std::uint64_t kAutonomyEnableMinSecs = 900;
inline constexpr std::uint64_t kAutonomyEnableMaxSecs = 604'800;

struct AutonomyStatusView {
  bool configured = false;
  bool active = false;
  std::string project_id;
  std::uint64_t expires_at = 0;
  std::uint16_t transitions_used = 0;
  std::uint16_t max_transitions = 0;
  std::vector<std::string> allowed_agents;
  std::string policy_sha256;
  std::string detail;
};

// Only the policy can fail; a missing or damaged grant reads as none.
Result<AutonomyStatusView> autonomy_status_view(const std::filesystem::path& home, std::string_view project_id,
                                                std::uint64_t now);
Result<AutonomyStatusView> autonomy_status_view(const std::filesystem::path& home, std::string_view project_id);
Json autonomy_status_view_json(const AutonomyStatusView& view);

// The life asked for, held to 15 minutes .. 7 days.
std::uint64_t autonomy_clamp_duration(std::uint64_t secs);

// The bodies of the three commands; `project_id` as the page sent it.
Result<AutonomyStatusView> autonomy_status_command(const std::filesystem::path& home, std::string_view project_id);
Result<AutonomyStatusView> autonomy_enable_command(const std::filesystem::path& home, std::string_view project_id,
                                                   const std::vector<std::string>& allowed_agents,
                                                   std::uint64_t duration_secs);
Result<AutonomyStatusView> autonomy_disable_command(const std::filesystem::path& home, std::string_view project_id);

}  // namespace corvane
