// The two commands the dispatcher answers from what the program knows by
// itself: its build information and the built-in agent catalog.
#include "lib/build_info.hpp"
#include "lib/command_registry.hpp"
#include "agent_catalog/catalog.hpp"

namespace corvane {

Json roster_json() {
  Json list = Json::array();
  for (const auto& agent : agent_catalog()) {
    Json j = Json::object();
    j["id"] = agent.id;
    j["display"] = agent.display;
    j["kind"] = agent_kind_name(agent.kind);
    j["free"] = agent_is_free(agent);
    j["model"] = json_optional(agent.model);
    list.push_back(std::move(j));
  }
  return list;
}

void register_builtin_commands(CommandRegistry& registry) {
  registry.set_body("app_identity", [](const CommandArgs&) -> Result<Json> { return to_json(build_info()); });
  registry.set_body("roster", [](const CommandArgs&) -> Result<Json> { return roster_json(); });
}

}  // namespace corvane
