// The diagnostic snapshot, the journal's health and its two maintenance
// actions. Each body resolves the state home itself (the layout is never
// created here) and runs on a worker of the blocking pool, as the command
// table says.
#include "diagnostics_views/health.hpp"
#include "diagnostics_views/incidents.hpp"
#include "lib/command_registry.hpp"
#include "mcp/snapshot.hpp"
#include "platform/home.hpp"

namespace corvane {
namespace {

Result<Json> count_answer(Result<std::uint64_t> count) {
  if (!count) return std::unexpected(std::move(count.error()));
  return Json(*count);
}

}  // namespace

void register_diagnostics_commands(CommandRegistry& registry) {
  // Reads every source and writes nothing; what cannot be read is data.
  registry.set_body("diagnostic_snapshot", [](const CommandArgs&) -> Result<Json> {
    return mcp_diagnostic_snapshot_entry(state_home_dir());
  });
  registry.set_body("diagnostics_health", [](const CommandArgs&) -> Result<Json> {
    return diag_health_to_json(diag_health(state_home_dir()));
  });
  registry.set_body("diagnostics_prune_stale", [](const CommandArgs&) -> Result<Json> {
    return count_answer(diag_resolve_stale_deadlines(state_home_dir()));
  });
  registry.set_body("diagnostics_archive_incidents", [](const CommandArgs&) -> Result<Json> {
    return count_answer(diag_archive_incidents(state_home_dir()));
  });
}

}  // namespace corvane
