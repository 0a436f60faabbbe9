/*
 * Runs a work plan task by task in dependency-safe order as given by the ordering call, trying the
 * routed agents of a task in turn until one ends with green gates. The plan state is saved before
 * an agent starts, at its pilot events and after its result, so that a resumed run can pick up
 * from the file. A resume first proves green tasks again and stops the writer of an interrupted
 * attempt. Once tasks are under way, most ends pass through `orch_stop_plan`, which settles the
 * state, emits the final event and writes the usage observation; a refused setup or certain failed
 * saves return an unfinished outcome instead.
 */
#include "orchestrator/run.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <set>

#include <fmt/format.h>

#include "autonomy/operations.hpp"
#include "diagnostics/journal.hpp"
#include "execution_profile/profile.hpp"
#include "official_cli/limits/plan_limits.hpp"
#include "agent_catalog/catalog.hpp"
#include "pilot/capture/capture.hpp"
#include "pilot/gate/gate.hpp"
#include "pilot/gates/gates.hpp"
#include "pilot/panes/screen.hpp"
#include "pilot/receipts/receipts.hpp"
#include "pilot/tmux/tmux.hpp"
#include "platform/clock.hpp"
#include "platform/saturating.hpp"
#include "platform/text.hpp"
#include "usage_ledger/ledger.hpp"
#include "workplan/route.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kMax32 = std::numeric_limits<std::uint32_t>::max();
constexpr std::string_view kStopRequested = "arrêt demandé";
// `orch_stop_plan` looks for "durée totale" in this text to choose the timeout phase, so a new
// wording must keep these words or change that test too.
constexpr std::string_view kTotalTimeUp = "durée totale du plan dépassée";
constexpr std::string_view kWriterNotStopped = "reprise bloquée : arrêt du précédent écrivain non confirmé : ";
constexpr std::string_view kGreenProofKept = "preuve verte revalidée sur le projet courant";

// The sum is made in 64 bits and capped, so two 32-bit counts cannot wrap to a small number: the
// maximum plus 1 stays the maximum.
std::uint32_t add32(std::uint32_t a, std::uint64_t b) {
  const std::uint64_t sum = static_cast<std::uint64_t>(a) + b;
  return sum > kMax32 ? kMax32 : static_cast<std::uint32_t>(sum);
}

void emit(const OrchestratorEventSink& sink, OrchestratorEvent::Kind kind) {
  if (!sink) return;
  try {
    sink(OrchestratorEvent{std::move(kind)});
  } catch (...) {
    // the run relies on nothing the callback does
  }
}

bool under_pressure(QuotaState quota) {
  return quota == QuotaState::Low || quota == QuotaState::Critical || quota == QuotaState::Exhausted;
}

// The project id of the config comes first; the name stored in the state is used when there is
// none.
std::string project_of(const PlanRunConfig& config, const PlanState& state) {
  return config.project_id ? *config.project_id : state.project;
}

// One info event of the run in the journal; a failed append changes nothing.
void journal(const PlanRunConfig& config, std::string_view project, std::string_view component,
             std::string_view code, std::string_view message, std::string_view task_id, std::string_view agent,
             std::string_view phase) {
  auto event = diag_event_new(component, "info", code, message);
  event = diag_event_with_run_id(std::move(event), config.run_id);
  event = diag_event_with_project_id(std::move(event), project);
  event = diag_event_with_task_id(std::move(event), task_id);
  event = diag_event_with_agent(std::move(event), agent);
  event = diag_event_with_state(std::move(event), phase);
  (void)diag_append_event(config.home, std::move(event));
}

// The agent's vendor as the state's `vendor` column holds it.
std::string vendor_of(const PlanRunConfig& config, const TaskDispatch* route, std::string_view agent) {
  // The route may be null, as when the quota guard holds a task before any dispatch is built. The
  // key of the observed profile then stands in for the vendor.
  if (route) {
    if (auto vendor = orch_agent_vendor(*route)) return *vendor;
  }
  return orch_observed_profile_key(config, agent);
}

// A vendor column written for a worker launch: "{vendor}:{program}:...".
bool worker_vendor(std::string_view vendor) {
  // Both the count of five fields and a known pair of vendor and program are required, so
  // "openai:grok:..." does not count as a worker.
  const auto f = orch_vendor_fields(vendor);
  if (f.size() != 5) return false;
  return (f[0] == "anthropic" && f[1] == "claude") || (f[0] == "openai" && f[1] == "codex") ||
         (f[0] == "xai" && f[1] == "grok");
}

bool session_exists(const std::string& name) {
  // The "=" asks tmux for an exact name. Without it a target also matches as a prefix, so a
  // question about a session ending in "a1" could be answered by one ending in "a10".
  const std::string exact = "=" + name;
  auto out = pilot_run_tmux({"has-session", "-t", exact}, "tmux has-session");
  return out && out->exit_code == 0;
}

// The run's working state and its fixed inputs.
struct Run {
  // A copy of the caller's config, because pane probing replaces its profiles. The sink below is a
  // reference and must outlive the run.
  PlanRunConfig config;
  const OrchestratorEventSink& sink;
  fs::path state_file;
  fs::path stop_path;
  PlanState state;
  // Set once the setup has succeeded, so the preparation does not count against the total time.
  // The steady clock keeps wall clock changes out of it.
  Clock::time_point start;

  // For ends where the state is not ready or could not be saved. It neither saves, emits an event
  // nor writes to the ledger, unlike `stop`.
  PlanRunOutcome unfinished(std::string reason) const {
    PlanRunOutcome outcome;
    outcome.run_id = config.run_id;
    outcome.state_file = state_file;
    outcome.reason = std::move(reason);
    outcome.total_tasks = config.plan.tasks.size();
    return outcome;
  }

  PlanRunOutcome stop(const std::string& task_id, std::string reason, PlanStopCause cause = PlanStopCause::Failure) {
    return orch_stop_plan(config, state, state_file, false, task_id, std::move(reason), cause, sink);
  }

  Result<void> save() {
    auto saved = plan_state_save(config.home, state);
    if (!saved) return std::unexpected(saved.error());
    return {};
  }

  void touch() { state.updated_at = unix_now_secs(); }

  // Zero once the time is up; the route then refuses with the time text.
  std::chrono::nanoseconds left() const { return remaining().value_or(std::chrono::nanoseconds{0}); }

  // Empty as soon as the limit is reached, so a value is above zero: with a limit of 10 s, 4 s
  // elapsed leave 6 s and 10 s elapsed leave nothing.
  std::optional<std::chrono::nanoseconds> remaining() const {
    const auto elapsed = Clock::now() - start;
    if (elapsed >= config.total_timeout) return std::nullopt;
    return config.total_timeout - std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed);
  }
};

// The stop and time checks made at a task start and before every attempt.
std::optional<std::pair<std::string, PlanStopCause>> held(const Run& run) {
  // The stop request is tested before the time, so a run that has both is reported as cancelled
  // and not as timed out.
  if (pilot_cancel_requested(run.stop_path)) return std::pair{std::string(kStopRequested), PlanStopCause::Cancelled};
  if (!run.remaining()) return std::pair{std::string(kTotalTimeUp), PlanStopCause::Failure};
  return std::nullopt;
}

// The previous writer of an interrupted task stopped before it is driven
// again; the error text when that cannot be confirmed.
Result<void> stop_previous_writer(const Run& run, const WorkPlanTask& task, const PlanTaskStatus& status) {
  // A worker session of the last attempt was the writer: it is closed, and
  // gone once tmux no longer knows it.
  const std::string session = orch_worker_session_name(
      orch_attempt_run_id(run.config.run_id, task.id, std::max<std::uint32_t>(status.attempts, 1)));
  // Either sign is enough: an open session, or a vendor column that says the attempt ran as a
  // worker. In the second case the session may already be gone, and the check after the kill then
  // passes at once. The pane path below must not be taken for a worker, which did not write from a
  // declared pane.
  if (session_exists(session) || worker_vendor(status.vendor)) {
    tmux_kill_session(session);
    if (session_exists(session)) return std::unexpected(fmt::format("session worker {} toujours ouverte", session));
    return {};
  }

  // The pane is looked up for the agent recorded in the state, which after a failover may differ
  // from the one the task declares.
  const std::optional<std::string> target = orch_declared_pane(run.config, task, status.agent);
  if (!target) return std::unexpected("cible du précédent écrivain introuvable");

  auto terminal = tmux_pane_is_dead(*target);
  if (!terminal) return std::unexpected(terminal.error());
  // C-c only reaches the recorded agent's own client, never a shell or
  // another program that took over the pane.
  auto probe = pilot_probe_pane(*target, status.agent);
  if (!probe) return std::unexpected(probe.error());
  // An unknown screen is refused rather than interrupted, and the caller then stops the run before
  // a new agent starts.
  if (probe->state == pane_state::kUnknown) {
    return std::unexpected(fmt::format("le panneau cible n'affiche pas le client de {}", status.agent));
  }
  return tmux_interrupt_ctrl_c_default(*terminal, status.agent);
}

// The note about a missing independent reviewer comes before the exhausted quota, so it is the
// text shown when both apply.
std::string no_candidate_text(const RoutePlan& plan) {
  if (plan.note) {
    return fmt::format("review_independence_unavailable: aucun relecteur distinct du producteur ({})", *plan.note);
  }
  if (plan.all_exhausted) return "quota_exhausted";
  return "aucun agent autorisé n'est disponible pour cette tâche";
}

std::string joined(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += separator;
    out += item;
  }
  return out;
}

}  // namespace

// Called for the pilot events of an attempt. The task is updated in memory first, then the state
// is saved, then the event goes to the sink, so an observer is told after the save was tried. The
// event is moved away last, once its contents have been read.
void orch_on_gate_event(PlanGateRecorder& r, PilotLoopEvent event) {
  const std::uint64_t now = unix_now_secs();
  PlanTaskStatus& task = r.state.tasks[r.task_index];
  task.updated_at = now;
  r.state.updated_at = now;

  // Turn numbers restart with an attempt, so they are added to the turns the task had before it.
  // With a base of 2, turn 1 gives 3; a later event of turn 0 gives 2 and leaves the 3 in place.
  auto raise_turns = [&](std::uint32_t turn) { task.turns = std::max(task.turns, add32(r.base_turns, turn)); };
  struct Texts {
    std::string_view phase, reason;
  } texts{};
  // `texts` holds only views, so the name of the stop reason needs an owner that lives until the
  // copies after the visit.
  std::string stopped_reason;
  std::visit(
      [&]<typename E>(const E& e) {
        using T = std::decay_t<E>;
        if constexpr (std::is_same_v<T, PilotEvent::Started>) {
          texts = {"preflight", "pilot_started"};
        } else if constexpr (std::is_same_v<T, PilotEvent::Gate>) {
          // Gate events are counted here because the event carries a turn but no running count. A
          // base of 3 and the second gate of the attempt give 5 runs.
          r.gate_counter = add32(r.gate_counter, 1);
          raise_turns(e.turn);
          task.gate_runs = std::max(task.gate_runs, add32(r.base_gate_runs, r.gate_counter));
          texts = e.run.passed ? Texts{"gate_green", "gate_checkpoint_green"} : Texts{"gate_red", "gate_checkpoint_red"};
        } else if constexpr (std::is_same_v<T, PilotEvent::PromptSent>) {
          raise_turns(e.turn);
          // This replaces the deadline of the whole attempt by that of the turn: a prompt at
          // second 1000 with a limit of 30 gives 1030. The addition saturates, so a huge limit
          // cannot wrap into the past.
          task.deadline_at = saturating_add_u64(now, r.turn_limit_secs);
          texts = {"agent_working", "prompt_sent"};
        } else if constexpr (std::is_same_v<T, PilotEvent::AgentSettled>) {
          raise_turns(e.turn);
          texts = {"agent_settled", "agent_settled"};
        } else if constexpr (std::is_same_v<T, PilotEvent::AgentTimeout>) {
          raise_turns(e.turn);
          texts = {"agent_timeout", "agent_timeout"};
        } else if constexpr (std::is_same_v<T, PilotEvent::InterruptRequested>) {
          raise_turns(e.turn);
          texts = {"interrupting", "agent_interrupt_requested"};
        } else if constexpr (std::is_same_v<T, PilotEvent::AgentQuiesced>) {
          raise_turns(e.turn);
          texts = {"quiesced", "agent_quiesced"};
        } else {
          stopped_reason = std::string(e.reason.name());
          texts = {"pilot_stopped", stopped_reason};
        }
      },
      event.kind);
  task.phase = std::string(texts.phase);
  task.reason = std::string(texts.reason);

  // The first error is kept and ends the saving for this attempt. `orch_run_plan` reads it after
  // the pilot returns and then refuses the result, even with green gates.
  if (!r.checkpoint_error) {
    if (auto saved = plan_state_save(r.config.home, r.state); !saved) r.checkpoint_error = saved.error();
  }
  emit(r.sink, OrchestratorEvent::Pilot{r.task_id, std::move(event)});
}

// Settles a run in a fixed order: the failed task is marked, the state is saved, the outcome is
// built, the final event is emitted and the ledger entry is appended. The save comes before the
// outcome because its failure changes both success and reason.
PlanRunOutcome orch_stop_plan(const PlanRunConfig& config, PlanState& state, const fs::path& state_file, bool success,
                              std::optional<std::string> failed_task, std::optional<std::string> reason,
                              PlanStopCause cause, const OrchestratorEventSink& sink) {
  const std::uint64_t now = unix_now_secs();
  if (failed_task) {
    auto it = std::find_if(state.tasks.begin(), state.tasks.end(),
                           [&](const PlanTaskStatus& t) { return t.task_id == *failed_task; });
    // A task that already succeeded keeps its result even when the stop names it, and an unknown
    // id marks nothing.
    if (it != state.tasks.end() && it->status != PlanTaskState::Succeeded) {
      it->status = PlanTaskState::Failed;
      // The phase is chosen from the raw text, since the stored token loses accents and spaces:
      // "durée totale du plan dépassée" becomes "duretotaleduplandpasse", where "durée totale" can
      // no longer be found.
      std::string tested = it->reason;
      // A reason recorded earlier is kept over the stop text, so callers that need another one
      // must set it on the task before the stop.
      if (it->reason.empty()) {
        tested = reason.value_or("plan_failed");
        it->reason = reason ? sanitize_state_token(*reason) : std::string("plan_failed");
      }
      // The cause decides before any wording: a text that merely mentions a stop is no
      // cancellation, and a cancelled task stays so even if its reason contains "timeout".
      if (cause == PlanStopCause::Cancelled) {
        it->phase = "cancelled";
      } else if (tested.find("timeout") != std::string::npos || tested.find("durée totale") != std::string::npos) {
        it->phase = "timeout";
      } else {
        it->phase = "failed";
      }
      it->updated_at = now;
      it->deadline_at.reset();
      it->finished_at = now;
    }
  }

  state.completed = success;
  state.updated_at = now;
  // A final state that is not on disk turns a successful run into a failed one, because a resume
  // could not rely on it.
  if (auto saved = plan_state_save(config.home, state); !saved) {
    success = false;
    reason = "état final non persisté : " + saved.error();
  }

  PlanRunOutcome outcome;
  outcome.run_id = config.run_id;
  outcome.state_file = state_file;
  outcome.failed_task = std::move(failed_task);
  outcome.reason = reason;
  outcome.total_tasks = state.tasks.size();
  outcome.completed_tasks = static_cast<std::uint64_t>(std::count_if(
      state.tasks.begin(), state.tasks.end(), [](const PlanTaskStatus& t) { return t.status == PlanTaskState::Succeeded; }));
  outcome.success = success;
  std::string finished_reason;
  if (!success) {
    // The failed task's own reason is what the settled outcome goes by.
    const auto& failed = outcome.failed_task;
    auto it = failed ? std::find_if(state.tasks.begin(), state.tasks.end(),
                                    [&](const PlanTaskStatus& t) { return t.task_id == *failed; })
                     : state.tasks.end();
    // The event may thus carry another text than the outcome. After the total time is up, the
    // outcome holds the full sentence and the event the token stored on the task.
    finished_reason = it != state.tasks.end() && !it->reason.empty() ? it->reason : reason.value_or("");
  }
  emit(sink, OrchestratorEvent::PlanFinished{config.run_id, outcome.completed_tasks, outcome.total_tasks, success,
                                             std::move(finished_reason)});

  // Built from all tasks of the state, so a resumed run also reports the counts of earlier
  // attempts it holds. The result of the append is ignored: a ledger failure does not change the
  // outcome.
  UsageObservationInput in;
  in.project_id = state.project;
  in.run_id = config.run_id;
  in.intent = "workplan";
  in.surface = "workplan";
  in.token_kind = "unknown";
  in.monthly_cost_status = "unknown";  // a plan run reads no subscription
  if (config.plan.tasks.empty()) {
    in.task_class = "unknown";
  } else {
    // A first task without a class is recorded as "hard"; "unknown" is kept for a plan without
    // tasks.
    in.task_class = config.plan.tasks.front().task_class.empty() ? "hard" : config.plan.tasks.front().task_class;
  }
  std::set<std::string> agents;
  for (const auto& task : state.tasks) {
    // A task that no attempt has reached may have no agent in the state, so the declared one is
    // used for it.
    std::string agent = task.agent;
    if (agent.empty()) {
      for (const auto& declared : config.plan.tasks) {
        if (declared.id == task.task_id) {
          agent = declared.agent;
          break;
        }
      }
    }
    // The set drops duplicates and sorts the names, so the ledger entry does not depend on the
    // order of the tasks.
    agents.insert(agent.empty() ? std::string("unknown") : agent);
    in.turns_total = add32(in.turns_total, task.turns);
    in.gate_runs = add32(in.gate_runs, task.gate_runs);
    // The first attempt is no retry: 3 attempts count as 2. The test for zero keeps the unsigned
    // subtraction from wrapping for a task that was not started.
    in.retries = add32(in.retries, task.attempts > 0 ? task.attempts - 1 : 0);
    // The list grows by one per attempt, also when the same agent comes back, so codex, grok, grok
    // counts as 2.
    in.failovers = add32(in.failovers, task.agents_tried.empty() ? 0 : task.agents_tried.size() - 1);
  }
  // The ledger needs one agent: a plan without task names none.
  if (agents.empty()) agents.insert("unknown");
  in.agents.assign(agents.begin(), agents.end());
  in.started_at = state.started_at;
  in.finished_at = now;
  in.terminal_status = success ? "succeeded" : cause == PlanStopCause::Cancelled ? "cancelled" : "failed";
  in.human_interventions = config.resume ? 0 : 1;
  in.gate_success = success;
  (void)usage_append_run_observation(config.home, in);
  return outcome;
}

// Replaces the configured profiles by those seen in the panes. Empty targets and targets starting
// with "pane-" are not probed, and an agent whose probe fails keeps the profile it had.
void orch_observe_pane_profiles(PlanRunConfig& config) {
  auto profiles = config.profiles;
  for (const auto& [agent, target] : config.targets) {
    if (target.empty() || target.starts_with("pane-")) continue;
    if (auto probe = pilot_probe_pane(target, agent)) profiles[agent] = probe->execution_profile;
  }
  config.profiles = std::move(profiles);
}

// Returns a transition only when the user has to confirm it; an empty result lets the task go on
// to routing. An agent without a known profile is not held, since no pressure can be shown for it.
std::optional<ProfileTransition> orch_quota_guard(const PlanRunConfig& config, const WorkPlanTask& task) {
  const auto own = config.profiles.find(task.agent);
  if (own == config.profiles.end() || !under_pressure(own->second.quota_state)) return std::nullopt;
  // Under budget routing one fallback with a known, not exhausted quota is enough to go on, even
  // if that quota is Low. A fallback without a profile does not count here.
  if (task.routing == "budget" && !task.fallback_agents.empty()) {
    for (const auto& fallback : task.fallback_agents) {
      auto it = config.profiles.find(fallback);
      if (it != config.profiles.end() && it->second.quota_state != QuotaState::Exhausted) return std::nullopt;
    }
  }
  std::set<std::string> allowed{task.agent};
  allowed.insert(task.fallback_agents.begin(), task.fallback_agents.end());
  std::vector<ExecutionProfile> candidates;
  // All known profiles are offered, and the allowed set passed along names the task's own agent
  // and its fallbacks.
  for (const auto& [agent, profile] : config.profiles) candidates.push_back(profile);
  for (const auto& agent : allowed) {
    // A local agent may have no observed profile, so one is made from its catalog model to give
    // the planner that choice as well.
    auto entry = agent_catalog_find(agent);
    if (entry && entry->kind != AgentKind::Cloud && entry->model) {
      candidates.push_back(execution_profile_for_local_model(agent, *entry->model));
    }
  }
  ProfileTransition transition =
      plan_profile_transition(own->second, candidates, config.policy, allowed, task.task_class, task.role);
  if (!transition.requires_confirmation) return std::nullopt;
  return transition;
}

// On a resume, notes the tasks that were held for the user's attention and whose own agent is no
// longer under pressure. The state is not changed, and the journal entry is written whatever the
// consumption of the permission returns.
void orch_observe_healed_profiles(const PlanRunConfig& config, const PlanState& state) {
  if (state.tasks.empty()) return;
  const std::string project = project_of(config, state);
  for (const auto& task : config.plan.tasks) {
    auto profile = config.profiles.find(task.agent);
    if (profile == config.profiles.end() || under_pressure(profile->second.quota_state)) continue;
    auto entry = std::find_if(state.tasks.begin(), state.tasks.end(),
                              [&](const PlanTaskStatus& t) { return t.task_id == task.id; });
    if (entry == state.tasks.end() || entry->reason != "client_attention_required") continue;
    (void)autonomy_consume_transition(config.home, project, config.run_id, state.execution_policy_sha256,
                                      unix_now_secs(), AutonomyPermissionKind::auto_mode_switch, task.agent);
    journal(config, project, "continuity", "mode_switch_observed",
            fmt::format("profil observe sain pour {} apres attention humaine · {}", task.agent,
                        orch_observed_profile_key(config, task.agent)),
            task.id, task.agent, "building");
  }
}

// Returns an outcome for each refusal instead of throwing on it. The setup must be complete before
// `PlanStarted` is emitted, so a setup failure gives the caller an outcome but no events.
PlanRunOutcome orch_run_plan(const PlanRunConfig& config, const OrchestratorEventSink& sink) {
  Run run{config, sink, {}, {}, {}, {}};
  auto state_path = plan_state_path(config.home, config.run_id);
  run.state_file = state_path ? *state_path : config.home / "plans" / "invalid.state";
  if (auto limits = validate_plan_run_limits(config); !limits) return run.unfinished(limits.error());

  // Probing comes first because the quota guard, the routing and the check for healed profiles all
  // work from the profiles it fills in.
  if (run.config.probe_panes) orch_observe_pane_profiles(run.config);
  auto prepared = plan_state_prepare(run.config, workplan_digest(run.config.plan));
  if (!prepared) return run.unfinished(prepared.error());
  run.state = std::move(*prepared);
  // This must run before the tasks, as it looks for the stored "client_attention_required", which
  // a new attempt would overwrite.
  if (run.config.resume) orch_observe_healed_profiles(run.config, run.state);

  auto order = workplan_order_tasks(run.config.plan);
  if (!order) return run.unfinished(order.error());
  auto stop_path = plan_stop_path(run.config.home, run.config.run_id);
  if (!stop_path) return run.unfinished(stop_path.error());
  run.stop_path = *stop_path;

  run.start = Clock::now();
  emit(sink, OrchestratorEvent::PlanStarted{run.config.run_id, order->size(), run.config.resume});

  const PlanRunConfig& cfg = run.config;
  for (const std::string& id : *order) {
    // Plan and state are both searched by id, since the execution order need not be the order in
    // which either holds its tasks.
    auto plan_task = std::find_if(cfg.plan.tasks.begin(), cfg.plan.tasks.end(),
                                  [&](const WorkPlanTask& t) { return t.id == id; });
    auto state_it = std::find_if(run.state.tasks.begin(), run.state.tasks.end(),
                                 [&](const PlanTaskStatus& t) { return t.task_id == id; });
    if (plan_task == cfg.plan.tasks.end() || state_it == run.state.tasks.end()) {
      return run.stop(id, "tâche absente de l'état du plan");
    }
    const WorkPlanTask& task = *plan_task;
    // The index is what the recorder takes to find the task in the state, so `status()` and the
    // recorder work on the same entry.
    const std::size_t index = static_cast<std::size_t>(state_it - run.state.tasks.begin());
    auto status = [&]() -> PlanTaskStatus& { return run.state.tasks[index]; };

    if (auto stop = held(run)) return run.stop(id, stop->first, stop->second);

    // A task already green proves it again on the current project.
    if (status().status == PlanTaskState::Succeeded) {
      // The agent that produced the green result is used for the proof, which after a failover is
      // not the declared one.
      const std::string agent = status().agent.empty() ? task.agent : status().agent;
      auto route = orch_build_task_dispatch(cfg, task, agent, std::max<std::uint32_t>(status().attempts, 1),
                                            run.stop_path, run.left());
      if (!route) return run.stop(id, route.error());
      auto gates = pilot_validate_gates(route->request.project, route->gates);
      if (!gates) return run.stop(id, "revalidation de reprise impossible : " + gates.error());
      // The shorter limit wins: with 120 s left and a gate timeout of 300 s, the gates get 120 s.
      const auto budget = std::min(run.left(), cfg.gate_timeout);
      auto ran = pilot_run_gates(*gates, budget, run.stop_path);
      // The skipped task keeps its attempts, turns and reason, as no agent was started for it.
      if (ran && ran->passed) {
        emit(sink, OrchestratorEvent::TaskSkipped{id, std::string(kGreenProofKept)});
        continue;
      }
      // The lost proof does not end the run. The task becomes Failed with a reason that calls for
      // no stop of a previous writer, and goes on to the normal routing below.
      status().status = PlanTaskState::Failed;
      if (ran) {
        status().reason = "resume_gate_red";
      } else {
        status().reason = "resume_gate_error";
        if (auto saved = run.save(); !saved) {
          return run.unfinished(fmt::format("revalidation de reprise impossible : {} ; état non persisté : {}",
                                            ran.error(), saved.error()));
        }
      }
      run.touch();
      if (auto saved = run.save(); !saved) {
        if (!ran) {
          return run.unfinished(fmt::format("revalidation de reprise impossible : {} ; état non persisté : {}",
                                            ran.error(), saved.error()));
        }
        return run.unfinished("état de revalidation non persisté : " + saved.error());
      }
    }

    // The writer of an interrupted attempt is stopped before anyone else
    // writes into the project.
    if (cfg.resume && status().status == PlanTaskState::Failed && !status().writer_quiesced &&
        (status().reason == "agent_timeout" || status().reason == "agent_error" || status().reason == "interrupted")) {
      // Only the reasons for a timeout, an agent error or an interruption lead here, and only
      // without a recorded quiescence. If the stop cannot be confirmed the run ends, as two agents
      // could otherwise write into the same project.
      if (auto stopped = stop_previous_writer(run, task, status()); !stopped) {
        return run.stop(id, std::string(kWriterNotStopped) + stopped.error());
      }
      // Saved before the next attempt, so that another resume does not stop this writer a second
      // time.
      status().writer_quiesced = true;
      status().reason = "interrupted_quiesced";
      run.touch();
      if (auto saved = run.save(); !saved) {
        return run.unfinished("quiescence de reprise non persistée : " + saved.error());
      }
      journal(cfg, cfg.project_id.value_or(""), "plan", "plan_previous_writer_quiesced",
              "ancien écrivain arrêté avant reprise ; cible non journalisée", id, status().agent, "building");
    }

    // The guard comes before the routing, so a held task uses up no attempt. Its stored reason is
    // what `orch_observe_healed_profiles` searches for on a later resume, and the stop below keeps
    // it because it is not empty.
    if (auto transition = orch_quota_guard(cfg, task)) {
      status().status = PlanTaskState::Failed;
      status().agent = task.agent;
      status().vendor = vendor_of(cfg, nullptr, task.agent);
      status().reason = "client_attention_required";
      run.touch();
      emit(sink, OrchestratorEvent::TaskFinished{
                     id, fmt::format("client_attention_required:{}", profile_transition_action_name(transition->action)),
                     0, 0, false});
      return run.stop(id, "client_attention_required");
    }

    const RoutePlan candidates = orch_route_task(cfg, task, run.state);
    if (candidates.candidates.empty()) return run.stop(id, no_candidate_text(candidates));

    for (std::size_t n = 0; n < candidates.candidates.size(); ++n) {
      const std::string& candidate = candidates.candidates[n];
      // Checked again per candidate, since the attempt before may have used up the time or a stop
      // may have been requested meanwhile.
      if (auto stop = held(run)) return run.stop(id, stop->first, stop->second);
      const std::uint32_t attempt = add32(status().attempts, 1);
      auto route = orch_build_task_dispatch(cfg, task, candidate, attempt, run.stop_path, run.left());
      if (!route) return run.stop(id, route.error());

      const std::uint64_t now = unix_now_secs();
      const auto total_secs =
          static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(route->request.total_timeout).count());
      // The running state is written in full before the agent starts. After a crash the stored
      // agent, vendor and attempt number are what `stop_previous_writer` needs to find the session
      // or pane.
      status().status = PlanTaskState::Running;
      status().agent = route->agent;
      status().vendor = vendor_of(cfg, &*route, route->agent);
      status().agents_tried.push_back(route->agent);
      status().attempts = attempt;
      status().writer_quiesced = false;
      // The start time stays that of the first attempt, while the end time is cleared because the
      // task is open again.
      if (!status().started_at) status().started_at = now;
      status().updated_at = now;
      status().deadline_at = saturating_add_u64(now, total_secs);
      status().finished_at.reset();
      status().phase = "starting";
      run.state.updated_at = now;
      // A failed save ends the run here, before anything has been launched.
      if (auto saved = run.save(); !saved) return run.unfinished(saved.error());

      if (task.routing == "budget" || route->agent != task.agent || n > 0) {
        emit(sink, OrchestratorEvent::TaskRouted{id, task.agent, route->agent,
                                                 orch_route_explanation(cfg, task, route->agent)});
        // Consent is asked only for a later candidate that differs from the declared agent. A
        // first candidate chosen by the routing is reported above but needs no permission here.
        if (n > 0 && route->agent != task.agent) {
          // An agent of another kind than Cloud needs the permission for a local fallback; a Cloud
          // agent, or one the catalog does not know, needs the one for a failover.
          const auto entry = agent_catalog_find(route->agent);
          const auto kind = entry && entry->kind != AgentKind::Cloud ? AutonomyPermissionKind::auto_local_fallback
                                                                     : AutonomyPermissionKind::auto_agent_failover;
          auto consumed = autonomy_consume_transition(cfg.home, project_of(cfg, run.state), cfg.run_id,
                                                      run.state.execution_policy_sha256, unix_now_secs(), kind,
                                                      route->agent);
          if (!consumed) {
            journal(cfg, cfg.project_id.value_or(""), "autonomy", "autonomy_transition_skipped", consumed.error(), id,
                    route->agent, "running");
            // Without the user's consent the other agent never writes.
            status().reason = sanitize_state_token(consumed.error());
            // The refusal was put on the task first, because the stop would otherwise keep the
            // reason left by the previous attempt.
            return run.stop(id, consumed.error());
          }
        }
      }

      emit(sink, OrchestratorEvent::TaskStarted{id, route->agent, route->target, attempt});

      // The bases are the totals before this attempt, so the recorder must be made before the
      // pilot runs. Its gate count starts at 0 for each attempt.
      PlanGateRecorder recorder{run.state,
                                index,
                                0,
                                status().turns,
                                status().gate_runs,
                                static_cast<std::uint64_t>(
                                    std::chrono::duration_cast<std::chrono::seconds>(route->request.turn_timeout).count()),
                                std::nullopt,
                                cfg,
                                sink,
                                id};
      const PilotOutcome outcome =
          orch_run_task_pilot(*route, [&](PilotEvent event) { orch_on_gate_event(recorder, std::move(event)); });
      // The receipt is written for failed outcomes too, and before the result is judged, because
      // green depends on it.
      auto receipt = pilot_write_receipt(cfg.home, route->request, outcome);

      // Green gates alone do not suffice: a lost checkpoint or a missing receipt makes the task
      // Failed, since its success would lack a stored proof.
      const bool green = !recorder.checkpoint_error && receipt && outcome.success();
      status().status = green ? PlanTaskState::Succeeded : PlanTaskState::Failed;
      if (recorder.checkpoint_error) {
        status().reason = "checkpoint_persistence_error";
      } else if (!receipt) {
        status().reason = "receipt_persistence_error";
      } else {
        status().reason = std::string(outcome.reason.name());
      }
      // The events may have raised the counts already, so the totals are compared and not added
      // again. With a base of 2 and 3 turns in the outcome the result is 5, also when the events
      // had reached 5.
      status().turns = std::max(status().turns, add32(recorder.base_turns, outcome.turns));
      status().gate_runs = std::max(status().gate_runs, add32(recorder.base_gate_runs, outcome.gate_runs));
      status().writer_quiesced = outcome.agent_quiesced;
      status().phase = green ? "succeeded" : "failed";
      const std::uint64_t done = unix_now_secs();
      status().updated_at = done;
      status().finished_at = done;
      status().deadline_at.reset();
      run.state.updated_at = done;
      // The result must be on disk before `TaskFinished` is emitted and before the next task or
      // agent starts.
      if (auto saved = run.save(); !saved) return run.stop(id, "état de tâche non persisté : " + saved.error());

      // A gate that could not run says why in its own words.
      const std::string refusal =
          !green && outcome.reason.kind == PilotStopKind::GateError ? text_trim_ws(outcome.reason.text) : std::string();
      emit(sink, OrchestratorEvent::TaskFinished{id, status().reason, outcome.turns, outcome.gate_runs, green, refusal});
      if (green) break;

      std::string stop_text;
      PlanStopCause cause = PlanStopCause::Failure;
      if (recorder.checkpoint_error) {
        // These texts go to the outcome for the user; the state keeps the short reason set above.
        // The storage errors come first, as they make the run stop whatever the agent's own result
        // was.
        stop_text = "checkpoint de gate non persiste : " + *recorder.checkpoint_error;
      } else if (!receipt) {
        stop_text = "recu de preuve non persiste : " + receipt.error();
      } else if (outcome.reason.kind == PilotStopKind::Boundary && !outcome.reason.items.empty()) {
        stop_text = "boundary : " + joined(outcome.reason.items, ", ");
      } else if (outcome.reason.kind == PilotStopKind::AgentError &&
                 outcome.reason.text.starts_with(kWorkerLaunchRefused)) {
        stop_text = outcome.reason.text;
      } else if (!refusal.empty()) {
        stop_text = fmt::format("{} : {}", outcome.reason.name(), refusal);
      } else {
        stop_text = std::string(outcome.reason.name());
        // Only a pilot that was itself cancelled turns the stop into a cancellation; the other
        // branches keep Failure.
        if (outcome.reason.kind == PilotStopKind::Cancelled) cause = PlanStopCause::Cancelled;
      }

      const bool next = n + 1 < candidates.candidates.size();
      // Another agent may take over only when the last one is confirmed quiet, its receipt and
      // checkpoints are stored and the kind of stop allows it. Without the quiet check two agents
      // could write at once.
      if (next && !recorder.checkpoint_error && receipt && outcome.agent_quiesced &&
          plan_stop_allows_failover(outcome.reason)) {
        emit(sink, OrchestratorEvent::Failover{id, route->agent, candidates.candidates[n + 1],
                                               std::string(outcome.reason.name()), attempt});
        continue;
      }
      return run.stop(id, stop_text.empty() ? std::string("tâche suspendue sans preuve verte") : stop_text, cause);
    }
  }
  // Reached when each task in the order was green in this run or proved itself again, and also
  // when the order is empty.
  return orch_stop_plan(cfg, run.state, run.state_file, true, std::nullopt, std::nullopt, PlanStopCause::Failure,
                        sink);
}

}  // namespace corvane
