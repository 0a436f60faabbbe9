#pragma once
// What a consultation run is given besides its request: where official
// clients work, the cancel marker, the agents' target bindings and the
// run's switches.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "official_cli/core/target.hpp"

namespace corvane {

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
