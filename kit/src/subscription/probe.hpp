#pragma once
// Which plan the user holds with each cloud vendor, asked of the vendor's
// official client: a read-only diagnostic command whose JSON output may name
// the plan, and for codex the client's own status screen, opened for a
// moment in a private tmux session. Credentials and account files are never
// read; no client output is kept beyond the normalised plan.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "platform/json.hpp"
#include "subscription/records.hpp"

namespace corvane {

inline constexpr std::string_view kSubscriptionProbeSessionPrefix = "corvane-subscription-probe-";
inline constexpr std::string_view kSubscriptionBufferPrefix = "corvane-subscription-";

// One observation per call; every failure is folded into it.
SubscriptionObservation subscription_probe_cli(std::string_view agent_id, std::uint64_t observed_at);

// The program run through the WSL bridge under 10 s; its whole standard
// output (at most 2,000,000 bytes) as one JSON document.
Result<Json> subscription_run_diagnostic(std::string_view program, const std::vector<std::string>& args);

// Depth first, the ten plan keys of an object before its values (taken in
// ascending byte order of their keys); the plan normalised.
std::optional<std::string> subscription_plan_from_json(const Json& value);

// The codex status fallback: its own session and an empty private working
// folder, both gone when it returns.
Result<std::string> subscription_codex_status_probe();

Result<std::string> subscription_capture_status(std::string_view pane_target);

// The plan in parentheses at the end of the lowest "account:" line.
std::optional<std::string> subscription_plan_from_status(std::string_view screen);

void subscription_kill_probe_session(std::string_view session);

}  // namespace corvane
