#pragma once
// The built-in plan catalogue (public list prices of 2026-08-03) and the
// pricing of an observed plan name against it.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "subscription/records.hpp"

namespace corvane {

inline constexpr std::string_view kSubscriptionCatalogDate = "2026-08-03";

struct SubscriptionPlanEntry {
  std::string_view vendor;
  std::string_view plan_id;
  std::vector<std::string_view> aliases;
  std::string_view currency;
  std::uint64_t monthly_minor = 0;
  std::string_view source_url;
};

// The 13 rows in their fixed order (the first match supplies currency and
// address).
std::span<const SubscriptionPlanEntry> subscription_plan_catalog();

// Trimmed, only ASCII letters, digits, '-', '.' and '_' kept (at most 64),
// letters lowered. May be empty.
std::string subscription_normalize_id(std::string_view text);

// The cost of no known price: "unknown", "not_proven", everything else null.
MonthlyCost subscription_unknown_cost();

// Never fails: an unknown plan gives the unknown cost.
MonthlyCost subscription_price_plan(std::string_view vendor, std::string_view plan_name);

}  // namespace corvane
