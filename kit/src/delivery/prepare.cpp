/*
 * Takes a delivery from a reproduced defect to a filed Operator request. The checks run in a fixed
 * order: the two agent names, the delivery's status and baseline, the copy's project profile, then
 * the live eligibility of the team. A failed check returns an error, except an ineligible team,
 * which returns a preflight report as a normal value. Once all pass, the request is filed first
 * and the mission file second, because the file carries the request's id and digest. Both the
 * blocked and the ready outcome write a journal event.
 */
#include "delivery/prepare.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "delivery/contract.hpp"
#include "delivery/files.hpp"
#include "delivery/mission.hpp"
#include "delivery/scans.hpp"
#include "delivery/status.hpp"
#include "delivery/view.hpp"
#include "diagnostics/journal.hpp"
#include "operator/inventory.hpp"
#include "operator/queue.hpp"
#include "pilot/gate/gate_command.hpp"
#include "platform/clock.hpp"
#include "platform/wsl.hpp"
#include "projects/project.hpp"

namespace corvane {

namespace fs = std::filesystem;

namespace {

// The match is exact and case-sensitive, so "Codex" is refused.
bool is_mission_client(std::string_view agent) { return agent == "fable" || agent == "codex" || agent == "grok"; }

// States that a person has to clear in the client itself; "busy", for example, is not one of them
// and leaves human_action_required false.
bool is_human_state(std::string_view state) {
  return state == "trust_dialog" || state == "quota_dialog" || state == "authentication" ||
         state == "approval_dialog";
}

// The defect shown on the untouched baseline, and no candidate passed yet.
bool defect_reproduced(const DeliveryView& view, const Contract& contract) {
  using namespace delivery_status;
  const std::string_view s = view.status;
  // Any status outside these five refuses the mission, even if a failed baseline is on record.
  const bool open = s == kAwaitingCandidate || s == kStale || s == kFailed || s == kTimeout || s == kCancelled;
  if (!open || !view.source_unchanged || !view.baseline) return false;
  const Receipt& base = *view.baseline;
  // The failure counts only if it was seen on the exact bytes the contract recorded; a timeout or
  // a receipt for another digest proves nothing about this defect.
  if (base.status != "failed" || base.artifact_sha256 != contract.baseline_sha256) return false;
  // One ineligible check is enough to reject the whole baseline as evidence.
  for (const auto& check : base.checks) {
    if (!check.eligible) return false;
  }
  return true;
}

// The copy's profile still describes exactly the candidate copy.
Result<void> check_copy_profile(const ProjectProfile& profile, const LoadedContract& loaded,
                                std::string_view delivery_id) {
  // The expected values are worked out again from the contract and the delivery id, so the stored
  // profile is compared with what it must be. An extra gate such as "make test" beside the
  // delivery gate is already a mismatch.
  auto files = delivery_file_list(loaded.contract.input);
  if (!files) return std::unexpected(files.error());
  const std::vector<std::string> gates{std::string(kDeliveryGatePrefix) + std::string(delivery_id)};
  // The profile's path is converted first because the comparison below is by path text, element by
  // element, and resolves no links.
  const fs::path local(wsl_path_to_windows(profile.local_path));
  const fs::path candidate = loaded.folder / "candidate";
  if (profile.allowed_paths != *files || profile.gates != gates || local.compare(candidate) != 0) {
    return fail("DELIVERY-PROJECT: profil de copie modifie");
  }
  return {};
}

// Files the event under the delivery id as its run id, which is how the journal can be searched
// per delivery. The result says whether it was written; a failure is never raised as an error.
bool record_event(const fs::path& home, std::string_view level, std::string_view code, std::string_view message,
                  std::string_view delivery_id, std::string_view project_id, std::string_view state,
                  bool retryable) {
  DiagRunEvent event;
  event.component = "delivery";
  event.level = level;
  event.code = code;
  event.state = state;
  event.message = message;
  event.run_id = delivery_id;
  event.project_id = project_id;
  event.terminal = true;
  event.retryable = retryable;
  return diag_record_run_event(home, event).has_value();
}

}  // namespace

Json delivery_mission_preflight(std::string_view delivery_id, const OperatorEligibilityReport& report,
                                std::string_view next, bool diagnostic_recorded) {
  // One row in a human state is enough to set the flag for the whole team.
  bool human = false;
  for (const auto& row : report.agent_rows) {
    if (is_human_state(row.state)) {
      human = true;
      break;
    }
  }
  Json out = Json::object();
  out["schema"] = "corvane.delivery-mission-preflight.v1";
  out["delivery_id"] = std::string(delivery_id);
  out["status"] = "blocked_prerequisite";
  out["ready"] = false;
  out["agents"] = report.agents;
  out["workers"] = delivery_worker_advice(report.agent_rows);
  out["blocker_codes"] = report.blocking_codes;
  out["human_action_required"] = human;
  out["synthesis_ready"] = report.local_synthesizer_ready;
  out["diagnostic_recorded"] = diagnostic_recorded;
  // These three are constant because the report is built before any request is filed.
  out["request_prepared"] = false;
  out["execution_started"] = false;
  out["injection_performed"] = false;
  out["next"] = std::string(next);
  return json_sorted_keys(out);
}

Result<Json> delivery_prepare_mission_request(const fs::path& home, std::string_view delivery_id,
                                              const std::vector<std::string>& agents) {
  // The size test comes first so that the indexing after it is in range. Nothing on disk is read
  // before this passes.
  if (agents.size() != 2 || agents[0] == agents[1] || !is_mission_client(agents[0]) ||
      !is_mission_client(agents[1])) {
    return fail("DELIVERY-MISSION: deux clients distincts requis");
  }
  auto opened = delivery_open_locked(home, delivery_id);
  if (!opened) return std::unexpected(opened.error());
  // Both pointers refer into `opened`, which must stay alive until the function returns.
  const auto* loaded = &opened->loaded;
  const auto* view = &opened->view;
  if (!defect_reproduced(*view, loaded->contract)) {
    return fail("DELIVERY-MISSION: reproduire le defaut initial avant de preparer la construction");
  }
  const auto profile = projects_find(home, view->project_id);
  if (!profile) return fail("DELIVERY-PROJECT");
  if (auto r = check_copy_profile(*profile, *loaded, delivery_id); !r) return std::unexpected(r.error());

  // Read once and handed to both the eligibility report and the request, so the two judge the same
  // picture of the agents.
  const auto inventory = operator_agent_inventory(home);
  const auto report = operator_eligibility_report(*profile, agents, kOperatorConsultThenBuild, inventory);
  if (!report.eligible) {
    // The advice depends on what is missing: a ready synthesizer means the clients are at fault,
    // otherwise the synthesizer must be restored first.
    const std::string advice =
        report.local_synthesizer_ready
            ? "Traiter le prerequis indique pour chaque client, puis verifier a nouveau l'equipe. Aucune mission "
              "lancee."
            : "Retablir le synthetiseur local configure, puis verifier a nouveau l'equipe. Aucun modele "
              "telecharge.";
    const std::string message =
        fmt::format("Clients: {}. {}", fmt::join(delivery_eligibility_summary(report.agent_rows), ", "), advice);
    // A failed journal write does not hide the report; it only shows as diagnostic_recorded false.
    const bool recorded = record_event(home, "warning", "DELIVERY-PREREQUISITE", message, delivery_id,
                                       view->project_id, "blocked_prerequisite", true);
    return delivery_mission_preflight(delivery_id, report, advice, recorded);
  }

  auto prepared = operator_request_prepare(home, view->project_id, view->task, agents, kOperatorConsultThenBuild,
                                           kDeliveryMissionTtlSecs, std::nullopt, std::nullopt, inventory);
  if (!prepared) return std::unexpected(prepared.error());
  const OperatorRequest& request = prepared->request;

  const auto current = delivery_load_mission(home, loaded->folder, delivery_id);
  // No mission, a missing member or one that is not a string all count as a mismatch, so a new
  // mission file is then written.
  const auto names = [&](const char* key, const std::string& value) {
    const Json* member = current ? json_find(*current, key) : nullptr;
    return member && member->is_string() && member->get_ref<const std::string&>() == value;
  };
  // Both id and digest must match for the current file to stand. A repeated call that gets the
  // same request back therefore adds no second file.
  if (!names("request_id", request.request_id) || !names("request_sha256", request.request_sha256)) {
    Json mission = Json::object();
    mission["request_id"] = request.request_id;
    mission["request_sha256"] = request.request_sha256;
    // Padding to 20 digits, the width of the largest 64-bit value, makes the order of the names
    // the order of their times.
    const fs::path file = loaded->folder / fmt::format("mission-{:020}.json", unique_timestamp_nanos());
    if (auto r = delivery_write_json_new(file, mission); !r) return std::unexpected(r.error());
  }
  // The result is ignored on purpose of control flow: the request and its mission file already
  // stand, so a lost journal line does not fail the call.
  record_event(home, "info", "DELIVERY-READY", "Prerequis disponibles ; demande preparee, aucune mission lancee.",
               delivery_id, view->project_id, "pending", false);

  Json out = Json::object();
  out["schema"] = "corvane.delivery-mission.v1";
  out["delivery_id"] = std::string(delivery_id);
  out["request_id"] = request.request_id;
  out["request_sha256"] = request.request_sha256;
  out["task"] = request.task;
  out["agents"] = request.selected_agents;
  out["expires_at"] = request.expires_at;
  out["deduplicated"] = prepared->deduplicated;
  out["desktop_required"] = false;
  out["execution_started"] = false;
  out["next"] =
      "Afficher cette demande exacte puis utiliser corvane_operator_go avec le GO conversationnel requis. "
      "Aucun clic dans la fenetre du bureau n'est necessaire.";
  return json_sorted_keys(out);
}

}  // namespace corvane
