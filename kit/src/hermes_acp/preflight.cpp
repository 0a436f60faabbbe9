/*
 * Runs the agent binary for short probes, then checks the identity of a started agent over the
 * protocol. hermes_acp_check makes two runs through hermes_acp_probe, first for the version and
 * then for the agent's own check, and stops at the first failure. hermes_acp_initialize comes
 * later, on an agent the caller has started, and repeats the identity test on what the agent says
 * of itself. Failures travel back as HermesResult errors, with a message and a state.
 */
#include "hermes_acp/preflight.hpp"

#include "agent/io_threads.hpp"
#include "hermes/audit.hpp"
#include "hermes/run.hpp"
#include "hermes/settings.hpp"
#include "platform/text.hpp"

namespace corvane {

HermesResult<std::string> hermes_acp_probe(const std::string& bin,
                                           const std::optional<std::string>& profile,
                                           const std::vector<std::string>& args,
                                           HermesProbeEnv env) {
  Command command(bin);
  // The profile goes ahead of the other arguments: "work_1" with {"--version"} gives `--profile
  // work_1 --version`.
  if (profile) command.arg("--profile").arg(*profile);
  for (const auto& a : args) command.arg(a);
  // The agent environment is scrubbed of provider keys; the plain one loses only the yolo
  // variable, so a version probe still inherits the keys.
  if (env == HermesProbeEnv::agent) {
    acp_scrub_agent_environment(command);
  } else {
    command.remove_env(std::string(kHermesYoloVar));
  }
  auto collected = hermes_collect(command, {.limit = kHermesProbeLimit,
                                            .poll = std::chrono::milliseconds(25),
                                            .limit_before_exit = false,
                                            .stdout_reader = hermes_probe_stdout_reader,
                                            .stderr_reader = hermes_probe_stderr_reader,
                                            .start_failed = "sonde Hermes Agent impossible",
                                            .state_unreadable = "sonde Hermes interrompue"});
  if (!collected) return std::unexpected(collected.error());
  // Tested before the exit code, so a stopped probe is reported as a timeout and not by whatever
  // code and error text it left behind.
  if (collected->outcome == HermesRunOutcome::timed_out) {
    return hermes_fail("sonde Hermes arrêtée au délai Corvane", HermesState::timeout);
  }
  // Standard output is ignored here: a run that prints the success marker but exits with 1 still
  // fails. Lossy decoding lets error text with broken bytes be classified too.
  if (collected->exit_code != 0) {
    return std::unexpected(acp_failure_from_text(text_utf8_lossy(collected->stderr_bytes)));
  }
  return text_utf8_lossy(collected->stdout_bytes);
}

HermesResult<std::string> hermes_acp_read_version(const HermesAcpSettings& settings) {
  auto output = hermes_acp_probe(settings.bin, settings.profile, {"--version"});
  if (!output) return std::unexpected(output.error());
  // Only the first line counts, so "\nv0.20.0\n" yields an empty line and is unreadable, even
  // though the version follows.
  std::string line = hermes_first_line(*output, kHermesVersionLineMax);
  if (line.empty()) return hermes_fail("version Hermes Agent illisible");
  return line;
}

HermesResult<std::string> hermes_acp_check(const HermesAcpSettings& settings) {
  auto version = hermes_acp_read_version(settings);
  if (!version) return std::unexpected(version.error());
  // A substring test: "Hermes Agent v0.20.0" and "v0.20.0-beta" pass, while "Hermes Agent 0.20.0"
  // lacks the "v" and fails.
  if (version->find(kHermesAuditedVersion) == std::string::npos) {
    return hermes_fail("version Hermes ACP non auditée ; attendu v0.20.0");
  }
  auto check = hermes_acp_probe(settings.bin, settings.profile,
                                {"--safe-mode", "--ignore-rules", "acp", "--check"},
                                HermesProbeEnv::agent);
  if (!check) return std::unexpected(check.error());
  // Exit code 0 is not enough; the marker must appear too, on whichever line of the output.
  if (check->find(kHermesAcpCheckOk) == std::string::npos) {
    return hermes_fail("le contrôle officiel Hermes ACP n'est pas vert");
  }
  return version;
}

HermesResult<HermesAcpHandshake> hermes_acp_initialize(AcpAgent& agent,
                                                       std::chrono::steady_clock::time_point deadline) {
  // Every client capability is declined, so the agent is told it can't use Corvane for files or
  // terminals. The id must match the one awaited below; the session requests use 2 and 3.
  const Json request = {
      {"id", 1},
      {"jsonrpc", "2.0"},
      {"method", "initialize"},
      {"params",
       {{"clientCapabilities",
         {{"auth", {{"terminal", false}}},
          {"fs", {{"readTextFile", false}, {"writeTextFile", false}}},
          {"terminal", false}}},
        {"clientInfo", {{"name", "corvane"}, {"version", "0.8.0"}}},
        {"protocolVersion", 1}}},
  };
  if (auto sent = acp_send(agent, request); !sent) return std::unexpected(sent.error());
  auto result = acp_wait_response(agent, 1, deadline);
  if (!result) return std::unexpected(result.error());
  const Json* protocol = json_find(*result, "protocolVersion");
  // The string "1" is not an integer and counts as absent, like a missing member.
  const auto protocol_version =
      protocol && protocol->is_number_integer() ? json_u64(*protocol) : std::nullopt;
  if (!protocol_version) return hermes_fail("version ACP absente");
  // Both lookups return pointers into `result`, which must therefore outlive them. A missing outer
  // or inner member gives null, which text_at turns into an empty string that then fails the
  // identity test.
  auto member = [&](const char* outer, const char* inner) -> const Json* {
    const Json* object = json_find(*result, outer);
    return object ? json_find(*object, inner) : nullptr;
  };
  auto text_at = [&](const char* outer, const char* inner) {
    const Json* value = member(outer, inner);
    return value ? json_string(*value).value_or(std::string()) : std::string();
  };
  HermesAcpHandshake handshake;
  handshake.protocol_version = *protocol_version;
  handshake.agent_name = text_at("agentInfo", "name");
  handshake.agent_version = text_at("agentInfo", "version");
  // Exact comparison, stricter than the substring test on the command line version: "0.20.1" and
  // "Hermes-Agent" are both refused.
  if (handshake.protocol_version != 1 || handshake.agent_name != "hermes-agent" ||
      handshake.agent_version != "0.20.0") {
    return hermes_fail("identité ou version Hermes ACP non auditée");
  }
  // Optional and lenient: a missing member or a non-boolean such as "yes" means false and does not
  // fail the handshake.
  const Json* load = member("agentCapabilities", "loadSession");
  handshake.load_session = load && json_bool(*load).value_or(false);
  return handshake;
}

}  // namespace corvane
