#pragma once
// Progress of a consultation run, handed by value to the caller's callback on
// the run's own thread, one event at a time.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace corvane {

// One byte; the names are what the desktop shows and journals.
enum class AgentRunState : std::uint8_t {
  Queued = 0,     // the agent's thread is prepared
  Injected = 1,   // right before the thread starts
  Settled = 2,    // its answer was collected
  Timeout = 3,    // the thread gave up at its time limit
  Cancelled = 4,  // the thread saw the cancel marker
  Failed = 5,     // any other failure, a lost thread, or no transport
};

// "queued", "injected", "settled", "timeout", "cancelled", "failed".
std::string_view agent_run_state_name(AgentRunState state);
std::optional<AgentRunState> agent_run_state_from_byte(std::uint8_t value);

struct RunnerEvent {
  // A phase or notice line of the run.
  struct Phase { std::string text; };
  // Progress of one team agent. deadline_at: for queued and injected, when the
  // agent's thread limit runs out; otherwise the time of the event.
  struct AgentState {
    std::string agent;
    AgentRunState state = AgentRunState::Queued;
    std::uint64_t deadline_at = 0;
    std::string detail;
  };
  // An answer, or a notice shown in the answer stream.
  struct Response { std::string agent; std::string text; };
  // The final synthesis; at most once per run.
  struct Final { std::string text; };

  using Kind = std::variant<Phase, AgentState, Response, Final>;
  Kind kind;
};

}  // namespace corvane
