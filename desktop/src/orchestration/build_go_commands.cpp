// `orch_build_authorize`: the user's native GO for one build of the sealed
// consultation.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "lib/command_registry.hpp"
#include "lib/native_dialogs.hpp"
#include "orchestration/build_go.hpp"
#include "platform/clock.hpp"
#include "platform/home.hpp"

namespace corvane {
namespace {

// The text is filled from the request, not from the registry. The dialog opens only after the
// first pass has matched that request with the sealed consultation, so the project and team the
// user reads are the ones that were sealed.
ConfirmDialog build_go_dialog(const OrchBuildRequest& request) {
  return ConfirmDialog{
      "Corvane · autoriser la construction",
      fmt::format("Projet : {}\nÉquipe : {}\n\nAutoriser une construction unique liée à cette synthèse ? "
                  "Les fichiers bornés pourront être modifiés et les gates du projet exécutés.",
                  request.project_id, fmt::join(request.agents, " + ")),
      "Construire", "Annuler"};
}

Result<Json> orch_build_authorize_command(const Json& value) {
  const auto request = orch_build_request_from_json(value);
  // The clock goes in as a function rather than a value because each pass reads it anew: time
  // spent in the open dialog counts, and a consultation that expires meanwhile is refused
  // afterwards.
  auto token = build_go_issue(
      state_home_dir(), request, [&] { return native_dialogs().confirm(build_go_dialog(request)); },
      [] { return unix_now_secs(); });
  if (!token) return std::unexpected(token.error());
  return build_go_token_json(*token);
}

}  // namespace

void register_build_go_commands(CommandRegistry& registry) {
  // Both readers answer the normalised object form, which is the form
  // `orch_build_request_from_json` expects.
  registry.set_record_reader("OrchTargetRequest", read_orch_target_request);
  registry.set_record_reader("OrchBuildRequest", read_orch_build_request);
  registry.set_body("orch_build_authorize",
                    [](const CommandArgs& args) { return orch_build_authorize_command(args.record("request")); });
}

}  // namespace corvane
