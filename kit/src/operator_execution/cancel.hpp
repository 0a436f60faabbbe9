#pragma once
// Stopping and closing Operator executions: the cancellation by status, the
// stop markers, and the finishing with its terminal journal event and usage
// observation. Locks of the journeys, requests, journal and ledger are only
// taken while no execution lock is held.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "operator_execution/build.hpp"
#include "operator_execution/record.hpp"
#include "platform/error.hpp"

namespace corvane {

inline constexpr std::string_view kOperatorStopMarker = "cancel\n";
inline constexpr std::string_view kOperatorDeclineReason = "execution annulee avant lancement";
inline constexpr std::string_view kOperatorCancelledReason = "execution annulee";
inline constexpr std::string_view kOperatorSucceededMessage = "Mission terminee avec gates verts.";
// A finishing that is not a success and is given no reason.
inline constexpr std::string_view kOperatorUnsuccessfulMessage = "Mission terminee sans succes.";
inline constexpr std::string_view kOperatorExecutorComponent = "operator-executor";

// Already over: unchanged. "authorized": request declined, then closed.
// "paused": journey cancelled with the build counters, then closed. Anything
// else: "cancel\n" in the stop files, record marked "cancelling".
Result<OperatorExecution> operator_execution_cancel(const std::filesystem::path& home,
                                                    std::string_view execution_id);

// Closes the execution "succeeded", "failed" or "cancelled" (even one that
// was terminal already), then removes its stop file, journals the end and
// appends one usage observation; the record as written.
Result<OperatorExecution> operator_execution_finish(const std::filesystem::path& home,
                                                    std::string_view execution_id, bool success,
                                                    std::optional<std::string_view> reason);

// One "operator-executor" event for the finished record; a failure is dropped.
void operator_execution_journal(const std::filesystem::path& home, const OperatorExecution& execution,
                                std::string_view level, std::string_view code, std::string_view state,
                                std::string_view message, bool terminal, bool retryable);

// Creates or truncates the file, never through a link, and writes the 7
// bytes "cancel\n" whole.
Result<void> operator_execution_write_stop_marker(const std::filesystem::path& path);

// The cloud agents of the list, in order and with repeats.
std::vector<std::string> operator_execution_cloud_agents(const std::vector<std::string>& agents);

// "not_applicable", "unknown", "range" or "known" for the agents of an
// observation, from the subscription snapshot and the user's declarations.
std::string operator_execution_monthly_cost_status(const std::filesystem::path& home,
                                                   const std::vector<std::string>& agents);

// Runs between the cancellation's unlocked decision and its writes; tests
// use it to change the record in that window. Empty to remove.
void operator_execution_cancel_hook_for_tests(std::function<void()> hook);

}  // namespace corvane
