/*
 * Writes lot assignments as JSON for the receipt and the work-plan event, and checks that a plan
 * gives no role or scope twice.
 */
#include "runner/work_lots.hpp"

#include <string_view>
#include <unordered_set>

namespace corvane {

Json work_assignments_json(std::span<const WorkAssignment> assignments) {
  Json out = Json::array();
  for (const auto& a : assignments) {
    Json j = Json::object();
    j["agent"] = a.agent;
    j["ordinal"] = static_cast<std::uint32_t>(a.ordinal);
    j["total"] = static_cast<std::uint32_t>(a.total);
    j["role"] = a.role;
    j["scope"] = a.scope;
    j["deliverable"] = a.deliverable;
    out.push_back(std::move(j));
  }
  return out;
}

// The sets drop duplicates, so a repeated role or scope leaves fewer entries than lots: three lots
// with roles A, B, A give 2, not 3.
bool runner_contracts_distinct(std::span<const WorkAssignment> assignments) {
  std::unordered_set<std::string_view> roles;
  std::unordered_set<std::string_view> scopes;
  for (const auto& a : assignments) {
    roles.insert(a.role);
    scopes.insert(a.scope);
  }
  return roles.size() == assignments.size() && scopes.size() == assignments.size();
}

}  // namespace corvane
