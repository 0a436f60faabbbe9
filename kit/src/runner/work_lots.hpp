#pragma once
// One work lot of a consultation given to one agent. The lot planning itself
// belongs to the consultation runner; other layers read these records.
#include <cstdint>
#include <span>
#include <string>

#include "platform/json.hpp"

namespace corvane {

enum class LotKind : std::uint8_t {
  Standalone = 0,
  Foundation = 1,
  Core = 2,
  Experience = 3,
  Verification = 4,
  Resilience = 5,
  Safety = 6,
  Operability = 7,
  Specialist = 8,
};

struct WorkAssignment {
  std::string agent;        // verbatim from the agent team
  std::string role;         // the lot's title
  std::string scope;        // the lot's instruction (its exclusive perimeter)
  std::string deliverable;  // the expected output
  std::uint64_t ordinal = 1;
  std::uint64_t total = 1;
  bool solo = false;  // the single lot of a one-agent team: the whole mission
  LotKind kind = LotKind::Standalone;
};

// The assignments as the binding receipt and the `orch:work-plan` event write
// them: one object per lot with exactly "agent", "ordinal", "total", "role",
// "scope", "deliverable", in this order; ordinal and total keep their low 32
// bits, as the binding stores them.
Json work_assignments_json(std::span<const WorkAssignment> assignments);

// `assignmentContractsDistinct`: no two lots share a role and no two share a
// scope (exact bytes). True for an empty plan.
bool runner_contracts_distinct(std::span<const WorkAssignment> assignments);

}  // namespace corvane
