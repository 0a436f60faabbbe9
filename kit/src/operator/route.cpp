/*
 * Works out which transport each agent of an eligibility report would use for a consultation, and
 * turns that plan into JSON through constexpr field tables. The plan binds the whole team at once,
 * so a single member that cannot be bound leaves it without entries. The list of usable agents
 * binds each one alone instead and drops just those that fail.
 */
#include "operator/route.hpp"

#include <algorithm>

#include "official_cli/core/target.hpp"
#include "operator/teams.hpp"
#include "platform/record.hpp"

namespace corvane {

OperatorConsultationRoutePlan operator_consultation_route_build(const OperatorEligibilityReport& report,
                                                                const OperatorAgentInventory& inventory) {
  OperatorConsultationRoutePlan plan{"unavailable", {}};
  auto bindings = operator_bind_agent_sessions(report.project_id, report.agents, kOperatorConsultOnly, inventory);
  if (!bindings) return plan;
  for (const auto& row : report.agent_rows) {
    std::string transport = "manual_sessions";
    if (row.kind == operator_kind_word(AgentKind::Local)) {
      transport = "local_models";
    } else {
      // Looked up by agent id, because the bindings are sorted and leave out local models, so
      // their positions do not match the rows.
      const auto bound = std::find_if(bindings->begin(), bindings->end(),
                                      [&](const OperatorSessionBinding& b) { return b.agent == row.id; });
      if (bound != bindings->end() && is_official_cli_target(bound->target)) transport = "official_cli";
    }
    plan.entries.push_back({row.id, std::move(transport), row.consultation_ready, false});
  }
  if (!plan.entries.empty()) {
    const auto& first = plan.entries.front().transport;
    const bool same = std::all_of(plan.entries.begin(), plan.entries.end(),
                                  [&](const OperatorConsultationRoute& e) { return e.transport == first; });
    // For example, one official_cli entry beside one local_models entry gives "mixed".
    plan.mode = same ? first : "mixed";
  }
  return plan;
}

std::vector<std::string> operator_agent_eligibility_rows(const OperatorEligibilityReport& report,
                                                         std::string_view intent,
                                                         const OperatorAgentInventory& inventory) {
  std::vector<std::string> usable;
  for (const auto& row : report.agent_rows) {
    const bool counts =
        intent == kOperatorConsultThenBuild ? row.write_ready && row.managed_worker : row.consultation_ready;
    // Bound as a team of one, so two agents that share a target can both be listed here and still
    // fail to bind together.
    if (counts && operator_bind_agent_sessions(report.project_id, {row.id}, intent, inventory)) {
      usable.push_back(row.id);
    }
  }
  return usable;
}

namespace {

constexpr RecordField kRouteFields[] = {
    CORVANE_RECORD_FIELDS(OperatorConsultationRoute, agent_id, transport, consultation_ready, write_authorized)};
constexpr RecordTable<OperatorConsultationRoute> kRoute{{.fields = kRouteFields, .name = "OperatorConsultationRoute"}};
// The entries member is written under the key "routes", each element through the kRoute table.
constexpr RecordField kRoutePlanFields[] = {
    CORVANE_RECORD_FIELDS(OperatorConsultationRoutePlan, mode),
    record_field<&OperatorConsultationRoutePlan::entries>("routes", kRoute)};
constexpr RecordTable<OperatorConsultationRoutePlan> kRoutePlan{
    {.fields = kRoutePlanFields, .name = "OperatorConsultationRoutePlan"}};

}  // namespace

Json operator_consultation_route_to_json(const OperatorConsultationRoutePlan& plan) {
  return record_to_json(kRoutePlan, plan);
}

}  // namespace corvane
