#pragma once
// Preparing a delivery mission: the reproduced defect, the untouched copy
// profile and an eligible team of two cloud clients, then one pending
// Operator request and the mission file naming it. Nothing is started.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "operator/eligibility.hpp"
#include "platform/error.hpp"
#include "platform/json.hpp"

namespace corvane {

inline constexpr std::uint64_t kDeliveryMissionTtlSecs = 900;

// "corvane.delivery-mission-preflight.v1": what blocks each client of an
// ineligible team and what the human should do. Never fails.
Json delivery_mission_preflight(std::string_view delivery_id, const OperatorEligibilityReport& report,
                                std::string_view next, bool diagnostic_recorded);

// A "corvane.delivery-mission.v1" record once the request is filed, or the
// preflight report when the team is not eligible.
Result<Json> delivery_prepare_mission_request(const std::filesystem::path& home, std::string_view delivery_id,
                                              const std::vector<std::string>& agents);

}  // namespace corvane
