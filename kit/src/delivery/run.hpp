#pragma once
// One browser check run of a delivery's phase copy, scenario by scenario
// under a budget of at most 65 s, with its receipts and its one decision.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "delivery/records.hpp"
#include "judge/static_site.hpp"
#include "platform/error.hpp"

namespace corvane {

// Where verdicts come from: the browser judge in production. Tests may install
// a scripted source for the whole process; an empty function restores the judge.
using DeliveryVerdictSource =
    std::function<JudgeVerdict(const std::filesystem::path& scratch, std::string_view entrypoint,
                               const StaticSiteFiles& files, std::string_view scenario,
                               std::chrono::nanoseconds limit)>;
void delivery_set_verdict_source_for_tests(DeliveryVerdictSource source);

// Runs every scenario on `phase` ("baseline", else the candidate) and
// publishes the attempt, the decision and the result; returns the result.
Result<Receipt> delivery_run_checks(const std::filesystem::path& home, std::string_view delivery_id,
                                    std::string_view phase, std::chrono::nanoseconds budget,
                                    const std::optional<std::filesystem::path>& stop_marker,
                                    std::uint64_t cancel_threshold);

// A 65 s run of the baseline (flag true) or the candidate, then the view.
Result<DeliveryView> delivery_verify_phase(const std::filesystem::path& home, std::string_view delivery_id,
                                           bool baseline, std::uint64_t cancel_threshold);

// The pilot's candidate run: cancel threshold now, the caller's budget and
// stop marker, then the view.
Result<DeliveryView> delivery_gate_checks(const std::filesystem::path& home, std::string_view delivery_id,
                                          std::chrono::nanoseconds budget,
                                          const std::optional<std::filesystem::path>& stop_marker);

}  // namespace corvane
