#pragma once
// Arena statistics that stay honest with few runs (success rate with its
// Wilson 95 % interval, mean tokens and seconds) and the ForgeBench report:
// one table row per arrangement and a recommendation of the lightest
// arrangement at the best rate.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "judge/verdict.hpp"

namespace corvane {

struct ArenaStats {
  std::string label;  // agent names joined with "+"
  std::vector<JudgeVerdict> verdicts;
  double success_rate = 0;  // percent, 2 decimals
  double interval_low = 0;  // percent, 0..100, 2 decimals
  double interval_high = 0;
  double mean_tokens = 0;
  double mean_seconds = 0;
  std::uint32_t runs = 0;
  std::uint32_t successes = 0;
};

struct ForgeBenchRow {
  std::string label;
  double success_rate = 0;
  double interval_low = 0;
  double interval_high = 0;
  double mean_seconds = 0;
  double mean_tokens = 0;
  std::uint32_t runs = 0;
  std::uint32_t successes = 0;
};

// The 95 % Wilson score interval of `successes` out of `trials`, in percent,
// each bound clamped to 0..100, not rounded; {0, 0} without trials.
std::pair<double, double> wilson_interval_pct(std::uint32_t successes, std::uint32_t trials);

// Grades every verdict again; only `ok` counts as a success.
ArenaStats arena_compute_run_stats(std::string label, std::vector<JudgeVerdict> verdicts,
                                   const std::vector<std::uint64_t>& tokens,
                                   const std::vector<std::uint64_t>& seconds);
ForgeBenchRow forgebench_row(const ArenaStats& stats);

std::string forgebench_report(std::string_view task, const std::vector<ForgeBenchRow>& rows);
// Empty for an empty list.
std::string arena_recommendation_markdown(const std::vector<ArenaStats>& stats);

}  // namespace corvane
