/*
 * Derives incidents from run summaries and journal events, and closes them again by appending
 * events. diag_incidents reads the window once, summarises its runs and hands both to
 * diag_incidents_from, which turns stale runs and distinct error events into incidents, sorts them
 * and cuts the list. No incident is stored or edited: a closing event marks the run as ended, and
 * the next derivation sees that through the run's summary. Both closing operations therefore
 * depend on the states that successful_state accepts.
 */
#include "diagnostics_views/incidents.hpp"

#include <algorithm>
#include <array>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "platform/clock.hpp"
#include "platform/record.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;

// An unused second needle is left empty. The result holds views, so its texts must outlive every
// copy; string literals do.
struct ClassRule {
  std::array<std::string_view, 2> needles;  // one or two substrings
  IncidentClassification result;
};

// Order decides: the first rule with a matching needle wins, so a narrow rule has to stand before
// a broad one. "plan_gate_error" takes the gate_error entry, not the later "plan_" one.
constexpr std::array<ClassRule, 8> kClassRules = {{
    {{"boundary", ""},
     {"critical", "Une mutation Git est sortie du périmètre autorisé.",
      "Inspecter le diff Git avant toute reprise et corriger le contrat de chemins si nécessaire.", "high"}},
    {{"firewall", ""},
     {"critical", "Le pare-feu a suspendu une consigne ou un diagnostic dangereux.",
      "Reformuler la tâche ou le gate sans contourner le pare-feu.", "high"}},
    {{"timeout", ""},
     {"error", "Une session ou la mission entière n'a pas terminé avant sa limite.",
      "Inspecter les sessions pour un dialogue de quota, un client occupé ou un compositeur bloqué.", "high"}},
    {{"gate_error", ""},
     {"error", "Le gate objectif n'a pas pu être exécuté ou évalué.",
      "Valider la commande du gate et la relancer directement dans le projet.", "high"}},
    {{"max_turns", ""},
     {"error", "Le gate est resté rouge après le nombre maximal de corrections.",
      "Lire le dernier état du run et réduire la tâche avant une nouvelle boucle.", "high"}},
    {{"handoff", "recovery_failed"},
     {"critical", "La transition durable entre consultation et construction est incomplete ou incoherente.",
      "Verifier les empreintes du handoff et du Work Plan avant toute nouvelle execution.", "high"}},
    {{"agent", "consultation_failed"},
     {"error", "Une contribution attendue n'a pas été collectée dans un état exploitable.",
      "Inspecter la session concernée, puis la chronologie du run avant de relancer.", "medium"}},
    {{"plan_", ""},
     {"error", "Le Work Plan n'a pas terminé toutes ses tâches avec un gate vert.",
      "Ouvrir le run exact et identifier la première tâche non verte.", "high"}},
}};

constexpr IncidentClassification kUnclassified = {
    "error", "Le composant a produit une erreur structurée non classée plus précisément.",
    "Lire la chronologie du run et vérifier le composant indiqué.", "low"};

// Shared by deadline_incident, which writes it, and diag_archive_incidents, which skips incidents
// carrying it.
constexpr std::string_view kDeadlineCode = "deadline_expired_without_terminal";

// Unknown text ranks 0, below "warning", so a foreign severity in a JSON document sorts last among
// incidents of equal openness.
int severity_rank(std::string_view severity) {
  if (severity == "critical") return 3;
  if (severity == "error") return 2;
  if (severity == "warning") return 1;
  return 0;
}

// "expired", "failed" and "cancelled" are not successes: a run that ended in one of them keeps its
// error incidents open.
bool successful_state(std::string_view state) {
  return state == "completed" || state == "succeeded" || state == "settled" || state == "green";
}


// The id comes from the run and the detection time from its deadline, not from the clock, so
// repeated derivations of the same stale run give the same incident.
DiagnosticIncident deadline_incident(const RunSummary& s) {
  DiagnosticIncident i;
  i.incident_id = "incident-stale-" + s.run_id;
  i.severity = "error";
  i.status = "open";
  i.component = s.component;
  i.code = std::string(kDeadlineCode);
  i.run_id = s.run_id;
  i.project_id = s.project_id;
  i.detected_at = s.deadline_at.value_or(0);
  i.deadline_at = s.deadline_at;
  i.likely_cause = "La dernière attente connue a dépassé sa deadline sans état terminal.";
  i.next_check = "Inspecter la chronologie du run puis la disponibilité des sessions.";
  i.confidence = "high";
  i.retryable = true;
  return i;
}

// The event that closes a run for good, in `state`, never to be retried.
DiagnosticEvent closing_event(DiagnosticEvent e, const std::string& run_id,
                              const std::optional<std::string>& project_id, std::string_view state) {
  e = diag_event_with_run_id(std::move(e), run_id);
  if (project_id) e = diag_event_with_project_id(std::move(e), *project_id);
  e = diag_event_with_state(std::move(e), state);
  e.terminal = true;
  e.retryable = false;
  return e;
}

// Stops at the first failing append. Events written before it stay in the journal, and the caller
// gets the error instead of their count.
Result<std::uint64_t> append_all(const fs::path& home, std::vector<DiagnosticEvent> events) {
  std::uint64_t count = 0;
  for (DiagnosticEvent& event : events) {
    if (auto r = diag_append_event(home, std::move(event)); !r) return std::unexpected(r.error());
    ++count;
  }
  return count;
}

}  // namespace

// Matches substrings anywhere in the code, case-sensitively. "handoff_timeout" meets the timeout
// rule before the handoff one and comes out as "error", not "critical".
IncidentClassification diag_classify_error_code(std::string_view code) {
  for (const ClassRule& rule : kClassRules) {
    for (std::string_view needle : rule.needles) {
      // The emptiness test is needed because find("") succeeds at position 0: without it, the
      // first rule with an unused needle would match every code.
      if (!needle.empty() && code.find(needle) != std::string_view::npos) return rule.result;
    }
  }
  return kUnclassified;
}

bool incident_order(const DiagnosticIncident& a, const DiagnosticIncident& b) {
  const bool a_open = a.status != "resolved";
  const bool b_open = b.status != "resolved";
  // Openness outweighs severity: an open "error" comes before a resolved "critical".
  if (a_open != b_open) return a_open;
  const int ra = severity_rank(a.severity), rb = severity_rank(b.severity);
  if (ra != rb) return ra > rb;
  if (a.detected_at != b.detected_at) return a.detected_at > b.detected_at;
  return a.incident_id < b.incident_id;
}

// Documents may lack members or hold other types, so each key has a fallback instead of failing:
// not open, rank 0, time 0.
bool incident_order(const Json& a, const Json& b) {
  auto text = [](const Json& o, std::string_view key) -> const std::string* {
    const Json* v = json_find(o, key);
    return v && v->is_string() ? v->get_ptr<const std::string*>() : nullptr;
  };
  auto open = [&](const Json& o) {
    const std::string* s = text(o, "status");
    return s && *s == "open";
  };
  auto rank = [&](const Json& o) {
    const std::string* s = text(o, "severity");
    return s ? severity_rank(*s) : 0;
  };
  auto detected = [](const Json& o) -> std::uint64_t {
    const Json* v = json_find(o, "detected_at");
    return v ? json_u64(*v).value_or(0) : 0;
  };
  if (open(a) != open(b)) return open(a);
  if (rank(a) != rank(b)) return rank(a) > rank(b);
  if (detected(a) != detected(b)) return detected(a) > detected(b);
  const std::string* ia = text(a, "incident_id");
  const std::string* ib = text(b, "incident_id");
  // An incident without an id precedes one that has it. Two without compare equal, and a stable
  // sort keeps their given order.
  if (!ia || !ib) return !ia && ib;
  return *ia < *ib;
}

std::vector<DiagnosticIncident> diag_incidents_from(const std::vector<RunSummary>& summaries,
                                                    const std::vector<DiagnosticEvent>& window,
                                                    std::size_t limit, bool include_resolved) {
  // Keys and pointers refer into `summaries`, which must stay unchanged while the map is used.
  std::unordered_map<std::string_view, const RunSummary*> by_run;
  for (const RunSummary& s : summaries) by_run[s.run_id] = &s;

  std::vector<DiagnosticIncident> incidents;
  for (const RunSummary& s : summaries) {
    if (s.stale) incidents.push_back(deadline_incident(s));
  }

  // The window is newest first, so the first event of an identity is its latest occurrence and
  // later matches are dropped. The same code, run, component and task from two agents gives two
  // incidents; a differing message alone does not.
  std::unordered_set<std::string> seen;
  for (const DiagnosticEvent& event : window) {
    if (event.level != "error") continue;
    const auto part = [](const std::optional<std::string>& v) -> std::string_view {
      if (v) return *v;
      return "none";
    };
    std::string identity = fmt::format("{}|{}|{}|{}|{}", part(event.run_id), event.component, event.code,
                                       part(event.task_id), part(event.agent));
    if (!seen.insert(std::move(identity)).second) continue;

    // An error without a run, or whose run is not among the summaries, has nothing that could
    // resolve it and counts as open.
    bool resolved = false;
    if (event.run_id) {
      if (auto it = by_run.find(*event.run_id); it != by_run.end()) {
        const RunSummary& s = *it->second;
        resolved = s.terminal && s.state && successful_state(*s.state);
      }
    }
    if (resolved && !include_resolved) continue;

    const IncidentClassification c = diag_classify_error_code(event.code);
    DiagnosticIncident i;
    // Built from the newest occurrence, so the id changes when the same error is logged again.
    i.incident_id = "incident-" + event.event_id;
    i.severity = c.severity;
    i.status = resolved ? "resolved" : "open";
    i.component = event.component;
    i.code = event.code;
    i.run_id = event.run_id;
    i.project_id = event.project_id;
    i.task_id = event.task_id;
    i.agent = event.agent;
    i.detected_at = event.timestamp;
    i.deadline_at = event.deadline_at;
    i.likely_cause = c.likely_cause;
    i.next_check = c.next_check;
    i.confidence = c.confidence;
    i.retryable = event.retryable;
    incidents.push_back(std::move(i));
  }

  // Sorting precedes the cut, so what falls off is the end of the order: resolved, milder or older
  // incidents.
  std::stable_sort(incidents.begin(), incidents.end(),
                   [](const DiagnosticIncident& a, const DiagnosticIncident& b) { return incident_order(a, b); });
  // A limit of 0 gives 1 and 500 gives 100. The min keeps resize from padding a short list with
  // blank incidents.
  incidents.resize(std::min(incidents.size(), std::clamp<std::size_t>(limit, 1, kDiagIncidentMax)));
  return incidents;
}

std::vector<DiagnosticIncident> diag_incidents(const fs::path& home, std::size_t limit, bool include_resolved) {
  // One read serves both the run summaries and the error events.
  const auto window = diag_read_events(home, kDiagReadMax);
  const auto summaries =
      diag_summarize_runs(window, diag_terminal_receipts(home, window), unix_now_secs(), kDiagSummaryMax);
  return diag_incidents_from(summaries, window, limit, include_resolved);
}

Result<std::uint64_t> diag_archive_incidents(const fs::path& home) {
  std::vector<DiagnosticEvent> events;
  std::unordered_set<std::string> archived;
  for (const DiagnosticIncident& i : diag_incidents(home, kDiagSummaryMax, false)) {
    // Stale runs are left to diag_resolve_stale_deadlines. Without a run id there is no run to
    // close.
    if (i.code == kDeadlineCode || !i.run_id) continue;
    // One closing event covers all of a run's incidents; its text names the code of the first in
    // incident order.
    if (!archived.insert(*i.run_id).second) continue;
    // Level "info" keeps this event from becoming an incident itself, and the state "completed"
    // below is one that successful_state accepts, so the run's errors then derive as resolved.
    DiagnosticEvent e = diag_event_new(i.component, "info", "incident_archived",
                                       fmt::format("incident historique archivé · code {} · sans rejouer le run", i.code));
    events.push_back(closing_event(std::move(e), *i.run_id, i.project_id, "completed"));
  }
  return append_all(home, std::move(events));
}

// The terminal event ends the run's staleness, but "expired" is no success: its deadline incident
// goes while its error incidents stay open.
Result<std::uint64_t> diag_resolve_stale_deadlines(const fs::path& home) {
  std::vector<DiagnosticEvent> events;
  for (const RunSummary& s : diag_run_summaries(home, kDiagSummaryMax)) {
    if (!s.stale) continue;
    DiagnosticEvent e =
        diag_event_new(s.component, "warning", "deadline_expired_resolved",
                       fmt::format("attente expirée clôturée sans contenu brut · dernier code {}", s.last_code));
    events.push_back(closing_event(std::move(e), s.run_id, s.project_id, "expired"));
  }
  return append_all(home, std::move(events));
}

namespace {

// The JSON form of incident_order looks up status, severity, detected_at and incident_id by these
// names, so renaming one here affects sorting there.
constexpr RecordField kIncidentFields[] = {CORVANE_RECORD_FIELDS(
    DiagnosticIncident, schema, incident_id, severity, status, component, code, run_id, project_id, task_id, agent,
    detected_at, deadline_at, likely_cause, next_check, confidence, retryable, raw_content_stored,
    personal_paths_stored)};
constexpr RecordTable<DiagnosticIncident> kIncident{{.fields = kIncidentFields, .name = "DiagnosticIncident"}};

}  // namespace

Json diag_incident_to_json(const DiagnosticIncident& i) { return record_to_json(kIncident, i); }

}  // namespace corvane
