#pragma once
// The fingerprinted division of one consultation into work lots, sealed as a
// write-once receipt `work-plan-<16 hex>.json` in the run folder.
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "platform/json.hpp"
#include "runner/core/work_lots.hpp"

namespace corvane {

inline constexpr std::string_view kWorkPlanIdentity = "corvane.work-plan.v2";

struct WorkPlanBinding {
  std::string identity{kWorkPlanIdentity};
  std::string sha256;       // the plan digest
  std::string task_sha256;  // SHA-256 of the trimmed task
  // The lots in ordinal order; ordinal and total keep their low 32 bits, and
  // `solo` and `kind` are not part of the binding.
  std::vector<WorkAssignment> assignments;
  std::uint32_t assignment_count = 0;
  bool assignment_contracts_distinct = true;
};

WorkPlanBinding runner_build_work_plan_v2(std::string_view task, std::span<const std::string> team,
                                          bool experimental);
// SHA-256 over length-prefixed fields: the identity, the trimmed task, the
// mode, then eight fields per lot.
std::string runner_plan_digest(std::string_view task, bool experimental, std::span<const WorkAssignment> plan);

// "work-plan-<first 16 digits of the digest>.json".
std::string runner_plan_receipt_name(const WorkPlanBinding& binding);
// The binding as JSON, members in declared receipt order: what the receipt
// holds and what the page is shown before a consultation.
Json runner_work_plan_json(const WorkPlanBinding& binding);
// The receipt's exact bytes: members in declared order, two-blank
// indentation, no final line feed.
Result<std::string> runner_plan_receipt_bytes(const WorkPlanBinding& binding);
// Write-once: an identical receipt already there is success and stays
// untouched; a receipt of other bytes is never replaced.
Result<void> runner_write_plan_receipt(const std::filesystem::path& folder, const WorkPlanBinding& binding);
// Its second half, for a receipt not found a moment ago: a temporary file
// moved into place without replacing anything, then compared with whatever
// a faster writer sealed ("collision de reçu de plan avec un contenu
// différent" when the bytes differ).
Result<void> runner_seal_plan_receipt(const std::filesystem::path& folder, const WorkPlanBinding& binding,
                                      std::string_view bytes);

}  // namespace corvane
