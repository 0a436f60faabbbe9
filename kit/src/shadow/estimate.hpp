#pragma once
// The shadow estimate: for each candidate arrangement of agents, the cloud
// tokens, local tokens and delay to expect from the run history, a risk
// level against the declared budgets and a note on where the figures come
// from. Nothing runs and nothing is written.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "budget/budget.hpp"
#include "platform/json.hpp"
#include "shadow/history.hpp"

namespace corvane {

struct ShadowEstimate {
  std::optional<std::uint64_t> cloud_tk;
  std::optional<std::uint64_t> local_tk;
  std::optional<double> delay_s_est;
  std::vector<std::string> arrangement;
  std::string risk;  // "élevée", "inconnue" or "faible"
  std::string note;
};

std::vector<ShadowEstimate> shadow_estimate_arrangements(const std::filesystem::path& home, std::string_view task,
                                                         std::span<const std::vector<std::string>> arrangements);
ShadowEstimate shadow_estimate_arrangement(std::span<const std::string> arrangement, const ShadowHistory& history,
                                           std::string_view task_key, std::span<const BudgetEntry> budgets);

// To the nearest integer, halves away from zero; negative or not a number
// gives 0, beyond the 64-bit range its largest value.
std::uint64_t shadow_round(double value);

// The page's row: "arrangement" (ids joined with "+"), "cloud_tk",
// "local_tk", "delay_s_est" (null when absent or not finite), "risk", "note".
Json shadow_estimate_json(const ShadowEstimate& estimate);

}  // namespace corvane
