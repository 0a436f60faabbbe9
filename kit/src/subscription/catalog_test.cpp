/*
 * Pins the plan table, the normalising of names and the pricing that combines them. The expected
 * prices and addresses are written out again here, so a change to the table must be made in both
 * places.
 */
#include <gtest/gtest.h>

#include <string>

#include "subscription/catalog.hpp"

namespace corvane {
namespace {

TEST(SubscriptionCatalog, ThirteenRowsDatedAndGroupedByAddress) {
  const auto rows = subscription_plan_catalog();
  // Stops the test before the fixed indexes below could reach past the end.
  ASSERT_EQ(rows.size(), 13u);
  EXPECT_EQ(rows[0].plan_id, "pro");
  EXPECT_EQ(rows[12].plan_id, "vivace");
  // The indexes depend on row order: 1 and 2 are the two "max" plans, 3 and 6 a "plus" and a
  // "business" plan, 4 and 5 the two "pro" plans with their own address.
  EXPECT_EQ(rows[1].source_url, rows[2].source_url);
  EXPECT_EQ(rows[3].source_url, rows[6].source_url);
  EXPECT_EQ(rows[4].source_url, rows[5].source_url);
  EXPECT_NE(rows[3].source_url, rows[4].source_url);
  for (const auto& row : rows) EXPECT_EQ(row.currency, "USD");
}

TEST(SubscriptionCatalog, NormalizesIds) {
  // Characters outside ASCII vanish byte by byte, so a name made only of accents ends up empty.
  const std::pair<std::string, std::string> cases[] = {
      {"ChatGPT Plus", "chatgptplus"},
      {"Max 5x", "max5x"},
      {" \t Pro\u00a0", "pro"},
      {"\u00e9\u00e9 !", ""},
      {"A.b_c-D", "a.b_c-d"},
      {std::string(70, 'x'), std::string(64, 'x')},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(subscription_normalize_id(in), out) << in;
}

TEST(SubscriptionCatalog, PricesPlansByVendorThenName) {
  struct Case {
    std::string vendor, plan;
    MonthlyCostStatus status;
    std::optional<std::uint64_t> lo, hi;
    std::optional<std::string> url;
  };
  const std::string anthropic = "https://www.anthropic.com/pricing";
  // "ChatGPT Plus" loses its space and becomes "chatgptplus", which is not the alias
  // "chatgpt-plus". "!!!" normalises to nothing and matches no row. The over-long name is cut to
  // 64 characters but still differs from "max20x".
  const Case cases[] = {
      {"anthropic", "Max", MonthlyCostStatus::RangeCatalog, 10000, 20000, anthropic},
      {"anthropic", "max20x", MonthlyCostStatus::ExactCatalog, 20000, 20000, anthropic},
      {"anthropic", "pro", MonthlyCostStatus::ExactCatalog, 2000, 2000, anthropic},
      {"openai", "pro", MonthlyCostStatus::RangeCatalog, 10000, 20000, "https://openai.com/chatgpt/pro/"},
      {"openai", "business", MonthlyCostStatus::RangeCatalog, 2000, 2500, "https://openai.com/chatgpt/pricing/"},
      {"openai", "ChatGPT Plus", MonthlyCostStatus::Unknown, {}, {}, {}},
      {"openai", "chatgpt-plus", MonthlyCostStatus::ExactCatalog, 2000, 2000, "https://openai.com/chatgpt/pricing/"},
      {"xai", "Super-Grok", MonthlyCostStatus::ExactCatalog, 3000, 3000, "https://x.ai/grok"},
      {"moonshot", "FREE", MonthlyCostStatus::Free, 0, 0, {}},
      {"unknown", "free", MonthlyCostStatus::Free, 0, 0, {}},
      {"anthropic", "!!!", MonthlyCostStatus::Unknown, {}, {}, {}},
      {"xai", "max", MonthlyCostStatus::Unknown, {}, {}, {}},
      {"anthropic", "max20x" + std::string(64, 'z'), MonthlyCostStatus::Unknown, {}, {}, {}},
  };
  for (const auto& c : cases) {
    const MonthlyCost cost = subscription_price_plan(c.vendor, c.plan);
    EXPECT_EQ(cost.status, c.status) << c.vendor << " " << c.plan;
    EXPECT_EQ(cost.min_minor, c.lo) << c.plan;
    EXPECT_EQ(cost.max_minor, c.hi) << c.plan;
    EXPECT_EQ(cost.source_url, c.url) << c.plan;
    if (c.status == MonthlyCostStatus::Unknown) {
      // Comparing the whole record also shows that no currency, date or amount is left over.
      EXPECT_EQ(cost, subscription_unknown_cost());
      EXPECT_EQ(cost.source, "not_proven");
    } else {
      EXPECT_EQ(cost.currency, std::optional<std::string>("USD"));
      EXPECT_EQ(cost.source, "official_catalog");
      EXPECT_EQ(cost.effective_date, std::optional<std::string>("2026-08-03"));
    }
  }
}

}  // namespace
}  // namespace corvane
