#pragma once
// Between the strict consultation and the stored contribution: the brief
// sent to Hermes, the filter that turns its answer into a contribution, and
// the check that a stored contribution belongs to the current mission.
#include <optional>
#include <string>
#include <string_view>

#include "hermes_acp/consult.hpp"
#include "hermes_operator/contribution.hpp"
#include "platform/error.hpp"

namespace corvane {

inline constexpr std::size_t kHermesBriefTaskChars = 12000;
inline constexpr std::size_t kHermesBriefSynthesisChars = 36000;

// The same text for the same values: nothing of time or chance in it.
std::string hermes_operator_brief(std::string_view task, std::string_view primary_synthesis,
                                  std::string_view task_sha256,
                                  std::string_view primary_synthesis_sha256);

// The answer with its execution claims neutralised, as a new valid
// contribution of this mission; writes nothing.
Result<HermesOperatorContribution> hermes_operator_filter_advice(
    std::string_view execution_id, std::string_view request_sha256, std::string_view task_sha256,
    std::string_view primary_synthesis_sha256, HermesAcpConsultation consultation);

// Nothing when the contribution is valid and bound to these four values.
std::optional<std::string> hermes_operator_check_binding(
    const HermesOperatorContribution& contribution, std::string_view execution_id,
    std::string_view request_sha256, std::string_view task_sha256,
    std::string_view primary_synthesis_sha256);

}  // namespace corvane
