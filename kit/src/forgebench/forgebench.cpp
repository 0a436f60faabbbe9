/*
 * Turns judged runs into percentages and French Markdown. Verdicts with their token and second
 * counts become an ArenaStats, forgebench_row copies its figures into a table row, and
 * forgebench_report prints the rows in the order given. The recommendation works from the
 * ArenaStats list itself and does not need the report. No state is kept between calls.
 */
#include "forgebench/forgebench.hpp"

#include "platform/stats.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace corvane {
namespace {

double round2(double value) { return std::round(value * 100.0) / 100.0; }

// The sum runs in double, so large counts cannot wrap around; {10, 20} gives 15, and an empty list
// gives 0 instead of 0/0.
double mean_of(const std::vector<std::uint64_t>& values) {
  if (values.empty()) return 0.0;
  double sum = 0.0;
  for (auto v : values) sum += static_cast<double>(v);
  return sum / static_cast<double>(values.size());
}

}  // namespace

std::pair<double, double> wilson_interval_pct(std::uint32_t successes, std::uint32_t trials) {
  const auto [low, high] = wilson_interval(successes, trials);
  return {100.0 * low, 100.0 * high};
}

ArenaStats arena_compute_run_stats(std::string label, std::vector<JudgeVerdict> verdicts,
                                   const std::vector<std::uint64_t>& tokens,
                                   const std::vector<std::uint64_t>& seconds) {
  ArenaStats stats;
  stats.label = std::move(label);
  for (auto& v : verdicts) {
    // The regraded verdict replaces the given one, so the success count and the list kept in the
    // stats agree.
    v = judge_grade_verdict(std::move(v));
    if (v.grade == JudgeGrade::ok) ++stats.successes;
  }
  // Counted before the next line moves the list away.
  stats.runs = static_cast<std::uint32_t>(verdicts.size());
  stats.verdicts = std::move(verdicts);
  if (stats.runs > 0) {
    const auto [low, high] = wilson_interval_pct(stats.successes, stats.runs);
    stats.success_rate = round2(100.0 * (static_cast<double>(stats.successes) / stats.runs));
    stats.interval_low = round2(low);
    stats.interval_high = round2(high);
  }
  stats.mean_tokens = mean_of(tokens);
  stats.mean_seconds = mean_of(seconds);
  return stats;
}

ForgeBenchRow forgebench_row(const ArenaStats& s) {
  // Filled by position: the row puts seconds before tokens, ArenaStats the reverse, and both are
  // doubles, so a swap would still compile.
  return {s.label, s.success_rate, s.interval_low, s.interval_high, s.mean_seconds, s.mean_tokens, s.runs,
          s.successes};
}

std::string forgebench_report(std::string_view task, const std::vector<ForgeBenchRow>& rows) {
  std::string out = fmt::format("# ForgeBench — {}\n\n", task);
  out += "| arrangement | qualité % | IC95 | N | succès | vitesse (s) | quota (tk) |\n";
  out += "|---|---:|---|---:|---:|---:|---:|\n";
  for (const auto& r : rows) {
    out += fmt::format("| {} | **{:.1f}** | [{:.1f}, {:.1f}] | {} | {} | {:.1f} | {:.0f} |\n", r.label,
                       r.success_rate, r.interval_low, r.interval_high, r.runs, r.successes, r.mean_seconds,
                       r.mean_tokens);
  }
  out += "\n*Honnêteté : un seul run = anecdote. ForgeBench exige N≥3 + Wilson 95 %.*\n";
  return out;
}

std::string arena_recommendation_markdown(const std::vector<ArenaStats>& stats) {
  if (stats.empty()) return "";
  double best = stats.front().success_rate;
  for (const auto& s : stats) best = std::max(best, s.success_rate);
  const ArenaStats* chosen = nullptr;
  for (const auto& s : stats) {
    // Rates from arena_compute_run_stats carry two decimals, so different ones lie about 0.01
    // apart and the tolerance only joins equal rates. The best rate itself passes, which leaves
    // `chosen` set after the loop.
    if (std::abs(s.success_rate - best) > 1e-6) continue;
    // The cheapest of the best; the earlier on equal cost.
    if (!chosen || s.mean_tokens < chosen->mean_tokens) chosen = &s;
  }
  std::string out = "\n## Reco Corvane — « le plus léger qui suffit »\n\n";
  // `chosen` stands at the best rate, so zero here means zero for the whole list.
  if (chosen->success_rate <= 0.0) {
    out +=
        "⚠️ **Aucun arrangement LOCAL ne réussit** — pour cette tâche, escalade vers un modèle CLOUD "
        "(Claude/Codex) recommandée. Empiler des modèles locaux ne monte pas le plafond.";
  } else {
    out += fmt::format(
        "✅ **{}** — {:.0f}% de réussite pour ~{:.0f} tokens (le moins cher à ce niveau de qualité). "
        "Empiler plus de modèles n'apporte rien de mesurable au-delà.",
        chosen->label, chosen->success_rate, chosen->mean_tokens);
  }
  return out;
}

}  // namespace corvane
