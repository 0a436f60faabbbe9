#pragma once
// The pilot's delivery gate "corvane-delivery <id>": one candidate check run
// in process, for a pilot working in that delivery's candidate copy.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string_view>

#include "pilot/gates/gates.hpp"
#include "platform/error.hpp"

namespace corvane {

Result<GateRun> delivery_run_gate(const std::filesystem::path& home, std::string_view delivery_id,
                                  const std::filesystem::path& work_dir, std::chrono::nanoseconds time_left,
                                  const std::optional<std::filesystem::path>& cancel_marker);

// Hands delivery_run_gate to the pilot; every mode that runs pilots calls it
// at start-up.
void delivery_register_gate();

}  // namespace corvane
