#pragma once
// Checks started in the background by a detached worker process, and the
// cancellation of every running check of a delivery.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "platform/error.hpp"
#include "platform/json.hpp"

namespace corvane {

// Queues a check of the baseline (true) or the candidate and starts the
// worker: {"started", "deduplicated", "delivery_id"[, "deadline"]}.
Result<Json> delivery_launch_check(const std::filesystem::path& home, std::string_view delivery_id, bool baseline);

// A cancel-request file, then a "cancelled" decision for each running
// attempt numbered at most that request.
Result<void> delivery_cancel_checks(const std::filesystem::path& home, std::string_view delivery_id);

// The worker of `<program> delivery check-worker <id> <queued_at>`: runs the
// queued job's phase and leaves check-finished-<queued_at>.json. Returns the
// process's exit status.
int delivery_check_worker(const std::filesystem::path& home, std::string_view delivery_id,
                          std::string_view queued_at);

// Lets a test start another program than this executable (a missing one to
// see a launch fail); none restores /proc/self/exe.
void delivery_set_worker_program_for_tests(std::optional<std::filesystem::path> program);

}  // namespace corvane
