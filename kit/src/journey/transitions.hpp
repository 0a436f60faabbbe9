#pragma once
// Journey transitions. Each persisting operation takes the process-wide
// journey mutex, then the lease "journeys" in <home>/journeys (creating the
// folder), reloads the journey, checks the move against the stored state,
// validates and writes the whole record, and releases lease then mutex.
// Nothing is written when a check fails. Once a fault escaped while the
// mutex was held, every later call answers "verrou de parcours indisponible".
//
// `now` (whole Unix seconds) is the current time unless the caller passes
// the one it already judged with.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "journey/record.hpp"
#include "platform/clock.hpp"

namespace corvane {

struct JourneyBuildProgress {
  std::string reason;
  std::uint64_t completed_tasks = 0;
  std::uint64_t total_tasks = 0;
  std::optional<std::string> failed_task;
  std::uint32_t gate_runs = 0;
};

// Builders: no lock, no file. Identifiers are stored trimmed, fingerprints
// lower-cased.
Result<JourneyState> journey_new_consulted(std::string_view journey_id, std::string_view project_id,
                                           std::string_view consultation_run_id,
                                           std::string_view task_sha256, std::string_view spec_sha256,
                                           std::string_view team_sha256, std::uint64_t created_at,
                                           std::uint64_t expires_at);
Result<JourneyState> journey_bind_operator_request(JourneyState state, std::string_view operator_request_id,
                                                   std::string_view operator_request_sha256);

// The first write of a "consulted" journey; the path written.
Result<std::filesystem::path> journey_create(const std::filesystem::path& home, JourneyState state);

// The user's GO, consumed once and only until `expires_at` (inclusive).
Result<JourneyState> journey_consume_go(const std::filesystem::path& home, std::string_view journey_id,
                                        std::string_view build_run_id, std::uint64_t now = unix_now_secs());
Result<JourneyState> journey_start_build(const std::filesystem::path& home, std::string_view journey_id,
                                         std::string_view build_run_id, std::uint64_t now = unix_now_secs());
Result<JourneyState> journey_record_build_progress(const std::filesystem::path& home,
                                                   std::string_view journey_id,
                                                   std::string_view build_run_id,
                                                   const JourneyBuildProgress& progress,
                                                   std::uint64_t now = unix_now_secs());
// Reconciles any live journey to "paused" (a "consulted" one takes the run).
Result<JourneyState> journey_pause_build(const std::filesystem::path& home, std::string_view journey_id,
                                         std::string_view build_run_id, std::uint64_t completed_tasks,
                                         std::uint64_t total_tasks, std::uint32_t gate_runs,
                                         std::optional<std::string_view> failed_task,
                                         std::string_view reason, std::uint64_t now = unix_now_secs());
// The same, unless `live()` holds when asked under the journey lock: a
// build a living process is running keeps its journey, and the answer is
// nothing.
Result<std::optional<JourneyState>> journey_pause_build_unless(
    const std::filesystem::path& home, std::string_view journey_id, std::string_view build_run_id,
    std::uint64_t completed_tasks, std::uint64_t total_tasks, std::uint32_t gate_runs,
    std::optional<std::string_view> failed_task, std::string_view reason, const std::function<bool()>& live,
    std::uint64_t now = unix_now_secs());
Result<JourneyState> journey_resume_build(const std::filesystem::path& home, std::string_view journey_id,
                                          std::string_view build_run_id, std::uint64_t now = unix_now_secs());
// Always stores the reason "human_cancelled".
Result<JourneyState> journey_cancel_build(const std::filesystem::path& home, std::string_view journey_id,
                                          std::string_view build_run_id, std::uint64_t completed_tasks,
                                          std::uint64_t total_tasks, std::uint32_t gate_runs,
                                          std::optional<std::string_view> failed_task,
                                          std::uint64_t now = unix_now_secs());
// Gives an unused authorisation back: "consulted" again, same `expires_at`.
Result<JourneyState> journey_release_authorization(const std::filesystem::path& home,
                                                   std::string_view journey_id,
                                                   std::string_view build_run_id,
                                                   std::uint64_t now = unix_now_secs());
Result<JourneyState> journey_finish_build(const std::filesystem::path& home, std::string_view journey_id,
                                          std::string_view build_run_id, bool success,
                                          std::uint64_t completed_tasks, std::uint64_t total_tasks,
                                          std::uint32_t gate_runs, std::optional<std::string_view> failed_task,
                                          std::optional<std::string_view> reason,
                                          std::uint64_t now = unix_now_secs());

// The stored status must be `expected` and the stored run equal the given
// one byte for byte (no trimming).
Result<void> journey_check_build_run(const JourneyState& state, std::string_view build_run_id,
                                     std::string_view expected);

// Marks the journey mutex broken, as an escaped fault would; for tests of
// that path, which run it in a child process.
void journey_lock_break_for_tests();

}  // namespace corvane
