#pragma once
// The last sealed consultation and its build GO. A build may start only from
// that consultation, while it is valid, with the same mission, synthesis,
// project and team, once, after the user's native GO. Nothing is persisted:
// after a restart a build needs a new consultation.
//
// Lock order, outer to inner: engine start lock, pilot, mission, plan, then
// this registry. The GO issue never holds the registry while its dialog is
// open and checks everything again afterwards.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orchestration/copy_guard.hpp"
#include "orchestration/team.hpp"
#include "platform/error.hpp"
#include "platform/json.hpp"
#include "platform/sync.hpp"
#include "run_state/replaceable.hpp"

namespace corvane {

inline constexpr std::string_view kBuildGoUnavailable = "registre de consultation indisponible";
inline constexpr std::uint64_t kConsultationValiditySecs = 900;
inline constexpr std::uint64_t kBuildGoValiditySecs = 90;

struct SealedConsultation {
  std::string consultation_id;  // also its journey's id
  std::string project_id;
  std::string task_sha256;  // of the trimmed mission text
  std::string spec_sha256;  // of the trimmed synthesis
  std::string team_sha256;
  std::string intent;  // "consult_only" or "consult_then_build"
  std::string spec;
  std::optional<std::string> operator_request_id;
  std::optional<std::string> operator_request_sha256;
  std::optional<std::string> go_token_sha256;  // the token itself is never kept
  std::uint64_t expires_at = 0;                // sealing time + 900, saturating
  std::uint64_t go_expires_at = 0;             // 0: no GO
  bool operator_build_preauthorized = false;   // the lane's own consent covers the build
  bool consumed = false;
};

using BuildGoRecord = PoisonMutex<std::optional<SealedConsultation>>;
BuildGoRecord& build_go_state();

// Tests only: a fresh, empty registry for the life of the scope.
struct ScopedBuildGoStateForTests : Replaceable<BuildGoRecord>::Scope {
  ScopedBuildGoStateForTests();
};

// The build request of `orch_build_authorize` and `orch_build`, as received.
struct OrchBuildRequest {
  std::string task;
  std::string spec;
  std::string project_id;
  std::string consultation_id;
  std::vector<std::string> agents;
  std::vector<TeamBinding> targets;
  std::string authorization_token;  // empty when absent
};

// The record readers: the JSON reader's texts, naming "struct OrchBuildRequest"
// or "struct OrchTargetRequest". Both answer the normalised object form.
Result<Json> read_orch_target_request(const Json& value);
Result<Json> read_orch_build_request(const Json& value);
// From the object form the reader answered.
OrchBuildRequest orch_build_request_from_json(const Json& value);

// A new consultation: the sealing time plus 900 seconds, no GO, not consumed.
SealedConsultation sealed_consultation_new(std::string consultation_id, std::string project_id,
                                           std::string_view task, std::string spec, std::string team_sha256,
                                           std::string intent, std::uint64_t sealed_at);
// Replaces the entry, whatever GO it held.
Result<void> build_go_put(SealedConsultation sealed);
// Forgets the entry when it was sealed for exactly this Operator request.
Result<void> build_go_forget_operator_request(std::string_view request_id, std::string_view request_sha256);
// The Operator request the sealed consultation `consultation_id` (trimmed)
// ran for; none for the page's own consultation, another one, or an
// unreadable registry.
std::optional<WorkMission> build_go_operator_mission(std::string_view consultation_id);

// Compares a request with the sealed consultation; the token is not looked at.
Result<void> consultation_check_build_go(const SealedConsultation& entry, const OrchBuildRequest& request,
                                         std::uint64_t now);
// The consultation check, then the token's form, expiry and fingerprint.
Result<void> build_go_check(const SealedConsultation& entry, const OrchBuildRequest& request, std::uint64_t now);

struct BuildGoToken {
  std::string token;
  std::uint64_t expires_at = 0;
  bool one_shot = true;
};
// `token`, `expiresAt`, `oneShot`, in that order.
Json build_go_token_json(const BuildGoToken& token);

// The GO issue in its two passes. `consent` asks the user (no lock held) and
// answers whether the build was accepted; it is not called when the lane's
// consent already covers the build. `now` is read once per pass. A refusal
// of the first pass is journalled under the request's consultation id.
Result<BuildGoToken> build_go_issue(const std::filesystem::path& home, const OrchBuildRequest& request,
                                    const std::function<Result<bool>()>& consent,
                                    const std::function<std::uint64_t()>& now);

// The run slot of a build, under the engine start lock, after the GO checks;
// the GO is not consumed yet.
Result<void> build_reserve_run(const std::filesystem::path& home, const OrchBuildRequest& request,
                               std::string_view run_id, const std::filesystem::path& stop_path,
                               std::uint64_t now);
// Consumes the GO once the build's continuity record exists.
Result<void> build_consume_go(const std::filesystem::path& home, std::string_view run_id,
                              const OrchBuildRequest& request, std::uint64_t now);
// Undoes the reservation of a build that did not start; never fails.
void build_release_reservation(const std::filesystem::path& home, std::string_view run_id,
                               std::string_view consultation_id);

}  // namespace corvane
