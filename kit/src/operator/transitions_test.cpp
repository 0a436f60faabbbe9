// The request transitions on real request files and journeys written by the
// journey module: claim, resume, decline, failure and sealing, with their
// refusals, their journal events and the firewall on hand-made files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "diagnostics/journal.hpp"
#include "journey/transitions.hpp"
#include "operator/request_support_test.hpp"
#include "operator/transitions.hpp"
#include "platform/json.hpp"
#include "testing.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using corvane::testing::pending_request;
using corvane::testing::read_text;
using corvane::testing::refingerprinted;
using corvane::testing::TempDir;
using corvane::testing::write_text;

// Tests express times as offsets from this instant. The deadline falls at 1'800'000'600: a claim
// at that second succeeds, and one at 1'800'000'601 is refused.
constexpr std::uint64_t kCreated = 1'800'000'000;
constexpr std::uint64_t kDeadline = kCreated + 600;
// Journeys get this team fingerprint unless a test passes another, and sealing is asked for the
// same one, so a team mismatch only arises on purpose.
const std::string kTeamSha = sha256_hex("fable,qwen");

// Each test builds its own instance, so its requests, journeys and journal live in a separate
// temporary home and event counts start from zero.
struct Requests {
  TempDir home;

  // A fixture that cannot be stored aborts the run, so a broken setup is not mistaken for a
  // refusal by the code under test. The request is returned as stored, for its fingerprint.
  OperatorRequest put(OperatorRequest r) {
    if (!operator_request_store(home.path(), r)) std::abort();
    return r;
  }
  // Goes through the real claim rather than setting the status by hand, so the journal already
  // holds one claim event afterwards. Tests that count events must allow for it.
  OperatorRequest put_claimed(std::string id, std::string intent = "consult_only") {
    auto r = pending_request(std::move(id));
    if (intent != r.intent) {
      r.intent = intent;
      r.selected_agents = {"codex", "fable"};
      // The intent and the agents were changed after the request was built, so the fingerprint has
      // to be computed again before storing.
      r = refingerprinted(r);
    }
    put(r);
    return operator_request_claim(home.path(), r.request_id, r.request_sha256, kCreated + 1).value();
  }
  std::string file(const OperatorRequest& r) const { return read_text(operator_request_path(home.path(), r.request_id)); }
  // A journey of the same project and task, bound to `bound` when given.
  void journey(std::string id, const OperatorRequest& r, const OperatorRequest* bound, std::string run = "run1",
               std::string team = kTeamSha, std::string task_sha = "") {
    // An empty `task_sha` means the request's own task; passing another one yields a journey that
    // fails the task comparison while its other links stay right.
    auto state = journey_new_consulted(id, "app", run, task_sha.empty() ? r.task_sha256 : task_sha,
                                       sha256_hex("spec"), team, kCreated, kCreated + 3600)
                     .value();
    // Without `bound` the journey names no request at all, which is a different case from naming
    // the wrong one. Both must be refused at sealing.
    if (bound) state = journey_bind_operator_request(state, bound->request_id, bound->request_sha256).value();
    if (!journey_create(home.path(), state)) std::abort();
  }
  std::vector<DiagnosticEvent> events() const { return diag_read_events(home.path(), 50); }
};

// Folds a result into one string, the status on success and the error text on failure, so a single
// comparison catches both an unexpected refusal and an unexpected success.
std::string outcome(const Result<OperatorRequest>& r) { return r ? r->status : r.error(); }

// Uses two requests: `op1` is claimed exactly at the deadline, while `op2` is tried one second
// after it.
TEST(OperatorTransitions, ClaimOnceUntilTheDeadlineInclusive) {
  Requests q;
  auto r = pending_request("op1");
  // An old reason is planted so that its removal by the claim can be observed below.
  r.reason = "ancienne raison";
  q.put(r);
  auto late = q.put(pending_request("op2"));

  EXPECT_EQ(outcome(operator_request_claim(q.home.path(), "op2", late.request_sha256, kDeadline + 1)),
            "demande Operator expiree");
  // Surrounding blanks and capitals in the fingerprint still match.
  std::string upper = r.request_sha256;
  for (auto& c : upper) c = static_cast<char>(std::toupper(c));
  // The identifier is padded as well, so this also covers trimming of the name before it becomes a
  // path. The record returned must still carry the original lowercase fingerprint.
  auto claimed = operator_request_claim(q.home.path(), " op1 ", "  " + upper + "\n", kDeadline);
  ASSERT_TRUE(claimed) << claimed.error();
  EXPECT_EQ(claimed->status, "claimed");
  EXPECT_EQ(claimed->updated_at, kDeadline);
  EXPECT_FALSE(claimed->reason);
  EXPECT_EQ(claimed->request_sha256, r.request_sha256);
  // Reads the file back to show that the returned record is the one stored, not merely an edited
  // copy.
  EXPECT_EQ(operator_request_load(q.home.path(), "op1"), claimed.value());
  EXPECT_EQ(outcome(operator_request_claim(q.home.path(), "op1", r.request_sha256, kDeadline)),
            "demande Operator deja prise en charge");
  // An expired request that is no longer live is simply taken.
  ASSERT_TRUE(operator_request_decline(q.home.path(), "op2", late.request_sha256, "non", kDeadline + 5));
  // Once declined, the request no longer counts as expired, so nine seconds past the deadline the
  // status message appears instead of the expiry one.
  EXPECT_EQ(outcome(operator_request_claim(q.home.path(), "op2", late.request_sha256, kDeadline + 9)),
            "demande Operator deja prise en charge");

  const auto events = q.events();
  ASSERT_FALSE(events.empty());
  // Two transitions succeeded, the claim of `op1` and the decline of `op2`. Looking at both ends
  // finds the claim without relying on the order in which events are read.
  const auto& claim = events.back().code == "operator_request_claimed" ? events.back() : events.front();
  EXPECT_EQ(claim.code, "operator_request_claimed");
  EXPECT_EQ(claim.state, "claimed");
  // The change function supplies no deadline for its event; the value comes from the request
  // itself.
  EXPECT_EQ(claim.deadline_at, kDeadline);
  EXPECT_EQ(claim.message, "Capacite one-shot consommee; consultation read-only autorisee par le canal de controle.");
}

// Once a writer holds the lease, a temporary older than the stale time can
// only be a killed writer's: it goes, journalled; a fresh one stays.
TEST(OperatorTransitions, TheLeaseHolderSweepsWhatAKilledWriterLeft) {
  Requests q;
  const auto r = q.put(pending_request("op1"));
  // The temporaries are created after `put`, so that the claim below is the writer that meets
  // them.
  const fs::path dir = operator_requests_dir(q.home.path());
  write_text(dir / ".operator-1.tmp", "{");
  write_text(dir / ".operator-2.tmp", "{");
  // Sets both the access and the modification time to second 1000 of the Unix epoch, which makes
  // the first temporary very old; the second keeps the time of its creation just above.
  const timespec past[2] = {{1000, 0}, {1000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir / ".operator-1.tmp").c_str(), past, 0), 0);
  ASSERT_TRUE(operator_request_claim(q.home.path(), "op1", r.request_sha256, kCreated + 1));
  EXPECT_FALSE(fs::exists(dir / ".operator-1.tmp"));
  EXPECT_TRUE(fs::exists(dir / ".operator-2.tmp"));
  std::size_t swept = 0;
  for (const auto& e : q.events()) {
    // The condition adds 0 or 1, so the total proves that exactly one removal was journalled, and
    // for the old file.
    swept += e.code == "stale_temp_removed" && e.message.ends_with("operator/requests/.operator-1.tmp");
  }
  EXPECT_EQ(swept, 1u);
}

TEST(OperatorTransitions, CommonRefusalsLeaveTheFileAsItWas) {
  Requests q;
  const auto r = q.put(pending_request("op1"));
  // The full text is kept, so the later comparison would reveal even a rewrite that changed only a
  // timestamp or the layout.
  const std::string before = q.file(r);
  const std::string other = sha256_hex("autre");
  // The calls run while this list is being built, so all the refusals have already happened when
  // the file is compared below.
  const std::vector<std::pair<Result<OperatorRequest>, std::string>> cases = {
      {operator_request_claim(q.home.path(), "op 1", r.request_sha256, kCreated), "identifiant demande invalide"},
      {operator_request_claim(q.home.path(), "op1", "abc", kCreated), "empreinte SHA-256 invalide"},
      {operator_request_claim(q.home.path(), "op9", r.request_sha256, kCreated), "demande Operator introuvable"},
      {operator_request_claim(q.home.path(), "op1", other, kCreated), "empreinte Operator differente"},
      {operator_request_mark_failed(q.home.path(), "op1", r.request_sha256, "panne", kCreated),
       "seule une demande prise en charge peut echouer"},
  };
  for (const auto& [result, expected] : cases) EXPECT_EQ(outcome(result), expected);
  EXPECT_EQ(q.file(r), before);

  // A file that does not hold a valid request, or holds another one.
  write_text(operator_request_path(q.home.path(), "op2"), before);
  // The copy in `op2` is a valid request and its fingerprint matches the argument. Only the
  // identifier inside, `op1`, disagrees with the file name, so this isolates that check.
  EXPECT_EQ(outcome(operator_request_claim(q.home.path(), "op2", r.request_sha256, kCreated)),
            "demande Operator corrompue");
  write_text(operator_request_path(q.home.path(), "op3"), "{}");
  EXPECT_EQ(outcome(operator_request_decline(q.home.path(), "op3", r.request_sha256, "x", kCreated)),
            "demande Operator corrompue");
  // A binding without one of its thirteen keys makes the request unreadable.
  const auto bound = corvane::testing::with_binding(pending_request("op4"));
  // The document is edited as JSON rather than through the request type, which could not express a
  // binding with a missing key.
  auto doc = json_parse_strict(operator_request_text(bound)).value();
  doc["public_handoff"].erase("local_plan_rebuilt");
  write_text(operator_request_path(q.home.path(), "op4"), json_pretty(doc));
  // The fingerprint passed is that of the intact binding, and the refusal comes from parsing,
  // before fingerprints are compared.
  EXPECT_EQ(outcome(operator_request_claim(q.home.path(), "op4", bound.request_sha256, kCreated)),
            "demande Operator corrompue");
  // Whole, with its keys in another order, the binding keeps its fingerprint.
  doc["public_handoff"] = json_sorted_keys(public_handoff_to_json(*bound.public_handoff));
  write_text(operator_request_path(q.home.path(), "op4"), json_pretty(doc));
  EXPECT_EQ(outcome(operator_request_claim(q.home.path(), "op4", bound.request_sha256, kCreated)), "claimed");
  // The one event belongs to the successful claim of `op4`; none of the refusals above left a
  // trace in the journal.
  EXPECT_EQ(q.events().size(), 1u);
}

TEST(OperatorTransitions, HandMadeDangerousTaskIsRefusedByTheFirewall) {
  Requests q;
  // Storing does not consult the firewall, which is what lets this test place a dangerous task on
  // disk.
  const auto r = q.put(refingerprinted(pending_request("op1", "Supprime les journaux avec rm -rf logs/ puis relance")));
  const std::string before = q.file(r);
  EXPECT_EQ(outcome(operator_request_claim(q.home.path(), "op1", r.request_sha256, kCreated)),
            "mission refusee par le pare-feu: suppression de fichier");
  // The refusal comes before the status change, so the request stays pending and the journal stays
  // empty.
  EXPECT_EQ(q.file(r), before);
  EXPECT_TRUE(q.events().empty());

  auto claimed = r;
  // Sets the status directly, imitating a file that says claimed without having gone through the
  // claim. The fingerprint is computed after the new identifier is in place.
  claimed.status = "claimed";
  claimed.request_id = "op2";
  q.put(refingerprinted(claimed));
  EXPECT_EQ(outcome(operator_request_load_claimed(q.home.path(), "op2", refingerprinted(claimed).request_sha256,
                                                  kCreated)),
            "mission refusee par le pare-feu: suppression de fichier");
  // It can still be declined.
  EXPECT_EQ(outcome(operator_request_decline(q.home.path(), "op1", r.request_sha256, "dangereux", kCreated)),
            "declined");
}

TEST(OperatorTransitions, ResumeDeclineAndFailure) {
  Requests q;
  const auto pending = q.put(pending_request("op1"));
  const auto claimed = q.put_claimed("op2");

  // Resume reports a malformed identifier as not found, unlike the claim, which names the invalid
  // identifier.
  EXPECT_EQ(outcome(operator_request_load_claimed(q.home.path(), "op 2", claimed.request_sha256, kCreated)),
            "demande Operator introuvable");
  // A pending request has no interrupted consultation: resume serves only those already claimed.
  EXPECT_EQ(outcome(operator_request_load_claimed(q.home.path(), "op1", pending.request_sha256, kCreated)),
            "aucune consultation Operator interrompue a reprendre");
  EXPECT_EQ(outcome(operator_request_load_claimed(q.home.path(), "op2", claimed.request_sha256, kDeadline + 1)),
            "demande Operator expiree");
  // Compares whole records, so resuming must neither alter a field nor move `updated_at`. The
  // deadline second itself is still accepted.
  EXPECT_EQ(operator_request_load_claimed(q.home.path(), "op2", claimed.request_sha256, kDeadline), claimed);

  // Declining an expired claimed request stores the redacted reason, which
  // is also the journal message.
  auto declined = operator_request_decline(q.home.path(), "op2", claimed.request_sha256,
                                           "Annule: voir /home/alice/notes.txt", kDeadline + 100);
  ASSERT_TRUE(declined) << declined.error();
  EXPECT_EQ(declined->reason, "Annule: voir <path>");
  EXPECT_EQ(declined->updated_at, kDeadline + 100);
  // A decline is final: the second attempt is refused on status, although the time passed lies
  // before the deadline.
  EXPECT_EQ(outcome(operator_request_decline(q.home.path(), "op2", claimed.request_sha256, "encore", kCreated)),
            "demande Operator non declinable");

  const auto failing = q.put_claimed("op3");
  // Fifty seconds past the deadline, failing is still accepted, as declining was.
  auto failed = operator_request_mark_failed(q.home.path(), "op3", failing.request_sha256,
                                             "Consultation desktop expiree avant scellement.", kDeadline + 50);
  ASSERT_TRUE(failed) << failed.error();
  EXPECT_EQ(failed->status, "failed");

  const auto events = q.events();
  // Returns the first event with the code. When there is none, it records a failure and hands back
  // a blank event, so the remaining checks still run and report.
  auto find = [&](std::string_view code) {
    for (const auto& e : events) {
      if (e.code == code) return e;
    }
    ADD_FAILURE() << code;
    return DiagnosticEvent{};
  };
  const auto d = find("operator_request_declined");
  EXPECT_EQ(d.level, "warning");
  EXPECT_EQ(d.message, "Annule: voir <path>");
  EXPECT_TRUE(d.terminal);
  EXPECT_FALSE(d.retryable);
  // The decline happened 100 seconds after the deadline, yet the event carries the request's own
  // deadline and not the time of the transition.
  EXPECT_EQ(d.deadline_at, kDeadline);
  const auto f = find("operator_consultation_failed");
  EXPECT_EQ(f.level, "error");
  EXPECT_EQ(f.state, "failed");
  EXPECT_EQ(f.message, "Consultation desktop expiree avant scellement.");
  EXPECT_TRUE(f.terminal && f.retryable);
}

TEST(OperatorTransitions, SealingWithTheJourney) {
  Requests q;
  const auto r = q.put_claimed("op1");
  const auto other = q.put_claimed("op2");
  // Each of these journeys breaks one link and keeps the others right, so each refusal below can
  // come from one check only. `j1` and `j2` are both valid and differ in identifier and run.
  q.journey("j-other-task", r, &r, "run1", kTeamSha, sha256_hex("autre mission"));
  q.journey("j-unbound", r, nullptr);
  q.journey("j-op2", r, &other);
  q.journey("j1", r, &r, "run1");
  q.journey("j2", r, &r, "run2");

  // The fingerprint is that of `op1` throughout; the defaults describe a sealing that would
  // succeed on time with `j1`.
  const auto seal = [&](std::string_view id, std::string_view journey, std::string_view team = kTeamSha,
                        std::uint64_t now = kCreated + 10) {
    return operator_request_seal_consultation(q.home.path(), id, r.request_sha256, journey, team, now);
  };
  // Both names are wrong here, and the journey's error wins because the journey is read before the
  // request identifier is validated.
  EXPECT_EQ(outcome(seal("op 1", "j-missing")), "recu Journey introuvable");
  EXPECT_EQ(outcome(seal("op1", "j 1")), "identifiant consultation invalide");
  EXPECT_EQ(outcome(seal("op1", "j1", "abc")), "empreinte SHA-256 invalide");
  EXPECT_EQ(outcome(seal("op1", "j-other-task")), "le recu Journey ne correspond pas a la demande Operator");
  EXPECT_EQ(outcome(seal("op1", "j-unbound")), "le recu Journey appartient a une autre demande Operator");
  EXPECT_EQ(outcome(seal("op1", "j-op2")), "le recu Journey appartient a une autre demande Operator");
  EXPECT_EQ(outcome(seal("op1", "j1", sha256_hex("autre equipe"))),
            "l'equipe Journey ne correspond pas a la consultation Operator");
  // None of the refusals so far changed the request, so it is still claimed here and the late time
  // is the only obstacle.
  EXPECT_EQ(outcome(seal("op1", "j1", kTeamSha, kDeadline + 1)), "la demande Operator a expire avant le scellement");

  // Sealing at the deadline second itself is allowed, the same inclusive limit as for the claim.
  auto sealed = seal("op1", "j1", kTeamSha, kDeadline);
  ASSERT_TRUE(sealed) << sealed.error();
  EXPECT_EQ(sealed->status, "consulted");
  EXPECT_EQ(sealed->consultation_id, "j1");
  EXPECT_EQ(sealed->consultation_run_id, "run1");
  // Again with the same journey: unchanged, no second event.
  auto again = operator_request_mark_consulted(q.home.path(), "op1", r.request_sha256, "j1", kTeamSha, kDeadline + 99);
  // The whole record is equal even though this call passed a time 99 seconds after the deadline: a
  // repeat skips the expiry check and leaves `updated_at` alone.
  EXPECT_EQ(again, sealed.value());
  // `j2` is bound to this request with the right task and team, so it passes the journey checks
  // and is refused only because `j1` is already linked.
  EXPECT_EQ(outcome(seal("op1", "j2")), "correlation Operator existante incoherente");

  int sealing_events = 0;
  for (const auto& e : q.events()) {
    if (e.code != "operator_consult_only_completed") continue;
    ++sealing_events;
    EXPECT_EQ(e.state, "completed");
    EXPECT_EQ(e.message, "Consultation read-only scellee et terminee; aucune construction autorisee.");
    EXPECT_TRUE(e.terminal);
  }
  // Covers the first sealing, the repeat and the refusals together: only the first one may add an
  // event.
  EXPECT_EQ(sealing_events, 1);

  // A pending request is not sealed.
  const auto pending = q.put(pending_request("op3"));
  // The journey matches the request in full, which leaves the pending status as the only ground
  // for refusal.
  q.journey("j3", pending, &pending);
  EXPECT_EQ(outcome(operator_request_seal_consultation(q.home.path(), "op3", pending.request_sha256, "j3", kTeamSha,
                                                       kCreated)),
            "la demande doit etre prise en charge avant correlation");
}

TEST(OperatorTransitions, FullMissionSealingAndAnUnwritableJournal) {
  Requests q;
  // No journal can be written here: every transition still lands.
  write_text(q.home / "diagnostics", "pas un dossier");
  // Intent and agents are set before the fingerprint is recomputed, since the claim and the
  // journey binding both use the resulting value.
  auto pending = pending_request("op1");
  pending.intent = "consult_then_build";
  pending.selected_agents = {"codex", "fable"};
  pending = q.put(refingerprinted(pending));
  auto claimed = operator_request_claim(q.home.path(), "op1", pending.request_sha256, kCreated + 1);
  ASSERT_TRUE(claimed) << claimed.error();
  q.journey("j1", pending, &pending);
  auto sealed = operator_request_seal_consultation(q.home.path(), "op1", pending.request_sha256, "j1", kTeamSha,
                                                   kCreated + 2);
  ASSERT_TRUE(sealed) << sealed.error();
  // The file must hold the sealed record although neither transition could journal its event.
  EXPECT_EQ(operator_request_load(q.home.path(), "op1"), sealed.value());

  // Removes the plain file that stood in the journal's place. The events checked below can
  // therefore only come from `op2`, because those of `op1` were never written.
  fs::remove(q.home / "diagnostics");
  const auto linked = q.put_claimed("op2", "consult_then_build");
  q.journey("j2", linked, &linked);
  ASSERT_TRUE(operator_request_seal_consultation(q.home.path(), "op2", linked.request_sha256, "j2", kTeamSha,
                                                 kCreated + 2));
  std::vector<std::string> codes;
  for (const auto& e : q.events()) codes.push_back(e.code + "|" + e.message);
  // Sorting makes the comparison independent of the order in which the journal returns events.
  // Comparing the whole list also rules out any extra one.
  std::sort(codes.begin(), codes.end());
  EXPECT_EQ(codes, (std::vector<std::string>{
                       "operator_consultation_linked|Consultation scellee et liee a Journey; la mission complete "
                       "autorisee peut poursuivre vers la construction bornee.",
                       "operator_request_claimed|Capacite one-shot consommee; mission complete autorisee par le "
                       "canal de controle, consultation en preparation."}));
}

}  // namespace
}  // namespace corvane
