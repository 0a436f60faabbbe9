/*
 * Takes a build GO through its whole life in a temporary home: consultation check, issue, slot
 * reservation, consumption and release, then the command and the JSON readers. The fixture seals a
 * consultation that matches the default request, so a test changes one side and compares the exact
 * refusal text. State passes from step to step through the single registry entry, the plan slot
 * and the records stored under the home. Times are passed in as offsets from one fixed sealing
 * time, except in the command test, which runs on the real clock with scripted dialogs.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "continuity/operations.hpp"
#include "diagnostics/journal.hpp"
#include "journey/queries.hpp"
#include "journey/transitions.hpp"
#include "operator/request_support_test.hpp"
#include "orchestration/build_go.hpp"
#include "platform/clock.hpp"
#include "projects/project.hpp"
#include "test_support/project_fixture.hpp"
#include "run_state/engine_records.hpp"
#include "run_state/plan_state.hpp"
#include "test_support/invoke_calls.hpp"
#include "test_support/scripted_dialogs.hpp"
#include "testing.hpp"

namespace corvane {
namespace {
namespace fs = std::filesystem;

constexpr std::uint64_t kSealedAt = 1'800'000'000;
constexpr std::string_view kConsultation = "c-100";
const std::string kTask = "Ajouter un mode sombre";
const std::string kSpec = "Synthèse : trois étapes bornées.";

OrchBuildRequest request() {
  OrchBuildRequest r;
  r.task = kTask;
  r.spec = kSpec;
  r.project_id = "app";
  r.consultation_id = std::string(kConsultation);
  r.agents = {"qwen"};
  return r;
}

// Matches `request()` field for field, including a team hash made from "qwen" with no targets. If
// one of the two changes, the other must follow, or the accepting tests fail on the comparison.
SealedConsultation sealed(std::string intent = "consult_then_build") {
  return sealed_consultation_new(std::string(kConsultation), "app", kTask, kSpec,
                                 consultation_team_validate({"qwen"}, {}).value(), std::move(intent), kSealedAt);
}

// Answers a copy, so assertions run without the registry lock and an earlier copy does not follow
// later changes.
std::optional<SealedConsultation> entry() {
  return build_go_state().with([](auto& e) { return e; }, "").value();
}

// Member order matters: `home` must exist before `env` reads its path. The two scopes give each
// test its own engine records and registry, so a poisoned or consumed entry does not reach the
// next test.
struct BuildGo : ::testing::Test {
  testing::TempDir home;
  testing::ScopedEnv env{"CORVANE_HOME", home.path().string()};
  ScopedEngineRecordsForTests records;
  ScopedBuildGoStateForTests registry;
  int dialogs = 0;

  void SetUp() override {
    testing::save_app_project(home.path());
    ASSERT_TRUE(build_go_put(sealed()));
  }

  // Accepts by default and counts how often the user is asked. Both passes get the same `at`, so a
  // refusal in the second pass comes from a changed registry and not from time passing.
  Result<BuildGoToken> issue(const OrchBuildRequest& r, std::uint64_t at, std::function<Result<bool>()> consent = {}) {
    return build_go_issue(
        home.path(), r,
        [&, consent] {
          ++dialogs;
          return consent ? consent() : Result<bool>(true);
        },
        [at] { return at; });
  }
  std::vector<DiagnosticEvent> journal() { return diag_read_events(home.path(), 200); }
  // Copies the hashes from the sealed entry, so the journey and the registry agree. It must exist
  // before the GO is consumed, since that step moves the journey to building.
  void seal_journey() {
    auto j = journey_new_consulted(kConsultation, "app", "run-c", entry()->task_sha256, entry()->spec_sha256,
                                   entry()->team_sha256, kSealedAt, kSealedAt + 900);
    ASSERT_TRUE(j) << j.error();
    ASSERT_TRUE(journey_create(home.path(), *j));
  }
  // The journey id is a parameter so that a test can also store a record belonging to another
  // consultation.
  void continuity(std::string run_id, std::string journey_id) {
    auto c = continuity_new_state(run_id, journey_id, "app", "generated-plans/" + run_id + ".toml", {"qwen"},
                                  std::string(64, 'a'), kSealedAt + 20);
    ASSERT_TRUE(c) << c.error();
    ASSERT_TRUE(continuity_create(home.path(), *c));
  }
};

// Most cases break several rules at once, and the expected text shows which check comes first:
// consumed, intent, expiry, consultation id, project, mission, synthesis, team. The first case
// also has a wrong intent and project, yet answers "consommée".
TEST_F(BuildGo, ConsultationRefusalsInTheirOrder) {
  struct Case {
    std::function<void(SealedConsultation&, OrchBuildRequest&)> change;
    std::uint64_t now;
    std::string error;
  };
  // The pair with id "other" fixes the time limit: at +901 the answer is expiry, at +900 it is the
  // unknown id, so second 900 is still valid. The doubled blank inside the synthesis is refused
  // because trimming touches the ends only.
  const std::vector<Case> cases = {
      {[](auto& e, auto& r) { e.consumed = true; e.intent = "x"; r.project_id = "y"; }, kSealedAt,
       "construction refusée : cette consultation a déjà été consommée"},
      {[](auto& e, auto&) { e.intent = "consult_only"; }, kSealedAt + 901,
       "construction refusée : cette consultation est strictement read-only"},
      {[](auto&, auto& r) { r.consultation_id = "other"; }, kSealedAt + 901,
       "construction refusée : la consultation a expiré ; relance-la"},
      {[](auto&, auto& r) { r.consultation_id = "other"; r.project_id = "y"; }, kSealedAt + 900,
       "construction refusée : reçu de consultation inconnu"},
      {[](auto&, auto& r) { r.project_id = "y"; r.task = "z"; }, kSealedAt,
       "construction refusée : le projet a changé depuis la consultation"},
      {[](auto&, auto& r) { r.task = "z"; r.spec = "z"; }, kSealedAt,
       "construction refusée : la mission a changé depuis la consultation"},
      {[](auto&, auto& r) { r.spec = "Synthèse : trois  étapes bornées."; }, kSealedAt,
       "construction refusée : la synthèse ne correspond pas au reçu scellé"},
      {[](auto&, auto& r) { r.agents = {}; }, kSealedAt, "équipe de consultation invalide"},
      {[](auto&, auto& r) { r.agents = {"qwen", "fable"}; r.targets = {{"fable", "s1"}}; }, kSealedAt,
       "construction refusée : l'équipe ou ses sessions ont changé depuis la consultation"},
  };
  for (const auto& c : cases) {
    // A new pair for each case, so one case's changes do not leak into the next.
    auto e = sealed();
    auto r = request();
    c.change(e, r);
    auto got = consultation_check_build_go(e, r, c.now);
    ASSERT_FALSE(got) << c.error;
    EXPECT_EQ(got.error(), c.error);
  }
  // Blanks around the ids, the task and the synthesis do not count.
  auto r = request();
  r.spec = "\n " + kSpec + "\t";
  r.task = " " + kTask;
  r.consultation_id = " c-100 ";
  r.project_id = "app ";
  EXPECT_TRUE(consultation_check_build_go(sealed(), r, kSealedAt + 900));
}

TEST_F(BuildGo, TokenLivesNinetySecondsAndOnlyTheLastCounts) {
  const std::uint64_t t = kSealedAt + 10;
  auto first = issue(request(), t);
  ASSERT_TRUE(first) << first.error();
  // 66 characters: the prefix "go" and 64 lowercase hex digits.
  EXPECT_EQ(first->token.size(), 66u);
  EXPECT_TRUE(first->token.starts_with("go"));
  EXPECT_EQ(first->token.find_first_not_of("0123456789abcdef", 2), std::string::npos);
  EXPECT_EQ(first->expires_at, t + 90);
  // Comparing the dumped text also fixes the order of the keys, which comparing objects might not.
  EXPECT_EQ(build_go_token_json(*first).dump(),
            "{\"token\":\"" + first->token + "\",\"expiresAt\":" + std::to_string(t + 90) + ",\"oneShot\":true}");
  EXPECT_EQ(entry()->go_token_sha256, orch_sha256_hex(first->token));

  auto with = [](std::string token) {
    auto r = request();
    r.authorization_token = std::move(token);
    return r;
  };
  const std::string refused = "construction refusée : GO desktop absent, expiré ou déjà consommé";
  // The limit is inclusive: issued at t, the token passes at t + 90 and fails at t + 91.
  EXPECT_TRUE(build_go_check(*entry(), with(first->token), t + 90));
  EXPECT_EQ(build_go_check(*entry(), with(first->token), t + 91).error(), refused);
  std::string upper = first->token;
  // Starts at 2 to leave the "go" prefix intact, so the refusal is due to the case of the digits
  // alone.
  for (std::size_t i = 2; i < upper.size(); ++i) upper[i] = static_cast<char>(std::toupper(upper[i]));
  EXPECT_EQ(build_go_check(*entry(), with(upper), t).error(), refused);
  EXPECT_EQ(build_go_check(*entry(), with(first->token + "0"), t).error(), refused);

  auto second = issue(request(), t + 5);
  ASSERT_TRUE(second);
  // The first token would have lasted until t + 90. It is refused at t + 5 because the entry holds
  // one fingerprint, and the second issue has replaced it.
  EXPECT_EQ(build_go_check(*entry(), with(first->token), t + 5).error(), refused);
  EXPECT_TRUE(build_go_check(*entry(), with(second->token), t + 95));
  EXPECT_EQ(dialogs, 2);
  // The token is never journalled.
  for (const auto& e : journal()) EXPECT_EQ(e.message.find(second->token), std::string::npos);
}

TEST_F(BuildGo, IssueRefusalsAndTheDialog) {
  auto blank = request();
  // A blank is not an absent token: the field is not trimmed here, and anything but the empty
  // string is refused during the issue.
  blank.authorization_token = " ";
  ASSERT_TRUE(build_go_put(sealed()));
  EXPECT_EQ(issue(blank, kSealedAt).error(), "autorisation de build inattendue pendant le GO");

  // Refused by the user: nothing stored.
  EXPECT_EQ(issue(request(), kSealedAt, [] { return Result<bool>(false); }).error(), "GO natif de construction annulé");
  // A dialog that cannot be shown counts as a refusal and gives the same text; its own error does
  // not reach the caller.
  EXPECT_EQ(issue(request(), kSealedAt, [] { return Result<bool>(std::unexpected("pas d'affichage")); }).error(),
            "GO natif de construction annulé");
  EXPECT_FALSE(entry()->go_token_sha256);
  EXPECT_TRUE(journal().empty());

  // A consultation replaced while the dialog is open: the second pass refuses, unjournalled.
  auto replaced = issue(request(), kSealedAt, [] {
    auto other = sealed();
    other.consultation_id = "c-200";
    EXPECT_TRUE(build_go_put(other));
    return Result<bool>(true);
  });
  EXPECT_EQ(replaced.error(), "construction refusée : reçu de consultation inconnu");
  EXPECT_EQ(entry()->consultation_id, "c-200");
  EXPECT_FALSE(entry()->go_token_sha256);
  EXPECT_TRUE(journal().empty());

  // A first-pass refusal is journalled; no dialog is shown.
  dialogs = 0;
  // The registry still holds "c-200" from the step above, so the request for "c-100" now fails
  // before the dialog.
  auto rejected = issue(request(), kSealedAt);
  EXPECT_EQ(rejected.error(), "construction refusée : reçu de consultation inconnu");
  EXPECT_EQ(dialogs, 0);
  auto events = journal();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].code, "orch_build_binding_rejected");
  EXPECT_EQ(events[0].level, "error");
  EXPECT_EQ(events[0].state, "failed");
  // The event is filed under the id the request named, not under the "c-200" that is actually
  // sealed.
  EXPECT_EQ(events[0].run_id, "c-100");
  EXPECT_EQ(events[0].message, "construction refusée : reçu de consultation inconnu");
  EXPECT_TRUE(events[0].terminal && events[0].retryable);
  EXPECT_FALSE(events[0].deadline_at);

  // Read-only consultations never get a GO; with no consultation at all, the GO text.
  ASSERT_TRUE(build_go_put(sealed("consult_only")));
  EXPECT_EQ(issue(request(), kSealedAt).error(), "construction refusée : cette consultation est strictement read-only");
  ASSERT_TRUE(build_go_state().with([](auto& e) { e.reset(); }, ""));
  EXPECT_EQ(issue(request(), kSealedAt).error(), "GO refusé : aucune consultation scellée");
  // An empty registry and an unreadable one have different texts. The poisoning comes last because
  // the steps above need a readable registry.
  build_go_state().poison();
  EXPECT_EQ(issue(request(), kSealedAt).error(), "registre de consultation indisponible");
}

TEST_F(BuildGo, LaneConsentCoversTheBuild) {
  auto e = sealed();
  e.operator_build_preauthorized = true;
  e.operator_request_id = "op-1";
  e.operator_request_sha256 = std::string(64, 'b');
  ASSERT_TRUE(build_go_put(e));
  ASSERT_TRUE(issue(request(), kSealedAt));
  EXPECT_EQ(dialogs, 0);
  // Success does not mean that something was removed: with the right id but another hash the call
  // succeeds and the entry stays. Both must match.
  EXPECT_TRUE(build_go_forget_operator_request("op-1", std::string(64, 'c')));
  EXPECT_TRUE(entry());
  EXPECT_TRUE(build_go_forget_operator_request("op-1", std::string(64, 'b')));
  EXPECT_FALSE(entry());
}

TEST_F(BuildGo, ReserveConsumeAndRelease) {
  seal_journey();
  const std::uint64_t t = kSealedAt + 30;
  auto r = request();
  r.authorization_token = issue(request(), t).value().token;

  // The slot is taken by hand for a run "r0". The request itself is valid, so the refusal can only
  // come from the occupied slot.
  ASSERT_TRUE(plan_run_state().with([](auto& p) { p = PlanRunReservation{"r0", "r0.stop", 1}; }, ""));
  EXPECT_EQ(build_reserve_run(home.path(), r, "b1", home.path() / "b1.stop", t).error(), "un plan est déjà actif : r0");
  plan_run_slot_clear("r0");
  auto bad = r;
  // Swaps one hex digit for another, so the token keeps a valid form and length and only its
  // fingerprint differs.
  bad.authorization_token[2] = bad.authorization_token[2] == 'a' ? 'b' : 'a';
  EXPECT_EQ(build_reserve_run(home.path(), bad, "b1", "b1.stop", t).error(),
            "construction refusée : GO desktop absent, expiré ou déjà consommé");
  // A refused reservation must leave the slot free, or the next build would be blocked by a run
  // that never started.
  EXPECT_TRUE(plan_run_check_reserved("b1").error().size());

  ASSERT_TRUE(build_reserve_run(home.path(), r, "b1", home.path() / "b1.stop", t));
  EXPECT_TRUE(plan_run_check_reserved("b1"));

  // The continuity record must be the build's own.
  EXPECT_EQ(build_consume_go(home.path(), "b1", r, t).error(), "registre de continuité non committé");
  continuity("b1", "c-other");
  EXPECT_EQ(build_consume_go(home.path(), "b1", r, t).error(), "registre de continuité incohérent avec le GO");
  // "b2" has no continuity record either, yet the answer is about the reservation: slot ownership
  // is checked before the record.
  EXPECT_EQ(build_consume_go(home.path(), "b2", r, t).error(), "réservation de plan absente ou remplacée");
  // The three failures above leave the GO unspent, which is why the same token can serve "b3"
  // below.
  EXPECT_FALSE(entry()->consumed);

  build_release_reservation(home.path(), "b1", kConsultation);
  // Uses a new run id because "b1" already has a continuity record that names another journey.
  ASSERT_TRUE(build_reserve_run(home.path(), r, "b3", home.path() / "b3.stop", t));
  continuity("b3", std::string(kConsultation));
  ASSERT_TRUE(build_consume_go(home.path(), "b3", r, t + 5));
  EXPECT_TRUE(entry()->consumed);
  EXPECT_FALSE(entry()->go_token_sha256);
  EXPECT_EQ(entry()->go_expires_at, 0u);
  EXPECT_EQ(journey_load(home.path(), kConsultation)->status, journey_status::building);
  // At t + 6 the consultation is only 36 seconds old, so consumption alone blocks the new GO.
  EXPECT_EQ(issue(request(), t + 6).error(), "construction refusée : cette consultation a déjà été consommée");

  // A build that does not start gives its slot and its consultation back.
  build_release_reservation(home.path(), "b3", kConsultation);
  EXPECT_FALSE(entry()->consumed);
  EXPECT_TRUE(plan_run_check_reserved("b3").error().size());
}

TEST_F(BuildGo, ReserveChecksTheOperatorLink) {
  auto op = testing::pending_request("op-1");
  op.intent = "consult_then_build";
  op.selected_agents = {"codex", "fable"};
  op.status = "consulted";
  op.consultation_id = std::string(kConsultation);
  op.consultation_run_id = "run-c";
  // The fingerprint covers the request's fields, so it is computed again after the edits and
  // before storing.
  op = testing::refingerprinted(op);
  auto stored = operator_request_store(home.path(), op);
  ASSERT_TRUE(stored) << stored.error();
  auto e = sealed();
  e.operator_request_id = "op-1";
  e.operator_request_sha256 = std::string(64, 'f');
  ASSERT_TRUE(build_go_put(e));
  auto r = request();
  // The issue succeeds although the sealed hash is wrong: the Operator link is compared with the
  // stored request at reservation, not here.
  r.authorization_token = issue(request(), kSealedAt).value().token;
  EXPECT_EQ(build_reserve_run(home.path(), r, "b1", "b1.stop", kSealedAt).error(),
            "construction refusée : liaison Operator incohérente");
  // Changes the hash in place. Putting a new entry would drop the GO, and the token in `r` would
  // no longer match.
  ASSERT_TRUE(build_go_state().with([&](auto& s) { s->operator_request_sha256 = op.request_sha256; }, ""));
  EXPECT_TRUE(build_reserve_run(home.path(), r, "b1", "b1.stop", kSealedAt));
  // Frees the slot, otherwise the next call would stop at the active plan and not reach the
  // Operator check.
  plan_run_slot_clear("b1");
  ASSERT_TRUE(build_go_state().with([&](auto& s) { s->operator_request_id = "op-2"; }, ""));
  EXPECT_EQ(build_reserve_run(home.path(), r, "b1", "b1.stop", kSealedAt).error(),
            "construction refusée : demande Operator introuvable");
}

TEST_F(BuildGo, AuthorizeCommandShowsTheNativeDialog) {
  // Sealed at the current time because the command reads the real clock, not the fixed one of the
  // other tests.
  ASSERT_TRUE(build_go_put(sealed_consultation_new(std::string(kConsultation), "app", kTask, kSpec,
                                                   consultation_team_validate({"qwen", "fable"}, {{"fable", "s1"}}).value(),
                                                   "consult_then_build", unix_now_secs())));
  testing::ScopedDialogs dialogs;
  Json req = {{"task", kTask}, {"spec", kSpec},          {"projectId", "app"}, {"consultationId", kConsultation},
              {"agents", {"qwen", "fable"}}, {"targets", {{{"agent", "fable"}, {"target", "s1"}}}}};
  // The answer is queued before the call, since the command asks for it while it runs.
  dialogs.dialogs->push(false);
  auto refused = testing::call("orch_build_authorize", {{"request", req}});
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.value, "GO natif de construction annulé");
  ASSERT_EQ(dialogs.dialogs->shown().size(), 1u);
  EXPECT_EQ(dialogs.dialogs->shown()[0],
            "confirm:Corvane · autoriser la construction\nProjet : app\nÉquipe : qwen + fable\n\n"
            "Autoriser une construction unique liée à cette synthèse ? Les fichiers bornés pourront être modifiés "
            "et les gates du projet exécutés.");

  dialogs.dialogs->push(true);
  // Read before the call, so the lower bound holds even if the second changes in between.
  const auto before = unix_now_secs();
  auto ok = testing::call("orch_build_authorize", {{"request", req}});
  ASSERT_TRUE(ok.ok) << ok.value.dump();
  EXPECT_EQ(ok.value.size(), 3u);
  EXPECT_EQ(ok.value.begin().key(), "token");
  EXPECT_GE(ok.value.at("expiresAt").get<std::uint64_t>(), before + 90);
  EXPECT_EQ(ok.value.at("oneShot"), true);
}

// Needs no fixture: the readers work on the JSON value alone. An absent token becomes the empty
// string, and an unknown key is dropped, not refused.
TEST(OrchBuildRequestReader, JsonReaderTexts) {
  const Json full = {{"task", "t"}, {"spec", "s"}, {"projectId", "p"}, {"consultationId", "c"},
                     {"agents", {"a"}}, {"targets", {{{"agent", "a"}, {"target", "s1"}}}}, {"extra", 1}};
  auto read = read_orch_build_request(full);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->at("authorizationToken"), "");
  EXPECT_FALSE(read->contains("extra"));
  auto request = orch_build_request_from_json(*read);
  ASSERT_EQ(request.targets.size(), 1u);
  EXPECT_EQ(request.targets[0].target, "s1");

  auto without = [&](std::initializer_list<const char*> keys) {
    Json j = full;
    for (auto k : keys) j.erase(k);
    return j;
  };
  EXPECT_EQ(read_orch_build_request(without({"targets", "spec"})).error(), "missing field `spec`");
  // Null is not the same as absent: a missing token is filled in, a null one is a type error.
  Json null_token = full;
  null_token["authorizationToken"] = nullptr;
  EXPECT_EQ(read_orch_build_request(null_token).error(), "invalid type: null, expected a string");
  Json bad_target = full;
  bad_target["targets"] = {{{"agent", "a"}}};
  EXPECT_EQ(read_orch_build_request(bad_target).error(), "missing field `target`");
  EXPECT_EQ(read_orch_build_request(Json("x")).error(), "invalid type: string \"x\", expected struct OrchBuildRequest");
  // A record may also come as an array, read by position in the order task, synthesis, project,
  // consultation, agents, targets, token.
  Json array_form = {"t", "s", "p", "c", Json::array(), Json::array(), "go"};
  EXPECT_TRUE(read_orch_build_request(array_form));
}

}  // namespace
}  // namespace corvane
