/*
 * Runs every arrangement the requested number of times, has the answers judged, and turns the
 * verdicts into statistics, report rows and ledger outcomes. Outcomes are only collected during
 * the loop and reach the ledger in one update after the last arrangement, so an early return on a
 * stop or an error leaves the ledger as it was. The stop file is tested at the start, before each
 * arrangement, before each run and after a failed consultation.
 */
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <system_error>

#include "arena/arena.hpp"
#include "judge/evaluate.hpp"
#include "platform/files.hpp"
#include "runner/consult/run.hpp"

namespace corvane {
namespace fs = std::filesystem;

namespace {

// One agent's outcomes of one arrangement, applied to the ledger at the end.
struct LedgerOutcome {
  // An agent has one entry per arrangement it belongs to, so the same name may occur several
  // times; the entries add up when they are applied.
  std::string agent;
  std::uint32_t wins = 0;
  std::uint32_t losses = 0;
};

}  // namespace

Result<void> arena_check_stop(const std::optional<fs::path>& stop_file) {
  std::error_code ec;
  // Without a stop file nothing cancels. If its existence cannot be determined, the error code
  // overload returns false and the arena goes on.
  if (stop_file && fs::exists(*stop_file, ec)) return std::unexpected(std::string(kArenaCancelled));
  return {};
}

std::vector<JudgeVerdict> arena_judge_runs(const fs::path& judge_dir, const std::vector<std::string>& answers,
                                           const std::optional<std::string>& tests) {
  std::vector<JudgeVerdict> verdicts;
  for (const auto& answer : answers) {
    verdicts.push_back(judge_evaluate_answer(judge_dir, answer, tests));
  }
  return verdicts;
}

ArenaStats arena_score_arrangement(std::string label, const fs::path& judge_dir,
                                   const std::vector<std::string>& answers, const std::optional<std::string>& tests,
                                   const std::vector<std::uint64_t>& tokens,
                                   const std::vector<std::uint64_t>& seconds) {
  std::error_code ec;
  fs::create_directories(judge_dir, ec);  // the judge reports a missing folder itself
  return arena_compute_run_stats(std::move(label), arena_judge_runs(judge_dir, answers, tests), tokens, seconds);
}

Result<ArenaRounds> arena_run_rounds(const fs::path& home, const fs::path& bus, std::string_view task,
                                     const std::vector<std::vector<std::string>>& arrangements, std::uint32_t runs,
                                     const std::optional<std::string>& tests,
                                     const std::optional<fs::path>& stop_file, const ArenaPhaseSink& on_phase) {
  // Comes before the judge folder is made, so an arena stopped in advance creates nothing.
  if (auto stop = arena_check_stop(stop_file); !stop) return std::unexpected(stop.error());
  const fs::path judge_dir = home / "judge";
  if (auto made = ensure_dirs_below(home, judge_dir); !made) return std::unexpected(made.error().display());
  std::vector<LedgerOutcome> outcomes;
  std::vector<ArenaStats> all_stats;
  std::vector<ForgeBenchRow> rows;
  for (const auto& arrangement : arrangements) {
    if (auto stop = arena_check_stop(stop_file); !stop) return std::unexpected(stop.error());
    // {"qwen", "phi"} becomes "qwen+phi".
    const std::string label = fmt::format("{}", fmt::join(arrangement, "+"));
    std::vector<std::string> answers;
    std::vector<std::uint64_t> tokens;
    std::vector<std::uint64_t> seconds;
    // With 0 runs the body is skipped, but the arrangement still gets its statistics and report
    // row.
    for (std::uint32_t i = 1; i <= runs; ++i) {
      if (auto stop = arena_check_stop(stop_file); !stop) return std::unexpected(stop.error());
      if (on_phase) on_phase(fmt::format("{} · run {}/{}", label, i, runs));
      ConsultationRequest request;
      request.task = std::string(task);
      request.team = arrangement;
      // The first agent of the arrangement also writes the synthesis.
      request.synthesizer = arrangement.empty() ? "" : arrangement.front();
      request.objective_tests = tests.value_or("");
      request.time_limit_secs = kArenaAgentTimeLimitSecs;
      ConsultationOptions options;
      options.cancel_marker = stop_file;
      auto run = runner_run_consultation_arena(home, bus, request, options);
      if (!run) {
        // A stop can also surface as a failed consultation, so the file is tested again to tell a
        // cancelled arena from an ordinary failure.
        if (auto stop = arena_check_stop(stop_file); !stop) return std::unexpected(stop.error());
        continue;  // a failed consultation counts nowhere
      }
      // The three lists grow together, so one index means the same run in each. They are shorter
      // than `runs` when consultations failed.
      answers.push_back(std::move(run->final_text));
      tokens.push_back(run->tokens_total);
      seconds.push_back(run->mean_delay_s);
    }
    auto stats = arena_score_arrangement(label, judge_dir, answers, tests, tokens, seconds);
    // Judged runs that did not succeed: 3 runs with 2 successes give 1 loss. The comparison keeps
    // the unsigned subtraction from wrapping.
    const std::uint32_t losses = stats.runs > stats.successes ? stats.runs - stats.successes : 0;
    // Every member is credited with the result of the whole team: with 2 successes in 3 runs, both
    // agents of "qwen+phi" get 2 wins and 1 loss.
    for (const auto& agent : arrangement) outcomes.push_back({agent, stats.successes, losses});
    // Built before `stats` is moved away on the next line.
    rows.push_back(forgebench_row(stats));
    all_stats.push_back(std::move(stats));
  }
  // Applied to a fresh copy under the ledger's lock, so that outcomes another
  // run recorded meanwhile are kept. A failed save changes nothing here.
  (void)roles_update_ledger(home, [&](std::vector<RoleLedgerRow>& ledger) {
    for (const auto& o : outcomes) {
      // The ledger takes one outcome at a time, so the totals are replayed as single wins, then
      // single losses.
      for (std::uint32_t i = 0; i < o.wins; ++i) roles_record_outcome(ledger, o.agent, AgentRole::Coder, true);
      for (std::uint32_t i = 0; i < o.losses; ++i) roles_record_outcome(ledger, o.agent, AgentRole::Coder, false);
    }
  });
  ArenaRounds out;
  // The recommendation reads `all_stats`, so the report must be built before the move below.
  out.report_md = forgebench_report(task, rows) + arena_recommendation_markdown(all_stats);
  out.stats = std::move(all_stats);
  return out;
}

}  // namespace corvane
