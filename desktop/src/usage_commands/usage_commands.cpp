// The page's account of what the agents cost and achieve: the usage ledger's
// summary with the best agents and the journal's health, and the vendor
// plans with their monthly cost, probed or declared by the user.
#include "diagnostics_views/health.hpp"
#include "lib/command_registry.hpp"
#include "platform/home.hpp"
#include "platform/record.hpp"
#include "subscription/snapshot.hpp"
#include "usage_ledger/ledger.hpp"

namespace corvane {
namespace {

constexpr std::size_t kRecommendedAgents = 4;

constexpr std::string_view agent_kind(bool local) { return local ? "local" : "cloud"; }
constexpr FieldCodec kAgentKind = written_codec<bool, &agent_kind>();
constexpr RecordField kRankFields[] = {
    CORVANE_RECORD_FIELDS_CAMEL(UsageAgentRank, agent, trials, wins, rate, wilson_lo, wilson_hi),
    record_field<&UsageAgentRank::local>("kind", kAgentKind)};
constexpr RecordTable<UsageAgentRank> kRank{{.fields = kRankFields, .name = "UsageAgentRank"}};

constexpr RecordField kSummaryFields[] = {CORVANE_RECORD_FIELDS_CAMEL(
    UsageLedgerSummary, count, succeeded, failed, projects, mean_elapsed_secs, measured_token_observations,
    measured_prompt_tokens_total, measured_generated_tokens_total, cloud_runs, local_only_runs, cloud_gate_success,
    cloud_mean_elapsed_secs, arrangements, ready_for_ml, ready_for_ml_reason)};
// Without the summary's schema and cancelled count.
constexpr RecordTable<UsageLedgerSummary> kSummary{
    {.fields = kSummaryFields, .name = "UsageLedgerSummary", .partial = true}};

Json usage_snapshot_build() {
  const auto home = state_home_dir();
  const UsageLedgerSummary s = usage_ledger_summary(home);
  Json recommend = Json::array();
  for (const auto& rank : usage_agent_ranking(home, kRecommendedAgents)) {
    recommend.push_back(record_to_json(kRank, rank));
  }
  const DiagnosticHealth health = diag_health(home);
  std::string detail;
  for (const auto& reason : health.reasons) {
    if (!detail.empty()) detail += " · ";
    detail += reason;
  }
  Json v = record_to_json(kSummary, s);
  v["healthScore"] = health.score;
  v["healthOk"] = health.healthy;
  v["healthDetail"] = detail;
  v["recommend"] = std::move(recommend);
  return v;
}

// The page's row: the observation's names, then its monthly cost, then its
// detail.
using Observation = SubscriptionObservation;
constexpr RecordField kRowFields[] = {
    record_field<&Observation::agent_id>("agent"), record_field<&Observation::provider_id>("provider"),
    record_field<&Observation::client_id>("client"), CORVANE_RECORD_FIELDS_CAMEL(Observation, plan_id, plan_source)};
constexpr RecordTable<Observation> kRow{{.fields = kRowFields, .name = "SubscriptionObservation", .partial = true}};

constexpr FieldCodec kCostStatus = written_codec<MonthlyCostStatus, &monthly_cost_status_name>();
constexpr RecordField kCostFields[] = {
    record_field<&MonthlyCost::status>("costStatus", kCostStatus),
    CORVANE_RECORD_FIELDS_CAMEL(MonthlyCost, min_minor, max_minor, currency),
    record_field<&MonthlyCost::source>("costSource"), CORVANE_RECORD_FIELDS_CAMEL(MonthlyCost, effective_date)};
constexpr RecordTable<MonthlyCost> kCost{{.fields = kCostFields, .name = "MonthlyCost", .partial = true}};

Json subscription_row(const SubscriptionObservation& o) {
  Json r = record_to_json(kRow, o);
  r.update(record_to_json(kCost, o.monthly_cost));
  r["detail"] = o.detail;
  return r;
}

Result<Json> subscription_status_build(bool refresh) {
  auto snapshot = subscription_refresh_snapshot(state_home_dir(), refresh);
  if (!snapshot) return std::unexpected(snapshot.error());
  Json rows = Json::array();
  for (const auto& o : snapshot->observations) rows.push_back(subscription_row(o));
  Json v = Json::object();
  v["catalogEffectiveDate"] = snapshot->catalog_effective_date;
  v["observedAt"] = snapshot->observed_at;
  v["rows"] = std::move(rows);
  return v;
}

}  // namespace

void register_usage_commands(CommandRegistry& registry) {
  registry.set_body("usage_snapshot", [](const CommandArgs&) -> Result<Json> { return usage_snapshot_build(); });
  registry.set_body("subscription_status", [](const CommandArgs& args) -> Result<Json> {
    return subscription_status_build(args.boolean("refresh"));
  });
  registry.set_body("subscription_set_declared", [](const CommandArgs& args) -> Result<Json> {
    auto declared = subscription_declare_plan(state_home_dir(), args.text("agent"), args.opt_text("planId"),
                                              args.u64("monthlyMinor"), args.text("currency"));
    if (!declared) return std::unexpected(declared.error());
    return Json(nullptr);
  });
  registry.set_body("subscription_clear_declared", [](const CommandArgs& args) -> Result<Json> {
    auto cleared = subscription_clear_declaration(state_home_dir(), args.text("agent"));
    if (!cleared) return std::unexpected(cleared.error());
    return Json(nullptr);
  });
}

}  // namespace corvane
