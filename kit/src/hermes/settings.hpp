#pragma once
// How to run the local hermes agent, which configuration values the user
// declared, the version check and the detection.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hermes/failure.hpp"

namespace corvane {

struct HermesSettings {
  std::string bin;  // CORVANE_HERMES_BIN as it stands, else "hermes"
  std::filesystem::path work_dir;
  std::optional<std::string> provider;  // CORVANE_HERMES_PROVIDER, 96 characters
  std::optional<std::string> model;     // CORVANE_HERMES_MODEL, 160 characters
  std::optional<std::string> base_url;  // CORVANE_HERMES_BASE_URL, 240 characters
};

struct HermesDetection {
  std::string id;     // "hermes:oneshot"
  std::string label;  // "Hermes Agent · " and the version line
};

inline constexpr std::size_t kHermesVersionLineMax = 120;

// The first line of a text, without control characters, cut to `max`
// characters and then trimmed of white space.
std::string hermes_first_line(std::string_view text, std::size_t max);

// `CORVANE_HERMES_BIN`, else "hermes".
std::string hermes_bin_from_env();
// A variable read as Unicode text through hermes_first_line; absent when
// unset, not valid UTF-8 or empty once cleaned.
std::optional<std::string> hermes_env_line(const char* name, std::size_t max);

HermesSettings hermes_locate(const std::filesystem::path& work_dir);
HermesResult<std::string> hermes_version(const HermesSettings& settings);
// Empty when hermes is not installed; a failure when it is but does not pass
// the version check.
HermesResult<std::vector<HermesDetection>> hermes_detect(const HermesSettings& settings);

}  // namespace corvane
