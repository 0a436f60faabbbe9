#pragma once
// The consultation team: its validation and its fingerprint, the value a
// sealed consultation records as its team and a later build must reproduce.
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"

namespace corvane {

// Every fingerprint orchestration compares (task, synthesis, team, GO token):
// SHA-256 of the text's bytes, 64 lowercase hexadecimal digits.
std::string orch_sha256_hex(std::string_view text);

struct TeamBinding {
  std::string agent;
  std::string target;  // a tmux session, or "official-cli:<agent>"
};

// A target naming an official client must name this very agent's own one.
Result<void> team_target_check(std::string_view agent, std::string_view target);

// The checks in their fixed order; the team fingerprint, or the first
// refusal. Agent ids are trimmed and ASCII-lower-cased, targets only trimmed.
Result<std::string> consultation_team_validate(const std::vector<std::string>& agents,
                                               const std::vector<TeamBinding>& bindings);

}  // namespace corvane
