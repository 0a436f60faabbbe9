#include "execution_profile/policy.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <fmt/format.h>

#include "execution_profile/profile.hpp"
#include "platform/clock.hpp"
#include "platform/files.hpp"
#include "platform/text.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kUnreadable = "politique d'exécution illisible";

bool normal_id(std::string_view id) { return !id.empty() && normalize_profile_id(id) == id; }

// Reading: every required key present with its exact type.
// The shared member reader, with the two kinds of value only the policy has.
struct Reader : JsonMembers {
  using JsonMembers::JsonMembers;

  EffortLevel effort(std::string_view key) {
    const Json* v = required(key);
    std::optional<EffortLevel> level;
    if (v && v->is_string()) level = effort_level_from_name(v->get_ref<const std::string&>());
    if (!level) fail(key);
    return level.value_or(EffortLevel::Unknown);
  }
  std::uint16_t priority(std::string_view key) {
    const Json* v = required(key);
    std::optional<std::uint64_t> n;
    if (v) n = json_u64(*v);
    if (!n || *n > 0xFFFF) {
      fail(key);
      return 0;
    }
    return static_cast<std::uint16_t>(*n);
  }
};

void remove_quietly(const fs::path& path) { ::unlink(path.c_str()); }

}  // namespace

ContinuationPolicy execution_policy_default() { return ContinuationPolicy{}; }

std::string profile_preference_key(const ProfilePreference& p) {
  return fmt::format("{}:{}:{}:{}:{}", p.provider_id, p.client_id, p.agent_id,
                     p.model_id.value_or("unknown"), p.mode_id.value_or("default"));
}

Result<void> execution_policy_validate(const ContinuationPolicy& policy) {
  if (policy.schema != kExecutionPolicySchema) {
    return std::unexpected(std::string("schema de politique d'exécution inconnu"));
  }
  if (policy.mode_change != kModeRecommendOnly && policy.mode_change != kModeAdapterConfirmed) {
    return std::unexpected(std::string("politique de changement de mode invalide"));
  }
  if (policy.profiles.size() > kExecutionPolicyMaxProfiles) {
    return std::unexpected(std::string("trop de profils dans la politique d'exécution"));
  }
  std::vector<std::string> keys;
  keys.reserve(policy.profiles.size());
  for (const auto& p : policy.profiles) {
    const bool ids = normal_id(p.agent_id) && normal_id(p.provider_id) && normal_id(p.client_id) &&
                     (!p.model_id || normal_id(*p.model_id)) && (!p.mode_id || normal_id(*p.mode_id));
    if (!ids) return std::unexpected(std::string("préférence de profil invalide"));
    std::string key = profile_preference_key(p);
    if (std::find(keys.begin(), keys.end(), key) != keys.end()) {
      return std::unexpected(std::string("préférence de profil dupliquée"));
    }
    keys.push_back(std::move(key));
  }
  return {};
}

Json execution_policy_to_json(const ContinuationPolicy& policy) {
  Json profiles = Json::array();
  for (const auto& p : policy.profiles) {
    Json entry = Json::object();
    entry["agent_id"] = p.agent_id;
    entry["provider_id"] = p.provider_id;
    entry["client_id"] = p.client_id;
    entry["model_id"] = json_optional(p.model_id);
    entry["mode_id"] = json_optional(p.mode_id);
    entry["effort"] = std::string(effort_level_name(p.effort));
    entry["priority"] = p.priority;
    profiles.push_back(std::move(entry));
  }
  Json out = Json::object();
  out["schema"] = policy.schema;
  out["mode_change"] = policy.mode_change;
  out["simple_minimum_effort"] = std::string(effort_level_name(policy.simple_minimum_effort));
  out["hard_minimum_effort"] = std::string(effort_level_name(policy.hard_minimum_effort));
  out["review_minimum_effort"] = std::string(effort_level_name(policy.review_minimum_effort));
  out["allow_lower_effort"] = policy.allow_lower_effort;
  out["allow_model_switch"] = policy.allow_model_switch;
  out["allow_agent_switch"] = policy.allow_agent_switch;
  out["allow_local"] = policy.allow_local;
  out["profiles"] = std::move(profiles);
  return out;
}

Result<ContinuationPolicy> execution_policy_from_text(std::string_view text) {
  const auto unreadable = [] { return std::unexpected(std::string(kUnreadable)); };
  auto value = json_parse_strict(text);
  if (!value || !value->is_object()) return unreadable();
  Reader r(*value);
  ContinuationPolicy policy;
  policy.schema = r.text("schema");
  policy.mode_change = r.text("mode_change");
  policy.simple_minimum_effort = r.effort("simple_minimum_effort");
  policy.hard_minimum_effort = r.effort("hard_minimum_effort");
  policy.review_minimum_effort = r.effort("review_minimum_effort");
  policy.allow_lower_effort = r.boolean("allow_lower_effort");
  policy.allow_model_switch = r.boolean("allow_model_switch");
  policy.allow_agent_switch = r.boolean("allow_agent_switch");
  policy.allow_local = r.boolean("allow_local");
  const Json* profiles = r.required("profiles");
  if (!r.ok() || !profiles->is_array()) return unreadable();
  for (const auto& entry : *profiles) {
    if (!entry.is_object()) return unreadable();
    Reader p(entry);
    ProfilePreference pref;
    pref.agent_id = p.text("agent_id");
    pref.provider_id = p.text("provider_id");
    pref.client_id = p.text("client_id");
    pref.model_id = p.optional_text("model_id");
    pref.mode_id = p.optional_text("mode_id");
    pref.effort = p.effort("effort");
    pref.priority = p.priority("priority");
    if (!p.ok()) return unreadable();
    policy.profiles.push_back(std::move(pref));
  }
  return policy;
}

Result<ContinuationPolicy> execution_policy_load(const fs::path& home) {
  const fs::path path = home / kExecutionPolicyFile;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // Only a policy that was never saved falls back to the default; a file
    // that exists but cannot be inspected is an error, never a silent reset.
    if (errno == ENOENT) return execution_policy_default();
    return std::unexpected(IoError::last().display());
  }
  auto bytes = read_file(path);
  if (!bytes) return std::unexpected(bytes.error().display());
  if (!text_is_valid_utf8(*bytes)) return std::unexpected(std::string(kUnreadable));
  auto policy = execution_policy_from_text(*bytes);
  if (!policy) return policy;
  if (auto valid = execution_policy_validate(*policy); !valid) return std::unexpected(valid.error());
  return policy;
}

Result<fs::path> execution_policy_save(const fs::path& home, const ContinuationPolicy& policy) {
  if (auto valid = execution_policy_validate(policy); !valid) return std::unexpected(valid.error());
  if (auto made = ensure_dirs(home); !made) return std::unexpected(made.error().display());

  const fs::path target = home / kExecutionPolicyFile;
  // A unique temporary renamed over the target: the old content stays
  // readable until the new one takes its place.
  const std::string text = json_pretty(execution_policy_to_json(policy));
  if (auto w = write_file_whole(target, text); !w) return std::unexpected(w.error().display());
  // A backup left behind by an interrupted save of an older version.
  remove_quietly(home / "execution-policy.json.bak");
  return target;
}

Result<std::string> execution_policy_sha256(const ContinuationPolicy& policy) {
  if (auto valid = execution_policy_validate(policy); !valid) return std::unexpected(valid.error());
  return sha256_hex(json_compact(execution_policy_to_json(policy)));
}

}  // namespace corvane
