#pragma once
// Operations over autonomy grants. Create and the two checks touch no file;
// store, revoke and consume change the grant file under the cross-process
// lease "autonomy-grants" (in <home>/autonomy, shared by all projects); load
// reads without a lock and treats a damaged, edited or foreign file as no
// grant.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "autonomy/grant.hpp"

namespace corvane {

struct AutonomyGrantRequest {
  std::string project_id;
  std::optional<std::string> run_id;
  std::string policy_sha256;
  std::vector<std::string> allowed_agents;
  std::uint64_t now = 0;
  std::uint64_t duration_secs = 0;
  std::uint16_t max_retries = 0;
  std::uint16_t max_transitions = 0;
  AutonomyPermissions permissions;
};

// A new sealed grant: ids normalised, agents sorted without repeats, policy
// fingerprint trimmed and lower-cased, a fresh grant_id.
Result<AutonomyGrant> autonomy_create_grant(const AutonomyGrantRequest& request);
// Replaces the project's grant file, whatever it held.
Result<void> autonomy_store_grant(const std::filesystem::path& home, const AutonomyGrant& grant);
std::optional<AutonomyGrant> autonomy_load_grant(const std::filesystem::path& home, std::string_view project_id);
// Sets revoked_at to `now` (again if already revoked) and reseals.
Result<AutonomyGrant> autonomy_revoke_grant(const std::filesystem::path& home, std::string_view project_id,
                                            std::uint64_t now);

// Valid, not revoked, not expired at `now`, same project, same policy
// fingerprint byte for byte, same run when the grant names one, and budget
// left.
bool autonomy_grant_allows(const AutonomyGrant& grant, std::string_view project_id,
                           std::optional<std::string_view> run_id, std::string_view policy_sha256,
                           std::uint64_t now);
// The switch is on and, when an agent is named, it is allowed. Looks at
// nothing else: callers ask autonomy_grant_allows as well.
bool autonomy_grant_permits(const AutonomyGrant& grant, AutonomyPermissionKind kind,
                            std::optional<std::string_view> agent);

// Checks again under the lease and spends one transition.
Result<AutonomyGrant> autonomy_consume_transition(const std::filesystem::path& home, std::string_view project_id,
                                                  std::optional<std::string_view> run_id,
                                                  std::string_view policy_sha256, std::uint64_t now,
                                                  AutonomyPermissionKind kind,
                                                  std::optional<std::string_view> agent);

}  // namespace corvane
