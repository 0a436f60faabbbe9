/*
 * Turns environment variables into agent settings and produces a report on one brief contact with
 * the agent. hermes_acp_inspect chains the steps from preflight.cpp and the workspace and agent
 * calls, returning the first error it meets. No request goes out after `initialize`, so the report
 * mixes values read from the agent with flags that keep their struct defaults. The normalizers sit
 * between raw text and HermesAcpSettings: unusable text becomes an absent value, not an error.
 */
#include "hermes_acp/inspect.hpp"

#include <algorithm>
#include <cstdlib>

#include "hermes/settings.hpp"
#include "platform/text.hpp"
#include "platform/record.hpp"

namespace corvane {

namespace {

// A variable as Unicode text; one that is not valid UTF-8 counts as unset.
std::optional<std::string> env_text(const char* name) {
  const char* raw = std::getenv(name);
  if (!raw || !text_is_valid_utf8(raw)) return std::nullopt;
  return std::string(raw);
}

}  // namespace

// The limit counts bytes. The ranges are spelled out so the locale has no say, and each byte of a
// multi-byte character fails them.
bool hermes_acp_is_plain_name(std::string_view text, std::size_t maximum) {
  auto allowed = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '_' || c == '-';
  };
  return !text.empty() && text.size() <= maximum && std::ranges::all_of(text, allowed);
}

bool hermes_acp_profile_is_valid(std::string_view profile) {
  return hermes_acp_is_plain_name(profile, 64);
}

// The cut to 64 comes before the check: 70 letters "p" give a valid 64, while "two words" is
// refused whole because of its space.
std::optional<std::string> hermes_acp_normalize_profile(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string line = hermes_first_line(*text, 64);
  if (!hermes_acp_profile_is_valid(line)) return std::nullopt;
  return line;
}

// There is no character check here, since model ids such as "qwen3:8b" hold characters a profile
// may not.
std::optional<std::string> hermes_acp_normalize_model(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string line = hermes_first_line(*text, 200);
  if (line.empty()) return std::nullopt;
  return line;
}

HermesAcpSettings hermes_acp_settings() {
  HermesAcpSettings settings;
  settings.bin = hermes_bin_from_env();
  settings.profile = hermes_acp_normalize_profile(env_text("CORVANE_HERMES_PROFILE"));
  settings.model = hermes_acp_normalize_model(env_text("CORVANE_HERMES_ACP_MODEL"));
  return settings;
}

HermesAcpSettings hermes_acp_with_model(HermesAcpSettings settings,
                                        const std::optional<std::string>& model) {
  settings.model = hermes_acp_normalize_model(model);
  return settings;
}

HermesResult<HermesAcpInspection> hermes_acp_inspect(const HermesAcpSettings& settings) {
  auto version = hermes_acp_check(settings);
  if (!version) return std::unexpected(version.error());
  auto workspace = acp_scoped_workspace("inspect");
  if (!workspace) return std::unexpected(workspace.error());
  HermesAcpInspection inspection;
  {
    // The agent is released before its folder goes.
    auto agent = acp_agent_start(settings.bin, settings.profile, workspace->path());
    if (!agent) return std::unexpected(agent.error());
    // One absolute deadline for the handshake, taken after the start. The two earlier probes each
    // have their own 8 seconds, so these three limits can add up to 24.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(8);
    auto handshake = hermes_acp_initialize(*agent, deadline);
    if (!handshake) return std::unexpected(handshake.error());
    acp_agent_stop(*agent);
    inspection.agent_name = handshake->agent_name;
    inspection.agent_version = handshake->agent_version;
    inspection.protocol_version = handshake->protocol_version;
    inspection.load_session = handshake->load_session;
  }
  inspection.cli_version = *version;
  inspection.profile = settings.profile;
  return inspection;
}

namespace {

// This order is the key order of the JSON, which a test compares as an exact string.
constexpr RecordField kInspectionFields[] = {CORVANE_RECORD_FIELDS(
    HermesAcpInspection, schema, cli_version, agent_name, agent_version, profile, protocol_version,
    audited_builtin_tool_count, installed, load_session, model_called, project_opened, configured_mcp_started,
    micro_task_recommended)};
constexpr RecordTable<HermesAcpInspection> kInspection{{.fields = kInspectionFields, .name = "HermesAcpInspection"}};

}  // namespace

Json hermes_acp_inspection_json(const HermesAcpInspection& inspection) {
  return record_to_json(kInspection, inspection);
}

}  // namespace corvane
