#pragma once
// What the page does with existing deliveries between the candidate's checks
// and the export: accept the shown copy, preview a copy, list them all.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "delivery/records.hpp"
#include "platform/error.hpp"

namespace corvane {

// Records accepted-<expected_sha256>.json when the copy passed its checks and
// still has the digest the page showed; idempotent for that digest.
Result<DeliveryView> delivery_accept_copy(const std::filesystem::path& home, std::string_view delivery_id,
                                          std::string_view expected_sha256);

// "data:image/png;base64,..." of the "baseline" or "candidate" page.
Result<std::string> delivery_preview_phase(const std::filesystem::path& home, std::string_view delivery_id,
                                           std::string_view phase);

// Every delivery's view, greatest id first; never fails.
std::vector<DeliveryView> delivery_list_views(const std::filesystem::path& home);

}  // namespace corvane
