/*
 * Carries out one prompt turn with a hermes agent over JSON messages and returns its answer with
 * usage counts and evidence. hermes_acp_consult checks its input, prepares a workspace and starts
 * the agent; consult_started then goes through handshake, session, model choice and prompt, and
 * reads messages until the turn ends. AcpPromptTurn holds the state of that turn:
 * hermes_acp_on_session_update adds text and tool calls to it, and the loop judges it when the
 * response arrives. A tool call or a request from the agent makes the consultation fail, even if
 * text was received.
 */
#include "hermes_acp/consult.hpp"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "hermes_acp/inspect.hpp"
#include "platform/clock.hpp"
#include "platform/text.hpp"

namespace corvane {

namespace {

using Clock = std::chrono::steady_clock;

// symlink_status does not follow links, so a dangling link at the path also counts as present. The
// error code form keeps a failed lookup from throwing.
bool exists_at(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::symlink_status(path, ec));
}

// Passes null through, so a chain of lookups such as params, update, content needs only one test
// at its end.
const Json* member(const Json* object, std::string_view key) {
  return object ? json_find(*object, key) : nullptr;
}

// Expects text already trimmed, so a mission of white space alone arrives empty. The upper bound
// counts characters, not bytes.
HermesResult<void> check_mission(std::string_view trimmed) {
  if (trimmed.empty() || trimmed.find('\0') != std::string_view::npos ||
      !text_is_valid_utf8(trimmed) || text_char_count(trimmed) > kAcpMissionMaxChars) {
    return hermes_fail("mission ACP vide, trop volumineuse ou invalide");
  }
  return {};
}

HermesAcpConsultation build_result(const Json& result, std::string_view answer,
                                   const HermesAcpHandshake& handshake, std::string selected_model,
                                   std::string_view session_id, const AcpPromptTurn& turn) {
  HermesAcpConsultation out;
  HermesAcpConsultationEvidence& evidence = out.evidence;
  evidence.usage = hermes_acp_read_usage(result);
  const HermesAcpUsage& usage = evidence.usage;
  evidence.context_cost_class = std::string(hermes_acp_context_cost_class(usage.input_tokens));
  evidence.agent_version = handshake.agent_version;
  evidence.protocol_version = handshake.protocol_version;
  evidence.selected_model = std::move(selected_model);
  // Fixed text is correct here because consult_started gets this far only after checking that the
  // reason is "end_turn".
  evidence.stop_reason = "end_turn";
  // The evidence carries a hash of the session id, not the id itself.
  evidence.session_id_sha256 = sha256_hex(session_id);
  evidence.tool_calls_observed = turn.tool_calls_observed;
  evidence.permission_requests_denied = turn.permission_requests_denied;
  evidence.client_method_requests_rejected = turn.client_method_requests_rejected;
  out.prompt_tokens = usage.input_tokens;
  out.generated_tokens = usage.output_tokens;
  // Both counts must be reported for the usage to be measured; a reported 0 qualifies, since
  // presence is tested and not the value. With only one of them the kind is unknown, yet that
  // count is still passed on above.
  out.usage_kind = usage.input_tokens && usage.output_tokens ? HermesAcpUsageKind::measured
                                                             : HermesAcpUsageKind::unknown;
  out.usage_summary = fmt::format("compteurs ACP Hermes ; contexte={} ; cache_read={} ; thought={}",
                                  evidence.context_cost_class,
                                  hermes_count_or_unknown(usage.cached_read_tokens),
                                  hermes_count_or_unknown(usage.thought_tokens));
  out.answer = std::string(answer);
  return out;
}

// Everything after the agent's start; the caller stops the agent and removes
// the workspace whatever this returns.
HermesResult<HermesAcpConsultation> consult_started(
    AcpAgent& agent, const std::filesystem::path& workspace, const HermesAcpSettings& settings,
    std::string_view mission, std::string_view run_nonce, std::chrono::nanoseconds time_limit,
    const std::optional<std::filesystem::path>& stop_file) {
  // One deadline covers the handshake, session, model choice and prompt turn together, so a slow
  // handshake leaves less time for the answer.
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(time_limit);
  auto handshake = hermes_acp_initialize(agent, deadline);
  if (!handshake) return std::unexpected(handshake.error());
  auto session = hermes_acp_new_session(agent, workspace, deadline);
  if (!session) return std::unexpected(session.error());
  auto model = hermes_acp_choose_model(agent, *session, settings.model, deadline);
  if (!model) return std::unexpected(model.error());
  const std::string& session_id = session->session_id;
  // The loop below recognises the response by this id, so the 4 here and the 4 there must change
  // together.
  const Json prompt = {
      {"id", 4},
      {"jsonrpc", "2.0"},
      {"method", "session/prompt"},
      {"params",
       {{"prompt", Json::array({{{"text", hermes_acp_prompt_text(run_nonce, mission)},
                                 {"type", "text"}}})},
        {"sessionId", session_id}}},
  };
  if (auto sent = acp_send(agent, prompt); !sent) return std::unexpected(sent.error());

  AcpPromptTurn turn;
  for (;;) {
    // Looked at once per pass and before the deadline, so when both apply the result is cancelled
    // and not timeout.
    if (stop_file && exists_at(*stop_file)) {
      acp_send_cancel(agent, session_id);
      return hermes_fail("consultation Hermes ACP annulée", HermesState::cancelled);
    }
    if (Clock::now() >= deadline) {
      acp_send_cancel(agent, session_id);
      return hermes_fail("consultation Hermes ACP arrêtée au délai Corvane", HermesState::timeout);
    }
    auto next = acp_next_message(agent, deadline);
    if (!next) {
      // The deadline passed between the check above and the wait: the next
      // pass reports it as the consultation's own limit.
      if (next.error().state == HermesState::timeout && Clock::now() >= deadline) continue;
      return std::unexpected(next.error());
    }
    // Nothing to handle in this pass; going round again repeats the stop file and deadline tests.
    if (!*next) continue;
    Json& message = **next;
    const Json* id = json_find(message, "id");
    if (id && id->is_number_integer() && json_u64(*id) == 4u) {
      // The message is given up here, so id, which points into it, must not be used from this
      // point on.
      auto result = acp_response_result(std::move(message));
      if (!result) return std::unexpected(result.error());
      // Tool calls reported by session/update do not end the loop at once; they are judged here.
      // This comes before the stop reason because such a call has already triggered a cancel, and
      // a resulting "cancelled" would otherwise hide the real cause.
      if (turn.tool_calls_observed != 0) {
        return hermes_fail("Hermes ACP a tenté un outil ; consultation stricte invalidée");
      }
      const Json* reason = json_find(*result, "stopReason");
      // A missing or non-text reason becomes "unknown" and so fails the test below.
      const std::string stop_reason =
          reason && reason->is_string() ? reason->get<std::string>() : std::string("unknown");
      if (stop_reason != "end_turn") {
        return hermes_fail("Hermes ACP a terminé avec stop_reason=" + stop_reason,
                           stop_reason == "cancelled" ? HermesState::cancelled
                                                      : HermesState::unknown);
      }
      // This view points into turn.text, which has to stay unchanged until build_result has copied
      // the answer.
      const auto answer = text_trim_ws_view(turn.text);
      if (answer.empty()) return hermes_fail("Hermes ACP a terminé sans réponse exploitable");
      return build_result(*result, answer, *handshake, std::move(*model), session_id, turn);
    }
    const Json* method = json_find(message, "method");
    if (method && method->is_string() && *method == "session/update") {
      if (auto applied = hermes_acp_on_session_update(message, session_id, turn, agent); !applied) {
        return std::unexpected(applied.error());
      }
      continue;
    }
    // Without a method this is a response to something else, and without an id it is a
    // notification; neither needs a reply.
    if (!method || !id) continue;
    // A request of the agent: a strict consultation grants nothing.
    if (method->is_string() && *method == "session/request_permission") {
      ++turn.permission_requests_denied;
    } else {
      ++turn.client_method_requests_rejected;
    }
    ++turn.tool_calls_observed;
    if (auto answered = acp_answer_agent_request(agent, message); !answered) {
      return std::unexpected(answered.error());
    }
    // An earlier tool_call update may already have sent the cancel; the flag prevents a second
    // one.
    if (!turn.cancel_sent) {
      acp_send_cancel(agent, session_id);
      turn.cancel_sent = true;
    }
    return hermes_fail("Hermes ACP a demandé une capacité client ; consultation stricte invalidée");
  }
}

}  // namespace

std::string hermes_count_or_unknown(const std::optional<std::uint64_t>& value) {
  return value ? std::to_string(*value) : std::string("unknown");
}

// The nonce is passed to the workspace creation and written into the first line of the prompt, so
// it has to be checked before either use.
HermesResult<void> hermes_acp_validate_run_nonce(std::string_view nonce) {
  if (!hermes_acp_is_plain_name(nonce, kAcpRunNonceMax)) {
    return hermes_fail("run_nonce Hermes ACP invalide");
  }
  return {};
}

std::string_view hermes_acp_context_cost_class(const std::optional<std::uint64_t>& input_tokens) {
  if (!input_tokens) return "unknown";
  // The bound is exclusive: 7,999 tokens are "bounded" and 8,000 are "high". A reported 0 is
  // "bounded", unlike a missing count.
  return *input_tokens < 8000 ? "bounded" : "high";
}

HermesAcpUsage hermes_acp_read_usage(const Json& prompt_result) {
  const Json* usage = json_find(prompt_result, "usage");
  // When "usage" is missing, member returns null for every key, so all six counters stay empty
  // rather than becoming 0.
  auto counter = [&](std::string_view key) -> std::optional<std::uint64_t> {
    const Json* value = member(usage, key);
    return value ? json_u64(*value) : std::nullopt;
  };
  HermesAcpUsage out;
  out.input_tokens = counter("inputTokens");
  out.output_tokens = counter("outputTokens");
  out.total_tokens = counter("totalTokens");
  out.thought_tokens = counter("thoughtTokens");
  out.cached_read_tokens = counter("cachedReadTokens");
  out.cached_write_tokens = counter("cachedWriteTokens");
  return out;
}

std::string hermes_acp_prompt_text(std::string_view run_nonce, std::string_view mission) {
  // The mission is passed as an argument and not joined to the format string, so braces inside it
  // are kept as plain text.
  return fmt::format(
      "[CORVANE_RUN:{}]\n"
      "CONSULTATION STRICTE : réponds uniquement avec une analyse en français. N'appelle aucun "
      "outil, ne lis aucun fichier, ne lance aucune commande, n'accède pas au Web et ne prétends "
      "aucune modification ou validation.\n"
      "\n"
      "OBJECTIF :\n"
      "{}",
      run_nonce, text_trim_ws_view(mission));
}

// Success also covers updates that are ignored: another session, an unknown kind or content that
// is not text. Only an answer that grows too large is a failure, and the caller ends the
// consultation on it.
HermesResult<void> hermes_acp_on_session_update(const Json& message, std::string_view session_id,
                                                AcpPromptTurn& turn, AcpAgent& agent) {
  const Json* params = json_find(message, "params");
  const Json* sid = member(params, "sessionId");
  if (!sid || !sid->is_string() || sid->get_ref<const std::string&>() != session_id) return {};
  const Json* update = member(params, "update");
  const Json* kind = member(update, "sessionUpdate");
  if (!kind || !kind->is_string()) return {};
  const auto& name = kind->get_ref<const std::string&>();
  if (name == "tool_call") {
    // Recorded without failing, so the caller keeps reading until the agent's response and rejects
    // the turn there.
    ++turn.tool_calls_observed;
    if (!turn.cancel_sent) {
      acp_send_cancel(agent, session_id);
      turn.cancel_sent = true;
    }
    return {};
  }
  if (name != "agent_message_chunk") return {};
  const Json* content = member(update, "content");
  const Json* type = member(content, "type");
  const Json* text = member(content, "text");
  if (!type || !type->is_string() || *type != "text" || !text || !text->is_string()) return {};
  const auto& chunk = text->get_ref<const std::string&>();
  // Checked before appending: the buffer never grows past the bound.
  if (chunk.size() > kAcpAnswerMaxBytes - turn.text.size()) {
    acp_send_cancel(agent, session_id);
    return hermes_fail("réponse Hermes ACP trop volumineuse");
  }
  // With 262,000 bytes held, a chunk of 144 bytes still fits and one of 145 is refused whole.
  // Since the text never exceeds the bound, the subtraction in the test above cannot wrap round.
  turn.text.append(chunk);
  return {};
}

HermesResult<HermesAcpConsultation> hermes_acp_consult(
    const HermesAcpSettings& settings, std::string_view mission, std::string_view run_nonce,
    std::chrono::nanoseconds time_limit, const std::optional<std::filesystem::path>& stop_file) {
  // The nonce and mission are checked before anything is created or started, so these failures
  // leave nothing to clean up.
  if (auto nonce = hermes_acp_validate_run_nonce(run_nonce); !nonce) {
    return std::unexpected(nonce.error());
  }
  const auto trimmed = text_trim_ws_view(mission);
  if (auto checked = check_mission(trimmed); !checked) return std::unexpected(checked.error());
  if (auto version = hermes_acp_check(settings); !version) return std::unexpected(version.error());
  auto workspace = acp_scoped_workspace(run_nonce);
  if (!workspace) return std::unexpected(workspace.error());
  // The agent is stopped and released before its folder goes.
  auto agent = acp_agent_start(settings.bin, settings.profile, workspace->path());
  if (!agent) return std::unexpected(agent.error());
  // The outcome is kept in a variable so that the stop below runs after success and failure alike.
  // Returning it directly would skip that call.
  auto outcome = consult_started(*agent, workspace->path(), settings, trimmed, run_nonce,
                                 time_limit, stop_file);
  acp_agent_stop(*agent);
  return outcome;
}

}  // namespace corvane
