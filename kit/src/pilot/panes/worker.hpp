#pragma once
// Managed worker sessions: an official client started by Corvane in a
// detached tmux session of its own, its pane sealed with two options that
// say what was launched (@corvane_worker, @corvane_execution_profile).
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "pilot/panes/discovery.hpp"
#include "platform/error.hpp"

namespace corvane {

inline constexpr std::string_view kWorkerOption = "@corvane_worker";
inline constexpr std::string_view kExecutionProfileOption = "@corvane_execution_profile";

// Opens the session (client path run with the worker arguments in `folder`)
// and seals its pane, or gives back a same-named session opened with the
// same agent, model and mode. The texts of the checks, in order: "nom de
// session tmux invalide", "client officiel introuvable", "chemin du client
// incompatible avec le lanceur borné", "dossier de session invalide", the
// launch-argument errors, then "une session homonyme existe avec un autre
// profil Corvane ; ferme-la avant de la recréer".
Result<TmuxPane> tmux_open_worker_session(std::string_view session, std::string_view agent,
                                          std::string_view client_path, std::string_view folder,
                                          const std::optional<std::string>& model,
                                          const std::optional<std::string>& mode);
Result<TmuxPane> tmux_open_worker_session_default(std::string_view session, std::string_view agent,
                                                  std::string_view client_path, std::string_view folder);

// The first pane, in list order, whose label begins with "<session>:".
std::optional<TmuxPane> find_session_pane(std::span<const TmuxPane> panes, std::string_view session);

// "write:grok:permissions-default-v1" for grok, "write:<agent>" for fable and
// codex; the launch-argument error for any other agent.
Result<std::string> worker_profile_label(std::string_view agent);
// True when the pane's @corvane_worker equals the agent's worker label; an
// unset option is false.
Result<bool> pane_is_managed_worker(std::string_view target, std::string_view agent);
Result<void> set_pane_worker_profile(std::string_view target, std::string_view agent);

// "<model or default>:<mode or default>", each value checked first.
Result<std::string> execution_profile_option_value(const std::optional<std::string>& model,
                                                   const std::optional<std::string>& mode);
// The pane's @corvane_execution_profile, trimmed; nothing when unset or empty.
Result<std::optional<std::string>> read_pane_execution_profile(std::string_view target);
// An unset option matches only a request without model and mode.
Result<bool> pane_execution_profile_matches(std::string_view target, const std::optional<std::string>& model,
                                            const std::optional<std::string>& mode);
Result<void> set_pane_execution_profile(std::string_view target, const std::optional<std::string>& model,
                                        const std::optional<std::string>& mode);

}  // namespace corvane
