/*
 * Pins the contract rules at their edges: nonce length and alphabet, the mapping of error kinds to
 * states, and the rounding and saturation of the counters.
 */
#include "provider/contract.hpp"

#include <gtest/gtest.h>

namespace corvane {
namespace {

TEST(ProviderContract, RunNonceRule) {
  // The pair of 96 and 97 letters marks the length limit on both sides, and " abc" fails because
  // the space is judged as a byte, not trimmed.
  const std::pair<std::string, bool> cases[] = {
      {std::string(96, 'a'), true},  {std::string(97, 'a'), false}, {"aZ09_-", true},
      {"", false},                   {"a.b", false},                 {"a b", false},
      {" abc", false},               {"é", false},                   {"abc/", false},
      {"1702345678901234567", true},
  };
  for (const auto& [nonce, ok] : cases) {
    auto got = validate_run_nonce(nonce);
    EXPECT_EQ(got.has_value(), ok) << nonce;
    if (!ok) {
      EXPECT_EQ(got.error().message, "run_nonce provider invalide");
      EXPECT_EQ(got.error().kind, OfficialCliErrorKind::Failed);
    }
  }
}

TEST(ProviderContract, NoncesAreFreshIncreasingDecimals) {
  const std::string a = provider_make_run_nonce();
  const std::string b = provider_make_run_nonce();
  EXPECT_NE(a, b);
  // Compares as numbers, since a text comparison would misorder values with different digit
  // counts.
  EXPECT_LT(std::stoull(a), std::stoull(b));
  EXPECT_EQ(a.find_first_not_of("0123456789"), std::string::npos);
  EXPECT_TRUE(validate_run_nonce(a));
}

TEST(ProviderContract, FailureKindsGiveAgentStates) {
  using K = OfficialCliErrorKind;
  const std::pair<K, AgentRunState> cases[] = {
      {K::TimedOut, AgentRunState::Timeout},      {K::Cancelled, AgentRunState::Cancelled},
      {K::Busy, AgentRunState::Failed},           {K::UsageLimit, AgentRunState::Failed},
      {K::Authentication, AgentRunState::Failed}, {K::Failed, AgentRunState::Failed},
  };
  for (const auto& [kind, state] : cases) {
    EXPECT_EQ(contribution_state_from_kind(kind), state);
    // Goes through the whole error, to check that the message survives next to the mapped state.
    const auto failure = contribution_failure(cli_error("x", kind));
    EXPECT_EQ(failure.message, "x");
    EXPECT_EQ(failure.state, state);
  }
}

TEST(ProviderContract, TokenCounts) {
  EXPECT_EQ(contribution_tokens_from_text("0123456789"), 2u);
  // Eight characters give 2, where their sixteen UTF-8 bytes would give 4.
  EXPECT_EQ(contribution_tokens_from_text("éééééééé"), 2u);  // characters, not bytes
  ProviderCollection counted;
  counted.prompt_tokens = 12;
  counted.output_tokens = 30;
  EXPECT_EQ(contribution_tokens_from_counts(counted), 42u);
  ProviderCollection estimated;
  estimated.estimated_tokens = 7;
  EXPECT_EQ(contribution_tokens_from_counts(estimated), 7u);
  // output_tokens still holds 30 here, so the sum would wrap to 29 without the saturation.
  counted.prompt_tokens = UINT64_MAX;
  EXPECT_EQ(contribution_tokens_from_counts(counted), UINT64_MAX);
  // The gap is 2,999,999,999 ns, one short of three seconds, and the division truncates it to 2.
  EXPECT_EQ(contribution_elapsed_secs(1'000'000'000, 3'999'999'999), 2u);
  EXPECT_EQ(contribution_elapsed_secs(5, 4), 0u);
}

}  // namespace
}  // namespace corvane
