#pragma once
// One question to an agent's official client, kept read-only: the prompt in a
// private file, the client's argument list, a supervised (or native) run,
// the interpretation of its output, then one collect of the answer.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "official_cli/core/target.hpp"
#include "platform/error.hpp"
#include "provider/contract.hpp"

namespace corvane {

struct OfficialCliRunner {
  OfficialCliTarget target;
  std::string folder;  // the client's working folder
  // A local executable started instead of the supervised client; never set
  // by official_cli_runner_open.
  std::optional<std::string> native_program;
};

// The one-answer slot a run fills and a collect empties; one per
// contribution, owned by its caller.
struct OfficialCliPending {
  std::optional<ProviderCollection> answer;
  std::optional<std::string> run_nonce;
};

inline constexpr std::string_view kOfficialCliTokenNote = "CLI officielle sans compteur de tokens fiable";

// "CLI officielle introuvable pour <agent>" when the agent is paused, has
// no client, or its client is not installed.
CliResult<OfficialCliRunner> official_cli_runner_open(std::string_view agent, std::string folder);
CliResult<void> official_cli_run_once(const OfficialCliRunner& runner, OfficialCliPending& pending,
                                      const ProviderRequest& request);
CliResult<ProviderCollection> official_cli_collect(OfficialCliPending& pending,
                                                   const ProviderCollectRequest& request);
// The client's arguments for the agent (built from the agent name, not the
// command); grok reads its prompt from the file named last.
Result<std::vector<std::string>> official_cli_arguments(std::string_view agent,
                                                        const std::filesystem::path& prompt_file);

}  // namespace corvane
