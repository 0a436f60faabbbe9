/*
 * Opens a client's worker session in tmux for one delivery and reports how ready its pane is. The
 * delivery's contract gives the candidate folder, the agent gives the command, and the session is
 * asked for in that folder. The pane's actual folder is then compared with the candidate before
 * the pane is probed. Each step returns at its first failure, so the probe is reached only for a
 * pane in the right folder.
 */
#include "delivery_worker/worker.hpp"

#include <system_error>

#include "delivery/contract.hpp"
#include "official_cli/core/target.hpp"
#include "pilot/panes/screen.hpp"
#include "pilot/panes/worker.hpp"
#include "platform/record.hpp"
#include "platform/wsl.hpp"

namespace corvane {

namespace fs = std::filesystem;

namespace {

// canonical() follows links and requires the path to exist; the error_code form reports a failure
// as a value, which becomes an empty result here.
std::optional<fs::path> resolved(const fs::path& path) {
  std::error_code ec;
  auto canonical = fs::canonical(path, ec);
  if (ec) return std::nullopt;
  return canonical;
}

// to_value() writes the members named in this list, so a new member of the report has to be added
// here to reach the JSON.
constexpr RecordField kReportFields[] = {CORVANE_RECORD_FIELDS(
    DeliveryWorkerReport, agent, state, consultation_ready, write_ready, managed_worker, injection_performed)};
constexpr RecordTable<DeliveryWorkerReport> kReport{
    {.fields = kReportFields, .name = "DeliveryWorkerReport", .sorted = true}};

}  // namespace

Json DeliveryWorkerReport::to_value() const { return record_to_json(kReport, *this); }

// The agent is part of the name, which gives the two clients of one delivery separate sessions.
std::string delivery_worker_session_name(std::string_view agent, std::string_view delivery_id) {
  return "corvane-" + std::string(agent) + "-worker-" + delivery_copy_project_id(delivery_id);
}

Result<DeliveryWorkerReport> delivery_open_worker(const fs::path& home, std::string_view delivery_id,
                                                  std::string_view agent) {
  auto loaded = delivery_load_contract(home, delivery_id);
  if (!loaded) return std::unexpected(loaded.error());
  const auto command = official_cli_command_for_agent(agent);
  if (!command) return fail("DELIVERY-WORKER: agent non pris en charge");
  const auto client = wsl_which(*command);
  if (!client) return fail("DELIVERY-WORKER: client non installe");
  const fs::path candidate = loaded->folder / "candidate";

  auto pane = tmux_open_worker_session_default(delivery_worker_session_name(agent, delivery_id), agent, *client,
                                               candidate.string());
  if (!pane) return fail("DELIVERY-WORKER: demarrage impossible ; consulter le diagnostic runtime");

  // Only a folder proved to be the candidate copy counts: a path that cannot
  // be resolved is not taken for a match.
  const auto pane_dir = resolved(wsl_path_to_windows(pane->current_path));
  const auto candidate_dir = resolved(candidate);
  // Both results are tested for a value before they are dereferenced, so the order of the
  // conditions matters.
  if (!pane_dir || !candidate_dir || *pane_dir != *candidate_dir) {
    return fail("DELIVERY-WORKER: session existante dans un autre dossier");
  }

  auto probe = pilot_probe_pane(pane->target, agent);
  if (!probe) return fail("DELIVERY-WORKER: etat indisponible");
  DeliveryWorkerReport report;
  report.agent = std::string(agent);
  report.state = probe->state;
  report.consultation_ready = probe->consultation_ready;
  report.write_ready = probe->write_ready;
  report.managed_worker = probe->managed_worker;
  return report;
}

}  // namespace corvane
