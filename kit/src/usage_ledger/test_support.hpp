/*
 * Gives tests data that validates by default: a test takes a sample, changes fields and seals it
 * again, since changing a fingerprinted field leaves the stored hash stale. Several observations
 * can then be joined into ledger text.
 */
#pragma once
// Valid observations for the ledger's tests, built without the ledger, and
// what a finished run hands the ledger.
#include <string>
#include <vector>

#include "usage_ledger/ledger.hpp"
#include "usage_ledger/observation.hpp"

namespace corvane::usage_test {

inline UsageObservation sample(std::uint64_t recorded_at, std::string project = "proj",
                               std::vector<std::string> agents = {"codex"}, bool gate_success = true,
                               std::string terminal_status = "succeeded") {
  UsageObservation o;
  // The identifier comes from the time alone, as in "uo1700000000", so two samples with the same
  // time share it even when their projects differ.
  o.observation_id = "uo" + std::to_string(recorded_at);
  o.recorded_at = recorded_at;
  o.project_id = std::move(project);
  o.run_id = "run-1";
  o.intent = "workplan";
  o.task_class = "simple";
  o.agents = std::move(agents);
  o.elapsed_secs = 10;
  o.terminal_status = std::move(terminal_status);
  o.gate_success = gate_success;
  o.monthly_cost_status = "unknown";
  o.surface = "workplan";
  // Must stay after the other assignments, because it hashes the fields as they are at this point.
  o.observation_sha256 = usage_observation_fingerprint(o);
  return o;
}

inline UsageObservationInput run_input() {
  UsageObservationInput in;
  in.project_id = "Projet-A";
  in.run_id = "run-1";
  in.intent = "workplan";
  in.task_class = "simple";
  in.agents = {"codex"};
  in.terminal_status = "succeeded";
  in.monthly_cost_status = "not_applicable";
  in.surface = "workplan";
  in.token_kind = "unknown";
  in.gate_success = true;
  return in;
}

// Recomputes the fingerprint after the test changed fields.
inline UsageObservation sealed(UsageObservation o) {
  o.observation_sha256 = usage_observation_fingerprint(o);
  return o;
}

// Each line ends with a line feed, the last one included; an empty list gives an empty text.
inline std::string lines_of(const std::vector<UsageObservation>& observations) {
  std::string out;
  for (const auto& o : observations) out += usage_observation_line(o) + "\n";
  return out;
}

}  // namespace corvane::usage_test
