#pragma once
// The read/write arguments with which each official client runs as a managed
// worker, with an optional model and reasoning effort.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"

namespace corvane {

// 1 to 96 of ASCII letters, digits and + - . : [ ] _; else label + " de profil
// invalide" ("modèle de profil invalide", "mode de profil invalide").
Result<void> profile_value_check(std::string_view value, std::string_view label);

// The arguments after the client program for fable, codex and grok (agent
// trimmed, case ignored); any other agent fails with "aucun profil worker
// lecture/écriture n'est défini pour cet agent". A mode outside the client's
// effort words fails with "mode non supporté par ce client officiel".
Result<std::vector<std::string>> worker_launch_arguments(std::string_view agent,
                                                         const std::optional<std::string>& model,
                                                         const std::optional<std::string>& mode);

}  // namespace corvane
