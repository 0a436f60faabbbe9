/*
 * Decides which agent answers for a team member and which local model writes the synthesis, and
 * checks the project folder before a run. The selection builds a short candidate list and hands it
 * to the budget pick, which weighs declared budget rows and either keeps a cloud agent or falls
 * back to another candidate. The remaining functions are separate helpers over the agent catalog,
 * the official client resolver and the worktree baseline. No state is kept between calls, and the
 * checks report failure as a Result error with a French message.
 */
#include "runner/selection/selection.hpp"

#include <set>
#include <system_error>

#include "platform/saturating.hpp"
#include "provider/core/direct.hpp"

namespace corvane {
namespace fs = std::filesystem;

namespace {

bool is_cloud(const CatalogAgent& agent) { return agent.kind == AgentKind::Cloud; }

// The first candidate matching `keep`, else the first candidate.
std::optional<CatalogAgent> first_of(std::span<const CatalogAgent> candidates, bool (*keep)(const CatalogAgent&)) {
  for (const auto& c : candidates)
    if (keep(c)) return c;
  if (candidates.empty()) return std::nullopt;
  return candidates.front();
}

// Whatever is not Cloud counts as free here, while the Git check further down accepts only Local.
bool is_free(const CatalogAgent& agent) { return !is_cloud(agent); }

// None covers both an id absent from the catalog and an entry without a model; callers cannot tell
// the two apart.
std::optional<std::string> catalog_model(std::string_view id) {
  if (auto entry = agent_catalog_find(id); entry && entry->model) return *entry->model;
  return std::nullopt;
}

}  // namespace

std::optional<std::uint64_t> runner_budget_remainder(const BudgetEntry& row) {
  if (!row.total) return std::nullopt;
  // A plain unsigned subtraction would wrap on overspending: 10000 minus 12000 would look like a
  // nearly endless budget instead of 0.
  return saturating_sub_u64(*row.total, row.spent);
}

const BudgetEntry* runner_budget_row(std::span<const BudgetEntry> rows, std::string_view agent) {
  for (const auto& row : rows)
    if (row.agent == agent) return &row;
  return nullptr;
}

std::optional<CatalogAgent> runner_pick_agent_by_budget(bool prefer_local, std::span<const CatalogAgent> candidates,
                                                        std::span<const BudgetEntry> rows, std::uint64_t limit) {
  if (prefer_local) {
    for (const auto& c : candidates)
      if (is_free(c)) return c;
  }
  // With no rows at all there is nothing to compare, so the first cloud candidate stands.
  if (rows.empty()) return first_of(candidates, is_cloud);
  // Separates "no cloud candidate has a row" from "those with a row are all below the limit",
  // which end in opposite fallbacks.
  bool seen = false;
  const CatalogAgent* kept = nullptr;
  std::uint64_t kept_left = 0;
  for (const auto& c : candidates) {
    if (!is_cloud(c)) continue;
    const BudgetEntry* row = runner_budget_row(rows, c.id);
    // A cloud candidate without a row is passed over, so a later one with enough budget left can
    // win against it.
    if (!row) continue;
    seen = true;
    const auto remainder = runner_budget_remainder(*row);
    // An undeclared total ranks as the largest possible remainder, so it passes the limit and
    // loses only to an earlier equal.
    const std::uint64_t left = remainder.value_or(UINT64_MAX);
    // The limit itself still qualifies: with 5000, a remainder of 5000 stays in and 4999 is out.
    if (left < limit) continue;
    if (!kept || left > kept_left) {
      kept = &c;
      kept_left = left;
    }
  }
  if (kept) return *kept;
  if (seen) return first_of(candidates, is_free);
  return first_of(candidates, is_cloud);
}

CatalogAgent runner_select_agent(const CatalogAgent& entry, std::span<const BudgetEntry> rows,
                                 const ConsultationOptions& options) {
  if (options.strict) return entry;
  // The agent comes first because the pick falls back to the front of the list.
  std::vector<CatalogAgent> candidates{entry};
  if (is_cloud(entry)) {
    for (auto& other : agent_catalog()) {
      if (!is_cloud(other) && other.model) {
        candidates.push_back(std::move(other));
        break;
      }
    }
  }
  // The list holds at least the agent itself, so the pick has a value here.
  return runner_pick_agent_by_budget(false, candidates, rows, kRunnerSelectionLimit).value_or(entry);
}

ConsultationOptions runner_collect_official_targets(const fs::path& project_dir, std::span<const std::string> team,
                                                    std::map<std::string, std::string> bindings,
                                                    std::optional<fs::path> cancel_marker) {
  for (const auto& agent : team) {
    if (!official_cli_resolve_target(agent)) continue;
    const std::string bound = normalize_agent_id(agent);
    // Cutting the prefix gives the key, so "official-cli:fable" is bound under "fable". A binding
    // passed in for the same agent is replaced; those of agents outside the team stay.
    bindings.insert_or_assign(bound.substr(kOfficialCliTargetPrefix.size()), bound);
  }
  ConsultationOptions options;
  options.project_dir = project_dir;
  options.cancel_marker = std::move(cancel_marker);
  options.target_bindings = std::move(bindings);
  options.strict = true;
  return options;
}

bool runner_team_requires_git(std::span<const std::string> team) {
  for (const auto& agent : team) {
    auto entry = agent_catalog_find(agent);
    if (!entry || entry->kind != AgentKind::Local) return true;
  }
  return false;
}

Result<std::optional<WorktreeBaseline>> runner_require_local_git_project(const fs::path& project_dir,
                                                                          std::span<const std::string> team) {
  std::error_code ec;
  // The error_code overload turns an unreadable path into a refusal instead of an exception.
  if (!fs::is_directory(project_dir, ec)) return std::unexpected(std::string("projet de consultation inaccessible"));
  // A linked worktree has a `.git` file: anything that can be examined counts.
  const bool has_git = fs::symlink_status(project_dir / ".git", ec).type() != fs::file_type::not_found && !ec;
  if (!has_git) {
    if (runner_team_requires_git(team))
      return std::unexpected(std::string("consultation cloud : depot Git local verifiable requis"));
    return std::optional<WorktreeBaseline>{};
  }
  // Once `.git` is there, a failed baseline is an error even for a team of local models only.
  auto baseline = pilot_worktree_baseline(project_dir, {});
  if (!baseline) return std::unexpected(std::move(baseline.error()));
  return std::optional<WorktreeBaseline>(std::move(*baseline));
}

std::string runner_synthesizer_model(const ConsultationRequest& request) {
  // A synthesiser unknown to the catalog is taken as a model name and returned unchanged.
  if (!request.synthesizer.empty()) return catalog_model(request.synthesizer).value_or(request.synthesizer);
  if (!request.team.empty())
    if (auto model = catalog_model(request.team.front())) return *model;
  return "qwen2.5:latest";
}

Result<void> runner_preflight_local_models(const ConsultationRequest& request, std::string_view synthesis_model) {
  // The set checks a shared model once, and its sorted order decides which failure is reported
  // first.
  std::set<std::string> models{std::string(synthesis_model)};
  for (const auto& agent : request.team)
    if (auto model = catalog_model(agent)) models.insert(*model);
  for (const auto& model : models) {
    auto status = provider_ollama_direct_preflight(OllamaDirectProvider{model}, false);
    // Two distinct failures: the check could not be carried out, or it was and the model is not
    // ready.
    if (!status) return std::unexpected("préflight Ollama " + model + " : " + status.error().message);
    if (!status->consultation_ready) return std::unexpected("préflight Ollama " + model + " : " + status->detail);
  }
  return {};
}

}  // namespace corvane
