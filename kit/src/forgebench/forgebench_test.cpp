/*
 * Checks the arena figures and the exact French text built from them. The helpers make verdict
 * lists with a given number of successes and run them through arena_compute_run_stats, so the
 * report and recommendation tests work on computed stats, not on hand-filled ones.
 */
#include "forgebench/forgebench.hpp"

#include <gtest/gtest.h>

namespace corvane {
namespace {

JudgeVerdict ok_verdict() { return judge_make_verdict("python", "ok", true, true, std::nullopt); }
JudgeVerdict failed_verdict() { return judge_make_verdict("python", "échec", true, false, std::nullopt); }

// The first `ok` verdicts succeed and the rest fail: (2, 3) gives success, success, failure.
std::vector<JudgeVerdict> verdicts(std::uint32_t ok, std::uint32_t total) {
  std::vector<JudgeVerdict> out;
  for (std::uint32_t i = 0; i < total; ++i) out.push_back(i < ok ? ok_verdict() : failed_verdict());
  return out;
}

// Each run gets the same cost, so the means equal `tokens` and `secs`; with no runs both lists are
// empty and the means are 0.
ArenaStats stats_of(std::string label, std::uint32_t ok, std::uint32_t total, std::uint64_t tokens = 1000,
                    std::uint64_t secs = 12) {
  return arena_compute_run_stats(std::move(label), verdicts(ok, total), std::vector<std::uint64_t>(total, tokens),
                                 std::vector<std::uint64_t>(total, secs));
}

TEST(ArenaStats, RatesAndWilsonBoundsRoundedToTwoDecimals) {
  struct Case {
    std::uint32_t ok, total;
    double rate, low, high;
  };
  // Even a perfect single run has a low bound of 20.65, and none of three still reaches up to
  // 56.15: the interval shows how little few runs prove.
  for (const auto& c : std::vector<Case>{{1, 1, 100, 20.65, 100},
                                         {0, 3, 0, 0, 56.15},
                                         {2, 3, 66.67, 20.77, 93.85},
                                         {0, 0, 0, 0, 0}}) {
    const auto s = stats_of("qwen", c.ok, c.total);
    // Exact comparison of doubles works because the values are whole hundredths divided by 100,
    // which gives the same double as the literal.
    EXPECT_EQ(s.success_rate, c.rate) << c.ok << "/" << c.total;
    EXPECT_EQ(s.interval_low, c.low) << c.ok << "/" << c.total;
    EXPECT_EQ(s.interval_high, c.high) << c.ok << "/" << c.total;
    EXPECT_EQ(s.runs, c.total);
    EXPECT_EQ(s.successes, c.ok);
  }
  // Verdicts are graded again: a stale "ok" grade on a failed run is no success.
  auto stale = failed_verdict();
  stale.grade = JudgeGrade::ok;
  // Two token counts for one verdict: the means divide by the length of their own list, not by the
  // number of runs.
  const auto s = arena_compute_run_stats("x", {stale}, {10, 20}, {});
  EXPECT_EQ(s.successes, 0u);
  EXPECT_EQ(s.mean_tokens, 15.0);
  EXPECT_EQ(s.mean_seconds, 0.0);
}

TEST(ForgeBench, ReportRowsAreByteExact) {
  const std::vector<ArenaStats> all = {stats_of("qwen", 1, 1, 900, 7), stats_of("qwen+phi", 2, 3, 1401, 15)};
  std::vector<ForgeBenchRow> rows;
  for (const auto& s : all) rows.push_back(forgebench_row(s));
  // The second rounding works on the stored double: 20.65 lies just under the half and prints as
  // 20.6, 93.85 as 93.8.
  EXPECT_EQ(forgebench_report("Écris\nfizzbuzz", rows),
            "# ForgeBench — Écris\nfizzbuzz\n\n"
            "| arrangement | qualité % | IC95 | N | succès | vitesse (s) | quota (tk) |\n"
            "|---|---:|---|---:|---:|---:|---:|\n"
            "| qwen | **100.0** | [20.6, 100.0] | 1 | 1 | 7.0 | 900 |\n"
            "| qwen+phi | **66.7** | [20.8, 93.8] | 3 | 2 | 15.0 | 1401 |\n"
            "\n*Honnêteté : un seul run = anecdote. ForgeBench exige N≥3 + Wilson 95 %.*\n");
}

TEST(ForgeBench, RecommendationNamesTheCheapestOfTheBest) {
  const std::string head = "\n## Reco Corvane — « le plus léger qui suffit »\n\n";
  const std::string tail =
      " tokens (le moins cher à ce niveau de qualité). Empiler plus de modèles n'apporte rien de mesurable au-delà.";
  EXPECT_EQ(arena_recommendation_markdown({}), "");
  // The rate comes before the cost: 66.67 % at 800 tokens beats 33.33 % at 500.
  EXPECT_EQ(arena_recommendation_markdown({stats_of("qwen", 2, 3, 800), stats_of("qwen+phi", 1, 3, 500)}),
            head + "✅ **qwen** — 67% de réussite pour ~800" + tail);
  struct Case {
    std::uint64_t first, second;
    std::string chosen;
  };
  // At equal rates the cheaper one wins from either position, and at equal cost the first; the
  // winner costs 900 in each case.
  for (const auto& c : std::vector<Case>{{900, 1400, "a"}, {1400, 900, "b"}, {900, 900, "a"}}) {
    const auto text = arena_recommendation_markdown({stats_of("a", 3, 3, c.first), stats_of("b", 3, 3, c.second)});
    EXPECT_EQ(text, head + "✅ **" + c.chosen + "** — 100% de réussite pour ~900" + tail);
  }
  // An arrangement without runs has rate 0 and takes part like the failed ones.
  const auto zero = arena_recommendation_markdown(
      {stats_of("qwen", 0, 3), stats_of("qwen+phi", 0, 3), stats_of("qwen+phi+mistral", 0, 0)});
  EXPECT_EQ(zero, head +
                      "⚠️ **Aucun arrangement LOCAL ne réussit** — pour cette tâche, escalade vers un modèle "
                      "CLOUD (Claude/Codex) recommandée. Empiler des modèles locaux ne monte pas le plafond.");
}

}  // namespace
}  // namespace corvane
