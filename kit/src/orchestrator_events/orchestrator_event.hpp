#pragma once
// Progress of a plan run: eight kinds, handed by value to the caller's
// callback on the run's thread. The run relies on nothing the callback does.
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "pilot/events/pilot_event.hpp"

namespace corvane {

// How the drive of one task ended; the same ten names as the pilot's reasons.
using PlanStopReason = PilotStopReason;

// Only these end an attempt in a way the next candidate agent may take over:
// "max_turns", "agent_error" and "agent_timeout".
bool plan_stop_allows_failover(const PlanStopReason& reason);

struct OrchestratorEvent {
  struct PlanStarted {
    std::string run_id;
    std::uint64_t total_tasks = 0;  // tasks in the dependency order
    bool resumed = false;
  };
  struct TaskSkipped {
    std::string task_id;
    std::string message;  // why the green proof still holds
  };
  struct TaskStarted {
    std::string task_id;
    std::string agent;   // routed agent
    std::string target;  // tmux target of its pane
    std::uint32_t attempt = 0;
  };
  struct TaskRouted {
    std::string task_id;
    std::string declared_agent;
    std::string agent;
    std::string explanation;  // the budget routing's text
  };
  struct Failover {
    std::string task_id;
    std::string from_agent;
    std::string to_agent;
    std::string reason;  // the failed attempt's stop reason name
    std::uint32_t attempt = 0;
  };
  struct Pilot {
    std::string task_id;
    PilotLoopEvent event;
  };
  struct TaskFinished {
    std::string task_id;
    std::string reason;
    std::uint32_t turns = 0;
    std::uint32_t gate_runs = 0;
    bool success = false;
    std::string detail;  // the refusal's own text (a gate that could not run), empty when none
  };
  struct PlanFinished {
    std::string run_id;
    std::uint64_t completed_tasks = 0;
    std::uint64_t total_tasks = 0;
    bool success = false;
    std::string reason;  // the failed task's reason, else the stop's; empty when green
  };

  // The alternative's index is the kind's tag (0 to 7).
  using Kind = std::variant<PlanStarted, TaskSkipped, TaskStarted, TaskRouted, Failover, Pilot,
                            TaskFinished, PlanFinished>;
  Kind kind;
};

// "plan_started", "task_skipped", ... one word per kind.
std::string_view orchestrator_event_kind_name(const OrchestratorEvent& event);

}  // namespace corvane
