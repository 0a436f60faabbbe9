#pragma once
// The tag shared by the messages of one dispatched task: made exactly like a
// consultation's run id, from the task and a stamp.
#include <cstdint>
#include <string>
#include <string_view>

#include "runner/core/run_ids.hpp"

namespace corvane {

inline std::string mission_tag(std::string_view task, std::uint64_t stamp) { return runner_run_id_at(task, stamp); }

}  // namespace corvane
