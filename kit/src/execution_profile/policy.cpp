/*
 * Holds the rules for a continuation policy and moves it between memory, JSON text and a file in
 * the home directory. One set of record tables drives parsing, both text forms and the digest, so
 * they agree on the fields. Loading parses and then validates, while saving and hashing validate
 * first, so a policy that breaks the rules is neither returned by a load, written nor hashed.
 * Failures come back as error text in the result.
 */
#include "execution_profile/policy.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <fmt/format.h>

#include "execution_profile/profile.hpp"
#include "platform/clock.hpp"
#include "platform/files.hpp"
#include "platform/record.hpp"
#include "platform/text.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kUnreadable = "politique d'exécution illisible";

// An id is accepted only if it is already in normal form. It is not corrected here, so two
// spellings of one id cannot slip past the duplicate check as different keys.
bool normal_id(std::string_view id) { return !id.empty() && normalize_profile_id(id) == id; }

// Every failure reads as the one text kUnreadable.
constexpr RecordTexts kTexts{.shape = kUnreadable, .member = kUnreadable};
// Efforts are stored by name and not by number, through the same pair of functions in both
// directions.
constexpr FieldCodec kEffort = name_codec<EffortLevel, &effort_level_name, &effort_level_from_name>();

// `effort` is listed on its own because it needs the name codec; the other members use the default
// one for their type.
constexpr RecordField kProfileFields[] = {
    CORVANE_RECORD_FIELDS(ProfilePreference, agent_id, provider_id, client_id, model_id, mode_id),
    record_field<&ProfilePreference::effort>("effort", kEffort), CORVANE_RECORD_FIELDS(ProfilePreference, priority)};
constexpr RecordTable<ProfilePreference> kProfile{
    {.fields = kProfileFields, .name = "ProfilePreference", .texts = &kTexts}};

using C = ContinuationPolicy;
// This table feeds the saved file, the JSON value and the digest alike, so adding or renaming a
// field here also changes the hash of existing policies.
constexpr RecordField kPolicyFields[] = {
    CORVANE_RECORD_FIELDS(C, schema, mode_change),
    record_field<&C::simple_minimum_effort>("simple_minimum_effort", kEffort),
    record_field<&C::hard_minimum_effort>("hard_minimum_effort", kEffort),
    record_field<&C::review_minimum_effort>("review_minimum_effort", kEffort),
    CORVANE_RECORD_FIELDS(C, allow_lower_effort, allow_model_switch, allow_agent_switch, allow_local),
    record_field<&C::profiles>("profiles", kProfile)};
constexpr RecordTable<ContinuationPolicy> kPolicy{
    {.fields = kPolicyFields, .name = "ContinuationPolicy", .texts = &kTexts}};

// The result of `unlink` is ignored on purpose: usually there is no file to remove, and a leftover
// must not turn a completed save into a failure.
void remove_quietly(const fs::path& path) { ::unlink(path.c_str()); }

}  // namespace

ContinuationPolicy execution_policy_default() { return ContinuationPolicy{}; }

// Identifies a preference for the duplicate check, for example "prov:cli:agent:unknown:default"
// when neither model nor mode is given. Effort and priority are not part of it, so two entries
// that differ only in those are duplicates. An absent model equals one named "unknown".
std::string profile_preference_key(const ProfilePreference& p) {
  return fmt::format("{}:{}:{}:{}:{}", p.provider_id, p.client_id, p.agent_id,
                     p.model_id.value_or("unknown"), p.mode_id.value_or("default"));
}

// Stops at the first broken rule. The number of profiles is checked before the loop, which keeps
// the pairwise search for duplicate keys short.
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
    // An absent model or mode is fine, but one that is present must be a normal id, so an empty
    // string is refused.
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

Json execution_policy_to_json(const ContinuationPolicy& policy) { return record_to_json(kPolicy, policy); }

// Checks only the shape of the text and replaces the parser's own error with the common one. The
// rules of `execution_policy_validate` are not applied here; `execution_policy_load` adds them.
Result<ContinuationPolicy> execution_policy_from_text(std::string_view text) {
  auto policy = record_parse(kPolicy, text);
  if (!policy) return std::unexpected(std::string(kUnreadable));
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
  // The bytes are checked as UTF-8 before parsing, so broken encoding gets the same message as
  // malformed JSON.
  if (!text_is_valid_utf8(*bytes)) return std::unexpected(std::string(kUnreadable));
  auto policy = execution_policy_from_text(*bytes);
  if (!policy) return policy;
  if (auto valid = execution_policy_validate(*policy); !valid) return std::unexpected(valid.error());
  return policy;
}

Result<fs::path> execution_policy_save(const fs::path& home, const ContinuationPolicy& policy) {
  // Validation comes before any access to the disk, so a rejected policy leaves the stored one as
  // it was.
  if (auto valid = execution_policy_validate(policy); !valid) return std::unexpected(valid.error());
  if (auto made = ensure_dirs(home); !made) return std::unexpected(made.error().display());

  const fs::path target = home / kExecutionPolicyFile;
  // A unique temporary renamed over the target: the old content stays
  // readable until the new one takes its place.
  const std::string text = record_pretty(kPolicy, policy);
  // On failure the function returns before the old backup is removed.
  if (auto w = write_file_whole(target, text); !w) return std::unexpected(w.error().display());
  // A backup left behind by an interrupted save of an older version.
  remove_quietly(home / "execution-policy.json.bak");
  return target;
}

// The digest covers the compact text, whereas the saved file holds the pretty one, so hashing the
// file's bytes is no substitute for this call.
Result<std::string> execution_policy_sha256(const ContinuationPolicy& policy) {
  if (auto valid = execution_policy_validate(policy); !valid) return std::unexpected(valid.error());
  return sha256_hex(record_compact(kPolicy, policy));
}

}  // namespace corvane
