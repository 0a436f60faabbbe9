#pragma once
// The mission of a delivery: its newest mission-<n>.json joined with the
// Operator request it names, that request's execution and its journey.
#include <filesystem>
#include <optional>
#include <string_view>

#include "delivery/scans.hpp"
#include "platform/json.hpp"

namespace corvane {

// The eight members request_id, request_sha256, status, expires_at, task,
// agents, execution_id and execution_status, keys sorted; none on any
// problem, never an error. `listing` spares a second read of the folder.
std::optional<Json> delivery_load_mission(const std::filesystem::path& home, const DeliveryListing& listing,
                                          std::string_view delivery_id);
std::optional<Json> delivery_load_mission(const std::filesystem::path& home, const std::filesystem::path& folder,
                                          std::string_view delivery_id);

}  // namespace corvane
