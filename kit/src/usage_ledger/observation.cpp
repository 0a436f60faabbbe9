#include "usage_ledger/observation.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "platform/clock.hpp"
#include "platform/json.hpp"
#include "platform/text.hpp"

namespace corvane {
namespace {

constexpr std::array<std::string_view, 5> kIntents = {"pilot", "workplan", "consult_only",
                                                      "consult_then_build", "unknown"};
constexpr std::array<std::string_view, 4> kTaskClasses = {"simple", "review", "hard", "unknown"};
constexpr std::array<std::string_view, 5> kTerminalStatuses = {"succeeded", "failed", "cancelled",
                                                               "paused", "unknown"};
constexpr std::array<std::string_view, 4> kMonthlyCostStatuses = {"known", "range", "not_applicable",
                                                                  "unknown"};
constexpr std::array<std::string_view, 7> kSurfaces = {"orch",       "operator",        "workplan", "cooperate",
                                                       "forgebench", "local_construct", "unknown"};
constexpr std::array<std::string_view, 4> kObservationTokenKinds = {"measured", "estimated", "unknown", ""};
constexpr std::array<std::string_view, 6> kQuotaStates = {"low",       "healthy",   "unknown",
                                                          "critical", "unlimited", "exhausted"};

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& set, std::string_view value) {
  return std::find(set.begin(), set.end(), value) != set.end();
}

bool id_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.';
}


}  // namespace

std::string usage_observation_line(const UsageObservation& o) {
  Json line = Json::object();
  line["schema"] = o.schema;
  line["observation_id"] = o.observation_id;
  line["recorded_at"] = o.recorded_at;
  line["project_id"] = o.project_id;
  line["run_id"] = o.run_id;
  line["execution_id"] = json_optional(o.execution_id);
  line["intent"] = o.intent;
  line["task_class"] = o.task_class;
  line["agents"] = o.agents;
  line["elapsed_secs"] = o.elapsed_secs;
  line["turns_total"] = o.turns_total;
  line["gate_runs"] = o.gate_runs;
  line["retries"] = o.retries;
  line["failovers"] = o.failovers;
  line["human_interventions"] = o.human_interventions;
  line["terminal_status"] = o.terminal_status;
  line["gate_success"] = o.gate_success;
  line["quota_before"] = json_optional(o.quota_before);
  line["quota_after"] = json_optional(o.quota_after);
  line["monthly_cost_status"] = o.monthly_cost_status;
  line["measured_prompt_tokens"] = json_optional(o.measured_prompt_tokens);
  line["measured_generated_tokens"] = json_optional(o.measured_generated_tokens);
  line["token_kind"] = o.token_kind;
  line["surface"] = o.surface;
  line["arrangement"] = o.arrangement;
  line["task_sha256"] = json_optional(o.task_sha256);
  line["project_contract_sha256"] = json_optional(o.project_contract_sha256);
  line["comparison_key_sha256"] = json_optional(o.comparison_key_sha256);
  line["raw_content_stored"] = o.raw_content_stored;
  line["personal_paths_stored"] = o.personal_paths_stored;
  line["observation_sha256"] = o.observation_sha256;
  return json_compact(line);
}

Result<UsageObservation> usage_parse_observation_line(std::string_view line) {
  auto doc = json_parse_strict(line);
  if (!doc) return std::unexpected(doc.error());
  if (!doc->is_object()) return std::unexpected(std::string("observation illisible : objet JSON attendu"));
  JsonMembers r(*doc);
  UsageObservation o;
  o.schema = r.text("schema");
  o.observation_id = r.text("observation_id");
  o.recorded_at = r.u64("recorded_at");
  o.project_id = r.text("project_id");
  o.run_id = r.text("run_id");
  o.execution_id = r.optional_text("execution_id");
  o.intent = r.text("intent");
  o.task_class = r.text("task_class");
  o.agents = r.texts("agents");
  o.elapsed_secs = r.u64("elapsed_secs");
  o.turns_total = r.u32("turns_total");
  o.gate_runs = r.u32("gate_runs");
  o.retries = r.u32("retries");
  o.failovers = r.u32("failovers");
  o.human_interventions = r.u32("human_interventions");
  o.terminal_status = r.text("terminal_status");
  o.gate_success = r.boolean("gate_success");
  o.quota_before = r.optional_text("quota_before");
  o.quota_after = r.optional_text("quota_after");
  o.monthly_cost_status = r.text("monthly_cost_status");
  o.measured_prompt_tokens = r.optional_u64("measured_prompt_tokens");
  o.measured_generated_tokens = r.optional_u64("measured_generated_tokens");
  o.token_kind = r.text_or("token_kind", "unknown");
  o.surface = r.text_or("surface", "unknown");
  o.arrangement = r.text_or("arrangement", "");
  o.task_sha256 = r.optional_text("task_sha256");
  o.project_contract_sha256 = r.optional_text("project_contract_sha256");
  o.comparison_key_sha256 = r.optional_text("comparison_key_sha256");
  o.raw_content_stored = r.boolean("raw_content_stored");
  o.personal_paths_stored = r.boolean("personal_paths_stored");
  o.observation_sha256 = r.text("observation_sha256");
  if (!r.ok()) return std::unexpected(fmt::format("observation illisible : clé {}", *r.failed_key()));
  return o;
}

std::optional<UsageObservation> usage_read_observation(std::string_view line) {
  auto o = usage_parse_observation_line(line);
  if (!o || !usage_validate_observation(*o)) return std::nullopt;
  return std::move(*o);
}

Result<std::string> usage_normalize_id(std::string_view text, std::string_view label) {
  const std::string trimmed = text_trim_ws(text);
  std::string out;
  for (char c : trimmed) {
    if (out.size() >= kUsageIdMax) break;
    if (id_char(c)) out += c;
  }
  if (out.empty()) return std::unexpected(fmt::format("{} d'observation vide", label));
  return ascii_lower(out);
}

std::optional<std::string> usage_normalize_quota(std::string_view text) {
  std::string q = ascii_lower(text_trim_ws(text));
  if (!one_of(kQuotaStates, q)) return std::nullopt;
  return q;
}

bool usage_known_surface(std::string_view surface) { return one_of(kSurfaces, surface); }

bool usage_arrangement_char(char c) { return id_char(c) || c == '+'; }

bool usage_is_sha256(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

Result<void> usage_check_sha256(std::string_view text) {
  if (!usage_is_sha256(text)) return std::unexpected(std::string("empreinte SHA-256 d'observation invalide"));
  return {};
}

std::string usage_comparison_key(std::string_view project_id, std::string_view task_sha256,
                                 std::string_view project_contract_sha256) {
  return sha256_hex(fmt::format("corvane-comparison-v1\n{}\n{}\n{}", ascii_lower(text_trim_ws(project_id)),
                                task_sha256, project_contract_sha256));
}

std::string usage_observation_fingerprint(const UsageObservation& o) {
  // The compact JSON of the fingerprinted fields with their keys in byte
  // order, written directly: every read fingerprints every line.
  const bool compared = o.task_sha256 && o.project_contract_sha256 && o.comparison_key_sha256;
  std::string text;
  text.reserve(768);
  auto key = [&](std::string_view name) {
    text += text.empty() ? "{\"" : ",\"";
    text += name;
    text += "\":";
  };
  auto str = [&](std::string_view name, std::string_view value) {
    key(name);
    json_append_string(text, value);
  };
  auto opt = [&](std::string_view name, const std::optional<std::string>& value) {
    key(name);
    if (value) {
      json_append_string(text, *value);
    } else {
      text += "null";
    }
  };
  auto num = [&](std::string_view name, std::uint64_t value) {
    key(name);
    fmt::format_to(std::back_inserter(text), "{}", value);
  };
  auto flag = [&](std::string_view name, bool value) {
    key(name);
    text += value ? "true" : "false";
  };
  key("agents");
  text += '[';
  for (std::size_t i = 0; i < o.agents.size(); ++i) {
    if (i) text += ',';
    json_append_string(text, o.agents[i]);
  }
  text += ']';
  if (compared) str("comparison_key_sha256", *o.comparison_key_sha256);
  num("elapsed_secs", o.elapsed_secs);
  opt("execution_id", o.execution_id);
  num("failovers", o.failovers);
  num("gate_runs", o.gate_runs);
  flag("gate_success", o.gate_success);
  num("human_interventions", o.human_interventions);
  str("intent", o.intent);
  str("monthly_cost_status", o.monthly_cost_status);
  str("observation_id", o.observation_id);
  flag("personal_paths_stored", o.personal_paths_stored);
  if (compared) str("project_contract_sha256", *o.project_contract_sha256);
  str("project_id", o.project_id);
  opt("quota_after", o.quota_after);
  opt("quota_before", o.quota_before);
  flag("raw_content_stored", o.raw_content_stored);
  num("recorded_at", o.recorded_at);
  num("retries", o.retries);
  str("run_id", o.run_id);
  str("schema", o.schema);
  str("task_class", o.task_class);
  if (compared) str("task_sha256", *o.task_sha256);
  str("terminal_status", o.terminal_status);
  num("turns_total", o.turns_total);
  text += '}';
  return sha256_hex(text);
}

Result<void> usage_validate_observation(const UsageObservation& o) {
  auto refuse = [](std::string_view text) -> Result<void> { return std::unexpected(std::string(text)); };
  auto id = [](std::string_view value, std::string_view label) -> Result<void> {
    auto n = usage_normalize_id(value, label);
    if (!n) return std::unexpected(n.error());
    return {};
  };
  if (o.schema != kUsageObservationSchema) return refuse("schema d'observation inconnu");
  if (auto r = id(o.observation_id, "observation"); !r) return r;
  if (auto r = id(o.project_id, "projet"); !r) return r;
  if (auto r = id(o.run_id, "run"); !r) return r;
  if (o.execution_id) {
    if (auto r = id(*o.execution_id, "execution"); !r) return r;
  }
  if (o.agents.empty() || o.agents.size() > kUsageAgentsMax) return refuse("agents d'observation hors bornes");
  for (const auto& agent : o.agents) {
    if (auto r = id(agent, "agent"); !r) return r;
  }
  if (!one_of(kIntents, o.intent)) return refuse("intention d'observation inconnue");
  if (!one_of(kTaskClasses, o.task_class)) return refuse("classe de tâche d'observation inconnue");
  if (!one_of(kTerminalStatuses, o.terminal_status)) return refuse("statut terminal d'observation inconnu");
  if (!one_of(kMonthlyCostStatuses, o.monthly_cost_status)) return refuse("statut de coût mensuel inconnu");
  if (!usage_known_surface(o.surface)) return refuse("surface d'observation inconnue");
  if (o.arrangement.size() > kUsageArrangementMax) return refuse("arrangement d'observation trop long");
  if (!std::all_of(o.arrangement.begin(), o.arrangement.end(), usage_arrangement_char)) {
    return refuse("arrangement d'observation invalide");
  }
  if (!one_of(kObservationTokenKinds, o.token_kind)) return refuse("kind de tokens inconnu");
  const int present = int(o.task_sha256.has_value()) + int(o.project_contract_sha256.has_value()) +
                      int(o.comparison_key_sha256.has_value());
  if (present != 0 && present != 3) return refuse("identité de comparaison partielle refusée");
  if (present == 3) {
    for (const auto* fingerprint : {&*o.task_sha256, &*o.project_contract_sha256, &*o.comparison_key_sha256}) {
      if (auto r = usage_check_sha256(*fingerprint); !r) return r;
    }
    if (*o.comparison_key_sha256 != usage_comparison_key(o.project_id, *o.task_sha256, *o.project_contract_sha256)) {
      return refuse("clé de comparaison d'observation incohérente");
    }
  }
  if (o.raw_content_stored || o.personal_paths_stored) return refuse("observation non confidentielle refusée");
  if (o.observation_sha256 != usage_observation_fingerprint(o)) return refuse("empreinte d'observation incohérente");
  return {};
}

}  // namespace corvane
