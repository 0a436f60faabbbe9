/*
 * Picks the shortest candidate list of agents whose record as coder clears a given floor.
 * Candidates are ordered by length, then figures_of scores each one from the ledger rows until one
 * qualifies. If none does, the first one scored comes back with its own figures.
 */
#include <fmt/format.h>

#include <algorithm>

#include "arena/arena.hpp"

namespace corvane {
namespace {

struct AgentRecord {
  std::uint32_t runs = 0;
  std::uint32_t wins = 0;
  double ratio() const { return runs == 0 ? 0.0 : static_cast<double>(wins) / runs; }
};

// The first `coder` row of the agent; none counts as nothing done.
AgentRecord coder_record(const std::vector<RoleLedgerRow>& rows, std::string_view agent) {
  for (const auto& r : rows) {
    if (r.role == AgentRole::Coder && r.agent == agent) return {r.runs, r.wins};
  }
  return {};
}

ArenaSuggestion figures_of(const std::vector<RoleLedgerRow>& rows, const std::vector<std::string>& candidate) {
  ArenaSuggestion s;
  s.arrangement = candidate;
  s.enough_data = true;
  double all_fail = 1.0;
  AgentRecord best;
  bool first = true;
  for (const auto& agent : candidate) {
    const auto record = coder_record(rows, agent);
    s.enough_data = s.enough_data && record.runs >= 3;
    // Multiplies the failure ratios as if agents failed independently: 0.8 and 0.6 give 0.2 * 0.4
    // = 0.08, hence 92 %.
    all_fail *= 1.0 - record.ratio();
    // A later agent takes the place on an equal ratio.
    if (first || record.ratio() >= best.ratio()) best = record;
    first = false;
  }
  s.expected_pct = (1.0 - all_fail) * 100.0;
  s.floor_pct = wilson_interval_pct(best.wins, best.runs).first;
  s.basis = fmt::format("P(succès)≈{:.0f}% (agrégé) · plancher Wilson {:.0f}% via l'agent le plus fiable",
                        s.expected_pct, s.floor_pct);
  return s;
}

}  // namespace

std::optional<ArenaSuggestion> arena_suggest_arrangement(const std::vector<RoleLedgerRow>& rows,
                                                         const std::vector<std::vector<std::string>>& candidates,
                                                         double threshold_pct) {
  std::vector<const std::vector<std::string>*> ordered;
  for (const auto& c : candidates) ordered.push_back(&c);
  // Stability keeps the caller's order among candidates of equal length; sorting pointers leaves
  // the lists themselves in place.
  std::stable_sort(ordered.begin(), ordered.end(), [](auto a, auto b) { return a->size() < b->size(); });
  std::optional<ArenaSuggestion> fallback;
  for (const auto* candidate : ordered) {
    if (candidate->empty()) continue;
    auto s = figures_of(rows, *candidate);
    if (s.enough_data && s.floor_pct >= threshold_pct) return s;
    // Keeps the first scored candidate, even one without enough data. The result stays empty when
    // there is no non-empty candidate.
    if (!fallback) fallback = std::move(s);
  }
  return fallback;
}

}  // namespace corvane
