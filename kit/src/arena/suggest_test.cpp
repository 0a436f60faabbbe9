#include <gtest/gtest.h>

#include "arena/arena.hpp"

namespace corvane {
namespace {

const std::vector<std::vector<std::string>> kCandidates = {
    {"qwen", "phi", "mistral"}, {"qwen"}, {}, {"qwen", "phi"}};

RoleLedgerRow coder(std::string agent, std::uint32_t runs, std::uint32_t wins) {
  return {std::move(agent), AgentRole::Coder, runs, wins};
}

TEST(ArenaSuggestion, LightestQualifyingCandidateOrLightestWithItsFigures) {
  auto s = arena_suggest_arrangement({coder("qwen", 10, 9)}, kCandidates, 50.0);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->arrangement, std::vector<std::string>{"qwen"});
  EXPECT_NEAR(s->floor_pct, 59.58, 0.005);
  EXPECT_TRUE(s->enough_data);
  EXPECT_EQ(s->basis, "P(succès)≈90% (agrégé) · plancher Wilson 60% via l'agent le plus fiable");

  // Nobody reaches 50: the lightest comes back with its own figures.
  s = arena_suggest_arrangement({coder("qwen", 10, 8), coder("phi", 10, 6)}, kCandidates, 50.0);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->arrangement, std::vector<std::string>{"qwen"});
  EXPECT_NEAR(s->expected_pct, 80, 1e-9);
  EXPECT_NEAR(s->floor_pct, 49.02, 0.005);
  EXPECT_TRUE(s->enough_data);

  // qwen+phi would qualify by its floor, but phi has only 2 runs.
  s = arena_suggest_arrangement({coder("qwen", 10, 1), coder("phi", 2, 2)}, kCandidates, 10.0);
  EXPECT_EQ(s->arrangement, std::vector<std::string>{"qwen"});
  s = arena_suggest_arrangement({coder("qwen", 10, 1), coder("phi", 3, 3)}, kCandidates, 10.0);
  EXPECT_EQ(s->arrangement, (std::vector<std::string>{"qwen", "phi"}));
  EXPECT_TRUE(s->enough_data);

  // Other roles and a second coder row are ignored; an empty ledger gives zeros.
  s = arena_suggest_arrangement(
      {{"qwen", AgentRole::Reasoner, 10, 10}, coder("qwen", 1, 0), coder("qwen", 10, 10)}, kCandidates, 50.0);
  EXPECT_EQ(s->expected_pct, 0.0);
  EXPECT_FALSE(s->enough_data);
  s = arena_suggest_arrangement({}, kCandidates, 50.0);
  EXPECT_EQ(s->basis, "P(succès)≈0% (agrégé) · plancher Wilson 0% via l'agent le plus fiable");
  EXPECT_FALSE(arena_suggest_arrangement({}, {{}, {}}, 50.0));
}

TEST(ArenaSuggestion, EqualRatiosTakeTheLaterAgentsFloor) {
  // Both at 100 %: the floor is phi's (20 runs), not qwen's (3 runs).
  const auto s = arena_suggest_arrangement({coder("qwen", 3, 3), coder("phi", 20, 20)}, {{"qwen", "phi"}}, 99.0);
  ASSERT_TRUE(s);
  EXPECT_NEAR(s->floor_pct, wilson_interval_pct(20, 20).first, 1e-12);
  EXPECT_GT(s->floor_pct, wilson_interval_pct(3, 3).first);
}

}  // namespace
}  // namespace corvane
