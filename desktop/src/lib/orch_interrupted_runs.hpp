#pragma once
// Orchestration control's start-up service: runs that a previous process left
// "building" become waiting for resources (reason "process_interrupted").
#include <filesystem>

#include "platform/error.hpp"

namespace corvane {

// Nothing, or a French text describing what could not be marked.
Result<void> orch_mark_interrupted_runs(const std::filesystem::path& home);

}  // namespace corvane
