/*
 * Builds two status documents about the local Hermes agent, one from detection and an audit, the
 * other from a protocol inspection. Each starts from fixed fields, fills in the rest by outcome,
 * turns a failure into status and detail fields, and sorts its keys last. The protocol document
 * can also come from a shared cache whose lock is held while a new one is built; when the cache
 * cannot be used, the document is built without it.
 */
#include "mcp/hermes_documents.hpp"

#include <optional>
#include <string>

#include <fmt/format.h>

#include "diagnostics/redact.hpp"
#include "hermes/audit.hpp"
#include "hermes/settings.hpp"
#include "hermes_acp/inspect.hpp"
#include "mcp/cache_clock.hpp"
#include "mcp/conventions.hpp"
#include "platform/sync.hpp"

namespace corvane {
namespace {

constexpr std::string_view kRoutePrefix = "Hermes Agent \u00b7 ";
constexpr std::string_view kDoubledName = "Hermes Hermes Agent";
constexpr std::string_view kNotDetectedWord = "non d\u00e9tect\u00e9";

std::string version_of(std::string_view label) {
  // A label without the prefix is kept whole. "Hermes Agent · Hermes Agent v0.20.0" gives "Hermes
  // Agent v0.20.0".
  if (label.starts_with(kRoutePrefix)) label.remove_prefix(kRoutePrefix.size());
  return mcp_bounded_text(label, kMcpHermesVersionChars);
}

// The audit names the agent as "Hermes " and the version line, which
// itself usually begins with the agent's name.
std::string audit_detail(std::string message) {
  // Only the first doubled name is shortened: "Hermes Hermes Agent v0.20.0" becomes "Hermes Agent
  // v0.20.0". Other messages pass unchanged to redaction.
  if (const auto at = message.find(kDoubledName); at != std::string::npos) {
    message.replace(at, kDoubledName.size(), "Hermes Agent");
  }
  return diag_redact_text(message);
}

// Holds the last document with the instant it was stored; empty until the first build.
struct AcpCache {
  std::optional<std::pair<McpCacheInstant, Json>> entry;
};

PoisonMutex<AcpCache>& acp_cache() { return process_mutex<AcpCache>(); }

}  // namespace

Json mcp_hermes_status_document(const std::filesystem::path& home) {
  Json doc = Json::object();
  doc["schema"] = kMcpHermesStatusSchema;
  doc["model_called"] = false;
  doc["provider_scope"] = "local_custom_loopback_only";
  doc["api_paid_possible"] = false;
  doc["raw_config_included"] = false;
  // These flags start false, so each early outcome can leave them alone. Detection raises
  // `installed`, the audit alone decides `consultation`, and `construction` stays false.
  doc["installed"] = false;
  doc["consultation"] = false;
  doc["construction"] = false;

  const HermesSettings settings = hermes_locate(home);
  const auto routes = hermes_detect(settings);
  // An error and an empty route list are different outcomes: the first carries a message for
  // `detail`, the second gives a document without that key.
  if (!routes) {
    doc["status"] = hermes_state_label(routes.error().state);
    doc["detail"] = diag_redact_text(routes.error().message);
  } else if (routes->empty()) {
    doc["status"] = "not_detected";
  } else {
    doc["installed"] = true;
    doc["version"] = version_of(routes->front().label);
    const auto audit = hermes_check_version_and_config(settings);
    if (!audit) {
      // Detection has already succeeded here, so a failed audit keeps `installed` true and the
      // version in place, while `consultation` stays false.
      doc["status"] = hermes_state_label(audit.error().state);
      doc["detail"] = diag_redact_text(audit.error().message);
    } else {
      doc["status"] = hermes_state_label(audit->state);
      doc["detail"] = audit_detail(audit->message);
      // The audit never vouches for building in a project.
      doc["consultation"] = audit->audited;
    }
  }
  return json_sorted_keys(doc);
}

Json mcp_hermes_acp_status_document() {
  Json doc = Json::object();
  doc["schema"] = kMcpHermesAcpStatusSchema;
  doc["routing_policy"] = {{"acp_requires_explicit_opt_in", true},
                           {"micro_task_default", "local_one_shot"},
                           {"project_construction", "operator_required"}};
  doc["provider_scope"] = "hermes_configured_provider";
  doc["billing_mode"] = "not_attested_by_acp";
  doc["external_cost_possible"] = true;
  doc["raw_config_included"] = false;
  doc["construction"] = false;

  const auto inspection = hermes_acp_inspect(hermes_acp_settings());
  if (inspection) {
    // Kept in a variable because the same shortened text goes into both its own field and the
    // detail sentence.
    const std::string agent_version = mcp_bounded_text(inspection->agent_version, kMcpHermesAcpTextChars);
    doc["installed"] = inspection->installed;
    doc["status"] = "ready";
    doc["consultation"] = true;
    doc["cli_version"] = mcp_bounded_text(inspection->cli_version, kMcpHermesAcpTextChars);
    doc["agent_version"] = agent_version;
    doc["protocol_version"] = inspection->protocol_version;
    doc["load_session"] = inspection->load_session;
    doc["model_called"] = inspection->model_called;
    doc["project_opened"] = inspection->project_opened;
    doc["configured_mcp_started"] = inspection->configured_mcp_started;
    doc["micro_task_recommended"] = inspection->micro_task_recommended;
    doc["audited_builtin_tool_count"] = inspection->audited_builtin_tool_count;
    doc["detail"] = fmt::format("{} {} pr\u00eat via ACP v{} ; {} outils de contexte ; aucun mod\u00e8le appel\u00e9",
                                mcp_bounded_text(inspection->agent_name, kMcpHermesAcpTextChars), agent_version,
                                inspection->protocol_version, inspection->audited_builtin_tool_count);
  } else {
    const HermesFailure& failure = inspection.error();
    // Absence is recognised by its wording, so kNotDetectedWord must match the message: "Hermes
    // Agent non détecté ; commande hermes absente" gives `installed` false. Any other failure
    // counts as an installed agent with a problem.
    const bool missing = failure.message.find(kNotDetectedWord) != std::string::npos;
    doc["installed"] = !missing;
    doc["status"] = missing ? std::string_view("not_detected") : hermes_state_label(failure.state);
    doc["detail"] = diag_redact_text(failure.message);
    // A failure still fills most of the keys of a success. Only the two versions, the protocol
    // version and `load_session` are left out, which makes 16 keys instead of 20.
    doc["consultation"] = false;
    doc["model_called"] = false;
    doc["project_opened"] = false;
    doc["configured_mcp_started"] = false;
    doc["micro_task_recommended"] = false;
    doc["audited_builtin_tool_count"] = 29;
  }
  return json_sorted_keys(doc);
}

Json mcp_hermes_acp_status_cached() {
  auto served = acp_cache().with(
      [](AcpCache& cache) {
        if (cache.entry) {
          const auto age = mcp_cache_now() - cache.entry->first;
          // A negative age means that the clock reads earlier than the entry, and such an entry is
          // rebuilt. An age of 29.999 s is served, exactly 30 s is not.
          if (age >= McpCacheInstant::duration::zero() && age < kMcpHermesAcpCacheAge) return cache.entry->second;
        }
        Json fresh = mcp_hermes_acp_status_document();
        // The clock is read again after the build, so the age counts from the end of an inspection
        // and not from its start. Failure documents are stored like the others.
        cache.entry.emplace(mcp_cache_now(), fresh);
        return fresh;
      },
      "cache Hermes ACP indisponible");
  // An empty result means that the cache could not be used, for instance after poisoning. The
  // document is then built outside the lock and not stored, so each such call runs its own
  // inspection.
  if (served) return std::move(*served);
  return mcp_hermes_acp_status_document();
}

void mcp_poison_hermes_acp_cache_for_tests() { acp_cache().poison(); }

}  // namespace corvane
