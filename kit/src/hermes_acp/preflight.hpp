#pragma once
// Proof that the installed agent is the audited one before any protocol
// exchange: the probe, the version read, the official preflight check, and
// the `initialize` handshake.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "hermes/failure.hpp"
#include "hermes_acp/transport.hpp"

namespace corvane {

struct HermesAcpSettings {
  std::string bin = "hermes";
  std::optional<std::string> profile;  // 1 to 64 of [A-Za-z0-9_-]
  std::optional<std::string> model;    // 1 to 200 characters
};

struct HermesAcpHandshake {
  std::string agent_name;
  std::string agent_version;
  std::uint64_t protocol_version = 0;
  bool load_session = false;
};

inline constexpr std::chrono::seconds kHermesProbeLimit{8};
inline constexpr std::string_view kHermesAcpCheckOk = "Hermes ACP check OK";

// Which environment a probe runs in: Corvane's without yolo mode, or the
// protocol agent's own (for the check, so it checks what will run).
enum class HermesProbeEnv : std::uint8_t { plain, agent };

// `bin [--profile P] args...` under 8 seconds; its standard output on exit
// code 0, else the classification of its standard error.
HermesResult<std::string> hermes_acp_probe(const std::string& bin,
                                           const std::optional<std::string>& profile,
                                           const std::vector<std::string>& args,
                                           HermesProbeEnv env = HermesProbeEnv::plain);
HermesResult<std::string> hermes_acp_read_version(const HermesAcpSettings& settings);
// The version line once both the version and the official check passed.
HermesResult<std::string> hermes_acp_check(const HermesAcpSettings& settings);
HermesResult<HermesAcpHandshake> hermes_acp_initialize(AcpAgent& agent,
                                                       std::chrono::steady_clock::time_point deadline);

}  // namespace corvane
