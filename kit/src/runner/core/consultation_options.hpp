#pragma once
// What a consultation run is given: the request (task, team, synthesiser,
// tests, time limit) and its options (where official clients work, the
// cancel marker, the agents' target bindings and the run's switches).
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "official_cli/core/target.hpp"

namespace corvane {

struct ConsultationRequest {
  std::string task;
  std::vector<std::string> team;  // agent names in the user's order
  std::string synthesizer;        // agent id or model; empty when none is named
  std::string objective_tests;    // required (non-blank) for an experimental artefact
  std::uint64_t time_limit_secs = 0;  // per agent
};

struct ConsultationOptions {
  std::optional<std::filesystem::path> project_dir;  // working folder of official clients
  std::optional<std::filesystem::path> cancel_marker;
  // Agent id to a tmux target, or "official-cli:" followed by the agent id.
  std::map<std::string, std::string> target_bindings;
  bool strict = false;
  bool official_cli_auto = false;
  bool no_files = false;
  bool experimental_artefact = false;
};

// True when the agent answers through its official client: bound to
// "official-cli:..." (exact agent id), or, without such a binding, when
// `official_cli_auto` is set and its client resolves now.
inline bool runner_agent_uses_official_cli(const ConsultationOptions& options, std::string_view agent) {
  if (auto it = options.target_bindings.find(std::string(agent));
      it != options.target_bindings.end() && it->second.starts_with(kOfficialCliTargetPrefix)) {
    return true;
  }
  return options.official_cli_auto && official_cli_resolve_target(agent).has_value();
}

}  // namespace corvane
