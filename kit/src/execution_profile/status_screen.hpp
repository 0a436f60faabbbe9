#pragma once
// Reads the model, mode, effort and quota an official client shows on its
// screen into a profile whose source is "client_ui". Pure text work that
// never fails: what it cannot find stays absent or unknown.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "execution_profile/types.hpp"

namespace corvane {

ExecutionProfile read_profile_from_status_screen(std::string_view agent, std::string_view screen);

// The first usage percentage (0 to 100) of the lower-cased lines, or nothing.
std::optional<std::uint8_t> usage_percent_from_lines(const std::vector<std::string>& lines);

}  // namespace corvane
