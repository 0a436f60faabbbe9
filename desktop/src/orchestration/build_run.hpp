#pragma once
// A build from the sealed consultation: every check first, then the plan slot,
// the synthesis and plan files, the continuity record and the GO, in that
// order; a failure before the GO is consumed undoes what was written and
// gives the slot back, so the same GO can build again while it is valid.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "orchestration/build_go.hpp"
#include "orchestration/plan_outcome.hpp"
#include "orchestration/plan_start.hpp"
#include "platform/error.hpp"

namespace corvane {

inline constexpr std::size_t kBuildSpecMaxChars = 60'000;

// The plan run settings of a build and of its resumption.
struct BuildRunSettings {
  std::uint32_t max_turns = 5;
  std::uint64_t total_timeout_secs = 3600;
  std::uint64_t turn_timeout_secs = 420;
  std::uint64_t gate_timeout_secs = 180;
  std::uint64_t settle_secs = 8;
};
PlanStartRequest build_plan_start_request(std::string plan_path, std::string project_local_path,
                                          const std::vector<TeamBinding>& targets, std::string run_id,
                                          std::string policy_sha256, const BuildRunSettings& settings = {});

// The synthesis file a build writes into the project before its plan runs.
std::string build_spec_file_text(std::string_view mission, std::string_view spec);

// The body of `orch_build`: the settled outcome of the run, or the refusal.
Result<PlanRunResult> orch_build_run(const OrchBuildRequest& request);

}  // namespace corvane
