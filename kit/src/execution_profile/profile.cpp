/*
 * Turns loose text into canonical effort levels and identifiers, and checks profiles against that
 * canonical form. Exact names round-trip between enumeration and text, while the effort parser
 * also takes aliases and never fails. An identifier is valid when normalising it changes nothing
 * and leaves something, so whatever the normaliser returns passes unless it is empty.
 */
#include "execution_profile/profile.hpp"

#include "execution_profile/screen_text.hpp"
#include "platform/text.hpp"

namespace corvane {

std::string_view effort_level_name(EffortLevel level) {
  switch (level) {
    case EffortLevel::Minimal: return "minimal";
    case EffortLevel::Low: return "low";
    case EffortLevel::Medium: return "medium";
    case EffortLevel::High: return "high";
    case EffortLevel::Ultra: return "ultra";
    // Unknown shares the final return with any value outside the enumeration. With no default
    // branch, a compiler can warn when a new level has no name here.
    case EffortLevel::Unknown: break;
  }
  return "unknown";
}

// Inverts effort_level_name by trying each level, so the spellings live in one place; a new level
// must be added to this list as well. "unknown" gives Unknown, while "High" or "xhigh" gives
// nothing.
std::optional<EffortLevel> effort_level_from_name(std::string_view name) {
  for (auto level : {EffortLevel::Minimal, EffortLevel::Low, EffortLevel::Medium, EffortLevel::High,
                     EffortLevel::Ultra, EffortLevel::Unknown}) {
    if (effort_level_name(level) == name) return level;
  }
  return std::nullopt;
}

std::string_view quota_state_name(QuotaState state) {
  switch (state) {
    case QuotaState::Healthy: return "healthy";
    case QuotaState::Low: return "low";
    case QuotaState::Critical: return "critical";
    case QuotaState::Exhausted: return "exhausted";
    case QuotaState::Unlimited: return "unlimited";
    case QuotaState::Unknown: break;
  }
  return "unknown";
}

std::optional<QuotaState> quota_state_from_name(std::string_view name) {
  // As with effort levels, a new state must join this list, or its own name will not read back.
  for (auto state : {QuotaState::Healthy, QuotaState::Low, QuotaState::Critical,
                     QuotaState::Exhausted, QuotaState::Unlimited, QuotaState::Unknown}) {
    if (quota_state_name(state) == name) return state;
  }
  return std::nullopt;
}

EffortLevel parse_effort_level(std::string_view text) {
  // The whole word must match after trimming and lower-casing: " XHigh " becomes "xhigh" and gives
  // Ultra, but "extra-high" gives Unknown.
  const std::string word = ascii_lower(screen_trim(text));
  if (word == "minimal" || word == "mini") return EffortLevel::Minimal;
  if (word == "low" || word == "light") return EffortLevel::Low;
  if (word == "medium" || word == "med" || word == "standard") return EffortLevel::Medium;
  if (word == "high") return EffortLevel::High;
  if (word == "ultra" || word == "xhigh" || word == "max" || word == "maximum") return EffortLevel::Ultra;
  return EffortLevel::Unknown;
}

std::string normalize_profile_id(std::string_view text) {
  std::string out;
  for (char c : screen_trim(text)) {
    // The limit counts kept characters, not input: 50 slashes followed by 100 letters still give
    // 96 letters.
    if (out.size() == 96) break;
    // The bytes of a non-ASCII letter fail every test here, so the letter disappears whole:
    // "modèle" becomes "modle".
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '+' || c == '-' || c == '.' || c == ':' || c == '[' || c == ']' || c == '_';
    if (!keep) continue;
    out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  return out;
}

std::string execution_profile_label(const ExecutionProfile& p) {
  std::string label;
  label.reserve(p.provider_id.size() + p.client_id.size() + p.agent_id.size() + 32);
  label += p.provider_id;
  label += ':';
  label += p.client_id;
  label += ':';
  label += p.agent_id;
  label += ':';
  // An absent model and one named "unknown" give the same label, as do an absent mode and
  // "default".
  label += p.model_id.value_or("unknown");
  label += ':';
  label += p.mode_id.value_or("default");
  return label;
}

namespace {
bool normal_non_empty(const std::string& value) {
  // Refuses upper case, blanks, other characters and anything beyond 96 characters in one
  // comparison: "Fable" normalises to "fable" and so differs.
  return !value.empty() && normalize_profile_id(value) == value;
}
}  // namespace

Result<void> execution_profile_validate(const ExecutionProfile& p) {
  // The order of the three checks decides which message a profile with several faults gets.
  if (p.schema != kExecutionProfileSchema || !normal_non_empty(p.agent_id) ||
      !normal_non_empty(p.provider_id) || !normal_non_empty(p.client_id)) {
    return std::unexpected("identité de profil d'exécution invalide");
  }
  if ((p.model_id && !normal_non_empty(*p.model_id)) || (p.mode_id && !normal_non_empty(*p.mode_id))) {
    return std::unexpected("modèle ou mode d'exécution invalide");
  }
  if (p.source != kSourceDeclared && p.source != kSourceLocalRuntime && p.source != kSourceClientUi &&
      p.source != kSourceManagedClient) {
    return std::unexpected("source de profil d'exécution inconnue");
  }
  return {};
}

ExecutionProfile execution_profile_for_local_model(std::string_view agent_id, std::string_view model) {
  ExecutionProfile p;
  p.agent_id = normalize_profile_id(agent_id);
  p.provider_id = "local";
  p.client_id = "ollama";
  // The model is set even when normalising leaves nothing: "é" gives a present but empty model,
  // which execution_profile_validate refuses.
  p.model_id = normalize_profile_id(model);
  p.effort = EffortLevel::Unknown;
  p.quota_state = QuotaState::Unlimited;
  p.source = std::string(kSourceLocalRuntime);
  return p;
}

}  // namespace corvane
