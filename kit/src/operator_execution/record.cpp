/*
 * Maps an execution record to and from JSON and checks it against its rules. Reading and
 * validating are separate steps: a parsed record may break any rule until the validation has been
 * run on it. Validation stops at the first broken rule, so the order of its checks decides which
 * text a caller gets. The identifier, fingerprint and relative file rules are also used by the
 * build handoff, so a change to one of them affects both formats.
 */
#include "operator_execution/record.hpp"

#include <fmt/format.h>

#include "operator/identifiers.hpp"
#include "platform/record.hpp"

namespace corvane {
namespace {

// Counted in bytes, so an accented letter in UTF-8 takes two of the 240.
constexpr std::size_t kRelativeFileMax = 240;
constexpr std::size_t kTeamMax = 6;

using X = OperatorExecution;
// Sets the order of the written keys and of the array values; reordering it makes existing array
// files load into the wrong fields or fail.
constexpr RecordField kExecutionFields[] = {
    CORVANE_RECORD_FIELDS(X, schema, execution_id, request_id, request_sha256, project_id, intent, selected_agents,
        task_sha256, project_contract_sha256, target_bindings_sha256, created_at, updated_at, expires_at, status, stage,
        reason, consultation_id, consultation_run_id, build_run_id, plan_file, launch_attempts, launched_at,
        supervisor_lease_id, supervisor_started_at, supervisor_heartbeat_at, started_at, finished_at,
        conversation_confirmation_declared, native_ui_required, desktop_required, one_shot, raw_task_stored,
        raw_model_output_stored, tmux_target_stored, credential_stored, personal_path_stored)};
constexpr RecordTexts kExecutionTexts{.shape = "struct OperatorExecution with 36 elements",
                             .member = "champ `{1}` d'execution Operator invalide"};
constexpr RecordTable<OperatorExecution> kExecution{
    {.fields = kExecutionFields, .name = "OperatorExecution", .texts = &kExecutionTexts, .array = RecordArrayForm::Exact}};

// Keeps the verdict and drops the trimmed copy, so the record being validated stays as read.
Result<void> check_id(std::string_view text, std::string_view subject) {
  if (auto id = operator_execution_validate_identifier(text, subject); !id) return std::unexpected(id.error());
  return {};
}

Result<void> check_sha(std::string_view text) {
  if (auto sha = operator_execution_validate_sha256(text); !sha) return std::unexpected(sha.error());
  return {};
}

// Exact and case-sensitive: "Failed" is unknown.
bool is_status(std::string_view s) {
  namespace st = operator_execution_status;
  for (std::string_view known : {st::authorized, st::running, st::consulted, st::building, st::paused,
                                 st::cancelling, st::succeeded, st::failed, st::cancelled}) {
    if (s == known) return true;
  }
  return false;
}

}  // namespace

Result<std::string> operator_execution_validate_identifier(std::string_view text, std::string_view subject) {
  return operator_validate_identifier(text, subject);
}

Result<std::string> operator_execution_validate_sha256(std::string_view text) {
  return operator_validate_sha256(text);
}

Result<void> operator_execution_validate_relative_file(std::string_view text) {
  constexpr std::string_view kBad = "fichier relatif d'execution invalide";
  if (text.empty() || text.size() > kRelativeFileMax || text.front() == '/') return fail(kBad);
  if (text.find_first_of("\\:") != std::string_view::npos) return fail(kBad);
  std::size_t start = 0;
  // Walks the pieces between slashes. "plans/../../etc" yields "plans", then "..", and is refused
  // there. "a//b" and "a/" fail on an empty piece, the second because the text after the last
  // slash is a piece too. A single "." passes.
  for (;;) {
    const std::size_t slash = text.find('/', start);
    // Without a further slash the count is npos, which takes the rest of the text.
    const std::string_view piece = text.substr(start, slash == std::string_view::npos ? text.npos : slash - start);
    if (piece.empty() || piece == "..") return fail(kBad);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return {};
}

Result<void> operator_execution_validate(const OperatorExecution& e) {
  if (e.schema != kOperatorExecutionSchema) return fail("schema d'execution Operator inconnu");
  if (auto r = check_id(e.execution_id, "execution"); !r) return r;
  if (auto r = check_id(e.request_id, "demande"); !r) return r;
  if (auto r = check_id(e.project_id, "projet"); !r) return r;
  for (const std::string* sha : {&e.request_sha256, &e.task_sha256, &e.project_contract_sha256,
                                 &e.target_bindings_sha256}) {
    if (auto r = check_sha(*sha); !r) return r;
  }
  if (e.intent != operator_intent::consult_then_build && e.intent != operator_intent::consult_only) {
    return fail("intention d'execution inconnue");
  }
  // Holds the team to 1 to 6 agents; repeated names are not looked for.
  if (e.selected_agents.empty() || e.selected_agents.size() > kTeamMax) return fail("equipe d'execution invalide");
  for (const std::string& agent : e.selected_agents) {
    if (auto r = check_id(agent, "agent"); !r) return r;
  }
  // A record never updated has both times equal and passes, but an expiry equal to the creation
  // time does not.
  if (e.updated_at < e.created_at || e.expires_at <= e.created_at) {
    return fail("chronologie d'execution invalide");
  }
  if (!is_status(e.status)) return fail("etat d'execution inconnu");
  // The stage has no fixed list: any text shaped like an identifier is accepted.
  if (auto r = check_id(e.stage, "etape"); !r) return r;
  const std::pair<const std::optional<std::string>*, std::string_view> optional_ids[] = {
      {&e.consultation_id, "consultation"},
      {&e.consultation_run_id, "run de consultation"},
      {&e.build_run_id, "run de construction"}};
  for (const auto& [field, subject] : optional_ids) {
    // Absent is fine, but a present empty text goes through the identifier rule and fails.
    if (!*field) continue;
    if (auto r = check_id(**field, subject); !r) return r;
  }
  if (e.plan_file) {
    if (auto r = operator_execution_validate_relative_file(*e.plan_file); !r) return r;
  }
  // The limit itself is allowed: 4 attempts pass, 5 do not.
  if (e.launch_attempts > kOperatorLaunchAttemptsMax) return fail("budget de lancement depasse");
  constexpr std::string_view kLeasePartial = "lease de supervision incomplete";
  // Lease id, start and heartbeat come all three or not at all. The presence test precedes the
  // comparison because both times are dereferenced there; a heartbeat equal to the start passes.
  if (e.supervisor_lease_id) {
    if (!e.supervisor_started_at || !e.supervisor_heartbeat_at) return fail(kLeasePartial);
    if (auto r = check_id(*e.supervisor_lease_id, "lease de supervision"); !r) return r;
    if (*e.supervisor_heartbeat_at < *e.supervisor_started_at) {
      return fail("chronologie de supervision invalide");
    }
  } else if (e.supervisor_started_at || e.supervisor_heartbeat_at) {
    return fail(kLeasePartial);
  }
  // Two flags must be true and seven false. As the fields default to false, a record built by hand
  // fails until the confirmation and one-shot flags are set.
  const bool contract = e.conversation_confirmation_declared && e.one_shot && !e.native_ui_required &&
                        !e.desktop_required && !e.raw_task_stored && !e.raw_model_output_stored &&
                        !e.tmux_target_stored && !e.credential_stored && !e.personal_path_stored;
  if (!contract) return fail("contrat de controle ou de confidentialite invalide");
  return {};
}

Result<OperatorExecution> operator_execution_from_json(std::string_view text) {
  return record_parse(kExecution, text);
}

std::string operator_execution_to_json(const OperatorExecution& e) { return record_pretty(kExecution, e); }

}  // namespace corvane
