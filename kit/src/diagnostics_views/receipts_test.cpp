/*
 * Tests the receipts against real records written to a temporary home. The fixture builds one
 * execution, one event window and one journey that agree with each other, and each test then
 * breaks a single point of that agreement and expects the receipt to vanish. Times are offsets in
 * seconds from one clock reading, with the execution created at -100, finished at -50 and updated
 * at -40.
 */
#include "diagnostics_views/receipts.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "journey/record.hpp"
#include "journey/transitions.hpp"
#include "operator_execution/store.hpp"
#include "platform/clock.hpp"
#include "testing.hpp"
#include "view_support_test.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;

// Two different digests, so that a mix-up between the request hash and the task hash would make
// the success check fail.
const std::string kSha(64, 'a');
const std::string kShaReq(64, 'c');

struct TerminalReceiptsTest : ::testing::Test {
  testing::TempDir home;
  // Read once per test. The tested function reads the clock again later, so times in the past stay
  // in the past for it.
  const std::uint64_t now = unix_now_secs();

  // An execution that passes every check on the record itself. As "cancelled" it also needs no
  // journey; as "succeeded" it needs the one written by journey().
  OperatorExecution ended(std::string id, std::string request, std::string status = "cancelled") const {
    OperatorExecution e;
    e.schema = std::string(kOperatorExecutionSchema);
    e.execution_id = std::move(id);
    e.request_id = std::move(request);
    e.request_sha256 = kShaReq;
    e.project_id = "proj";
    e.intent = "consult_only";
    e.selected_agents = {"fable"};
    e.task_sha256 = kSha;
    e.project_contract_sha256 = kSha;
    e.target_bindings_sha256 = kSha;
    e.created_at = now - 100;
    e.finished_at = now - 50;
    e.updated_at = now - 40;
    e.expires_at = now + 600;
    e.status = e.stage = std::move(status);
    // These two ids have to match the ones in journey(), or no success could be confirmed.
    e.consultation_id = "journey-1";
    e.consultation_run_id = "consult-run";
    e.conversation_confirmation_declared = true;
    e.one_shot = true;
    return e;
  }
  void put(const OperatorExecution& e) const {
    auto stored = operator_execution_store(home.path(), e);
    ASSERT_TRUE(stored) << stored.error();
  }
  // One event of the run with its project, before the end.
  std::vector<DiagnosticEvent> run_events(const std::string& run, std::vector<testing::Ev> extra = {}) const {
    // At -80 the event lies before the end at -50, so it supplies the project without being judged
    // as a late event.
    std::vector<testing::Ev> evs{{.code = "operator_request_filed", .run = run, .at = -80, .project = "proj"}};
    evs.insert(evs.end(), extra.begin(), extra.end());
    return testing::window_of(evs, now);
  }
  // The journey "journey-1" of request "req-1", as the success check reads it.
  void journey(const fs::path& at, const std::string& status, std::optional<std::string> build = std::nullopt,
               std::uint64_t total = 0, std::uint64_t done = 0, std::uint32_t gates = 0) const {
    JourneyState j = journey_new_consulted("journey-1", "proj", "consult-run", kSha, kSha, kSha, now - 200, now + 600)
                         .value();
    j = journey_bind_operator_request(j, "req-1", kShaReq).value();
    // The fields are set directly, which lets a test write combinations such as "succeeded" with
    // no gate run.
    j.status = status;
    // Earlier than the execution's end at -50, as the success check demands.
    j.updated_at = now - 60;
    j.build_run_id = std::move(build);
    j.total_tasks = total;
    j.completed_tasks = done;
    j.gate_runs = gates;
    fs::create_directories(journey_dir(at));
    ASSERT_TRUE(journey_write_state(at, j));
  }
  TerminalReceiptMap receipts(const std::vector<DiagnosticEvent>& events) const {
    return diag_terminal_receipts(home.path(), events);
  }
};

TEST_F(TerminalReceiptsTest, CancelledExecutionWithAUniqueRequestGetsItsReceipt) {
  put(ended("exec-1", "req-1"));
  const auto map = receipts(run_events("req-1"));
  ASSERT_EQ(map.size(), 1u);
  EXPECT_EQ(map.at("req-1"), (DiagnosticTerminalReceipt{"exec-1", "req-1", "cancelled", now - 50}));

  // No event naming the project, or one naming another: no receipt.
  EXPECT_TRUE(receipts({}).empty());
  // The foreign project is refused even though its event, at -70, comes before the end and another
  // event names the right one.
  EXPECT_TRUE(receipts(run_events("req-1", {{.code = "x", .run = "req-1", .at = -70, .project = "autre"}})).empty());

  // A second execution of the same request removes both.
  put(ended("exec-2", "req-1"));
  // The count for "req-1" is now 2, so neither execution can stand for the request.
  EXPECT_TRUE(receipts(run_events("req-1")).empty());
}

TEST_F(TerminalReceiptsTest, RecordChecks) {
  struct Case {
    const char* name;
    void (*change)(OperatorExecution&, std::uint64_t now);
  };
  // Each change breaks one rule of a record that is otherwise accepted, so an empty result points
  // to that rule.
  const Case cases[] = {
      {"no finished_at", [](OperatorExecution& e, std::uint64_t) { e.finished_at.reset(); }},
      {"stage differs", [](OperatorExecution& e, std::uint64_t) { e.stage = "done"; }},
      {"not terminal", [](OperatorExecution& e, std::uint64_t) { e.status = e.stage = "running"; }},
      {"finished in the future", [](OperatorExecution& e, std::uint64_t now) {
         // Both times move, so that finished is still before updated and only the comparison with
         // the present can fail.
         e.finished_at = now + 100;
         e.updated_at = now + 200;
       }},
      {"finished before created", [](OperatorExecution& e, std::uint64_t now) { e.finished_at = now - 150; }},
      {"updated before finished", [](OperatorExecution& e, std::uint64_t now) { e.updated_at = now - 60; }},
  };
  for (const auto& c : cases) {
    // A new home for each case keeps the request unique; a shared one would let leftovers hide the
    // result.
    testing::TempDir other;
    auto e = ended("exec-1", "req-1");
    c.change(e, now);
    // Written as the executor would, whatever the record's own rules say.
    fs::create_directories(operator_execution_dir(other.path()));
    testing::write_text(operator_execution_path(other.path(), e.execution_id), operator_execution_to_json(e));
    EXPECT_TRUE(diag_terminal_receipts(other.path(), run_events("req-1")).empty()) << c.name;
  }
}

TEST_F(TerminalReceiptsTest, LateErrorsAndEndingsRemoveTheReceipt) {
  put(ended("exec-1", "req-1"));
  // The same offset as finished_at in ended(); the two must change together.
  const std::int64_t end = -50;
  EXPECT_TRUE(receipts(run_events("req-1", {{.code = "boom", .run = "req-1", .at = end, .level = "error"}})).empty());
  // One second before the end, at -51, an error is part of the run's normal course and the receipt
  // stays.
  EXPECT_EQ(receipts(run_events("req-1", {{.code = "boom", .run = "req-1", .at = end - 1, .level = "error"}})).size(),
            1u);
  // The state alone is enough here, since these events carry no "error" level. "cancelled" is
  // refused even though the execution itself has that status.
  for (const char* state : {"revoked", "declined", "cancelled", "failed"}) {
    EXPECT_TRUE(receipts(run_events("req-1", {{.code = "s", .run = "req-1", .at = end + 5, .state = state}})).empty())
        << state;
  }
  // Another run's error does not count.
  EXPECT_EQ(receipts(run_events("req-1", {{.code = "boom", .run = "req-2", .at = end, .level = "error"}})).size(), 1u);
}

TEST_F(TerminalReceiptsTest, SuccessNeedsTheJourneysConfirmation) {
  put(ended("exec-1", "req-1", "succeeded"));
  EXPECT_TRUE(receipts(run_events("req-1")).empty());  // no journey
  // All tasks are done and a gate has run, so only the status is wrong for a consult-only
  // execution.
  journey(home.path(), "succeeded", std::nullopt, 2, 2, 1);
  EXPECT_TRUE(receipts(run_events("req-1")).empty());  // consult-only needs "consulted"
  journey(home.path(), "consulted");
  EXPECT_EQ(receipts(run_events("req-1")).size(), 1u);

  // A build: the journey succeeded on the same build run, every task done.
  testing::TempDir build_home;
  auto b = ended("exec-b", "req-1", "succeeded");
  b.intent = "consult_then_build";
  b.build_run_id = "build-1";
  ASSERT_TRUE(operator_execution_store(build_home.path(), b));
  // Evaluated anew at each call, because the journey in build_home is rewritten between the
  // checks.
  auto count = [&] { return diag_terminal_receipts(build_home.path(), run_events("req-1")).size(); };
  journey(build_home.path(), "succeeded", "build-1", 2, 2, 1);
  EXPECT_EQ(count(), 1u);
  // From here on each journey differs from the accepted one in one value: the build run, then the
  // tasks done, then the gate runs.
  journey(build_home.path(), "succeeded", "build-2", 2, 2, 1);
  EXPECT_EQ(count(), 0u);
  journey(build_home.path(), "succeeded", "build-1", 2, 1, 1);
  EXPECT_EQ(count(), 0u);
  journey(build_home.path(), "succeeded", "build-1", 2, 2, 0);
  EXPECT_EQ(count(), 0u);
}

TEST_F(TerminalReceiptsTest, AFullListingGivesNoReceiptAtAll) {
  // One below the listing limit, which these two counts place at 200: 199 executions all get
  // receipts, and one more removes them all.
  for (int i = 0; i < 199; ++i) put(ended(fmt::format("exec-{:03}", i), fmt::format("req-{:03}", i)));
  std::vector<testing::Ev> evs;
  // The events cover the 200th request from the start, so the same window serves both checks and
  // only the stored executions differ.
  for (int i = 0; i < 200; ++i) evs.push_back({.code = "f", .run = fmt::format("req-{:03}", i), .at = -80, .project = "proj"});
  const auto events = testing::window_of(evs, now);
  EXPECT_EQ(receipts(events).size(), 199u);
  put(ended("exec-199", "req-199"));
  EXPECT_TRUE(receipts(events).empty());
}

}  // namespace
}  // namespace corvane
