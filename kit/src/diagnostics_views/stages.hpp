#pragma once
// The trace stage catalogue: where a journal event places its run on the
// road (Operator request, authorisation, lane, preflight, contributions,
// synthesis, seal, build, gates, completion), and why a failing code failed.
// Pure lookups on the event code, exact and case-sensitive.
#include <cstdint>
#include <optional>
#include <string_view>

#include "diagnostics_views/incidents.hpp"
#include "diagnostics/journal.hpp"

namespace corvane {

struct TraceStage {
  std::string_view stage;
  std::string_view label;
  std::string_view cause;   // why a run standing here is not further
  std::string_view action;  // what to check or do
  std::optional<std::string_view> next_stage;
  std::optional<std::string_view> next_label;
  std::uint16_t rank = 0;   // 10 to 210; higher is further
  const DiagnosticEvent* event = nullptr;  // the event it was derived from
};

std::optional<TraceStage> diag_stage_of_code(const DiagnosticEvent& event);
// The failure table, else diag_classify_error_code.
IncidentClassification diag_classify_trace_failure(std::string_view code);

}  // namespace corvane
