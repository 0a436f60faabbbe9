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

// The plan run of a build and of its resumption: 5 turns, one hour in all,
// 420 s a turn, 180 s a gate, 8 s to settle, under the policy approved at the
// GO. The caller names the run: `reserved_run_id` for a build,
// `resume_run_id` for a resumption.
PlanStartRequest build_plan_start_request(std::string plan_path, std::string project_local_path,
                                          std::vector<PlanTargetRequest> targets, std::string policy_sha256);

// The synthesis file a build writes into the project before its plan runs.
std::string build_spec_file_text(std::string_view mission, std::string_view spec);

// The body of `orch_build`: the settled outcome of the run, or the refusal.
Result<PlanRunResult> orch_build_run(const OrchBuildRequest& request);

}  // namespace corvane
