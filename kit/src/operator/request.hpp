#pragma once
// The Operator request record and its store: one queued mission on one
// configured project, kept as <home>/operator/requests/<request_id>.request.
//
// The record never holds a secret: the revoke token is kept as its SHA-256
// only, and four privacy flags state what the file holds. Readers take no
// lock; every writer holds the process-wide Operator request mutex and then
// the lease "operator" (operator_requests_locked) around read, check and
// store.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hermes_operator/consultant.hpp"
#include "platform/error.hpp"
#include "public_handoff/binding.hpp"
#include "platform/named_texts.hpp"

namespace corvane {

inline constexpr std::string_view kOperatorRequestSchema = "corvane-operator-request-v1";
inline constexpr std::uint64_t kOperatorRequestListMax = 200;

namespace operator_status {
CORVANE_NAMED_TEXTS(pending, claimed, consulted, declined, failed, revoked)
}  // namespace operator_status

// Fields in file order. Times are whole Unix seconds.
struct OperatorRequest {
  std::string schema;
  std::string request_id;
  std::string project_id;
  std::string intent;
  std::string task;  // trimmed mission text, kept in clear
  std::string task_sha256;
  std::vector<std::string> selected_agents;
  std::optional<HermesOperatorConsultant> hermes_consultant;
  std::optional<PublicHandoffBinding> public_handoff;  // left out of the file when absent
  std::uint64_t created_at = 0;
  std::uint64_t updated_at = 0;
  std::uint64_t expires_at = 0;
  std::string status;
  std::string request_sha256;  // immutable fingerprint
  std::string dedupe_sha256;
  std::string revoke_token_sha256;  // may be empty
  std::optional<std::string> consultation_id;
  std::optional<std::string> consultation_run_id;
  std::optional<std::string> reason;  // redacted
  bool task_stored_locally = true;
  bool raw_model_output_stored = false;
  bool tmux_target_stored = false;
  bool credential_stored = false;

  bool operator==(const OperatorRequest&) const = default;
};

std::filesystem::path operator_requests_dir(const std::filesystem::path& home);
// <home>/operator/requests/<id>.request; the id is not checked here.
std::filesystem::path operator_request_path(const std::filesystem::path& home, std::string_view request_id);

// 8 to 12000 characters and no NUL, as given; else "mission Operator
// attendue entre 8 et 12000 caracteres".
Result<void> operator_validate_task(std::string_view task);

// The consultant's line of the fingerprints ("invalid-hermes-consultant" for
// one the check refuses).
std::string operator_consultant_descriptor(const HermesOperatorConsultant& consultant);
// The `request_sha256` the record should carry.
std::string operator_request_fingerprint(const OperatorRequest& request);
// The `dedupe_sha256` such a request should carry.
std::string operator_dedupe_fingerprint(std::string_view project_id, std::string_view intent,
                                        std::string_view task_sha256, const std::vector<std::string>& team,
                                        const std::optional<HermesOperatorConsultant>& consultant,
                                        const std::optional<PublicHandoffBinding>& public_handoff);

// The seventeen rules in order; the first failing rule's text.
Result<void> operator_request_validate(const OperatorRequest& request);

// Pending or claimed and `now` strictly past `expires_at`.
bool operator_request_is_expired(const OperatorRequest& request, std::uint64_t now);
// Pending or claimed and not expired.
bool operator_request_is_open(const OperatorRequest& request, std::uint64_t now);

// The file text: two-space indentation, no final line end.
std::string operator_request_text(const OperatorRequest& request);
// Bytes of a request file to a valid record (reason redacted), or nothing.
std::optional<OperatorRequest> operator_request_parse(std::string_view bytes);

// Validates, then writes through ".operator-<n>.tmp"; an existing file is
// replaced without ever going missing ("<id>.request.bak" lives only during
// the replacement). Takes no lock.
Result<void> operator_request_store(const std::filesystem::path& home, const OperatorRequest& request);

// The valid request stored under the trimmed id, or nothing. A file that
// holds another request than the one its name says is no request of that id.
std::optional<OperatorRequest> operator_request_load(const std::filesystem::path& home,
                                                     std::string_view request_id);
// Every valid request, newest `updated_at` first (ties: larger request_id).
std::vector<OperatorRequest> operator_request_list_all(const std::filesystem::path& home);
// The first min(limit, 200) of the full listing.
std::vector<OperatorRequest> operator_request_list(const std::filesystem::path& home, std::uint64_t limit);

// One diagnostic event of component "operator" about the request (its id,
// project, `expires_at` as deadline). A journal failure is ignored.
void operator_request_journal(const std::filesystem::path& home, const OperatorRequest& request,
                              std::string_view level, std::string_view code, std::string_view state,
                              std::string_view message, bool terminal, bool retryable);

// Runs `body` holding the process-wide Operator request mutex, then the lease
// "operator" in the requests folder (created first); released lease first,
// then mutex, on every path. Once a holder failed under the mutex every call
// answers "verrou Operator indisponible".
Result<void> operator_requests_locked(const std::filesystem::path& home, const std::function<Result<void>()>& body);

}  // namespace corvane
