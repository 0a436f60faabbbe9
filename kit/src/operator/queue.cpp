/*
 * Takes an Operator request from raw arguments to a stored pending file. Preparation checks the
 * project, intent, task and team, then packs the normalised values and their hashes into a
 * submission; enqueueing, under the requests lock, either returns an open request with the same
 * dedupe fingerprint or stores a new one and prunes old closed ones. The checks run before the
 * lock is taken, so a refused request writes no request file. Both steps share the one clock
 * reading kept in the submission.
 */
#include "operator/queue.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "operator/eligibility.hpp"
#include "operator/identifiers.hpp"
#include "operator/teams.hpp"
#include "operator/transitions.hpp"
#include "platform/clock.hpp"
#include "platform/home.hpp"
#include "platform/saturating.hpp"
#include "platform/text.hpp"
#include "projects/project.hpp"
#include "projects/validate.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;

// Goes by the status alone, not the clock: a request that expired while still pending does not
// count as closed.
bool closed(const OperatorRequest& r) {
  using namespace operator_status;
  return r.status == failed || r.status == revoked || r.status == consulted || r.status == declined;
}

}  // namespace

Result<PreparedOperatorRequest> operator_request_prepare(
    const fs::path& home, std::string_view project_id, std::string_view task, const std::vector<std::string>& agents,
    std::string_view intent, std::uint64_t ttl_secs, const std::optional<HermesOperatorConsultant>& hermes_consultant,
    const std::optional<PublicHandoffBinding>& public_handoff, const OperatorAgentInventory& inventory) {
  if (auto layout = home_ensure_layout(home); !layout) return std::unexpected(layout.error().display());
  auto project_key = operator_validate_identifier(project_id, "projet");
  if (!project_key) return std::unexpected(project_key.error());
  auto profile = projects_find(home, *project_key);
  if (!profile) return fail("projet Operator inconnu");
  if (!profile->configured) return fail("le MCP Operator exige un projet explicitement configure");
  if (auto valid = project_validate(*profile); !valid) return std::unexpected(valid.error());
  if (intent != kOperatorConsultThenBuild && intent != kOperatorConsultOnly) {
    return fail("intention attendue: consult_only ou consult_then_build");
  }
  // This one trimmed text is validated, screened, hashed and stored, so white space around a task
  // can't make a repeat look new.
  const std::string trimmed = text_trim_ws(task);
  if (auto valid = operator_validate_task(trimmed); !valid) return std::unexpected(valid.error());
  if (hermes_consultant) {
    if (auto refused = hermes_operator_validate_consultant(*hermes_consultant)) return fail(*refused);
  }
  if (auto refused = operator_firewall_refusal(trimmed)) return fail(*refused);
  // A team named by the caller and one picked from the inventory both go through the same
  // normalisation and eligibility report.
  const std::vector<std::string> wanted =
      agents.empty() ? operator_select_team(*profile, intent, inventory) : agents;
  auto team = operator_normalize_team(profile->preferred_agents, wanted, intent);
  if (!team) return std::unexpected(team.error());
  const auto report = operator_eligibility_report(*profile, *team, intent, inventory);
  if (!report.eligible) {
    return std::unexpected(
        fmt::format("configuration Operator non eligible: {}", fmt::join(report.blocking_codes, ",")));
  }

  OperatorRequestSubmission submission;
  // A lifetime out of range is not refused but moved to the nearest bound: 0 becomes
  // kOperatorTtlMin.
  submission.ttl_secs = std::clamp(ttl_secs, kOperatorTtlMin, kOperatorTtlMax);
  submission.now = unix_now_secs();
  submission.task_sha256 = sha256_hex(trimmed);
  if (public_handoff) {
    if (auto valid = public_handoff_validate(*public_handoff, submission.task_sha256, intent); !valid) {
      return std::unexpected(valid.error());
    }
  }
  // Must come before `*team` is moved into the submission. The lifetime is not part of the
  // fingerprint, so the same demand with another ttl_secs still matches the open request, which
  // keeps its own expiry.
  submission.dedupe_sha256 = operator_dedupe_fingerprint(*project_key, intent, submission.task_sha256, *team,
                                                         hermes_consultant, public_handoff);
  submission.project_id = *project_key;
  submission.task = trimmed;
  submission.team = std::move(*team);
  submission.hermes_consultant = hermes_consultant;
  submission.public_handoff = public_handoff;
  submission.intent = std::string(intent);

  auto prepared = operator_request_enqueue(home, submission);
  if (!prepared) return prepared;
  // Written for a new request and a reused one alike, once the locked section has returned.
  operator_request_journal(home, prepared->request, "info",
                           prepared->deduplicated ? "operator_request_deduplicated" : "operator_request_prepared",
                           "pending", "Demande Operator preparee; aucune execution et aucune approbation.", false,
                           false);
  return prepared;
}

Result<PreparedOperatorRequest> operator_request_enqueue(const fs::path& home,
                                                         const OperatorRequestSubmission& s) {
  PreparedOperatorRequest out;
  // The duplicate search, the count and the store share one locked section; apart, two callers
  // could both find no duplicate or both take the last free place.
  auto locked = operator_requests_locked(home, [&]() -> Result<void> {
    const auto listed = operator_request_list_all(home);
    for (const auto& existing : listed) {
      // Looked for before the limit is checked, so a repeat succeeds even when the queue is full.
      // The reused request comes back without a revoke token, as only the token's hash was stored.
      if (existing.dedupe_sha256 == s.dedupe_sha256 && operator_request_is_open(existing, s.now)) {
        out.request = existing;
        out.deduplicated = true;
        return {};
      }
    }
    const auto open = std::count_if(listed.begin(), listed.end(),
                                    [&](const OperatorRequest& r) { return operator_request_is_open(r, s.now); });
    if (static_cast<std::size_t>(open) >= kOperatorOpenRequestsMax) {
      return fail("file Operator pleine; traite ou revoque une demande existante");
    }
    std::string token = random_token("rv");
    OperatorRequest r;
    r.schema = std::string(kOperatorRequestSchema);
    r.request_id = fmt::format("op{}", unique_timestamp_nanos());
    r.project_id = s.project_id;
    r.intent = s.intent;
    r.task = s.task;
    r.task_sha256 = s.task_sha256;
    r.selected_agents = s.team;
    r.hermes_consultant = s.hermes_consultant;
    r.public_handoff = s.public_handoff;
    r.created_at = s.now;
    r.updated_at = s.now;
    // Saturates instead of wrapping, since a wrapped sum would give an expiry in the past.
    r.expires_at = saturating_add_u64(s.now, s.ttl_secs);
    r.status = std::string(operator_status::pending);
    r.dedupe_sha256 = s.dedupe_sha256;
    r.revoke_token_sha256 = sha256_hex(token);
    // Computed after the fields above are set; one assigned later would not be reflected in it.
    r.request_sha256 = operator_request_fingerprint(r);
    if (auto stored = operator_request_store(home, r); !stored) return stored;  // validates first

    // Keep the folder near 200 files: closed requests beyond the newest 200
    // go; open, expired and unreadable files stay.
    const auto after = operator_request_list_all(home);
    // Listed again so that the new request counts. With 203 listed, indices 200 to 202 are looked
    // at; if 201 is still open, only 200 and 202 go. A failed removal is ignored, as the request
    // is already stored, and the next new request tries again.
    for (std::size_t i = kOperatorRequestsKept; i < after.size(); ++i) {
      if (!closed(after[i])) continue;
      std::error_code ec;
      fs::remove(operator_request_path(home, after[i].request_id), ec);
    }
    out.request = std::move(r);
    out.revoke_token = std::move(token);
    return {};
  });
  if (!locked) return std::unexpected(locked.error());
  return out;
}

}  // namespace corvane
