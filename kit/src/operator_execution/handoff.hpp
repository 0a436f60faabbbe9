#pragma once
// The build handoff with which the outside executor passes one execution to
// its bounded build, kept as
// <home>/operator/executions/handoffs/<execution_id>.handoff. Read only: this
// program never writes, moves or deletes a handoff.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "operator_execution/record.hpp"
#include "platform/error.hpp"

namespace corvane {

inline constexpr std::string_view kOperatorBuildHandoffSchema = "corvane-operator-build-handoff-v1";

// Fields in file order (also the order of the array form); texts kept as read.
struct OperatorBuildHandoff {
  std::string schema;
  std::string execution_id;
  std::string request_id;
  std::string request_sha256;
  std::string project_id;
  std::string task_sha256;
  std::string consultation_run_id;
  std::string journey_id;
  std::string build_run_id;
  std::string plan_file;
  std::string plan_sha256;
  std::string spec_sha256;
  std::string team_sha256;
  std::uint64_t created_at = 0;
  std::uint64_t journey_expires_at = 0;
  bool raw_content_stored = false;
  bool personal_paths_stored = false;
  bool credential_stored = false;

  bool operator==(const OperatorBuildHandoff&) const = default;
};

struct OperatorBuildHandoffCheck {
  bool present = false;
  bool intact = false;

  bool operator==(const OperatorBuildHandoffCheck&) const = default;
};

// <home>/operator/executions/handoffs/<execution_id>.handoff; checks nothing.
std::filesystem::path operator_build_handoff_path(const std::filesystem::path& home,
                                                  std::string_view execution_id);
// The six rules in order; the text of the first that fails.
Result<void> operator_build_handoff_validate(const OperatorBuildHandoff& handoff);
// The mapping: one object (any key order, unknown keys skipped, every key
// required, none repeated) or an array of exactly 18 values. No validation.
Result<OperatorBuildHandoff> operator_build_handoff_from_json(std::string_view text);
// The file as the executor writes it: pretty, the 18 keys in order (for the
// programs and tests that stand in for the executor).
std::string operator_build_handoff_to_json(const OperatorBuildHandoff& handoff);
// The handoff of that execution (id trimmed), read as a regular UTF-8 file,
// mapped and validated; nothing for any failure.
std::optional<OperatorBuildHandoff> operator_build_handoff_load(const std::filesystem::path& home,
                                                               std::string_view execution_id);
// Present: something stands at the handoff path (links followed). Intact: it
// loads, its request, request fingerprint, project, task fingerprint and team
// fingerprint equal the execution's request, request fingerprint, project,
// task fingerprint and target bindings fingerprint byte for byte, and the
// Work Plan at <home>/<plan_file> is a regular UTF-8 file whose SHA-256 is
// `plan_sha256` exactly. Never blocks on a FIFO or a device.
OperatorBuildHandoffCheck operator_build_handoff_intact(const std::filesystem::path& home,
                                                        const OperatorExecution& execution);

}  // namespace corvane
