#pragma once
// Identity rows of the Work Plan bindings that consultations leave in their
// run folders: the run, the plan's two fingerprints and the assignments with
// their texts redacted and bounded. A file that fails any check gives no row
// and leaves no trace.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.hpp"
#include "runner/core/work_plan.hpp"

namespace corvane {

// A binding file larger than this is never read.
inline constexpr std::size_t kMcpWorkPlanMaxBytes = 65'536;
inline constexpr std::size_t kMcpWorkPlanMaxAssignments = 16;
inline constexpr std::size_t kMcpAssignmentRoleChars = 120;
inline constexpr std::size_t kMcpAssignmentScopeChars = 640;
inline constexpr std::size_t kMcpAssignmentDeliverableChars = 480;

// A binding file found in a run folder.
struct WorkPlanCandidate {
  std::string run_id;            // already reduced to identifier characters
  std::uint64_t modified_at = 0;  // whole Unix seconds; orders the candidates
  std::filesystem::path path;
};

// The row of one binding file, or nothing when the file is larger than
// kMcpWorkPlanMaxBytes, unreadable, not UTF-8, not strict JSON, not a
// "corvane.work-plan.v2" binding with two 64-digit fingerprints and 1 to 16
// assignments that all pass.
std::optional<Json> mcp_work_plan_identity(WorkPlanCandidate candidate);
// The rows of the valid elements of an `assignments` array, in order; the
// invalid ones (and everything when it is not an array) are left out.
std::vector<Json> mcp_assignment_rows(const Json& assignments);

}  // namespace corvane
