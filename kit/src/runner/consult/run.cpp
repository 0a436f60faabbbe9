/*
 * Runs a consultation from request to outcome. After its checks it fixes a run id and a work plan,
 * then dispatches the team names in turn: to a local model, a CLI or a tmux session on a thread of
 * its own, or, outside strict mode, as a message on the bus. The threads are collected first, then
 * the bus is polled, and the contributions go on to the synthesis stage. One Run object carries
 * the state through and is changed on the calling thread; workers signal their end and hand back
 * results through futures.
 */
#include "runner/consult/run.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "bus/bus.hpp"
#include "control/credentials.hpp"
#include "judge/evaluate.hpp"
#include "agent_catalog/catalog.hpp"
#include "platform/clock.hpp"
#include "platform/files.hpp"
#include "platform/saturating.hpp"
#include "platform/text.hpp"
#include "provider/panes/terminal.hpp"
#include "runner/consult/bus_wait.hpp"
#include "runner/consult/outcome.hpp"
#include "runner/consult/threads.hpp"
#include "runner/core/run_ids.hpp"
#include "runner/selection/selection.hpp"

namespace corvane {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr auto kThreadPoll = 25ms;
constexpr auto kBusPoll = 2s;
// The same two seconds as a plain number, since wait_for_bus_answers counts its time in these
// steps; change both constants together.
constexpr std::uint64_t kBusPollSecs = 2;

struct Worker {
  std::string agent;
  std::thread thread;
  std::future<runner::ContributionOutcome> outcome;
};

// Raised by each thread as it ends, so the collection wakes at once instead
// of sleeping out its polling interval.
struct EndSignal {
  std::mutex mutex;
  std::condition_variable cv;
  // A count and not a flag: an end raised while nobody waits still makes the number differ from
  // the one the collector last saw.
  std::uint64_t ended = 0;

  void raise() {
    {
      std::lock_guard lock(mutex);
      ++ended;
    }
    cv.notify_all();
  }
  // Up to `limit` for an end beyond `seen`; gives the count then.
  std::uint64_t wait_beyond(std::uint64_t seen, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex);
    // Returns at once when the count has already moved on, so an end between the caller's scan and
    // this wait is not slept through. The predicate also absorbs spurious wake-ups.
    cv.wait_for(lock, limit, [&] { return ended != seen; });
    return ended;
  }
  std::uint64_t count() {
    std::lock_guard lock(mutex);
    return ended;
  }
};

// Every started thread is joined on every path out of the run, a throwing
// callback included.
struct Workers {
  std::vector<Worker> list;
  // Shared, so that each thread keeps the signal alive through its own pointer until its last call
  // on it is over.
  std::shared_ptr<EndSignal> signal = std::make_shared<EndSignal>();
  Workers() = default;
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;
  ~Workers() {
    // Finds workers only after an early exit, as collect_threads takes each one off the list
    // before joining it. Destroying a thread that is still joinable would end the program.
    for (auto& w : list)
      if (w.thread.joinable()) w.thread.join();
  }

  template <class Body, class Job>
  bool start(std::string agent, Body body, Job job) {
    // The task stores what the body returns or throws for the future, so an exception in a worker
    // reaches the collector instead of ending the process.
    std::packaged_task<runner::ContributionOutcome()> task(
        [body, job = std::move(job)]() mutable { return body(std::move(job)); });
    auto future = task.get_future();
    try {
      std::thread thread([task = std::move(task), signal = signal]() mutable {
        task();
        // Raised after the task is done, so the result is ready by the time the collector wakes up
        // and looks for it.
        signal->raise();
      });
      list.push_back(Worker{std::move(agent), std::move(thread), std::move(future)});
    } catch (const std::system_error&) {
      return false;
    }
    return true;
  }
};

std::string_view source_phrase(runner::ContributionSource source) {
  switch (source) {
    case runner::ContributionSource::OllamaCount: return "réponse locale reçue";
    case runner::ContributionSource::TmuxEstimate: return "sortie tmux stabilisée";
    case runner::ContributionSource::OfficialCliEstimate: return "sortie CLI officielle collectée";
  }
  return "";
}

std::optional<std::string> marker_text(const ConsultationOptions& options) {
  if (!options.cancel_marker) return std::nullopt;
  return options.cancel_marker->string();
}

// The project directory wins; without one it is the current directory, or "." when that cannot be
// determined.
std::string official_work_dir(const ConsultationOptions& options) {
  if (options.project_dir) return options.project_dir->string();
  std::error_code ec;
  auto here = fs::current_path(ec);
  return ec ? std::string(".") : here.string();
}

RunnerEvent phase(std::string text) { return RunnerEvent{RunnerEvent::Phase{std::move(text)}}; }
RunnerEvent agent_state(std::string agent, AgentRunState state, std::uint64_t at, std::string detail) {
  return RunnerEvent{RunnerEvent::AgentState{std::move(agent), state, at, std::move(detail)}};
}
RunnerEvent response(std::string agent, std::string text) {
  return RunnerEvent{RunnerEvent::Response{std::move(agent), std::move(text)}};
}

// The run's state between set-up and the outcome.
struct Run {
  // References to the caller's objects, so a Run must not outlive the call that made it.
  const ConsultationRequest& request;
  const ConsultationOptions& options;
  const RunnerCallback& emit;
  CollectedRun collected;
  std::vector<BudgetEntry> budgets;
  std::uint64_t started_ns = 0;
  std::uint64_t thread_limit = 30;
  // Set in strict mode only; one entry is enough to fail the run once the threads have been
  // collected.
  std::optional<std::string> last_failure;
  std::vector<std::string> missions;  // recipients of a bus mission, in order
  std::optional<RunnerBusWait> bus_wait;  // from the first mission on

  void write_answer(std::string_view agent, std::string_view text) const {
    if (options.no_files) return;
    (void)write_file_in_place(collected.run_dir / fmt::format("reponse-{}.md", agent), text, 0644, false);
  }

  // Every answer the run takes in, from a team thread or over the bus: a
  // pane's screen or a spool file may show what the agent read in the
  // project (a .env), so its credential lines go before the answer is shown,
  // stored or handed to the synthesis.
  void take_answer(const std::string& agent, std::string_view text, std::uint64_t elapsed_s) {
    std::string kept = control_answer_without_credentials(text);
    emit(response(agent, kept));
    write_answer(agent, kept);
    collected.contributions.push_back(Contribution{agent, std::move(kept), elapsed_s});
  }

  void count_tokens(std::uint64_t tokens, bool local) {
    collected.tokens_total = saturating_add_u64(collected.tokens_total, tokens);
    // Only answers with an Ollama count go to the local side; the estimates from tmux, the CLI and
    // the bus go to the cloud side.
    auto& side = local ? collected.tokens_local : collected.tokens_cloud;
    side = saturating_add_u64(side, tokens);
  }
};

// Dispatch of one team name: events, then its thread or its bus mission.
// False when a thread could not be started.
bool dispatch(Run& run, Workers& workers, const std::string& name, const fs::path& bus) {
  const auto& request = run.request;
  const auto& options = run.options;
  const auto found = run.collected.team.find(name);
  const WorkAssignment assignment =
      found != run.collected.team.end() ? found->second : runner_standalone_assignment(name);
  const std::string label = runner_lot_label(assignment);
  std::string prompt = runner_contribution_prompt(request.task, assignment, options.experimental_artefact);

  // The set-up's target check made every name a catalog id.
  const CatalogAgent entry = agent_catalog_find(name).value_or(CatalogAgent{name, name, AgentKind::Cloud, {}});
  // The selection may swap the requested agent for another, such as a local one near a limit. From
  // here `name` is who was asked and `agent` who does the work; the lot, its label and the prompt
  // stay those of the requested name.
  const CatalogAgent selected = runner_select_agent(entry, run.budgets, options);

  if (options.strict && entry.kind == AgentKind::Cloud) {
    if (const BudgetEntry* row = runner_budget_row(run.budgets, entry.id)) {
      if (auto left = runner_budget_remainder(*row); left && *left < kRunnerSelectionLimit)
        run.emit(phase(fmt::format("⚠️ {} : quota déclaré faible ; sélection explicite conservée", entry.id)));
    }
  }

  const std::string& agent = selected.id;
  const std::uint64_t now = unix_now_secs();
  const std::uint64_t deadline = saturating_add_u64(now, run.thread_limit);
  const std::string team_line = fmt::format("{}", fmt::join(request.team, ", "));

  // The first transport that fits wins: local model, official CLI, bound tmux session, then the
  // bus. Each of the first three returns right after its job has taken the prompt, which is why
  // the prompt can be moved.
  if (selected.kind != AgentKind::Cloud && selected.model) {
    const std::string& model = *selected.model;
    run.emit(agent_state(agent, AgentRunState::Queued, deadline, label + " · requête locale préparée"));
    if (agent != name) run.emit(phase(fmt::format("⚠️ {} proche de la limite → repli local {}", name, agent)));
    run.emit(phase(fmt::format("{} ({})…", agent, model)));
    run.emit(agent_state(agent, AgentRunState::Injected, deadline, fmt::format("{} · génération Ollama · {}", label, model)));
    OllamaContributionJob job{model,         std::move(prompt),        run.collected.run_id + "-" + agent, label,
                              marker_text(options), run.thread_limit, options.strict || options.cancel_marker.has_value()};
    return workers.start(agent, runner_thread_ollama, std::move(job));
  }
  if (runner_agent_uses_official_cli(options, agent)) {
    run.emit(agent_state(agent, AgentRunState::Queued, deadline, label + " · CLI officielle one-shot"));
    run.emit(phase(agent + " : consultation via CLI WSL (plan / lecture seule)"));
    run.emit(agent_state(agent, AgentRunState::Injected, deadline, fmt::format("{} · CLI bornée à {}s", label, run.thread_limit)));
    CliContributionJob job{agent, official_work_dir(options), team_line, std::move(prompt), assignment, label,
                           marker_text(options), run.thread_limit, options.experimental_artefact};
    return workers.start(agent, runner_thread_official_cli, std::move(job));
  }
  if (auto bound = options.target_bindings.find(agent); bound != options.target_bindings.end()) {
    const std::string& target = bound->second;
    run.emit(agent_state(agent, AgentRunState::Queued, deadline, fmt::format("{} · cible tmux {}", label, target)));
    run.emit(phase(agent + " : mission injectée dans la session tmux"));
    run.emit(agent_state(agent, AgentRunState::Injected, deadline,
                         fmt::format("{} · attente bornée à {}s", label, run.thread_limit)));
    TmuxContributionJob job{agent, target, team_line, std::move(prompt), assignment, label,
                            marker_text(options), run.thread_limit, options.experimental_artefact};
    return workers.start(agent, runner_thread_tmux, std::move(job));
  }
  // Strict mode never falls back on the bus. The result is still true, because false means that a
  // thread could not be started; the failure waits in last_failure until the running threads have
  // been collected.
  if (options.strict) {
    std::string failure = agent + " : transport de consultation indisponible";
    run.emit(agent_state(agent, AgentRunState::Failed, now, failure));
    run.last_failure = std::move(failure);
    return true;
  }
  run.emit(response(agent, fmt::format("⏳ mission envoyée — en attente de la session « {} » (`corvane join {}`)",
                                       agent, agent)));
  const std::string& id = run.collected.run_id;
  // Done once, before the first message goes out. Priming again for a second mission would mark a
  // quick answer to the first as already seen, and it would never count.
  if (!run.bus_wait) {
    run.bus_wait.emplace(bus, id);
    run.bus_wait->prime();
  }
  (void)bus_send(bus, "chef", agent, "mission#" + id,
                 fmt::format("[MISSION #{} — ÉQUIPE : {}]\n\nTÂCHE :\n{}\n\nRéponds au chef :\n  CORVANE_ME={} corvane "
                             "send chef \"re#{}\" \"<ta contribution>\"",
                             id, team_line, prompt, agent, id));
  run.bus_wait->expect(agent);
  run.missions.push_back(agent);
  return true;
}

// Outside strict mode a failure is only reported to the callback: it adds no contribution, so
// neither the synthesis nor the journals see it. In strict mode the first failure is kept, and one
// set during dispatch is not replaced.
void collect_outcome(Run& run, const std::string& agent, runner::ContributionOutcome outcome) {
  if (auto* failure = std::get_if<runner::ContributionFailure>(&outcome)) {
    run.emit(agent_state(agent, failure->kind, unix_now_secs(), failure->message));
    if (run.options.strict) {
      if (!run.last_failure) run.last_failure = agent + " : " + failure->message;
    } else {
      run.emit(response(agent, "(session tmux indisponible : " + failure->message + ")"));
    }
    return;
  }
  auto& answer = std::get<runner::ContributionAnswer>(outcome);
  run.count_tokens(answer.tokens, answer.source == runner::ContributionSource::OllamaCount);
  run.take_answer(agent, answer.text, answer.elapsed_s);
  run.emit(agent_state(agent, AgentRunState::Settled, unix_now_secs(),
                       fmt::format("{} · {} en {}s", answer.label, source_phrase(answer.source), answer.elapsed_s)));
}

// Scan for the first ended thread, again at the latest 25 ms later or as
// soon as one ends; the found one leaves the list by swap-remove.
void collect_threads(Run& run, Workers& workers) {
  auto& list = workers.list;
  // Read before the first scan, so a worker that ends during the scan has already changed the
  // count and the wait returns at once.
  std::uint64_t seen = workers.signal->count();
  while (!list.empty()) {
    auto ended = std::find_if(list.begin(), list.end(), [](const Worker& w) {
      return w.outcome.wait_for(0s) == std::future_status::ready;
    });
    if (ended == list.end()) {
      seen = workers.signal->wait_beyond(seen, kThreadPoll);
      continue;
    }
    Worker worker = std::move(*ended);
    // The last worker fills the gap, unless the found one is itself the last. The found thread was
    // moved out above, and has to be: assigning to a joinable thread would end the program.
    if (ended != list.end() - 1) *ended = std::move(list.back());
    list.pop_back();
    worker.thread.join();
    runner::ContributionOutcome outcome;
    try {
      // get() throws again whatever the body threw; the handler turns that into an ordinary
      // failure of this one agent.
      outcome = worker.outcome.get();
    } catch (...) {
      outcome = runner::ContributionFailure{"worker " + worker.agent + " interrompu", AgentRunState::Failed};
    }
    collect_outcome(run, worker.agent, std::move(outcome));
  }
}

Result<void> wait_for_bus_answers(Run& run) {
  run.emit(phase(fmt::format("attente de {} forfait(s) (max {}s)…", run.missions.size(), run.request.time_limit_secs)));
  RunnerBusWait& wait = *run.bus_wait;
  // Time is counted in sleeps, not by the clock: a limit of 5 gives scans at 0, 2 and 4 and up to
  // 6 seconds of sleep. Running out of time is no error; the run goes on with the answers it has.
  // The limit is the request's own, without the 30-second floor of the threads, so 0 means no
  // scan.
  for (std::uint64_t i = 0; !wait.done() && i < run.request.time_limit_secs; i += kBusPollSecs) {
    auto answers = wait.scan();
    if (!answers) return std::unexpected(answers.error().display());
    for (auto& answer : *answers) {
      run.count_tokens(text_char_count(answer.body) / 4, false);
      // Measured from the start of the run and cut to whole seconds, so 4.9 s gives 4. A message
      // without a time in its file name carries 0 and comes out as 0 seconds.
      const std::uint64_t elapsed = saturating_sub_u64(answer.message_ns, run.started_ns) / 1'000'000'000ull;
      run.take_answer(answer.sender, answer.body, elapsed);
    }
    if (wait.done()) break;
    std::this_thread::sleep_for(kBusPoll);
  }
  return {};
}

}  // namespace

Result<ConsultationOutcome> runner_run_consultation_judged(const fs::path& home, const fs::path& bus,
                                                           const ConsultationRequest& request,
                                                           const ConsultationOptions& options,
                                                           const RunnerCallback& callback, const RunnerJudge& judge) {
  // The checks up to the strict preflight come before the run directory is made, so a request
  // refused there leaves no run folder behind.
  if (auto targets = provider_resolve_team_targets(request.team, options); !targets)
    return std::unexpected(std::move(targets.error().message));
  if (options.experimental_artefact && text_trim_ws(request.objective_tests).empty())
    return std::unexpected(std::string("un artefact expérimental exige des tests objectifs non vides"));
  // Filled by position, so the order of the fields in Run matters here. The thread limit is raised
  // to at least 30 seconds, and bus_wait stays empty until a mission needs it.
  Run run{request, options, callback, {}, {}, 0, std::max<std::uint64_t>(request.time_limit_secs, 30), {}, {}};
  run.collected.home = home;
  run.collected.synthesis_model = runner_synthesizer_model(request);
  if (options.strict) {
    if (auto ready = runner_preflight_local_models(request, run.collected.synthesis_model); !ready)
      return std::unexpected(std::move(ready.error()));
  }
  run.budgets = budget_load(home);
  run.collected.run_id = runner_run_id(request.task);
  run.started_ns = unix_now_nanos();
  run.collected.run_dir = home / "runs" / run.collected.run_id;
  if (!options.no_files) {
    if (auto made = ensure_dirs_below(home, run.collected.run_dir); !made) {
      return std::unexpected(made.error().display());
    }
  }
  WorkPlanBinding binding = runner_build_work_plan_v2(request.task, request.team, options.experimental_artefact);
  run.collected.plan_sha256 = binding.sha256;
  // The receipt is written before an agent gets any work, and while the binding still holds the
  // assignments that are moved out just below.
  if (!options.no_files) {
    if (auto sealed = runner_write_plan_receipt(run.collected.run_dir, binding); !sealed)
      return std::unexpected(std::move(sealed.error()));
  }
  run.collected.assignments = std::move(binding.assignments);
  runner_collect_team(run.collected.assignments, run.collected.team);

  if (run.collected.assignments.size() > 1) {
    std::vector<std::string> pairs;
    for (const auto& a : run.collected.assignments) pairs.push_back(a.agent + " → " + a.role);
    callback(phase(fmt::format("répartition en {} lots distincts · plan {} · {}", run.collected.assignments.size(),
                               run.collected.plan_sha256.substr(0, 12), fmt::join(pairs, " | "))));
  }

  {
    // This scope ends with all threads joined. When a start fails, the early return also waits
    // here until the workers already started have finished.
    Workers workers;
    for (const auto& name : request.team) {
      if (!dispatch(run, workers, name, bus)) return std::unexpected(std::string("failed to spawn thread"));
    }
    collect_threads(run, workers);
  }
  // Strict mode sends no missions, so a failed strict run ends here without having waited on the
  // bus.
  if (run.last_failure) return std::unexpected(std::move(*run.last_failure));
  if (!run.missions.empty()) {
    if (auto waited = wait_for_bus_answers(run); !waited) return std::unexpected(std::move(waited.error()));
  }
  if (!run.collected.contributions.empty())
    callback(phase(fmt::format("synthèse ({})…", run.collected.synthesis_model)));
  return runner_consultation_outcome(std::move(run.collected), request, options, callback, judge);
}

Result<ConsultationOutcome> runner_run_consultation(const fs::path& home, const fs::path& bus,
                                                    const ConsultationRequest& request,
                                                    const ConsultationOptions& options,
                                                    const RunnerCallback& callback) {
  return runner_run_consultation_judged(home, bus, request, options, callback, judge_evaluate_answer);
}

Result<ConsultationOutcome> runner_run_consultation_arena(const fs::path& home, const fs::path& bus,
                                                          const ConsultationRequest& request,
                                                          const ConsultationOptions& options) {
  // The run calls its callback without testing whether one is set, so a caller that wants only the
  // result passes one that drops the events.
  return runner_run_consultation(home, bus, request, options, [](RunnerEvent) {});
}

}  // namespace corvane
