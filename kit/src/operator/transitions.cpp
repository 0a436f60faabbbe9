/*
 * Moves a filed Operator request through its statuses by handing a small change function to one
 * shared routine that locates, checks, rewrites and journals the record. Each change function
 * decides whether the current status permits the move, edits the request in place and returns the
 * event to leave, or returns an error, in which case nothing is stored. Claiming comes first, then
 * sealing or failure; a decline is accepted before or after the claim. Resuming an interrupted
 * consultation stays outside that routine because it only reads. Claim and resume both run the
 * stored task through the firewall again.
 */
#include "operator/transitions.hpp"

#include <optional>

#include <fmt/format.h>

#include "control/control.hpp"
#include "diagnostics/redact.hpp"
#include "journey/queries.hpp"
#include "operator/identifiers.hpp"
#include "pilot/gates/screening.hpp"
#include "platform/files.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;

// The views are filled with string literals, which outlive the entry. The message owns its text
// because it can be a copy of the request's redacted reason.
struct JournalEntry {
  std::string_view level;
  std::string_view code;
  std::string_view state;
  std::string message;
  bool terminal = false;
  bool retryable = false;
};

// What a change decided: the journal event to leave, if any.
using Change = std::function<Result<std::optional<JournalEntry>>(OperatorRequest&)>;

// Checks id and fingerprint, then reads, changes, validates and stores the
// request under both locks; the journal event follows once they are released.
Result<OperatorRequest> transition(const fs::path& home, std::string_view request_id,
                                   std::string_view request_sha256, const Change& change) {
  // The identifier and the fingerprint are checked before the locks are taken, so malformed
  // arguments never reach the path builder. From here on the validated values are used instead of
  // the raw arguments.
  auto id = operator_validate_identifier(request_id, "demande");
  if (!id) return std::unexpected(id.error());
  auto sha = operator_validate_sha256(request_sha256);
  if (!sha) return std::unexpected(sha.error());

  // Both are filled inside the locked section only after the store succeeded, so the caller and
  // the journal see exactly what was written.
  OperatorRequest stored;
  std::optional<JournalEntry> entry;
  auto locked = operator_requests_locked(home, [&]() -> Result<void> {
    auto bytes = read_file(operator_request_path(home, *id));
    if (!bytes) return fail("demande Operator introuvable");
    auto request = operator_request_parse(*bytes);
    // A file holding another request than its name says would be written
    // back over that other request.
    if (!request || request->request_id != *id) return fail("demande Operator corrompue");
    // A caller holding the fingerprint of a different version of this request must not change the
    // one on disk.
    if (request->request_sha256 != *sha) return fail("empreinte Operator differente");
    // The change edits the parsed copy, not the file. An error here leaves the file untouched even
    // if some fields of the copy were already set.
    auto changed = change(*request);
    if (!changed) return std::unexpected(changed.error());
    // Validation comes after the change and before the store, so a change that yields an
    // inconsistent record is refused instead of written.
    if (auto valid = operator_request_validate(*request); !valid) return valid;
    if (auto written = operator_request_store(home, *request); !written) return written;
    stored = std::move(*request);
    entry = std::move(*changed);
    return {};
  });
  if (!locked) return std::unexpected(locked.error());
  // A change may succeed without an event, as sealing again with the same journey does.
  if (entry) {
    operator_request_journal(home, stored, entry->level, entry->code, entry->state, entry->message,
                             entry->terminal, entry->retryable);
  }
  return stored;
}

}  // namespace

// The labels of all the risk categories found are joined with commas into one message. An empty
// classification means that the task passes.
std::optional<std::string> operator_firewall_refusal(std::string_view task) {
  const auto found = control_classify_text(task);
  if (found.empty()) return std::nullopt;
  return fmt::format("mission refusee par le pare-feu: {}", fmt::join(risk_category_labels(found), ", "));
}

Result<OperatorRequest> operator_request_claim(const fs::path& home, std::string_view request_id,
                                               std::string_view request_sha256, std::uint64_t now) {
  return transition(home, request_id, request_sha256, [&](OperatorRequest& r) -> Result<std::optional<JournalEntry>> {
    // Expiry is judged before the status, so a late claim of a pending request reports the
    // deadline and not its status.
    if (operator_request_is_expired(r, now)) return fail("demande Operator expiree");
    if (r.status != operator_status::pending) return fail("demande Operator deja prise en charge");
    // The firewall runs before the status moves, so a refused task leaves the request pending and
    // it can still be declined.
    if (auto refused = operator_firewall_refusal(r.task)) return fail(*refused);
    r.status = std::string(operator_status::claimed);
    // A reason kept from an earlier step no longer describes a claimed request.
    r.reason.reset();
    r.updated_at = now;
    return JournalEntry{"info", "operator_request_claimed", "claimed",
                        r.intent == "consult_then_build"
                            ? "Capacite one-shot consommee; mission complete autorisee par le canal de controle, "
                              "consultation en preparation."
                            : "Capacite one-shot consommee; consultation read-only autorisee par le canal de "
                              "controle.",
                        false, false};
  });
}

Result<OperatorRequest> operator_request_load_claimed(const fs::path& home, std::string_view request_id,
                                                      std::string_view request_sha256, std::uint64_t now) {
  // Each load failure, a malformed identifier included, comes back as not found, whereas the
  // locked transitions report a bad identifier with its own message.
  auto request = operator_request_load(home, request_id);
  if (!request) return fail("demande Operator introuvable");
  auto sha = operator_validate_sha256(request_sha256);
  if (!sha) return std::unexpected(sha.error());
  // The same comparison as in the locked path, repeated because this function bypasses it.
  if (request->request_sha256 != *sha) return fail("empreinte Operator differente");
  if (operator_request_is_expired(*request, now)) return fail("demande Operator expiree");
  if (request->status != operator_status::claimed) return fail("aucune consultation Operator interrompue a reprendre");
  // A claimed file written by hand never met the claim's firewall either.
  if (auto refused = operator_firewall_refusal(request->task)) return fail(*refused);
  return std::move(*request);
}

Result<OperatorRequest> operator_request_decline(const fs::path& home, std::string_view request_id,
                                                 std::string_view request_sha256, std::string_view reason,
                                                 std::uint64_t now) {
  return transition(home, request_id, request_sha256, [&](OperatorRequest& r) -> Result<std::optional<JournalEntry>> {
    // There is no expiry check, so a request whose deadline has passed can still be closed
    // explicitly.
    if (r.status != operator_status::pending && r.status != operator_status::claimed) {
      return fail("demande Operator non declinable");
    }
    r.status = std::string(operator_status::declined);
    // Redaction happens before the reason is stored, and the event reuses the stored text, so
    // neither the file nor the journal receives the raw wording.
    r.reason = diag_redact_text(reason);
    r.updated_at = now;
    return JournalEntry{"warning", "operator_request_declined", "declined", *r.reason, true, false};
  });
}

Result<OperatorRequest> operator_request_mark_failed(const fs::path& home, std::string_view request_id,
                                                     std::string_view request_sha256, std::string_view reason,
                                                     std::uint64_t now) {
  return transition(home, request_id, request_sha256, [&](OperatorRequest& r) -> Result<std::optional<JournalEntry>> {
    // Expiry is not tested here, since a consultation that outlived its deadline still has to be
    // recorded as failed.
    if (r.status != operator_status::claimed) return fail("seule une demande prise en charge peut echouer");
    r.status = std::string(operator_status::failed);
    r.reason = diag_redact_text(reason);
    r.updated_at = now;
    // The event is both terminal and retryable, unlike a decline, which is terminal only.
    return JournalEntry{"error", "operator_consultation_failed", "failed", *r.reason, true, true};
  });
}

Result<OperatorRequest> operator_request_seal_consultation(const fs::path& home, std::string_view request_id,
                                                           std::string_view request_sha256,
                                                           std::string_view consultation_id,
                                                           std::string_view team_sha256, std::uint64_t now) {
  // The arguments and the journey are checked before the request is opened. A missing journey is
  // therefore reported even when the request identifier is itself malformed.
  auto journey_id = operator_validate_identifier(consultation_id, "consultation");
  if (!journey_id) return std::unexpected(journey_id.error());
  auto team = operator_validate_sha256(team_sha256);
  if (!team) return std::unexpected(team.error());
  const auto journey = journey_load(home, *journey_id);
  if (!journey) return fail("recu Journey introuvable");

  return transition(home, request_id, request_sha256, [&](OperatorRequest& r) -> Result<std::optional<JournalEntry>> {
    // These comparisons need the parsed request, so they run inside the change. Project and task
    // come first, then the link to this request, then the team.
    if (journey->project_id != r.project_id || journey->task_sha256 != r.task_sha256) {
      return fail("le recu Journey ne correspond pas a la demande Operator");
    }
    if (journey->operator_request_id != r.request_id || journey->operator_request_sha256 != r.request_sha256) {
      return fail("le recu Journey appartient a une autre demande Operator");
    }
    if (journey->team_sha256 != *team) return fail("l'equipe Journey ne correspond pas a la consultation Operator");
    // The repeat is handled before the expiry check, so a retry after the deadline still succeeds.
    // The empty entry suppresses a second event, and `updated_at` keeps the time of the first
    // sealing. A different journey or run is refused instead of replacing the link.
    if (r.status == operator_status::consulted) {
      if (r.consultation_id == journey->journey_id && r.consultation_run_id == journey->consultation_run_id) {
        return std::optional<JournalEntry>();
      }
      return fail("correlation Operator existante incoherente");
    }
    if (r.status != operator_status::claimed) return fail("la demande doit etre prise en charge avant correlation");
    // The journey may have finished in time, but it is the moment of sealing that counts against
    // the request's deadline.
    if (operator_request_is_expired(r, now)) return fail("la demande Operator a expire avant le scellement");
    r.status = std::string(operator_status::consulted);
    r.consultation_id = journey->journey_id;
    r.consultation_run_id = journey->consultation_run_id;
    r.reason.reset();
    r.updated_at = now;
    // The stored status is "consulted" for both intents; only the event tells a finished
    // consultation from one that may go on to construction.
    if (r.intent == "consult_only") {
      return JournalEntry{"info", "operator_consult_only_completed", "completed",
                          "Consultation read-only scellee et terminee; aucune construction autorisee.", true, false};
    }
    return JournalEntry{"info", "operator_consultation_linked", "consulted",
                        "Consultation scellee et liee a Journey; la mission complete autorisee peut poursuivre vers "
                        "la construction bornee.",
                        true, false};
  });
}

Result<OperatorRequest> operator_request_mark_consulted(const fs::path& home, std::string_view request_id,
                                                        std::string_view request_sha256,
                                                        std::string_view consultation_id,
                                                        std::string_view team_sha256, std::uint64_t now) {
  return operator_request_seal_consultation(home, request_id, request_sha256, consultation_id, team_sha256, now);
}

}  // namespace corvane
