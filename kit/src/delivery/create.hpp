#pragma once
// Creating a delivery: the checked input's source files fixed in a contract,
// a baseline copy and a candidate copy with its private Git baseline, the
// copy registered as a project, then the `ready` marker last.
#include <filesystem>

#include "delivery/records.hpp"
#include "platform/error.hpp"

namespace corvane {

Result<DeliveryView> delivery_create(const std::filesystem::path& home, const DeliveryInput& input);

}  // namespace corvane
