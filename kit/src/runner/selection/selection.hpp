#pragma once
// Who answers for each team agent (the agent itself, or a local model when
// its declared budget is nearly spent), the run options of a page
// consultation, the local synthesis model, and the check that the project
// is a local folder whose Git worktree can be watched.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "budget/budget.hpp"
#include "agent_catalog/catalog.hpp"
#include "pilot/worktree/worktree.hpp"
#include "platform/error.hpp"
#include "runner/core/consultation_options.hpp"

namespace corvane {

// Below this remainder a cloud agent gives its turn to a local model.
inline constexpr std::uint64_t kRunnerSelectionLimit = 5000;

// Total minus spent, floored at 0; none (unlimited) without a declared total.
std::optional<std::uint64_t> runner_budget_remainder(const BudgetEntry& row);
// The first row of that agent (exact bytes), if any.
const BudgetEntry* runner_budget_row(std::span<const BudgetEntry> rows, std::string_view agent);

std::optional<CatalogAgent> runner_pick_agent_by_budget(bool prefer_local, std::span<const CatalogAgent> candidates,
                                                        std::span<const BudgetEntry> rows, std::uint64_t limit);
// Strict runs keep the agent; otherwise a cloud agent competes with the first
// local model of the catalog.
CatalogAgent runner_select_agent(const CatalogAgent& entry, std::span<const BudgetEntry> rows,
                                 const ConsultationOptions& options);

// Options of a page consultation: strict, and every agent whose official
// client resolves now bound to it.
ConsultationOptions runner_collect_official_targets(const std::filesystem::path& project_dir,
                                                    std::span<const std::string> team,
                                                    std::map<std::string, std::string> bindings,
                                                    std::optional<std::filesystem::path> cancel_marker);

// True when some agent is absent from the catalog or is not a local model.
bool runner_team_requires_git(std::span<const std::string> team);

// None: no boundary (local models only, no Git); else the worktree baseline.
Result<std::optional<WorktreeBaseline>> runner_require_local_git_project(const std::filesystem::path& project_dir,
                                                                          std::span<const std::string> team);

std::string runner_synthesizer_model(const ConsultationRequest& request);
// Every distinct local model of the run, the synthesis model included, must
// be ready for a consultation.
Result<void> runner_preflight_local_models(const ConsultationRequest& request, std::string_view synthesis_model);

}  // namespace corvane
