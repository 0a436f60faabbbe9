#pragma once
// The one protocol session of a consultation: `session/new` in the
// throw-away workspace with no MCP server, the model catalogue it offers,
// and the choice of the model that answers.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "hermes/failure.hpp"
#include "hermes_acp/transport.hpp"

namespace corvane {

inline constexpr std::size_t kAcpSessionTextMax = 200;  // bytes of an id
inline constexpr std::size_t kAcpCatalogueMax = 200;    // kept model ids

struct HermesAcpSession {
  std::string session_id;
  std::string current_model_id;
  std::vector<std::string> available_models;  // in the agent's order
};

HermesResult<HermesAcpSession> hermes_acp_new_session(AcpAgent& agent,
                                                      const std::filesystem::path& workspace,
                                                      std::chrono::steady_clock::time_point deadline);
HermesResult<void> hermes_acp_set_model(AcpAgent& agent, const std::string& session_id,
                                        const std::string& model_id,
                                        std::chrono::steady_clock::time_point deadline);
// The requested model when the catalogue offers it (after `session/set_model`),
// the session's current one when none is requested.
HermesResult<std::string> hermes_acp_choose_model(AcpAgent& agent, const HermesAcpSession& session,
                                                  const std::optional<std::string>& requested,
                                                  std::chrono::steady_clock::time_point deadline);

}  // namespace corvane
