#pragma once
// The worker preflight of a delivery mission: given the two worker entries
// that opening the clients' terminals gave back, decides whether both can
// consult and write, records one diagnostic event and returns the report
// "corvane.delivery-worker-preflight.v1". It observes only: no mission
// request is prepared, nothing is typed into a client, nothing is started.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.hpp"

namespace corvane {

inline constexpr std::string_view kDeliveryWorkerPreflightSchema = "corvane.delivery-worker-preflight.v1";
inline constexpr std::string_view kDeliveryWorkersOpened = "workers_opened";
inline constexpr std::string_view kDeliveryBlockedPrerequisite = "blocked_prerequisite";

// "Clients: <agent>: <state>, ... . <next step>"; an agent that is not a text
// reads "unknown", a state that is not a text "unavailable".
std::string delivery_worker_summary(const std::vector<Json>& workers, std::string_view next);

// The report, keys in ascending byte order, the entries unchanged. Never
// fails: a failed journal append only sets `diagnostic_recorded` false.
Json delivery_worker_preflight(const std::filesystem::path& home, std::string_view delivery_id,
                               const std::vector<Json>& workers);

}  // namespace corvane
