// The Operator lane on real request, execution, journey and journal files in
// a temporary state home, with scripted dialogs and a clock the test moves;
// last, two page servers on one state home, as two windows of the program
// would run: the page host (every command body real, native dialogs answered
// from a file) started twice, each command sent over its loopback interface.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "diagnostics/journal.hpp"
#include "journey/transitions.hpp"
#include "ollama_double.hpp"
#include "operator/request_support_test.hpp"
#include "operator/transitions.hpp"
#include "operator_execution/store.hpp"
#include "operator_execution/test_support.hpp"
#include "operator_lane/operator_lane.hpp"
#include "platform/clock.hpp"
#include "platform/process.hpp"
#include "projects/project.hpp"
#include "run_state/engine_records.hpp"
#include "run_state/mission_state.hpp"
#include "test_support/corvane_cli.hpp"
#include "test_support/page_server.hpp"
#include "test_support/project_fixture.hpp"
#include "test_support/scripted_dialogs.hpp"
#include "testing.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using Ids = std::vector<std::string>;

// Written out again rather than taken from kOperatorLaneUnavailable, so that a change to the
// message makes the poison test fail instead of passing along with it.
constexpr std::string_view kPoisoned = "verrou de lane Operator indisponible";
const std::string kLaneTeamSha = sha256_hex("fable,qwen");

// One complete world per test: its own state home and project, and scoped replacements for the
// process-wide lane, engine records and dialogs. While two of these are alive, the lane functions
// reach the lane of the newer one, since they look the lane up globally rather than take it as an
// argument.
struct Lane {
  testing::TempDir home;
  testing::TempDir project_dir;
  ScopedOperatorLaneForTests lane;
  ScopedEngineRecordsForTests engines;
  testing::ScopedDialogs dialogs;
  // Requests are created around the real time: the queue's own writes read it.
  const std::uint64_t base = unix_now_secs();
  // Declared after `base`, which it copies: members are initialised in order of declaration. Tests
  // move this value to reach an exact second without waiting.
  std::uint64_t now = base;
  // Reads `now` at each call, so a later change to it is seen at once. It captures `this`, so the
  // fixture must stay where it was built; a copy would go on reading the time of the first one.
  LaneClock clock = [this] { return now; };

  // Saves the configured project "app" that requests name by default. It aborts on failure because
  // the fatal assertions of GoogleTest return from the function, which a constructor does not
  // allow.
  Lane() {
    fs::create_directories(project_dir / ".git");
    ProjectProfile p = testing::app_profile("app", "Application démo", project_dir.path());
    p.allowed_paths = {"src"};
    p.gates = {"make test"};
    p.configured = true;
    if (!project_save(home.path(), p)) std::abort();
  }
  const fs::path& h() const { return home.path(); }

  // Stores a pending request and returns it with the fingerprint the queue now holds. The
  // fingerprint is computed after the last field is changed; done earlier, it would describe other
  // content.
  OperatorRequest put(std::string id, std::uint64_t created, std::string project = "app",
                      std::string intent = "consult_only") {
    auto r = testing::pending_request(std::move(id), "Relire la page d'accueil du site", created);
    r.project_id = std::move(project);
    // The comparison has to come before `intent` is moved into the request. A different intent
    // also swaps the team for codex and fable, which is what the mission dialog is later expected
    // to show.
    if (intent != r.intent) r.selected_agents = {"codex", "fable"};
    r.intent = std::move(intent);
    r = testing::refingerprinted(std::move(r));
    auto stored = operator_request_store(h(), r);
    EXPECT_TRUE(stored) << (stored ? "" : stored.error());
    return r;
  }
  OperatorRequest load(const std::string& id) const { return operator_request_load(h(), id).value(); }

  // Fable has a session target and qwen has none, so a claim for the usual fable and qwen team
  // yields exactly one target binding, fable with "official-cli:fable". Passing this in place of
  // the default source keeps claims independent of the tools installed on the machine.
  static OperatorAgentInventory inventory(const fs::path&) {
    OperatorAgentInventory inv;
    inv.tmux_available = true;
    inv.rows = {{"fable", "official_cli", "app", "official-cli:fable", true, false, false},
                {"qwen", "ready", std::nullopt, std::nullopt, true, false, false}};
    return inv;
  }

  Result<OperatorLaneState> status() { return oplane_expire_active(h(), clock); }
  // Queues one dialog answer before the call, accepted unless told otherwise. A case that expects
  // no dialog, such as the unknown id, calls operator_lane_enable directly so that no unused
  // answer is left behind for a later call.
  Result<OperatorLaneState> enable(const OperatorRequest& r, bool accept = true) {
    dialogs.dialogs->push(accept);
    return operator_lane_enable(h(), r.request_id, r.request_sha256, clock);
  }
  Result<OperatorRequestSummary> claim(const OperatorRequest& r) {
    return operator_lane_claim(h(), r.request_id, r.request_sha256, clock, inventory);
  }
  // Armed at `now`, then claimed at the same second.
  OperatorRequestSummary activate(const OperatorRequest& r) {
    if (!enable(r)) std::abort();
    return claim(r).value();
  }
  // Lists the lane's own event codes, oldest first, out of the last 100 events. Other operator
  // events, such as those the queue may write, are filtered out so that tests can compare whole
  // sequences.
  std::vector<std::string> codes() const {
    std::vector<std::string> out;
    // A miss gives npos, the largest size_t, which acts as -1 in wrapping arithmetic. Three misses
    // therefore sum to 3 * npos, and one hit breaks the equality: in "operator_lane_armed" the
    // first search finds 8, and 8 - 1 - 1 is 6, not -3.
    for (const auto& e : diag_read_events(h(), 100))
      if (e.component == "operator" && e.code.find("_lane_") + e.code.find("_native_") + e.code.find("_claim_") !=
                                           3 * std::string::npos)
        out.push_back(e.code);
    std::ranges::reverse(out);  // the journal reads newest first
    return out;
  }
};

// Gives a success a visible marker, because the error of a successful result may not be read. An
// unexpected success then shows up as a plain text mismatch, and a test can also compare with the
// marker to require success.
template <class T>
std::string lane_error(const Result<T>& r) {
  return r ? std::string("(réussite)") : r.error();
}

Ids pending_ids(const OperatorLaneState& s) {
  Ids ids;
  for (const auto& p : s.pending) ids.push_back(p.request.request_id);
  return ids;
}

// Of five requests, three drop out for different reasons: "old" has expired, "d" is declined and
// "c1" has an execution. What remains is "c2", claimed but held by no lane, and "p1", pending. The
// newer comes first: c2 was created at b - 80, p1 at b - 100.
TEST(OperatorLane, StatusListsWaitingRequestsInQueueOrder) {
  Lane l;
  const auto b = l.base;
  auto p1 = l.put("p1", b - 100);
  l.put("old", b - 5000);  // expired long ago
  auto c1 = l.put("c1", b - 90);
  auto c2 = l.put("c2", b - 80);
  auto d = l.put("d", b - 70);
  ASSERT_TRUE(operator_request_claim(l.h(), "c1", c1.request_sha256, b - 89));
  ASSERT_TRUE(operator_request_claim(l.h(), "c2", c2.request_sha256, b - 79));
  ASSERT_TRUE(operator_request_decline(l.h(), "d", d.request_sha256, "non", b - 69));
  // An execution names c1: it is carried elsewhere.
  ASSERT_TRUE(operator_execution_store(l.h(), testing::sample_execution("exec-1", "c1")));

  auto s = l.status();
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(pending_ids(*s), (Ids{"c2", "p1"}));
  // The list is removed first because its entries carry times and fingerprints that change with
  // each run. The rest is compared as text, which pins the order of the keys as well as their
  // values, including "oneShot", which has no field in OperatorLaneState.
  Json json = to_json(*s);
  json.erase("pending");
  EXPECT_EQ(json.dump(),
            R"({"enabled":false,"enabledUntil":0,"oneShot":true,"armedRequestId":null,"activeRequestId":null,"activeUntil":0})");
  ASSERT_EQ(s->pending.size(), 2u);
  const Json summary = to_json(s->pending[1]);
  Ids keys;
  for (const auto& [key, value] : summary.items()) keys.push_back(key);
  EXPECT_EQ(keys, (Ids{"requestId", "projectId", "intent", "task", "taskSha256", "selectedAgents", "createdAt",
                       "expiresAt", "status", "requestSha256", "reason", "hermesConsultantRequested",
                       "externalProviderPossible", "targetBindings"}));
  EXPECT_EQ(summary["targetBindings"], Json::array());

  // Past their expiry, both leave the list.
  l.now = p1.expires_at + 1;
  EXPECT_EQ(pending_ids(l.status().value()), Ids{"c2"});
  l.now = c2.expires_at + 1;
  EXPECT_EQ(pending_ids(l.status().value()), Ids{});
}

// Twenty-one live requests against kOperatorLaneListLimit of 20. "r0" to "r19" are created from
// base - 50 to base - 31, so "r19" leads the list and "oldest", at base - 100, is the one cut off.
TEST(OperatorLane, OnlyTheTwentyMostRecentRequestsAreLookedAt) {
  Lane l;
  l.put("oldest", l.base - 100);
  for (int i = 0; i < 20; ++i) l.put("r" + std::to_string(i), l.base - 50 + i);
  const auto ids = pending_ids(l.status().value());
  EXPECT_EQ(ids.size(), 20u);
  EXPECT_EQ(ids.front(), "r19");
  EXPECT_EQ(std::ranges::count(ids, std::string("oldest")), 0);
}

// Runs the commands in a separate program, whose lane starts closed whatever this process holds.
// No project is saved in this home, yet the status lists the request and the enabling gets as far
// as the dialog.
TEST(OperatorLane, FreshProgramStatusAndEnableWithoutDisplay) {
  testing::TempDir home;
  auto r = testing::pending_request("p1", "Relire la page d'accueil du site", unix_now_secs());
  ASSERT_TRUE(operator_request_store(home.path(), r));
  const auto status = testing::invoke_cli(home.path(), "operator_lane_status");
  EXPECT_EQ(status.status, 0u);
  const Json s = Json::parse(status.answer);
  EXPECT_EQ(s["enabled"], false);
  EXPECT_EQ(s["enabledUntil"], 0);
  EXPECT_EQ(s["oneShot"], true);
  EXPECT_TRUE(s["armedRequestId"].is_null() && s["activeRequestId"].is_null());
  EXPECT_EQ(s["activeUntil"], 0);
  ASSERT_EQ(s["pending"].size(), 1u);
  EXPECT_EQ(s["pending"][0]["requestId"], "p1");

  // The blanks around the id are deliberate: the request is still found, and the events below are
  // filed under the trimmed "p1".
  const Json args{{"requestId", " p1 "}, {"requestSha256", r.request_sha256}};
  const auto enable = testing::invoke_cli(home.path(), "operator_lane_enable", args.dump());
  EXPECT_NE(enable.status, 0u);
  // The program prints its error as JSON, so the inner double quotes are part of the expected
  // answer.
  EXPECT_EQ(enable.answer, R"("autorisation native de consultation annulée")");
  std::vector<std::string> codes;
  for (const auto& e : diag_read_events(home.path(), 50)) {
    if (e.component != "operator" || e.run_id != "p1") continue;
    codes.push_back(e.code);
    // The deadline on these events is the expiry of the request itself, not the end of an arming
    // window, which does not exist yet at this point.
    EXPECT_EQ(e.deadline_at, r.expires_at);
  }
  std::ranges::reverse(codes);  // the journal reads newest first
  EXPECT_EQ(codes, (Ids{"operator_native_authorization_requested", "operator_native_authorization_cancelled"}));
}

TEST(OperatorLane, DialogTextsFollowTheRequest) {
  Lane l;
  auto r = l.put("p1", l.base);
  // No project "inconnu" is saved, so this dialog has to fall back to the name "Vudizuz Corvane".
  // The other intent changes the title, the question and the text of the refusal.
  auto full = l.put("p2", l.base, "inconnu", "consult_then_build");
  EXPECT_EQ(lane_error(l.enable(r, false)), "autorisation native de consultation annulée");
  EXPECT_EQ(lane_error(l.enable(full, false)), "autorisation native de mission annulée");
  const auto shown = l.dialogs.dialogs->shown();
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0],
            "confirm:Corvane · autoriser la consultation\nVudizuz : Application démo\nÉquipe : fable + qwen\n\n"
            "Autoriser cette consultation unique pendant 15 minutes ? Aucune construction ne sera autorisée par ce "
            "geste.");
  EXPECT_TRUE(shown[1].starts_with("confirm:Corvane · autoriser la mission complète\nVudizuz : Vudizuz Corvane\n"
                                   "Équipe : codex + fable\n\nAutoriser cette mission complète unique pendant 15 "
                                   "minutes ? Corvane consultera"))
      << shown[1];
  // A refusal leaves the lane closed.
  EXPECT_FALSE(l.status()->armed_request_id);
}

TEST(OperatorLane, HermesNoticeStandsAfterTheQuestion) {
  Lane l;
  // Built by hand because `put` has no way to add the Hermes consultant. The fingerprint is
  // computed again after the field is set and before the request is stored.
  auto r = testing::pending_request("h1", "Relire la page d'accueil du site", l.base);
  r.hermes_consultant = HermesOperatorConsultant{};
  r = testing::refingerprinted(r);
  ASSERT_TRUE(operator_request_store(l.h(), r));
  EXPECT_FALSE(l.enable(r, false));
  const auto shown = l.dialogs.dialogs->shown();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_TRUE(shown[0].ends_with("Aucune construction ne sera autorisée par ce geste.\n\nAvis Hermes Agent ACP inclus : "
                                 "provider externe possible, coût ou quota non attesté. Hermes n'ouvre pas le projet "
                                 "et ne peut rien construire."))
      << shown[0];
  const Json summary = to_json(oplane_request_summary(r));
  EXPECT_EQ(summary["hermesConsultantRequested"], true);
  EXPECT_EQ(summary["externalProviderPossible"], true);
}

TEST(OperatorLane, AClaimedRequestIsArmedAgainAndResumed) {
  Lane l;
  auto r = l.put("p1", l.base);
  // Claims in the queue directly, without the lane. The file now says "claimed" while no lane is
  // active and no lease is held, which is what remains when a process ends in the middle of a
  // consultation.
  ASSERT_TRUE(operator_request_claim(l.h(), "p1", r.request_sha256, l.base));
  auto claimed = l.load("p1");
  ASSERT_TRUE(l.enable(claimed));
  auto resumed = l.claim(claimed);
  ASSERT_TRUE(resumed) << resumed.error();
  EXPECT_EQ(resumed->request, claimed);  // the resumption rewrites nothing
  EXPECT_EQ(l.status()->active_request_id, "p1");
  // The one-shot capability is spent: the armed slot is empty.
  EXPECT_EQ(lane_error(l.claim(claimed)), "lane Operator fermee ou expiree");
}

// Two windows on one state home, each with a lane of its own: while one
// holds a request as its active consultation, the other neither lists, arms
// nor claims it, and its lane is left as it was; once the first lets it go,
// the other picks it up as an interrupted consultation.
TEST(OperatorLane, ARequestActiveInAnotherLaneIsNeitherArmedNorClaimed) {
  Lane l;
  auto r = l.put("p1", l.base);
  l.activate(r);
  const auto claimed = l.load("p1");
  // Both lanes of this test live in one process, so the holder is this very pid. The refusal below
  // therefore names our own pid although its text speaks of another process.
  ASSERT_EQ(oplane_consultation_holder(l.h(), "p1").value().pid, static_cast<std::uint32_t>(::getpid()));
  const std::string held =
      "demande Operator déjà prise en charge par un autre processus Corvane (pid " + std::to_string(::getpid()) + ")";
  ScopedOperatorLaneForTests second;  // what the commands below reach
  // The request is claimed and has not expired, so it would normally be listed here as
  // interrupted. The live lease held by the first lane is what keeps it out.
  EXPECT_EQ(pending_ids(l.status().value()), Ids{});
  EXPECT_EQ(lane_error(l.enable(claimed)), held);
  EXPECT_FALSE(l.status()->armed_request_id);
  // Armed before the first window claimed it.
  ASSERT_TRUE(second.lane().with(
      [&](OperatorLane& lane) {
        lane.armed_request_id = "p1";
        lane.armed_request_sha256 = r.request_sha256;
        lane.enabled_until = l.now + 900;
      },
      ""));
  EXPECT_EQ(lane_error(l.claim(claimed)), held);
  auto st = l.status().value();
  // A claim refused over the lease does not spend the arming, and it leaves the request file as it
  // was. The window can thus claim later without a new dialog, as long as its time has not run
  // out.
  EXPECT_FALSE(st.active_request_id);
  EXPECT_EQ(st.armed_request_id, "p1");
  EXPECT_EQ(l.load("p1"), claimed);
  EXPECT_EQ(l.codes().back(), "operator_claim_failed");

  // `l.lane` still names the first lane, while the commands reach the second. empty_active hands
  // the lease back, and discarding that value destroys the guard at once, which frees the request
  // for the other lane.
  ASSERT_TRUE(l.lane.lane().with([](OperatorLane& first) { (void)first.empty_active(); }, ""));
  EXPECT_FALSE(oplane_consultation_holder(l.h(), "p1"));
  EXPECT_EQ(pending_ids(l.status().value()), Ids{"p1"});
  ASSERT_TRUE(l.enable(claimed));
  auto resumed = l.claim(claimed);
  ASSERT_TRUE(resumed) << resumed.error();
  EXPECT_EQ(l.status()->active_request_id, "p1");
  EXPECT_TRUE(oplane_consultation_holder(l.h(), "p1"));
}

TEST(OperatorLane, ArmingWindowAndTheSecondRequest) {
  Lane l;
  // Both stay open past the windows below.
  auto r = l.put("p1", l.base + 500);
  auto q = l.put("p2", l.base + 500);
  // Unknown id: no dialog, no event.
  EXPECT_EQ(lane_error(operator_lane_enable(l.h(), "nope", r.request_sha256, l.clock)), "demande Operator introuvable");
  EXPECT_TRUE(l.dialogs.dialogs->shown().empty());
  // A wrong fingerprint still gets the dialog, then fails.
  l.dialogs.dialogs->push(true);
  // The lane and the request are both fine here; only the fingerprint differs. The refusal comes
  // after the user has accepted, so an accepted dialog alone does not arm anything.
  EXPECT_EQ(lane_error(operator_lane_enable(l.h(), "p1", std::string(64, '0'), l.clock)),
            "demande Operator non armable ou empreinte différente");

  auto armed = l.enable(r);
  ASSERT_TRUE(armed) << armed.error();
  EXPECT_TRUE(armed->enabled);
  EXPECT_EQ(armed->enabled_until, l.base + 900);
  EXPECT_EQ(armed->armed_request_id, "p1");
  EXPECT_EQ(pending_ids(*armed), (Ids{"p2", "p1"}));  // the armed request stays listed

  // Two sides of the same boundary, with the window ending at base + 900. At 899 the first request
  // still blocks the second. At 900 the status reports the lane as not enabled and the second may
  // be armed, even though the first still sits in the slot until it is replaced or swept.
  l.now = l.base + 899;
  EXPECT_EQ(lane_error(l.enable(q)), "la lane Operator est déjà armée pour une autre demande");
  l.now = l.base + 900;
  auto at_end = l.status().value();
  EXPECT_FALSE(at_end.enabled);
  EXPECT_EQ(at_end.armed_request_id, "p1");  // not swept at the very second
  auto second = l.enable(q);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->armed_request_id, "p2");
  // Re-arming the same request restarts its window.
  l.now = l.base + 1000;
  // 1000 + 900 gives 1900, although this request expires before that. The arming window is not
  // shortened by the expiry of the request; the active window is, as the next test shows.
  EXPECT_EQ(l.enable(q).value().enabled_until, l.base + 1900);
  // Five dialogs, each followed by its outcome: wrong fingerprint, first request armed, second
  // refused, second armed, second armed again. The unknown id left no trace.
  EXPECT_EQ(l.codes(), (Ids{"operator_native_authorization_requested", "operator_lane_arm_failed", "operator_native_authorization_requested",
                            "operator_lane_armed", "operator_native_authorization_requested",
                            "operator_lane_arm_failed", "operator_native_authorization_requested",
                            "operator_lane_armed", "operator_native_authorization_requested",
                            "operator_lane_armed"}));
  // Disable closes the armed window.
  EXPECT_FALSE(operator_lane_disable(l.h(), l.clock).value().armed_request_id);
}

TEST(OperatorLane, ClaimAtTheLastSecondAndOneSecondLate) {
  Lane l;
  // Arming at base - 800 opens a window until base + 100, the same second at which the request
  // expires. The claim below lands on that second and is accepted, so both limits include their
  // last second.
  l.now = l.base - 800;
  auto r = l.put("p1", l.base - 500);  // expires at base + 100, with the window
  auto s = l.put("p2", l.base);
  ASSERT_TRUE(l.enable(r));
  l.now = l.base + 100;
  auto claimed = l.claim(r);
  ASSERT_TRUE(claimed) << claimed.error();
  EXPECT_EQ(claimed->request.status, "claimed");
  EXPECT_EQ(to_json(*claimed)["targetBindings"], Json::parse(R"([{"agentId":"fable","target":"official-cli:fable"}])"));
  auto st = l.status().value();
  EXPECT_EQ(st.active_request_id, "p1");
  // A claim at base + 100 could run until base + 1000, but the request ends at base + 100, and the
  // earlier of the two is kept. The status taken at that very second does not sweep the slot yet.
  EXPECT_EQ(st.active_until, r.expires_at);  // the request's expiry comes first
  EXPECT_FALSE(st.armed_request_id);
  EXPECT_EQ(pending_ids(st), Ids{"p2"});
  auto active = oplane_verify_consultation_request(l.h(), l.clock).value();
  ASSERT_TRUE(active);
  // The bindings come from the active slot, where the claim put them. They are absent from the
  // other answers about the request, so the mission run has to get them here.
  EXPECT_EQ(active->target_bindings, (std::vector<OperatorSessionBinding>{{"fable", "official-cli:fable"}}));
  EXPECT_EQ(active->selected_agents, (Ids{"fable", "qwen"}));
  // A consultation is active: no arming, not even of the active request.
  EXPECT_EQ(lane_error(l.enable(s)), "une demande Operator est deja en consultation");
  EXPECT_EQ(lane_error(l.enable(l.load("p1"))), "une demande Operator est deja en consultation");

  // Another lane: armed, then claimed one second after the window.
  Lane late;
  auto t = late.put("t1", late.base);
  ASSERT_TRUE(late.enable(t));
  late.now = late.base + 901;
  EXPECT_EQ(lane_error(late.claim(t)), "lane Operator fermee ou expiree");
  // The refused claim left the request pending. This status then clears the expired slot and sets
  // its time back to 0.
  auto closed = late.status().value();
  EXPECT_FALSE(closed.armed_request_id);
  EXPECT_EQ(closed.enabled_until, 0u);
  EXPECT_EQ(late.load("t1").status, "pending");
  const auto codes = late.codes();
  // The start of a claim is recorded before the lane is checked, so even a claim refused for a
  // closed lane leaves a pair of events, started then failed.
  EXPECT_EQ(Ids(codes.end() - 2, codes.end()), (Ids{"operator_claim_started", "operator_claim_failed"}));
}

TEST(OperatorLane, ClaimRefusals) {
  Lane l;
  auto r = l.put("p1", l.base);
  auto other = l.put("p2", l.base);
  auto stranger = l.put("p3", l.base, "inconnu");
  EXPECT_EQ(lane_error(l.claim(r)), "lane Operator fermee ou expiree");
  ASSERT_TRUE(l.enable(r));
  EXPECT_EQ(lane_error(l.claim(other)), "la lane Operator n'est pas armée pour cette demande exacte");
  // The lane is not armed for this request either, yet the missing project is what gets reported:
  // the project is looked up before the lane is compared.
  EXPECT_EQ(lane_error(l.claim(stranger)), "projet Operator introuvable");
  // The lane's own check passes; the queue refuses the wrong fingerprint and the lane stays armed.
  EXPECT_FALSE(operator_lane_claim(l.h(), "p1", std::string(64, '0'), l.clock, Lane::inventory));
  EXPECT_EQ(l.status()->armed_request_id, "p1");
  // Without the qwen synthesizer the team is no longer eligible.
  auto no_qwen = [](const fs::path& h) {
    auto inv = Lane::inventory(h);
    inv.rows.pop_back();
    return inv;
  };
  EXPECT_TRUE(lane_error(operator_lane_claim(l.h(), "p1", r.request_sha256, l.clock, no_qwen))
                  .starts_with("demande Operator devenue ineligible: "));
  // Eligibility is checked before the queue is written, so a team that is no longer available
  // leaves the request waiting rather than claimed.
  EXPECT_EQ(l.load("p1").status, "pending");
}

TEST(OperatorLane, ClaimBlockedReasons) {
  Lane l;
  auto r = l.put("p1", l.base);
  const auto blocked = [&](std::string_view sha, std::string_view reason) {
    return lane_error(operator_lane_mark_claim_blocked(l.h(), " p1", sha, reason, l.clock));
  };
  // No lane is armed yet, but an unknown or empty reason is reported first. With an accepted
  // reason the next refusal concerns the lane, which shows the order of the two checks. The helper
  // sends " p1" with a blank, so the id is trimmed on every call.
  EXPECT_EQ(blocked(r.request_sha256, "autre"), "motif de blocage Operator non autorisé");
  EXPECT_EQ(blocked(r.request_sha256, ""), "motif de blocage Operator non autorisé");
  EXPECT_EQ(blocked(r.request_sha256, "orch_busy"), "blocage Operator non lié à la lane armée exacte");
  ASSERT_TRUE(l.enable(r));
  EXPECT_EQ(blocked(std::string(64, '0'), "orch_busy"), "blocage Operator non lié à la lane armée exacte");
  EXPECT_EQ(blocked(r.request_sha256, " orch_busy\n"), "(réussite)");
  // Recording a block changes nothing in the lane: the request stays armed and can be claimed once
  // the obstacle is gone.
  EXPECT_EQ(l.status()->armed_request_id, "p1");
  const auto events = diag_read_events(l.h(), 100);
  // Events are read newest first, so the first match is the latest block. Its message is a fixed
  // sentence chosen from the reason code, not the text that was passed in.
  const auto last = std::ranges::find(events, std::string("operator_claim_blocked"), &DiagnosticEvent::code);
  ASSERT_NE(last, events.end());
  EXPECT_EQ(last->message, "Prise en charge bloquée : le cockpit traite déjà une autre action");
  EXPECT_EQ(last->level, "warning");
}

TEST(OperatorLane, ActiveWindowChecksAndExpiry) {
  Lane l;
  auto r = l.put("p1", l.base);
  auto st = l.activate(r);
  const std::uint64_t until = l.status()->active_until;
  EXPECT_EQ(until, r.expires_at);
  // Blanks around the id and fingerprint match after trimming.
  EXPECT_TRUE(oplane_check_active_request(l.h(), " p1\t", r.request_sha256 + " ", l.clock));
  EXPECT_EQ(lane_error(oplane_check_active_request(l.h(), "p2", r.request_sha256, l.clock)),
            "demande differente de la consultation Operator active");
  // At the closing second itself the functions differ: verification still returns the
  // consultation, while the exact check and the marks already refuse. The sweep waits one more
  // second, so between the two the slot is filled but can no longer be sealed.
  l.now = until;
  EXPECT_TRUE(oplane_verify_consultation_request(l.h(), l.clock).value());
  EXPECT_EQ(lane_error(oplane_check_active_request(l.h(), "p1", r.request_sha256, l.clock)),
            "demande differente de la consultation Operator active");
  // A mark after the window is refused before the queue is asked.
  EXPECT_EQ(lane_error(operator_lane_mark_failed(l.h(), "p1", r.request_sha256, "x", l.clock)),
            "demande differente de la consultation Operator active");
  EXPECT_EQ(l.load("p1").status, "claimed");
  // One second later the status sweeps the slot and fails the request.
  l.now = until + 1;
  // The sweep does three things together: it empties the slot, fails the request in the queue with
  // a reason, and lets the lease go. With nothing active left, verification answers with an empty
  // value rather than an error.
  auto swept = l.status().value();
  EXPECT_FALSE(swept.active_request_id);
  EXPECT_EQ(swept.active_until, 0u);
  EXPECT_EQ(l.load("p1").status, "failed");
  EXPECT_EQ(l.load("p1").reason, "Consultation desktop expiree avant scellement.");
  EXPECT_FALSE(oplane_consultation_holder(l.h(), "p1"));
  EXPECT_EQ(oplane_verify_consultation_request(l.h(), l.clock).value(), std::nullopt);
}

TEST(OperatorLane, VerifyRefusesAnActiveRequestChangedElsewhere) {
  Lane l;
  auto r = l.put("p1", l.base);
  l.activate(r);
  // Changes the queue directly, without the lane, which still names the request as active.
  // Verification compares the slot with the stored request and refuses, but does not repair the
  // slot.
  ASSERT_TRUE(operator_request_mark_failed(l.h(), "p1", r.request_sha256, "ailleurs"));
  EXPECT_EQ(lane_error(oplane_verify_consultation_request(l.h(), l.clock)), "demande Operator active incohérente");
  EXPECT_EQ(l.status()->active_request_id, "p1");  // only the expiry empties it
}

// Runs the same checks over each way of ending a consultation. Each case builds its own Lane, so a
// mission reserved in one does not reach the next.
TEST(OperatorLane, EveryWayOutOfActiveClosesTheLane) {
  struct Case {
    std::string name;
    std::string status;
    bool mission = false;
  };
  for (const Case& c : {Case{"consulted", "consulted"}, Case{"failed", "failed"}, Case{"decline", "declined"},
                        Case{"abort", "failed"}, Case{"abort-mission", "failed", true}}) {
    SCOPED_TRACE(c.name);
    Lane l;
    auto r = l.put("p1", l.base);
    l.activate(r);
    ASSERT_TRUE(oplane_consultation_holder(l.h(), "p1"));
    const fs::path stop = l.home / "orchestra" / "p1.stop";
    if (c.mission) {
      // Registers a running mission together with its stop file. Aborting has to write that file
      // so that the run can notice; the plain abort, with no mission reserved, must not create it.
      ASSERT_TRUE(orch_mission_reserve(OrchMissionRun{"p1", stop, l.base, l.base + 540}));
    }
    Result<OperatorRequestSummary> out = std::unexpected(std::string());
    if (c.name == "consulted") {
      // Marking as consulted names a journey, so "j1" is put on disk first. It carries the task
      // digest, the same team digest that is passed to the mark, and a binding to the id and
      // fingerprint of the request.
      auto journey = journey_new_consulted("j1", "app", "run1", r.task_sha256, sha256_hex("spec"), kLaneTeamSha,
                                           l.base, l.base + 3600);
      ASSERT_TRUE(journey);
      auto bound = journey_bind_operator_request(*journey, "p1", r.request_sha256);
      ASSERT_TRUE(bound && journey_create(l.h(), *bound));
      out = operator_lane_mark_consulted(l.h(), " p1 ", r.request_sha256, "j1", kLaneTeamSha, l.clock);
    } else if (c.name == "failed") {
      out = operator_lane_mark_failed(l.h(), "p1", r.request_sha256, "échec", l.clock);
    } else if (c.name == "decline") {
      out = operator_lane_decline(l.h(), "p1", r.request_sha256, "refus");
    } else {
      out = operator_lane_abort_active(l.h());
    }
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(out->request.status, c.status);
    EXPECT_TRUE(out->target_bindings.empty());
    auto st = l.status().value();
    EXPECT_FALSE(st.active_request_id || st.armed_request_id);
    EXPECT_FALSE(oplane_consultation_holder(l.h(), "p1"));
    EXPECT_EQ(l.load("p1").status, c.status);
    if (c.name.starts_with("abort")) {
      EXPECT_EQ(l.load("p1").reason, "Consultation annulée depuis le cockpit.");
    }
    EXPECT_EQ(fs::exists(stop), c.mission);
    if (c.mission) {
      EXPECT_EQ(testing::read_text(stop), "stop\n");
    }
  }
}

TEST(OperatorLane, AbortEmptiesTheSlotEvenWhenTheQueueRefuses) {
  Lane l;
  auto r = l.put("p1", l.base);
  EXPECT_EQ(lane_error(operator_lane_abort_active(l.h())), "aucune consultation Operator active");
  l.activate(r);
  // The queue closes the request behind the lane's back, so the abort can no longer fail it there
  // and returns an error. The slot is emptied all the same; otherwise the lane would stay blocked
  // until the expiry. The stored "declined" is not overwritten.
  ASSERT_TRUE(operator_request_decline(l.h(), "p1", r.request_sha256, "ailleurs"));
  EXPECT_FALSE(operator_lane_abort_active(l.h()));
  EXPECT_FALSE(l.status()->active_request_id);
  EXPECT_EQ(l.load("p1").status, "declined");
}

TEST(OperatorLane, DeclineOfTheArmedRequestLeavesTheLaneArmed) {
  Lane l;
  auto r = l.put("p1", l.base);
  ASSERT_TRUE(l.enable(r));
  auto declined = operator_lane_decline(l.h(), " p1", r.request_sha256, "non merci");
  ASSERT_TRUE(declined) << declined.error();
  EXPECT_EQ(declined->request.status, "declined");
  // Declining empties the active slot, not the armed one. The leftover arming gives no access,
  // because the claim still has to pass the queue, which no longer accepts the request.
  EXPECT_EQ(l.status()->armed_request_id, "p1");
  EXPECT_TRUE(lane_error(l.claim(r)) != "(réussite)");  // the queue refuses it
}

TEST(OperatorLane, PoisonedLaneAnswersEveryCommandAndChangesNothing) {
  Lane l;
  auto r = l.put("p1", l.base);
  // The lane is armed before it is poisoned, so there is something that a command ignoring the
  // poison could change. The last line compares the whole stored request, not just its status.
  ASSERT_TRUE(l.enable(r));
  l.lane.lane().poison();
  const std::string p(kPoisoned);
  EXPECT_EQ(lane_error(l.status()), p);
  EXPECT_EQ(lane_error(operator_lane_disable(l.h(), l.clock)), p);
  EXPECT_EQ(lane_error(l.enable(r)), p);
  EXPECT_EQ(lane_error(l.claim(r)), p);
  EXPECT_EQ(lane_error(operator_lane_mark_claim_blocked(l.h(), "p1", r.request_sha256, "orch_busy", l.clock)), p);
  EXPECT_EQ(lane_error(operator_lane_decline(l.h(), "p1", r.request_sha256, "non")), p);
  // No journey "j1" exists here, yet the answer is still the lock error: the lane is consulted
  // before a missing journey could be reported.
  EXPECT_EQ(lane_error(operator_lane_mark_consulted(l.h(), "p1", r.request_sha256, "j1", kLaneTeamSha, l.clock)), p);
  EXPECT_EQ(lane_error(operator_lane_mark_failed(l.h(), "p1", r.request_sha256, "x", l.clock)), p);
  EXPECT_EQ(lane_error(operator_lane_abort_active(l.h())), p);
  EXPECT_EQ(lane_error(oplane_verify_consultation_request(l.h(), l.clock)), p);
  EXPECT_EQ(lane_error(oplane_check_active_request(l.h(), "p1", r.request_sha256, l.clock)), p);
  EXPECT_EQ(lane_error(oplane_release_active("p1", r.request_sha256)), p);
  EXPECT_EQ(l.load("p1"), r);
}

// The environment variable takes precedence, so the test can run against a binary kept elsewhere;
// without it the path is the one inside the build directory.
fs::path pagehost_bin() {
  if (const char* bin = std::getenv("CORVANE_PAGEHOST_BIN")) return bin;
  return fs::path(CORVANE_BINARY_DIR) / "desktop" / "corvane_pagehost";
}

// The page host (every command body real, native dialogs answered from a
// file) serving the home, with the user's folder, the local model and the
// tmux socket given.
testing::PageServer page_host(const fs::path& home, const fs::path& user, const std::string& ollama,
                              const fs::path& tmux) {
  return testing::PageServer(pagehost_bin(), home,
                             {{"HOME", user.string()}, {"OLLAMA_HOST", ollama}, {"CORVANE_TMUX_SOCKET", tmux.string()}});
}

// A consultation by the local model alone, claimed by server A: server B,
// armed for it before, can neither claim it nor arm for it while A lives, and
// its lane holds nothing; once A is killed, B picks it up.
TEST(OperatorLaneProcesses, ARequestClaimedByALivingServerIsNotTakenByAnother) {
  testing::TempDir home;
  testing::TempDir user;  // HOME of both servers
  testing::TempDir aside;
  testing::OllamaDouble ollama;
  ollama.script({{"models", {{{"name", "qwen2.5:latest"}}}}});
  fs::create_directories(aside / "app" / ".git");
  ProjectProfile project = testing::app_profile("app", "Application démo", aside / "app");
  project.allowed_paths = {"src"};
  project.gates = {"make test"};
  project.configured = true;
  ASSERT_TRUE(project_save(home.path(), project));
  auto r = testing::pending_request("req-1", "Relire la page d'accueil du site", unix_now_secs());
  // With qwen alone the consultation needs just the local model, which the double supplies, and no
  // agent session. The fingerprint is computed again because the team has changed.
  r.selected_agents = {"qwen"};
  r = testing::refingerprinted(std::move(r));
  ASSERT_TRUE(operator_request_store(home.path(), r));
  const Json ids{{"requestId", r.request_id}, {"requestSha256", r.request_sha256}};
  // Both servers share this home and so read the same answers file. One "yes" is written right
  // before each command that may open a dialog, so that one server does not use up the answer
  // meant for the other.
  const auto accept_next_dialog = [&] { testing::write_text(home / "page-dialogs" / "answers", "yes\n"); };
  fs::create_directories(home / "page-dialogs");

  auto a = page_host(home.path(), user.path(), ollama.host(), aside / "tmux.sock");
  auto b = page_host(home.path(), user.path(), ollama.host(), aside / "tmux.sock");
  // Both are armed before either claims, because once A holds the lease B can no longer be armed.
  // Each lane lives in its own process, so neither arming disturbs the other.
  for (const testing::PageServer* server : {&a, &b}) {
    accept_next_dialog();
    const testing::Invoked armed = server->invoke("operator_lane_enable", ids);
    ASSERT_TRUE(armed.ok) << armed.error();
  }
  const testing::Invoked claimed = a.invoke("operator_lane_claim", ids);
  ASSERT_TRUE(claimed.ok) << claimed.error();
  EXPECT_EQ(operator_request_load(home.path(), "req-1")->status, "claimed");

  const std::string held =
      "demande Operator déjà prise en charge par un autre processus Corvane (pid " + std::to_string(a.pid()) + ")";
  const testing::Invoked refused = b.invoke("operator_lane_claim", ids);
  ASSERT_FALSE(refused.ok);
  EXPECT_EQ(refused.error(), held);
  // An answer is supplied although a refusal is expected, so that the error cannot come from a
  // dialog left without one.
  accept_next_dialog();
  EXPECT_EQ(b.invoke("operator_lane_enable", ids).error(), held);
  const testing::Invoked status = b.invoke("operator_lane_status", Json::object());
  ASSERT_TRUE(status.ok) << status.error();
  // B's earlier arming survives both refusals, while its list is empty because A's lease hides the
  // request. B must not show as active something that it does not hold.
  EXPECT_EQ(status.value.at("activeRequestId"), nullptr);
  EXPECT_EQ(status.value.at("armedRequestId"), "req-1");
  EXPECT_EQ(status.value.at("pending"), Json::array());
  EXPECT_EQ(a.invoke("operator_lane_status", Json::object()).value.at("activeRequestId"), "req-1");

  // Killing A ends its lease and its lane in memory, but the file still says "claimed". B resumes
  // from there with the arming it already had, without another dialog, and the stored status does
  // not change.
  a.kill();
  const testing::Invoked taken = b.invoke("operator_lane_claim", ids);
  ASSERT_TRUE(taken.ok) << taken.error();
  EXPECT_EQ(taken.value.at("status"), "claimed");
  EXPECT_EQ(b.invoke("operator_lane_status", Json::object()).value.at("activeRequestId"), "req-1");
  EXPECT_EQ(operator_request_load(home.path(), "req-1")->status, "claimed");
}

}  // namespace
}  // namespace corvane
