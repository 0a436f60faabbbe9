/*
 * Checks how a mission ends, from the runner's last answer to a sealed consultation. The plain
 * tests call the pure helpers and compare whole strings, so the wording, the separators and the
 * key order are all pinned. The MissionSeal fixture seals under a temporary home and reads the
 * outcome back from three places: the journey store, the registry entry and the journal. The last
 * test drives the step before sealing against a real Git repository. It changes the worktree, the
 * stop file, the baseline and the synthesis slot one at a time to show which cause wins.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "diagnostics/journal.hpp"
#include "journey/queries.hpp"
#include "operator_lane/operator_lane.hpp"
#include "orchestration/seal.hpp"
#include "platform/clock.hpp"
#include "projects/project.hpp"
#include "test_support/project_fixture.hpp"
#include "testing.hpp"

namespace corvane {
namespace {
namespace fs = std::filesystem;

// The table fixes the precedence: a stop or a cancellation word first, then the client word, then
// the general failure. Matching ignores case and accepts Unicode spaces as separators, but the
// word must stand alone: "codex-cli" and "cli:" both fall through to ORCH-RUN, even when the text
// also speaks of authentication.
TEST(OrchFailure, ClassifiedByWordsStopAndCancellation) {
  const std::string cancelled = "ORCH-CANCELLED · La consultation a été annulée. · Tu peux la relancer quand l'équipe est prête.";
  const std::string cli = "ORCH-CLI · Une CLI officielle est indisponible ou a échoué. · Vérifie son installation et son quota ; consulte Diagnostics puis relance.";
  const std::string auth = "ORCH-CLI-AUTH · Une CLI officielle exige une authentification. · Vérifie la connexion dans le client officiel puis relance la consultation.";
  const std::string run = "ORCH-RUN · La consultation n'a pas abouti. · Ouvre Diagnostics pour la cause bornée puis relance le préflight.";
  const struct {
    std::string error;
    bool stop;
    std::string expected;
  } cases[] = {
      {"la CLI a échoué", false, cli},
      {"échec\u00a0Cli\u2003officielle", false, cli},
      {"CLI : Authentification requise", false, auth},
      {"authentification refusée par codex-cli", false, run},
      {"erreur cli: délai", false, run},
      {"client cli authentification ANNULÉE", false, cancelled},
      {"Annulation demandée", false, cancelled},
      {"la CLI a échoué", true, cancelled},
      {"", true, cancelled},
      {"modèle injoignable", false, run},
  };
  // The input text is printed on a mismatch, since the loop would not otherwise say which row
  // failed.
  for (const auto& c : cases) EXPECT_EQ(orch_classify_failure(c.error, c.stop), c.expected) << c.error;
  // The agent comes out as "codex" from " Codex ", so callers may pass the text as typed.
  EXPECT_EQ(orch_cli_target_error(" Codex "),
            "ORCH-CLI-TARGET · La cible de consultation CLI de codex est invalide. · Actualise l'inventaire puis "
            "sélectionne la CLI officielle exacte.");
  // The store's own words are placed inside the message, between the fixed sentence and the
  // advice.
  EXPECT_EQ(orch_receipt_error("disque plein"),
            "ORCH-RECEIPT · La synthese est terminee mais son recu n'a pas pu etre scelle : disque plein · Corrige le "
            "stockage local puis relance la consultation.");
}

TEST(OrchSeal, OfficialCliTargetIsTrimmed) {
  EXPECT_FALSE(team_has_official_cli_target({}));
  // A target that merely contains the official prefix after other text does not count; it has to
  // begin with it once the outer blanks are gone.
  EXPECT_FALSE(team_has_official_cli_target({{"fable", "fable-pane"}, {"codex", "x official-cli:codex"}}));
  EXPECT_TRUE(team_has_official_cli_target({{"fable", "fable-pane"}, {"codex", " official-cli:codex "}}));
}

TEST(OrchSeal, PairFromTheBindingAndKeysInOrder) {
  // The padded arguments show what is trimmed before use: the project, the task and the synthesis.
  // The null binding stands for a mission started without an Operator request.
  auto plain = orch_build_consultation_seal("o1", " app ", " tâche ", "\n\nSynthèse\n\n", "t", nullptr, 1000);
  EXPECT_TRUE(plain.second.consultation_id.starts_with("c"));
  EXPECT_EQ(plain.first.consultation_id, plain.second.consultation_id);
  EXPECT_EQ(plain.second.project_id, "app");
  EXPECT_EQ(plain.second.spec, "Synthèse");
  // The digest is taken over the trimmed text, the same text the receipt carries, so a holder of
  // the receipt can recompute it from the spec.
  EXPECT_EQ(plain.second.spec_sha256, sha256_hex("Synthèse"));
  EXPECT_EQ(plain.second.task_sha256, sha256_hex("tâche"));
  EXPECT_EQ(plain.second.intent, "consult_then_build");
  // A seal lasts 900 seconds: sealed at 1000, it expires at 1900.
  EXPECT_EQ(plain.second.expires_at, 1900u);
  // Sealing at the largest 64-bit value must stay at that value. A plain addition of 900 would
  // wrap round to a small number and give a seal that has already expired.
  EXPECT_EQ(orch_build_consultation_seal("o1", "app", "t", "s", "t", nullptr, ~0ull).second.expires_at, ~0ull);
  Json j = consultation_seal_json(plain.second);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"consultationId", "consultationRunId", "projectId", "taskSha256",
                                            "specSha256", "teamSha256", "intent", "operatorRequestId",
                                            "hermesConsultantApplied", "spec", "expiresAt"}));
  // Without a binding the key is still present and holds null, so the page can read the same
  // eleven keys in both cases.
  EXPECT_TRUE(j.at("operatorRequestId").is_null());
  EXPECT_EQ(j.at("hermesConsultantApplied"), false);

  ActiveOperatorConsultation b;
  b.request_id = "op-1";
  b.request_sha256 = std::string(64, 'b');
  b.intent = "consult_then_build";
  // A full mission with the consult_then_build intent is what lets the registry entry carry the
  // build's preauthorization.
  b.full_mission = true;
  b.hermes_consultant_requested = true;
  auto bound = orch_build_consultation_seal("op-1", "app", "t", "s", "t", &b, 1000);
  EXPECT_EQ(bound.second.operator_request_id, "op-1");
  EXPECT_TRUE(bound.second.hermes_consultant_applied);
  EXPECT_TRUE(bound.first.operator_build_preauthorized);
  EXPECT_EQ(bound.first.operator_request_sha256, b.request_sha256);
  // Forcing must change both halves of the pair together. If one kept consult_then_build, the
  // page's receipt and the registry would disagree on whether a build may follow. The
  // preauthorization is withdrawn at the same time.
  orch_force_consult_only(bound);
  EXPECT_EQ(bound.first.intent, "consult_only");
  EXPECT_EQ(bound.second.intent, "consult_only");
  EXPECT_FALSE(bound.first.operator_build_preauthorized);
}

// The home is declared before the environment override because the override reads its path;
// members are built in this order and destroyed in reverse.
struct MissionSeal : ::testing::Test {
  testing::TempDir home;
  testing::ScopedEnv env{"CORVANE_HOME", home.path().string()};
  ScopedBuildGoStateForTests registry;
  ActiveOperatorConsultation binding;

  // The project saved here is the one that input() names as "app". The binding is prepared as a
  // full mission but has no effect until a test points its input at it.
  void SetUp() override {
    testing::save_app_project(home.path());
    binding.request_id = "op-1";
    binding.request_sha256 = std::string(64, 'b');
    binding.intent = "consult_then_build";
    binding.full_mission = true;
  }
  // Gives a fresh input on each call, with no binding and no official client. The stop file is
  // just a path here: nothing is written there, so a mission is not cancelled unless a test
  // creates it.
  MissionSealInput input() {
    MissionSealInput in;
    in.run_id = "o123";
    in.project_id = "app";
    in.task = "Relire";
    in.synthesis = "  Synthèse finale\n";
    in.team_sha256 = std::string(64, 'e');
    in.stop_file = home.path() / "o123.stop";
    return in;
  }
  // Events come newest first, which is why the tests read front() for the outcome of the latest
  // seal.
  std::vector<DiagnosticEvent> journal() { return diag_read_events(home.path(), 200); }
  // Returns a copy taken under the registry's lock, so a test can compare it after the lock is
  // released. An empty optional means that nothing has been sealed.
  std::optional<SealedConsultation> entry() { return build_go_state().with([](auto& e) { return e; }, "").value(); }
};

TEST_F(MissionSeal, PlainMissionLeavesJourneyEntryAndEvent) {
  // Read before sealing, so that the expiry can be bounded from below even if the clock moves on
  // to the next second during the call.
  const auto before = unix_now_secs();
  auto seal = orch_seal_mission(home.path(), input());
  ASSERT_TRUE(seal) << seal.error();
  EXPECT_EQ(seal->spec, "Synthèse finale");
  EXPECT_GE(seal->expires_at, before + 900);
  auto journey = journey_load(home.path(), seal->consultation_id);
  ASSERT_TRUE(journey);
  EXPECT_EQ(journey->status, journey_status::consulted);
  EXPECT_EQ(journey->consultation_run_id, "o123");
  // The journey, the receipt and the event share a single expiry. Computing it separately for each
  // could leave them a second apart.
  EXPECT_EQ(journey->expires_at, seal->expires_at);
  EXPECT_EQ(entry()->consultation_id, seal->consultation_id);
  EXPECT_EQ(entry()->intent, "consult_then_build");
  auto events = journal();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].code, "orch_consultation_sealed");
  EXPECT_EQ(events[0].state, "consulted");
  EXPECT_EQ(events[0].deadline_at, seal->expires_at);
  // The journal must record that a consultation was sealed without copying its synthesis.
  EXPECT_EQ(events[0].message.find("Synthèse finale"), std::string::npos);

  // A second seal replaces the first in the registry.
  auto second = orch_seal_mission(home.path(), input());
  ASSERT_TRUE(second);
  // The same input gives a new identifier each time, so a repeated mission does not overwrite the
  // earlier journey.
  EXPECT_NE(second->consultation_id, seal->consultation_id);
  EXPECT_EQ(entry()->consultation_id, second->consultation_id);
}

// Three seals in a row vary the binding and the team. The Operator event code appears just for the
// bound full mission without an official client; the other two use the ordinary code.
TEST_F(MissionSeal, BindingAndOfficialClientChooseIntentAndEvent) {
  auto in = input();
  in.binding = &binding;
  auto full = orch_seal_mission(home.path(), in);
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(journal().front().code, "operator_mission_consultation_sealed");
  EXPECT_EQ(journey_load(home.path(), full->consultation_id)->operator_request_id, "op-1");
  EXPECT_TRUE(entry()->operator_build_preauthorized);

  // An official client in the team overrides the binding: the request still asks for a build, yet
  // the receipt and the entry become consult_only.
  in.official_cli_team = true;
  auto cli = orch_seal_mission(home.path(), in);
  ASSERT_TRUE(cli);
  EXPECT_EQ(cli->intent, "consult_only");
  EXPECT_EQ(entry()->intent, "consult_only");
  EXPECT_FALSE(entry()->operator_build_preauthorized);
  EXPECT_EQ(journal().front().code, "orch_consultation_sealed");

  // The input holds a pointer to the fixture's binding, so these edits are seen by the next seal
  // without assigning it again.
  binding.intent = "consult_only";
  binding.full_mission = false;
  in.official_cli_team = false;
  auto read_only = orch_seal_mission(home.path(), in);
  ASSERT_TRUE(read_only);
  EXPECT_EQ(read_only->intent, "consult_only");
  EXPECT_EQ(journal().front().code, "orch_consultation_sealed");
}

TEST_F(MissionSeal, StopBeforeSealingCreatesNothing) {
  testing::write_text(home.path() / "o123.stop", "stop\n");
  auto seal = orch_seal_mission(home.path(), input());
  ASSERT_FALSE(seal);
  EXPECT_EQ(seal.error(),
            "ORCH-CANCELLED · La consultation a été annulée avant son scellement. · Tu peux la relancer quand l'équipe "
            "est prête.");
  EXPECT_FALSE(entry());
  // Either form is accepted: no journeys folder, or an empty one. What matters is that no journey
  // was written.
  EXPECT_FALSE(fs::exists(home.path() / "journeys") && !fs::is_empty(home.path() / "journeys"));
  ASSERT_EQ(journal().size(), 1u);
  EXPECT_EQ(journal()[0].code, "orch_cancelled_before_seal");
  EXPECT_EQ(journal()[0].level, "warning");
}

TEST_F(MissionSeal, JourneyStoreFailureIsTheReceiptError) {
  // A regular file where the store needs its folder makes saving fail without relying on
  // permissions, which would not stop a test run as root.
  testing::write_text(home.path() / "journeys", "pas un dossier");
  auto seal = orch_seal_mission(home.path(), input());
  ASSERT_FALSE(seal);
  EXPECT_TRUE(seal.error().starts_with("ORCH-RECEIPT · La synthese est terminee mais son recu n'a pas pu etre scelle : "))
      << seal.error();
  // The registry must stay empty when the journey could not be stored, otherwise a build could be
  // offered for a consultation with no record on disk.
  EXPECT_FALSE(entry());
  EXPECT_EQ(journal().front().code, "orch_consultation_seal_failed");
}


TEST(OrchAfterRunner, BoundaryFirstThenWorkerThenSynthesis) {
  testing::TempDir home;
  testing::TempDir project;
  // An ASSERT inside the lambda leaves the lambda alone, not the test; a failed setup shows up
  // again when the baseline is checked below.
  auto sh = [&](const std::string& script) {
    ASSERT_EQ(std::system(("cd '" + project.path().string() + "' && " + script + " >/dev/null 2>&1").c_str()), 0);
  };
  // The identity is set in the repository itself so that the commit does not depend on the
  // machine's Git configuration.
  sh("git init -q . && git config user.name t && git config user.email t@example.org && echo a > a.txt && git add -A && "
     "git commit -q -m init");
  auto baseline = pilot_worktree_baseline(project.path(), {});
  ASSERT_TRUE(baseline) << baseline.error();
  const fs::path stop = home.path() / "orchestra" / "o1.stop";
  // The structure points at the baseline rather than copying it, which lets the test switch the
  // comparison off and on again further down.
  OrchRunnerEnd end{home.path(), "o1", "p1", stop, &*baseline};
  const Result<void> failed = std::unexpected(std::string("la CLI a échoué"));
  FinalSynthesisSlot slot;
  auto codes = [&] {
    std::vector<std::string> out;
    for (const auto& e : diag_read_events(home.path(), 50)) out.push_back(e.code);
    return out;
  };

  // Clean worktree: the worker's error, classified.
  EXPECT_EQ(orch_after_runner(end, failed, slot).error(), orch_error::kCli.text());
  EXPECT_EQ(codes(), std::vector<std::string>{"consultation_failed"});

  // A file written while answering wins over the runner's failure.
  testing::write_text(project.path() / "écrit.txt", "x");
  // The worker failed exactly as before; the new untracked file alone turns ORCH-CLI into
  // ORCH-BOUNDARY.
  EXPECT_EQ(orch_after_runner(end, failed, slot).error(), orch_error::kBoundary.text());
  EXPECT_EQ(codes().front(), "consultation_boundary_violation");
  // Puts the worktree back to its baseline state, so that later steps are not caught by this
  // mutation.
  fs::remove(project.path() / "écrit.txt");

  // No baseline (local models outside Git): nothing compared; a stop cancels.
  end.baseline = nullptr;
  // The stop file is created after the worker's error was made, yet the same error now reads as
  // cancelled: the file is looked up when the failure is classified.
  testing::write_text(stop, "stop\n");
  EXPECT_EQ(orch_after_runner(end, failed, slot).error(), orch_error::kCancelled.text());
  fs::remove(stop);

  // The slot: empty or blank gives no synthesis, else its text unchanged.
  for (const std::optional<std::string>& held : {std::optional<std::string>(), std::optional<std::string>(" \u00a0\n")}) {
    ASSERT_TRUE(slot.with([&](auto& s) { s = held; }, ""));
    EXPECT_EQ(orch_after_runner(end, {}, slot).error(), orch_error::kNoSynthesis.text());
  }
  ASSERT_TRUE(slot.with([](auto& s) { s = " Synthèse\n"; }, ""));
  // The padding survives here because trimming belongs to the sealing step, not to this one.
  EXPECT_EQ(orch_after_runner(end, {}, slot).value(), " Synthèse\n");

  // The comparison itself failing.
  end.baseline = &*baseline;
  // Without its repository the comparison cannot run. The slot still holds a synthesis and the
  // worker succeeded, but an unverified boundary has to fail the mission instead of letting that
  // synthesis through.
  fs::remove_all(project.path() / ".git");
  EXPECT_EQ(orch_after_runner(end, {}, slot).error(), orch_error::kGitCheck.text());
  EXPECT_EQ(codes().front(), "consultation_boundary_check_failed");
}

}  // namespace
}  // namespace corvane
