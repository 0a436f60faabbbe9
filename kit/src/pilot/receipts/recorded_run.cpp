/*
 * Runs the pilot loop to its end and then records the outcome; a receipt error is returned beside
 * that outcome, not in place of it.
 */
#include "pilot/receipts/recorded_run.hpp"

#include "pilot/receipts/receipts.hpp"

namespace corvane {

PilotRecordedRun pilot_run_recorded(const std::filesystem::path& home, const PilotRequest& request,
                                    LivePane& live, const GateSet& gates,
                                    const PilotEventSink& sink) {
  PilotOutcome outcome = pilot_run_loop(request, live, gates, sink);
  auto receipt = pilot_write_receipt(home, request, outcome);
  return {std::move(outcome), std::move(receipt)};
}

}  // namespace corvane
