/*
 * Holds a fixed table of subscription plans and prices an observed plan name against it.
 * subscription_price_plan normalises the name, collects the rows of the vendor whose id or alias
 * equals it, and folds them into one exact price or a range. Names that match nothing give the
 * unknown cost, so callers have no error to handle.
 */
#include "subscription/catalog.hpp"

#include <algorithm>

#include "platform/text.hpp"

namespace corvane {
namespace {

constexpr std::string_view kAnthropicPricing = "https://www.anthropic.com/pricing";
constexpr std::string_view kOpenAiPricing = "https://openai.com/chatgpt/pricing/";
constexpr std::string_view kOpenAiProPricing = "https://openai.com/chatgpt/pro/";
constexpr std::string_view kXaiPricing = "https://x.ai/grok";
constexpr std::string_view kMoonshotPricing = "https://www.kimi.com/membership/pricing";

constexpr std::size_t kIdMax = 64;

}  // namespace

std::span<const SubscriptionPlanEntry> subscription_plan_catalog() {
  // Built once on first use and never changed, so the returned span and pointers to rows stay
  // valid. Amounts are in hundredths: 2000 is 20 dollars. An alias may stand in several rows on
  // purpose: "max" matches both 10000 and 20000 and so yields a range.
  static const std::vector<SubscriptionPlanEntry> rows{
      {"anthropic", "pro", {"claude-pro"}, "USD", 2000, kAnthropicPricing},
      {"anthropic", "max-5x", {"max", "claude-max", "max5x"}, "USD", 10000, kAnthropicPricing},
      {"anthropic", "max-20x", {"max", "claude-max", "max20x"}, "USD", 20000, kAnthropicPricing},
      {"openai", "plus", {"chatgpt-plus"}, "USD", 2000, kOpenAiPricing},
      {"openai", "pro-5x", {"pro", "chatgpt-pro"}, "USD", 10000, kOpenAiProPricing},
      {"openai", "pro-20x", {"pro", "chatgpt-pro"}, "USD", 20000, kOpenAiProPricing},
      {"openai", "business-annual", {"business", "chatgpt-business"}, "USD", 2000, kOpenAiPricing},
      {"openai", "business-monthly", {"business", "chatgpt-business"}, "USD", 2500, kOpenAiPricing},
      {"xai", "supergrok", {"super-grok"}, "USD", 3000, kXaiPricing},
      {"moonshot", "moderato", {"kimi-moderato"}, "USD", 1900, kMoonshotPricing},
      {"moonshot", "allegretto", {"kimi-allegretto"}, "USD", 3900, kMoonshotPricing},
      {"moonshot", "allegro", {"kimi-allegro"}, "USD", 9900, kMoonshotPricing},
      {"moonshot", "vivace", {"kimi-vivace"}, "USD", 19900, kMoonshotPricing},
  };
  return rows;
}

std::string subscription_normalize_id(std::string_view text) {
  const std::string_view trimmed = text_trim_ws_view(text);
  std::string out;
  for (char c : trimmed) {
    // The limit counts kept characters, not input ones. Others are dropped without a substitute,
    // so "ChatGPT Plus" becomes "chatgptplus".
    if (out.size() >= kIdMax) break;
    const bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_';
    if (kept) out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  return out;
}

MonthlyCost subscription_unknown_cost() { return MonthlyCost{}; }

MonthlyCost subscription_price_plan(std::string_view vendor, std::string_view plan_name) {
  const std::string name = subscription_normalize_id(plan_name);
  // Decided before the vendor is looked at, so "free" costs 0 even for a vendor without rows. No
  // address is set, as no row stands behind it.
  if (name == "free") {
    MonthlyCost c;
    c.status = MonthlyCostStatus::Free;
    c.min_minor = 0;
    c.max_minor = 0;
    c.currency = "USD";
    c.source = "official_catalog";
    c.effective_date = std::string(kSubscriptionCatalogDate);
    return c;
  }
  std::vector<const SubscriptionPlanEntry*> hits;
  for (const auto& row : subscription_plan_catalog()) {
    // The vendor is compared as given; only the plan name is normalised.
    if (row.vendor != vendor) continue;
    if (row.plan_id == name || std::ranges::find(row.aliases, std::string_view(name)) != row.aliases.end())
      hits.push_back(&row);
  }
  if (hits.empty()) return subscription_unknown_cost();
  std::uint64_t lo = hits.front()->monthly_minor;
  std::uint64_t hi = lo;
  for (const auto* row : hits) {
    // Amounts in different currencies have no common minimum or maximum.
    if (row->currency != hits.front()->currency) return subscription_unknown_cost();
    lo = std::min(lo, row->monthly_minor);
    hi = std::max(hi, row->monthly_minor);
  }
  MonthlyCost c;
  // Several hits at one price still count as exact; "business" spans 2000 to 2500 and is a range.
  c.status = lo == hi ? MonthlyCostStatus::ExactCatalog : MonthlyCostStatus::RangeCatalog;
  c.min_minor = lo;
  c.max_minor = hi;
  c.currency = std::string(hits.front()->currency);
  c.source = "official_catalog";
  c.effective_date = std::string(kSubscriptionCatalogDate);
  c.source_url = std::string(hits.front()->source_url);
  return c;
}

}  // namespace corvane
