#pragma once
// The autonomy grant: a project's time-limited consent that its runs may
// resume, retry, hand a task over or switch a client's model or mode on their
// own, within two budgets, while the execution policy keeps the fingerprint
// the consent was given under. One file per project,
// <home>/autonomy/<project>.json, sealed by `grant_sha256`.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"

namespace corvane {

inline constexpr std::string_view kAutonomyGrantSchema = "corvane.autonomy-grant.v1";
inline constexpr std::size_t kAutonomyIdMax = 96;
inline constexpr std::uint64_t kAutonomyMaxDurationSecs = 604'800;
inline constexpr std::size_t kAutonomyMaxAgents = 8;
inline constexpr std::uint16_t kAutonomyMaxTransitions = 64;

struct AutonomyPermissions {
  bool auto_resume = false;
  bool auto_retry = false;
  bool auto_agent_failover = false;
  bool auto_local_fallback = false;
  bool auto_model_switch = false;
  bool auto_mode_switch = false;

  bool operator==(const AutonomyPermissions&) const = default;
};

// One switch, by position 0..5 in the order above.
enum class AutonomyPermissionKind : std::uint8_t {
  auto_resume,
  auto_retry,
  auto_agent_failover,
  auto_local_fallback,
  auto_model_switch,
  auto_mode_switch,
};

std::optional<AutonomyPermissionKind> autonomy_permission_kind_from_index(unsigned index);
std::string_view autonomy_permission_name(AutonomyPermissionKind kind);
bool autonomy_permission_on(const AutonomyPermissions& permissions, AutonomyPermissionKind kind);

// Fields in file order (also the order of the fingerprint text and of the
// array form).
struct AutonomyGrant {
  std::string schema;
  std::string grant_id;
  std::string project_id;
  std::optional<std::string> run_id;
  std::string policy_sha256;
  std::vector<std::string> allowed_agents;
  AutonomyPermissions permissions;
  std::uint64_t issued_at = 0;
  std::uint64_t expires_at = 0;
  std::uint16_t max_retries = 0;
  std::uint16_t max_transitions = 0;
  std::uint16_t transitions_used = 0;
  std::optional<std::uint64_t> revoked_at;
  std::string grant_sha256;

  bool operator==(const AutonomyGrant&) const = default;
};

// Keeps ASCII letters, digits, "-", "_" and "." (at most 96 of them) and
// lower-cases them; everything else is dropped. Idempotent; may be empty.
std::string autonomy_normalize_id(std::string_view text);

// The compact 14-key JSON the fingerprint is taken over (`grant_sha256` as
// "").
std::string autonomy_grant_fingerprint_text(const AutonomyGrant& grant);
// 64 lowercase hexadecimal digits.
Result<std::string> autonomy_grant_sha256(const AutonomyGrant& grant);

// Bounds ("consentement autonome hors bornes"), then scope ("périmètre
// autonome invalide"), in order.
Result<void> autonomy_validate_grant_scope(const AutonomyGrant& grant);
// Scope, then the stored fingerprint against a fresh one ("empreinte du
// consentement autonome incohérente").
Result<void> autonomy_validate_grant(const AutonomyGrant& grant);

// <home>/autonomy/<normalised project>.json
std::filesystem::path autonomy_grant_path(const std::filesystem::path& home, std::string_view project_id);

// The pretty JSON of a grant file, "}" last.
std::string autonomy_grant_text(const AutonomyGrant& grant);
// Validates, then writes through ".autonomy-<n>.tmp" (created exclusively,
// mode 0600, never through a link) renamed over the previous file, so the
// project is never left without its grant by a failed write. Call with the
// lease "autonomy-grants" held.
Result<std::filesystem::path> autonomy_write_grant_file(const std::filesystem::path& home,
                                                        const AutonomyGrant& grant);
// The JSON form (object or 14-value array) as a record; not yet validated.
std::optional<AutonomyGrant> autonomy_read_grant_text(std::string_view content);

}  // namespace corvane
