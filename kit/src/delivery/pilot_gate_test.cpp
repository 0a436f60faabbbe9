// The delivery gate inside a real pilot run: a client double in a private
// tmux pane repairs the candidate copy, and the pilot's gate
// "corvane-delivery <id>" judges it in process with scripted verdicts.
#include <gtest/gtest.h>

#include "delivery/gate.hpp"
#include "delivery/run.hpp"
#include "delivery/test_fixture.hpp"
#include "interactive_testing.hpp"
#include "pilot/run/loop.hpp"
#include "pilot/run/test_request.hpp"
#include "platform/clock.hpp"
#include "platform/process.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The verdict source and the gate runner set here are global hooks, so TearDown resets both; a
// later test would otherwise be judged by this scripted page check.
class DeliveryPilotGate : public ::testing::Test {
 protected:
  void SetUp() override {
    delivery_register_gate();
    // The page passes once it says "repare".
    delivery_set_verdict_source_for_tests([](const fs::path&, std::string_view entrypoint,
                                             const StaticSiteFiles& files, std::string_view,
                                             std::chrono::nanoseconds) {
      // One flag picks both the detail text and the counts, so the two always agree: a page with
      // "repare" gives "browser:ok (1/1)" with 1 of 1, another page 0 of 1. The lookup throws if
      // the entrypoint is not among the files.
      const bool fixed = files.at(std::string(entrypoint)).find("repare") != std::string::npos;
      return judge_make_verdict("html", fixed ? "browser:ok (1/1)" : "browser:text_equals (0/1)", true, true,
                                JudgeTestCounts{fixed ? 1u : 0u, 1u});
    });
  }
  void TearDown() override {
    delivery_set_verdict_source_for_tests({});
    pilot_set_delivery_gate_runner({});
  }

  // The criterion is the same gate string that run() validates, and index.html is the one path the
  // agent may change. Two turns leave room for one repair and a spare.
  PilotRequest request(const fs::path& project) const {
    PilotRequest r = testing::pilot_test_request("d1", project);
    r.contract.objective = "reparer la page";
    r.contract.allowed_paths = {"index.html"};
    r.contract.criterion = gate_;
    r.passport.project = "delivery";
    r.max_turns = 2;
    return r;
  }

  // Gate events are appended to gates_ in the order they arrive and other event kinds are dropped,
  // so a test can read the red and green runs by index.
  PilotOutcome run(const fs::path& project, LivePane& live) {
    auto set = pilot_validate_gates(project, {gate_});
    EXPECT_TRUE(set) << set.error();
    return pilot_run_loop(request(project), live, *set, [this](PilotEvent e) {
      if (auto* gate = std::get_if<PilotEvent::Gate>(&e.kind)) gates_.push_back(gate->run);
    });
  }

  // For runs that must stop at the gate: both uses expect GateError, so the pane is never the
  // reason for the stop.
  static LivePane no_pane() { return LivePane{PaneTerminal{"%999", ""}, "fable", std::nullopt}; }

  // Declaration order matters: home_env_ reads w_, and candidate_ and gate_ are built from
  // created_.
  delivery_testing::Workspace w_;
  testing::ScopedEnv home_env_{"CORVANE_HOME", w_.home.path().string()};
  DeliveryView created_ = w_.create();
  fs::path candidate_ = w_.folder(created_) / "candidate";
  std::string gate_ = "corvane-delivery " + created_.id;
  testing::PrivateTmux tmux_;
  std::vector<GateRun> gates_;
};

TEST_F(DeliveryPilotGate, RefusedBeforeTheBaselineIsCheckedAndOutsideTheCandidate) {
  LivePane live = no_pane();
  auto unchecked = run(candidate_, live);
  EXPECT_EQ(unchecked.reason.kind, PilotStopKind::GateError);
  EXPECT_TRUE(unchecked.reason.text.ends_with(
      "DELIVERY-BASELINE: verifier un original intact avant tout appel agent"))
      << unchecked.reason.text;

  // With a baseline recorded, the next run gets past the first refusal and reaches the check on
  // the working project.
  ASSERT_TRUE(delivery_run_checks(w_.home.path(), created_.id, "baseline", 65s, std::nullopt, unix_now_nanos()));
  // The source project as a committed worktree of its own.
  Command git("sh");
  // The identity is given inline so the commit needs no git configuration on the host, and the &&
  // chain makes exit code 0 prove that all three steps worked.
  git.arg("-c").arg("git init -q && git add -A && git -c user.name=t -c user.email=t@t commit -qm s");
  git.cwd = w_.source.path();
  ASSERT_EQ(run_command_with_timeout(std::move(git), 30s)->exit_code, 0u);
  LivePane elsewhere = no_pane();
  auto outside = run(w_.source.path(), elsewhere);
  EXPECT_EQ(outside.reason.kind, PilotStopKind::GateError);
  EXPECT_TRUE(outside.reason.text.ends_with("DELIVERY-GATE: mauvais projet de travail"))
      << outside.reason.text << "|" << outside.reason.name();
}

TEST_F(DeliveryPilotGate, TurnsGreenOnceTheAgentRepairsTheCandidate) {
  ASSERT_TRUE(delivery_run_checks(w_.home.path(), created_.id, "baseline", 65s, std::nullopt, unix_now_nanos()));
  // The client double's turn is to overwrite index.html with the text the scripted verdict looks
  // for.
  tmux_.script("claude", "set busy_ms 300\nrun busy printf '<p>repare</p>\\n' > index.html\n");
  const auto pane = tmux_.start_client("w-claude", "claude", candidate_);
  // The prompt must be on screen before the pane is checked as alive.
  tmux_.wait_for(pane, "? for shortcuts");
  auto live = provider_terminal_check_alive(provider_terminal_new("fable", pane));
  ASSERT_TRUE(live) << live.error();
  const auto outcome = run(candidate_, *live);
  EXPECT_EQ(outcome.reason.kind, PilotStopKind::Green) << outcome.reason.text;
  // The red gate before the turn, then the green one.
  ASSERT_EQ(gates_.size(), 2u);
  // The red output names the delivery by the first eight characters of its id.
  EXPECT_TRUE(gates_[0].output.starts_with("DELIVERY " + created_.id.substr(0, 8) + " : failed. ")) << gates_[0].output;
  // A passing set is reported as the pilot's combined record, without output.
  EXPECT_TRUE(gates_[1].passed);
  EXPECT_EQ(gates_[1].command, gate_);
  EXPECT_EQ(gates_[1].exit_code, 0);
  // The status is loaded afresh from the home folder, so the green result must have been stored,
  // not just returned.
  EXPECT_EQ(delivery_load_view(w_.home.path(), created_.id)->status, "technical_checks_passed");
}

}  // namespace
}  // namespace corvane
