#pragma once
// The Operator lane: the one-shot gate through which one external Operator
// request, named by its id and request SHA-256, may run one consultation
// after the user's native authorisation. Kept in memory behind one
// poisonable mutex; a new process starts with a closed lane.
//
// Closed -> Armed(R) by an accepted dialog (900 s window), Armed(R) ->
// Active(R) by a claim (900 s, never past R's expiry), Active(R) -> Closed by
// a mark, a decline, an abort or the lazy expiry of the status. At most one
// slot is filled at a time.
//
// Other processes on the same state home keep lanes of their own: the
// process whose lane holds a request active also holds a live lease of that
// request beside the requests, which ends with the consultation or with the
// process. Another process neither arms nor claims a request so held.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "operator/inventory.hpp"
#include "operator/request.hpp"
#include "operator/teams.hpp"
#include "platform/error.hpp"
#include "platform/json.hpp"
#include "platform/lease.hpp"
#include "platform/sync.hpp"
#include "run_state/replaceable.hpp"

namespace corvane {

inline constexpr std::string_view kOperatorLaneUnavailable = "verrou de lane Operator indisponible";
inline constexpr std::uint64_t kOperatorLaneWindowSecs = 900;
inline constexpr std::uint64_t kOperatorLaneListLimit = 20;

struct OperatorLane {
  // Armed slot.
  std::optional<std::string> armed_request_id;
  std::optional<std::string> armed_request_sha256;
  std::uint64_t enabled_until = 0;
  bool armed_full_mission = false;
  // Active slot.
  std::optional<std::string> active_request_id;
  std::optional<std::string> active_request_sha256;
  std::uint64_t active_until = 0;
  bool active_full_mission = false;
  std::vector<OperatorSessionBinding> active_target_bindings;
  // Held while the active slot is filled.
  std::optional<LeaseGuard> active_lease;

  void empty_armed();
  // Gives the slot's lease back to the caller, who may keep it until the
  // request is updated; dropped at once otherwise.
  std::optional<LeaseGuard> empty_active();
};

using OperatorLaneRecord = PoisonMutex<OperatorLane>;
OperatorLaneRecord& operator_lane();

// Tests only: a fresh, unpoisoned lane for the life of the scope.
struct ScopedOperatorLaneForTests : Replaceable<OperatorLaneRecord>::Scope {
  ScopedOperatorLaneForTests();
  OperatorLaneRecord& lane() { return value(); }
};

// Whole Unix seconds; the lane reads it at each step that needs the time.
using LaneClock = std::function<std::uint64_t()>;
LaneClock lane_system_clock();

struct OperatorRequestSummary {
  OperatorRequest request;
  std::vector<OperatorSessionBinding> target_bindings;  // only in a claim's answer
};

struct OperatorLaneState {
  bool enabled = false;
  std::uint64_t enabled_until = 0;
  std::optional<std::string> armed_request_id;
  std::optional<std::string> active_request_id;
  std::uint64_t active_until = 0;
  std::vector<OperatorRequestSummary> pending;
};

// What the mission run reads of the active consultation.
struct ActiveOperatorConsultation {
  std::string request_id;
  std::string request_sha256;
  std::string project_id;
  std::string intent;
  std::string task_sha256;
  std::vector<std::string> selected_agents;
  std::vector<OperatorSessionBinding> target_bindings;
  std::uint64_t expires_at = 0;
  bool full_mission = false;
  bool hermes_consultant_requested = false;
};

// The live lease through which a process holds a request as its active
// consultation, and who holds it now when it is held by a living process
// (this one included).
Result<LeaseGuard> oplane_take_consultation_lease(const std::filesystem::path& home, std::string_view request_id);
std::optional<LeaseHolder> oplane_consultation_holder(const std::filesystem::path& home, std::string_view request_id);

OperatorRequestSummary oplane_request_summary(const OperatorRequest& request);
Json to_json(const OperatorRequestSummary& summary);
Json to_json(const OperatorLaneState& state);

void oplane_record_event(const std::filesystem::path& home, const OperatorRequest& request, std::string_view level,
                         std::string_view code, std::string_view state, std::string_view message, bool terminal,
                         bool retryable);

// The two lazy expiry sweeps, then the status (body of operator_lane_status).
Result<OperatorLaneState> oplane_expire_active(const std::filesystem::path& home,
                                               const LaneClock& clock = lane_system_clock());
Result<OperatorLaneState> operator_lane_disable(const std::filesystem::path& home,
                                                const LaneClock& clock = lane_system_clock());
// Empties the active slot only when it holds exactly this id and fingerprint.
Result<void> oplane_release_active(std::string_view request_id, std::string_view request_sha256);

Result<std::optional<ActiveOperatorConsultation>> oplane_verify_consultation_request(
    const std::filesystem::path& home, const LaneClock& clock = lane_system_clock());
Result<void> oplane_check_active_request(const std::filesystem::path& home, std::string_view request_id,
                                         std::string_view request_sha256,
                                         const LaneClock& clock = lane_system_clock());

// Opens the native dialog (never holding the lane lock) and arms on "Autoriser".
Result<OperatorLaneState> operator_lane_enable(const std::filesystem::path& home, std::string_view request_id,
                                               std::string_view request_sha256,
                                               const LaneClock& clock = lane_system_clock());

using LaneInventorySource = std::function<OperatorAgentInventory(const std::filesystem::path&)>;
Result<OperatorRequestSummary> operator_lane_claim(const std::filesystem::path& home, std::string_view request_id,
                                                   std::string_view request_sha256,
                                                   const LaneClock& clock = lane_system_clock(),
                                                   const LaneInventorySource& inventory = operator_agent_inventory);
Result<OperatorLaneState> operator_lane_mark_claim_blocked(const std::filesystem::path& home,
                                                           std::string_view request_id,
                                                           std::string_view request_sha256, std::string_view reason,
                                                           const LaneClock& clock = lane_system_clock());

Result<OperatorRequestSummary> operator_lane_decline(const std::filesystem::path& home, std::string_view request_id,
                                                     std::string_view request_sha256, std::string_view reason);
Result<OperatorRequestSummary> operator_lane_mark_consulted(const std::filesystem::path& home,
                                                            std::string_view request_id,
                                                            std::string_view request_sha256,
                                                            std::string_view consultation_id,
                                                            std::string_view team_sha256,
                                                            const LaneClock& clock = lane_system_clock());
Result<OperatorRequestSummary> operator_lane_mark_failed(const std::filesystem::path& home,
                                                         std::string_view request_id, std::string_view request_sha256,
                                                         std::string_view reason,
                                                         const LaneClock& clock = lane_system_clock());
Result<OperatorRequestSummary> operator_lane_abort_active(const std::filesystem::path& home);

}  // namespace corvane
