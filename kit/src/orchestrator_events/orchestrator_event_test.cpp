/*
 * Checks stop reasons and event names against the enum and variant order that both lookups depend
 * on.
 */
#include "orchestrator_events/orchestrator_event.hpp"

#include <gtest/gtest.h>

namespace corvane {
namespace {

TEST(PlanStopReason, SuccessAndFailoverByKind) {
  // name, success, failover allowed
  const std::vector<std::tuple<std::string_view, bool, bool>> table = {
      {"already_green", true, false}, {"green", true, false},      {"max_turns", false, true},
      {"total_timeout", false, false}, {"cancelled", false, false}, {"firewall", false, false},
      {"boundary", false, false},      {"agent_error", false, true}, {"agent_timeout", false, true},
      {"gate_error", false, false},
  };
  // The row number is cast to the kind, so the rows must keep the enum's order: row 2 is
  // "max_turns", the first that allows failover.
  for (std::size_t i = 0; i < table.size(); ++i) {
    const auto& [name, success, failover] = table[i];
    PlanStopReason reason{static_cast<PilotStopKind>(i), {}, {}};
    EXPECT_EQ(reason.name(), name);
    EXPECT_EQ(reason.success(), success) << name;
    EXPECT_EQ(plan_stop_allows_failover(reason), failover) << name;
  }
}

TEST(OrchestratorEvent, KindNamesFollowTheTags) {
  EXPECT_EQ(orchestrator_event_kind_name({OrchestratorEvent::PlanStarted{"r", 2, true}}), "plan_started");
  EXPECT_EQ(orchestrator_event_kind_name({OrchestratorEvent::PlanFinished{"r", 1, 2, false}}), "plan_finished");
  // Pins Failover as the fifth alternative; moving one without moving its name would make events
  // report a neighbour's name.
  EXPECT_EQ(OrchestratorEvent{OrchestratorEvent::Failover{}}.kind.index(), 4u);
}

}  // namespace
}  // namespace corvane
