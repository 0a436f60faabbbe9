#include "operator_radar/radar.hpp"

#include <algorithm>
#include <map>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "operator_execution/checks.hpp"
#include "operator_execution/store.hpp"
#include "operator_radar/readiness.hpp"
#include "platform/clock.hpp"
#include "platform/json.hpp"
#include "platform/record.hpp"
#include "platform/saturating.hpp"

namespace corvane {
namespace {

constexpr std::string_view kNoAgent = "—";

std::string_view shown_agent(const std::string& agent) { return agent.empty() ? kNoAgent : std::string_view(agent); }

constexpr RecordField kFilmRowFields[] = {
    CORVANE_RECORD_FIELDS_CAMEL(ExecutionTaskProgress, task_id, agent, status, phase, reason, attempts, turns,
                                gate_runs, started_at, updated_at, deadline_at, finished_at, elapsed_secs, idle_secs,
                                overdue)};
constexpr RecordTable<ExecutionTaskProgress> kFilmRow{{.fields = kFilmRowFields, .name = "ExecutionTaskProgress"}};

Json task_film_row(const ExecutionTaskProgress& t) {
  Json r = record_to_json(kFilmRow, t);
  r["agent"] = shown_agent(t.agent);
  return r;
}

constexpr RecordField kRadarRowFields[] = {
    CORVANE_RECORD_FIELDS_CAMEL(ExecutionTaskProgress, agent, task_id, status, phase, elapsed_secs, idle_secs,
                                overdue)};
constexpr RecordTable<ExecutionTaskProgress> kRadarRow{
    {.fields = kRadarRowFields, .name = "ExecutionTaskProgress", .partial = true}};

Json radar_film_row(const ExecutionTaskProgress& t, const OperatorExecution& e) {
  Json r = record_to_json(kRadarRow, t);
  r["agent"] = shown_agent(t.agent);
  r["executionId"] = e.execution_id;
  r["projectId"] = e.project_id;
  return r;
}

}  // namespace

std::uint32_t operator_radar_limit(std::optional<std::uint32_t> limit) {
  if (!limit) return kOperatorRadarDefaultLimit;
  return std::clamp<std::uint32_t>(*limit, 1, kOperatorRadarMaxLimit);
}

OperatorRadarView operator_radar_view(const OperatorExecution& e, std::uint64_t now,
                                      const ExecutionBuildProgress* progress, const ExecutionBuildSummary& summary,
                                      const OperatorBuildHandoffCheck& handoff) {
  OperatorRadarView v;
  v.terminal = operator_execution_is_terminal(e);
  v.paused = !v.terminal && (e.status == "paused" || e.stage.find("paused") != std::string::npos);
  const bool running = !v.terminal && !v.paused;
  v.supervised = operator_execution_waiting_supervised(e, now);
  const bool attached = operator_execution_supervisor_live(e, now);

  const std::uint32_t remaining =
      e.launch_attempts >= kOperatorLaunchAttemptsMax ? 0 : kOperatorLaunchAttemptsMax - e.launch_attempts;
  const std::uint64_t age_secs = saturating_sub_u64(now, e.updated_at);
  const std::uint64_t elapsed = e.started_at ? saturating_sub_u64(e.finished_at.value_or(now), *e.started_at) : 0;
  std::optional<std::uint64_t> heartbeat_age;
  if (e.supervisor_heartbeat_at) heartbeat_age = saturating_sub_u64(now, *e.supervisor_heartbeat_at);
  const std::string_view heartbeat_state = v.terminal        ? "stopped"
                                           : attached        ? "fresh"
                                           : !heartbeat_age  ? "missing"
                                                             : "stale";

  std::string hint;
  if (handoff.present && !handoff.intact) {
    hint = "BLOQUE · intégrité du handoff à vérifier";
  } else if (v.terminal) {
    hint = e.status + " · " + e.stage;
  } else if (v.supervised) {
    hint = fmt::format("AUTO · {} · {} reprise(s) restante(s)", radar_dialog_label(e.reason.value_or("")), remaining);
  } else if (v.paused) {
    hint = "PAUSE · " + e.reason.value_or(e.stage);
  } else {
    hint = fmt::format("LIVE · {} · {}s", e.stage, age_secs);
  }

  const bool has_rows = progress && !progress->task_progress.empty();
  Json agent_film = Json::array();
  v.film = Json::array();
  if (has_rows) {
    for (const auto& t : progress->task_progress) {
      agent_film.push_back(task_film_row(t));
      if (!v.terminal) v.film.push_back(radar_film_row(t, e));
    }
  } else {
    const std::string_view status = v.terminal ? "done" : v.paused ? "paused" : "assigned";
    for (const auto& agent : e.selected_agents) {
      Json r = Json::object();
      r["taskId"] = nullptr;
      r["agent"] = agent;
      r["status"] = status;
      r["reason"] = "";
      r["attempts"] = 0;
      r["turns"] = 0;
      r["gateRuns"] = 0;
      agent_film.push_back(std::move(r));
    }
  }

  Json task_progress = Json::array();
  if (progress) {
    for (const auto& t : progress->task_progress) task_progress.push_back(execution_task_progress_to_json(t));
  }
  const bool deadline_shown =
      progress && (progress->deadline_state == "overdue" || progress->deadline_state == "active");

  Json o = Json::object();
  o["executionId"] = e.execution_id;
  o["requestId"] = e.request_id;
  o["projectId"] = e.project_id;
  o["intent"] = e.intent;
  o["agents"] = fmt::format("{}", fmt::join(e.selected_agents, "+"));
  o["status"] = e.status;
  o["stage"] = e.stage;
  o["reason"] = json_optional(e.reason);
  o["terminal"] = v.terminal;
  o["paused"] = v.paused;
  o["running"] = running;
  o["supervisionActive"] = v.supervised;
  o["supervisorAttached"] = attached;
  o["buildHandoffPresent"] = handoff.present;
  o["buildHandoffIntegrityVerified"] = handoff.intact;
  o["retryable"] = operator_execution_reason_retry_class(e);
  o["launchAttempts"] = e.launch_attempts;
  o["remainingLaunchAttempts"] = remaining;
  o["ageSecs"] = age_secs;
  o["startedAt"] = json_optional(e.started_at);
  o["finishedAt"] = json_optional(e.finished_at);
  o["elapsedSecs"] = elapsed;
  o["heartbeatAt"] = json_optional(e.supervisor_heartbeat_at);
  o["heartbeatAgeSecs"] = json_optional(heartbeat_age);
  o["heartbeatState"] = heartbeat_state;
  o["hint"] = hint;
  o["buildRunId"] = json_optional(e.build_run_id);
  o["planPresent"] = summary.plan_present;
  o["planCompleted"] = summary.plan_completed;
  o["completedTasks"] = summary.completed_tasks;
  o["totalTasks"] = summary.total_tasks;
  o["turnsTotal"] = summary.turns_total;
  o["gateRuns"] = summary.gate_runs;
  o["retries"] = summary.retries;
  o["failovers"] = summary.failovers;
  o["actualAgents"] = summary.actual_agents;
  o["failedTask"] = json_optional(summary.failed_task);
  o["progressPercent"] = progress ? progress->progress_percent : 0;
  o["planElapsedSecs"] = progress ? progress->plan_elapsed_secs : 0;
  o["lastActivityAgeSecs"] = progress ? progress->last_activity_age_secs : 0;
  o["deadlineState"] = progress ? progress->deadline_state : std::string();
  o["deadlineRemainingSecs"] =
      deadline_shown ? Json(progress->deadline_remaining_secs.value_or(0)) : Json(nullptr);
  o["activeTask"] =
      progress && progress->active_task ? execution_task_progress_to_json(*progress->active_task) : Json(nullptr);
  o["planStartedAt"] = progress ? json_optional(progress->plan_started_at) : Json(nullptr);
  o["planUpdatedAt"] = progress ? json_optional(progress->plan_updated_at) : Json(nullptr);
  o["taskProgress"] = std::move(task_progress);
  o["agentFilm"] = std::move(agent_film);
  v.execution = std::move(o);
  return v;
}

Json operator_execution_radar(const std::filesystem::path& home, std::optional<std::uint32_t> limit,
                              const OperatorRadarPlanLoader& load_plan, std::optional<std::uint64_t> now_at) {
  const auto executions = operator_execution_list(home, operator_radar_limit(limit));

  // One load per build run; a failed load stores nothing so a later
  // execution of the same run tries again.
  std::map<std::string, PlanState, std::less<>> plans;
  for (const auto& e : executions) {
    if (!e.build_run_id || plans.contains(*e.build_run_id)) continue;
    auto state = load_plan ? load_plan(*e.build_run_id) : operator_execution_plan_state(home, *e.build_run_id);
    if (state) plans.emplace(*e.build_run_id, std::move(*state));
  }

  const std::uint64_t now = now_at.value_or(unix_now_secs());
  std::uint32_t running = 0, paused = 0, supervised = 0, terminal = 0;
  Json listed = Json::array();
  Json film = Json::array();
  for (const auto& e : executions) {
    std::optional<ExecutionBuildProgress> progress;
    ExecutionBuildSummary summary;
    if (e.build_run_id) {
      if (auto it = plans.find(*e.build_run_id); it != plans.end()) {
        progress = operator_execution_task_rows(it->second, now);
        summary = operator_execution_build_summary_of(it->second);
      }
    }
    auto view = operator_radar_view(e, now, progress ? &*progress : nullptr, summary,
                                    operator_build_handoff_intact(home, e));
    if (view.terminal) {
      ++terminal;
    } else if (view.paused) {
      ++paused;
      if (view.supervised) ++supervised;
    } else {
      ++running;
    }
    listed.push_back(std::move(view.execution));
    for (auto& row : view.film) film.push_back(std::move(row));
  }

  std::string headline;
  if (running > 0) {
    headline = fmt::format("{} mission(s) Operator en cours", running);
  } else if (supervised > 0) {
    headline = fmt::format("{} mission(s) surveillée(s) · reprise automatique", supervised);
  } else if (paused > 0) {
    headline = fmt::format("{} mission(s) en pause — resume possible", paused);
  } else if (terminal > 0) {
    headline = "Radar calme · dernières missions terminales";
  } else {
    headline = "Aucune exécution Operator récente";
  }

  Json summary = Json::object();
  summary["running"] = running;
  summary["paused"] = paused;
  summary["supervised"] = supervised;
  summary["terminal"] = terminal;
  summary["count"] = listed.size();
  summary["filmAgents"] = film.size();

  Json doc = Json::object();
  doc["schema"] = kOperatorRadarSchema;
  doc["headline"] = headline;
  doc["summary"] = std::move(summary);
  doc["executions"] = std::move(listed);
  doc["film"] = std::move(film);
  doc["rawTaskIncluded"] = false;
  doc["tmuxTargetIncluded"] = false;
  doc["personalPathIncluded"] = false;
  return json_sorted_keys(doc);
}

}  // namespace corvane
