#pragma once
// The Hermes advice of an Operator mission, reused from its stored
// contribution or obtained now by one strict consultation, then
// consolidated with the mission's primary synthesis by the local model.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "hermes/failure.hpp"
#include "hermes_operator/consultant.hpp"
#include "hermes_operator/contribution.hpp"
#include "platform/error.hpp"

namespace corvane {

inline constexpr std::string_view kHermesPrimarySource = "corvane_primary";

// The caller's values for one mission; none is changed.
struct HermesOperatorMission {
  std::filesystem::path home;
  std::string execution_id;
  std::string request_sha256;
  std::string task_sha256;
  std::string task;
  std::string primary_synthesis;
  std::optional<std::filesystem::path> stop_file;
};

struct HermesOperatorObtained {
  HermesOperatorContribution contribution;
  bool reused = false;  // loaded from disk rather than obtained now
};

struct HermesOperatorOutcome {
  HermesOperatorContribution contribution;
  std::string synthesis;
  bool reused = false;
};

// "Hermes ACP <state label>: <message>".
std::string hermes_operator_failure_text(const HermesFailure& failure);
// "hop-" and the first 20 hexadecimal digits of the execution id's SHA-256.
std::string hermes_operator_run_nonce(std::string_view execution_id);

Result<HermesOperatorObtained> hermes_operator_obtain_contribution(
    const HermesOperatorMission& mission, const HermesOperatorConsultant& consultant);

// The consolidation runs for a new and a reused contribution alike; a stored
// contribution stays when it fails.
Result<HermesOperatorOutcome> hermes_operator_consolidate_with_advice(
    const HermesOperatorMission& mission, const HermesOperatorConsultant& consultant,
    std::string_view synthesizer, std::chrono::nanoseconds consolidation_limit);

}  // namespace corvane
