#pragma once
// The running Ruvezidoz mission of this process. Nothing of it is persisted:
// a new process starts with no mission, which is how a screen state left
// "running" on disk is known to be a leftover of a closed process.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "run_state/engine_records.hpp"
#include "run_state/local_work.hpp"

namespace corvane {

inline constexpr std::string_view kOrchMissionUnavailable = "état Ruvezidoz indisponible";

// Whether a mission of this process is running; "état Ruvezidoz indisponible"
// when its record is poisoned.
Result<bool> orch_mission_running();

// The mission start's reservation: under the start lock, refuses while a
// pilot loop, a plan or another mission runs, then stores `run` (started
// now). `while_held`, when given, runs with the mission record still locked
// just before the write (an Operator binding is checked there); its error
// refuses the start. Once the record is won, a stale stop file at
// `run.stop_file` is removed before the write (never earlier: a start refused
// because this very mission runs must not erase the stop it was given); a
// failed removal refuses with the system's text. The refusal tells which
// record refused, for the mission's conflict events.
EngineStartResult orch_mission_reserve(OrchMissionRun run, const std::function<Result<void>()>& while_held = {});
// Empties the record only while it holds exactly `run_id`; never fails.
void orch_mission_slot_clear(std::string_view run_id);

// The mission run's guard, made right after a won reservation: released
// exactly once, by `release()` or else by the destructor, so every way out
// (answer, error, exception, dropped task) frees the engine.
class MissionReservation {
 public:
  MissionReservation(std::string run_id, std::filesystem::path stop_path)
      : run_id_(std::move(run_id)), stop_path_(std::move(stop_path)) {}
  MissionReservation(const MissionReservation&) = delete;
  MissionReservation& operator=(const MissionReservation&) = delete;
  MissionReservation(MissionReservation&& other) noexcept
      : run_id_(std::move(other.run_id_)), stop_path_(std::move(other.stop_path_)), armed_(other.armed_) {
    other.armed_ = false;
  }
  MissionReservation& operator=(MissionReservation&&) = delete;
  ~MissionReservation() { release(); }

  void release() noexcept;
  const std::string& run_id() const { return run_id_; }
  const std::filesystem::path& stop_path() const { return stop_path_; }

 private:
  std::string run_id_;
  std::filesystem::path stop_path_;
  bool armed_ = true;
};

// Empties the record while it still holds the guard's run id, then removes
// the stop file. Never fails.
void orch_mission_release(const MissionReservation& reservation) noexcept;

// The mission's deadline: `now` plus 180 s per agent and one more for the
// synthesis, saturating.
std::uint64_t orch_mission_deadline(std::uint64_t now, std::size_t agents);

// The watchdog's wake-up: when the record still names `run_id`, writes
// "expired\n" into the stop file (its folder made as needed), after
// unlocking; otherwise, or on a poisoned record, touches nothing. Errors are
// ignored: the mission then simply runs to its own end.
void orch_watchdog_fire(std::string_view run_id, const std::filesystem::path& stop_path);
// The watchdog thread's body: sleeps until `deadline_at` (Unix seconds, no
// early wake-up even when the mission ends first), then fires.
void orch_deadline_watchdog(std::string run_id, std::filesystem::path stop_path, std::uint64_t deadline_at);

// `orch_status` / `orch_stop`.
Result<RunSlotStatus> orch_mission_status();
Result<std::string> orch_mission_stop();

}  // namespace corvane
