#pragma once
// A bound mission after its runner: the Operator request reloaded before any
// review or seal, and the Hermes review's outcome with its journal events.
#include <filesystem>
#include <string>
#include <string_view>

#include "operator/request.hpp"
#include "platform/error.hpp"

namespace corvane {

// The request by id, still with the bound fingerprint, claimed and not
// expired at `now`; else the ORCH-OPERATOR-EXPIRED text.
Result<OperatorRequest> orch_reload_bound_request(const std::filesystem::path& home, std::string_view request_id,
                                                  std::string_view request_sha256, std::uint64_t now);

struct OrchMissionEvents {
  std::filesystem::path home;
  std::string run_id;
  std::string project_id;
};
// The review done: its info event ("reused" or "recorded"); a refused event
// answers the journal's text.
Result<void> orch_hermes_reviewed(const OrchMissionEvents& at, bool reused);
// The review failed: cancelled when the stop file exists or the text holds
// "annul" in any case, else ORCH-HERMES. Never a fallback to the unreviewed
// synthesis: the answer is always an error.
std::string orch_hermes_failure(const OrchMissionEvents& at, std::string_view error,
                                const std::filesystem::path& stop_path);

}  // namespace corvane
