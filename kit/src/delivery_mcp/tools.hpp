#pragma once
// The five delivery tools offered in process: a tool name, one JSON object
// of arguments, a JSON result or one French error text. A plain call on the
// caller's thread: nothing listens for tool calls outside the process.
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "platform/json.hpp"

namespace corvane {

inline constexpr std::string_view kDeliveryToolPrepare = "corvane_delivery_prepare";
inline constexpr std::string_view kDeliveryToolGet = "corvane_delivery_get";
inline constexpr std::string_view kDeliveryToolCheck = "corvane_delivery_check";
inline constexpr std::string_view kDeliveryToolExport = "corvane_delivery_export";
inline constexpr std::string_view kDeliveryToolPrepareMission = "corvane_delivery_prepare_mission";

// The argument's text, or "DELIVERY-MCP: <name> requis" when it is missing
// or not a JSON string.
Result<std::string> delivery_tool_required_string(const Json& args, std::string_view name);

// Argument names are checked (ascending byte order) before anything is done;
// workspace errors pass through unchanged.
Result<Json> delivery_tool_call(const std::filesystem::path& home, std::string_view tool, const Json& args);

}  // namespace corvane
