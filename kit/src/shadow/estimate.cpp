/*
 * Estimates tokens, delay and budget risk for a proposed group of agents from past runs. Rows are
 * chosen from the most specific to the least: same arrangement and task, same arrangement, the
 * whole table, and last the summary rows scaled by group size. The averages are then held against
 * what remains of the agents' budgets to pick a risk and a note. The batch function loads budgets
 * and history once, so its arrangements are all judged on the same data.
 */
#include "shadow/estimate.hpp"

#include <cmath>
#include <limits>
#include <set>

#include "agent_catalog/catalog.hpp"
#include "platform/saturating.hpp"
#include "runner/core/run_ids.hpp"

namespace corvane {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// The result is the key compared with the history rows, so order counts: "a+b" and "b+a" are
// different arrangements.
std::string join_plus(std::span<const std::string> ids) {
  std::string out;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i) out += '+';
    out += ids[i];
  }
  return out;
}

// Rows without the value are left out of both sum and count: 100, none and 200 average to 150.
// With no value at all the result is empty rather than 0, which keeps "unknown" apart from "free".
template <class Get>
std::optional<double> mean_of(const std::vector<const ShadowRunRow*>& rows, Get get) {
  double sum = 0;
  std::size_t n = 0;
  for (const auto* r : rows) {
    if (const auto& v = get(*r)) {
      sum += *v;
      ++n;
    }
  }
  if (n == 0) return std::nullopt;
  return sum / static_cast<double>(n);
}

std::optional<std::uint64_t> rounded(const std::optional<double>& v) {
  return v ? std::optional(shadow_round(*v)) : std::nullopt;
}

}  // namespace

// NaN and negatives give 0, and halves round up, so 0.5 gives 1. The upper bound is tested before
// the cast because converting a double outside the integer's range is undefined behaviour;
// infinity ends up at the maximum this way.
std::uint64_t shadow_round(double value) {
  if (std::isnan(value) || value < 0) return 0;
  const double r = std::round(value);
  // 2^64 is the first double beyond the range.
  if (r >= 18446744073709551616.0) return kMax;
  return static_cast<std::uint64_t>(r);
}

ShadowEstimate shadow_estimate_arrangement(std::span<const std::string> arrangement, const ShadowHistory& history,
                                           std::string_view task_key, std::span<const BudgetEntry> budgets) {
  const std::string key = join_plus(arrangement);
  std::size_t k = 0, c = 0, l = 0;
  for (const auto& id : arrangement) {
    const auto agent = agent_catalog_find(id);
    // An id missing from the catalog counts neither as cloud nor as local, but it is still part of
    // the key above.
    if (!agent) continue;
    ++k;
    if (agent->kind == AgentKind::Cloud)
      ++c;
    else
      ++l;
  }

  std::vector<const ShadowRunRow*> exact, same_arrangement;
  for (const auto& row : history.table) {
    if (row.arrangement != key) continue;
    same_arrangement.push_back(&row);
    if (row.task_key == task_key) exact.push_back(&row);
  }
  const auto& arrangement_rows = exact.empty() ? same_arrangement : exact;
  // This is a copy, so filling it with the whole table leaves the two narrower lists unchanged;
  // the note below still depends on them.
  std::vector<const ShadowRunRow*> selection = arrangement_rows;
  bool global_fallback = false;
  if (selection.empty()) {
    for (const auto& row : history.table) selection.push_back(&row);
    global_fallback = !selection.empty();
  }

  ShadowEstimate out;
  if (!selection.empty()) {
    out.cloud_tk = rounded(mean_of(selection, [](const ShadowRunRow& r) { return r.cloud_tk; }));
    out.local_tk = rounded(mean_of(selection, [](const ShadowRunRow& r) { return r.local_tk; }));
    out.delay_s_est = mean_of(selection, [](const ShadowRunRow& r) { return r.delay_s; });
  } else {
    std::vector<const ShadowRunRow*> summary;
    for (const auto& row : history.summary) summary.push_back(&row);
    const auto tokens = mean_of(summary, [](const ShadowRunRow& r) { return r.tokens; });
    const auto delay = mean_of(summary, [](const ShadowRunRow& r) { return r.delay_s; });
    // Tokens are shared out by head: with two cloud agents, one local agent and a mean of 900,
    // cloud gets 600 and local 300. The delay is multiplied instead, so a mean of 10 s becomes 30
    // s. The value 1 for no known agent avoids a division by zero.
    const double members = k == 0 ? 1.0 : static_cast<double>(k);
    if (tokens) {
      out.cloud_tk = shadow_round(static_cast<double>(c) * *tokens / members);
      out.local_tk = shadow_round(static_cast<double>(l) * *tokens / members);
    }
    if (delay) out.delay_s_est = *delay * members;
  }

  // An agent named twice in the arrangement still has one budget: its
  // remainder is counted once.
  std::uint64_t remaining = 0;
  bool covered = false;
  std::set<std::string_view> counted;
  for (const auto& id : arrangement) {
    if (!counted.insert(id).second) continue;
    for (const auto& line : budgets) {
      if (line.agent != id) continue;
      // A budget line without a total adds nothing and does not count as cover. An overspent one,
      // say 130 of 100, adds 0 because the subtraction stops there. The first line for an agent
      // settles it, whichever way it falls.
      if (line.total) {
        remaining = saturating_add_u64(remaining, saturating_sub_u64(*line.total, line.spent));
        covered = true;
      }
      break;
    }
  }

  // Order matters: a missing budget is reported as unknown before the remainder, still 0 then,
  // could be read as exhausted. With 600 estimated cloud tokens, 500 remaining is a high risk and
  // 600 a low one.
  if (k == 0)
    out.risk = "élevée";
  else if (c > 0 && !covered)
    out.risk = "inconnue";
  else if (c > 0 && out.cloud_tk && *out.cloud_tk > remaining)
    out.risk = "élevée";
  else if (out.cloud_tk || out.local_tk || out.delay_s_est)
    out.risk = "faible";
  else
    out.risk = "inconnue";

  // Notes about where the figures come from precede notes about budget, so a purely local
  // arrangement with no rows of its own gets the fallback note when the table holds other runs.
  if (k == 0)
    out.note = "agent inconnu";
  else if (global_fallback)
    out.note = "repli sur l'historique global : tâche/arrangement non observé";
  else if (exact.empty() && !same_arrangement.empty())
    out.note = "repli sur l'historique arrangement (autre tâche) : tâche non observée";
  else if (c == 0)
    out.note = "arrangement local : aucune consommation de forfait";
  else if (out.cloud_tk && covered && remaining >= *out.cloud_tk)
    out.note = "marge de forfait suffisante selon l'historique";
  else if (out.cloud_tk || out.local_tk)
    out.note = "consommation cloud à confirmer";
  else
    out.note = "données insuffisantes : coût inconnu";

  out.arrangement.assign(arrangement.begin(), arrangement.end());
  return out;
}

std::vector<ShadowEstimate> shadow_estimate_arrangements(const std::filesystem::path& home, std::string_view task,
                                                         std::span<const std::vector<std::string>> arrangements) {
  const auto budgets = budget_load(home);
  const auto history = shadow_load_history(home);
  const auto key = runner_task_key(task);
  std::vector<ShadowEstimate> out;
  out.reserve(arrangements.size());
  for (const auto& arrangement : arrangements)
    out.push_back(shadow_estimate_arrangement(arrangement, history, key, budgets));
  return out;
}

Json shadow_estimate_json(const ShadowEstimate& estimate) {
  Json j = Json::object();
  j["arrangement"] = join_plus(estimate.arrangement);
  j["cloud_tk"] = json_optional(estimate.cloud_tk);
  j["local_tk"] = json_optional(estimate.local_tk);
  // JSON has no form for NaN or infinity, and the delay, unlike the token counts, has not been
  // through rounding that would remove them.
  j["delay_s_est"] = estimate.delay_s_est && std::isfinite(*estimate.delay_s_est) ? Json(*estimate.delay_s_est)
                                                                                  : Json(nullptr);
  j["risk"] = estimate.risk;
  j["note"] = estimate.note;
  return j;
}

}  // namespace corvane
