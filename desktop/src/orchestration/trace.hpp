#pragma once
// Orchestration traces: every consultation is followed in the diagnostic
// journal under one trace id, from the page's first press to its seal.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace corvane {

inline constexpr std::uint64_t kOrchTraceDeadlineSecs = 900;

// 1 to 120 ASCII letters, digits, "_" or "-" (already trimmed).
bool orch_trace_id_well_formed(std::string_view id);

// One component "mission" event under a checked trace id (trimmed; 1 to 120
// ASCII letters, digits, "_" or "-", else "identifiant de trace invalide"
// and nothing is written).
Result<void> orch_diag_record(const std::filesystem::path& home, std::string_view trace_id,
                              std::string_view project_id, std::string_view level, std::string_view code,
                              std::string_view state, std::string_view message, bool terminal, bool retryable,
                              std::optional<std::uint64_t> deadline_at);

// Now plus 900 seconds, saturating.
std::uint64_t orch_trace_deadline();

// The trace id of a new consultation (the Operator request's id, or "o"
// followed by the nanosecond counter), after its first journal event.
Result<std::string> orch_trace_start(std::string_view project_id, const std::optional<std::string>& operator_request_id);
// One preflight stage of the page, compared byte for byte.
Result<void> orch_trace_checkpoint(std::string_view trace_id, std::string_view project_id, std::string_view stage);

}  // namespace corvane
