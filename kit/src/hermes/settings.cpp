/*
 * Gathers the hermes settings from the environment and finds out whether the program answers a
 * version request. Values declared by the user and the version output both pass through
 * hermes_first_line, which reduces them to one short printable line. hermes_detect builds on
 * hermes_version and tells an absent program from a failing one by the wording of the failure.
 */
#include "hermes/settings.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdlib>

#include "hermes/run.hpp"
#include "platform/text.hpp"

namespace corvane {

std::string hermes_first_line(std::string_view text, std::size_t max) {
  const std::string decoded = text_utf8_lossy(text);
  std::string_view line = decoded;
  if (auto lf = line.find('\n'); lf != std::string_view::npos) line = line.substr(0, lf);
  std::string kept;
  std::size_t count = 0;
  std::int32_t i = 0;
  const auto length = static_cast<std::int32_t>(line.size());
  // Only kept characters count towards the limit, and trimming comes after the cut, so the result
  // can be shorter than max. With max 4, "  1.25" is cut to "  1." and returned as "1.".
  while (i < length && count < max) {
    const std::int32_t begin = i;
    UChar32 cp = 0;
    U8_NEXT(reinterpret_cast<const std::uint8_t*>(line.data()), i, length, cp);
    // U8_NEXT has already moved i on, so skipping cannot loop forever. Controls are removed
    // without a replacement: "a\tb" becomes "ab", and the "\r" of a CRLF line end disappears.
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) continue;  // Cc
    kept.append(line.data() + begin, static_cast<std::size_t>(i - begin));
    ++count;
  }
  return text_trim_ws(kept);
}

std::string hermes_bin_from_env() {
  const char* bin = std::getenv("CORVANE_HERMES_BIN");
  return bin ? std::string(bin) : std::string("hermes");
}

std::optional<std::string> hermes_env_line(const char* name, std::size_t max) {
  const char* raw = std::getenv(name);
  // Validity is tested on the raw value, because hermes_first_line decodes lossily and would hide
  // bad bytes.
  if (!raw || !text_is_valid_utf8(raw)) return std::nullopt;
  std::string line = hermes_first_line(raw, max);
  if (line.empty()) return std::nullopt;
  return line;
}

HermesSettings hermes_locate(const std::filesystem::path& work_dir) {
  HermesSettings settings;
  settings.bin = hermes_bin_from_env();
  settings.work_dir = work_dir;
  settings.provider = hermes_env_line("CORVANE_HERMES_PROVIDER", 96);
  settings.model = hermes_env_line("CORVANE_HERMES_MODEL", 160);
  settings.base_url = hermes_env_line("CORVANE_HERMES_BASE_URL", 240);
  return settings;
}

HermesResult<std::string> hermes_version(const HermesSettings& settings) {
  Command command(settings.bin);
  command.arg("--version").remove_env(std::string(kHermesYoloVar));
  auto run = hermes_run_once(command, kHermesOneShotLimit);
  if (!run) return std::unexpected(run.error());
  // Tested before the exit code, which keeps its default of 0 after a timeout and would look like
  // success.
  if (run->outcome == HermesRunOutcome::timed_out) {
    return hermes_fail("Hermes ne répond pas au contrôle de version", HermesState::timeout);
  }
  if (run->exit_code != 0) return std::unexpected(hermes_failure_from_output(run->stderr_text));
  std::string line = hermes_first_line(run->stdout_text, kHermesVersionLineMax);
  if (line.empty()) return hermes_fail("Hermes détecté mais sa version est illisible");
  return line;
}

HermesResult<std::vector<HermesDetection>> hermes_detect(const HermesSettings& settings) {
  auto version = hermes_version(settings);
  if (version) {
    return std::vector<HermesDetection>{{"hermes:oneshot", "Hermes Agent · " + *version}};
  }
  const auto& message = version.error().message;
  // Absence is recognised by message text alone, so these words must stay in step with
  // kHermesNotDetected and the last row of hermes_failure_from_output.
  if (message.find("non détecté") != std::string::npos ||
      message.find("commande hermes absente") != std::string::npos) {
    return std::vector<HermesDetection>{};
  }
  return std::unexpected(version.error());
}

}  // namespace corvane
