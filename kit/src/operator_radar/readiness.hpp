#pragma once
// The readiness of one configured project for the Operator lane: could a
// consultation run now, could managed workers build, which agents could take
// part and what blocks the rest. Read-only; one inventory snapshot serves the
// whole document.
#include <chrono>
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
// The official clients and local models found are probed again for the view
// once this old (the panes are always seen afresh).
inline constexpr std::chrono::seconds kOperatorReadinessOfferAge{10};

// The short French label of a blocking state or reason. Only ASCII capitals
// are lowered before the markers are looked for.
std::string radar_dialog_label(std::string_view text);

// The document for these projects (in list order) and this inventory. Fails
// only on the project choice.
Result<Json> operator_project_readiness_of(const std::vector<ProjectProfile>& projects,
                                           const OperatorAgentInventory& inventory,
                                           const std::optional<std::string>& project_id,
                                           const std::optional<std::vector<std::string>>& agents);

// The same on the state home's projects, read once, and an inventory whose
// panes are seen now; the clients and local models come from the view's
// last look while it is younger than kOperatorReadinessOfferAge, for the
// same home and Ollama address.
Result<Json> operator_project_readiness(const std::filesystem::path& home,
                                        const std::optional<std::string>& project_id,
                                        const std::optional<std::vector<std::string>>& agents);
// Sets the clock that ages the view's last look, for tests; nothing puts the
// steady clock back.
void operator_readiness_clock_for_tests(std::optional<std::chrono::steady_clock::time_point> now);

}  // namespace corvane
