/*
 * Opens a session on an agent that has passed the handshake and settles which model will answer.
 * hermes_acp_new_session returns the id, the current model and a bounded catalogue; the caller
 * hands these to hermes_acp_choose_model, which calls hermes_acp_set_model only when a model was
 * requested. Each request is sent, then its reply awaited under the caller's deadline, with ids 2
 * and 3 following the handshake's 1.
 */
#include "hermes_acp/session.hpp"

#include <algorithm>

#include "platform/text.hpp"

namespace corvane {

namespace {

// A text of 1 to 200 bytes, else nothing.
std::optional<std::string> session_text(const Json* value) {
  if (!value || !value->is_string()) return std::nullopt;
  auto text = value->get<std::string>();
  // An overlong text is refused, not cut: 200 bytes pass, 201 do not, since a shortened id would
  // no longer be the agent's.
  if (text.empty() || text.size() > kAcpSessionTextMax) return std::nullopt;
  return text;
}

}  // namespace

HermesResult<HermesAcpSession> hermes_acp_new_session(AcpAgent& agent,
                                                      const std::filesystem::path& workspace,
                                                      std::chrono::steady_clock::time_point deadline) {
  const std::string cwd = workspace.string();
  // JSON text has to be UTF-8, and a path may hold other bytes, so it is refused before a request
  // is built.
  if (!text_is_valid_utf8(cwd)) return hermes_fail("chemin temporaire ACP non UTF-8");
  const Json request = {
      {"id", 2},
      {"jsonrpc", "2.0"},
      {"method", "session/new"},
      {"params", {{"cwd", cwd}, {"mcpServers", Json::array()}}},
  };
  if (auto sent = acp_send(agent, request); !sent) return std::unexpected(sent.error());
  auto result = acp_wait_response(agent, 2, deadline);
  if (!result) return std::unexpected(result.error());
  HermesAcpSession session;
  auto id = session_text(json_find(*result, "sessionId"));
  if (!id) return hermes_fail("session ACP absente");
  session.session_id = std::move(*id);
  const Json* models = json_find(*result, "models");
  // Without "models" the lookup gets null, so the failure is the same as for a missing current
  // model.
  auto current = session_text(models ? json_find(*models, "currentModelId") : nullptr);
  if (!current) return hermes_fail("modèle ACP courant absent");
  session.current_model_id = std::move(*current);
  const Json* available = models ? json_find(*models, "availableModels") : nullptr;
  // The catalogue is optional: if it is missing or not an array, the list stays empty and the
  // session still succeeds.
  if (available && available->is_array()) {
    for (const Json& entry : *available) {
      // The cap counts kept ids, not entries read. With 10 unusable entries first, it is reached
      // after entry 210.
      if (session.available_models.size() == kAcpCatalogueMax) break;
      if (auto model = session_text(json_find(entry, "modelId"))) {
        session.available_models.push_back(std::move(*model));
      }
    }
  }
  return session;
}

HermesResult<void> hermes_acp_set_model(AcpAgent& agent, const std::string& session_id,
                                        const std::string& model_id,
                                        std::chrono::steady_clock::time_point deadline) {
  const Json request = {
      {"id", 3},
      {"jsonrpc", "2.0"},
      {"method", "session/set_model"},
      {"params", {{"modelId", model_id}, {"sessionId", session_id}}},
  };
  if (auto sent = acp_send(agent, request); !sent) return std::unexpected(sent.error());
  // Only the absence of an error matters; the content of the reply is not read.
  auto result = acp_wait_response(agent, 3, deadline);
  if (!result) return std::unexpected(result.error());
  return {};
}

HermesResult<std::string> hermes_acp_choose_model(AcpAgent& agent, const HermesAcpSession& session,
                                                  const std::optional<std::string>& requested,
                                                  std::chrono::steady_clock::time_point deadline) {
  if (!requested) return session.current_model_id;
  // An exact match against the kept list, made before anything is sent. With an empty catalogue
  // every request fails here, even for the current model, while asking for none still works.
  if (std::ranges::find(session.available_models, *requested) == session.available_models.end()) {
    return hermes_fail("modèle ACP demandé absent du catalogue de cette session");
  }
  if (auto set = hermes_acp_set_model(agent, session.session_id, *requested, deadline); !set) {
    return std::unexpected(set.error());
  }
  return *requested;
}

}  // namespace corvane
