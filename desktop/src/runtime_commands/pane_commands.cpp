// The pane inventory and the dedicated agent sessions; each runs on the
// blocking pool, as the command table says.
#include "lib/command_registry.hpp"
#include "orchestration/sessions.hpp"

namespace corvane {

void register_panes_commands(CommandRegistry& registry) {
  registry.set_body("pilot_panes", [](const CommandArgs&) -> Result<Json> {
    auto views = pane_views_cached();
    if (!views) return std::unexpected(std::move(views.error()));
    Json out = Json::array();
    for (const auto& view : *views) out.push_back(pane_view_to_json(view));
    return out;
  });
  registry.set_body("orch_consultation_inventory", [](const CommandArgs&) -> Result<Json> {
    auto views = pane_views_cached();
    return inventory_error_text(views, official_cli_views());
  });
  registry.set_body("orch_launch_session", [](const CommandArgs& args) -> Result<Json> {
    auto view = orch_launch_session(args.text("agent"), args.opt_text("projectId"));
    if (!view) return std::unexpected(std::move(view.error()));
    return pane_view_to_json(*view);
  });
}

}  // namespace corvane
