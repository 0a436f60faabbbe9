#pragma once
// What writers killed in a previous run (or in another process) left in the
// state home: temporary files of the stores and deliveries whose creation
// was cut short. Swept at start-up, each removal journalled once.
#include <cstddef>
#include <filesystem>

namespace corvane {

// Sweeps every store folder of `home` and its deliveries; returns how many
// entries went.
std::size_t app_sweep_leftovers(const std::filesystem::path& home);

}  // namespace corvane
