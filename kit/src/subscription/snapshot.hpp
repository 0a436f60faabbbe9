#pragma once
// The two subscription files of the state home: the last probe of the four
// cloud agents (`subscription-snapshot.json`, reused for 900 s) and the
// user's own declarations (`subscription-declarations.json`), applied to
// every snapshot handed out so that a declared amount wins over the
// catalogue.
//
//   auto shown = subscription_refresh_snapshot(home, false);  // or an error text
//   subscription_declare_plan(home, "codex", "plus", 2300, "EUR");
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "subscription/records.hpp"

namespace corvane {

inline constexpr std::string_view kSubscriptionSnapshotFile = "subscription-snapshot.json";
inline constexpr std::string_view kSubscriptionDeclarationsFile = "subscription-declarations.json";
inline constexpr std::uint64_t kSubscriptionFreshSecs = 900;
inline constexpr std::uint64_t kSubscriptionDeclaredMax = 10'000'000;
inline constexpr std::string_view kSubscriptionDeclaredDetail =
    "montant mensuel confirmé localement ; aucun accès à une facture";

// The probed agents, in probe order.
inline constexpr std::string_view kSubscriptionAgents[] = {"fable", "codex", "grok", "kimi"};

// With `refresh` false a stored snapshot younger than 900 s (or dated in
// the future) is returned without probing. Otherwise the four agents are
// probed and the new snapshot stored. Declarations applied either way.
Result<SubscriptionSnapshot> subscription_refresh_snapshot(const std::filesystem::path& home, bool refresh);

// The stored snapshot; nothing when missing, unreadable or of another schema.
std::optional<SubscriptionSnapshot> subscription_read_snapshot(const std::filesystem::path& home);

// Checks in order: agent, amount, currency; nothing is read or written when
// one fails.
Result<void> subscription_declare_plan(const std::filesystem::path& home, std::string_view agent_id,
                                       const std::optional<std::string>& plan_id, std::uint64_t monthly_minor,
                                       std::string_view currency);
Result<void> subscription_clear_declaration(const std::filesystem::path& home, std::string_view agent_id);

// Never fails: a missing or unreadable file gives no entries.
SubscriptionDeclarations subscription_read_declarations(const std::filesystem::path& home);
Result<void> subscription_write_declarations(const std::filesystem::path& home,
                                             const SubscriptionDeclarations& declarations);

// Replaces `<home>/<name>` whole with `text` through ".subscription-<n>.tmp"
// and one rename over the target.
Result<void> subscription_write_state_file(const std::filesystem::path& home, std::string_view name,
                                           std::string_view text);

// The snapshot with the home's declarations applied (the later entry of an
// agent wins).
SubscriptionSnapshot subscription_monthly_cost(const std::filesystem::path& home, SubscriptionSnapshot snapshot);

// "YYYY-MM-DD" of a Unix time, in UTC.
std::string subscription_utc_date(std::uint64_t unix_secs);

}  // namespace corvane
