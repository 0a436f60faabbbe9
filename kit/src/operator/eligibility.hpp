#pragma once
// The Operator eligibility report: may this team of agents work on this
// project with this intent right now? Computed from the project profile and
// one inventory snapshot; every problem becomes a blocking code.
#include <string>
#include <string_view>
#include <vector>

#include "agent_catalog/catalog.hpp"
#include "operator/inventory.hpp"
#include "platform/json.hpp"
#include "projects/project.hpp"

namespace corvane {

inline constexpr std::string_view kOperatorConsultOnly = "consult_only";
inline constexpr std::string_view kOperatorConsultThenBuild = "consult_then_build";
inline constexpr std::string_view kOperatorEligibilitySchema = "corvane.operator.eligibility.v1";
// The local model that writes the synthesis; its readiness is required.
inline constexpr std::string_view kOperatorLocalSynthesizer = "qwen";

struct OperatorAgentEligibility {
  std::string id;
  std::string kind;  // "subscription", "local" or "excluded"
  // The chosen target's state, or "ready", "not_ready",
  // "not_detected_for_project", "probe_unavailable".
  std::string state;
  bool consultation_ready = false;
  bool write_ready = false;
  bool managed_worker = false;
  bool project_bound = false;

  bool operator==(const OperatorAgentEligibility&) const = default;
};

struct OperatorEligibilityReport {
  std::string schema{kOperatorEligibilitySchema};
  std::string project_id;
  std::string intent;
  std::vector<std::string> agents;          // accepted members, team order
  std::vector<std::string> blocking_codes;  // unique, byte order
  std::vector<OperatorAgentEligibility> agent_rows;
  bool project_configured = false;
  bool profile_valid = false;
  bool git_ready = false;
  bool write_scope_ready = false;
  bool objective_gate_ready = false;
  bool local_synthesizer_ready = false;
  bool consult_ready = false;
  bool build_ready = false;
  bool write_mode_ready = false;
  bool eligible = false;
};

// The Operator word of a catalog kind.
std::string_view operator_kind_word(AgentKind kind);

// The rows that can carry a consultation of this cloud agent in this project:
// its own official client target when the inventory holds one, else its
// manual panes (never another agent's official target). Inventory order.
std::vector<const OperatorInventoryRow*> operator_consult_candidates(
    const std::vector<OperatorInventoryRow>& rows, std::string_view project_id, std::string_view agent_id);

// The agent's managed workers in the project that are ready to build.
std::vector<const OperatorInventoryRow*> operator_ready_managed_workers(
    const std::vector<OperatorInventoryRow>& rows, std::string_view project_id, std::string_view agent_id);

OperatorAgentEligibility operator_agent_eligibility(const OperatorAgentInventory& inventory,
                                                    std::string_view project_id, const CatalogAgent& agent,
                                                    std::string_view intent);

// Pure apart from looking for the project folder's `.git` entry. Never fails.
OperatorEligibilityReport operator_eligibility_report(const ProjectProfile& project,
                                                      const std::vector<std::string>& team,
                                                      std::string_view intent,
                                                      const OperatorAgentInventory& inventory);

// snake_case keys in field order.
Json operator_agent_eligibility_to_json(const OperatorAgentEligibility& row);
Json operator_eligibility_report_to_json(const OperatorEligibilityReport& report);

}  // namespace corvane
