#include "operator/inventory.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <exception>
#include <future>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "official_cli/core/target.hpp"
#include "pilot/panes/discovery.hpp"
#include "pilot/panes/screen.hpp"
#include "platform/parallel.hpp"
#include "projects/project.hpp"

namespace corvane {
namespace {

constexpr std::string_view kProbeFailed = "probe_failed";
constexpr std::string_view kOfficialCliState = "official_cli";
// The agents with an official one-shot client, in the order they are tried.
constexpr std::array<std::string_view, 3> kOfficialCliAgents{"fable", "grok", "codex"};

// Every inventory asks about every agent pane.
constexpr std::string_view kInventoryLook = "inventory";

// Whether any of `projects` is configured.
bool any_configured(std::span<const ProjectProfile> projects) {
  return std::any_of(projects.begin(), projects.end(), [](const ProjectProfile& p) { return p.configured; });
}

void add_pane_rows(std::span<const ProjectProfile> projects, std::span<const FileStamp> seen,
                   std::future<PaneLook> pending, OperatorAgentInventory& inventory) {
  // Without the folders' stamps, the project folders are resolved while
  // tmux answers; a pane's project is then found from its own folder alone.
  CanonicalFolders folders;
  for (std::size_t i = 0; seen.size() != projects.size() && i < projects.size() &&
                          pending.wait_for(std::chrono::seconds(0)) == std::future_status::timeout;
       ++i) {
    if (projects[i].configured) folders.resolve(projects[i].local_path);
  }
  PaneLook look = pending.get();
  const auto& panes = look.listing();
  if (!panes) {
    inventory.tmux_available = false;
    return;
  }
  inventory.tmux_available = true;
  std::vector<OperatorInventoryRow> rows;
  std::vector<const TmuxPane*> agent_panes;
  for (const auto& pane : *panes) {
    auto agent = detect_pane_agent(pane);
    if (!agent) continue;
    OperatorInventoryRow row;
    row.agent = std::move(*agent);
    row.target = pane.target;
    rows.push_back(std::move(row));
    agent_panes.push_back(&pane);
  }
  std::vector<PaneProbeAsk> asks;
  for (const auto& row : rows) asks.push_back({*row.target, row.agent});
  // The screens are captured while the folders are matched to the projects,
  // unless the look's own run captured them.
  auto probing = started([&look, &asks] { return look.probes(asks); });
  for (std::size_t i = 0; i < rows.size(); ++i) {
    rows[i].project_id = find_pane_for_project(agent_panes[i]->current_path, projects, seen, folders);
  }
  auto probes = probing.get();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    OperatorInventoryRow& row = rows[i];
    if (auto& probe = probes[i]) {
      row.state = std::move(probe->state);
      row.consultation_ready = probe->consultation_ready;
      row.write_ready = probe->write_ready;
      row.managed_worker = probe->managed_worker;
    } else {
      row.state = std::string(kProbeFailed);
    }
    inventory.rows.push_back(std::move(row));
  }
}

void add_official_cli_rows(std::span<const ProjectProfile> projects, const std::optional<std::string>& only,
                           const std::vector<std::string>& agents, OperatorAgentInventory& inventory) {
  for (const auto& project : projects) {
    if (!project.configured || (only && project.id != *only)) continue;
    for (const auto& agent : agents) {
      inventory.rows.push_back({agent, std::string(kOfficialCliState), project.id, normalize_agent_id(agent),
                                true, false, false});
    }
  }
}

// The clients found, in trial order, all looked for at once.
std::vector<std::string> official_cli_agents_found() {
  std::vector<std::future<bool>> looks;
  for (const auto agent : kOfficialCliAgents) {
    looks.push_back(started([agent] { return official_cli_resolve_target(agent).has_value(); }));
  }
  std::vector<std::string> agents;
  for (std::size_t i = 0; i < looks.size(); ++i) {
    if (looks[i].get()) agents.push_back(official_cli_agent_name(kOfficialCliAgents[i]));
  }
  return agents;
}

// The pane rows completed with the clients' rows of each configured project
// (or of the one asked about) and the local models' rows, sorted.
OperatorAgentInventory with_offer(std::span<const ProjectProfile> projects, const std::optional<std::string>& only,
                                  OperatorAgentInventory inventory, const OperatorMachineOffer& offer) {
  add_official_cli_rows(projects, only, offer.official_cli_agents, inventory);
  inventory.rows.insert(inventory.rows.end(), offer.local_rows.begin(), offer.local_rows.end());
  operator_inventory_sort(inventory.rows);
  return inventory;
}

}  // namespace

std::vector<OperatorInventoryRow> operator_local_model_rows(const OperatorLocalProbe& probe) {
  std::vector<CatalogAgent> locals;
  for (auto& agent : agent_catalog()) {
    if (agent.kind == AgentKind::Local) locals.push_back(std::move(agent));
  }
  std::vector<std::optional<LocalModelReadiness>> results(locals.size());
  {
    // Joined in catalog order when the scope ends, also after a failed start.
    std::vector<std::jthread> threads;
    threads.reserve(locals.size());
    for (std::size_t i = 0; i < locals.size(); ++i) {
      try {
        threads.emplace_back([&probe, &locals, &results, i] {
          try {
            results[i] = probe(locals[i]);
          } catch (...) {
            results[i].reset();
          }
        });
      } catch (const std::exception&) {
        // The probe never ran: its model simply has no row.
      }
    }
  }
  std::vector<OperatorInventoryRow> rows;
  for (std::size_t i = 0; i < locals.size(); ++i) {
    if (!results[i]) continue;
    const bool ready = results[i]->available;
    rows.push_back({locals[i].id, ready ? "ready" : "not_available", std::nullopt, std::nullopt, ready, false,
                    false});
  }
  return rows;
}

void operator_inventory_sort(std::vector<OperatorInventoryRow>& rows) {
  std::stable_sort(rows.begin(), rows.end(), [](const OperatorInventoryRow& a, const OperatorInventoryRow& b) {
    if (a.agent != b.agent) return a.agent < b.agent;
    if (a.project_id != b.project_id) return a.project_id < b.project_id;  // none sorts first
    return a.state < b.state;
  });
}

OperatorMachineOffer operator_machine_offer(bool with_clients) {
  // The local models are probed while the clients are looked for.
  std::future<std::vector<std::string>> clients;
  if (with_clients) clients = started(official_cli_agents_found);
  OperatorMachineOffer offer;
  offer.local_rows = operator_local_model_rows([](const CatalogAgent& agent) {
    return operator_local_model_probe(agent.id, agent.model);
  });
  if (clients.valid()) offer.official_cli_agents = clients.get();
  return offer;
}

std::future<PaneLook> operator_inventory_look_started() { return pane_look_started(std::string(kInventoryLook)); }

OperatorAgentInventory operator_agent_inventory_of(std::span<const ProjectProfile> projects,
                                                   const OperatorOfferSource& offer_source,
                                                   std::future<PaneLook> panes, const OperatorInventoryScope& scope) {
  // The machine's offer is taken while the panes are listed and captured.
  auto offer = started([&offer_source, with_clients = any_configured(projects)] { return offer_source(with_clients); });
  OperatorAgentInventory inventory;
  add_pane_rows(projects, scope.folders, std::move(panes), inventory);
  return with_offer(projects, scope.clients_of, std::move(inventory), offer.get());
}

OperatorAgentInventory operator_agent_inventory(const std::filesystem::path& home) {
  // tmux lists the panes while the projects are read.
  auto panes = operator_inventory_look_started();
  const auto scan = projects_scan_shared(home);
  return operator_agent_inventory_of(scan->profiles, operator_machine_offer, std::move(panes),
                                     {.folders = scan->folders});
}

Json operator_inventory_to_json(const OperatorAgentInventory& inventory) {
  Json rows = Json::array();
  for (const auto& row : inventory.rows) {
    Json r = Json::object();
    r["agent"] = row.agent;
    r["state"] = row.state;
    r["project_id"] = json_optional(row.project_id);
    r["target"] = json_optional(row.target);
    r["consultation_ready"] = row.consultation_ready;
    r["write_ready"] = row.write_ready;
    r["managed_worker"] = row.managed_worker;
    rows.push_back(std::move(r));
  }
  Json out = Json::object();
  out["rows"] = std::move(rows);
  out["tmux_available"] = inventory.tmux_available;
  return out;
}

}  // namespace corvane
