// The Operator lane's read-only documents for the page: the readiness of a
// project and the radar of recent executions. Both are synchronous.
#include "lib/command_registry.hpp"
#include "operator_radar/radar.hpp"
#include "operator_radar/readiness.hpp"
#include "platform/home.hpp"

namespace corvane {

void register_operator_radar_commands(CommandRegistry& registry) {
  registry.set_body("operator_project_readiness", [](const CommandArgs& args) -> Result<Json> {
    return operator_project_readiness(state_home_dir(), args.opt_text("projectId"), args.opt_texts("agents"));
  });
  registry.set_body("operator_execution_radar", [](const CommandArgs& args) -> Result<Json> {
    return operator_execution_radar(state_home_dir(), args.opt_u32("limit"));
  });
}

}  // namespace corvane
