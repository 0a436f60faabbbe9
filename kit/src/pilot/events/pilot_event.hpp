#pragma once
// What a pilot loop reports while it drives one agent's pane: one PilotEvent
// per step, handed by value to the caller's sink, and the reason it stopped.
// The stop-reason names are stored data (receipts, plan states, journal codes).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "pilot/gates/gates.hpp"  // GateRun, one gate check

namespace corvane {

enum class PilotStopKind : std::uint8_t {
  AlreadyGreen = 0,
  Green = 1,
  MaxTurns = 2,
  TotalTimeout = 3,
  Cancelled = 4,
  Firewall = 5,      // carries the refusals
  Boundary = 6,      // carries the offending changes
  AgentError = 7,    // carries a text
  AgentTimeout = 8,
  GateError = 9,     // carries a text
};

// "already_green", "green", "max_turns", ...
std::string_view pilot_stop_kind_name(PilotStopKind kind);
std::optional<PilotStopKind> pilot_stop_kind_from_name(std::string_view name);

struct PilotStopReason {
  PilotStopKind kind = PilotStopKind::AlreadyGreen;
  std::vector<std::string> items;  // firewall, boundary
  std::string text;                // agent_error, gate_error

  std::string_view name() const { return pilot_stop_kind_name(kind); }
  // A run succeeds exactly on already_green and green.
  bool success() const { return kind == PilotStopKind::AlreadyGreen || kind == PilotStopKind::Green; }
};

struct PilotEvent {
  struct Started { std::string run_id; };
  struct Gate { GateRun run; std::uint32_t turn = 0; };
  struct PromptSent { std::uint32_t turn = 0; };
  struct AgentSettled { std::uint32_t turn = 0; };
  struct AgentTimeout { std::uint32_t turn = 0; };
  struct InterruptRequested { std::uint32_t turn = 0; };
  struct AgentQuiesced { std::uint32_t turn = 0; };
  struct Stopped { PilotStopReason reason; };

  // The alternative's index is the event's code (0 to 7).
  using Kind = std::variant<Started, Gate, PromptSent, AgentSettled, AgentTimeout,
                            InterruptRequested, AgentQuiesced, Stopped>;
  Kind kind;
};

// The plan orchestrator's name for the same record.
using PilotLoopEvent = PilotEvent;

}  // namespace corvane
