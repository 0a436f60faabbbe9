#pragma once
// The Operator agent inventory: one snapshot of every target through which
// an agent could work for a project right now (tmux panes of the agents'
// clients, the official one-shot clients per configured project, the local
// models). Every Operator decision takes its own snapshot and reads only it.
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ollama/operations.hpp"
#include "agent_catalog/catalog.hpp"
#include "pilot/panes/screen.hpp"
#include "platform/error.hpp"
#include "platform/json.hpp"
#include "projects/project.hpp"

namespace corvane {

struct OperatorInventoryRow {
  std::string agent;
  // A pane: its probe's state or "probe_failed"; an official client:
  // "official_cli"; a local model: "ready" or "not_available".
  std::string state;
  std::optional<std::string> project_id;
  // A tmux pane id, or "official-cli:<agent>"; none for a local model.
  std::optional<std::string> target;
  bool consultation_ready = false;
  bool write_ready = false;
  bool managed_worker = false;

  bool operator==(const OperatorInventoryRow&) const = default;
};

struct OperatorAgentInventory {
  std::vector<OperatorInventoryRow> rows;
  bool tmux_available = false;  // the pane listing succeeded (empty included)

  bool operator==(const OperatorAgentInventory&) const = default;
};

// Builds the snapshot for the state home. Never fails: a source's problems
// show in its rows or in `tmux_available`. The clients and the local models
// are probed while the panes are listed.
OperatorAgentInventory operator_agent_inventory(const std::filesystem::path& home);

// What the machine offers besides the panes: the agents whose official
// one-shot client is found (in trial order: fable, grok, codex) and the
// local models' rows.
struct OperatorMachineOffer {
  std::vector<std::string> official_cli_agents;
  std::vector<OperatorInventoryRow> local_rows;

  bool operator==(const OperatorMachineOffer&) const = default;
};
// Probed now, the clients only `with_clients` (an inventory without a
// configured project has no client row), each source on a thread of its own.
OperatorMachineOffer operator_machine_offer(bool with_clients);
// Where a snapshot takes the machine's offer from, told whether clients are
// wanted; operator_machine_offer probes it now.
using OperatorOfferSource = std::function<OperatorMachineOffer(bool with_clients)>;
// The inventories' look at the panes, begun now so that tmux answers while
// the caller reads the projects. Inventories share one memory of the agent
// panes they probe, since each asks about every agent pane.
std::future<PaneLook> operator_inventory_look_started();
// What a snapshot is told beyond the projects.
struct OperatorInventoryScope {
  // The stamps of the projects' folders, one for one, as projects_scan found
  // them: panes are then matched to projects without resolving every
  // project's folder. Empty: not known.
  std::span<const FileStamp> folders;
  // The one project a caller asks about: the clients' rows of the others,
  // which no decision about it reads, are left out. None: every project's.
  std::optional<std::string> clients_of;
};
// The snapshot of the configured ones of `projects` (in `projects_list`
// order) from that look: the agent panes probed while the offer is taken.
OperatorAgentInventory operator_agent_inventory_of(std::span<const ProjectProfile> projects,
                                                   const OperatorOfferSource& offer, std::future<PaneLook> panes,
                                                   const OperatorInventoryScope& scope = {});

// One local catalog entry's probe, as run on its own thread.
using OperatorLocalProbe = std::function<LocalModelReadiness(const CatalogAgent&)>;

// The rows of the local catalog models, each probed on a thread of its own,
// all started before any is awaited, collected in catalog order. A probe
// whose thread cannot start or that ends by an exception adds no row.
std::vector<OperatorInventoryRow> operator_local_model_rows(const OperatorLocalProbe& probe);

// Stable sort by agent, then project (none first), then state, by bytes.
void operator_inventory_sort(std::vector<OperatorInventoryRow>& rows);

// snake_case keys in field order; absent values as null.
Json operator_inventory_to_json(const OperatorAgentInventory& inventory);

}  // namespace corvane
