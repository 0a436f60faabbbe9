/*
 * Turns the worker entries into one verdict and carries it into both a journal event and the
 * returned report. The flags of the entries are read first; the resulting boolean picks the
 * status, the next step, the event level and the event code, so event and report agree. The
 * summary text becomes the event's message and is not part of the report.
 */
#include "delivery_mcp/preflight.hpp"

#include "diagnostics/journal.hpp"

namespace corvane {
namespace {

constexpr std::string_view kOpenedNext =
    "Clients ouverts ; verifier les prerequis de mission. Aucune demande preparee, aucune injection.";
constexpr std::string_view kBlockedNext =
    "Traiter l'etat indique dans le client concerne, puis verifier a nouveau l'equipe. Aucune mission lancee.";

// Only the JSON value true counts: a text "true" or a missing flag does not.
bool flag_true(const Json& entry, std::string_view key) {
  const Json* v = json_find(entry, key);
  // The type test comes first because get<bool>() throws on a value that is not a boolean.
  return v && v->is_boolean() && v->get<bool>();
}

// Exactly two entries count: one or three ready workers still give false. The "state" text is not
// consulted, only the two flags.
bool both_ready(const std::vector<Json>& workers) {
  if (workers.size() != 2) return false;
  for (const auto& w : workers) {
    if (!flag_true(w, "write_ready") || !flag_true(w, "consultation_ready")) return false;
  }
  return true;
}

// The returned view points into the entry's own string or into the fallback, so both must outlive
// its use.
std::string_view text_or(const Json& entry, std::string_view key, std::string_view fallback) {
  const Json* v = json_find(entry, key);
  return v && v->is_string() ? std::string_view(v->get_ref<const std::string&>()) : fallback;
}

}  // namespace

std::string delivery_worker_summary(const std::vector<Json>& workers, std::string_view next) {
  std::string text = "Clients: ";
  for (std::size_t i = 0; i < workers.size(); ++i) {
    if (i > 0) text += ", ";
    text += text_or(workers[i], "agent", "unknown");
    text += ": ";
    text += text_or(workers[i], "state", "unavailable");
  }
  text += ". ";
  text += next;
  return text;
}

Json delivery_worker_preflight(const std::filesystem::path& home, std::string_view delivery_id,
                               const std::vector<Json>& workers) {
  const bool opened = both_ready(workers);
  const std::string_view status = opened ? kDeliveryWorkersOpened : kDeliveryBlockedPrerequisite;
  const std::string_view next = opened ? kOpenedNext : kBlockedNext;
  const std::string summary = delivery_worker_summary(workers, next);

  auto event = diag_event_new("delivery", opened ? "info" : "warning",
                              opened ? "DELIVERY-WORKERS" : "DELIVERY-PREREQUISITE", summary);
  event = diag_event_with_run_id(std::move(event), delivery_id);
  event = diag_event_with_state(std::move(event), status);
  event.terminal = true;
  event.retryable = !opened;
  const bool recorded = diag_append_event(home, std::move(event)).has_value();

  // Keys written in ascending byte order.
  Json report = Json::object();
  report["delivery_id"] = std::string(delivery_id);
  report["diagnostic_recorded"] = recorded;
  // This flag, like the two other false ones, is a constant: an entry that claims
  // injection_performed true keeps its claim under "workers" and changes nothing here.
  report["execution_started"] = false;
  report["injection_performed"] = false;
  report["next"] = std::string(next);
  report["request_prepared"] = false;
  report["schema"] = std::string(kDeliveryWorkerPreflightSchema);
  report["status"] = std::string(status);
  Json list = Json::array();
  for (const auto& w : workers) list.push_back(w);
  report["workers"] = std::move(list);
  return report;
}

}  // namespace corvane
