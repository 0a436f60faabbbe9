// Check runs, background launches, cancellation, acceptance, listing and the
// pilot gate on deliveries made by delivery_create, with scripted verdicts.
// The test program is also the check worker, as the shipped program is.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "delivery/checks.hpp"
#include "delivery/gate.hpp"
#include "delivery/launch.hpp"
#include "delivery/review.hpp"
#include "delivery/run.hpp"
#include "delivery/test_fixture.hpp"
#include "platform/clock.hpp"
#include "platform/home.hpp"
#include "platform/lease.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using delivery_testing::error_of;
using delivery_testing::Workspace;
using testing::read_text;
using testing::write_text;

JudgeVerdict verdict(std::uint32_t passed, std::uint32_t total) {
  return judge_make_verdict("html", fmt::format("browser:{}/{}", passed, total), true, true,
                            JudgeTestCounts{passed, total});
}

// Routes "<program> delivery check-worker <id> <queued_at>" to the worker
// before any test runs, with every scenario passing.
class WorkerRoute : public ::testing::Environment {
 public:
  void SetUp() override {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> args;
    for (std::size_t at = 0; at < all.size();) {
      const auto end = all.find('\0', at);
      args.push_back(all.substr(at, end - at));
      at = end == std::string::npos ? all.size() : end + 1;
    }
    if (args.size() == 5 && args[1] == "delivery" && args[2] == "check-worker") {
      delivery_set_verdict_source_for_tests(
          [](const fs::path&, std::string_view, const StaticSiteFiles&, std::string_view, std::chrono::nanoseconds) {
            return verdict(2, 2);
          });
      std::_Exit(delivery_check_worker(state_home_dir(), args[3], args[4]));
    }
  }
};
const auto* const worker_route = ::testing::AddGlobalTestEnvironment(new WorkerRoute);

// Scenario index → verdict; `during` runs inside each judge call.
struct Scripted {
  std::function<JudgeVerdict(std::size_t)> answer = [](std::size_t) { return verdict(2, 2); };
  std::function<void(std::size_t)> during;
  std::atomic<std::size_t> calls{0};
  std::chrono::nanoseconds last_limit{0};

  Scripted() {
    delivery_set_verdict_source_for_tests([this](const fs::path&, std::string_view, const StaticSiteFiles&,
                                                 std::string_view, std::chrono::nanoseconds limit) {
      const std::size_t i = calls++;
      last_limit = limit;
      if (during) during(i);
      return answer(i);
    });
  }
  ~Scripted() { delivery_set_verdict_source_for_tests({}); }
};

JudgeVerdict failing_first(std::size_t i) { return i == 0 ? verdict(1, 2) : verdict(2, 2); }

std::size_t count_prefixed(const fs::path& folder, std::string_view prefix) {
  std::size_t n = 0;
  for (const auto& e : fs::directory_iterator(folder)) n += e.path().filename().string().starts_with(prefix);
  return n;
}

std::size_t entries(const fs::path& folder) {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
}

// A delivery whose baseline was checked and failed as the defect requires.
struct Checked : Workspace {
  Scripted script;
  DeliveryView created = create();
  fs::path dir = folder(created);
  const std::string& id = created.id;

  void check_baseline() {
    script.answer = failing_first;
    delivery_run_checks(home.path(), id, "baseline", 65s, std::nullopt, unix_now_nanos()).value();
    script.answer = [](std::size_t) { return verdict(2, 2); };
  }
  // The agent's repair: the candidate differs from the baseline.
  void fix() { write_text(dir / "candidate/index.html", "<html><body><button id=\"go\">Total 3</button></body></html>\n"); }
  Result<Receipt> candidate(std::uint64_t threshold = unix_now_nanos()) {
    return delivery_run_checks(home.path(), id, "candidate", 65s, std::nullopt, threshold);
  }
};

TEST(DeliveryRun, BaselineThenCandidateThenStaleEdit) {
  Checked d;
  d.script.answer = failing_first;
  auto base = delivery_run_checks(d.home.path(), d.id, "baseline", 120s, std::nullopt, unix_now_nanos());
  ASSERT_TRUE(base) << base.error();
  EXPECT_EQ(base->status, "failed");
  EXPECT_EQ(base->deadline, base->started_at + 66);
  EXPECT_EQ(base->phase, "baseline");
  ASSERT_EQ(base->checks.size(), 2u);
  EXPECT_EQ(base->checks[0].viewport, (Json{{"height", 600}, {"width", 800}}));
  EXPECT_EQ(base->checks[1].viewport, Json::object());
  EXPECT_FALSE(base->checks[0].passed);
  EXPECT_TRUE(base->checks[1].passed && base->checks[1].eligible);
  EXPECT_LE(d.script.last_limit, std::chrono::nanoseconds(65s));
  EXPECT_EQ(read_text(d.dir / ("decision-" + base->attempt_id) / "payload"), "publish");
  EXPECT_EQ(Receipt::deserialize(read_text(d.dir / delivery_result_name("baseline", base->attempt_id)))->status,
            "failed");
  EXPECT_EQ(d.status(d.created), "awaiting_candidate");

  d.fix();
  auto passed = d.candidate();
  ASSERT_TRUE(passed) << passed.error();
  EXPECT_EQ(passed->status, "passed");
  EXPECT_EQ(d.status(d.created), "technical_checks_passed");

  // The copy changes while its scenarios run.
  d.script.during = [&](std::size_t) { write_text(d.dir / "candidate/index.html", "<p>edited</p>"); };
  EXPECT_EQ(d.candidate()->status, "stale");
  EXPECT_EQ(d.status(d.created), "stale");
}

TEST(DeliveryRun, VerdictsWithoutCountsBlockAndSpentBudgetTimesOut) {
  Checked d;
  d.script.answer = [](std::size_t) { return judge_make_verdict("html", "browser:indisponible", true, false, {}); };
  auto blocked = d.candidate();
  EXPECT_EQ(blocked->status, "blocked_prerequisite");
  ASSERT_EQ(blocked->checks.size(), 1u) << "no scenario after an unjudged one";
  EXPECT_FALSE(blocked->checks[0].eligible);
  // Blocked even when the unjudged scenario used up the budget (a browser
  // that took its whole launch bound): not a time-out.
  d.script.calls = 0;
  d.script.during = [](std::size_t) { std::this_thread::sleep_for(2500ms); };
  auto slow = delivery_run_checks(d.home.path(), d.id, "candidate", 2s, std::nullopt, unix_now_nanos());
  EXPECT_EQ(slow->status, "blocked_prerequisite");
  EXPECT_EQ(d.script.calls, 1u);
  // A scenario cut short by the time it was given: the budget ran out.
  d.script.calls = 0;
  d.script.during = nullptr;
  d.script.answer = [](std::size_t) {
    return judge_make_verdict("html", "browser_ineligible:browser_time_limit", true, std::nullopt, {});
  };
  EXPECT_EQ(d.candidate()->status, "timeout");
  EXPECT_EQ(d.script.calls, 1u);
  // Every scenario judged within the time it was given decides, however long
  // the judge took beyond it (a browser slow to start, the last one here).
  d.fix();
  d.script.answer = [](std::size_t) { return verdict(2, 2); };
  d.script.during = [](std::size_t i) {
    if (i == 1) std::this_thread::sleep_for(2500ms);
  };
  d.script.calls = 0;
  auto judged = delivery_run_checks(d.home.path(), d.id, "candidate", 2s, std::nullopt, unix_now_nanos());
  d.script.during = nullptr;
  EXPECT_EQ(judged->status, "passed");
  EXPECT_EQ(d.script.calls, 2u);
  // Under 100 ms left: no scenario starts.
  d.script.calls = 0;
  auto late = delivery_run_checks(d.home.path(), d.id, "candidate", 50ms, std::nullopt, unix_now_nanos());
  EXPECT_EQ(late->status, "timeout");
  EXPECT_EQ(d.script.calls, 0u);
  EXPECT_EQ(late->deadline, late->started_at + 1);
}

TEST(DeliveryRun, EditedBaselineCopyIsRefusedBeforeAnyFile) {
  Checked d;
  write_text(d.dir / "baseline-files/index.html", "<p>touched</p>");
  const auto before = entries(d.dir);
  auto run = delivery_run_checks(d.home.path(), d.id, "baseline", 65s, std::nullopt, unix_now_nanos());
  EXPECT_EQ(error_of(run), "DELIVERY-BASELINE: original modifie");
  EXPECT_EQ(count_prefixed(d.dir, "attempt-"), 0u);
  EXPECT_EQ(entries(d.dir), before);
  EXPECT_EQ(d.script.calls, 0u);
}

TEST(DeliveryRun, CancellationDuringARunWinsAndOneBeforeItIsIgnored) {
  Checked d;
  d.check_baseline();
  // Requested before the run: below its threshold.
  ASSERT_TRUE(delivery_cancel_checks(d.home.path(), d.id));
  auto unaffected = d.candidate(unix_now_nanos() + 1);
  EXPECT_EQ(unaffected->status, "passed");

  // Requested while the last scenario runs: every check passed, still cancelled.
  d.script.during = [&](std::size_t i) {
    if (i == 1) {
      ASSERT_TRUE(delivery_cancel_checks(d.home.path(), d.id));
    }
  };
  d.script.calls = 0;
  const auto threshold = unix_now_nanos();
  auto cancelled = d.candidate(threshold);
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(cancelled->status, "cancelled");
  EXPECT_EQ(cancelled->checks.size(), 2u);
  EXPECT_TRUE(cancelled->checks[1].passed);
  // The canceller found the running attempt and decided first.
  EXPECT_EQ(read_text(d.dir / ("decision-" + cancelled->attempt_id) / "payload"), "cancelled");
  EXPECT_EQ(d.status(d.created), "cancelled");

  // The run's own cancel-<attempt> stops it before the next scenario.
  d.script.during = [&](std::size_t) {
    for (const auto& e : fs::directory_iterator(d.dir)) {
      const auto name = e.path().filename().string();
      if (name.starts_with("attempt-candidate-") && name.ends_with(".json")) {
        write_text(d.dir / ("cancel-" + name.substr(18, 20)), "cancelled");
      }
    }
  };
  d.script.calls = 0;
  auto stopped = d.candidate(unix_now_nanos() + (1ull << 40));
  EXPECT_EQ(stopped->status, "cancelled");
  EXPECT_EQ(d.script.calls, 1u);
}

TEST(DeliveryRun, ACancellerAfterThePublishedResultChangesNothing) {
  Checked d;
  d.check_baseline();
  d.fix();
  auto run = d.candidate();
  ASSERT_EQ(run->status, "passed");
  ASSERT_TRUE(delivery_cancel_checks(d.home.path(), d.id));
  EXPECT_EQ(read_text(d.dir / ("decision-" + run->attempt_id) / "payload"), "publish");
  EXPECT_EQ(d.status(d.created), "technical_checks_passed");
}

TEST(DeliveryLaunch, DeduplicatesThenTheWorkerLeavesItsReceiptAndMarker) {
  Workspace w;
  const auto v = w.create();
  const auto dir = w.folder(v);
  // The worker waits for this lease: its job stays "verifying" meanwhile.
  std::optional<LeaseGuard> held(lease_lock_acquire(dir, "delivery").value());
  auto first = delivery_launch_check(w.home.path(), v.id, true);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ((*first)["started"], true);
  EXPECT_EQ((*first)["deduplicated"], false);
  EXPECT_EQ((*first)["delivery_id"], v.id);
  const std::uint64_t deadline = (*first)["deadline"];
  EXPECT_GE(deadline, unix_now_secs() + 60);

  std::string queued;
  for (const auto& e : fs::directory_iterator(dir)) {
    const auto name = e.path().filename().string();
    if (name.starts_with("check-queued-")) queued = name.substr(13, name.size() - 13 - 5);
  }
  ASSERT_FALSE(queued.empty());
  const auto job = CheckJob::deserialize(read_text(dir / delivery_check_job_name(std::stoull(queued))));
  ASSERT_TRUE(job);
  EXPECT_EQ(job->phase, "baseline");
  EXPECT_EQ(job->deadline, deadline);
  const fs::path finished = dir / delivery_check_finished_name(job->queued_at);

  EXPECT_EQ(w.status(v), "verifying");
  auto second = delivery_launch_check(w.home.path(), v.id, false);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->dump(), Json({{"deduplicated", true}, {"delivery_id", v.id}, {"started", false}}).dump());
  EXPECT_EQ(count_prefixed(dir, "check-queued-"), 1u);
  EXPECT_EQ(count_prefixed(dir, "attempt-"), 0u);
  held.reset();

  // The real worker process ends within its own 65 s budget.
  for (int i = 0; i < 7000 && !fs::exists(finished); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(fs::exists(finished));
  EXPECT_EQ(json_parse_strict(read_text(finished)).value(), (Json{{"error", nullptr}}));
  const auto view = delivery_load_view(w.home.path(), v.id).value();
  ASSERT_TRUE(view.baseline);
  EXPECT_EQ(view.baseline->status, "passed");
  // The untouched candidate is the baseline, which passed.
  EXPECT_EQ(view.status, "already_satisfied");
}

TEST(DeliveryLaunch, AWorkerThatCannotStartLeavesItsMarker) {
  Workspace w;
  const auto v = w.create();
  delivery_set_worker_program_for_tests(w.home.path() / "absent-program");
  auto launched = delivery_launch_check(w.home.path(), v.id, false);
  delivery_set_worker_program_for_tests(std::nullopt);
  EXPECT_EQ(error_of(launched), "DELIVERY-CHECK: lancement impossible");
  const auto dir = w.folder(v);
  ASSERT_EQ(count_prefixed(dir, "check-queued-"), 1u);
  ASSERT_EQ(count_prefixed(dir, "check-finished-"), 1u);
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().starts_with("check-finished-")) {
      EXPECT_EQ(json_parse_strict(read_text(e.path())).value(), (Json{{"error", "worker_unavailable"}}));
    }
  }
  EXPECT_EQ(w.status(v), "blocked_prerequisite");
}

TEST(DeliveryLaunch, CancellingWithNothingRunningWritesOnlyItsRequest) {
  Checked d;
  d.check_baseline();
  const auto before = entries(d.dir);
  ASSERT_TRUE(delivery_cancel_checks(d.home.path(), d.id));
  EXPECT_EQ(entries(d.dir), before + 1);
  EXPECT_EQ(count_prefixed(d.dir, "cancel-request-"), 1u);
  EXPECT_EQ(error_of(delivery_cancel_checks(d.home.path(), std::string(64, 'a'))).empty(), false);
}

TEST(DeliveryReview, AcceptanceIsBoundToTheShownDigestAndWrittenOnce) {
  Checked d;
  d.check_baseline();
  const std::string refused = "DELIVERY-REVIEW: copie non verifiee ou modifiee depuis son affichage";
  auto early = delivery_load_view(d.home.path(), d.id).value();
  ASSERT_EQ(early.status, "awaiting_candidate");
  EXPECT_EQ(error_of(delivery_accept_copy(d.home.path(), d.id, *early.current_sha256)), refused);

  d.fix();
  ASSERT_TRUE(d.candidate());
  const std::string sha = *delivery_load_view(d.home.path(), d.id)->current_sha256;
  std::string off = sha;
  off.back() = off.back() == '0' ? '1' : '0';
  const auto before = entries(d.dir);
  EXPECT_EQ(error_of(delivery_accept_copy(d.home.path(), d.id, off)), refused);
  EXPECT_EQ(entries(d.dir), before);

  auto once = delivery_accept_copy(d.home.path(), d.id, sha);
  ASSERT_TRUE(once) << once.error();
  EXPECT_EQ(once->status, "accepted");
  auto twice = delivery_accept_copy(d.home.path(), d.id, sha);
  ASSERT_TRUE(twice) << twice.error();
  EXPECT_EQ(twice->to_json(), once->to_json());
  EXPECT_EQ(count_prefixed(d.dir, "accepted-"), 1u);
  const auto review = LocalReview::deserialize(read_text(d.dir / delivery_review_name(sha))).value();
  EXPECT_EQ(review.checked_attempt_id, once->candidate->attempt_id);
  EXPECT_EQ(review.delivery_id, d.id);
}

TEST(DeliveryReview, PreviewRefusesAnUnknownPhaseAfterOpening) {
  Workspace w;
  const auto v = w.create();
  EXPECT_EQ(error_of(delivery_preview_phase(w.home.path(), v.id, "Candidate")), "DELIVERY-PHASE: phase inconnue");
  const std::string absent(64, 'b');
  const auto opening = error_of(delivery_load_contract(w.home.path(), absent));
  EXPECT_EQ(error_of(delivery_preview_phase(w.home.path(), absent, "Candidate")), opening);
}

TEST(DeliveryReview, ListingKeepsRealDeliveriesGreatestIdFirst) {
  Workspace w;
  EXPECT_TRUE(delivery_list_views(w.home.path()).empty());
  const auto a = w.create();
  auto other = w.input();
  other.objective = "Un autre objectif";
  const auto b = delivery_create(w.home.path(), other).value();
  write_text(w.home.path() / "deliveries/stray.txt", "x");
  fs::create_directories(w.home.path() / "deliveries/not-a-delivery");
  fs::create_directories(w.home.path() / "deliveries" / std::string(64, 'f'));
  const auto views = delivery_list_views(w.home.path());
  ASSERT_EQ(views.size(), 2u);
  EXPECT_EQ(views[0].id, std::max(a.id, b.id));
  EXPECT_EQ(views[1].id, std::min(a.id, b.id));
}

TEST(DeliveryGate, RefusesOtherFoldersAndUncheckedBaselinesThenJudgesTheCandidate) {
  Checked d;
  const auto gate = [&](const fs::path& work) { return delivery_run_gate(d.home.path(), d.id, work, 30s, std::nullopt); };
  const std::string wrong = "DELIVERY-GATE: mauvais projet de travail";
  EXPECT_EQ(error_of(gate(d.source.path())), wrong);
  EXPECT_EQ(error_of(gate(d.dir / "baseline-files")), wrong);
  // Neither side resolving is no match either.
  EXPECT_EQ(error_of(gate(d.home.path() / "missing")), wrong);
  EXPECT_EQ(error_of(gate(d.dir / "candidate")),
            "DELIVERY-BASELINE: verifier un original intact avant tout appel agent");
  EXPECT_EQ(d.script.calls, 0u);

  d.check_baseline();
  d.fix();
  auto green = gate(d.dir / "candidate");
  ASSERT_TRUE(green) << green.error();
  EXPECT_EQ(green->command, "corvane-delivery " + d.id);
  EXPECT_EQ(green->output, "DELIVERY " + d.id.substr(0, 8) + " : technical_checks_passed. browser:2/2 ; browser:2/2");
  EXPECT_TRUE(green->passed);
  EXPECT_EQ(green->exit_code, 0);
  EXPECT_FALSE(green->timed_out);

  d.script.answer = [](std::size_t) { return verdict(0, 2); };
  auto red = gate(d.dir / "candidate");
  EXPECT_FALSE(red->passed);
  EXPECT_EQ(red->exit_code, 1);
  EXPECT_TRUE(red->output.starts_with("DELIVERY " + d.id.substr(0, 8) + " : failed. "));

  auto late = delivery_run_gate(d.home.path(), d.id, d.dir / "candidate", 10ms, std::nullopt);
  EXPECT_TRUE(late->timed_out);
  EXPECT_FALSE(late->passed);
}

}  // namespace
}  // namespace corvane
