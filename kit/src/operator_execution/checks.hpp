#pragma once
// Readiness checks of one Operator execution and the retry class of a
// failure reason. Pure: no file, no lock, no clock (callers read `now` once
// and pass it to every check).
#include <cstdint>
#include <string_view>

#include "operator_execution/record.hpp"

namespace corvane {

// A heartbeat counts as alive while it is at most 20 seconds old.
inline constexpr std::uint64_t kOperatorHeartbeatBoundSecs = 21;

// "failed", "succeeded" or "cancelled", exactly.
bool operator_execution_is_terminal(const OperatorExecution& execution);
// Paused in stage "waiting_resources" under a live supervisor.
bool operator_execution_waiting_supervised(const OperatorExecution& execution, std::uint64_t now);
// Not terminal and under a live supervisor.
bool operator_execution_supervisor_live(const OperatorExecution& execution, std::uint64_t now);
// The retry class of the execution's reason; false without one.
bool operator_execution_reason_retry_class(const OperatorExecution& execution);
// True when the failure is transient and worth an automatic retry: trimmed,
// ASCII capitals lowered, no permanent marker, then a resumable stop code as
// the whole text or a transient marker anywhere.
bool operator_error_retry_class(std::string_view text);

}  // namespace corvane
