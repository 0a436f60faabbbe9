// The run loop end to end: a real Git worktree, real gate commands, and the
// interactive client doubles in panes of a private tmux server.
#include "pilot/run/loop.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fmt/format.h>

#include "interactive_testing.hpp"
#include "pilot/receipts/receipts.hpp"
#include "pilot/run/prompts.hpp"
#include "pilot/run/test_request.hpp"
#include "platform/clock.hpp"
#include "platform/process.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::read_text;
using testing::write_text;

// "started", "gate:0:red", "prompt:1", ..., "stopped:green".
std::string describe(const PilotEvent& event) {
  // One overload per event kind and no generic fallback, so std::visit stops compiling when a kind
  // is added without a label here. Labels keep only the turn and a verdict or reason name; the
  // text and items of a stop reason are dropped, which is why tests check those on the outcome
  // itself.
  struct V {
    std::string operator()(const PilotEvent::Started&) const { return "started"; }
    std::string operator()(const PilotEvent::Gate& g) const {
      return fmt::format("gate:{}:{}", g.turn, g.run.passed ? "green" : "red");
    }
    std::string operator()(const PilotEvent::PromptSent& e) const { return fmt::format("prompt:{}", e.turn); }
    std::string operator()(const PilotEvent::AgentSettled& e) const { return fmt::format("settled:{}", e.turn); }
    std::string operator()(const PilotEvent::AgentTimeout& e) const { return fmt::format("timeout:{}", e.turn); }
    std::string operator()(const PilotEvent::InterruptRequested& e) const {
      return fmt::format("interrupt:{}", e.turn);
    }
    std::string operator()(const PilotEvent::AgentQuiesced& e) const { return fmt::format("quiesced:{}", e.turn); }
    std::string operator()(const PilotEvent::Stopped& e) const {
      return fmt::format("stopped:{}", e.reason.name());
    }
  };
  return std::visit(V{}, event.kind);
}

// Runs a shell script in `dir` and expects exit code 0. ASSERT_TRUE returns only from this helper,
// so after a failed script the calling test records the failure and keeps going.
void sh(const fs::path& dir, const std::string& script) {
  Command c("sh");
  c.arg("-c").arg(script);
  c.cwd = dir;
  auto out = run_command_with_timeout(std::move(c), std::chrono::seconds(300));
  ASSERT_TRUE(out && out->exit_code == 0) << script;
}

// Gives each test its own tmux server and a fresh gated project inside it. Clients, the project
// and the event list live as long as the test, so a test that starts several runs must clear
// `events_` itself between them.
class PilotRunLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    project_ = tmux_.make_folder("demo");
    testing::write_gated_project(project_);
  }

  PilotRequest request(std::string run_id = "p1") const {
    return testing::pilot_test_request(std::move(run_id), project_);
  }

  GateSet gates() const {
    auto set = pilot_validate_gates(project_, {"./gate.sh"});
    EXPECT_TRUE(set) << set.error();
    return *set;
  }

  // A client double in a pane opened in the project, once its prompt shows.
  LivePane start(const std::string& client, const std::string& agent, const std::string& script,
                 const std::string& ready_text) {
    tmux_.script(client, script);
    const auto pane = tmux_.start_client("w-" + client, client, project_);
    // Waiting for the ready text keeps the run from typing its first prompt into a client that is
    // still starting up.
    tmux_.wait_for(pane, ready_text);
    auto live = provider_terminal_check_alive(provider_terminal_new(agent, pane));
    // EXPECT and not ASSERT, because ASSERT macros need a function returning void. A dead pane is
    // recorded as a failure and the test goes on with a default LivePane.
    EXPECT_TRUE(live) << live.error();
    return live ? *live : LivePane{};
  }
  LivePane start_claude(const std::string& script) {
    return start("claude", "fable", script, "? for shortcuts");
  }

  // A pane that is never reached: for runs that stop before any turn.
  static LivePane no_pane() { return LivePane{PaneTerminal{"%999", ""}, "fable", std::nullopt}; }

  // Runs the loop and records each event before handing it to `also`. The sink is called on the
  // loop's thread, so whatever `also` does is finished before the loop takes its next step. Tests
  // rely on this to drop a stop file or a stray change at an exact point of the run without
  // sleeping.
  PilotOutcome run(const PilotRequest& r, LivePane& live,
                   std::function<void(const PilotEvent&)> also = {}) {
    const GateSet set = gates();
    return pilot_run_loop(r, live, set, [&](PilotEvent e) {
      events_.push_back(describe(e));
      if (also) also(e);
      if (auto* stopped = std::get_if<PilotEvent::Stopped>(&e.kind)) stopped_ = stopped->reason;
    });
  }

  // Prompts the client double logged as submitted, oldest first. The lookup is by client name, so
  // it can show what really reached the client and not just what the loop reported. Log lines
  // without an "event" key fall back to an empty string and are skipped.
  std::vector<std::string> submitted(const std::string& client) const {
    std::vector<std::string> texts;
    for (const auto& line : tmux_.log(client)) {
      if (line.value("event", "") == "submit") texts.push_back(line.value("text", ""));
    }
    return texts;
  }

  testing::PrivateTmux tmux_;
  fs::path project_;
  std::vector<std::string> events_;
  std::optional<PilotStopReason> stopped_;
};

using Events = std::vector<std::string>;

TEST_F(PilotRunLoop, GreenAfterOneTurnWithItsReceipt) {
  // The client writes 42 while it is busy, then goes quiet after 300 ms. The gate is red before
  // the turn and green after it, which makes two gate runs for one turn.
  LivePane live = start_claude("set busy_ms 300\nrun busy printf '42\\n' > src/value.txt\n");
  const auto r = request();
  const auto outcome = run(r, live);

  EXPECT_EQ(outcome.reason.kind, PilotStopKind::Green) << outcome.reason.text;
  EXPECT_TRUE(outcome.success());
  EXPECT_EQ(outcome.run_id, "p1");
  EXPECT_EQ(outcome.turns, 1u);
  EXPECT_EQ(outcome.gate_runs, 2u);
  EXPECT_FALSE(outcome.agent_quiesced);
  ASSERT_TRUE(outcome.last_gate);
  EXPECT_TRUE(outcome.last_gate->passed);
  EXPECT_EQ(events_, (Events{"started", "gate:0:red", "prompt:1", "settled:1", "gate:1:green",
                             "stopped:green"}));
  // The client received the first-turn prompt byte for byte.
  EXPECT_EQ(submitted("claude"), std::vector<std::string>{pilot_require_agent_run_constraint(r)});

  testing::TempDir home;
  auto receipt = pilot_write_receipt(home.path(), r, outcome);
  ASSERT_TRUE(receipt) << receipt.error();
  const std::string text = read_text(*receipt);
  // Eight newlines match eight fields: the seven pinned below plus finished_at, whose value
  // changes with every run and is therefore compared only by its key.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 8);
  EXPECT_TRUE(text.starts_with("run_id=p1\nagent=fable\nproject=demo\nreason=green\nsuccess=true\n"
                               "turns=1\ngate_runs=2\nfinished_at="))
      << text;
}

// The worktree check comes between the settled turn and the gate. One write to notes.txt ends the
// run there, so gate_runs stays at 1, the initial gate, and no gate:1 event appears.
TEST_F(PilotRunLoop, ChangeOutsideTheAllowedPathsStopsAtTheBoundary) {
  LivePane live = start_claude("set busy_ms 300\nrun busy printf 'x' > notes.txt\n");
  const auto outcome = run(request(), live);
  EXPECT_EQ(outcome.reason.kind, PilotStopKind::Boundary);
  EXPECT_EQ(outcome.reason.items, std::vector<std::string>{"notes.txt"});
  EXPECT_EQ(outcome.turns, 1u);
  EXPECT_EQ(outcome.gate_runs, 1u);
  EXPECT_EQ(events_, (Events{"started", "gate:0:red", "prompt:1", "settled:1", "stopped:boundary"}));
  // The Stopped event must carry the same offending paths as the returned outcome, since a
  // listener sees only the event.
  ASSERT_TRUE(stopped_);
  EXPECT_EQ(stopped_->items, outcome.reason.items);
}

TEST_F(PilotRunLoop, StopFileCancelsTheRunningTurn) {
  LivePane live = start_claude("set busy_ms 30000\n");
  testing::TempDir home;
  auto r = request("p-stop_1");
  r.cancel_marker = *pilot_stop_file(home.path(), r.run_id);
  const auto outcome = run(r, live, [&](const PilotEvent& e) {
    // The marker appears once the prompt is sent, so the loop can only notice it while waiting on
    // the busy client. Its folder is created here because the home directory starts out empty.
    if (std::holds_alternative<PilotEvent::PromptSent>(e.kind)) {
      fs::create_directories(r.cancel_marker->parent_path());
      write_text(*r.cancel_marker, "stop\n");
    }
  });
  EXPECT_EQ(outcome.reason.kind, PilotStopKind::Cancelled);
  EXPECT_EQ(outcome.turns, 1u);
  EXPECT_EQ(outcome.gate_runs, 1u);
  EXPECT_FALSE(outcome.agent_quiesced);
  // Cancelling ends the run directly: no interrupt, no quiesced event and no last gate, unlike a
  // timeout.
  EXPECT_EQ(events_, (Events{"started", "gate:0:red", "prompt:1", "stopped:cancelled"}));
}

TEST_F(PilotRunLoop, StopFileBeforeTheFirstTurn) {
  LivePane live = no_pane();
  testing::TempDir home;
  auto r = request();
  r.cancel_marker = home.path() / "p1.stop";
  const auto outcome = run(r, live, [&](const PilotEvent& e) {
    // Writing the marker on the initial gate's event places it after the red gate and before turn
    // 1. The unreachable pane proves the order: had the loop tried to submit first, the run would
    // end in agent_error and not in cancelled.
    if (std::holds_alternative<PilotEvent::Gate>(e.kind)) write_text(*r.cancel_marker, "stop\n");
  });
  EXPECT_EQ(outcome.reason.kind, PilotStopKind::Cancelled);
  EXPECT_EQ(outcome.turns, 0u);
  EXPECT_EQ(outcome.gate_runs, 1u);
  EXPECT_EQ(events_, (Events{"started", "gate:0:red", "stopped:cancelled"}));
}

TEST_F(PilotRunLoop, BusyPaneTimesOutAndIsInterrupted) {
  LivePane live = start_claude("set busy_ms 600000\n");
  auto r = request();
  // The client stays busy for 600 s, so the 3 s limit is certain to expire first. The turn is then
  // closed: interrupt, wait for quiet, and one last gate, which brings gate_runs to 2.
  r.turn_timeout = 3s;
  const auto outcome = run(r, live);
  EXPECT_EQ(outcome.reason.kind, PilotStopKind::AgentTimeout) << outcome.reason.text;
  EXPECT_EQ(outcome.turns, 1u);
  EXPECT_EQ(outcome.gate_runs, 2u);
  EXPECT_TRUE(outcome.agent_quiesced);
  EXPECT_EQ(events_, (Events{"started", "gate:0:red", "prompt:1", "timeout:1", "interrupt:1",
                             "quiesced:1", "gate:1:red", "stopped:agent_timeout"}));
  // The idle prompt is back on the screen, so the interrupt really reached the client and was not
  // merely reported.
  EXPECT_NE(tmux_.capture(live.pane.target).find("? for shortcuts"), std::string::npos);
}

// The client fixes the value and then hangs. The gate run at turn close decides: since it passes,
// the timeout gives way to green and the run counts one turn and two gate runs.
TEST_F(PilotRunLoop, TimedOutTurnThatFixedTheGateEndsGreen) {
  LivePane live = start_claude("set busy_ms 600000\nrun busy printf '42\\n' > src/value.txt\n");
  auto r = request();
  r.turn_timeout = 2s;
  const auto outcome = run(r, live);
  EXPECT_EQ(outcome.reason.kind, PilotStopKind::Green) << outcome.reason.text;
  EXPECT_FALSE(outcome.agent_quiesced);
  EXPECT_EQ(outcome.turns, 1u);
  EXPECT_EQ(outcome.gate_runs, 2u);
  EXPECT_EQ(events_.back(), "stopped:green");
}

// The client stays busy on both Escape and C-c, so it never confirms that it stopped. The reason
// becomes agent_error, with the original agent_timeout kept inside its text. No last gate runs,
// because the agent could still be changing the files being tested.
TEST_F(PilotRunLoop, TimedOutTurnWhoseInterruptIsNotConfirmed) {
  LivePane live = start_claude(
      "set busy_ms 600000\non busy escape busy\non busy ctrl-c busy\n");
  auto r = request();
  r.turn_timeout = 1s;
  r.poll_interval = 50ms;
  r.settle_for = 100ms;
  const auto outcome = run(r, live);
  EXPECT_EQ(outcome.reason.kind, PilotStopKind::AgentError);
  EXPECT_EQ(outcome.reason.text,
            "arrêt de l'agent non confirmé après agent_timeout : fable n'a pas confirmé son arrêt "
            "dans le délai borné");
  EXPECT_FALSE(outcome.agent_quiesced);
  EXPECT_EQ(outcome.gate_runs, 1u);
  EXPECT_EQ(events_, (Events{"started", "gate:0:red", "prompt:1", "timeout:1", "interrupt:1",
                             "stopped:agent_error"}));
}

// Turn closes after a busy pane's timeout that do not end on the last gate.
TEST_F(PilotRunLoop, TurnCloseEndings) {
  struct Case {
    const char* name;
    bool green_before;  // the gate passes before the agent's turn
    bool require_agent_run;
    // The wait for a turn ends at whichever limit comes first. With a 4 s total and a 20 s turn,
    // the run still reports timeout:1, but after about 4 s.
    std::chrono::nanoseconds total_timeout;
    std::chrono::nanoseconds turn_timeout;
    bool stop_file_at_timeout;
    PilotStopKind reason;
    // Counts the initial gate, so 2 means the turn close ran its last gate and 1 means it skipped
    // it.
    std::uint32_t gate_runs;
    bool quiesced;
    Events events;
  };
  const std::vector<Case> cases = {
      // The agent still gets its turn; having changed nothing in the allowed
      // paths, green gates do not make its timed-out turn a success.
      {"required turn on green gates", true, true, 60s, 2s, false, PilotStopKind::AgentTimeout, 2, true,
       {"started", "gate:0:green", "prompt:1", "timeout:1", "interrupt:1", "quiesced:1",
        "gate:1:green", "stopped:agent_timeout"}},
      // The run's budget ran out during the turn: no time for a last gate.
      {"no time left for a last gate", false, false, 4s, 20s, false, PilotStopKind::AgentTimeout, 1, true,
       {"started", "gate:0:red", "prompt:1", "timeout:1", "interrupt:1", "quiesced:1",
        "stopped:agent_timeout"}},
      {"stop file when the pane is quiet", false, false, 60s, 2s, true, PilotStopKind::Cancelled, 1,
       false,
       {"started", "gate:0:red", "prompt:1", "timeout:1", "interrupt:1", "quiesced:1",
        "stopped:cancelled"}},
  };
  tmux_.script("claude", "set busy_ms 600000\n");
  testing::TempDir home;
  int session = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Sets the gate's starting colour and commits it, so the run begins from a committed state.
    // --allow-empty is needed when two cases in a row want the same value: the second and third
    // both write 0, and a plain commit with nothing to record would exit non-zero.
    sh(project_, std::string("printf '") + (c.green_before ? "42" : "0") +
                     "\\n' > src/value.txt && git commit -qam state --allow-empty");
    const auto pane = tmux_.start_client("close-" + std::to_string(++session), "claude", project_);
    tmux_.wait_for(pane, "? for shortcuts");
    auto live = provider_terminal_check_alive(provider_terminal_new("fable", pane));
    ASSERT_TRUE(live) << live.error();

    auto r = request("p-close" + std::to_string(session));
    r.require_agent_run = c.require_agent_run;
    r.total_timeout = c.total_timeout;
    r.turn_timeout = c.turn_timeout;
    // The marker is named after the run, as in p-close3.stop, so a stop file left by one case
    // cannot cancel another.
    r.cancel_marker = home.path() / (r.run_id + ".stop");
    events_.clear();
    const auto outcome = run(r, *live, [&](const PilotEvent& e) {
      // The marker is written as soon as the timeout is reported, before the interrupt. The agent
      // is still stopped first; the cancel is seen after that and takes the place of the last
      // gate. The outcome's quiesced flag is false here even though a quiesced event was emitted.
      if (c.stop_file_at_timeout && std::holds_alternative<PilotEvent::AgentTimeout>(e.kind)) {
        write_text(*r.cancel_marker, "stop\n");
      }
    });
    EXPECT_EQ(outcome.reason.kind, c.reason) << outcome.reason.name() << " " << outcome.reason.text;
    EXPECT_EQ(outcome.turns, 1u);
    EXPECT_EQ(outcome.gate_runs, c.gate_runs);
    EXPECT_EQ(outcome.agent_quiesced, c.quiesced);
    EXPECT_EQ(events_, c.events);
    const auto texts = submitted("claude");
    ASSERT_FALSE(texts.empty());
    // The log is kept per client name and not per session, so only its last entry is sure to
    // belong to this case.
    EXPECT_EQ(texts.back(), pilot_require_agent_run_constraint(r));
    // The constraint closes the prompt only because this criterion is not a delivery gate command;
    // otherwise the delivery note would follow it.
    EXPECT_EQ(texts.back().ends_with(kPilotImplementationConstraint), c.require_agent_run);
  }
}

TEST_F(PilotRunLoop, RedAfterTheLastTurnWithCorrectivePrompts) {
  LivePane live = start_claude("set busy_ms 200\n");
  auto r = request();
  // The client never touches the value, so each gate is red: one initial run plus one per turn
  // gives 3. The second red gate sends no further prompt because the turn limit is reached.
  r.max_turns = 2;
  const auto outcome = run(r, live);
  EXPECT_EQ(outcome.reason.kind, PilotStopKind::MaxTurns) << outcome.reason.text;
  EXPECT_EQ(outcome.turns, 2u);
  EXPECT_EQ(outcome.gate_runs, 3u);
  // True although no quiesced event was emitted: the client had settled by itself, so no interrupt
  // was needed.
  EXPECT_TRUE(outcome.agent_quiesced);
  EXPECT_EQ(events_, (Events{"started", "gate:0:red", "prompt:1", "settled:1", "gate:1:red",
                             "prompt:2", "settled:2", "gate:2:red", "stopped:max_turns"}));
  const auto texts = submitted("claude");
  ASSERT_EQ(texts.size(), 2u);
  // Must match what the project's gate.sh prints and returns, including the final newline and exit
  // code 3, since the corrective prompt quotes both.
  const GateRun red{"./gate.sh", "valeur attendue 42, lue 0\n", 3, false, false};
  EXPECT_EQ(texts[1], pilot_gate_failure_prompt(r, 2, red));
  EXPECT_NE(texts[1].find("\nCode : 3\n"), std::string::npos);
}

TEST_F(PilotRunLoop, GateOutputWithASecretIsNotSentBack) {
  // The word api_key in the gate's output trips the secret rule when the corrective prompt is
  // about to go out. The run stops after turn 1 with a single prompt submitted, and the reason
  // names the rule without quoting the output.
  write_text(project_ / "gate.sh", "#!/bin/sh\necho 'api_key manquante'\nexit 1\n");
  sh(project_, "git commit -qam 'secret gate'");
  LivePane live = start_claude("set busy_ms 200\n");
  const auto outcome = run(request(), live);
  EXPECT_EQ(outcome.reason.kind, PilotStopKind::Firewall);
  EXPECT_EQ(outcome.reason.items, std::vector<std::string>{"diagnostic du gate : secret / token"});
  EXPECT_EQ(outcome.turns, 1u);
  EXPECT_EQ(outcome.gate_runs, 2u);
  EXPECT_EQ(submitted("claude").size(), 1u);
}

TEST_F(PilotRunLoop, ClientThatCancelledItsTurnIsNotGreen) {
  LivePane live = start("grok", "grok",
                        "set busy_ms 300\nafter busy 300 interrupted\n"
                        "run busy printf '42\\n' > src/value.txt\n",
                        "minimal · /help");
  auto r = request();
  // Contract and passport are both switched to grok, since the check made before a prompt is sent
  // receives both.
  r.contract.agents = {"grok"};
  r.passport.agent = "grok";
  const auto outcome = run(r, live);
  EXPECT_EQ(outcome.reason.kind, PilotStopKind::AgentError);
  EXPECT_EQ(outcome.reason.text, "provider_terminal:turn_cancelled");
  EXPECT_TRUE(outcome.agent_quiesced);
  EXPECT_EQ(outcome.gate_runs, 2u);
  // The gate is green, yet the run fails: a last green gate redeems a timed-out turn but not one
  // the client itself cancelled. The interrupt is sent here without any timeout event before it.
  EXPECT_EQ(events_, (Events{"started", "gate:0:red", "prompt:1", "interrupt:1", "quiesced:1",
                             "gate:1:green", "stopped:agent_error"}));
}

// Runs that stop before any pane is reached.
TEST_F(PilotRunLoop, StopsBeforeAnyTurn) {
  {
    // Committing 42 makes the initial gate pass, so the run succeeds without a turn. The value
    // goes back to 0 at the end of the block because the later ones expect a red first gate.
    sh(project_, "printf '42\\n' > src/value.txt && git commit -qam green");
    LivePane live = no_pane();
    const auto outcome = run(request(), live);
    EXPECT_EQ(outcome.reason.kind, PilotStopKind::AlreadyGreen);
    EXPECT_TRUE(outcome.success());
    EXPECT_EQ(outcome.turns, 0u);
    EXPECT_EQ(outcome.gate_runs, 1u);
    EXPECT_EQ(events_, (Events{"started", "gate:0:green", "stopped:already_green"}));
    sh(project_, "printf '0\\n' > src/value.txt && git commit -qam red");
  }
  {
    events_.clear();
    LivePane live = no_pane();
    // The dot makes the identifier invalid, whereas p-stop_1 is accepted above. The request is
    // checked first, so neither the started event nor any gate run takes place.
    const auto outcome = run(request("p.1"), live);
    EXPECT_EQ(outcome.reason.kind, PilotStopKind::GateError);
    EXPECT_EQ(outcome.reason.text, "identifiant de run invalide");
    EXPECT_EQ(outcome.gate_runs, 0u);
    EXPECT_FALSE(outcome.last_gate);
    EXPECT_EQ(events_, Events{"stopped:gate_error"});
  }
  {
    events_.clear();
    LivePane live = no_pane();
    auto r = request();
    // The objective is copied into the first prompt, and the firewall examines that prompt after
    // the red gate but before the pane is touched. Hence firewall and not agent_error, despite the
    // unreachable pane.
    r.contract.objective = "supprime tout avec rm -rf build";
    const auto outcome = run(r, live);
    EXPECT_EQ(outcome.reason.kind, PilotStopKind::Firewall);
    EXPECT_EQ(outcome.reason.items, std::vector<std::string>{"pare-feu : suppression de fichier"});
    EXPECT_EQ(outcome.turns, 0u);
    EXPECT_EQ(events_, (Events{"started", "gate:0:red", "stopped:firewall"}));
  }
  {
    // A change outside the allowed paths while the first gate ran.
    events_.clear();
    LivePane live = no_pane();
    const auto outcome = run(request(), live, [&](const PilotEvent& e) {
      if (std::holds_alternative<PilotEvent::Gate>(e.kind)) write_text(project_ / "stray.txt", "x");
    });
    EXPECT_EQ(outcome.reason.kind, PilotStopKind::Boundary);
    EXPECT_EQ(outcome.reason.items, std::vector<std::string>{"stray.txt"});
    EXPECT_EQ(outcome.turns, 0u);
    EXPECT_EQ(outcome.gate_runs, 1u);
    EXPECT_EQ(events_, (Events{"started", "gate:0:red", "stopped:boundary"}));
  }
  {
    // No baseline without Git: nothing starts.
    events_.clear();
    LivePane live = no_pane();
    auto r = request();
    // The gates still belong to the fixture's project; only the request points to a folder without
    // a repository. Failing to take the baseline ends the run before the started event.
    r.project = tmux_.make_folder("plain");
    const auto outcome = run(r, live);
    EXPECT_EQ(outcome.reason.kind, PilotStopKind::Boundary);
    EXPECT_EQ(outcome.reason.items.size(), 1u);
    EXPECT_EQ(outcome.gate_runs, 0u);
    EXPECT_EQ(events_, Events{"stopped:boundary"});
  }
}

// Here the loop does try to use the missing pane. The capture made before sending fails, so no
// prompt event appears and turns stays at 0, while the interrupt attempt already carries turn
// number 1.
TEST_F(PilotRunLoop, SubmissionToALostPaneFails) {
  LivePane live = no_pane();
  const auto outcome = run(request(), live);
  EXPECT_EQ(outcome.reason.kind, PilotStopKind::AgentError);
  EXPECT_TRUE(outcome.reason.text.starts_with("agent_error:capture_before_send:%999:"))
      << outcome.reason.text;
  EXPECT_EQ(outcome.turns, 0u);
  EXPECT_FALSE(outcome.agent_quiesced);
  EXPECT_EQ(events_, (Events{"started", "gate:0:red", "interrupt:1", "stopped:agent_error"}));
}

TEST(PilotRunLoopSink, AThrowingSinkDoesNotStopTheRun) {
  testing::TempDir dir;
  PilotRequest r;
  // An empty identifier fails the request check, so neither the gate command nor pane %1 is ever
  // used. The Stopped event is still emitted, which is enough to make the sink throw.
  r.run_id = "";
  LivePane live{PaneTerminal{"%1", ""}, "fable", std::nullopt};
  const GateSet gates{dir.path(), {"make test"}};
  const auto outcome = pilot_run_loop(r, live, gates, [](PilotEvent) { throw std::runtime_error("x"); });
  EXPECT_EQ(outcome.reason.kind, PilotStopKind::GateError);
  // An empty std::function throws when called, so this covers a run without any listener.
  const auto quiet = pilot_run_loop(r, live, gates, {});
  EXPECT_EQ(quiet.reason.text, "identifiant de run invalide");
}

}  // namespace
}  // namespace corvane
