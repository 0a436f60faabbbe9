#pragma once
// Pure operations on execution profiles: effort words, normalised
// identifiers, the identity label, validation and local model profiles.
#include <string>
#include <string_view>

#include "execution_profile/types.hpp"
#include "platform/error.hpp"

namespace corvane {

// Any effort word a client shows or a user writes (trimmed, case ignored,
// aliases such as "xhigh" or "standard" included); never fails.
EffortLevel parse_effort_level(std::string_view text);

// Trimmed (Unicode white space), only ASCII letters, digits and + - . : [ ] _
// kept, at most 96 of them, ASCII lower case. May be empty.
std::string normalize_profile_id(std::string_view text);

// provider:client:agent:model-or-"unknown":mode-or-"default". An identity,
// not a format to read back.
std::string execution_profile_label(const ExecutionProfile& profile);

// The first broken rule: "identité de profil d'exécution invalide",
// "modèle ou mode d'exécution invalide" or "source de profil d'exécution
// inconnue".
Result<void> execution_profile_validate(const ExecutionProfile& profile);

// A task routed to a local model served by Ollama.
ExecutionProfile execution_profile_for_local_model(std::string_view agent_id, std::string_view model);

}  // namespace corvane
