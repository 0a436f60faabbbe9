#include "autonomy/grant.hpp"

#include <set>

#include <fmt/format.h>

#include "platform/clock.hpp"
#include "platform/files.hpp"
#include "platform/json.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kOutOfBounds = "consentement autonome hors bornes";
constexpr std::string_view kBadScope = "périmètre autonome invalide";
constexpr std::string_view kBadFingerprint = "empreinte du consentement autonome incohérente";

constexpr std::array<std::string_view, 14> kFields = {
    "schema",      "grant_id",   "project_id",  "run_id",          "policy_sha256",
    "allowed_agents", "permissions", "issued_at", "expires_at",    "max_retries",
    "max_transitions", "transitions_used", "revoked_at", "grant_sha256"};

constexpr std::array<std::string_view, 6> kSwitches = {
    "auto_resume",         "auto_retry",        "auto_agent_failover",
    "auto_local_fallback", "auto_model_switch", "auto_mode_switch"};

std::unexpected<std::string> fail(std::string_view text) { return std::unexpected(std::string(text)); }

// The six switches in the order of kSwitches.
constexpr bool AutonomyPermissions::*kSwitchFields[] = {
    &AutonomyPermissions::auto_resume,         &AutonomyPermissions::auto_retry,
    &AutonomyPermissions::auto_agent_failover, &AutonomyPermissions::auto_local_fallback,
    &AutonomyPermissions::auto_model_switch,   &AutonomyPermissions::auto_mode_switch};

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

Json permissions_json(const AutonomyPermissions& p) {
  Json o = Json::object();
  for (std::size_t i = 0; i < kSwitches.size(); ++i) o[std::string(kSwitches[i])] = p.*kSwitchFields[i];
  return o;
}

Json grant_json(const AutonomyGrant& g, bool with_fingerprint) {
  Json o = Json::object();
  o["schema"] = g.schema;
  o["grant_id"] = g.grant_id;
  o["project_id"] = g.project_id;
  o["run_id"] = json_optional(g.run_id);
  o["policy_sha256"] = g.policy_sha256;
  o["allowed_agents"] = g.allowed_agents;
  o["permissions"] = permissions_json(g.permissions);
  o["issued_at"] = g.issued_at;
  o["expires_at"] = g.expires_at;
  o["max_retries"] = g.max_retries;
  o["max_transitions"] = g.max_transitions;
  o["transitions_used"] = g.transitions_used;
  o["revoked_at"] = json_optional(g.revoked_at);
  o["grant_sha256"] = with_fingerprint ? g.grant_sha256 : std::string();
  return o;
}

bool get_permissions(const Json& o, AutonomyPermissions& out) {
  const Json* v = json_find(o, "permissions");
  if (!v) return false;
  auto object = json_record_exact(*v, kSwitches);
  if (!object) return false;
  for (std::size_t i = 0; i < kSwitches.size(); ++i) {
    if (!json_take_bool(*object, kSwitches[i], out.*kSwitchFields[i])) return false;
  }
  return true;
}

}  // namespace

std::optional<AutonomyPermissionKind> autonomy_permission_kind_from_index(unsigned index) {
  if (index >= kSwitches.size()) return std::nullopt;
  return static_cast<AutonomyPermissionKind>(index);
}

std::string_view autonomy_permission_name(AutonomyPermissionKind kind) {
  return kSwitches[static_cast<std::size_t>(kind)];
}

bool autonomy_permission_on(const AutonomyPermissions& permissions, AutonomyPermissionKind kind) {
  return permissions.*kSwitchFields[static_cast<std::size_t>(kind)];
}

std::string autonomy_normalize_id(std::string_view text) {
  std::string out;
  for (char c : text) {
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
  return json_compact(grant_json(grant, false));
}

Result<std::string> autonomy_grant_sha256(const AutonomyGrant& grant) {
  return sha256_hex(autonomy_grant_fingerprint_text(grant));
}

Result<void> autonomy_validate_grant_scope(const AutonomyGrant& g) {
  if (g.schema != kAutonomyGrantSchema || g.grant_id.empty() || g.project_id.empty()) return fail(kOutOfBounds);
  if (g.policy_sha256.size() != 64) return fail(kOutOfBounds);
  for (char c : g.policy_sha256) {
    if (!is_hex(c)) return fail(kOutOfBounds);
  }
  if (g.allowed_agents.empty() || g.allowed_agents.size() > kAutonomyMaxAgents) return fail(kOutOfBounds);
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
    if (agent.empty() || agent != autonomy_normalize_id(agent)) return fail(kBadScope);
  }
  if (g.project_id != autonomy_normalize_id(g.project_id)) return fail(kBadScope);
  if (g.run_id && (g.run_id->empty() || *g.run_id != autonomy_normalize_id(*g.run_id))) return fail(kBadScope);
  return {};
}

Result<void> autonomy_validate_grant(const AutonomyGrant& grant) {
  if (auto scope = autonomy_validate_grant_scope(grant); !scope) return scope;
  auto fingerprint = autonomy_grant_sha256(grant);
  if (!fingerprint) return std::unexpected(fingerprint.error());
  if (*fingerprint != grant.grant_sha256) return fail(kBadFingerprint);
  return {};
}

fs::path autonomy_grant_path(const fs::path& home, std::string_view project_id) {
  return home / "autonomy" / (autonomy_normalize_id(project_id) + ".json");
}

std::string autonomy_grant_text(const AutonomyGrant& grant) { return json_pretty(grant_json(grant, true)); }

Result<fs::path> autonomy_write_grant_file(const fs::path& home, const AutonomyGrant& grant) {
  if (auto valid = autonomy_validate_grant(grant); !valid) return std::unexpected(valid.error());
  const fs::path target = autonomy_grant_path(home, grant.project_id);
  if (auto made = ensure_dirs_below(home, target.parent_path()); !made) {
    return std::unexpected(made.error().display());
  }
  // One rename over the previous grant: a failure leaves the user's consent
  // as it was instead of none.
  WholeWrite options;
  options.temp_name = fmt::format(".autonomy-{}.tmp", unique_timestamp_nanos());
  if (auto w = write_file_whole(target, autonomy_grant_text(grant), options); !w) {
    return std::unexpected(w.error().display());
  }
  return target;
}

std::optional<AutonomyGrant> autonomy_read_grant_text(std::string_view content) {
  auto doc = json_parse_strict(content);
  if (!doc) return std::nullopt;
  auto o = json_record_exact(*doc, kFields);
  if (!o) return std::nullopt;
  AutonomyGrant g;
  const bool ok = json_take_text(*o, "schema", g.schema) && json_take_text(*o, "grant_id", g.grant_id) &&
                  json_take_text(*o, "project_id", g.project_id) &&
                  json_take_text(*o, "policy_sha256", g.policy_sha256) && json_take_texts(*o, "allowed_agents", g.allowed_agents) &&
                  get_permissions(*o, g.permissions) && json_take_u64(*o, "issued_at", g.issued_at) &&
                  json_take_u64(*o, "expires_at", g.expires_at) && json_take_u16(*o, "max_retries", g.max_retries) &&
                  json_take_u16(*o, "max_transitions", g.max_transitions) &&
                  json_take_u16(*o, "transitions_used", g.transitions_used) &&
                  json_take_optional_text(*o, "run_id", g.run_id) &&
                  json_take_optional_u64(*o, "revoked_at", g.revoked_at) &&
                  json_take_text(*o, "grant_sha256", g.grant_sha256);
  if (!ok) return std::nullopt;
  return g;
}

}  // namespace corvane
