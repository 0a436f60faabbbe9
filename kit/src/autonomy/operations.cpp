/*
 * Creates, stores, loads, revokes and spends autonomy grants. autonomy_create_grant works in
 * memory, and autonomy_store_grant puts its result on disk. Revoking and consuming follow one
 * path: take the lease, load the file, change the grant, seal it again and write it back. The
 * lease guard lives until the function returns, so no other holder's change is lost in between.
 * autonomy_grant_allows and autonomy_grant_permits judge a grant value without touching the disk.
 */
#include "autonomy/operations.hpp"

#include <algorithm>
#include <limits>

#include "platform/clock.hpp"
#include "platform/files.hpp"
#include "platform/lease.hpp"
#include "platform/saturating.hpp"
#include "platform/text.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLeaseName = "autonomy-grants";
constexpr std::string_view kNotFound = "consentement autonome introuvable";
constexpr std::string_view kNotAllowed = "consentement autonome absent, expiré ou périmé";
constexpr std::string_view kOutsideConsent = "transition hors consentement autonome";

// One lease name serves the whole home, so writers for different projects exclude each other too.
Result<LeaseGuard> take_lease(const fs::path& home) {
  return lease_lock_acquire_below(home, home / "autonomy", kLeaseName);
}

bool agent_allowed(const AutonomyGrant& grant, std::string_view agent) {
  // Names in a valid grant are already normalised, so only the one asked for needs it: "Codex"
  // finds "codex".
  const std::string normalised = autonomy_normalize_id(agent);
  return std::find(grant.allowed_agents.begin(), grant.allowed_agents.end(), normalised) !=
         grant.allowed_agents.end();
}

// Reseals and writes a changed grant; the grant as written.
Result<AutonomyGrant> reseal_and_write(const fs::path& home, AutonomyGrant grant) {
  auto fingerprint = autonomy_grant_sha256(grant);
  if (!fingerprint) return std::unexpected(fingerprint.error());
  // The write refuses a mismatched seal, so it must be renewed after the last change.
  grant.grant_sha256 = std::move(*fingerprint);
  if (auto written = autonomy_write_grant_file(home, grant); !written) {
    return std::unexpected(written.error());
  }
  return grant;
}

}  // namespace

Result<AutonomyGrant> autonomy_create_grant(const AutonomyGrantRequest& request) {
  AutonomyGrant g;
  for (const auto& agent : request.allowed_agents) {
    std::string normalised = autonomy_normalize_id(agent);
    // Names that normalise to nothing are dropped; if none remains, the scope check refuses the
    // grant.
    if (!normalised.empty()) g.allowed_agents.push_back(std::move(normalised));
  }
  // std::unique removes only neighbouring duplicates, so the sort must come first: "fable",
  // "Codex", "codex" ends as codex, fable. Sorting also makes the fingerprint independent of the
  // order in the request.
  std::sort(g.allowed_agents.begin(), g.allowed_agents.end());
  g.allowed_agents.erase(std::unique(g.allowed_agents.begin(), g.allowed_agents.end()), g.allowed_agents.end());
  g.schema = std::string(kAutonomyGrantSchema);
  g.grant_id = std::to_string(unique_timestamp_nanos());
  g.project_id = autonomy_normalize_id(request.project_id);
  if (request.run_id) {
    std::string run = autonomy_normalize_id(*request.run_id);
    if (!run.empty()) g.run_id = std::move(run);
  }
  g.policy_sha256 = ascii_lower(text_trim_ws(request.policy_sha256));
  g.permissions = request.permissions;
  g.max_retries = request.max_retries;
  g.max_transitions = request.max_transitions;
  g.issued_at = request.now;
  // A plain sum could wrap to a time before issued_at; the capped one still faces the seven-day
  // limit below.
  g.expires_at = saturating_add_u64(request.now, request.duration_secs);
  g.transitions_used = 0;
  if (auto scope = autonomy_validate_grant_scope(g); !scope) return std::unexpected(scope.error());
  auto fingerprint = autonomy_grant_sha256(g);
  if (!fingerprint) return std::unexpected(fingerprint.error());
  g.grant_sha256 = std::move(*fingerprint);
  if (auto valid = autonomy_validate_grant(g); !valid) return std::unexpected(valid.error());
  return g;
}

Result<void> autonomy_store_grant(const fs::path& home, const AutonomyGrant& grant) {
  auto lease = take_lease(home);
  if (!lease) return std::unexpected(lease.error());
  if (auto written = autonomy_write_grant_file(home, grant); !written) {
    return std::unexpected(written.error());
  }
  return {};
}

std::optional<AutonomyGrant> autonomy_load_grant(const fs::path& home, std::string_view project_id) {
  auto bytes = read_file(autonomy_grant_path(home, project_id));
  if (!bytes) return std::nullopt;
  auto grant = autonomy_read_grant_text(*bytes);
  // Revoked and expired grants still load, since validation ignores both; callers ask
  // autonomy_grant_allows.
  if (!grant || !autonomy_validate_grant(*grant)) return std::nullopt;
  // Another project's grant under this name is no consent for this one, and
  // rewriting it would land in the other project's file.
  if (grant->project_id != autonomy_normalize_id(project_id)) return std::nullopt;
  return grant;
}

Result<AutonomyGrant> autonomy_revoke_grant(const fs::path& home, std::string_view project_id,
                                            std::uint64_t now) {
  auto lease = take_lease(home);
  if (!lease) return std::unexpected(lease.error());
  // Loaded under the lease, so the change applies to the latest stored state.
  auto grant = autonomy_load_grant(home, project_id);
  if (!grant) return fail(kNotFound);
  grant->revoked_at = now;
  return reseal_and_write(home, std::move(*grant));
}

bool autonomy_grant_allows(const AutonomyGrant& grant, std::string_view project_id,
                           std::optional<std::string_view> run_id, std::string_view policy_sha256,
                           std::uint64_t now) {
  if (!autonomy_validate_grant(grant)) return false;
  if (grant.revoked_at) return false;
  // The expiry second is already outside: issued at 1700000000 for 3600 seconds, the last valid
  // second is 1700003599.
  if (now >= grant.expires_at) return false;
  if (autonomy_normalize_id(project_id) != grant.project_id) return false;
  // Compared as it stands, so the caller must use the letter case of the stored value.
  if (policy_sha256 != grant.policy_sha256) return false;
  // A grant without a run covers any run; one bound to a run refuses a caller that names none.
  if (grant.run_id && (!run_id || autonomy_normalize_id(*run_id) != *grant.run_id)) return false;
  return grant.transitions_used < grant.max_transitions;
}

bool autonomy_grant_permits(const AutonomyGrant& grant, AutonomyPermissionKind kind,
                            std::optional<std::string_view> agent) {
  if (!autonomy_permission_on(grant.permissions, kind)) return false;
  // Without an agent the switch alone decides.
  return !agent || agent_allowed(grant, *agent);
}

Result<AutonomyGrant> autonomy_consume_transition(const fs::path& home, std::string_view project_id,
                                                  std::optional<std::string_view> run_id,
                                                  std::string_view policy_sha256, std::uint64_t now,
                                                  AutonomyPermissionKind kind,
                                                  std::optional<std::string_view> agent) {
  auto lease = take_lease(home);
  if (!lease) return std::unexpected(lease.error());
  auto grant = autonomy_load_grant(home, project_id);
  if (!grant) return fail(kNotFound);
  // Tested before the switches, so an expired grant reports kNotAllowed even if the switch is off
  // too.
  if (!autonomy_grant_allows(*grant, project_id, run_id, policy_sha256, now)) return fail(kNotAllowed);
  if (!autonomy_grant_permits(*grant, kind, agent)) return fail(kOutsideConsent);
  // The check above ensures that used is below the budget, so 15 of 16 becomes 16, which still
  // validates, and the next call is refused.
  if (grant->transitions_used < std::numeric_limits<std::uint16_t>::max()) ++grant->transitions_used;
  // The caller gets a grant only once the spent transition is on disk.
  return reseal_and_write(home, std::move(*grant));
}

}  // namespace corvane
