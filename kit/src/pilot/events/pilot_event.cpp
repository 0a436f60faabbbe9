#include "pilot/events/pilot_event.hpp"

#include <array>

namespace corvane {
namespace {

constexpr std::array<std::string_view, 10> kStopNames = {
    "already_green", "green",     "max_turns",   "total_timeout", "cancelled",
    "firewall",      "boundary",  "agent_error", "agent_timeout", "gate_error",
};

}  // namespace

std::string_view pilot_stop_kind_name(PilotStopKind kind) {
  return kStopNames[static_cast<std::size_t>(kind)];
}

std::optional<PilotStopKind> pilot_stop_kind_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kStopNames.size(); ++i) {
    if (kStopNames[i] == name) return static_cast<PilotStopKind>(i);
  }
  return std::nullopt;
}

}  // namespace corvane
