#pragma once
// The execution radar: how the recent headless Operator executions are doing,
// with a headline, counters, one object per execution and the film of the
// tasks being worked on. Read-only and never fails: whatever it cannot read
// becomes a value of the document.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "operator_execution/build.hpp"
#include "operator_execution/handoff.hpp"
#include "operator_execution/record.hpp"
#include "platform/json.hpp"

namespace corvane {

inline constexpr std::string_view kOperatorRadarSchema = "corvane.desktop.operator-radar.v2";
inline constexpr std::uint32_t kOperatorRadarDefaultLimit = 8;
inline constexpr std::uint32_t kOperatorRadarMaxLimit = 30;

// Absent gives 8, 0 gives 1, above 30 gives 30.
std::uint32_t operator_radar_limit(std::optional<std::uint32_t> limit);

// What the radar says about one execution.
struct OperatorRadarView {
  Json execution;  // the execution object, keys in insertion order
  Json film;       // its radar film rows (array)
  bool terminal = false;
  bool paused = false;
  bool supervised = false;
};

OperatorRadarView operator_radar_view(const OperatorExecution& execution, std::uint64_t now,
                                      const ExecutionBuildProgress* progress, const ExecutionBuildSummary& summary,
                                      const OperatorBuildHandoffCheck& handoff);

// Loads the plan state of a build run; nothing when it cannot be had.
using OperatorRadarPlanLoader = std::function<std::optional<PlanState>(std::string_view build_run_id)>;

// The document, keys sorted at every level. `load_plan` defaults to the state
// home's plan states; `now` to the clock, read once.
Json operator_execution_radar(const std::filesystem::path& home, std::optional<std::uint32_t> limit,
                              const OperatorRadarPlanLoader& load_plan = {},
                              std::optional<std::uint64_t> now = std::nullopt);

}  // namespace corvane
