// The page's account of what the agents cost and achieve: the usage ledger's
// summary with the best agents and the journal's health, and the vendor
// plans with their monthly cost, probed or declared by the user.
#include "diagnostics_views/health.hpp"
#include "lib/command_registry.hpp"
#include "platform/home.hpp"
#include "subscription/snapshot.hpp"
#include "usage_ledger/ledger.hpp"

namespace corvane {
namespace {

constexpr std::size_t kRecommendedAgents = 4;

Json usage_snapshot_build() {
  const auto home = state_home_dir();
  const UsageLedgerSummary s = usage_ledger_summary(home);
  Json recommend = Json::array();
  for (const auto& rank : usage_agent_ranking(home, kRecommendedAgents)) {
    Json r = Json::object();
    r["agent"] = rank.agent;
    r["trials"] = rank.trials;
    r["wins"] = rank.wins;
    r["rate"] = rank.rate;
    r["wilsonLo"] = rank.wilson_lo;
    r["wilsonHi"] = rank.wilson_hi;
    r["kind"] = rank.local ? "local" : "cloud";
    recommend.push_back(std::move(r));
  }
  const DiagnosticHealth health = diag_health(home);
  std::string detail;
  for (const auto& reason : health.reasons) {
    if (!detail.empty()) detail += " · ";
    detail += reason;
  }
  Json v = Json::object();
  v["count"] = s.count;
  v["succeeded"] = s.succeeded;
  v["failed"] = s.failed;
  v["projects"] = s.projects;
  v["meanElapsedSecs"] = s.mean_elapsed_secs;
  v["measuredTokenObservations"] = s.measured_token_observations;
  v["measuredPromptTokensTotal"] = s.measured_prompt_tokens_total;
  v["measuredGeneratedTokensTotal"] = s.measured_generated_tokens_total;
  v["cloudRuns"] = s.cloud_runs;
  v["localOnlyRuns"] = s.local_only_runs;
  v["cloudGateSuccess"] = s.cloud_gate_success;
  v["cloudMeanElapsedSecs"] = s.cloud_mean_elapsed_secs;
  v["arrangements"] = s.arrangements;
  v["readyForMl"] = s.ready_for_ml;
  v["readyForMlReason"] = s.ready_for_ml_reason;
  v["healthScore"] = health.score;
  v["healthOk"] = health.healthy;
  v["healthDetail"] = detail;
  v["recommend"] = std::move(recommend);
  return v;
}

Json subscription_row(const SubscriptionObservation& o) {
  const MonthlyCost& c = o.monthly_cost;
  Json r = Json::object();
  r["agent"] = o.agent_id;
  r["provider"] = o.provider_id;
  r["client"] = o.client_id;
  r["planId"] = json_optional(o.plan_id);
  r["planSource"] = o.plan_source;
  r["costStatus"] = monthly_cost_status_name(c.status);
  r["minMinor"] = json_optional(c.min_minor);
  r["maxMinor"] = json_optional(c.max_minor);
  r["currency"] = json_optional(c.currency);
  r["costSource"] = c.source;
  r["effectiveDate"] = json_optional(c.effective_date);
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
