#pragma once
// Stopping the Operator mission of one request from the deliveries view, at
// whatever stage it stands: the request leaves the lane, its build GO is
// discarded, a request still pending or claimed is declined, its headless
// execution is cancelled, its running consultation or construction gets a
// stop signal, and its construction waiting for resources is cancelled.
// All of it under the engine start lock, so no engine starts meanwhile.
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "platform/json.hpp"

namespace corvane {

inline constexpr std::string_view kDeliveryStopReason = "Mission annulee depuis Livraisons";

// `request_id`, `request_sha256`, `cancel_requested` (true), `stop_confirmed`
// (false while something is left that only its stop file will end) and
// `status` (the request's, after the stop), in that order; or a
// "DELIVERY-STOP: ..." text (the decline's and the cancels' texts pass
// through). The id and fingerprint are compared exactly, never trimmed. Steps
// already taken stay taken when a later one fails.
Result<Json> oplane_stop_mission_from_delivery(const std::filesystem::path& home, std::string_view request_id,
                                               std::string_view request_sha256);

}  // namespace corvane
