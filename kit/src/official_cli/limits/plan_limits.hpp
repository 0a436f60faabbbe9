#pragma once
// The fixed limits a plan run is held to before it starts: identifier,
// project folder, turns, durations, the Work Plan and its duration limit,
// the execution profiles and the execution policy.
#include "platform/error.hpp"
#include "workplan/workplan.hpp"

namespace corvane {

inline constexpr std::uint32_t kPlanMaxTurns = 20;

// The first refusal, in a fixed order; changes nothing.
Result<void> validate_plan_run_limits(const PlanRunConfig& config);

}  // namespace corvane
