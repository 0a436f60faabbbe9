#pragma once
// The deliveries view's page commands. Each body runs on the blocking pool
// (async rows) and takes the state home; the functions below take it as an
// argument so that tests can drive them on a temporary home.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "platform/json.hpp"

namespace corvane {

// The views, with the live status of the running Operator-bound mission
// marked in each matching `mission` ("running", or "cancelling" once its stop
// file exists). A poisoned mission record leaves the views unmarked.
Json delivery_list_command(const std::filesystem::path& home);

// Concatenates the chunks that `read_chunk(offset)` gives until one has `eof`
// true, then checks the length against `patch_bytes`.
using DeliveryChunkReader = std::function<Result<Json>(std::uint64_t offset)>;
Result<std::string> delivery_reassemble_patch(const DeliveryChunkReader& read_chunk, std::uint64_t patch_bytes);

// The patch of the verified export of `artifact_sha256`, read back chunk by
// chunk through one reader of the workspace: the export is proved once, and
// a change of it between two chunks is refused.
Result<std::string> delivery_read_verified_patch(const std::filesystem::path& home, std::string_view id,
                                                 std::string_view artifact_sha256, std::uint64_t patch_bytes);

// Exports the verified copy, reassembles its patch and saves it where the
// user chooses: true once written, false when the dialog was dismissed.
Result<bool> delivery_export_patch_command(const std::filesystem::path& home, std::string_view id,
                                           std::string_view expected_sha256);

// Opens both workers through the tool; files the mission request only when
// both can write and consult, else answers the worker report.
Result<Json> delivery_prepare_mission_command(const std::filesystem::path& home, std::string_view id,
                                              const std::vector<std::string>& agents);

// Stops the delivery's own Operator mission: refused unless the view's
// mission names exactly this request id and fingerprint.
Result<Json> delivery_cancel_mission_command(const std::filesystem::path& home, std::string_view id,
                                             std::string_view request_id, std::string_view request_sha256);

// "corvane-" + the first 8 characters of the id + ".patch".
std::string delivery_patch_file_name(std::string_view id);

}  // namespace corvane
