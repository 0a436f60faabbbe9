#pragma once
// The derived fields of a delivery view and its two outputs: the page's JSON
// text (keys in declared order) and the tools' value (keys sorted).
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "delivery/records.hpp"

namespace corvane {

// The instruction given to an agent working on the candidate copy.
std::string delivery_view_task(std::string_view objective, std::string_view delivery_id,
                               std::span<const std::string> files);

// What is left to do by hand: three texts, two once accepted.
std::vector<std::string> delivery_view_remaining(std::string_view status);

// accepted-<current_sha256>.json when it is a LocalReview of this delivery
// and this copy; none on any failure, without error.
std::optional<LocalReview> delivery_view_review(const std::filesystem::path& folder, std::string_view delivery_id,
                                                const std::optional<std::string>& current_sha256);

// The page's text of one view and of a list of views.
std::string delivery_view_text(const DeliveryView& view);
std::string delivery_views_text(std::span<const DeliveryView> views);

}  // namespace corvane
