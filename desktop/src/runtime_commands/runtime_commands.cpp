// The runtime status and the project list; both run on the blocking pool,
// as the command table says.
#include "lib/command_registry.hpp"
#include "platform/home.hpp"
#include "runtime_commands/runtime_probe.hpp"

namespace corvane {

void register_runtime_commands(CommandRegistry& registry) {
  registry.set_body("runtime_status", [](const CommandArgs&) -> Result<Json> {
    return runtime_status_to_json(runtime_probe());
  });
  registry.set_body("project_list", [](const CommandArgs&) -> Result<Json> {
    auto rows = project_list_rows(state_home_dir());
    if (!rows) return std::unexpected(std::move(rows.error()));
    Json out = Json::array();
    for (const auto& row : *rows) out.push_back(project_row_to_json(row));
    return out;
  });
}

}  // namespace corvane
