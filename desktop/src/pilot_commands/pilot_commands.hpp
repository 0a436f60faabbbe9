#pragma once
// The bodies of `pilot_start` and `pilot_history`.
#include <filesystem>

#include "platform/error.hpp"
#include "platform/json.hpp"

namespace corvane {

// `request` as the `PilotStartRequest` reader gives it.
Result<Json> pilot_start_command(const Json& request);
// The 12 newest receipts of `home`, newest first.
Json pilot_history_json(const std::filesystem::path& home);
Result<Json> read_pilot_start_request_for_tests(const Json& value);

}  // namespace corvane
