#pragma once
// The arena ("Dovir") measures arrangements of agents on one task: each runs
// N consultations, every answer is judged, the verdicts become statistics and
// a ForgeBench report, and the outcomes go to the role ledger under `coder`.
// A stop file (any content) cancels it between steps with "dovir annulée";
// a cancelled arena changes nothing on disk but the judge's scratch folders.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "forgebench/forgebench.hpp"
#include "judge/verdict.hpp"
#include "platform/error.hpp"
#include "roles/roles.hpp"

namespace corvane {

inline constexpr std::string_view kArenaCancelled = "dovir annulée";
inline constexpr std::uint64_t kArenaAgentTimeLimitSecs = 90;

// Receives each "<label> · run <i>/<N>" progress text; it must not throw.
using ArenaPhaseSink = std::function<void(std::string_view)>;

struct ArenaRounds {
  std::string report_md;  // ends with the recommendation section
  std::vector<ArenaStats> stats;  // in arrangement order
};

Result<void> arena_check_stop(const std::optional<std::filesystem::path>& stop_file);

// One graded verdict per answer, in order.
std::vector<JudgeVerdict> arena_judge_runs(const std::filesystem::path& judge_dir,
                                           const std::vector<std::string>& answers,
                                           const std::optional<std::string>& tests);
ArenaStats arena_score_arrangement(std::string label, const std::filesystem::path& judge_dir,
                                   const std::vector<std::string>& answers, const std::optional<std::string>& tests,
                                   const std::vector<std::uint64_t>& tokens,
                                   const std::vector<std::uint64_t>& seconds);

// `home` holds the judge folder and the ledger; `bus` is the opened home the
// runner writes missions to.
Result<ArenaRounds> arena_run_rounds(const std::filesystem::path& home, const std::filesystem::path& bus,
                                     std::string_view task, const std::vector<std::vector<std::string>>& arrangements,
                                     std::uint32_t runs, const std::optional<std::string>& tests,
                                     const std::optional<std::filesystem::path>& stop_file,
                                     const ArenaPhaseSink& on_phase);

// ---- Suggestion from the ledger alone ---------------------------------------
struct ArenaSuggestion {
  std::vector<std::string> arrangement;
  std::string basis;
  double expected_pct = 0;  // chance that at least one agent succeeds
  double floor_pct = 0;     // Wilson lower bound of the most reliable agent
  bool enough_data = false; // every agent has at least 3 runs
};

// The lightest candidate with enough data and a floor at the threshold, else
// the lightest non-empty candidate; nothing when every candidate is empty.
std::optional<ArenaSuggestion> arena_suggest_arrangement(const std::vector<RoleLedgerRow>& rows,
                                                         const std::vector<std::vector<std::string>>& candidates,
                                                         double threshold_pct);

}  // namespace corvane
