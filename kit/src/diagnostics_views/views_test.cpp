/*
 * Checks how a diagnostic journal is turned into run summaries, incidents and a health score. The
 * pure tests build a window of events around the fixed `kNow`, pass it to `diag_summarize_runs`,
 * and feed those summaries with the same window to `diag_incidents_from`; `diag_health_from` is
 * tried on hand-made incidents, runs and errors. The journal-backed tests append events to a
 * temporary home and read them back through the calls that take a path. Those in the
 * `DiagMaintenance` fixture stamp events with the real clock, then check that closing events
 * written to the journal bring the score back up.
 */
#include <gtest/gtest.h>

#include "diagnostics_views/health.hpp"
#include "diagnostics_views/incidents.hpp"
#include "diagnostics_views/summaries.hpp"
#include "platform/clock.hpp"
#include "testing.hpp"
#include "view_support_test.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using testing::Ev;
using testing::kNow;
using testing::window_of;

// Returns a pointer into `runs`, so the result is usable only while that vector lives and is not
// modified. An id that is not found gives null.
const RunSummary* find_run(const std::vector<RunSummary>& runs, std::string_view id) {
  for (const auto& r : runs) {
    if (r.run_id == id) return &r;
  }
  return nullptr;
}

TEST(DiagSummaries, RunRules) {
  // Each group isolates one rule of the summary. The list is oldest first because `window_of`
  // reverses it into the newest-first order of the reader.
  const auto window = window_of({
      {.code = "orch_ui_submit", .at = -100},  // no run: no summary
      // Agent states only: open, and stale once the deadline passed.
      {.code = "agent_queued", .run = "r-open", .at = -90, .state = "queued", .deadline = -10, .project = "p1"},
      {.code = "agent_injected", .run = "r-open", .at = -80, .state = "injected", .deadline = -20},
      {.code = "agent_settled", .run = "r-open", .at = -70, .state = "settled", .terminal = true},
      // A synthesis ends the run, whatever its deadline.
      {.code = "agent_queued", .run = "r-done", .at = -60, .deadline = -50},
      {.code = "synthesis_ready", .run = "r-done", .at = -50, .state = "completed", .terminal = true},
      // A later non-terminal event opens it again.
      {.code = "synthesis_ready", .run = "r-reopened", .at = -60, .state = "completed", .terminal = true,
       .deadline = -55},
      {.code = "mission_phase", .run = "r-reopened", .at = -40, .level = "error"},
      {.code = "mission_phase", .run = "r-reopened", .at = -40, .level = "error"},
      // Deadlines keep the largest; no deadline never clears it.
      {.code = "agent_queued", .run = "r-deadline", .at = -30, .state = "queued", .deadline = 100},
      {.code = "agent_queued", .run = "r-deadline", .at = -29, .deadline = 50, .project = "p2"},
      {.code = "agent_response_collected", .run = "r-deadline", .at = -28},
      {.code = "mission_phase", .run = "r-none", .at = -200},
  });
  // The same window is summarized twice in this test, here with the fixed time and at the end with
  // time 0, so only the clock differs between the two results.
  const auto runs = diag_summarize_runs(window, {}, kNow, 50);
  EXPECT_EQ(runs.size(), 5u);

  const auto* open = find_run(runs, "r-open");
  ASSERT_TRUE(open);
  // The last event of this run is flagged terminal, yet the run stays open: an agent that has
  // settled does not end the run it works for.
  EXPECT_FALSE(open->terminal);
  EXPECT_TRUE(open->stale);
  // The run carries deadlines at -10 and -20. The larger one wins although the -20 came with the
  // later event, and as -10 is already past, the run is stale.
  EXPECT_EQ(open->deadline_at, kNow - 10);
  EXPECT_EQ(open->state, "settled");
  // Only the first event names a project. Later events without one leave the known value in place,
  // unlike the state, which moves on to "settled".
  EXPECT_EQ(open->project_id, "p1");
  EXPECT_EQ(open->started_at, kNow - 90);
  EXPECT_EQ(open->updated_at, kNow - 70);

  const auto* done = find_run(runs, "r-done");
  EXPECT_TRUE(done->terminal);
  EXPECT_FALSE(done->stale);

  const auto* reopened = find_run(runs, "r-reopened");
  EXPECT_FALSE(reopened->terminal);
  EXPECT_TRUE(reopened->stale);
  // The state follows the newest event, so a `mission_phase` without a state clears the earlier
  // "completed". Keeping the old value would show a reopened run as finished.
  EXPECT_FALSE(reopened->state.has_value());
  // The two error events are identical, down to their time, and both count: the summary does not
  // merge duplicates, whereas incidents do.
  EXPECT_EQ(reopened->error_count, 2u);

  const auto* deadline = find_run(runs, "r-deadline");
  EXPECT_EQ(deadline->deadline_at, kNow + 100);
  EXPECT_FALSE(deadline->stale);
  // The project comes from the event at -29, while the last code comes from the one at -28, which
  // has no project.
  EXPECT_EQ(deadline->project_id, "p2");
  EXPECT_EQ(deadline->last_code, "agent_response_collected");

  const auto* none = find_run(runs, "r-none");
  EXPECT_FALSE(none->deadline_at.has_value());
  EXPECT_FALSE(none->stale);
  // A missing deadline is written as an explicit null, but a missing receipt leaves its key out
  // altogether. The member count pins that difference for readers of the JSON.
  const Json j = diag_run_summary_to_json(*none);
  EXPECT_TRUE(j["deadline_at"].is_null());
  EXPECT_FALSE(j.contains("terminal_receipt"));
  EXPECT_EQ(j.size(), 12u);

  // Newest first.
  std::vector<std::string> order;
  for (const auto& r : runs) order.push_back(r.run_id);
  // The last updates are at -28, -40, -50, -70 and -200 seconds. The order follows these, not the
  // start of a run or its place in the list.
  EXPECT_EQ(order, (std::vector<std::string>{"r-deadline", "r-reopened", "r-done", "r-open", "r-none"}));
  // No clock (before 1970): nothing is stale.
  for (const auto& r : diag_summarize_runs(window, {}, 0, 50)) EXPECT_FALSE(r.stale) << r.run_id;
}

TEST(DiagSummaries, ReceiptOrderAndLimits) {
  // Both runs have their only event at -10, so whatever separates them below comes from the
  // receipt or from the tie rule.
  const auto window = window_of({
      {.code = "operator_request_claimed", .run = "r-2", .at = -10, .state = "claimed", .deadline = -5},
      {.code = "operator_request_claimed", .run = "r-1", .at = -10},
  });
  TerminalReceiptMap receipts;
  // The map is keyed by run id. The finish at -1 is later than the event at -10 and therefore
  // becomes the time of the last update.
  receipts["r-2"] = {"exec-1", "r-2", "cancelled", kNow - 1};
  auto runs = diag_summarize_runs(window, receipts, kNow, 50);
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0].run_id, "r-2");  // raised to the receipt's finish
  EXPECT_EQ(runs[0].state, "cancelled");
  EXPECT_TRUE(runs[0].terminal);
  // The deadline at -5 has passed, but the receipt makes the run terminal, and a terminal run is
  // not stale. The receipt's status also replaces the state "claimed" of the event.
  EXPECT_FALSE(runs[0].stale);
  EXPECT_EQ(runs[0].updated_at, kNow - 1);
  const Json j = diag_run_summary_to_json(runs[0]);
  EXPECT_EQ(j["terminal_receipt"], Json::parse(R"({"execution_id":"exec-1","request_id":"r-2","status":"cancelled","finished_at":1749999999})"));

  // Equal times: ascending run ids.
  receipts.clear();
  runs = diag_summarize_runs(window, receipts, kNow, 50);
  EXPECT_EQ(runs[0].run_id, "r-1");
  EXPECT_EQ(runs[1].run_id, "r-2");

  // Eighty distinct runs, more than the upper limit, so that the cap and not the amount of data
  // decides the size below.
  std::vector<Ev> many;
  for (int i = 0; i < 80; ++i) many.push_back({.code = "x", .run = fmt::format("run-{}", i), .at = -i});
  const auto big = window_of(many);
  // The limit is clamped at both ends: 0 still gives one run, and 100 gives 50 of the 80.
  EXPECT_EQ(diag_summarize_runs(big, {}, kNow, 0).size(), 1u);
  EXPECT_EQ(diag_summarize_runs(big, {}, kNow, 100).size(), 50u);
}

TEST(DiagSummaries, Stats) {
  testing::TempDir home;
  // A home without a journal yields zero counts and null times, not an error.
  DiagnosticStats s = diag_stats(home.path());
  EXPECT_EQ(diag_stats_to_json(s).dump(),
            R"({"events_in_window":0,"window_limit":200,"error_events":0,"warning_events":0,"latest_at":null,"latest_error_at":null,"bounded_files":0,"max_event_file_bytes":2097152})");

  for (const Ev& x : std::vector<Ev>{{.code = "a", .at = -50, .level = "error"},
                                     {.code = "b", .at = -40, .level = "debug"},
                                     {.code = "c", .at = -30, .level = "warning"},
                                     {.code = "d", .run = "r", .at = -20, .level = "error"},
                                     {.code = "e", .at = -10}}) {
    // Appending has to succeed for each event, since the counts below assume all five are in the
    // journal. They are written oldest first.
    ASSERT_TRUE(diag_append_event(home.path(), testing::make_event(x)));
  }
  s = diag_stats(home.path());
  EXPECT_EQ(s.events_in_window, 5u);
  EXPECT_EQ(s.error_events, 2u);
  EXPECT_EQ(s.warning_events, 1u);
  // The two times are tracked separately: the newest event is the info at -10, while the newest
  // error is the one at -20.
  EXPECT_EQ(s.latest_at, kNow - 10);
  EXPECT_EQ(s.latest_error_at, kNow - 20);
  EXPECT_EQ(s.bounded_files, 1u);
  fs::create_directories(home / "diagnostics/events.1.jsonl");  // a folder does not count
  EXPECT_EQ(diag_stats(home.path()).bounded_files, 1u);
  fs::remove(home / "diagnostics/events.1.jsonl");
  testing::write_text(home / "diagnostics/events.1.jsonl", "");
  // An empty regular file counts, so the number reflects which journal files exist, not whether
  // they hold events.
  EXPECT_EQ(diag_stats(home.path()).bounded_files, 2u);
}

TEST(DiagIncidents, Classification) {
  // `cause_start` holds only the beginning of the expected text, so the rest of the wording can
  // change without breaking the table.
  struct Case {
    std::string code;
    std::string severity;
    std::string confidence;
    std::string cause_start;
  } cases[] = {
      {"plan_agent_timeout", "error", "high", "Une session ou la mission"},
      {"consultation_boundary_violation", "critical", "high", "Une mutation Git"},
      {"pilot_stopped_firewall", "critical", "high", "Le pare-feu"},
      {"pilot_stopped_gate_error", "error", "high", "Le gate objectif"},
      {"pilot_stopped_max_turns", "error", "high", "Le gate est resté rouge"},
      {"operator_build_handoff_broken", "critical", "high", "La transition durable"},
      {"orch_recovery_failed", "critical", "high", "La transition durable"},
      {"plan_task_failed", "error", "high", "Le Work Plan"},
      {"consultation_failed", "error", "medium", "Une contribution attendue"},
      {"agent_failed", "error", "medium", "Une contribution attendue"},
      {"consultation_session_rejected", "error", "low", "Le composant a produit"},
      {"Plan_Timeout", "error", "low", "Le composant a produit"},
  };
  // Several codes fit more than one pattern, which pins the precedence of the rules:
  // `plan_agent_timeout` gets the timeout cause and not the Work Plan one, and
  // `orch_recovery_failed` is critical rather than a medium-confidence failure. `Plan_Timeout`
  // falls to the low-confidence default because matching is case-sensitive.
  for (const auto& c : cases) {
    const auto k = diag_classify_error_code(c.code);
    EXPECT_EQ(k.severity, c.severity) << c.code;
    EXPECT_EQ(k.confidence, c.confidence) << c.code;
    EXPECT_TRUE(k.likely_cause.starts_with(c.cause_start)) << c.code << ": " << k.likely_cause;
  }
}

TEST(DiagIncidents, DerivedFromSummariesAndErrors) {
  const auto window = window_of({
      // Three errors of one identity: one incident, the newest.
      {.code = "agent_failed", .run = "r-a", .at = -50, .level = "error", .agent = "codex"},
      {.code = "agent_failed", .run = "r-a", .at = -40, .level = "error", .agent = "codex"},
      {.code = "agent_failed", .run = "r-a", .at = -30, .level = "error", .agent = "codex", .retryable = true},
      // Warnings and infos never make an incident.
      {.code = "pilot_stopped_firewall", .run = "r-a", .at = -29, .level = "warning"},
      // A run that ended well: its error is resolved.
      {.code = "plan_task_failed", .run = "r-ok", .at = -28, .level = "error", .component = "plan", .task = "t1"},
      {.code = "plan_completed", .run = "r-ok", .at = -27, .state = "completed", .terminal = true,
       .component = "plan"},
      // A run that ended badly stays open.
      {.code = "pilot_stopped_boundary", .run = "r-bad", .at = -26, .level = "error", .component = "pilot"},
      {.code = "x", .run = "r-bad", .at = -25, .state = "cancelled", .terminal = true},
      // Without run: always open; "none" counts as no run.
      {.code = "orch_preflight_failed", .at = -24, .level = "error", .component = "orch"},
      {.code = "orch_preflight_failed", .run = "none", .at = -23, .level = "error", .component = "orch"},
      // A stale run: a deadline incident.
      {.code = "agent_queued", .run = "r-stale", .at = -20, .deadline = -5, .project = "p9"},
  });
  // The incidents need both inputs: the summaries tell which runs are stale or ended well, and the
  // window supplies the error events.
  const auto summaries = diag_summarize_runs(window, {}, kNow, 50);
  // With `false`, resolved incidents are left out, so the error of `r-ok` is absent from this
  // list. Both `orch_preflight_failed` events collapse into one entry because "none" and a missing
  // run give the same identity.
  auto open = diag_incidents_from(summaries, window, 50, false);
  std::vector<std::string> codes;
  for (const auto& i : open) codes.push_back(i.code + "/" + i.status);
  // Open first; then severity; then newest.
  EXPECT_EQ(codes, (std::vector<std::string>{"pilot_stopped_boundary/open", "deadline_expired_without_terminal/open",
                                             "orch_preflight_failed/open", "agent_failed/open"}));
  // The boundary incident dates from -26 and this one from -5, so the first place of the former is
  // due to its severity alone. The others share one severity and follow by time: -5, -23, -30.
  const auto& stale = open[1];
  EXPECT_EQ(stale.incident_id, "incident-stale-r-stale");
  // A deadline incident is dated at the moment the deadline expired, not at the run's last event,
  // which was at -20.
  EXPECT_EQ(stale.detected_at, kNow - 5);
  EXPECT_EQ(stale.project_id, "p9");
  EXPECT_TRUE(stale.retryable);
  EXPECT_FALSE(stale.task_id.has_value());
  const auto& agent = open[3];
  EXPECT_EQ(agent.detected_at, kNow - 30);
  // Of the three merged errors only the newest is retryable, which shows that the incident takes
  // its fields from that one.
  EXPECT_TRUE(agent.retryable);
  EXPECT_EQ(agent.agent, "codex");
  EXPECT_EQ(agent.confidence, "medium");
  EXPECT_TRUE(agent.incident_id.starts_with("incident-e"));
  EXPECT_EQ(diag_incident_to_json(agent).size(), 18u);

  auto all = diag_incidents_from(summaries, window, 50, true);
  ASSERT_EQ(all.size(), 5u);
  EXPECT_EQ(all.back().code, "plan_task_failed");
  EXPECT_EQ(all.back().status, "resolved");
  EXPECT_EQ(all.back().task_id, "t1");
  // As with runs, a limit of 0 is raised to 1.
  EXPECT_EQ(diag_incidents_from(summaries, window, 0, true).size(), 1u);
}

TEST(DiagIncidents, Order) {
  auto inc = [](std::string id, std::string severity, std::string status, std::uint64_t at) {
    DiagnosticIncident i;
    i.incident_id = std::move(id);
    i.severity = std::move(severity);
    i.status = std::move(status);
    i.detected_at = at;
    return i;
  };
  // The status is compared before anything else: an open error precedes a resolved critical
  // incident that is also newer.
  EXPECT_TRUE(incident_order(inc("a", "error", "open", 1), inc("b", "critical", "resolved", 9)));
  EXPECT_TRUE(incident_order(inc("a", "critical", "open", 9), inc("b", "critical", "open", 1)));
  // With all else equal, ids are compared as text. "incident-e1999" comes before "incident-e2"
  // because '1' sorts before '2'; a numeric comparison would reverse them.
  EXPECT_TRUE(incident_order(inc("incident-e1999", "error", "open", 5), inc("incident-e2", "error", "open", 5)));
  EXPECT_TRUE(incident_order(inc("x", "warning", "open", 5), inc("y", "info", "open", 5)));
  // An incident must not precede its equal. Standard sorting needs a strict ordering, and
  // returning true here would break that requirement.
  EXPECT_FALSE(incident_order(inc("a", "error", "open", 5), inc("a", "error", "open", 5)));

  // JSON objects: only "open" is open; bad values rank lowest.
  const Json open_error = Json::parse(R"({"status":"open","severity":"error","detected_at":5,"incident_id":"b"})");
  const Json odd_status = Json::parse(R"({"status":"OPEN","severity":"critical","detected_at":9,"incident_id":"a"})");
  // This id, "a", would win a tie against "b", so losing to `open_error` proves that the negative
  // time ranks below 5 and that the id is not reached.
  const Json bad_time = Json::parse(R"({"status":"open","severity":"error","detected_at":-3,"incident_id":"a"})");
  // A missing id sorts before any text, so with equal times this object comes first.
  const Json no_id = Json::parse(R"({"status":"open","severity":"error","detected_at":5})");
  // Read as a number, 5.5 would be newer than 5, and cut down to 5 it would win through its id. It
  // ranks lower in either case because a fraction is not accepted as a time.
  const Json fraction = Json::parse(R"({"status":"open","severity":"error","detected_at":5.5,"incident_id":"a"})");
  EXPECT_TRUE(incident_order(open_error, odd_status));
  EXPECT_TRUE(incident_order(open_error, bad_time));
  EXPECT_TRUE(incident_order(no_id, open_error));
  EXPECT_FALSE(incident_order(open_error, no_id));
  EXPECT_TRUE(incident_order(open_error, fraction));
}

TEST(DiagHealth, Rules) {
  auto errors = [](int in_six_hours, int in_two_days) {
    std::vector<Ev> list;
    // The offsets start at -100, well inside six hours (21600 s). Those of the next loop start at
    // -30000, outside six hours but inside 48 hours (172800 s), so the first group counts in both
    // windows and the second only in the longer one.
    for (int i = 0; i < in_six_hours; ++i) list.push_back({.code = "e", .at = -100 - i, .level = "error"});
    for (int i = 0; i < in_two_days; ++i) list.push_back({.code = "e", .at = -30000 - i, .level = "error"});
    return window_of(list);
  };
  auto stale_runs = [](int n) {
    std::vector<RunSummary> runs(static_cast<std::size_t>(n));
    for (auto& r : runs) r.stale = true;
    return runs;
  };
  auto high = [](int n) {
    std::vector<DiagnosticIncident> list(static_cast<std::size_t>(n));
    // Only the severity is set, so these incidents count as open through their default status.
    for (auto& i : list) i.severity = "error";
    return list;
  };
  struct Case {
    std::vector<DiagnosticIncident> incidents;
    std::vector<RunSummary> runs;
    std::vector<DiagnosticEvent> errors;
    unsigned score;
    bool healthy;
    std::vector<std::string> reasons;
  } cases[] = {
      {{}, {}, {}, 100, true, {"aucun signal dégradant détecté"}},
      {high(1), stale_runs(1), {}, 78, false,
       {"1 run(s) stale (deadline sans terminal)", "1 incident(s) ouverts de sévérité haute"}},
      {{}, stale_runs(4), {}, 60, false, {"4 run(s) stale (deadline sans terminal)"}},
      {high(4), {}, {}, 65, false, {"4 incident(s) ouverts de sévérité haute"}},
      {{}, {}, errors(5, 0), 94, true, {"5 erreurs dans les 6 h · journal 48 h=5"}},
      {{}, {}, errors(13, 2), 88, true, {"13 erreurs dans les 6 h · journal 48 h=15"}},
      {{}, {}, errors(4, 27), 98, true, {"31 erreurs journal 48 h (fenêtre 6 h calme)"}},
      {{}, {}, errors(0, 3), 100, true, {"journal 48 h=3 · aucune erreur dans les 6 h"}},
      {{}, {}, errors(2, 8), 100, true, {"aucun signal dégradant détecté"}},
      {high(9), stale_runs(9), errors(20, 0), 13, false,
       {"9 run(s) stale (deadline sans terminal)", "9 incident(s) ouverts de sévérité haute",
        "20 erreurs dans les 6 h · journal 48 h=20"}},
  };
  // The deductions add up from 100. A stale run costs 12, up to 40 in total, and a high incident
  // 10, up to 35: one of each gives 78, four stale runs give 60 and not 52. Recent errors take 6
  // or 12, so the last case is 100 - 40 - 35 - 12 = 13. Older errors may add a reason without
  // lowering the score, as with three of them.
  for (const auto& c : cases) {
    const auto h = diag_health_from(c.incidents, c.runs, c.errors, kNow);
    EXPECT_EQ(h.score, c.score) << c.reasons.front();
    EXPECT_EQ(h.healthy, c.healthy) << c.reasons.front();
    EXPECT_EQ(h.reasons, c.reasons);
  }
  // A warning incident is open but not high.
  std::vector<DiagnosticIncident> warning(1);
  warning[0].severity = "warning";
  const auto h = diag_health_from(warning, {}, {}, kNow);
  EXPECT_EQ(h.open_incidents, 1u);
  EXPECT_TRUE(h.healthy);
  EXPECT_EQ(diag_health_to_json(h).dump(),
            R"({"score":100,"healthy":true,"openIncidents":1,"staleRuns":0,"recentErrors":0,"reasons":["aucun signal dégradant détecté"]})");
}

TEST(DiagHealth, RecentWindows) {
  const auto events = window_of({{.code = "a", .at = -21601}, {.code = "b", .at = -21600}, {.code = "c", .at = 50}});
  // The lower bound is inclusive: the event at exactly -21600 counts and the one a second older
  // does not. An event dated after `now` counts as well.
  EXPECT_EQ(diag_count_recent_events(events, 0, kNow, 21600), 2u);
  // The second argument is a starting count to which the matches are added: 7 plus all three
  // events gives 10.
  EXPECT_EQ(diag_count_recent_events(events, 7, kNow, 172800), 10u);
}

// The journal's own maintenance, end to end on a state home.
class DiagMaintenance : public ::testing::Test {
 protected:
  // Times are relative to the real clock because the calls that take a home are given no `now`. A
  // failed assertion here leaves only this helper, not the test that called it.
  void add(Ev x) { ASSERT_TRUE(diag_append_event(home.path(), testing::make_event(x, unix_now_secs()))); }
  testing::TempDir home;
};

TEST_F(DiagMaintenance, PruningAStaleRunRestoresHealth) {
  // The order of these two events matters: the settled agent comes last and is flagged terminal,
  // yet the run still waits, with a deadline 60 seconds in the past.
  add({.code = "agent_queued", .run = "r-1", .at = -600, .state = "queued", .deadline = -60, .project = "p"});
  add({.code = "agent_settled", .run = "r-1", .at = -300, .state = "settled", .terminal = true});
  auto h = diag_health(home.path());
  // One stale run is charged twice, 12 as a run and 10 for the high incident derived from it,
  // hence 78.
  EXPECT_EQ(h.score, 78);
  EXPECT_FALSE(h.healthy);
  EXPECT_EQ(h.stale_runs, 1u);
  EXPECT_EQ(h.open_incidents, 1u);
  EXPECT_EQ(h.reasons, (std::vector<std::string>{"1 run(s) stale (deadline sans terminal)",
                                                 "1 incident(s) ouverts de sévérité haute"}));

  EXPECT_EQ(diag_archive_incidents(home.path()), 0u);  // a deadline incident is not archived
  EXPECT_EQ(diag_resolve_stale_deadlines(home.path()), 1u);
  // The journal is read newest first, so a limit of 1 returns the closing event just appended.
  const auto closing = diag_read_events(home.path(), 1)[0];
  EXPECT_EQ(closing.code, "deadline_expired_resolved");
  // The level must stay below error: an error event would itself become a new incident.
  EXPECT_EQ(closing.level, "warning");
  EXPECT_EQ(closing.state, "expired");
  EXPECT_EQ(closing.run_id, "r-1");
  EXPECT_EQ(closing.project_id, "p");
  EXPECT_TRUE(closing.terminal);
  EXPECT_EQ(closing.message, "attente expirée clôturée sans contenu brut · dernier code agent_settled");

  h = diag_health(home.path());
  EXPECT_EQ(h.score, 100);
  EXPECT_TRUE(h.healthy);
  // The closing event made the run terminal, so a second pass finds nothing to close and adds
  // nothing to the journal.
  EXPECT_EQ(diag_resolve_stale_deadlines(home.path()), 0u);
}

TEST_F(DiagMaintenance, ArchivingAnErrorIncidentRestoresHealth) {
  // Both events are terminal but ended in "failed" and "timeout", which does not resolve their
  // errors. They differ in code and agent, so they form two incidents although they share a run.
  add({.code = "agent_failed", .run = "r-2", .at = -120, .level = "error", .state = "failed", .terminal = true,
       .project = "p", .agent = "kimi"});
  add({.code = "agent_timeout", .run = "r-2", .at = -100, .level = "error", .state = "timeout", .terminal = true,
       .project = "p", .agent = "codex"});
  auto h = diag_health(home.path());
  EXPECT_EQ(h.score, 80);  // two high incidents
  EXPECT_EQ(h.open_incidents, 2u);

  // The result counts appended events, not incidents. One "completed" event for the run resolves
  // both, and its message names the newer code, `agent_timeout`.
  EXPECT_EQ(diag_archive_incidents(home.path()), 1u);  // one event per run
  const auto closing = diag_read_events(home.path(), 1)[0];
  EXPECT_EQ(closing.code, "incident_archived");
  EXPECT_EQ(closing.state, "completed");
  EXPECT_EQ(closing.project_id, "p");
  EXPECT_EQ(closing.message, "incident historique archivé · code agent_timeout · sans rejouer le run");

  h = diag_health(home.path());
  EXPECT_EQ(h.score, 100);
  EXPECT_TRUE(h.healthy);
  EXPECT_EQ(h.open_incidents, 0u);
  // Archiving removes nothing: both errors are still in the journal and still counted, but two
  // recent errors are too few to lower the score.
  EXPECT_EQ(h.recent_errors, 2u);
  const auto resolved = diag_incidents(home.path(), 50, true);
  ASSERT_EQ(resolved.size(), 2u);
  EXPECT_EQ(resolved[0].status, "resolved");
  EXPECT_EQ(diag_archive_incidents(home.path()), 0u);
}

TEST_F(DiagMaintenance, OneRecentErrorIncident) {
  // This run has neither a deadline nor a terminal event, so the single high incident is the only
  // deduction: 100 - 10 = 90.
  add({.code = "consultation_failed", .run = "r-3", .at = -60, .level = "error", .component = "orch"});
  auto h = diag_health(home.path());
  EXPECT_EQ(h.score, 90);
  EXPECT_EQ(h.reasons, std::vector<std::string>{"1 incident(s) ouverts de sévérité haute"});
  EXPECT_EQ(diag_archive_incidents(home.path()), 1u);
  h = diag_health(home.path());
  EXPECT_EQ(h.score, 100);
  EXPECT_EQ(h.reasons, std::vector<std::string>{"aucun signal dégradant détecté"});
}

TEST_F(DiagMaintenance, AppendFailuresStopAndAreReturned) {
  // The event has to be written before the lease is set up, because appending needs that lease.
  add({.code = "agent_queued", .run = "r-4", .at = -600, .deadline = -60});
  fs::create_directories(home / "diagnostics/.events.lease");
  // The owner record starts with the current time, so the lease looks freshly taken and the append
  // inside the call below is refused.
  testing::write_text(home / "diagnostics/.events.lease/owner", fmt::format("{}:1:1", unix_now_secs()));
  const auto r = diag_resolve_stale_deadlines(home.path());
  ASSERT_FALSE(r);
  // Only the start of the message is compared, because the remaining wait that follows depends on
  // the clock.
  EXPECT_TRUE(r.error().starts_with("verrou inter-processus events occupe; libre des que son detenteur a fini, au plus tard dans ")) << r.error();
}

}  // namespace
}  // namespace corvane
