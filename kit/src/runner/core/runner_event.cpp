/*
 * Maps agent run states to their names and checked bytes back to states.
 */
#include "runner/core/runner_event.hpp"

#include <array>

namespace corvane {
namespace {

// Indexed by the enum's value, so the order must follow AgentRunState.
constexpr std::array<std::string_view, 6> kStateNames = {
    "queued", "injected", "settled", "timeout", "cancelled", "failed",
};

}  // namespace

std::string_view agent_run_state_name(AgentRunState state) {
  return kStateNames[static_cast<std::size_t>(state)];
}

std::optional<AgentRunState> agent_run_state_from_byte(std::uint8_t value) {
  if (value >= kStateNames.size()) return std::nullopt;
  return static_cast<AgentRunState>(value);
}

}  // namespace corvane
