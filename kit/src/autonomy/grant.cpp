/*
 * Turns an autonomy grant into JSON and back, checks its limits and seals it with a SHA-256 of its
 * own text. The table kGrant drives the hashed text, the stored text and the parser, so they agree
 * on keys and order. A grant must be sealed after its last change and before it is written,
 * because the write validates it first. Reading only parses, so validation is left to the caller.
 */
#include "autonomy/grant.hpp"

#include <set>

#include "platform/clock.hpp"
#include "platform/digest.hpp"
#include "platform/files.hpp"
#include "platform/record.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kOutOfBounds = "consentement autonome hors bornes";
constexpr std::string_view kBadScope = "périmètre autonome invalide";
constexpr std::string_view kBadFingerprint = "empreinte du consentement autonome incohérente";

// The six switches in the order of AutonomyPermissionKind.
constexpr RecordField kPermissionFields[] = {CORVANE_RECORD_FIELDS(AutonomyPermissions, auto_resume, auto_retry,
    auto_agent_failover, auto_local_fallback, auto_model_switch, auto_mode_switch)};
// Any failure reads as no grant: the texts are never shown.
constexpr RecordTexts kTexts{.shape = "consentement autonome illisible", .member = "consentement autonome illisible"};
constexpr RecordTable<AutonomyPermissions> kPermissions{
    {.fields = kPermissionFields, .name = "AutonomyPermissions", .texts = &kTexts, .array = RecordArrayForm::Exact}};

using G = AutonomyGrant;
// The order and the keys enter the hashed text: changing either makes the seals of grants already
// on disk mismatch.
constexpr RecordField kFields[] = {
    CORVANE_RECORD_FIELDS(G, schema, grant_id, project_id, run_id, policy_sha256, allowed_agents),
    record_field<&G::permissions>("permissions", kPermissions),
    CORVANE_RECORD_FIELDS(G, issued_at, expires_at, max_retries, max_transitions, transitions_used, revoked_at,
        grant_sha256)};
constexpr RecordTable<AutonomyGrant> kGrant{
    {.fields = kFields, .name = "AutonomyGrant", .texts = &kTexts, .array = RecordArrayForm::Exact}};

}  // namespace

std::optional<AutonomyPermissionKind> autonomy_permission_kind_from_index(unsigned index) {
  // Index 5 is the last one accepted; 6 gives nullopt, which keeps the cast within the enum.
  if (index >= std::size(kPermissionFields)) return std::nullopt;
  return static_cast<AutonomyPermissionKind>(index);
}

std::string_view autonomy_permission_name(AutonomyPermissionKind kind) {
  return kPermissionFields[static_cast<std::size_t>(kind)].key;
}

bool autonomy_permission_on(const AutonomyPermissions& permissions, AutonomyPermissionKind kind) {
  // The cast holds only while each entry of kPermissionFields names a bool member.
  return *static_cast<const bool*>(record_value(kPermissionFields[static_cast<std::size_t>(kind)], &permissions));
}

std::string autonomy_normalize_id(std::string_view text) {
  std::string out;
  for (char c : text) {
    // The limit counts kept characters, so dropped ones use up none of the 96 places.
    if (out.size() == kAutonomyIdMax) break;
    if (c >= 'A' && c <= 'Z') {
      out += static_cast<char>(c - 'A' + 'a');
    } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.') {
      out += c;
    }
  }
  return out;
}

std::string autonomy_grant_fingerprint_text(const AutonomyGrant& grant) {
  // The grant with an empty fingerprint of its own.
  AutonomyGrant unsealed = grant;
  // The digest cannot cover itself. Clearing it here gives the same text before and after sealing.
  unsealed.grant_sha256.clear();
  return record_compact(kGrant, unsealed);
}

Result<std::string> autonomy_grant_sha256(const AutonomyGrant& grant) {
  return sha256_hex(autonomy_grant_fingerprint_text(grant));
}

Result<void> autonomy_validate_grant_scope(const AutonomyGrant& g) {
  if (g.schema != kAutonomyGrantSchema || g.grant_id.empty() || g.project_id.empty()) return fail(kOutOfBounds);
  if (!is_sha256_hex(g.policy_sha256, {.any_case = true})) return fail(kOutOfBounds);
  if (g.allowed_agents.empty() || g.allowed_agents.size() > kAutonomyMaxAgents) return fail(kOutOfBounds);
  // The first test guards the second: the subtraction is unsigned and would wrap if expires_at
  // were the smaller. A span of exactly 604800 seconds passes.
  if (g.issued_at >= g.expires_at || g.expires_at - g.issued_at > kAutonomyMaxDurationSecs) {
    return fail(kOutOfBounds);
  }
  if (g.max_retries == 0) return fail(kOutOfBounds);
  if (g.max_transitions < 1 || g.max_transitions > kAutonomyMaxTransitions ||
      g.transitions_used > g.max_transitions) {
    return fail(kOutOfBounds);
  }
  std::set<std::string_view> seen;
  for (const auto& agent : g.allowed_agents) {
    if (!seen.insert(agent).second) return fail(kBadScope);
  }
  for (const auto& agent : g.allowed_agents) {
    // An id equal to its own normal form is lower-case, within the alphabet and at most 96 long.
    // "Codex" fails because it becomes "codex".
    if (agent.empty() || agent != autonomy_normalize_id(agent)) return fail(kBadScope);
  }
  if (g.project_id != autonomy_normalize_id(g.project_id)) return fail(kBadScope);
  if (g.run_id && (g.run_id->empty() || *g.run_id != autonomy_normalize_id(*g.run_id))) return fail(kBadScope);
  return {};
}

Result<void> autonomy_validate_grant(const AutonomyGrant& grant) {
  // Limits come before the seal, so a grant that breaks both reports the limit.
  if (auto scope = autonomy_validate_grant_scope(grant); !scope) return scope;
  auto fingerprint = autonomy_grant_sha256(grant);
  if (!fingerprint) return std::unexpected(fingerprint.error());
  if (*fingerprint != grant.grant_sha256) return fail(kBadFingerprint);
  return {};
}

fs::path autonomy_grant_path(const fs::path& home, std::string_view project_id) {
  // Normalising drops slashes, so the id adds no directory level, and "Mon Projet!" shares its
  // file with "monprojet".
  return home / "autonomy" / (autonomy_normalize_id(project_id) + ".json");
}

std::string autonomy_grant_text(const AutonomyGrant& grant) { return record_pretty(kGrant, grant); }

Result<fs::path> autonomy_write_grant_file(const fs::path& home, const AutonomyGrant& grant) {
  // Runs before any directory is made, so a refused grant leaves the disk untouched.
  if (auto valid = autonomy_validate_grant(grant); !valid) return std::unexpected(valid.error());
  const fs::path target = autonomy_grant_path(home, grant.project_id);
  if (auto made = ensure_dirs_below(home, target.parent_path()); !made) {
    return std::unexpected(made.error().display());
  }
  // One rename over the previous grant: a failure leaves the user's consent
  // as it was instead of none.
  WholeWrite options;
  options.temp_prefix = ".autonomy-";
  if (auto w = write_file_whole(target, autonomy_grant_text(grant), options); !w) {
    return std::unexpected(w.error().display());
  }
  return target;
}

std::optional<AutonomyGrant> autonomy_read_grant_text(std::string_view content) {
  auto grant = record_parse(kGrant, content);
  if (!grant) return std::nullopt;
  return std::move(*grant);
}

}  // namespace corvane
