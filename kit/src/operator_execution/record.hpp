#pragma once
// The record of one headless Operator execution, kept by the outside executor
// as <home>/operator/executions/<execution_id>.execution, and its rules.
// Pure values and functions: files and locks are store.hpp's.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "platform/named_texts.hpp"

namespace corvane {

inline constexpr std::string_view kOperatorExecutionSchema = "corvane-operator-execution-v1";

// The nine values of `status` (OperatorExecutionStatus).
namespace operator_execution_status {
CORVANE_NAMED_TEXTS(authorized, running, consulted, building, paused, cancelling, succeeded, failed, cancelled)
}  // namespace operator_execution_status

// The two values of `intent` (OperatorIntent).
namespace operator_intent {
CORVANE_NAMED_TEXTS(consult_only, consult_then_build)
}  // namespace operator_intent

inline constexpr std::string_view kOperatorStageWaitingResources = "waiting_resources";
inline constexpr std::uint32_t kOperatorLaunchAttemptsMax = 4;

// Fields in file order (also the order of the array form).
struct OperatorExecution {
  std::string schema;
  std::string execution_id;
  std::string request_id;
  std::string request_sha256;
  std::string project_id;
  std::string intent;
  std::vector<std::string> selected_agents;
  std::string task_sha256;
  std::string project_contract_sha256;
  std::string target_bindings_sha256;
  std::uint64_t created_at = 0;
  std::uint64_t updated_at = 0;
  std::uint64_t expires_at = 0;
  std::string status;
  std::string stage;
  std::optional<std::string> reason;
  std::optional<std::string> consultation_id;
  std::optional<std::string> consultation_run_id;
  std::optional<std::string> build_run_id;
  std::optional<std::string> plan_file;
  std::uint32_t launch_attempts = 0;
  std::optional<std::uint64_t> launched_at;
  std::optional<std::string> supervisor_lease_id;
  std::optional<std::uint64_t> supervisor_started_at;
  std::optional<std::uint64_t> supervisor_heartbeat_at;
  std::optional<std::uint64_t> started_at;
  std::optional<std::uint64_t> finished_at;
  bool conversation_confirmation_declared = false;
  bool native_ui_required = false;
  bool desktop_required = false;
  bool one_shot = false;
  bool raw_task_stored = false;
  bool raw_model_output_stored = false;
  bool tmux_target_stored = false;
  bool credential_stored = false;
  bool personal_path_stored = false;

  bool operator==(const OperatorExecution&) const = default;
};

// Trimmed (Unicode white space), 1..120 bytes of [A-Za-z0-9-_.:]; the trimmed
// copy, else "identifiant <subject> invalide".
Result<std::string> operator_execution_validate_identifier(std::string_view text, std::string_view subject);
// Trimmed, ASCII lower-cased, exactly 64 hexadecimal digits; the lower-case
// copy, else "empreinte SHA-256 invalide".
Result<std::string> operator_execution_validate_sha256(std::string_view text);
// 1..240 bytes as given, not absolute, no "\" nor ":", no empty or ".."
// piece; else "fichier relatif d'execution invalide".
Result<void> operator_execution_validate_relative_file(std::string_view text);

// The twelve rules in order; the text of the first that fails. Checks the
// normalised copies without storing them.
Result<void> operator_execution_validate(const OperatorExecution& execution);

// The record mapping, without validation: one JSON object (any key order,
// unknown keys skipped, a repeated or missing required key refused) or an
// array of exactly 36 values, white space only around it.
Result<OperatorExecution> operator_execution_from_json(std::string_view text);
// Pretty JSON: the 36 keys in order, absent values as null, two spaces a
// level, no line break after the closing brace.
std::string operator_execution_to_json(const OperatorExecution& execution);

}  // namespace corvane
