#pragma once
// The continuity operations: creation, the transitions of a record, the
// marking of runs a previous process left building, and the reading side
// (load, listing, next due, whether a retry is due, which stop reasons
// allow an automatic resume, where a run's Work Plan is).
//
// A write holds the process-wide continuity mutex, then the cross-process
// lease "continuity" in `<home>/continuity`, reads the record afresh,
// applies one transition, validates and replaces the file; the lease is
// released first, then the mutex. Reads take no lock. Times are whole Unix
// seconds given by the caller.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "continuity/record.hpp"
#include "platform/error.hpp"

namespace corvane {

inline constexpr std::size_t kContinuityListMax = 200;
inline constexpr std::string_view kContinuityLeaseName = "continuity";

// Waiting delay after a stop: 5 s shifted left by the retries made (at most
// 6 counted), capped at 300 s.
std::uint64_t continuity_waiting_delay(std::uint32_t retry_count);
inline constexpr std::uint64_t kContinuityDeferDelay = 5;

// Validates the record and writes it as a new file; refused when a file for
// its run id exists. Returns the file's path.
Result<std::filesystem::path> continuity_create(const std::filesystem::path& home, const ContinuityState& state);
// building -> waiting_resources, retry put off by the waiting delay.
Result<ContinuityState> continuity_mark_waiting(const std::filesystem::path& home, std::string_view run_id,
                                                std::string_view reason, std::uint64_t now);
// waiting_resources -> building, one retry spent.
Result<ContinuityState> continuity_resume(const std::filesystem::path& home, std::string_view run_id,
                                          std::uint64_t now);
// waiting_resources stays, retry put off by 5 s.
Result<ContinuityState> continuity_defer_retry(const std::filesystem::path& home, std::string_view run_id,
                                               std::string_view reason, std::uint64_t now);
// building or waiting_resources -> succeeded or blocked.
Result<ContinuityState> continuity_finish(const std::filesystem::path& home, std::string_view run_id,
                                          bool succeeded, std::optional<std::string_view> reason,
                                          std::uint64_t now);
// Any unfinished record -> cancelled, reason "human_cancelled".
Result<ContinuityState> continuity_cancel(const std::filesystem::path& home, std::string_view run_id,
                                          std::uint64_t now);

// Whether a run is being built right now by a living process; asked under
// the continuity lock, so that no build can start or settle meanwhile.
using ContinuityRunLive = std::function<bool(const ContinuityState&)>;

// building -> waiting_resources with "process_interrupted". Nothing (no
// error) when the record read under the lock is no longer building, as
// another marking leaves it, or when `live` holds for it.
Result<std::optional<ContinuityState>> continuity_mark_interrupted_run(const std::filesystem::path& home,
                                                                       std::string_view run_id, std::uint64_t now,
                                                                       const ContinuityRunLive& live = nullptr);
// Every run listed in "building" (newest first, among the 200 listed) moved
// to waiting with "process_interrupted", those above excepted; the first
// failure ends the loop.
Result<std::vector<ContinuityState>> continuity_mark_interrupted(const std::filesystem::path& home,
                                                                 std::uint64_t now,
                                                                 const ContinuityRunLive& live = nullptr);
// An open record closed to match an ending its journey already holds:
// `ending` Cancelled cancels it, Succeeded or Blocked finishes it with
// `reason`. A record already final is answered as it stands (another
// process closed it first); nothing when `live` holds for it.
Result<std::optional<ContinuityState>> continuity_close_to_match(const std::filesystem::path& home,
                                                                 std::string_view run_id, ContinuityStatus ending,
                                                                 std::optional<std::string_view> reason,
                                                                 std::uint64_t now,
                                                                 const ContinuityRunLive& live = nullptr);

// Nothing for a bad id or a missing, unreadable or invalid file.
std::optional<ContinuityState> continuity_load(const std::filesystem::path& home, std::string_view run_id);
// Valid `*.json` records, most recently updated first (stable), at most
// min(limit, 200). Never fails.
std::vector<ContinuityState> continuity_list_states(const std::filesystem::path& home, std::size_t limit);
// Every valid record in the same order, none cut.
std::vector<ContinuityState> continuity_list_all(const std::filesystem::path& home);
// How many `*.json` records the listing would accept, without its cap.
std::size_t continuity_count_readable(const std::filesystem::path& home);
// The unfinished run updated last, whatever its next retry time.
std::optional<ContinuityState> continuity_next_due(const std::filesystem::path& home);
bool continuity_is_retry_due(const ContinuityState& state, std::uint64_t now);
// The run ids of the records still building, in list order.
std::vector<std::string> continuity_building_run_ids(std::vector<ContinuityState> states);
// One of the 14 reason words that allow an automatic resume, after trimming.
bool stop_reason_is_resumable(std::string_view reason);
// `<home>/<plan_file>` when it is a regular file; else
// "Work Plan de reprise introuvable".
Result<std::filesystem::path> continuity_resolve_plan_file(const std::filesystem::path& home,
                                                           const ContinuityState& state);

// Runs `fn` under the continuity mutex, as a writer would. For tests of a
// holder that fails under the lock.
Result<void> continuity_run_locked_for_tests(const std::function<void()>& fn);

}  // namespace corvane
