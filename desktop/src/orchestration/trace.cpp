/*
 * Follows a consultation in the diagnostic journal under one trace id and offers this to the page
 * as two commands. Starting a trace settles the id and journals the first event; later calls pass
 * the id with a preflight stage, which a fixed table turns into level, code, state and message.
 * Both paths write through the same recorder, which refuses a malformed id before journalling.
 * Nothing is remembered here between calls, so the caller must keep the id.
 */
#include "orchestration/trace.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "diagnostics/journal.hpp"
#include "lib/command_registry.hpp"
#include "local_work_commands/local_work_commands.hpp"
#include "operator/request.hpp"
#include "platform/clock.hpp"
#include "platform/home.hpp"
#include "platform/text.hpp"
#include "projects/project.hpp"

namespace corvane {
namespace {

struct TraceStage {
  std::string_view stage, level, code, state, message;
  // Fills both the terminal and the retryable field of the event: a stage either ends the trace
  // and may be retried, or does neither.
  bool terminal_retryable;
};

// A stage without a row here is refused by the checkpoint. Keep the array size equal to the number
// of rows: a spare row would have an empty stage name, which an empty argument would match.
constexpr std::array<TraceStage, 5> kStages = {{
    {"preflight_started", "info", "orch_preflight_started", "running",
     "Préflight desktop démarré ; mission et contenu des sessions exclus", false},
    {"sessions_resolved", "info", "orch_sessions_resolved", "running",
     "Inventaire des sessions actualisé et équipe résolue", false},
    {"task_changed", "warning", "orch_task_changed", "failed", "La mission visible a changé pendant le préflight",
     true},
    {"preflight_rejected", "error", "orch_preflight_rejected", "failed",
     "Le préflight a refusé l'équipe avant l'appel du moteur", true},
    {"preflight_failed", "error", "orch_preflight_failed", "failed",
     "Le rafraîchissement des sessions a échoué avant l'appel du moteur", true},
}};

}  // namespace

bool orch_trace_id_well_formed(std::string_view id) {
  // Explicit ranges keep the test independent of the locale and well defined for negative char
  // values, unlike isalnum.
  auto trace_char = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  };
  return !id.empty() && id.size() <= 120 && std::ranges::all_of(id, trace_char);
}

Result<void> orch_diag_record(const std::filesystem::path& home, std::string_view trace_id,
                              std::string_view project_id, std::string_view level, std::string_view code,
                              std::string_view state, std::string_view message, bool terminal, bool retryable,
                              std::optional<std::uint64_t> deadline_at) {
  // The trimmed view is both what is checked and what is journalled, so " o12 " is recorded as
  // "o12".
  const std::string_view id = text_trim_ws_view(trace_id);
  if (!orch_trace_id_well_formed(id))
    return std::unexpected(std::string("identifiant de trace invalide"));
  return diag_record_run_event(home, {.component = "mission",
                                      .level = level,
                                      .code = code,
                                      .state = state,
                                      .message = message,
                                      .run_id = id,
                                      .project_id = project_id,
                                      .terminal = terminal,
                                      .retryable = retryable,
                                      .deadline_at = deadline_at});
}

// At clock value 1000 this gives 1900; near the top of the 64-bit range it stays at the maximum
// instead of wrapping to a time long past.
std::uint64_t orch_trace_deadline() { return saturating_add_u64(unix_now_secs(), kOrchTraceDeadlineSecs); }

Result<std::string> orch_trace_start(std::string_view project_id, const std::optional<std::string>& operator_request_id) {
  auto home = state_home_prepared();
  if (!home) return std::unexpected(home.error());
  const std::string project(text_trim_ws_view(project_id));
  if (!projects_find(*home, project)) return std::unexpected(std::string("projet de trace introuvable"));
  std::string trace_id;
  // A missing, empty or blank request id ends up as an empty view, which leads to a generated id.
  // A request id that is given but cannot be loaded is an error, with no fallback to a generated
  // one.
  const std::string_view request_id = operator_request_id ? text_trim_ws_view(*operator_request_id) : "";
  if (!request_id.empty()) {
    auto request = operator_request_load(*home, request_id);
    if (!request) return std::unexpected(std::string("demande Operator de trace introuvable"));
    // The comparison uses the trimmed project id, the same value that was looked up above and is
    // journalled below.
    if (request->project_id != project || operator_request_is_expired(*request, unix_now_secs()))
      return std::unexpected(std::string("demande Operator de trace expirée ou liée à un autre projet"));
    trace_id = request->request_id;
  } else {
    trace_id = fmt::format("o{}", unique_timestamp_nanos());
  }
  // The id is returned only after this event is written; if the write fails, the caller gets the
  // error and no id.
  if (auto recorded = orch_diag_record(*home, trace_id, project, "info", "orch_ui_submit", "requested",
                                       "Commande de consultation reçue par le backend ; contenu de mission non journalisé",
                                       false, false, orch_trace_deadline());
      !recorded)
    return std::unexpected(recorded.error());
  return trace_id;
}

Result<void> orch_trace_checkpoint(std::string_view trace_id, std::string_view project_id, std::string_view stage) {
  auto home = state_home_prepared();
  if (!home) return std::unexpected(home.error());
  const auto row = std::ranges::find(kStages, stage, &TraceStage::stage);
  if (row == kStages.end()) return std::unexpected(std::string("étape de trace Ruvezidoz inconnue"));
  // The deadline is counted from this call, so each stage pushes it 900 seconds beyond its own
  // time, not beyond the start of the trace.
  return orch_diag_record(*home, text_trim_ws_view(trace_id), text_trim_ws_view(project_id), row->level, row->code,
                          row->state, row->message, row->terminal_retryable, row->terminal_retryable,
                          orch_trace_deadline());
}

void register_orch_trace_commands(CommandRegistry& registry) {
  registry.set_body("orch_trace_start", [](const CommandArgs& args) -> Result<Json> {
    auto id = orch_trace_start(args.text("projectId"), args.opt_text("operatorRequestId"));
    if (!id) return std::unexpected(id.error());
    return Json(*id);
  });
  // Success has no value to return, so the page receives JSON null; a refusal passes on its
  // message unchanged.
  registry.set_body("orch_trace_checkpoint", [](const CommandArgs& args) -> Result<Json> {
    auto done = orch_trace_checkpoint(args.text("traceId"), args.text("projectId"), args.text("stage"));
    if (!done) return std::unexpected(done.error());
    return Json(nullptr);
  });
}

}  // namespace corvane
