#include "operator_execution/record.hpp"

#include <array>

#include <fmt/format.h>

#include "operator/identifiers.hpp"
#include "platform/json.hpp"

namespace corvane {
namespace {

constexpr std::size_t kRelativeFileMax = 240;
constexpr std::size_t kTeamMax = 6;

constexpr std::array<std::string_view, 36> kFields = {
    "schema",
    "execution_id",
    "request_id",
    "request_sha256",
    "project_id",
    "intent",
    "selected_agents",
    "task_sha256",
    "project_contract_sha256",
    "target_bindings_sha256",
    "created_at",
    "updated_at",
    "expires_at",
    "status",
    "stage",
    "reason",
    "consultation_id",
    "consultation_run_id",
    "build_run_id",
    "plan_file",
    "launch_attempts",
    "launched_at",
    "supervisor_lease_id",
    "supervisor_started_at",
    "supervisor_heartbeat_at",
    "started_at",
    "finished_at",
    "conversation_confirmation_declared",
    "native_ui_required",
    "desktop_required",
    "one_shot",
    "raw_task_stored",
    "raw_model_output_stored",
    "tmux_target_stored",
    "credential_stored",
    "personal_path_stored",
};

std::unexpected<std::string> fail(std::string_view text) { return std::unexpected(std::string(text)); }

Result<void> check_id(std::string_view text, std::string_view subject) {
  if (auto id = operator_execution_validate_identifier(text, subject); !id) return std::unexpected(id.error());
  return {};
}

Result<void> check_sha(std::string_view text) {
  if (auto sha = operator_execution_validate_sha256(text); !sha) return std::unexpected(sha.error());
  return {};
}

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
  for (;;) {
    const std::size_t slash = text.find('/', start);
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
  if (e.selected_agents.empty() || e.selected_agents.size() > kTeamMax) return fail("equipe d'execution invalide");
  for (const std::string& agent : e.selected_agents) {
    if (auto r = check_id(agent, "agent"); !r) return r;
  }
  if (e.updated_at < e.created_at || e.expires_at <= e.created_at) {
    return fail("chronologie d'execution invalide");
  }
  if (!is_status(e.status)) return fail("etat d'execution inconnu");
  if (auto r = check_id(e.stage, "etape"); !r) return r;
  const std::pair<const std::optional<std::string>*, std::string_view> optional_ids[] = {
      {&e.consultation_id, "consultation"},
      {&e.consultation_run_id, "run de consultation"},
      {&e.build_run_id, "run de construction"}};
  for (const auto& [field, subject] : optional_ids) {
    if (!*field) continue;
    if (auto r = check_id(**field, subject); !r) return r;
  }
  if (e.plan_file) {
    if (auto r = operator_execution_validate_relative_file(*e.plan_file); !r) return r;
  }
  if (e.launch_attempts > kOperatorLaunchAttemptsMax) return fail("budget de lancement depasse");
  constexpr std::string_view kLeasePartial = "lease de supervision incomplete";
  if (e.supervisor_lease_id) {
    if (!e.supervisor_started_at || !e.supervisor_heartbeat_at) return fail(kLeasePartial);
    if (auto r = check_id(*e.supervisor_lease_id, "lease de supervision"); !r) return r;
    if (*e.supervisor_heartbeat_at < *e.supervisor_started_at) {
      return fail("chronologie de supervision invalide");
    }
  } else if (e.supervisor_started_at || e.supervisor_heartbeat_at) {
    return fail(kLeasePartial);
  }
  const bool contract = e.conversation_confirmation_declared && e.one_shot && !e.native_ui_required &&
                        !e.desktop_required && !e.raw_task_stored && !e.raw_model_output_stored &&
                        !e.tmux_target_stored && !e.credential_stored && !e.personal_path_stored;
  if (!contract) return fail("contrat de controle ou de confidentialite invalide");
  return {};
}

Result<OperatorExecution> operator_execution_from_json(std::string_view text) {
  auto doc = json_parse_strict(text);
  if (!doc) return std::unexpected(doc.error());
  auto object = json_record_exact(*doc, kFields);
  if (!object) return fail("struct OperatorExecution with 36 elements");
  JsonMembers m(*object);
  OperatorExecution e;
  e.schema = m.text("schema");
  e.execution_id = m.text("execution_id");
  e.request_id = m.text("request_id");
  e.request_sha256 = m.text("request_sha256");
  e.project_id = m.text("project_id");
  e.intent = m.text("intent");
  e.selected_agents = m.texts("selected_agents");
  e.task_sha256 = m.text("task_sha256");
  e.project_contract_sha256 = m.text("project_contract_sha256");
  e.target_bindings_sha256 = m.text("target_bindings_sha256");
  e.created_at = m.u64("created_at");
  e.updated_at = m.u64("updated_at");
  e.expires_at = m.u64("expires_at");
  e.status = m.text("status");
  e.stage = m.text("stage");
  e.reason = m.optional_text("reason");
  e.consultation_id = m.optional_text("consultation_id");
  e.consultation_run_id = m.optional_text("consultation_run_id");
  e.build_run_id = m.optional_text("build_run_id");
  e.plan_file = m.optional_text("plan_file");
  e.launch_attempts = m.u32("launch_attempts");
  e.launched_at = m.optional_u64("launched_at");
  e.supervisor_lease_id = m.optional_text("supervisor_lease_id");
  e.supervisor_started_at = m.optional_u64("supervisor_started_at");
  e.supervisor_heartbeat_at = m.optional_u64("supervisor_heartbeat_at");
  e.started_at = m.optional_u64("started_at");
  e.finished_at = m.optional_u64("finished_at");
  e.conversation_confirmation_declared = m.boolean("conversation_confirmation_declared");
  e.native_ui_required = m.boolean("native_ui_required");
  e.desktop_required = m.boolean("desktop_required");
  e.one_shot = m.boolean("one_shot");
  e.raw_task_stored = m.boolean("raw_task_stored");
  e.raw_model_output_stored = m.boolean("raw_model_output_stored");
  e.tmux_target_stored = m.boolean("tmux_target_stored");
  e.credential_stored = m.boolean("credential_stored");
  e.personal_path_stored = m.boolean("personal_path_stored");
  if (!m.ok()) return std::unexpected(fmt::format("champ `{}` d'execution Operator invalide", *m.failed_key()));
  return e;
}

std::string operator_execution_to_json(const OperatorExecution& e) {
  Json o = Json::object();
  o["schema"] = e.schema;
  o["execution_id"] = e.execution_id;
  o["request_id"] = e.request_id;
  o["request_sha256"] = e.request_sha256;
  o["project_id"] = e.project_id;
  o["intent"] = e.intent;
  o["selected_agents"] = e.selected_agents;
  o["task_sha256"] = e.task_sha256;
  o["project_contract_sha256"] = e.project_contract_sha256;
  o["target_bindings_sha256"] = e.target_bindings_sha256;
  o["created_at"] = e.created_at;
  o["updated_at"] = e.updated_at;
  o["expires_at"] = e.expires_at;
  o["status"] = e.status;
  o["stage"] = e.stage;
  o["reason"] = json_optional(e.reason);
  o["consultation_id"] = json_optional(e.consultation_id);
  o["consultation_run_id"] = json_optional(e.consultation_run_id);
  o["build_run_id"] = json_optional(e.build_run_id);
  o["plan_file"] = json_optional(e.plan_file);
  o["launch_attempts"] = e.launch_attempts;
  o["launched_at"] = json_optional(e.launched_at);
  o["supervisor_lease_id"] = json_optional(e.supervisor_lease_id);
  o["supervisor_started_at"] = json_optional(e.supervisor_started_at);
  o["supervisor_heartbeat_at"] = json_optional(e.supervisor_heartbeat_at);
  o["started_at"] = json_optional(e.started_at);
  o["finished_at"] = json_optional(e.finished_at);
  o["conversation_confirmation_declared"] = e.conversation_confirmation_declared;
  o["native_ui_required"] = e.native_ui_required;
  o["desktop_required"] = e.desktop_required;
  o["one_shot"] = e.one_shot;
  o["raw_task_stored"] = e.raw_task_stored;
  o["raw_model_output_stored"] = e.raw_model_output_stored;
  o["tmux_target_stored"] = e.tmux_target_stored;
  o["credential_stored"] = e.credential_stored;
  o["personal_path_stored"] = e.personal_path_stored;
  return json_pretty(o);
}

}  // namespace corvane
