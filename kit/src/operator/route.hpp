#pragma once
// How an Operator consultation would run, shown before the user authorises
// it: the transport of each member, and the agents usable on their own.
// Derived from one eligibility report and its inventory; nothing changes.
#include <string>
#include <string_view>
#include <vector>

#include "operator/eligibility.hpp"
#include "operator/inventory.hpp"
#include "platform/json.hpp"

namespace corvane {

struct OperatorConsultationRoute {
  std::string agent_id;
  std::string transport;  // "manual_sessions", "official_cli" or "local_models"
  bool consultation_ready = false;
  bool write_authorized = false;  // a consultation never writes

  bool operator==(const OperatorConsultationRoute&) const = default;
};

struct OperatorConsultationRoutePlan {
  // One transport when every entry shares it, "mixed", or "unavailable"
  // when there is no entry or the team cannot be bound.
  std::string mode;
  std::vector<OperatorConsultationRoute> entries;
};

// `report` built for "consult_only" from `inventory`.
OperatorConsultationRoutePlan operator_consultation_route_build(const OperatorEligibilityReport& report,
                                                                const OperatorAgentInventory& inventory);

// Ids, in the order of the report's rows, of the agents ready for the intent
// that can be bound on their own.
std::vector<std::string> operator_agent_eligibility_rows(const OperatorEligibilityReport& report,
                                                         std::string_view intent,
                                                         const OperatorAgentInventory& inventory);

// {"mode", "routes": [{"agent_id", "transport", "consultation_ready",
// "write_authorized"}]}.
Json operator_consultation_route_to_json(const OperatorConsultationRoutePlan& plan);

}  // namespace corvane
