/*
 * Takes one task attempt from its dispatch to the pilot loop. When the dispatch carries a launch,
 * a tmux session is opened and polled until its client is up, the profile is confirmed, and the
 * resulting pane replaces the dispatch's own target. The pane must then pass the readiness,
 * liveness and gate checks in that order, and the loop gets what the last two returned. A failure
 * on the way becomes an ordinary outcome. The session guard lives in the entry function, so the
 * session outlasts the loop.
 */
#include "workplan/drive.hpp"

#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "pilot/gate/gate.hpp"
#include "pilot/panes/fable_probe.hpp"
#include "pilot/panes/screen.hpp"
#include "pilot/panes/worker.hpp"
#include "pilot/tmux/tmux.hpp"
#include "platform/wsl.hpp"
#include "provider/panes/terminal.hpp"

namespace corvane {
namespace {

using namespace std::chrono_literals;

// With a poll each 400 ms, 20 s leaves room for at most about 50 probes, fewer when the probes
// themselves take time.
constexpr auto kClientWait = 20s;
constexpr auto kClientPoll = 400ms;
constexpr auto kProfileLimit = 90s;

PilotOutcome refused(const TaskDispatch& dispatch, PilotStopKind kind, std::string text) {
  PilotOutcome outcome;
  outcome.run_id = dispatch.request.run_id;
  outcome.reason = pilot_stop_with_text(kind, std::move(text));
  outcome.agent_quiesced = true;  // no writer ever ran
  return outcome;
}

// Closes the worker session when the attempt ends, however it ends.
class WorkerSession {
 public:
  WorkerSession() = default;
  // A copy would kill the same session a second time, possibly while the other owner still drives
  // it.
  WorkerSession(const WorkerSession&) = delete;
  WorkerSession& operator=(const WorkerSession&) = delete;
  ~WorkerSession() {
    if (name_) tmux_kill_session(*name_);
  }
  void opened(std::string name) { name_ = std::move(name); }

 private:
  // Stays empty until a session was really opened, so a dispatch without a launch, or a failed
  // opening, kills nothing.
  std::optional<std::string> name_;
};

// The client in its own session, past its start-up and showing the requested
// profile: the pane's target, or why not (without the prefix).
Result<std::string> open_worker(const TaskDispatch& dispatch, const WorkerLaunch& launch, WorkerSession& session) {
  const auto client = wsl_which(launch.program);
  if (!client) return std::unexpected(fmt::format("client {} non installé", launch.program));

  const std::string name = orch_worker_session_name(dispatch.request.run_id);
  const std::string folder = dispatch.request.project.string();
  auto pane = tmux_open_worker_session(name, launch.agent_id, *client, folder, launch.model, launch.effort);
  if (!pane) return std::unexpected(pane.error());
  // Handed over before the first probe: each later error return relies on the caller's guard to
  // close the session.
  session.opened(name);
  const std::string target = pane->target;

  // A client still starting after the wait goes on to the profile check,
  // which decides; a folder-trust dialog never goes away by itself.
  const auto deadline = std::chrono::steady_clock::now() + kClientWait;
  while (std::chrono::steady_clock::now() < deadline) {
    // A failed probe is no error here; the loop just tries again until the deadline.
    if (auto probe = pilot_probe_pane(target, launch.agent_id)) {
      if (probe->state == pane_state::kTrustDialog) {
        return std::unexpected(fmt::format(
            "{0} demande d'approuver ce dossier. Ouvre une fois `{0}` dans {1} et accepte, puis relance",
            launch.program, folder));
      }
      if (probe->consultation_ready) break;
    }
    std::this_thread::sleep_for(kClientPoll);
  }

  auto confirmed = pilot_probe_fable_profile(target, launch.agent_id, launch.model, launch.effort, kProfileLimit);
  if (!confirmed) return std::unexpected(confirmed.error());
  if (!confirmed->write_ready) {
    return std::unexpected(
        fmt::format("client {} lancé mais non prêt à écrire : {}", launch.program, confirmed->reason));
  }
  return target;
}

PilotOutcome drive_pane(const TaskDispatch& dispatch, const std::string& target, const PilotEventSink& sink) {
  // The terminal is built from the dispatch's agent, while the probes above use the launch's agent
  // id.
  const ProviderTerminal terminal = provider_terminal_new(dispatch.agent, target);
  auto ready = provider_terminal_check_ready(terminal, true);
  if (!ready) return refused(dispatch, PilotStopKind::AgentError, ready.error().message);
  if (!ready->write_ready) {
    return refused(dispatch, PilotStopKind::AgentError,
                   fmt::format("session {} non prête pour la construction : {}", dispatch.agent, ready->detail));
  }
  auto live = provider_terminal_check_alive(terminal);
  if (!live) return refused(dispatch, PilotStopKind::AgentError, live.error());
  auto gates = pilot_validate_gates(dispatch.request.project, dispatch.gates);
  if (!gates) return refused(dispatch, PilotStopKind::GateError, gates.error());
  return pilot_run_loop(dispatch.request, *live, *gates, sink);
}

}  // namespace

PilotOutcome orch_run_task_pilot(const TaskDispatch& dispatch, const PilotEventSink& sink) {
  WorkerSession session;
  // Without a launch the pane belongs to someone else: it is driven as given and its session is
  // left open afterwards.
  std::string target = dispatch.target;
  if (dispatch.launch) {
    auto opened = open_worker(dispatch, *dispatch.launch, session);
    if (!opened) {
      // The prefix is a string_view, which has to become a string before the error can be
      // appended.
      return refused(dispatch, PilotStopKind::AgentError, std::string(kWorkerLaunchRefused) + opened.error());
    }
    target = std::move(*opened);
  }
  return drive_pane(dispatch, target, sink);
}

}  // namespace corvane
