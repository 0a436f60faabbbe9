// The program's writers killed with SIGKILL at random moments, round after
// round, on one state home: whatever a writer answered as written is still
// there, every file under a store's own name reads back whole, and a lease
// left by a killed writer stops nobody once it is stale.
#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "autonomy/operations.hpp"
#include "budget/budget.hpp"
#include "continuity/operations.hpp"
#include "delivery/contract.hpp"
#include "delivery/files.hpp"
#include "delivery/review.hpp"
#include "delivery/test_fixture.hpp"
#include "delivery/view.hpp"
#include "diagnostics/journal.hpp"
#include "journey/queries.hpp"
#include "journey/record.hpp"
#include "lib/app.hpp"
#include "operator/request.hpp"
#include "operator_execution/store.hpp"
#include "orch_state/orch_ui_state.hpp"
#include "platform/clock.hpp"
#include "platform/files.hpp"
#include "platform/json.hpp"
#include "platform/lease.hpp"
#include "platform/process.hpp"
#include "projects/project.hpp"
#include "roles/roles.hpp"
#include "testing.hpp"
#include "usage_ledger/ledger.hpp"
#include "usage_ledger/observation.hpp"
#include "workplan/state.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// store -> keys
using Keys = std::map<std::string, std::set<std::string>>;

struct Lines {
  Keys begun, acked, updated;
  std::vector<std::string> refused;
};

// Complete lines only: a writer killed inside a line never acknowledged it.
void read_lines(const std::string& out, Lines& into) {
  std::istringstream in(out.substr(0, out.rfind('\n') == std::string::npos ? 0 : out.rfind('\n') + 1));
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string kind, store, key;
    words >> kind >> store >> key;
    if (kind == "B") into.begun[store].insert(key);
    if (kind == "A") into.acked[store].insert(key);
    if (kind == "U") into.updated[store].insert(key);
    if (kind == "E") into.refused.push_back(line);
  }
}

Command writer(const fs::path& home, const std::string& tag, std::uint64_t seed, const char* mode) {
  return Command(CORVANE_STORE_WRITER).arg(home.string()).arg(tag).arg(std::to_string(seed)).arg(mode);
}

// What the next writer would see once its stale time has passed: the
// owner's time and the folder's both set back past it.
std::size_t age_leftover_leases(const fs::path& home) {
  std::size_t aged = 0;
  const std::uint64_t past = unix_now_secs() - kLeaseStaleSecs - 60;
  std::vector<fs::path> leases;
  for (auto it = fs::recursive_directory_iterator(home); it != fs::recursive_directory_iterator(); ++it) {
    const auto name = it->path().filename().string();
    if (it->is_directory() && name.starts_with(".") && name.ends_with(".lease")) {
      leases.push_back(it->path());
      it.disable_recursion_pending();
    }
  }
  for (const auto& lease : leases) {
    const fs::path owner = lease / "owner";
    if (fs::exists(owner)) testing::write_text(owner, std::to_string(past) + ":1:1");
    const timespec times[2] = {{static_cast<time_t>(past), 0}, {static_cast<time_t>(past), 0}};
    EXPECT_EQ(::utimensat(AT_FDCWD, lease.c_str(), times, 0), 0) << lease;
    ++aged;
  }
  return aged;
}

void set_back(const fs::path& path, std::uint64_t when) {
  const timespec times[2] = {{static_cast<time_t>(when), 0}, {static_cast<time_t>(when), 0}};
  EXPECT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// The copies of a project inside a delivery hold the project's own files.
bool is_copy(const fs::path& path) {
  const auto name = path.filename().string();
  return name == "candidate" || name == "baseline-files";
}

// What killed writers left, as the next start finds it once the stale time
// has passed: temporary files and deliveries without their `ready` marker.
std::size_t age_leftovers(const fs::path& home) {
  const std::uint64_t past = unix_now_secs() - kLeaseStaleSecs - 60;
  std::size_t aged = 0;
  for (auto it = fs::recursive_directory_iterator(home); it != fs::recursive_directory_iterator(); ++it) {
    if (it->is_directory() && is_copy(it->path())) it.disable_recursion_pending();
    if (it->path().filename().string().ends_with(".tmp")) {
      set_back(it->path(), past);
      ++aged;
    }
  }
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(home / "deliveries", ec)) {
    if (!fs::exists(e.path() / "ready")) {
      set_back(e.path(), past);
      ++aged;
    }
  }
  return aged;
}

// Temporary files left anywhere in the home, copies of projects aside.
std::vector<fs::path> temporaries(const fs::path& home) {
  std::vector<fs::path> found;
  for (auto it = fs::recursive_directory_iterator(home); it != fs::recursive_directory_iterator(); ++it) {
    if (it->is_directory() && is_copy(it->path())) it.disable_recursion_pending();
    if (it->path().filename().string().ends_with(".tmp")) found.push_back(it->path());
  }
  return found;
}

std::vector<fs::path> files_named(const fs::path& dir, const std::string& extension) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    const auto name = e.path().filename().string();
    if (e.is_regular_file() && !name.starts_with(".") && e.path().extension() == extension) out.push_back(e.path());
  }
  return out;
}

// Every key a writer acknowledged, read back through the store's own reader;
// every file under a store's own name accepted by its strict reader.
void check_stores(const fs::path& home, const Keys& acked, const Keys& updated, const std::string& last_screen) {
  // Records changed in place: the keys whose change was answered, each
  // with what its store shows; the change must be there.
  std::map<std::string, std::set<std::string>> changed;
  auto expect_changed = [&](const std::string& store) {
    auto it = updated.find(store);
    if (it == updated.end()) return;
    for (const auto& key : it->second) EXPECT_TRUE(changed[store].contains(key)) << store << " : changement perdu " << key;
  };
  auto expect_all = [&](const std::string& store, const std::set<std::string>& found) {
    auto it = acked.find(store);
    if (it == acked.end()) return;
    for (const auto& key : it->second) EXPECT_TRUE(found.contains(key)) << store << " : perdu " << key;
  };

  // Journal: every line of both generations, the torn ones skipped by the reader.
  std::set<std::string> journal;
  for (const fs::path& f : {diag_older_file(home), diag_current_file(home)}) {
    if (!fs::exists(f)) continue;
    std::istringstream in(testing::read_text(f));
    for (std::string line; std::getline(in, line);) {
      if (auto e = diag_event_parse_line(line); e && e->run_id) journal.insert(*e->run_id);
    }
  }
  expect_all("journal", journal);
  EXPECT_FALSE(diag_read_events(home, 200).empty());

  std::set<std::string> budgets, roles;
  for (const auto& row : budget_load(home)) {
    budgets.insert(row.agent);
    if (row.spent == 2) changed["budgets"].insert(row.agent);
  }
  for (const auto& row : roles_load_ledger(home)) {
    roles.insert(row.agent);
    if (row.runs == 2 && row.wins == 1) changed["roles"].insert(row.agent);
  }
  expect_all("budgets", budgets);
  expect_all("roles", roles);

  // Screen state: the file parses strictly and holds the last write.
  if (!last_screen.empty()) {
    auto parsed = json_parse_strict(testing::read_text(orch_ui_state_path(home)));
    ASSERT_TRUE(parsed) << "état d'écran illisible";
    auto state = orch_ui_state_from_json(*parsed);
    ASSERT_TRUE(state) << state.error();
    EXPECT_EQ(state->task, last_screen);
    EXPECT_EQ(orch_ui_state_read(home).task, last_screen);
  }

  std::set<std::string> continuity, plans, requests, executions, journeys, grants, deliveries, usage;
  for (const auto& f : files_named(home / "continuity", ".json")) {
    auto s = continuity_load(home, f.stem().string());
    EXPECT_TRUE(s) << "fichier illisible " << f;
    if (s) continuity.insert(s->run_id);
    if (s && s->status == ContinuityStatus::WaitingResources) changed["continuity"].insert(s->run_id);
  }
  for (const auto& f : files_named(plan_state_path(home, "x")->parent_path(), ".state")) {
    auto s = plan_state_load(f);
    EXPECT_TRUE(s) << "fichier illisible " << f << " : " << (s ? "" : s.error());
    if (s) plans.insert(s->run_id);
    if (s && s->tasks.size() == 1 && s->tasks[0].status == PlanTaskState::Succeeded) changed["plan"].insert(s->run_id);
  }
  for (const auto& f : files_named(operator_requests_dir(home), ".request")) {
    auto r = operator_request_load(home, f.stem().string());
    EXPECT_TRUE(r) << "fichier illisible " << f;
    if (r) requests.insert(r->request_id);
  }
  for (const auto& f :
       files_named(operator_execution_dir(home), operator_execution_path(home, "x").extension().string())) {
    auto x = operator_execution_load(home, f.stem().string());
    EXPECT_TRUE(x) << "fichier illisible " << f;
    if (x) executions.insert(x->execution_id);
  }
  for (const auto& f : files_named(journey_dir(home), journey_state_path(home, "x").extension().string())) {
    auto j = journey_load(home, f.stem().string());
    EXPECT_TRUE(j) << "fichier illisible " << f;
    if (j) journeys.insert(j->journey_id);
    if (j && j->build_run_id == "b-" + j->journey_id) changed["journey"].insert(j->journey_id);
  }
  for (const auto& f : files_named(home / "autonomy", ".json")) {
    auto g = autonomy_load_grant(home, f.stem().string());
    EXPECT_TRUE(g) << "fichier illisible " << f;
    if (g) grants.insert(g->project_id);
  }
  for (const auto& view : delivery_list_views(home)) deliveries.insert(view.id);
  // A delivery whose writer died before its `ready` marker stays out of the
  // list; every finished one is in it.
  std::size_t ready = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(home / "deliveries", ec)) ready += fs::exists(e.path() / "ready");
  EXPECT_EQ(deliveries.size(), ready);
  for (const auto& id : acked.count("delivery") ? acked.at("delivery") : std::set<std::string>{}) {
    auto view = delivery_load_view(home, id);
    EXPECT_TRUE(view) << "livraison " << id << " : " << (view ? "" : view.error());
  }
  {
    std::istringstream in(fs::exists(usage_ledger_file(home)) ? testing::read_text(usage_ledger_file(home)) : "");
    for (std::string line; std::getline(in, line);) {
      if (auto o = usage_parse_observation_line(line)) usage.insert(o->run_id);
    }
    (void)usage_read_tail(home, 500);
  }
  // The owners' listings see the same records as the file-by-file reads.
  EXPECT_EQ(continuity_count_readable(home), continuity.size());
  const JourneyFileCounts counts = journey_scan_files(home);
  EXPECT_EQ(counts.unreadable, 0u);
  EXPECT_EQ(counts.readable, journeys.size());
  EXPECT_EQ(operator_request_list_all(home).size(), requests.size());
  expect_all("continuity", continuity);
  expect_all("plan", plans);
  expect_all("request", requests);
  expect_all("execution", executions);
  expect_all("journey", journeys);
  expect_all("grant", grants);
  expect_all("delivery", deliveries);
  expect_all("usage", usage);
  for (const char* store : {"budgets", "roles", "continuity", "plan", "journey"}) expect_changed(store);
}

TEST(CrashRounds, SlowKilledWritersLoseNothingTheyAcknowledged) {
  // CORVANE_CRASH_SEED replays a failed run.
  const char* replay = std::getenv("CORVANE_CRASH_SEED");
  const std::uint64_t seed = replay ? std::strtoull(replay, nullptr, 10) : std::random_device{}();
  SCOPED_TRACE("graine " + std::to_string(seed));
  std::mt19937_64 rng(seed);
  // The deliveries copy the registered site "site".
  delivery_testing::Workspace ws;
  const testing::TempDir& home = ws.home;

  constexpr int kRounds = 30;
  constexpr int kWriters = 3;
  Keys acked, updated;
  std::size_t leases_aged = 0;
  for (int round = 0; round < kRounds && !HasFatalFailure(); ++round) {
    SCOPED_TRACE("tour " + std::to_string(round));
    Lines lines;
    std::vector<Child> children;
    std::vector<std::unique_ptr<OutputReader>> readers;
    for (int w = 0; w < kWriters; ++w) {
      auto child = Child::spawn(writer(home.path(), fmt::format("r{}w{}", round, w), rng(), "loop"),
                                SpawnOptions{Stdio::Null, Stdio::Pipe, Stdio::Null});
      ASSERT_TRUE(child) << child.error().display();
      readers.push_back(std::make_unique<OutputReader>(child->take_stdout()));
      children.push_back(std::move(*child));
    }
    // Each writer dies at a moment of its own within the first 300 ms.
    std::vector<std::pair<int, int>> deaths;
    for (int w = 0; w < kWriters; ++w) deaths.emplace_back(static_cast<int>(rng() % 300), w);
    std::sort(deaths.begin(), deaths.end());
    const auto start = std::chrono::steady_clock::now();
    for (const auto& [at, w] : deaths) {
      std::this_thread::sleep_until(start + std::chrono::milliseconds(at));
      children[w].kill_group();
    }
    for (int w = 0; w < kWriters; ++w) {
      ASSERT_TRUE(children[w].wait());
      readers[w]->finish_by(std::chrono::steady_clock::now() + 5s);
      auto out = readers[w]->join();
      ASSERT_TRUE(out);
      read_lines(*out, lines);
    }
    EXPECT_TRUE(lines.refused.empty()) << lines.refused.front();

    leases_aged += age_leftover_leases(home.path());
    // The next writer, left to finish, writes to every store.
    auto next = run_command_with_timeout(writer(home.path(), fmt::format("r{}v", round), rng(), "each"), 60s);
    ASSERT_TRUE(next) << next.error().display();
    EXPECT_EQ(next->exit_code, 0u) << next->stdout_bytes;
    read_lines(next->stdout_bytes, lines);
    ASSERT_EQ(lines.acked.size(), 12u);
    for (auto& [store, keys] : lines.acked) acked[store].insert(keys.begin(), keys.end());
    for (auto& [store, keys] : lines.updated) updated[store].insert(keys.begin(), keys.end());
    ASSERT_EQ(lines.updated.size(), 5u);
    check_stores(home.path(), acked, updated, fmt::format("r{}v-3", round));
  }
  RecordProperty("leases_aged", static_cast<int>(leases_aged));

  // A start of the program sweeps what the killed writers left; every
  // acknowledged record stays.
  RecordProperty("leftovers_aged", static_cast<int>(age_leftovers(home.path())));
  {
    testing::ScopedEnv env("CORVANE_HOME", home.path().string());
    ASSERT_TRUE(app_setup({}));
  }
  EXPECT_EQ(temporaries(home.path()), std::vector<fs::path>{});
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(home.path() / "deliveries", ec)) {
    EXPECT_TRUE(fs::exists(e.path() / "ready")) << "livraison inachevée restée : " << e.path();
    const std::string copy = delivery_copy_project_id(e.path().filename().string());
    EXPECT_TRUE(projects_find(home.path(), copy)) << copy;
  }
  for (const auto& p : projects_list(home.path())) {
    if (p.id.starts_with("delivery-")) {
      EXPECT_TRUE(fs::is_directory(p.local_path)) << "copie projet orpheline " << p.id;
    }
  }
  check_stores(home.path(), acked, updated, fmt::format("r{}v-3", kRounds - 1));
}

}  // namespace
}  // namespace corvane
