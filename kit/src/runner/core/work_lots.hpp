#pragma once
// One work lot of a consultation given to one agent. The lot planning itself
// belongs to the consultation runner; other layers read these records.
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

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

// The family of a task, which selects the instruction of the first three
// lot kinds.
enum class TaskDomain : std::uint8_t { Game = 0, Software = 1, General = 2 };

// "standalone", "foundation", ..., "specialist": the id the plan digest feeds.
std::string_view lot_kind_id(LotKind kind);

struct LotBrief {
  std::string title;
  std::string instruction;
  std::string deliverable;
};

// Substring tests on the task with its ASCII letters lowered: game words
// first, then software words, else general.
TaskDomain runner_task_domain(std::string_view task);

// One lot per agent of the team, in ordinal order; the same team and task
// always give the same plan. An empty team gives no lot.
std::vector<WorkAssignment> runner_plan_lots(std::string_view task, std::span<const std::string> team);
// The single lot of a one-agent team: the whole mission.
WorkAssignment runner_standalone_assignment(std::string_view agent);
LotBrief runner_lot_brief(TaskDomain domain, LotKind kind, std::uint64_t ordinal);
// 1 to 100: how well the agent's family suits the kind.
std::uint8_t runner_lot_affinity(LotKind kind, std::string_view agent);
// Each lot in turn takes the best-scoring agent left in the pool (the
// earlier one on a tie), which leaves the pool.
std::vector<WorkAssignment> runner_assign_lot_agents(std::span<const LotKind> kinds,
                                                     std::vector<std::string> pool, TaskDomain domain,
                                                     std::uint64_t total);
// "lot {ordinal}/{total} · {role}". Inline: the provider layer's prompts
// show it too.
inline std::string runner_lot_label(const WorkAssignment& assignment) {
  return "lot " + std::to_string(assignment.ordinal) + "/" + std::to_string(assignment.total) + " · " +
         assignment.role;
}

// Each assignment under its agent name; a later assignment of the same agent
// replaces the earlier one.
inline void runner_collect_team(std::span<const WorkAssignment> assignments,
                                std::map<std::string, WorkAssignment>& team) {
  for (const auto& a : assignments) team.insert_or_assign(a.agent, a);
}

// The assignments as the binding receipt and the `orch:work-plan` event write
// them: one object per lot with exactly "agent", "ordinal", "total", "role",
// "scope", "deliverable", in this order; ordinal and total keep their low 32
// bits, as the binding stores them.
Json work_assignments_json(std::span<const WorkAssignment> assignments);

// `assignmentContractsDistinct`: no two lots share a role and no two share a
// scope (exact bytes). True for an empty plan.
bool runner_contracts_distinct(std::span<const WorkAssignment> assignments);

}  // namespace corvane
