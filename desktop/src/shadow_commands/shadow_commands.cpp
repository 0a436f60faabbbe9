// The page's shadow estimate of candidate arrangements of agents: figures
// read from earlier run folders, nothing run or written.
#include "lib/command_registry.hpp"
#include "platform/home.hpp"
#include "shadow/estimate.hpp"

namespace corvane {

void register_shadow_commands(CommandRegistry& registry) {
  registry.set_body("shadow_estimate", [](const CommandArgs& args) -> Result<Json> {
    Json rows = Json::array();
    for (const auto& estimate :
         shadow_estimate_arrangements(state_home_dir(), args.text("task"), args.text_lists("arrangements")))
      rows.push_back(shadow_estimate_json(estimate));
    return rows;
  });
}

}  // namespace corvane
