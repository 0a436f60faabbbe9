/*
 * Provides the page commands that start a local team task or an arena, and those that read the
 * role ledger for rankings and a suggested arrangement. The two runs share one frame,
 * `run_local_work`, which prepares the home, names the run, takes a slot, writes the journal lines
 * around a worker and turns its failures into fixed messages. A kind record supplies the slot and
 * the texts that differ. The ledger commands use no slot and answer directly.
 */
#include "local_work_commands/local_work_commands.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>

#include "arena/arena.hpp"
#include "bus/bus.hpp"
#include "lib/command_registry.hpp"
#include "lib/page_events.hpp"
#include "agent_catalog/catalog.hpp"
#include "platform/clock.hpp"
#include "platform/home.hpp"
#include "platform/saturating.hpp"
#include "platform/text.hpp"
#include "roles/roles.hpp"
#include "run_state/local_work.hpp"

namespace corvane {
namespace {
namespace fs = std::filesystem;

// What differs between the workshop and the arena in the local work frame.
struct LocalWorkKind {
  // A reference, so all runs of one kind meet at the same slot: the start guard takes it and the
  // frame clears it.
  LocalWorkSlot& slot;
  std::string_view prefix;
  std::string_view stop_folder;
  std::string_view component;
  std::string_view started_code, started_message;
  std::string_view finished_code, finished_message;
  std::string_view failed_code, failed_message;
  std::string_view cancelled_code, cancelled_message;
  // Put before the text of an exception that escapes the worker.
  std::string_view lost_worker;
  std::string_view failure_row;
  std::string_view cancel_row;
};

// Filled by position, and the fields after the slot share one type, so two swapped lines would
// still compile. The views point at literals, which last as long as the program.
const LocalWorkKind& coop_kind() {
  static const LocalWorkKind kind{
      local_coop_run(),
      "c",
      "cooperate",
      "coop",
      "coop_started",
      "Vudizuz local démarré ; prompt et sorties non journalisés",
      "coop_finished",
      "Vudizuz local terminé ; résultat brut non journalisé",
      "coop_failed",
      "Vudizuz local interrompu ; consulter le diagnostic borné",
      "coop_cancelled",
      "Vudizuz local annulé par l'utilisateur",
      "worker Vudizuz interrompu : ",
      "COOP-RUN · L'Vudizuz n'a pas abouti. · Vérifie Ollama puis relance.",
      "COOP-CANCELLED · L'Vudizuz a été annulé. · Tu peux relancer une nouvelle tâche locale.",
  };
  return kind;
}

// Follows the same positional order as `coop_kind`, with its own slot, prefix and stop folder.
const LocalWorkKind& arena_kind() {
  static const LocalWorkKind kind{
      local_arena_run(),
      "a",
      "arena",
      "arena",
      "arena_started",
      "Dovir locale démarrée ; tâche et artefacts non journalisés",
      "arena_finished",
      "Dovir locale terminée ; artefacts bruts non journalisés",
      "arena_failed",
      "Dovir locale interrompue ; consulter le diagnostic borné",
      "arena_cancelled",
      "Dovir locale annulée ; runs restants non lancés",
      "worker Dovir interrompu : ",
      "ARENA-RUN · L'Dovir n'a pas abouti. · Vérifie les modèles locaux puis relance.",
      "ARENA-CANCELLED · L'Dovir a été annulée. · Les runs restants n'ont pas été lancés.",
  };
  return kind;
}

// The error code decides, not the returned status: a path whose status cannot be read counts as
// absent, and nothing is thrown.
bool file_exists(const fs::path& path) {
  std::error_code ec;
  (void)fs::status(path, ec);
  return !ec;
}

using LocalWorker = std::function<Result<Json>(const fs::path& home, const std::string& run_id,
                                               const fs::path& stop_file)>;

// The frame shared by `run_task` and `run_arena`, after their own checks:
// run identity, stop file, slot, journal, the worker, and the coded errors.
Result<Json> run_local_work(const LocalWorkKind& kind, std::uint64_t deadline_secs, const LocalWorker& worker) {
  auto prepared = state_home_prepared();
  if (!prepared) return std::unexpected(prepared.error());
  const fs::path home = *prepared;
  // A killed run's leases and notes, engine or local work, go first.
  engine_home_clear_dead(home);
  // The prefix and a unique timestamp form the id, which also names the stop file, so a stop aimed
  // at one run does not touch another.
  const std::string run_id = fmt::format("{}{}", kind.prefix, unique_timestamp_nanos());
  const fs::path stop_file = home / kind.stop_folder / (run_id + ".stop");
  std::error_code ec;
  // Clears a stop file of the same name before the run starts. A missing file is the normal case,
  // so the error code is ignored.
  fs::remove(stop_file, ec);
  const std::uint64_t deadline = saturating_add_u64(unix_now_secs(), deadline_secs);
  // A refused start returns before the journal line below, so the journal gets no "running" entry
  // without an end.
  if (auto guard = local_work_start_guard(kind.slot, run_id, stop_file, deadline); !guard)
    return std::unexpected(guard.error());
  local_work_journal_event(home, kind.component, kind.started_code, run_id, "running", kind.started_message,
                           deadline);

  Result<Json> outcome;
  // Exceptions become ordinary errors here. If one escaped, the slot would stay taken and the
  // journal would keep a run that never ends.
  try {
    outcome = worker(home, run_id, stop_file);
  } catch (const std::exception& e) {
    outcome = std::unexpected(fmt::format("{}panicked with message \"{}\"", kind.lost_worker, e.what()));
  } catch (...) {
    outcome = std::unexpected(fmt::format("{}panicked", kind.lost_worker));
  }

  local_run_slot_clear(kind.slot, run_id);
  // Read before the file is removed on the next line, since its presence is what records the
  // request to stop.
  const bool stop_requested = file_exists(stop_file);
  fs::remove(stop_file, ec);
  // A result wins over a late stop: if the worker finished, the run is journalled as succeeded
  // even when the stop file was there.
  if (outcome) {
    local_work_journal_event(home, kind.component, kind.finished_code, run_id, "succeeded", kind.finished_message,
                             std::nullopt);
    return outcome;
  }
  if (stop_requested) {
    local_work_journal_event(home, kind.component, kind.cancelled_code, run_id, "cancelled", kind.cancelled_message,
                             std::nullopt);
  } else {
    local_work_journal_event(home, kind.component, kind.failed_code, run_id, "failed", kind.failed_message,
                             std::nullopt);
  }
  // The worker's own error can also mean a cancel: text containing "annul" in any letter case,
  // such as "Annulé", gets the cancel message without a stop file.
  const bool cancelled = stop_requested || ascii_lower(outcome.error()).find("annul") != std::string::npos;
  // The page receives one of two fixed messages; the worker's error text is not passed on.
  return std::unexpected(std::string(cancelled ? kind.cancel_row : kind.failure_row));
}

bool blank(const std::string& task) { return text_trim_ws_view(task).empty(); }

// A number with fraction; not finite is null.
Json number_or_null(double value) { return std::isfinite(value) ? Json(value) : Json(nullptr); }

// Shared by the arena and the suggestion command, so what is suggested comes from the same list
// that the arena tries. The order inside an arrangement is kept when its label is joined.
const std::vector<std::vector<std::string>>& local_arrangements() {
  static const std::vector<std::vector<std::string>> all = {{"qwen"}, {"qwen", "phi"}, {"qwen", "phi", "mistral"}};
  return all;
}

}  // namespace

// Opens the bus, plays the rounds with phase events for the page, then builds the rows and the
// recommendation from the same statistics. An error in either of the first two steps returns
// before any row is built.
Result<Json> arena_worker_run(const ArenaRunInput& input) {
  auto bus = home_open(input.home);
  if (!bus) return std::unexpected(bus.error().display());
  auto rounds = arena_run_rounds(input.home, *bus, input.task, local_arrangements(), input.runs, std::nullopt,
                                 input.stop_file, [](std::string_view text) { emit_arena_phase(text); });
  if (!rounds) return std::unexpected(rounds.error());
  Json rows = Json::array();
  for (const auto& s : rounds->stats) {
    Json row = Json::object();
    row["label"] = s.label;
    // JSON has no infinity or NaN, so such a statistic reaches the page as null.
    row["rate"] = number_or_null(s.success_rate);
    row["ci_lo"] = number_or_null(s.interval_low);
    row["ci_hi"] = number_or_null(s.interval_high);
    row["tokens"] = number_or_null(s.mean_tokens);
    row["delay"] = number_or_null(s.mean_seconds);
    row["n"] = s.runs;
    row["successes"] = s.successes;
    rows.push_back(std::move(row));
  }
  Json out = Json::object();
  out["rows"] = std::move(rows);
  out["reco"] = arena_recommendation_markdown(rounds->stats);
  out["report_md"] = rounds->report_md;
  return out;
}

// Checks the task and the roster before entering the frame, so a refused task takes no slot and
// leaves no journal line.
Result<Json> run_task_command(const std::string& task) {
  if (blank(task)) return std::unexpected(std::string("tâche vide"));
  std::vector<std::pair<std::string, std::string>> local_agents;
  for (const auto& agent : agent_catalog()) {
    // An agent without a model is left out, as there would be nothing to ask.
    if ((agent.kind == AgentKind::Local || agent.kind == AgentKind::GpuWorker) && agent.model)
      local_agents.emplace_back(agent.id, *agent.model);
  }
  if (local_agents.empty()) return std::unexpected(std::string("aucun agent local configuré (voir le roster)"));
  // The allowance grows with the team: 360 seconds per agent plus 180, so three agents get 1260
  // seconds. The frame adds it to the current time.
  const std::uint64_t deadline = saturating_add_u64(saturating_mul_u64(360, local_agents.size()), 180);
  // Capturing by reference works because the frame calls the worker before it returns, while
  // `task` and `local_agents` still exist.
  return run_local_work(coop_kind(), deadline, [&](const fs::path& home, const std::string& run_id,
                                                   const fs::path& stop_file) {
    // The agent ids start empty and are filled on the next line, in the order of the local agents.
    CoopRunInput input{task, local_agents, stop_file, home, run_id, {}, unix_now_secs()};
    for (const auto& [agent, model] : local_agents) input.agent_ids.push_back(agent);
    return coop_concertation_run(input);
  });
}

Result<Json> run_arena_command(const std::string& task, std::uint32_t runs) {
  if (blank(task)) return std::unexpected(std::string("tâche vide"));
  // Raised to 3 before the deadline is worked out, so a request for 0 or 1 run gets 270 × 3 + 60 =
  // 870 seconds, matching the runs really played.
  runs = std::max<std::uint32_t>(runs, 3);
  const std::uint64_t deadline = saturating_add_u64(saturating_mul_u64(270, runs), 60);
  return run_local_work(arena_kind(), deadline,
                        [&](const fs::path& home, const std::string&, const fs::path& stop_file) {
                          return arena_worker_run({home, task, stop_file, runs});
                        });
}

Json leaderboard_command() {
  auto rows = roles_load_ledger(state_home_dir());
  // An agent without runs rates 0, which avoids dividing by zero. 3 wins in 4 runs give 75.
  auto rate = [](const RoleLedgerRow& r) { return r.runs == 0 ? 0.0 : static_cast<double>(r.wins) / r.runs * 100.0; };
  // Best rate first; the stable sort keeps rows with equal rates in ledger order, so the ranking
  // does not shift between calls.
  std::stable_sort(rows.begin(), rows.end(), [&](const auto& a, const auto& b) { return rate(a) > rate(b); });
  Json out = Json::array();
  for (const auto& r : rows) {
    Json entry = Json::object();
    entry["agent"] = r.agent;
    entry["role"] = agent_role_name(r.role);
    entry["rate"] = rate(r);
    entry["wins"] = r.wins;
    entry["trials"] = r.runs;
    out.push_back(std::move(entry));
  }
  return out;
}

Json suggest_arrangement_command() {
  const auto suggestion = arena_suggest_arrangement(roles_load_ledger(state_home_dir()), local_arrangements(), 50.0);
  // No suggestion is a normal answer, sent as null rather than as an error.
  if (!suggestion) return nullptr;
  Json out = Json::object();
  // The members are joined into one label, for example "qwen+phi".
  out["arrangement"] = fmt::format("{}", fmt::join(suggestion->arrangement, "+"));
  out["expected_pct"] = suggestion->expected_pct;
  out["floor_pct"] = suggestion->floor_pct;
  out["enough_data"] = suggestion->enough_data;
  out["basis"] = suggestion->basis;
  return out;
}

// The two ledger commands return plain `Json`, so their lambdas name `Result<Json>` as the return
// type; the run commands already return it.
void register_local_work_commands(CommandRegistry& registry) {
  registry.set_body("run_task", [](const CommandArgs& args) { return run_task_command(args.text("task")); });
  registry.set_body("run_arena",
                    [](const CommandArgs& args) { return run_arena_command(args.text("task"), args.u32("runs")); });
  registry.set_body("leaderboard", [](const CommandArgs&) -> Result<Json> { return leaderboard_command(); });
  registry.set_body("suggest_arrangement",
                    [](const CommandArgs&) -> Result<Json> { return suggest_arrangement_command(); });
}

}  // namespace corvane
