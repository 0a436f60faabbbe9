// `run_orch`: one Ruvezidoz mission, from the page's team and task to the
// sealed consultation.
#include "lib/command_registry.hpp"
#include "orchestration/mission_run.hpp"

namespace corvane {

void register_mission_commands(CommandRegistry& registry) {
  registry.set_body("run_orch", [](const CommandArgs& args) -> Result<Json> {
    // The empty braces leave the targets out at first; the loop below fills them from the
    // request's records.
    OrchMissionArgs mission{args.text("task"), args.text("projectId"), args.texts("agents"), {},
                            args.opt_text("operatorRequestId"), args.opt_text("operatorRequestSha256"),
                            args.opt_text("traceId")};
    // `at` and `get` throw on a missing or non-string field, so a malformed target ends the
    // command before the mission starts.
    for (const auto& target : args.record("targets"))
      mission.targets.push_back({target.at("agent").get<std::string>(), target.at("target").get<std::string>()});
    auto seal = orch_run_mission(mission);
    if (!seal) return std::unexpected(seal.error());
    return consultation_seal_json(*seal);
  });
}

}  // namespace corvane
