/*
 * Produces the subscription snapshot handed to callers and maintains the user's declared amounts.
 * A refresh reuses a recent stored snapshot or probes the agents and stores the result;
 * declarations are laid over the copy on its way out, so refreshing does not write them into the
 * snapshot file. Changes to declarations share one mutex, while reads take no lock and rely on
 * files being replaced by a rename. A state file that is missing or does not parse counts as no
 * state, not as an error.
 */
#include "subscription/snapshot.hpp"

#include <chrono>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "platform/clock.hpp"
#include "platform/files.hpp"
#include "platform/home.hpp"
#include "platform/saturating.hpp"
#include "platform/text.hpp"
#include "subscription/catalog.hpp"
#include "subscription/probe.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;

// Both state files are read whole; anything this large is no file of ours.
constexpr std::size_t kStateFileMax = 8 * 1024 * 1024;

// Declaration changes read, edit and rewrite the whole file: within this
// process they run one at a time so that none is lost.
std::mutex& declarations_mutex() {
  // A function-local static is built on first use, and the language makes that construction
  // thread-safe.
  static std::mutex m;
  return m;
}

std::optional<std::string> read_state_file(const fs::path& path) {
  auto read = read_file_bounded(path, kStateFileMax);
  // A failed read and a file over the limit look the same to the callers: both give nothing.
  if (!read || read->over_limit) return std::nullopt;
  return std::move(read->bytes);
}

// Compares exactly, so the id has to go through subscription_normalize_id first.
bool is_probed_agent(std::string_view agent) {
  for (auto a : kSubscriptionAgents)
    if (a == agent) return true;
  return false;
}

// Trimmed, upper-cased, exactly three ASCII letters.
std::optional<std::string> iso_currency(std::string_view currency) {
  // Trimming comes before the length check, so " usd " gives USD. The length counts bytes: "ÉUR"
  // takes four in UTF-8 and fails there, while "U$D" passes it and fails the letter check.
  std::string c = ascii_upper(text_trim_ws_view(currency));
  if (c.size() != 3) return std::nullopt;
  for (char ch : c)
    if (ch < 'A' || ch > 'Z') return std::nullopt;
  return c;
}

// The caller must already hold declarations_mutex. The mutex is not recursive, so code under the
// lock has to call this and not subscription_write_declarations.
Result<void> write_declarations_locked(const fs::path& home, const SubscriptionDeclarations& declarations) {
  if (auto layout = home_ensure_layout(home); !layout) return std::unexpected(layout.error().display());
  return subscription_write_state_file(home, kSubscriptionDeclarationsFile, declarations.serialize());
}

}  // namespace

std::string subscription_utc_date(std::uint64_t unix_secs) {
  using namespace std::chrono;
  // Flooring drops the time of day: 86399 still gives 1970-01-01 and 86400 gives 1970-01-02.
  const sys_days day{floor<days>(sys_seconds{seconds{static_cast<std::int64_t>(unix_secs)}})};
  const year_month_day ymd{day};
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                     static_cast<unsigned>(ymd.day()));
}

Result<void> subscription_write_state_file(const fs::path& home, std::string_view name, std::string_view text) {
  const fs::path target = home / name;
  const fs::path parent = target.parent_path();
  // An empty home joined with a bare file name has no parent folder; without this check the file
  // would land in the current directory.
  if (parent.empty()) return std::unexpected(std::string("dossier de persistance invalide"));
  if (auto made = ensure_dirs(parent); !made) return std::unexpected(made.error().display());
  WholeWrite options;
  options.temp_prefix = ".subscription-";
  // One rename over the target: the previous file stays whole until the new
  // one replaces it.
  if (auto written = write_file_whole(target, text, options); !written)
    return std::unexpected(written.error().display());
  return {};
}

std::optional<SubscriptionSnapshot> subscription_read_snapshot(const fs::path& home) {
  auto bytes = read_state_file(home / kSubscriptionSnapshotFile);
  if (!bytes) return std::nullopt;
  auto snapshot = SubscriptionSnapshot::deserialize(*bytes);
  // Text that parses may still name another schema. Treating it as absent makes the next refresh
  // probe again.
  if (!snapshot || snapshot->schema != kSubscriptionSnapshotSchema) return std::nullopt;
  return std::move(*snapshot);
}

SubscriptionDeclarations subscription_read_declarations(const fs::path& home) {
  auto bytes = read_state_file(home / kSubscriptionDeclarationsFile);
  if (!bytes) return {};
  auto declarations = SubscriptionDeclarations::deserialize(*bytes);
  if (!declarations || declarations->schema != kSubscriptionDeclarationsSchema) return {};
  return std::move(*declarations);
}

Result<void> subscription_write_declarations(const fs::path& home, const SubscriptionDeclarations& declarations) {
  // Covers the write alone. A read, edit and write that must not lose a concurrent change belongs
  // under a single lock, as in subscription_declare_plan.
  std::lock_guard lock(declarations_mutex());
  return write_declarations_locked(home, declarations);
}

SubscriptionSnapshot subscription_monthly_cost(const fs::path& home, SubscriptionSnapshot snapshot) {
  const SubscriptionDeclarations declarations = subscription_read_declarations(home);
  std::map<std::string, const SubscriptionDeclaration*, std::less<>> by_agent;
  // The map points into the entries, which stay unchanged until it is gone. Assigning through the
  // key lets a later entry of the same agent replace an earlier one.
  for (const auto& entry : declarations.entries) by_agent[entry.agent_id] = &entry;
  for (auto& o : snapshot.observations) {
    auto it = by_agent.find(o.agent_id);
    if (it == by_agent.end()) continue;
    const SubscriptionDeclaration& d = *it->second;
    // A new record replaces the whole cost, so no catalogue address or range stays behind; equal
    // minimum and maximum express one exact amount.
    MonthlyCost c;
    c.status = MonthlyCostStatus::UserDeclared;
    c.min_minor = d.monthly_minor;
    c.max_minor = d.monthly_minor;
    c.currency = d.currency;
    c.source = "user_declared";
    c.effective_date = d.confirmed_on;
    o.monthly_cost = std::move(c);
    // A plan found by the probe is kept. Without one, the source becomes user_declared even if the
    // declaration names no plan either.
    if (!o.plan_id) {
      o.plan_id = d.plan_id;
      o.plan_source = "user_declared";
    }
    o.detail = std::string(kSubscriptionDeclaredDetail);
  }
  return snapshot;
}

Result<SubscriptionSnapshot> subscription_refresh_snapshot(const fs::path& home, bool refresh) {
  if (!refresh) {
    if (auto stored = subscription_read_snapshot(home)) {
      const std::uint64_t now = unix_now_secs();
      // A snapshot dated in the future gets age 0 instead of a huge wrapped value, and so counts
      // as fresh. An age of 899 is reused, 900 leads to a probe.
      const std::uint64_t age = saturating_sub_u64(now, stored->observed_at);
      if (age < kSubscriptionFreshSecs || now == 0) return subscription_monthly_cost(home, std::move(*stored));
    }
  }
  if (auto layout = home_ensure_layout(home); !layout) return std::unexpected(layout.error().display());
  SubscriptionSnapshot snapshot;
  // One time serves the whole refresh: it is also passed to each probe.
  snapshot.observed_at = unix_now_secs();
  snapshot.catalog_effective_date = std::string(kSubscriptionCatalogDate);
  for (auto agent : kSubscriptionAgents)
    snapshot.observations.push_back(subscription_probe_cli(agent, snapshot.observed_at));
  // Stored before the declarations are applied, so clearing one later brings the probed cost back
  // without a new probe. If this write fails, the probed result is not returned.
  if (auto written = subscription_write_state_file(home, kSubscriptionSnapshotFile, snapshot.serialize());
      !written)
    return std::unexpected(written.error());
  return subscription_monthly_cost(home, std::move(snapshot));
}

Result<void> subscription_declare_plan(const fs::path& home, std::string_view agent_id,
                                       const std::optional<std::string>& plan_id, std::uint64_t monthly_minor,
                                       std::string_view currency) {
  const std::string agent = subscription_normalize_id(agent_id);
  if (!is_probed_agent(agent)) return std::unexpected(std::string("agent de forfait inconnu"));
  if (monthly_minor < 1 || monthly_minor > kSubscriptionDeclaredMax)
    return std::unexpected(std::string("coût mensuel hors bornes"));
  auto code = iso_currency(currency);
  if (!code) return std::unexpected(std::string("devise ISO à trois lettres requise"));
  std::optional<std::string> plan;
  if (plan_id) {
    // Normalising can leave nothing, as with "!!!", and that is stored as no plan.
    std::string p = subscription_normalize_id(*plan_id);
    if (!p.empty()) plan = std::move(p);
  }
  std::lock_guard lock(declarations_mutex());
  SubscriptionDeclarations declarations = subscription_read_declarations(home);
  // Removing before adding leaves one entry per agent and moves a redeclared agent to the end:
  // codex, fable, kimi, then codex again gives fable, kimi, codex.
  std::erase_if(declarations.entries, [&](const auto& e) { return e.agent_id == agent; });
  declarations.entries.push_back(
      {agent, std::move(plan), monthly_minor, std::move(*code), subscription_utc_date(unix_now_secs())});
  return write_declarations_locked(home, declarations);
}

// Does not check that the agent is a known one. The file is rewritten even when nothing matched,
// so clearing in a home without declarations creates a file with an empty list.
Result<void> subscription_clear_declaration(const fs::path& home, std::string_view agent_id) {
  const std::string agent = subscription_normalize_id(agent_id);
  std::lock_guard lock(declarations_mutex());
  SubscriptionDeclarations declarations = subscription_read_declarations(home);
  std::erase_if(declarations.entries, [&](const auto& e) { return e.agent_id == agent; });
  return write_declarations_locked(home, declarations);
}

}  // namespace corvane
