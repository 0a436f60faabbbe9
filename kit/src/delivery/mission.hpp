#pragma once
// The mission of a delivery: its newest mission-<n>.json joined with the
// Operator request it names, that request's execution and its journey.
#include <filesystem>
#include <optional>
#include <string>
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

// The delivery whose folder holds `folder` (that folder or anything under
// it), judged by place: both paths are taken weakly canonical, so neither a
// link nor ".." hides a copy, whatever name its project is registered under.
// An empty id for the deliveries folder itself or a place in it that is no
// delivery's; none for a folder outside the deliveries folder.
std::optional<std::string> delivery_holding_folder(const std::filesystem::path& home,
                                                   const std::filesystem::path& folder);

// Whether the delivery's own mission is exactly this Operator request.
bool delivery_mission_is_request(const std::filesystem::path& home, std::string_view delivery_id,
                                 std::string_view request_id, std::string_view request_sha256);

}  // namespace corvane
