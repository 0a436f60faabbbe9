/*
 * Merges journal incidents, counts of unreadable state files and sessions that wait on a person
 * into one list. All rows are gathered first, then ordered, counted and only then cut to the
 * requested size, so the counts describe the whole list and not just the returned part. Two tables
 * decide which unreadable files and which session states give a row, and with what text. The entry
 * point that takes a home folder reads the journal and the counts, then hands them to the function
 * that works on values already read.
 */
#include "mcp/incidents_document.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "diagnostics_views/incidents.hpp"

namespace corvane {
namespace {

constexpr std::string_view kIncidentSchema = "corvane-diagnostic-incident-v1";

// Ties a counter to its code and French label. The member pointer lets one loop read every
// counter, and the code also ends the incident id, so codes must stay distinct.
struct PersistenceKind {
  std::string_view code;
  std::uint64_t PersistenceCounts::*unreadable;
  std::string_view label;
};

// A new kind needs a row here and a larger array size; the loop that builds the rows then picks it
// up.
constexpr std::array<PersistenceKind, 5> kPersistenceKinds = {{
    {"project_profile_unreadable", &PersistenceCounts::unreadable_project_profiles, "fiche(s) projet"},
    {"plan_state_unreadable", &PersistenceCounts::unreadable_plan_states, "état(s) de plan"},
    {"pilot_receipt_unreadable", &PersistenceCounts::unreadable_pilot_receipts, "reçu(s) pilote"},
    {"journey_state_unreadable", &PersistenceCounts::unreadable_journeys, "reçu(s) de parcours"},
    {"continuity_state_unreadable", &PersistenceCounts::unreadable_continuity_states,
     "registre(s) de continuité"},
}};

// The table is also the filter: a session whose state has no row here, such as "ready", gives no
// incident.
struct SessionAdvice {
  std::string_view state;
  std::string_view severity;
  std::string_view likely_cause;
  std::string_view next_check;
};

constexpr std::array<SessionAdvice, 5> kSessionAdvice = {{
    {"unknown", "warning", "L'état du client officiel n'est pas reconnu de façon sûre.",
     "Inspecter visuellement la session ; aucune injection ne doit être autorisée."},
    {"interactive", "warning", "Un choix ou un brouillon humain bloque la session officielle.",
     "Terminer ou annuler l'interaction dans la session avant toute injection."},
    {"quota_dialog", "error", "Le client officiel attend une décision humaine liée au quota ou au modèle.",
     "Résoudre le dialogue dans la session officielle avant de reprendre la mission."},
    {"authentication", "error", "Le client officiel demande une authentification.",
     "Se reconnecter dans la session officielle, puis relancer le préflight."},
    {"approval_dialog", "warning", "Le client officiel attend une approbation humaine de commande.",
     "Examiner puis accepter ou refuser la commande dans la session officielle ; Corvane ne valide jamais à la "
     "place de l'utilisateur."},
}};

// Starts a row for the two sources outside the journal. Status is always "open", so each such row
// adds to the open count. The caller still has to add the id, code, severity, cause and next
// check, then sort the keys.
Json base_incident(std::string_view source, std::string_view component, bool retryable) {
  Json incident = Json::object();
  incident["schema"] = kIncidentSchema;
  incident["source"] = source;
  incident["component"] = component;
  incident["status"] = "open";
  incident["confidence"] = "high";
  incident["retryable"] = retryable;
  incident["raw_content_stored"] = false;
  incident["personal_paths_stored"] = false;
  return incident;
}

// Gives null both for an absent key and for a value that is not a string. The pointer leads into
// `object`, so it must not outlive it.
const std::string* string_at(const Json& object, std::string_view key) {
  const Json* value = json_find(object, key);
  return value && value->is_string() ? value->get_ptr<const std::string*>() : nullptr;
}

void append_session_incidents(const Json& sessions, std::vector<Json>& out) {
  if (!sessions.is_object()) return;
  // Only an explicit false means unavailable; without the key, the list is read as usual.
  if (const Json* available = json_find(sessions, "available"); available && *available == false) {
    Json incident = base_incident("session_snapshot", "sessions", true);
    incident["incident_id"] = "incident-session-inspection-unavailable";
    incident["code"] = "session_inspection_unavailable";
    incident["severity"] = "error";
    // Written as null and not left out, so this row has the same 16 keys as the row of a single
    // session.
    incident["session_ref"] = nullptr;
    incident["provider"] = nullptr;
    incident["project_id"] = nullptr;
    incident["likely_cause"] = "Le transport tmux n'a pas pu être inspecté.";
    incident["next_check"] = "Vérifier que tmux est disponible, puis relire les sessions.";
    out.push_back(json_sorted_keys(incident));
    // One row stands for all sessions, since a list from a failed inspection is not read.
    return;
  }
  const Json* list = json_find(sessions, "sessions");
  if (!list || !list->is_array()) return;
  for (const Json& entry : *list) {
    if (!entry.is_object()) continue;
    const std::string* provider = string_at(entry, "provider");
    // A session without a provider is dropped, whereas one without a state is still reported, as
    // "unknown".
    if (!provider || provider->empty()) continue;
    const std::string* state_text = string_at(entry, "state");
    const std::string state = state_text ? *state_text : "unknown";
    const auto advice = std::find_if(kSessionAdvice.begin(), kSessionAdvice.end(),
                                     [&](const SessionAdvice& a) { return a.state == state; });
    if (advice == kSessionAdvice.end()) continue;
    const std::string* ref = string_at(entry, "session_ref");
    const std::string session_ref = ref ? *ref : "session-unknown";
    const Json* project = json_find(entry, "project_id");

    Json incident = base_incident("session_snapshot", "sessions", true);
    // A session with no reference in state "quota_dialog" gives
    // "incident-session-unknown-quota_dialog".
    incident["incident_id"] = fmt::format("incident-{}-{}", session_ref, state);
    incident["code"] = "session_" + state;
    incident["severity"] = advice->severity;
    incident["session_ref"] = session_ref;
    incident["provider"] = *provider;
    // Copied as it stands, whatever its type; an absent project becomes null.
    incident["project_id"] = project ? *project : Json(nullptr);
    incident["likely_cause"] = advice->likely_cause;
    incident["next_check"] = advice->next_check;
    out.push_back(json_sorted_keys(incident));
  }
}

}  // namespace

Json mcp_incidents_document_from(std::vector<Json> incidents, const PersistenceCounts& counts,
                                 const Json& sessions, std::size_t maximum, bool include_resolved) {
  for (const auto& kind : kPersistenceKinds) {
    const std::uint64_t unreadable = counts.*kind.unreadable;
    // A kind gives at most one row, however many files it covers: two unreadable plan states give
    // a single row whose text begins "2 état(s) de plan".
    if (unreadable == 0) continue;
    Json incident = base_incident("persistence_snapshot", "persistence", false);
    incident["incident_id"] = fmt::format("incident-{}", kind.code);
    incident["code"] = kind.code;
    incident["severity"] = "warning";
    incident["likely_cause"] =
        fmt::format("{} {} ne correspondent pas au schéma courant.", unreadable, kind.label);
    incident["next_check"] = "Conserver le fichier pour audit, puis migrer ou archiver explicitement son schéma.";
    incidents.push_back(json_sorted_keys(incident));
  }
  append_session_incidents(sessions, incidents);
  // Must follow the last append. Rows that incident_order holds equal keep the order of gathering:
  // journal, state files, sessions.
  std::stable_sort(incidents.begin(), incidents.end(),
                   [](const Json& a, const Json& b) { return incident_order(a, b); });

  std::uint64_t open = 0, critical = 0, stale = 0;
  for (const Json& incident : incidents) {
    const std::string* status = string_at(incident, "status");
    const std::string* severity = string_at(incident, "severity");
    const std::string* code = string_at(incident, "code");
    // A row without a status is not open. Critical rows count only while open, but the stale count
    // below ignores the status.
    const bool is_open = status && *status == "open";
    open += is_open;
    critical += is_open && severity && *severity == "critical";
    stale += code && *code == "deadline_expired_without_terminal";
  }
  const std::size_t total = incidents.size();
  // The total is taken before the cut, and at least one row may stay: a maximum of 0 becomes 1,
  // and 500 becomes 100. With 40 rows and a maximum of 30, the total is 40 and 30 are returned.
  const std::size_t keep = std::clamp<std::size_t>(maximum, 1, kMcpIncidentsMax);
  if (incidents.size() > keep) incidents.resize(keep);

  Json doc = Json::object();
  doc["schema"] = kMcpIncidentsSchema;
  doc["total_count"] = total;
  // Has to be read before the list is moved into the document below.
  doc["returned_count"] = incidents.size();
  doc["open_count"] = open;
  doc["critical_count"] = critical;
  doc["stale_run_count"] = stale;
  // Only repeated here; resolved rows are not filtered in this function, so the caller must have
  // chosen them when reading the journal.
  doc["include_resolved"] = include_resolved;
  doc["incidents"] = Json(std::move(incidents));
  doc["analysis"] = "deterministic_rules_only";
  doc["read_only"] = true;
  doc["raw_content_included"] = false;
  doc["personal_paths_included"] = false;
  return json_sorted_keys(doc);
}

std::vector<Json> mcp_journal_incidents(const std::filesystem::path& home, bool include_resolved) {
  // Asks for kMcpIncidentsMax and not for the caller's smaller maximum, so the counts can cover
  // rows that are later cut.
  return mcp_journal_incident_rows(diag_incidents(home, kMcpIncidentsMax, include_resolved));
}

std::vector<Json> mcp_journal_incident_rows(const std::vector<DiagnosticIncident>& incidents) {
  std::vector<Json> journal;
  for (const auto& incident : incidents) {
    Json j = diag_incident_to_json(incident);
    j["source"] = "diagnostic_event";
    // The source is added after the conversion, so sorting has to come last.
    journal.push_back(json_sorted_keys(j));
  }
  return journal;
}

Json mcp_incidents_document(const std::filesystem::path& home, const Json& sessions, std::size_t maximum,
                            bool include_resolved) {
  auto journal = mcp_journal_incidents(home, include_resolved);
  return mcp_incidents_document_from(std::move(journal), mcp_count_state_files(home), sessions, maximum,
                                     include_resolved);
}

}  // namespace corvane
