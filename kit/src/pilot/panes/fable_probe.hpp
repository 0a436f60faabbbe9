#pragma once
// Confirms that a worker's client runs with the requested model and mode:
// read from its screen, and for a managed fable worker from its status view
// ("/status", closed with Escape), attested against the launch profile sealed
// on the pane.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "execution_profile/types.hpp"
#include "pilot/panes/screen.hpp"
#include "platform/error.hpp"

namespace corvane {

// Polls the pane until it is ready and shows the requested model and mode
// (exact texts; nothing requested matches anything), or fails at the limit
// with "le client n'a pas confirmé le modèle et le mode demandés".
Result<PaneProbe> pilot_probe_fable_profile(std::string_view target, std::string_view agent,
                                            const std::optional<std::string>& model,
                                            const std::optional<std::string>& mode,
                                            std::chrono::nanoseconds limit);

// The shown profile checked against the launch value "<model>:<mode>" (either
// may be "default"), completed from it, with source "managed_client".
Result<ExecutionProfile> attest_launch_profile(const ExecutionProfile& shown, std::string_view launch);

// Types "/status" into the pane, then Enter.
Result<void> open_fable_status(std::string_view target);
// "Escape" or "Enter" only; any other key fails with "touche tmux non autorisée".
Result<void> send_probe_key(std::string_view target, std::string_view key);

}  // namespace corvane
