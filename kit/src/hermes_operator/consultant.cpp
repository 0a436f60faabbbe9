/*
 * Converts a consultant record to and from JSON, checks its rules and builds protocol settings
 * from it. Text goes through the strict parser, then an object walk that starts from the default
 * record and stops at the first error. The walk judges types alone, so a parsed record can still
 * break a rule and has to go through the check separately; building the settings does not run that
 * check either.
 */
#include "hermes_operator/consultant.hpp"

#include <fmt/format.h>

#include "hermes_acp/inspect.hpp"
#include "platform/text.hpp"

namespace corvane {

namespace {

// The outer Result reports a wrong type, the inner optional an absent value, so null succeeds with
// an empty optional.
Result<std::optional<std::string>> optional_text(const Json& value, std::string_view key) {
  if (value.is_null()) return std::optional<std::string>();
  if (!value.is_string()) {
    return std::unexpected(fmt::format("consultant Hermes invalide : {} doit être un texte ou null", key));
  }
  return std::optional<std::string>(value.get<std::string>());
}

}  // namespace

Json hermes_operator_consultant_to_json(const HermesOperatorConsultant& consultant) {
  Json out = Json::object();
  out["provider"] = consultant.provider;
  out["profile"] = json_optional(consultant.profile);
  out["model"] = json_optional(consultant.model);
  out["timeout_seconds"] = consultant.timeout_seconds;
  return out;
}

Result<HermesOperatorConsultant> hermes_operator_consultant_from_json(const Json& value) {
  if (!value.is_object()) {
    return std::unexpected(std::string("consultant Hermes invalide : objet JSON attendu"));
  }
  HermesOperatorConsultant consultant;
  for (auto it = value.begin(); it != value.end(); ++it) {
    const std::string& key = it.key();
    if (key == "provider") {
      auto text = json_string(it.value());
      if (!text) {
        return std::unexpected(std::string("consultant Hermes invalide : provider doit être un texte"));
      }
      consultant.provider = std::move(*text);
    } else if (key == "profile" || key == "model") {
      auto text = optional_text(it.value(), key);
      if (!text) return std::unexpected(text.error());
      (key == "profile" ? consultant.profile : consultant.model) = std::move(*text);
    } else if (key == "timeout_seconds") {
      auto seconds = json_u64(it.value());
      if (!seconds) {
        return std::unexpected(std::string(
            "consultant Hermes invalide : timeout_seconds doit être un entier positif"));
      }
      // The range is left to the check: 5 is stored here and refused there.
      consultant.timeout_seconds = *seconds;
    } else {
      // A misspelt key is an error, so its value cannot be dropped silently in favour of a
      // default.
      return std::unexpected(fmt::format("consultant Hermes invalide : clé inconnue « {} »", key));
    }
  }
  return consultant;
}

Result<HermesOperatorConsultant> hermes_operator_consultant_parse(std::string_view text) {
  auto value = json_parse_strict(text);
  if (!value) return std::unexpected("consultant Hermes invalide : " + value.error());
  return hermes_operator_consultant_from_json(*value);
}

// The result is an error text, so one that tests true means the record is invalid.
std::optional<std::string> hermes_operator_validate_consultant(
    const HermesOperatorConsultant& consultant) {
  if (consultant.provider != kHermesConsultantProvider) {
    return "provider consultant Operator inconnu";
  }
  if (const auto& profile = consultant.profile) {
    if (!hermes_acp_profile_is_valid(*profile)) {
      return "profil Hermes ACP invalide";
    }
  }
  if (const auto& model = consultant.model) {
    const auto chars = text_char_count(*model);
    // Edge whitespace is refused, not trimmed; inner spaces and tabs pass. The explicit length 3
    // keeps the leading NUL in the search set, which as a C string would be empty.
    if (chars < 1 || chars > 200 || text_trim_ws(*model) != *model ||
        model->find_first_of(std::string_view("\0\n\r", 3)) != std::string::npos) {
      return "modele Hermes ACP invalide";
    }
  }
  if (consultant.timeout_seconds < 30 || consultant.timeout_seconds > 300) {
    return "timeout Hermes ACP attendu entre 30 et 300 secondes";
  }
  return std::nullopt;
}

HermesAcpSettings hermes_operator_acp_settings(const HermesOperatorConsultant& consultant) {
  HermesAcpSettings settings = hermes_acp_settings();
  // Assigned even when the consultant has no profile, so that one from the environment does not
  // survive.
  settings.profile = hermes_acp_normalize_profile(consultant.profile);
  return hermes_acp_with_model(std::move(settings), consultant.model);
}

}  // namespace corvane
