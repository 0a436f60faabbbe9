/*
 * Translates stop kinds to their stored names and back through one table.
 */
#include "pilot/events/pilot_event.hpp"
#include "platform/enum_names.hpp"

#include <array>

namespace corvane {
namespace {

// Entries follow the enumerator values, so index 5 is "firewall"; a reordering would change the
// meaning of stored names.
constexpr std::array<std::string_view, 10> kStopNames = {
    "already_green", "green",     "max_turns",   "total_timeout", "cancelled",
    "firewall",      "boundary",  "agent_error", "agent_timeout", "gate_error",
};

}  // namespace

std::string_view pilot_stop_kind_name(PilotStopKind kind) { return enum_name(kStopNames, kind); }

std::optional<PilotStopKind> pilot_stop_kind_from_name(std::string_view name) {
  return enum_from_name<PilotStopKind>(kStopNames, name);
}

}  // namespace corvane
