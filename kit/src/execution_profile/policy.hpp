#pragma once
// The execution policy: the user's standing rule for how a run may go on
// when a client runs short of quota or works below the required effort.
// One JSON file of the state home, `execution-policy.json`, and its SHA-256.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "execution_profile/types.hpp"
#include "platform/error.hpp"
#include "platform/json.hpp"

namespace corvane {

inline constexpr std::string_view kExecutionPolicySchema = "corvane.execution-policy.v1";
inline constexpr std::string_view kExecutionPolicyFile = "execution-policy.json";
inline constexpr std::string_view kModeRecommendOnly = "recommend_only";
inline constexpr std::string_view kModeAdapterConfirmed = "adapter_confirmed";
inline constexpr std::size_t kExecutionPolicyMaxProfiles = 64;

struct ProfilePreference {
  std::string agent_id;
  std::string provider_id;
  std::string client_id;
  std::optional<std::string> model_id;
  std::optional<std::string> mode_id;
  EffortLevel effort = EffortLevel::Unknown;
  std::uint16_t priority = 0;  // smaller is preferred

  bool operator==(const ProfilePreference&) const = default;
};

struct ContinuationPolicy {
  std::string schema{kExecutionPolicySchema};
  std::string mode_change{kModeRecommendOnly};
  EffortLevel simple_minimum_effort = EffortLevel::Low;
  EffortLevel hard_minimum_effort = EffortLevel::High;
  EffortLevel review_minimum_effort = EffortLevel::High;
  bool allow_lower_effort = true;
  bool allow_model_switch = true;
  bool allow_agent_switch = true;
  bool allow_local = true;
  std::vector<ProfilePreference> profiles;

  bool operator==(const ContinuationPolicy&) const = default;
};

ContinuationPolicy execution_policy_default();

// The same text as the label of an execution profile:
// provider:client:agent:model-or-"unknown":mode-or-"default".
std::string profile_preference_key(const ProfilePreference& preference);

// The first broken rule, as one French message.
Result<void> execution_policy_validate(const ContinuationPolicy& policy);

// `execution-policy.json` of the state home. A missing file gives the
// default policy; any other failure is an error text.
Result<ContinuationPolicy> execution_policy_load(const std::filesystem::path& home);

// Writes the whole policy (validated first) and returns the file's path. The
// new file replaces the old one by a rename over it: a reader never finds
// the policy missing.
Result<std::filesystem::path> execution_policy_save(const std::filesystem::path& home,
                                                    const ContinuationPolicy& policy);

// SHA-256 of the compact JSON form (keys in declared order, absent model
// and mode as null): 64 lowercase hexadecimal digits.
Result<std::string> execution_policy_sha256(const ContinuationPolicy& policy);

// The policy as JSON, keys in declared order.
Json execution_policy_to_json(const ContinuationPolicy& policy);
// Strict reading of the file's text: every key present with its type;
// unknown keys ignored. "politique d'exécution illisible" on any fault.
Result<ContinuationPolicy> execution_policy_from_text(std::string_view text);

}  // namespace corvane
