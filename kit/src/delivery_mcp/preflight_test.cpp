/*
 * Checks the preflight from outside: each report is compared with the entries handed in, and the
 * journal is read back from the same temporary home to see that the event tells the same story.
 * The entries are built by two helpers, one for a worker that opened and one for a worker that
 * failed. The cases cover the ready pair, the ways a pair can be blocked, the summary wording, and
 * a journal that cannot be written.
 */
#include "delivery_mcp/preflight.hpp"

#include <gtest/gtest.h>

#include "diagnostics/journal.hpp"
#include "testing.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_text;

const std::string kId(64, 'a');
// The source file keeps its own copy in an unnamed namespace, out of reach from here, so a change
// of wording has to be made in both places.
const std::string kBlockedNext =
    "Traiter l'etat indique dans le client concerne, puis verifier a nouveau l'equipe. Aucune mission lancee.";

// The flags are taken as Json rather than bool so that a case can pass the text "true" and see it
// refused.
Json worker(const std::string& agent, Json write_ready, Json consultation_ready) {
  Json w = Json::object();
  w["agent"] = agent;
  w["consultation_ready"] = std::move(consultation_ready);
  w["injection_performed"] = false;
  w["managed_worker"] = true;
  w["state"] = "ready";
  w["write_ready"] = std::move(write_ready);
  return w;
}

// An entry with neither flags nor state, in the shape tool_prepare_mission builds when a worker
// could not be opened.
Json failed(const std::string& agent) { return Json{{"agent", agent}, {"error", "DELIVERY-WORKER: ouverture"}}; }

TEST(DeliveryWorkerPreflight, BothReadyOpensAndRecordsAnInfoEvent) {
  TempDir home;
  const std::vector<Json> workers = {worker("grok", true, true), worker("codex", true, true)};
  const Json report = delivery_worker_preflight(home.path(), kId, workers);
  std::vector<std::string> keys;
  // The whole key list is compared, so a key added to the report or dropped from it fails here.
  for (const auto& [k, v] : report.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"delivery_id", "diagnostic_recorded", "execution_started",
                                            "injection_performed", "next", "request_prepared", "schema", "status",
                                            "workers"}));
  EXPECT_EQ(report["schema"], "corvane.delivery-worker-preflight.v1");
  EXPECT_EQ(report["status"], "workers_opened");
  EXPECT_EQ(report["next"],
            "Clients ouverts ; verifier les prerequis de mission. Aucune demande preparee, aucune injection.");
  EXPECT_EQ(report["delivery_id"], kId);
  EXPECT_EQ(report["diagnostic_recorded"], true);
  EXPECT_EQ(report["workers"], Json(workers));
  // The limit of 10 leaves room for a second event to show up, which makes the count of 1 below
  // meaningful.
  const auto events = diag_read_events(home.path(), 10);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].component, "delivery");
  EXPECT_EQ(events[0].level, "info");
  EXPECT_EQ(events[0].code, "DELIVERY-WORKERS");
  EXPECT_EQ(events[0].run_id, kId);
  EXPECT_EQ(events[0].state, "workers_opened");
  EXPECT_TRUE(events[0].terminal);
  EXPECT_FALSE(events[0].retryable);
  EXPECT_EQ(events[0].message, "Clients: grok: ready, codex: ready. " + report["next"].get<std::string>());
}

TEST(DeliveryWorkerPreflight, EverythingElseIsBlocked) {
  Json missing_flag = worker("codex", true, true);
  missing_flag.erase("write_ready");
  Json flags_with_other_state = worker("codex", true, true);
  flags_with_other_state["state"] = "busy";  // the state plays no part
  // The first four cases pair a ready worker with one that fails the flag test; the next two have
  // only ready workers but the wrong count; the last holds a text and a number, in which no flag
  // can be found.
  const std::vector<std::pair<std::string, std::vector<Json>>> blocked = {
      {"write not ready", {worker("fable", true, true), worker("codex", false, true)}},
      {"flag as text", {worker("fable", true, true), worker("codex", "true", true)}},
      {"flag missing", {worker("fable", true, true), missing_flag}},
      {"failed to open", {worker("fable", true, true), failed("grok")}},
      {"one entry", {worker("fable", true, true)}},
      {"three entries", {worker("fable", true, true), worker("codex", true, true), worker("grok", true, true)}},
      {"not objects", {Json("fable"), Json(1)}},
  };
  for (const auto& [what, workers] : blocked) {
    // A fresh home for each case, otherwise the events of earlier cases would add up and the count
    // of 1 would fail from the second case on.
    TempDir home;
    const Json report = delivery_worker_preflight(home.path(), kId, workers);
    EXPECT_EQ(report["status"], "blocked_prerequisite") << what;
    EXPECT_EQ(report["next"], kBlockedNext) << what;
    EXPECT_EQ(report["workers"], Json(workers)) << what;
    const auto events = diag_read_events(home.path(), 10);
    ASSERT_EQ(events.size(), 1u) << what;
    EXPECT_EQ(events[0].level, "warning") << what;
    EXPECT_EQ(events[0].code, "DELIVERY-PREREQUISITE") << what;
    EXPECT_EQ(events[0].state, "blocked_prerequisite") << what;
    EXPECT_TRUE(events[0].terminal) << what;
    EXPECT_TRUE(events[0].retryable) << what;
  }
  TempDir home;
  // Both flags are true in both entries, so the "busy" state of the second one does not block.
  const Json report =
      delivery_worker_preflight(home.path(), kId, {worker("busy", true, true), flags_with_other_state});
  EXPECT_EQ(report["status"], "workers_opened");
}

TEST(DeliveryWorkerPreflight, SummaryNamesUnknownAgentsAndUnavailableStates) {
  EXPECT_EQ(delivery_worker_summary({worker("fable", true, true), failed("codex")}, kBlockedNext),
            "Clients: fable: ready, codex: unavailable. " + kBlockedNext);
  // The agent 3 is a number and reads "unknown" while its state is kept; the bare text "x" has no
  // keys, so both fallbacks apply.
  EXPECT_EQ(delivery_worker_summary({Json{{"agent", 3}, {"state", "ready"}}, Json("x")}, "N"),
            "Clients: unknown: ready, unknown: unavailable. N");
  // An empty list leaves nothing between the fixed "Clients: " and ". ", so the result is still
  // well formed.
  EXPECT_EQ(delivery_worker_summary({}, "N"), "Clients: . N");
}

TEST(DeliveryWorkerPreflight, ConstantFlagsAndAJournalThatCannotBeWritten) {
  TempDir home;
  // A plain file occupies the name of the journal folder, which makes the append fail while the
  // verdict is still worked out as usual.
  write_text(home / "diagnostics", "a file where the journal folder belongs");
  // This entry claims an injection and a prepared request. The report's own flags must stay false,
  // and the entry must come back with its claims unchanged.
  Json eager = worker("fable", true, true);
  eager["injection_performed"] = true;
  eager["request_prepared"] = true;
  const Json report = delivery_worker_preflight(home.path(), kId, {eager, failed("grok")});
  EXPECT_EQ(report["diagnostic_recorded"], false);
  EXPECT_EQ(report["status"], "blocked_prerequisite");
  EXPECT_EQ(report["injection_performed"], false);
  EXPECT_EQ(report["request_prepared"], false);
  EXPECT_EQ(report["execution_started"], false);
  EXPECT_EQ(report["workers"][0], eager);
}

}  // namespace
}  // namespace corvane
