#pragma once
// The direct channels of the provider layer, with no screen to read: a local
// model served by Ollama, and one run of an agent's official client; the
// deterministic generation of the local synthesis; and the rules that turn a
// failure into a kind and a contribution state.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "official_cli/core/target.hpp"
#include "ollama/exchange.hpp"
#include "provider/contract.hpp"
#include "runner/core/work_lots.hpp"

namespace corvane {

struct OllamaDirectProvider {
  std::string model;
};

// One contribution's slot: filled by a submission, emptied by a collection.
struct OllamaDirectPending {
  OllamaEndpoint endpoint;
  std::optional<ProviderCollection> answer;
  std::optional<std::string> run_nonce;
};

OllamaDirectPending ollama_direct_pending(const OllamaDirectProvider& provider);

CliResult<ProviderReadiness> provider_ollama_direct_preflight(const OllamaDirectProvider& provider,
                                                              bool build);
CliResult<void> provider_ollama_direct_submit(const OllamaDirectProvider& provider,
                                              OllamaDirectPending& pending,
                                              const ProviderRequest& request);
CliResult<ProviderCollection> provider_ollama_direct_collect(OllamaDirectPending& pending,
                                                             const ProviderCollectRequest& request);
// Submit then collect. The caller turns an error into a failure with
// classify_contribution_failure, and a success into a ContributionAnswer of
// channel OllamaDirect.
CliResult<ProviderCollection> provider_ollama_direct_contribute(
    std::string_view model, std::string_view prompt, std::string_view system,
    std::string_view run_nonce, std::chrono::nanoseconds limit,
    const std::optional<std::filesystem::path>& cancel_marker, bool bounded);

struct DeterministicAnswer {
  std::string text;
  std::uint64_t tokens = 0;
};
inline constexpr std::uint32_t kDeterministicBaseSeed = 1701;
// Seed and temperature (thousandths) of a key: "-synth" keys give 1701 and
// 0; "...-repair-N" with N from 1 to 8 gives 1701 + N and 0.2.
std::pair<std::uint32_t, std::uint16_t> provider_deterministic_settings(std::string_view key);
// Errors begin with "Ollama déterministe : ".
Result<DeterministicAnswer> provider_ollama_repair(std::string_view model, std::string_view prompt,
                                                   std::string_view system, std::string_view key,
                                                   std::chrono::nanoseconds limit,
                                                   const std::optional<std::filesystem::path>& cancel_marker);

// A whole contribution through the agent's official client, run in the
// project folder: the team prompt without the spool paragraph.
std::expected<std::string, ContributionFailure> provider_official_cli_contribute(
    std::string_view agent, const std::filesystem::path& project_dir, std::string_view team,
    std::string_view task, bool artifact, std::chrono::nanoseconds limit,
    const std::optional<std::filesystem::path>& cancel_marker, const WorkAssignment& assignment);

// Kind of an Ollama error text: the cancel marker, "annul", "délai",
// "timeout-", "timed out" (any ASCII case), else Failed.
OfficialCliErrorKind provider_error_kind_from_text(std::string_view text,
                                                   const std::optional<std::filesystem::path>& cancel_marker);
// State of a failed contribution, from its kind first, then the same tests
// on its message.
AgentRunState classify_contribution_failure(const OfficialCliError& error,
                                            const std::optional<std::filesystem::path>& cancel_marker);

}  // namespace corvane
