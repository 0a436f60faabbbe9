// The Plans view's three commands over the plan start, preview and history.
#include "lib/command_registry.hpp"
#include "orchestration/copy_guard.hpp"
#include "orchestration/plan_start.hpp"
#include "platform/home.hpp"
#include "platform/text.hpp"
#include "platform/user_folder.hpp"
#include "platform/wsl.hpp"

namespace corvane {

void register_plan_runs_commands(CommandRegistry& registry) {
  registry.set_record_reader("PlanStartRequest", [](const Json& value) -> Result<Json> {
    auto request = plan_start_request_from_json(value);
    if (!request) return std::unexpected(request.error());
    return value;
  });
  registry.set_body("orchestrator_preview",
                    [](const CommandArgs& args) { return orchestrator_preview(args.text("planPath")); });
  registry.set_body("orchestrator_start", [](const CommandArgs& args) -> Result<Json> {
    auto request = plan_start_request_from_json(args.record("request"));
    if (!request) return std::unexpected(request.error());
    // The page's plan file is the user's text; a build names its own file
    // under the state home and calls the start directly.
    if (auto refusal = user_plan_file_relative_refusal(request->plan_path)) return std::unexpected(std::move(*refusal));
    // A plan the page starts never runs for a delivery's mission; a build's
    // own plan starts from the build, past its own check. The folder checked
    // is the one the plan runs in: resolved here once and handed on, so a
    // link turned elsewhere meanwhile moves nothing. A folder that does not
    // resolve is refused by the start itself, in its own order.
    auto resolved = user_project_folder(request->project);
    if (resolved) request->project = resolved->string();
    const std::filesystem::path folder =
        resolved ? *resolved : std::filesystem::path(wsl_path_to_windows(text_trim_ws(request->project)));
    if (auto own = orch_check_delivery_copy(state_home_dir(), folder); !own) return std::unexpected(own.error());
    auto result = orchestrator_start(*request);
    if (!result) return std::unexpected(result.error());
    return plan_run_result_json(*result);
  });
  registry.set_body("orchestrator_history",
                    [](const CommandArgs&) -> Result<Json> { return orchestrator_history(state_home_dir()); });
}

}  // namespace corvane
