#pragma once
// The execution profile record and its two vocabularies: with which model,
// mode and reasoning effort a client works, who serves it, where that is
// known from, and how the vendor's usage quota stands.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvane {

inline constexpr std::string_view kExecutionProfileSchema = "corvane.execution-profile.v1";

// The effort scale runs from minimal to ultra; unknown lies outside it.
enum class EffortLevel : std::uint8_t { Minimal, Low, Medium, High, Ultra, Unknown };

enum class QuotaState : std::uint8_t { Healthy, Low, Critical, Exhausted, Unlimited, Unknown };

// The names a profile's `source` may hold.
inline constexpr std::string_view kSourceDeclared = "declared";
inline constexpr std::string_view kSourceLocalRuntime = "local_runtime";
inline constexpr std::string_view kSourceClientUi = "client_ui";
inline constexpr std::string_view kSourceManagedClient = "managed_client";

struct ExecutionProfile {
  std::string schema{kExecutionProfileSchema};
  std::string agent_id;
  std::string provider_id;
  std::string client_id;
  std::optional<std::string> model_id;
  std::optional<std::string> mode_id;
  EffortLevel effort = EffortLevel::Unknown;
  QuotaState quota_state = QuotaState::Unknown;
  std::string source;

  bool operator==(const ExecutionProfile&) const = default;
};

// "minimal", "low", "medium", "high", "ultra", "unknown".
std::string_view effort_level_name(EffortLevel level);
// Exactly one of those six names, case included; anything else is nothing.
std::optional<EffortLevel> effort_level_from_name(std::string_view name);
// "healthy", "low", "critical", "exhausted", "unlimited", "unknown".
std::string_view quota_state_name(QuotaState state);
std::optional<QuotaState> quota_state_from_name(std::string_view name);

}  // namespace corvane
