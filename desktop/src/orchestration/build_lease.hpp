#pragma once
// A build's own lease: held by the process that runs the build, from before
// its continuity record reads "building" until its outcome is written. Other
// processes on the same state home (a second window, `corvane serve`, a
// script's recovery tick) read it to leave a live build alone.
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "platform/lease.hpp"

namespace corvane {

// The lease's name for a run id: the id itself when it fits, else a digest.
std::string build_lease_name(std::string_view run_id);

// Taken in one try, beside the continuity records; refused with a French
// text while a living process holds it.
Result<LeaseGuard> build_lease_take(const std::filesystem::path& home, std::string_view run_id);

// True while a living process (this one included) holds the run's lease.
bool build_run_live(const std::filesystem::path& home, std::string_view run_id);

// Removes the run's lease when its holder is proven gone, as a killed build
// leaves it; a living holder, this process included, keeps it.
void build_lease_clear_dead(const std::filesystem::path& home, std::string_view run_id);

}  // namespace corvane
