#pragma once
// Whether the local agent can be reached over the protocol as audited,
// without asking it anything: the preflight check, a start in a throw-away
// workspace, the handshake and the stop. Also the protocol-side settings.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "hermes/failure.hpp"
#include "hermes_acp/preflight.hpp"
#include "platform/json.hpp"

namespace corvane {

struct HermesAcpInspection {
  std::string schema = "corvane.hermes-acp.inspection.v1";
  std::string cli_version;
  std::string agent_name;
  std::string agent_version;
  std::optional<std::string> profile;
  std::uint64_t protocol_version = 0;
  std::uint32_t audited_builtin_tool_count = 29;
  bool installed = true;
  bool load_session = false;
  bool model_called = false;
  bool project_opened = false;
  bool configured_mcp_started = false;
  bool micro_task_recommended = false;
};

// 1 to `maximum` characters, each an ASCII letter, digit, "_" or "-".
bool hermes_acp_is_plain_name(std::string_view text, std::size_t maximum);
// A plain name of at most 64 characters.
bool hermes_acp_profile_is_valid(std::string_view profile);

// CORVANE_HERMES_BIN, CORVANE_HERMES_PROFILE and CORVANE_HERMES_ACP_MODEL.
HermesAcpSettings hermes_acp_settings();
// First line, 64 characters, trimmed; absent unless made of [A-Za-z0-9_-].
std::optional<std::string> hermes_acp_normalize_profile(const std::optional<std::string>& text);
// First line, 200 characters, trimmed; absent when empty.
std::optional<std::string> hermes_acp_normalize_model(const std::optional<std::string>& text);
// The same settings with that model (or none); the previous one is dropped.
HermesAcpSettings hermes_acp_with_model(HermesAcpSettings settings,
                                        const std::optional<std::string>& model);

HermesResult<HermesAcpInspection> hermes_acp_inspect(const HermesAcpSettings& settings);

// The record in its field order, as the diagnostic documents show it.
Json hermes_acp_inspection_json(const HermesAcpInspection& inspection);

}  // namespace corvane
