#pragma once
// The read-only audit before any consultation: the working folder, the
// audited version and a model configuration served on this machine.
#include <cstddef>
#include <string>
#include <string_view>

#include "hermes/failure.hpp"
#include "hermes/settings.hpp"

namespace corvane {

struct HermesAudit {
  std::string message;
  bool audited = false;
  HermesState state = HermesState::unknown;
};

struct HermesModelConfig {
  std::string provider;
  std::string model;
  std::string base_url;  // as read, not lower-cased
};

inline constexpr std::string_view kHermesAuditedVersion = "v0.20.0";

HermesResult<std::string> hermes_config_get(const std::string& program, std::string_view key,
                                            std::size_t max);
HermesResult<HermesModelConfig> hermes_config_audit(const HermesSettings& settings);
HermesResult<HermesAudit> hermes_check_version_and_config(const HermesSettings& settings);

// http or https, host exactly 127.0.0.1, localhost or [::1] (case ignored),
// then nothing, ":" and a decimal port (optionally followed by a path), or
// "/" and a path. Blanks around the text are ignored.
bool hermes_endpoint_is_loopback(std::string_view url);

}  // namespace corvane
