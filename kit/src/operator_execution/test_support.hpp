#pragma once
// A valid execution for the tests of this folder, to change field by field.
#include <string>

#include "operator_execution/record.hpp"

namespace corvane::testing {

inline const std::string kShaA(64, 'a');
inline const std::string kShaB(64, 'b');

inline OperatorExecution sample_execution(std::string id = "exec-1", std::string request = "req-1") {
  OperatorExecution e;
  e.schema = std::string(kOperatorExecutionSchema);
  e.execution_id = std::move(id);
  e.request_id = std::move(request);
  e.request_sha256 = kShaA;
  e.project_id = "projet-demo";
  e.intent = "consult_then_build";
  e.selected_agents = {"fable", "codex"};
  e.task_sha256 = kShaA;
  e.project_contract_sha256 = kShaA;
  e.target_bindings_sha256 = kShaB;
  e.created_at = 1'700'000'000;
  e.updated_at = 1'700'000'100;
  e.expires_at = 1'700'086'400;
  e.status = "running";
  e.stage = "consultation";
  e.launch_attempts = 1;
  e.conversation_confirmation_declared = true;
  e.one_shot = true;
  return e;
}

}  // namespace corvane::testing
