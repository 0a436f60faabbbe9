/*
 * Builds, on first use, one constant list that describes the page commands, plus an index from
 * name to row. The small wrappers each take a row by value, set their own fields and hand it back,
 * so an entry reads as nested calls around row(). Both public functions go through table(), which
 * holds the single instance. The dispatcher finds a row by name, then uses its mode to pick the
 * thread, its argument list to read the invoke and its lost-worker text when an async body does
 * not come back.
 */
#include "lib/command_table.hpp"

#include <unordered_map>

namespace corvane {
namespace {

using K = ArgKind;
using M = CommandMode;

// Fields not passed here keep the defaults of CommandRow: no application handle, may fail, empty
// lost text. The row holds views of the name and the argument keys, so they must outlive the
// table; the entries below pass string literals.
CommandRow row(std::string_view name, M mode, std::vector<ArgSpec> args = {}) {
  return CommandRow{name, mode, std::move(args)};
}
// In this table the mark sits only on inline and sync rows, so none of the rows that carry a
// lost-worker text claims it cannot fail.
CommandRow infallible(CommandRow r) {
  r.cannot_fail = true;
  return r;
}
CommandRow with_app(CommandRow r) {
  r.app_handle = true;
  return r;
}
// The dispatcher appends the cause directly, with no separator of its own, so the prefix has to
// end in " : ". With the cause "x", runtime_status answers "diagnostic runtime interrompu : x".
CommandRow lost(CommandRow r, std::string_view prefix) {
  r.lost_prefix = prefix;
  return r;
}
// For texts that stand complete, hence no trailing separator: delivery_list answers
// "DELIVERY-WORKER: lecture interrompue" whatever the cause was.
CommandRow lost_fixed(CommandRow r, std::string_view text) {
  r.lost_prefix = text;
  r.lost_text_fixed = true;
  return r;
}

std::vector<CommandRow> build_table() {
  std::vector<CommandRow> t;
  // Matches the number of push_back calls below, so the vector allocates once. A stale number only
  // costs memory or a reallocation, since nothing points at the rows yet.
  t.reserve(77);
  // Identity and status.
  t.push_back(infallible(row("app_identity", M::Inline)));
  t.push_back(infallible(row("roster", M::Inline)));
  // Each async row is wrapped in lost or lost_fixed. Without either, the prefix would stay empty
  // and the page would get the bare cause.
  t.push_back(lost(row("runtime_status", M::Async), "diagnostic runtime interrompu : "));
  t.push_back(lost(row("project_list", M::Async), "registre projets interrompu : "));
  // Missions (Ruvezidoz).
  t.push_back(row("orch_trace_start", M::Inline, {{"projectId", K::Text}, {"operatorRequestId", K::OptText}}));
  // The dispatcher sends Inline down the same path as Sync, so this is answered before dispatch
  // returns.
  t.push_back(row("orch_trace_checkpoint", M::Inline,
                  {{"traceId", K::Text}, {"projectId", K::Text}, {"stage", K::Text}}));
  // The kind Records does not say which record the list holds, so the targets entry also names it;
  // the other arguments need only a key and a kind.
  t.push_back(lost(with_app(row("run_orch", M::Async,
                                {{"task", K::Text},
                                 {"projectId", K::Text},
                                 {"agents", K::Texts},
                                 {"targets", K::Records, "OrchTargetRequest"},
                                 {"operatorRequestId", K::OptText},
                                 {"operatorRequestSha256", K::OptText},
                                 {"traceId", K::OptText}})),
                   "worker Ruvezidoz interrompu : "));
  t.push_back(row("orch_status", M::Sync));
  t.push_back(row("orch_stop", M::Sync));
  t.push_back(infallible(row("orch_ui_state_load", M::Sync)));
  t.push_back(row("orch_ui_state_save", M::Sync, {{"state", K::Record, "OrchUiState"}}));
  t.push_back(lost(row("orch_consultation_inventory", M::Async), "inventaire de consultation interrompu : "));
  t.push_back(lost(row("orch_launch_session", M::Async, {{"agent", K::Text}, {"projectId", K::OptText}}),
                   "ouverture de session interrompue : "));
  t.push_back(row("orch_build_authorize", M::Sync, {{"request", K::Record, "OrchBuildRequest"}}));
  // Takes the same record as orch_build_authorize, but runs on a worker, so its answer comes after
  // dispatch has returned.
  t.push_back(lost(with_app(row("orch_build", M::Async, {{"request", K::Record, "OrchBuildRequest"}})),
                   "thread orchestre interrompu : "));
  // This prefix is shared with orch_build, orch_recovery_tick and orchestrator_start, so the text
  // alone does not tell which command lost its worker.
  t.push_back(lost(with_app(row("orch_build_resume", M::Async, {{"runId", K::Text}})),
                   "thread orchestre interrompu : "));
  t.push_back(lost(row("orch_recovery_status", M::Async), "surveillance de continuité interrompue : "));
  t.push_back(lost(with_app(row("orch_recovery_tick", M::Async)), "thread orchestre interrompu : "));
  t.push_back(row("orch_recovery_cancel", M::Sync, {{"runId", K::Text}}));
  // Autonomy.
  t.push_back(row("autonomy_status", M::Sync, {{"projectId", K::Text}}));
  t.push_back(row("autonomy_enable", M::Sync,
                  {{"projectId", K::Text}, {"allowedAgents", K::Texts}, {"durationSecs", K::U64}}));
  t.push_back(row("autonomy_disable", M::Sync, {{"projectId", K::Text}}));
  // Operator lane.
  t.push_back(row("operator_lane_status", M::Sync));
  t.push_back(row("operator_lane_enable", M::Sync, {{"requestId", K::Text}, {"requestSha256", K::Text}}));
  t.push_back(row("operator_lane_disable", M::Sync));
  // Reads the same pair, requestId then requestSha256, as the enable row; the mark and decline
  // rows read that pair first and their own arguments after it.
  t.push_back(row("operator_lane_claim", M::Sync, {{"requestId", K::Text}, {"requestSha256", K::Text}}));
  t.push_back(row("operator_lane_mark_claim_blocked", M::Sync,
                  {{"requestId", K::Text}, {"requestSha256", K::Text}, {"reason", K::Text}}));
  t.push_back(row("operator_lane_decline", M::Sync,
                  {{"requestId", K::Text}, {"requestSha256", K::Text}, {"reason", K::Text}}));
  t.push_back(row("operator_lane_mark_consulted", M::Sync,
                  {{"requestId", K::Text},
                   {"requestSha256", K::Text},
                   {"consultationId", K::Text},
                   {"teamSha256", K::Text}}));
  t.push_back(row("operator_lane_mark_failed", M::Sync,
                  {{"requestId", K::Text}, {"requestSha256", K::Text}, {"reason", K::Text}}));
  t.push_back(row("operator_lane_abort_active", M::Sync));
  // The only row that uses OptTexts, as the next one is the only user of OptU32.
  t.push_back(row("operator_project_readiness", M::Sync, {{"projectId", K::OptText}, {"agents", K::OptTexts}}));
  t.push_back(row("operator_execution_radar", M::Sync, {{"limit", K::OptU32}}));
  // Usage and subscriptions.
  t.push_back(lost(row("usage_snapshot", M::Async), "snapshot usage interrompu : "));
  t.push_back(lost(row("subscription_status", M::Async, {{"refresh", K::Bool}}),
                   "détection des forfaits interrompue : "));
  t.push_back(row("subscription_set_declared", M::Sync,
                  {{"agent", K::Text}, {"planId", K::OptText}, {"monthlyMinor", K::U64}, {"currency", K::Text}}));
  t.push_back(row("subscription_clear_declared", M::Sync, {{"agent", K::Text}}));
  // The only row with a list of text lists.
  t.push_back(infallible(row("shadow_estimate", M::Sync, {{"task", K::Text}, {"arrangements", K::TextLists}})));
  // Local work: workshop, construction, arena, ranking.
  t.push_back(lost(row("run_task", M::Async, {{"task", K::Text}}), "worker Vudizuz interrompu : "));
  t.push_back(row("coop_status", M::Sync));
  t.push_back(row("coop_stop", M::Sync));
  t.push_back(lost(row("local_construct_run", M::Async, {{"request", K::Record, "LocalConstructUiRequest"}}),
                   "local-construct interrompu : "));
  t.push_back(infallible(row("suggest_arrangement", M::Sync)));
  t.push_back(lost(row("run_arena", M::Async, {{"task", K::Text}, {"runs", K::U32}}), "worker Dovir interrompu : "));
  t.push_back(row("arena_status", M::Sync));
  t.push_back(row("arena_stop", M::Sync));
  t.push_back(infallible(row("leaderboard", M::Sync)));
  // Pilot.
  t.push_back(lost(row("pilot_panes", M::Async), "inventaire tmux interrompu : "));
  t.push_back(lost(row("pilot_start", M::Async, {{"request", K::Record, "PilotStartRequest"}}),
                   "thread pilote interrompu : "));
  t.push_back(row("pilot_status", M::Sync));
  t.push_back(row("pilot_stop", M::Sync));
  t.push_back(infallible(row("pilot_history", M::Sync)));
  // Work Plans.
  t.push_back(row("orchestrator_preview", M::Sync, {{"planPath", K::Text}}));
  t.push_back(lost(row("orchestrator_start", M::Async, {{"request", K::Record, "PlanStartRequest"}}),
                   "thread orchestre interrompu : "));
  t.push_back(row("orchestrator_status", M::Sync));
  t.push_back(row("orchestrator_stop", M::Sync));
  t.push_back(infallible(row("orchestrator_history", M::Sync)));
  // Budgets.
  t.push_back(infallible(row("budget_list", M::Sync)));
  t.push_back(row("budget_set_declared", M::Sync, {{"agent", K::Text}, {"total", K::U64}, {"spent", K::U64}}));
  // Diagnostics.
  t.push_back(lost(row("diagnostic_snapshot", M::Async), "diagnostic local interrompu : "));
  t.push_back(lost(row("diagnostics_health", M::Async), "santé diagnostic interrompue : "));
  t.push_back(lost(row("diagnostics_prune_stale", M::Async), "prune-stale interrompu : "));
  t.push_back(lost(row("diagnostics_archive_incidents", M::Async), "archive-incidents interrompu : "));
  // Deliveries.
  t.push_back(lost_fixed(row("delivery_list", M::Async), "DELIVERY-WORKER: lecture interrompue"));
  // The delivery rows are all async and all use lost_fixed, which no other area does. With lost()
  // instead, the cause would be glued to the end of the text.
  t.push_back(lost_fixed(row("delivery_sources", M::Async), "DELIVERY-WORKER: lecture des sources interrompue"));
  t.push_back(lost_fixed(row("delivery_choose_source", M::Async), "DELIVERY-WORKER: choix du dossier interrompu"));
  t.push_back(lost_fixed(row("delivery_prepare", M::Async, {{"input", K::Record, "DeliveryInput"}}),
                         "DELIVERY-WORKER: preparation interrompue"));
  t.push_back(lost_fixed(row("delivery_preview", M::Async, {{"id", K::Text}, {"phase", K::Text}}),
                         "DELIVERY-WORKER: apercu interrompu"));
  t.push_back(lost_fixed(row("delivery_verify", M::Async, {{"id", K::Text}, {"baseline", K::Bool}}),
                         "DELIVERY-WORKER: verification interrompue"));
  t.push_back(lost_fixed(row("delivery_accept", M::Async, {{"id", K::Text}, {"expectedSha256", K::Text}}),
                         "DELIVERY-WORKER: reception interrompue"));
  t.push_back(lost_fixed(row("delivery_export_patch", M::Async, {{"id", K::Text}, {"expectedSha256", K::Text}}),
                         "DELIVERY-WORKER: export interrompu"));
  t.push_back(lost_fixed(row("delivery_cancel", M::Async, {{"id", K::Text}}),
                         "DELIVERY-WORKER: annulation interrompue"));
  t.push_back(lost_fixed(row("delivery_prepare_mission", M::Async, {{"id", K::Text}, {"agents", K::Texts}}),
                         "DELIVERY-WORKER: preparation de l'equipe interrompue"));
  t.push_back(lost_fixed(row("delivery_cancel_mission", M::Async,
                             {{"id", K::Text}, {"requestId", K::Text}, {"requestSha256", K::Text}}),
                         "DELIVERY-WORKER: annulation de mission interrompue"));
  // Bus and sessions (not used by the page).
  t.push_back(infallible(row("bus_flows", M::Sync)));
  t.push_back(row("dispatch_task", M::Sync, {{"task", K::Text}, {"agents", K::Texts}}));
  t.push_back(infallible(row("sessions", M::Sync)));
  return t;
}

// Member order matters: rows is declared first, so it is filled before the initialiser of by_name
// reads it. The index points into the storage of rows, so rows must not grow or be reordered
// afterwards, and a copied Table would still point at the original's rows.
struct Table {
  std::vector<CommandRow> rows = build_table();
  std::unordered_map<std::string_view, const CommandRow*> by_name = [this] {
    std::unordered_map<std::string_view, const CommandRow*> m;
    // Room for 154 names when there are 77 rows, more than the loop inserts, so it runs without
    // rehashing.
    m.reserve(rows.size() * 2);
    // emplace keeps the first entry for a repeated name: a second row with that name would still
    // show in command_table() but could not be found by command_row(). The loop must bind by
    // reference, as a copy's address would dangle.
    for (const auto& r : rows) m.emplace(r.name, &r);
    return m;
  }();
};

// The local static is built by the first caller, and the language makes others wait if they arrive
// at the same time. It is constant and stays in place until the program exits, which is what lets
// the functions below hand out views and pointers into it.
const Table& table() {
  static const Table t;
  return t;
}

}  // namespace

// The span refers to the shared rows and copies nothing.
std::span<const CommandRow> command_table() { return table().rows; }

// The pointer stays valid after the name passed in is gone, so the dispatcher can keep it in tasks
// that run later. An empty name gives nullptr, as no row has one.
const CommandRow* command_row(std::string_view name) {
  const auto& m = table().by_name;
  auto it = m.find(name);
  return it == m.end() ? nullptr : it->second;
}

}  // namespace corvane
