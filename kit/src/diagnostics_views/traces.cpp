/*
 * Rebuilds each run's trace from its events: how far it got, whether it is open, stopped, failed
 * or completed, and what to check. Events are grouped by run_id, sorted by time and mapped to
 * ranked stages, and the highest stage reached becomes the current one. Errors, terminal events
 * and the deadline then decide the status, in a fixed order of precedence. A receipt is applied
 * last and overrides that verdict. Sorting and limiting the list come after the receipts, since a
 * receipt can move updated_at forward.
 */
#include "diagnostics_views/traces.hpp"

#include <algorithm>
#include <map>

#include "diagnostics_views/stages.hpp"
#include "platform/clock.hpp"
#include "platform/record.hpp"
#include "platform/text.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;

bool any_of_words(std::string_view value, std::initializer_list<std::string_view> words) {
  return std::find(words.begin(), words.end(), value) != words.end();
}

bool state_in(const DiagnosticEvent& e, std::initializer_list<std::string_view> words) {
  return e.state && any_of_words(*e.state, words);
}

// One event from another component or with another code is enough to make this an ordinary run. An
// empty list would pass, so the caller rules it out first.
bool is_delivery_run(const std::vector<DiagnosticEvent>& events) {
  return std::all_of(events.begin(), events.end(), [](const DiagnosticEvent& e) {
    return e.component == "delivery" &&
           any_of_words(e.code, {"DELIVERY-READY", "DELIVERY-WORKERS", "DELIVERY-PREREQUISITE"});
  });
}

// The order matters: a terminal event with level error reads failed, and the event's own state is
// used only when it is neither an error nor terminal.
std::string step_status(const DiagnosticEvent& e) {
  if (e.level == "error") return "failed";
  if (e.terminal) return "completed";
  if (!e.state) return "observed";
  return *e.state;
}

std::optional<std::string> opt(std::optional<std::string_view> v) {
  return v ? std::optional<std::string>(std::string(*v)) : std::nullopt;
}

void apply_classification(DiagnosticTrace& t, std::string_view code) {
  const IncidentClassification c = diag_classify_trace_failure(code);
  t.stop_reason = c.likely_cause;
  t.next_action = c.next_check;
  t.confidence = c.confidence;
}


}  // namespace

std::optional<DiagnosticTrace> diag_build_trace(std::string_view run_id, std::vector<DiagnosticEvent> events,
                                                std::uint64_t now) {
  if (events.empty()) return std::nullopt;
  // Sorting comes before the references and stage pointers below are taken, because they point
  // into this vector. event_id settles the order of events with the same timestamp.
  std::stable_sort(events.begin(), events.end(), [](const DiagnosticEvent& a, const DiagnosticEvent& b) {
    if (a.timestamp != b.timestamp) return a.timestamp < b.timestamp;
    return a.event_id < b.event_id;
  });
  const DiagnosticEvent& oldest = events.front();
  const DiagnosticEvent& newest = events.back();

  DiagnosticTrace t;
  t.trace_id = keep_identifier_chars(run_id, kDiagIdentifierMax);
  for (auto it = events.rbegin(); it != events.rend(); ++it) {
    if (it->project_id) {
      t.project_id = it->project_id;
      break;
    }
  }
  t.component = newest.component;
  t.started_at = oldest.timestamp;
  t.updated_at = newest.timestamp;
  t.event_count = events.size();

  // Returns before deadlines are gathered, so a delivery trace has no deadline_at and is not
  // marked stale. Only the newest event counts: a DELIVERY-READY after a DELIVERY-PREREQUISITE
  // means there is no trace again.
  if (is_delivery_run(events)) {
    if (newest.code != "DELIVERY-PREREQUISITE") return std::nullopt;
    t.component = "delivery";
    t.status = "stopped";
    t.current_stage = "delivery_preflight";
    t.current_stage_label = "Livraison non lancee";
    t.expected_next_stage = "delivery_preflight_ready";
    t.expected_next_label = "Prerequis de l'equipe disponibles";
    t.stop_reason = newest.message;
    t.next_action = "Traiter le prerequis indique puis preparer a nouveau l'equipe. Aucune injection effectuee.";
    t.confidence = "high";
    t.terminal = true;
    t.steps.push_back({"delivery_preflight", "Prerequis indisponibles", "failed", newest.code, newest.timestamp,
                       newest.agent});
    return t;
  }

  for (const DiagnosticEvent& e : events) {
    if (e.deadline_at) t.deadline_at = std::max(t.deadline_at.value_or(0), *e.deadline_at);
  }

  std::vector<TraceStage> stages;
  for (const DiagnosticEvent& e : events) {
    if (auto s = diag_stage_of_code(e)) stages.push_back(*s);
  }
  // Rank, not time, decides progress: a low-ranked event arriving late does not move the run back.
  // Within one rank the order is by time, so the back is the latest event of the furthest rank,
  // and the first event of a repeated stage makes its step.
  std::stable_sort(stages.begin(), stages.end(), [](const TraceStage& a, const TraceStage& b) {
    if (a.rank != b.rank) return a.rank < b.rank;
    return a.event->timestamp < b.event->timestamp;
  });
  const TraceStage current =
      stages.empty()
          ? TraceStage{"event_observed", "Événement observé",
                       "Le journal contient un événement sans étape de parcours plus précise.",
                       "Lire le code du dernier événement et son composant.", "next_event", "Étape suivante", 0,
                       &newest}
          : stages.back();
  // Errors older than this are taken as overcome. Without any known stage it is the newest event's
  // time, so only errors with that same timestamp count.
  const std::uint64_t reference = current.event->timestamp;

  for (const TraceStage& s : stages) {
    const bool seen = std::any_of(t.steps.begin(), t.steps.end(),
                                  [&](const DiagnosticTraceStep& step) { return step.stage == s.stage; });
    if (seen) continue;
    t.steps.push_back({std::string(s.stage), std::string(s.label), step_status(*s.event), s.event->code,
                       s.event->timestamp, s.event->agent});
  }

  // The newest error at or after the current stage; an Operator consultation
  // failure only when nothing else failed there.
  const DiagnosticEvent* error_event = nullptr;
  const DiagnosticEvent* any_error = nullptr;
  for (auto it = events.rbegin(); it != events.rend(); ++it) {
    if (it->level != "error" || it->timestamp < reference) continue;
    if (!any_error) any_error = &*it;
    if (it->code != "operator_consultation_failed") {
      error_event = &*it;
      break;
    }
  }
  if (!error_event) error_event = any_error;

  // Looks at the whole run and not just the newest event, so a note written after the green end
  // does not reopen it. Code, terminal flag, level and state must all agree.
  const bool success_mark = std::any_of(events.begin(), events.end(), [](const DiagnosticEvent& e) {
    return e.terminal &&
           any_of_words(e.code, {"operator_consult_only_completed", "operator_headless_succeeded", "plan_completed"}) &&
           e.level != "error" && state_in(e, {"completed", "succeeded", "green"});
  });

  const DiagnosticEvent* terminal_event = nullptr;
  for (auto it = events.rbegin(); it != events.rend(); ++it) {
    if (it->terminal && it->code != "agent_settled") {
      terminal_event = &*it;
      break;
    }
  }
  const bool terminal_failure =
      terminal_event && (terminal_event->level == "error" ||
                         state_in(*terminal_event, {"failed", "timeout", "expired", "revoked", "declined", "cancelled"}));
  // Splits the failed ends: these four states give stopped, even at level error, while failed,
  // timeout or an error with another state give failed. A warning with state expired is therefore
  // a stop.
  const bool terminal_stop =
      terminal_failure && state_in(*terminal_event, {"expired", "revoked", "declined", "cancelled"});
  const bool human_wait = any_of_words(
      current.stage, {"request_prepared", "authorization_requested", "authorization_cancelled", "consultation_sealed"});

  t.current_stage = current.stage;
  t.current_stage_label = current.label;
  t.stop_reason = current.cause;
  t.next_action = current.action;
  t.expected_next_stage = opt(current.next_stage);
  t.expected_next_label = opt(current.next_label);
  t.confidence = "high";

  // The order of the branches decides. A failed newest terminal event beats an earlier green mark,
  // a green mark outweighs other errors, and both come before the deadline. A green mark at a
  // waiting stage does not complete the run, which then falls to the deadline test. Example:
  // plan_completed at -10 and a terminal event with state failed at -5 give failed.
  if (terminal_failure) {
    t.status = terminal_stop ? "stopped" : "failed";
    apply_classification(t, error_event ? error_event->code : terminal_event->code);
    t.terminal = true;
  } else if (error_event && !success_mark) {
    t.status = "failed";
    apply_classification(t, error_event->code);
    t.terminal = true;
  } else if (success_mark && !human_wait) {
    t.status = "completed";
    t.stop_reason = "Le parcours a atteint un état terminal vert.";
    t.next_action = "Aucune reprise automatique n'est requise.";
    t.expected_next_stage.reset();
    t.expected_next_label.reset();
    t.terminal = true;
  } else if (t.deadline_at && *t.deadline_at < now) {
    // The test is strict, so a deadline equal to now is still open. The expected next stage stays,
    // to show what had not been reached.
    t.status = "stopped";
    t.stale = true;
    t.terminal = true;
    t.stop_reason = "La dernière étape observée a dépassé sa deadline sans événement terminal.";
    t.next_action =
        "Vérifier le reçu et les processus avant toute reprise ; aucune poursuite automatique n'est confirmée. "
        "Une nouvelle mission nécessite une autorisation valide.";
  } else {
    t.status = human_wait ? "waiting_human" : "running";
  }
  return t;
}

// Overrides whatever the events suggested, so even a failed or stale trace becomes completed when
// the receipt says succeeded. Steps, confidence and deadline_at stay as they were. A null receipt
// or a status outside the three below leaves the trace untouched.
void diag_trace_apply_receipt(DiagnosticTrace& t, const DiagnosticTerminalReceipt* receipt) {
  if (!receipt) return;
  if (receipt->status == "failed") {
    t.status = "failed";
    t.current_stage_label = "Mission Operator en échec";
    t.stop_reason = "Le reçu d'exécution lié à cette demande indique un échec terminal.";
    t.next_action = "Inspecter les incidents de l'exécution liée avant de préparer une nouvelle mission.";
  } else if (receipt->status == "cancelled") {
    t.status = "stopped";
    t.current_stage_label = "Mission Operator annulée";
    t.stop_reason = "Le reçu d'exécution lié à cette demande indique une annulation terminale.";
    t.next_action = "Ne pas relancer cette demande annulée. Une nouvelle mission exige sa propre autorisation.";
  } else if (receipt->status == "succeeded") {
    t.status = "completed";
    t.current_stage_label = "Mission Operator terminée";
    t.stop_reason = "Le reçu d'exécution lié à cette demande indique un succès, confirmé par le reçu du parcours.";
    t.next_action = "Aucune reprise automatique n'est requise. Consulter les résultats de l'exécution liée.";
  } else {
    return;
  }
  t.current_stage = "operator_execution_finished";
  t.expected_next_stage.reset();
  t.expected_next_label.reset();
  t.updated_at = std::max(t.updated_at, receipt->finished_at);
  t.stale = false;
  t.terminal = true;
  t.terminal_receipt = *receipt;
}

std::optional<DiagnosticTrace> diag_run_trace(const TerminalReceiptMap& receipts, std::string_view run_id,
                                              std::vector<DiagnosticEvent> events, std::uint64_t now) {
  auto trace = diag_build_trace(run_id, std::move(events), now);
  // A receipt cannot create a trace: a delivery run that gave none stays without one. The lookup
  // uses run_id as given, not trace_id.
  if (trace) {
    const auto it = receipts.find(run_id);
    diag_trace_apply_receipt(*trace, it == receipts.end() ? nullptr : &it->second);
  }
  return trace;
}

std::vector<DiagnosticTrace> diag_traces_from(const std::vector<DiagnosticEvent>& window,
                                              const TerminalReceiptMap& receipts, std::uint64_t now,
                                              std::size_t limit) {
  // Each run gets its own copy of its events, which the builder can then sort.
  std::map<std::string, std::vector<DiagnosticEvent>, std::less<>> runs;
  for (const DiagnosticEvent& e : window) {
    if (e.run_id) runs[*e.run_id].push_back(e);
  }
  std::vector<DiagnosticTrace> traces;
  for (auto& [run_id, events] : runs) {
    if (auto trace = diag_run_trace(receipts, run_id, std::move(events), now)) traces.push_back(std::move(*trace));
  }
  std::stable_sort(traces.begin(), traces.end(), [](const DiagnosticTrace& a, const DiagnosticTrace& b) {
    if (a.updated_at != b.updated_at) return a.updated_at > b.updated_at;
    return a.trace_id < b.trace_id;
  });
  // Cut after sorting, as the map delivers runs by id and not by time. A limit of 0 still yields
  // one trace if there is any.
  traces.resize(std::min(traces.size(), std::clamp<std::size_t>(limit, 1, kDiagTraceMax)));
  return traces;
}

std::vector<DiagnosticTrace> diag_traces(const fs::path& home, std::size_t limit) {
  const auto window = diag_read_events(home, kDiagReadMax);
  return diag_traces_from(window, diag_terminal_receipts(home, window), unix_now_secs(), limit);
}

namespace {

constexpr RecordField kStepFields[] = {
    CORVANE_RECORD_FIELDS(DiagnosticTraceStep, stage, label, status, code, timestamp, agent)};
constexpr RecordTable<DiagnosticTraceStep> kStep{{.fields = kStepFields, .name = "DiagnosticTraceStep"}};

using T = DiagnosticTrace;
// Two macro calls keep steps between event_count and raw_content_stored in the written order.
// terminal_receipt is left out when absent, whereas an absent deadline_at is written as null.
constexpr RecordField kTraceFields[] = {
    CORVANE_RECORD_FIELDS(T, schema, trace_id, project_id, component, status, current_stage, current_stage_label,
                          expected_next_stage, expected_next_label, stop_reason, next_action, confidence,
                          started_at, updated_at, deadline_at, stale, terminal, event_count),
    record_field<&T::steps>("steps", kStep),
    CORVANE_RECORD_FIELDS(T, raw_content_stored, personal_paths_stored),
    record_field<&T::terminal_receipt>("terminal_receipt", kDiagTerminalReceiptWritten, kFieldOmitEmpty)};
constexpr RecordTable<T> kTrace{{.fields = kTraceFields, .name = "DiagnosticTrace"}};

}  // namespace

Json diag_trace_to_json(const DiagnosticTrace& t) { return record_to_json(kTrace, t); }

}  // namespace corvane
