/*
 * Lets the page read, give and revoke a project's consent to autonomous mode. The commands trim
 * the project id, act on the policy and grant stored under the home, and build their answer by
 * reading both back, so the page sees what was really saved. A grant carries the hash of the
 * execution policy it was given under, and a later policy edit makes it inactive until consent is
 * given again. Enabling therefore has a fixed order: refusals, policy switch, hash, grant. The
 * registered handlers only unpack arguments and turn the view into JSON.
 */
#include "autonomy_commands/autonomy_view.hpp"

#include <algorithm>
#include <system_error>

#include "autonomy/operations.hpp"
#include "continuity/operations.hpp"
#include "execution_profile/policy.hpp"
#include "lib/command_registry.hpp"
#include "platform/clock.hpp"
#include "platform/home.hpp"
#include "platform/record.hpp"
#include "platform/text.hpp"
#include "projects/project.hpp"

namespace corvane {
namespace {

constexpr std::size_t kContinuityScan = 200;
constexpr std::uint16_t kEnableMaxRetries = 8;
// The page sees this limit as maxTransitions; the retry limit goes into the grant but is not part
// of the view.
constexpr std::uint16_t kEnableMaxTransitions = 16;

// The first matching reason wins, so the order decides what the user reads. A grant ending at
// 1,900 and revoked at 1,100 reads as revoked at 5,000, not expired. The last text covers whatever
// else made autonomy_grant_allows refuse.
std::string_view grant_detail(const AutonomyGrant& grant, bool active, const std::string& policy,
                              std::uint64_t now) {
  if (active) return "Reprises, replis et changements de profil bornés sont autorisés";
  if (grant.revoked_at) return "Consentement autonome révoqué";
  if (now >= grant.expires_at) return "Consentement autonome expiré";
  if (grant.policy_sha256 != policy) return "Politique modifiée ; nouveau consentement requis";
  return "Consentement autonome épuisé ou hors périmètre";
}

}  // namespace

// An unreadable policy fails the view, but an unreadable grant does not: it gives the closed view,
// as if consent had never been given.
Result<AutonomyStatusView> autonomy_status_view(const std::filesystem::path& home, std::string_view project_id,
                                                std::uint64_t now) {
  auto policy = execution_policy_load(home);
  if (!policy) return std::unexpected(policy.error());
  auto sha = execution_policy_sha256(*policy);
  if (!sha) return std::unexpected(sha.error());
  AutonomyStatusView view;
  // Set before the grant is looked up, so that the view without a grant carries the hash too.
  view.policy_sha256 = *sha;
  const auto grant = autonomy_load_grant(home, project_id);
  if (!grant) {
    view.project_id = std::string(project_id);
    view.detail = "Mode autonome fermé pour cet atelier";
    return view;
  }
  // Configured means a grant could be read, active that it allows something at `now`. An expired
  // or revoked grant is configured and inactive.
  view.configured = true;
  view.active = autonomy_grant_allows(*grant, project_id, std::nullopt, *sha, now);
  view.project_id = grant->project_id;
  view.expires_at = grant->expires_at;
  view.transitions_used = grant->transitions_used;
  view.max_transitions = grant->max_transitions;
  view.allowed_agents = grant->allowed_agents;
  view.detail = std::string(grant_detail(*grant, view.active, *sha, now));
  return view;
}

Result<AutonomyStatusView> autonomy_status_view(const std::filesystem::path& home, std::string_view project_id) {
  return autonomy_status_view(home, project_id, unix_now_secs());
}

namespace {

// A new view field must be listed here to reach the page. The names go out in camel case,
// project_id as projectId, and the status test compares the resulting text in this order.
constexpr RecordField kStatusViewFields[] = {
    CORVANE_RECORD_FIELDS_CAMEL(AutonomyStatusView, configured, active, project_id, expires_at, transitions_used,
                                max_transitions, allowed_agents, policy_sha256, detail)};
constexpr RecordTable<AutonomyStatusView> kStatusView{{.fields = kStatusViewFields, .name = "AutonomyStatusView"}};

}  // namespace

Json autonomy_status_view_json(const AutonomyStatusView& view) { return record_to_json(kStatusView, view); }

// A duration out of range is moved to the nearest bound and not refused: 0 becomes the minimum.
std::uint64_t autonomy_clamp_duration(std::uint64_t secs) {
  return std::clamp(secs, kAutonomyEnableMinSecs, kAutonomyEnableMaxSecs);
}

Result<AutonomyStatusView> autonomy_status_command(const std::filesystem::path& home, std::string_view project_id) {
  const std::string id = text_trim_ws(project_id);
  if (id.empty()) return std::unexpected(std::string("sélectionne un projet avant le mode autonome"));
  return autonomy_status_view(home, id);
}

// The refusals come before the policy or the grant is written. Past them the two are saved one
// after the other, without undoing the first if the second fails.
Result<AutonomyStatusView> autonomy_enable_command(const std::filesystem::path& home, std::string_view project_id,
                                                   const std::vector<std::string>& allowed_agents,
                                                   std::uint64_t duration_secs) {
  if (auto layout = home_ensure_layout(home); !layout) return std::unexpected(layout.error().display());
  const std::string id = text_trim_ws(project_id);
  if (id.empty() || !projects_find(home, id)) return std::unexpected(std::string("projet autonome introuvable"));
  for (const auto& state : continuity_list_states(home, kContinuityScan)) {
    // Only a waiting or building mission of this same project blocks the consent; a cancelled one
    // does not.
    if (state.project_id != id) continue;
    if (state.status == ContinuityStatus::WaitingResources || state.status == ContinuityStatus::Building)
      return std::unexpected(
          std::string("une mission est déjà engagée ; son contrat ne peut pas être élargi après le GO"));
  }
  auto policy = execution_policy_load(home);
  if (!policy) return std::unexpected(policy.error());
  // Saved only when the mode really changes, so enabling again leaves the policy file alone.
  if (policy->mode_change != kModeAdapterConfirmed) {
    // Consent to switch profiles on its own only means something when the
    // adapter may apply the change.
    policy->mode_change = std::string(kModeAdapterConfirmed);
    if (auto saved = execution_policy_save(home, *policy); !saved) return std::unexpected(saved.error());
  }
  // Hashed after the switch. With the earlier hash the grant would not match the saved policy and
  // would be inactive from the start.
  auto sha = execution_policy_sha256(*policy);
  if (!sha) return std::unexpected(sha.error());
  AutonomyGrantRequest request;
  request.project_id = id;
  request.policy_sha256 = *sha;
  request.allowed_agents = allowed_agents;
  request.now = unix_now_secs();
  request.duration_secs = autonomy_clamp_duration(duration_secs);
  request.max_retries = kEnableMaxRetries;
  request.max_transitions = kEnableMaxTransitions;
  request.permissions = {true, true, true, true, true, true};
  // The agent list is checked here, after the policy was saved: a list of blanks is refused, yet
  // the mode stays switched.
  auto grant = autonomy_create_grant(request);
  if (!grant) return std::unexpected(grant.error());
  if (auto stored = autonomy_store_grant(home, *grant); !stored) return std::unexpected(stored.error());
  return autonomy_status_view(home, id);
}

// Revoking marks the grant and keeps it, so the view that follows is still configured and says the
// consent was revoked. With no grant to revoke, the error is passed on.
Result<AutonomyStatusView> autonomy_disable_command(const std::filesystem::path& home, std::string_view project_id) {
  const std::string id = text_trim_ws(project_id);
  if (auto revoked = autonomy_revoke_grant(home, id, unix_now_secs()); !revoked)
    return std::unexpected(revoked.error());
  return autonomy_status_view(home, id);
}

namespace {

// Lets the three handlers share one path: an error text goes through unchanged, a view becomes
// JSON.
Result<Json> as_json(Result<AutonomyStatusView> view) {
  if (!view) return std::unexpected(view.error());
  return autonomy_status_view_json(*view);
}

}  // namespace

// The home is looked up inside the handlers, at each call and not at registration, so a changed
// CORVANE_HOME takes effect on the next command.
void register_autonomy_commands(CommandRegistry& registry) {
  registry.set_body("autonomy_status", [](const CommandArgs& args) -> Result<Json> {
    return as_json(autonomy_status_command(state_home_dir(), args.text("projectId")));
  });
  registry.set_body("autonomy_enable", [](const CommandArgs& args) -> Result<Json> {
    return as_json(autonomy_enable_command(state_home_dir(), args.text("projectId"), args.texts("allowedAgents"),
                                           args.u64("durationSecs")));
  });
  registry.set_body("autonomy_disable", [](const CommandArgs& args) -> Result<Json> {
    return as_json(autonomy_disable_command(state_home_dir(), args.text("projectId")));
  });
}

}  // namespace corvane
