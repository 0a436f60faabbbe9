/*
 * Decides whether the installed Hermes may be consulted. hermes_check_version_and_config goes from
 * the cheapest check to the dearest: working folder, version, then hermes_config_audit, which
 * takes declared settings or asks the program through hermes_config_get. A missing folder or a
 * failed version call comes back as an error; a refused version or configuration is a normal
 * result with `audited` false.
 */
#include "hermes/audit.hpp"

#include <array>
#include <filesystem>

#include <fmt/format.h>

#include "hermes/run.hpp"
#include "platform/text.hpp"

namespace corvane {

HermesResult<std::string> hermes_config_get(const std::string& program, std::string_view key,
                                            std::size_t max) {
  Command command(program);
  // Removed from the child's environment so that a value set for this process does not reach
  // Hermes.
  command.arg("config").arg("get").arg(std::string(key)).remove_env(std::string(kHermesYoloVar));
  auto run = hermes_run_once(command, kHermesOneShotLimit);
  if (!run) return std::unexpected(run.error());
  // Tested before the exit code, so that a run cut off by the limit is reported as a timeout and
  // not as an unreadable configuration.
  if (run->outcome == HermesRunOutcome::timed_out) {
    return hermes_fail("lecture de la configuration Hermes trop longue", HermesState::timeout);
  }
  if (run->exit_code != 0) {
    return hermes_fail(fmt::format("configuration Hermes illisible : {}", key),
                       HermesState::authentication);
  }
  std::string value = hermes_first_line(run->stdout_text, max);
  // Exit code 0 alone is not enough: a command that writes its answer to stderr leaves nothing
  // here.
  if (value.empty()) {
    return hermes_fail(fmt::format("configuration Hermes absente : {}", key),
                       HermesState::authentication);
  }
  return value;
}

bool hermes_endpoint_is_loopback(std::string_view url) {
  const std::string text = ascii_lower(text_trim_ws(url));
  std::string_view rest = text;
  bool scheme = false;
  for (std::string_view prefix : {"http://", "https://"}) {
    if (rest.starts_with(prefix)) {
      rest.remove_prefix(prefix.size());
      scheme = true;
      break;
    }
  }
  if (!scheme) return false;
  bool host = false;
  // Only a prefix match: "localhost.example" passes here with ".example" left over, and the last
  // line of the function refuses it.
  for (std::string_view name : {"127.0.0.1", "localhost", "[::1]"}) {
    if (rest.starts_with(name)) {
      rest.remove_prefix(name.size());
      host = true;
      break;
    }
  }
  if (!host) return false;
  if (rest.starts_with(':')) {
    rest.remove_prefix(1);
    std::size_t digits = 0;
    while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
    // At most five digits, so the number stays under 100000 and fits 32 bits; the range check
    // below then stops 65536 to 99999.
    if (digits == 0 || digits > 5) return false;
    if (text_parse_u32(rest.substr(0, digits)).value_or(70000) > 65535) return false;
    rest.remove_prefix(digits);
  }
  return rest.empty() || rest.starts_with('/');
}

HermesResult<HermesModelConfig> hermes_config_audit(const HermesSettings& settings) {
  auto value = [&](const std::optional<std::string>& declared, std::string_view key,
                   std::size_t max) -> HermesResult<std::string> {
    if (declared) return *declared;
    return hermes_config_get(settings.bin, key, max);
  };
  HermesModelConfig config;
  auto provider = value(settings.provider, "model.provider", 96);
  if (!provider) return std::unexpected(provider.error());
  auto model = value(settings.model, "model.default", 160);
  if (!model) return std::unexpected(model.error());
  auto base_url = value(settings.base_url, "model.base_url", 240);
  if (!base_url) return std::unexpected(base_url.error());
  // Both checks come after the three reads, so an unreadable value is reported first, and a cloud
  // provider before a remote address.
  if (ascii_lower(*provider) != "custom") {
    return hermes_fail(
        "Hermes Corvane V0 refuse les providers cloud ; configurez un endpoint local custom",
        HermesState::authentication);
  }
  if (!hermes_endpoint_is_loopback(*base_url)) {
    return hermes_fail("endpoint custom Hermes distant refusé ; loopback local requis",
                       HermesState::authentication);
  }
  config.provider = std::move(*provider);
  config.model = std::move(*model);
  config.base_url = std::move(*base_url);
  return config;
}

HermesResult<HermesAudit> hermes_check_version_and_config(const HermesSettings& settings) {
  std::error_code ec;
  // The overload with an error code does not throw; a failed lookup counts as no folder.
  if (!std::filesystem::is_directory(settings.work_dir, ec)) {
    return hermes_fail("dossier de travail Hermes indisponible");
  }
  auto version = hermes_version(settings);
  if (!version) return std::unexpected(version.error());
  // A substring search, because the line also holds other words: "Hermes Agent v0.20.0" passes,
  // "Hermes Agent 0.20.0" without the v does not.
  if (version->find(kHermesAuditedVersion) == std::string::npos) {
    return HermesAudit{
        fmt::format("version Hermes non auditée ({}) ; version attendue v0.20.0", *version), false,
        HermesState::unknown};
  }
  auto config = hermes_config_audit(settings);
  if (!config) return HermesAudit{config.error().message, false, config.error().state};
  return HermesAudit{
      fmt::format(
          "Hermes {} détecté ; modèle et authentification seront attestés au premier one-shot",
          *version),
      true, HermesState::ready};
}

}  // namespace corvane
