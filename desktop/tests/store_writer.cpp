// corvane_store_writer: the program's own writers, one record at a time, for
// the crash rounds. Built for the tests only; never installed.
//   corvane_store_writer <home> <tag> <seed> loop   random stores until killed
//   corvane_store_writer <home> <tag> <seed> each   one record per store, then exits
//   corvane_store_writer <home> <tag> <seed> screen the screen state alone until killed
// Each record's key is "<tag>-<n>". A line goes to standard output once the
// writer has answered: "A <store> <key>" written, "E <store> <key> <text>"
// refused, "U <store> <key>" once a second write to the same record (an
// update under the store's lease) has answered. "B <store> <key>" comes
// before the first write starts.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <random>
#include <string>
#include <string_view>

#include "autonomy/operations.hpp"
#include "budget/budget.hpp"
#include "continuity/operations.hpp"
#include "continuity/record.hpp"
#include "delivery/create.hpp"
#include "delivery/test_fixture.hpp"
#include "diagnostics/journal.hpp"
#include "journey/transitions.hpp"
#include "operator/request.hpp"
#include "operator/request_support_test.hpp"
#include "operator_execution/record.hpp"
#include "operator_execution/store.hpp"
#include "operator_execution/test_support.hpp"
#include "orch_state/orch_ui_state.hpp"
#include "platform/clock.hpp"
#include "roles/roles.hpp"
#include "usage_ledger/ledger.hpp"
#include "usage_ledger/test_support.hpp"
#include "workplan/state.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kStores[] = {"journal", "budgets", "roles",     "screen",  "continuity", "plan",
                                        "request", "execution", "journey", "grant", "delivery",   "usage"};

void say(std::string line) {
  for (char& c : line) {
    if (c == '\n') c = ' ';
  }
  line.push_back('\n');
  std::string_view rest = line;
  while (!rest.empty()) {
    const ssize_t n = ::write(STDOUT_FILENO, rest.data(), rest.size());
    if (n <= 0) std::_Exit(3);
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

template <class T>
std::string failure(const Result<T>& r) {
  return r ? "" : r.error();
}
template <class T>
std::string failure(const IoResult<T>& r) {
  return r ? "" : r.error().display();
}

// Writes the record `key` of `store`; the delivery's key is the id its
// writer gives it. Answers the error text, empty when written.
std::string write_one(const fs::path& home, std::string_view store, std::string& key) {
  const std::uint64_t now = unix_now_secs();
  const std::string sha(64, 'a');
  if (store == "journal") {
    return failure(diag_append_event(
        home, diag_event_with_run_id(diag_event_new("crash", "info", "crash_round_write", "écriture"), key)));
  }
  if (store == "budgets") return failure(budget_declare(home, key, 10, 1));
  if (store == "roles") {
    return failure(roles_update_ledger(
        home, [&](std::vector<RoleLedgerRow>& rows) { roles_record_outcome(rows, key, AgentRole::Coder, true); }));
  }
  if (store == "screen") {
    OrchUiState s = orch_ui_state_default();
    s.project_id = "atelier";
    s.task = key;
    s.status = "draft";
    s.updated_at = now;
    return failure(orch_ui_state_write(home, s));
  }
  if (store == "continuity") {
    auto s = continuity_new_state(key, "j-" + key, "atelier", "generated-plans/" + key + ".toml", {"codex"}, sha, now);
    if (!s) return s.error();
    return failure(continuity_create(home, *s));
  }
  if (store == "plan") {
    PlanState s;
    s.run_id = key;
    s.plan_digest = "fnv1a64:0000000000000001";
    s.project = "atelier";
    s.project_digest = "fnv1a64:0000000000000002";
    s.execution_policy_sha256 = std::string(64, 'c');
    s.started_at = now;
    s.updated_at = now;
    PlanTaskStatus t = plan_task_status_new("t1");
    t.agent = "codex";
    s.tasks.push_back(std::move(t));
    return failure(plan_state_save(home, s));
  }
  if (store == "request") {
    return failure(operator_request_store(home, testing::pending_request(key, "Relire la page " + key, now)));
  }
  if (store == "execution") {
    OperatorExecution e = testing::sample_execution(key, "req-" + key);
    e.created_at = e.updated_at = now;
    e.expires_at = now + 600;
    return failure(operator_execution_store(home, e));
  }
  if (store == "journey") {
    auto j = journey_new_consulted(key, "atelier", "c-" + key, sha, sha, sha, now, now + 3600);
    if (!j) return j.error();
    return failure(journey_create(home, *j));
  }
  if (store == "grant") {
    AutonomyGrantRequest g;
    g.project_id = key;
    g.policy_sha256 = sha;
    g.allowed_agents = {"codex"};
    g.now = now;
    g.duration_secs = 3600;
    g.max_retries = 4;
    g.max_transitions = 8;
    auto grant = autonomy_create_grant(g);
    if (!grant) return grant.error();
    return failure(autonomy_store_grant(home, *grant));
  }
  if (store == "delivery") {
    const DeliveryInput in = delivery_testing::sample_input();
    auto view = delivery_create(home, in);
    if (!view) return view.error();
    key = view->id;
    return "";
  }
  if (store == "usage") {
    UsageObservationInput in = usage_test::run_input();
    in.run_id = key;
    return failure(usage_append_run_observation(home, in));
  }
  return "magasin inconnu";
}

// The second write of a record, for the stores that change records in
// place; nullopt for the others.
std::optional<std::string> update_one(const fs::path& home, std::string_view store, const std::string& key) {
  const std::uint64_t now = unix_now_secs();
  if (store == "budgets") return failure(budget_add_spent(home, key, 1));
  if (store == "roles") {
    return failure(roles_update_ledger(
        home, [&](std::vector<RoleLedgerRow>& rows) { roles_record_outcome(rows, key, AgentRole::Coder, false); }));
  }
  if (store == "continuity") return failure(continuity_mark_waiting(home, key, "quota_exhausted", now));
  if (store == "journey") return failure(journey_consume_go(home, key, "b-" + key, now));
  if (store == "plan") {
    auto path = plan_state_path(home, key);
    if (!path) return path.error();
    auto s = plan_state_load(*path);
    if (!s) return s.error();
    s->tasks.at(0).status = PlanTaskState::Succeeded;
    s->updated_at = now;
    return failure(plan_state_save(home, *s));
  }
  return std::nullopt;
}

int run(const fs::path& home, const std::string& tag, std::uint64_t seed, std::string_view mode) {
  std::mt19937_64 rng(seed);
  int failures = 0;
  for (std::uint64_t n = 0;; ++n) {
    const std::size_t count = std::size(kStores);
    if (mode == "each" && n == count) break;
    const std::string_view store = mode == "each"     ? kStores[n]
                                   : mode == "screen" ? std::string_view("screen")
                                                      : kStores[rng() % count];
    std::string key = tag + "-" + std::to_string(n);
    say("B " + std::string(store) + " " + key);
    const std::string error = write_one(home, store, key);
    if (error.empty()) {
      say("A " + std::string(store) + " " + key);
      if (auto updated = update_one(home, store, key)) {
        if (!updated->empty()) {
          ++failures;
          say("E " + std::string(store) + " " + key + " " + *updated);
        } else {
          say("U " + std::string(store) + " " + key);
        }
      }
    } else {
      ++failures;
      say("E " + std::string(store) + " " + key + " " + error);
    }
  }
  return failures == 0 ? 0 : 1;
}

}  // namespace
}  // namespace corvane

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fputs("usage : corvane_store_writer <home> <tag> <seed> loop|each|screen\n", stderr);
    return 2;
  }
  return corvane::run(argv[1], argv[2], std::strtoull(argv[3], nullptr, 10), argv[4]);
}
