/*
 * Clears what interrupted writers left under the state home and returns one total. The home itself
 * is swept only for a short list of name beginnings, the stores' own folders without such a list,
 * and the deliveries last, by their own sweep.
 */
#include "lib/leftovers.hpp"

#include <array>
#include <string_view>

#include "autonomy/grant.hpp"
#include "continuity/record.hpp"
#include "delivery/create.hpp"
#include "diagnostics/journal.hpp"
#include "hermes_operator/contribution.hpp"
#include "journey/record.hpp"
#include "operator/request.hpp"
#include "operator_execution/store.hpp"
#include "orch_state/orch_ui_state.hpp"
#include "platform/home.hpp"
#include "projects/project.hpp"
#include "usage_ledger/ledger.hpp"
#include "workplan/state.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;

// The state home itself may be any folder the user chose: only the
// temporaries of the records written there are the program's own.
constexpr std::array<std::string_view, 4> kHomeTemps = {".budgets.tsv.", ".ledger.tsv.", ".execution-policy.json.",
                                                        ".subscription-"};

}  // namespace

std::size_t app_sweep_leftovers(const fs::path& home) {
  std::size_t removed = diag_sweep_stale_temps(home, home, kHomeTemps);
  // Some stores only offer the path of a single record, so "x" stands in for an id and
  // parent_path() drops it again. A new store's folder has to be added here, or this sweep passes
  // it by.
  const fs::path folders[] = {
      orch_ui_state_path(home).parent_path(),
      autonomy_grant_path(home, "x").parent_path(),
      operator_requests_dir(home),
      operator_execution_dir(home),
      hermes_operator_contribution_path(home, "x").parent_path(),
      journey_dir(home),
      continuity_dir(home),
      projects_dir(home),
      plan_states_dir(home),
      home / "pilot" / "receipts",
      home / "generated-plans",
      home / "cli-quota",
      usage_dir(home),
      bus_dir(home),
      bus_global_dir(home),
  };
  for (const auto& folder : folders) removed += diag_sweep_stale_temps(home, folder);
  return removed + delivery_sweep_leftovers(home);
}

}  // namespace corvane
