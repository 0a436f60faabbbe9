#pragma once
// The readiness of one configured project for the Operator lane: could a
// consultation run now, could managed workers build, which agents could take
// part and what blocks the rest. Read-only; one inventory snapshot serves the
// whole document.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "operator/inventory.hpp"
#include "platform/error.hpp"
#include "platform/json.hpp"
#include "projects/project.hpp"

namespace corvane {

inline constexpr std::string_view kOperatorReadinessSchema = "corvane.desktop.operator-readiness.v1";
inline constexpr std::size_t kOperatorReadinessBlockers = 6;

// The short French label of a blocking state or reason. Only ASCII capitals
// are lowered before the markers are looked for.
std::string radar_dialog_label(std::string_view text);

// The document for these projects (in list order) and this inventory. Fails
// only on the project choice.
Result<Json> operator_project_readiness_of(const std::vector<ProjectProfile>& projects,
                                           const OperatorAgentInventory& inventory,
                                           const std::optional<std::string>& project_id,
                                           const std::optional<std::vector<std::string>>& agents);

// The same on the state home's projects and a fresh inventory.
Result<Json> operator_project_readiness(const std::filesystem::path& home,
                                        const std::optional<std::string>& project_id,
                                        const std::optional<std::vector<std::string>>& agents);

}  // namespace corvane
