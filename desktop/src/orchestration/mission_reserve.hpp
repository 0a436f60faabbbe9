#pragma once
// A mission's reservation of the engine, journalled: its refusals each leave
// one component "mission" event, and a bound mission asks the Operator lane
// again while the mission record is held.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "operator_lane/operator_lane.hpp"
#include "platform/error.hpp"
#include "run_state/mission_state.hpp"

namespace corvane {

struct OrchMissionStart {
  std::filesystem::path home;
  std::string run_id;  // the mission's trace id, already checked
  std::string project_id;
  std::filesystem::path stop_path;
  std::size_t agents = 0;
  // The Operator request the mission serves: its id and fingerprint.
  std::optional<std::pair<std::string, std::string>> operator_request;
};

// Takes the engine for the mission (record with started_at, deadline and the
// request pair), a stale stop file removed once it is won. Answers the guard
// that frees it; a refusal answers its text and holds nothing.
Result<MissionReservation> orch_mission_reserve_run(const OrchMissionStart& start,
                                                    const LaneClock& clock = lane_system_clock());

}  // namespace corvane
