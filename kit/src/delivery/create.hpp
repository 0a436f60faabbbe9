#pragma once
// Creating a delivery: the checked input's source files fixed in a contract,
// a baseline copy and a candidate copy with its private Git baseline, the
// copy registered as a project, then the `ready` marker last.
#include <filesystem>

#include "delivery/records.hpp"
#include "platform/error.hpp"

namespace corvane {

Result<DeliveryView> delivery_create(const std::filesystem::path& home, const DeliveryInput& input);

// What killed writers left under `deliveries/`: a delivery whose creation
// was cut short (no `ready` marker, nothing in its folder but what creation
// writes, untouched for the lease stale time and its lease free or stale) is
// removed with the copy project it registered; in finished deliveries, the
// temporary files of records older than the stale time go. Each removal is
// journalled once. Returns how many entries went.
std::size_t delivery_sweep_leftovers(const std::filesystem::path& home);

}  // namespace corvane
