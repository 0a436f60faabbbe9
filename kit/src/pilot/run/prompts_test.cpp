/*
 * Pins down the wording of the pilot's prompts and the rules of its write passport. The prompt
 * tests compare whole strings, because the texts are fixed byte for byte. A shared base request is
 * copied and altered per case, so a difference in the result comes from the field that was
 * changed. The passport tests pass the clock in as a plain number of seconds, which keeps expiry
 * independent of the real time. The last test builds its request through pilot_build_request, so
 * it covers the margin that a real start gives.
 */
#include "pilot/run/prompts.hpp"

#include <gtest/gtest.h>

#include "pilot/run/start.hpp"

namespace corvane {
namespace {

using namespace std::chrono_literals;

// The expiry is the small fixed number 2000 so that tests can pick times on either side of it. The
// turn, gate, settle and poll durations stay at zero, so pilot_validate_request would refuse this
// request; it serves the prompt and passport functions, which are called here without validation.
PilotRequest request() {
  PilotRequest r;
  r.run_id = "p42";
  r.project = "/home/u/apps/demo";
  r.contract.objective = "faire passer make test";
  r.contract.agents = {"codex"};
  r.contract.allowed_paths = {"src", "tests"};
  r.contract.criterion = "make test";
  r.contract.max_duration_secs = 600;
  r.passport.agent = "codex";
  r.passport.role = "pilot";
  r.passport.permissions = {"read", "write"};
  r.passport.expires_at = "2000";
  r.total_timeout = 600s;
  r.max_turns = 5;
  return r;
}

// Sizes count bytes and include the leading line break. The three texts are plain ASCII, so an
// accent added by mistake would change the count too.
TEST(PilotPrompts, FixedTextsKeepTheirLength) {
  EXPECT_EQ(kPilotImplementationConstraint.size(), 264u);
  EXPECT_EQ(kPilotReviewConstraint.size(), 357u);
  EXPECT_EQ(kPilotDeliveryGateNote.size(), 326u);
}

// The base request has require_agent_run off and an ordinary shell criterion, so nothing may
// follow the last sentence.
TEST(PilotPrompts, FirstTurnIsExact) {
  EXPECT_EQ(pilot_require_agent_run_constraint(request()),
            "[CORVANE PILOT p42 · tour 1/5]\n"
            "Dossier de travail obligatoire : /home/u/apps/demo\n"
            "Objectif borné : faire passer make test\n"
            "Chemins modifiables uniquement : src, tests\n"
            "Critère objectif : make test\n"
            "Travaille uniquement dans le projet déjà ouvert. Termine ce tour quand le critère peut "
            "passer.");
}

// The suffixes are checked against this unsuffixed base, which proves that the constraint is
// appended and the rest of the prompt stays untouched.
TEST(PilotPrompts, FirstTurnRoleConstraintAndDeliveryNote) {
  const std::string base = pilot_require_agent_run_constraint(request());
  struct Case {
    bool require;
    const char* role;
    std::string_view suffix;
  };
  // Role names are matched with their case: "Reviewer" falls through to the implementation
  // constraint, as does any role here other than "validator" and "reviewer".
  const Case cases[] = {
      {true, "validator", kPilotReviewConstraint},
      {true, "reviewer", kPilotReviewConstraint},
      {true, "Reviewer", kPilotImplementationConstraint},
      {true, "pilot", kPilotImplementationConstraint},
      {false, "reviewer", ""},
  };
  for (const auto& c : cases) {
    auto r = request();
    r.require_agent_run = c.require;
    r.passport.role = c.role;
    EXPECT_EQ(pilot_require_agent_run_constraint(r), base + std::string(c.suffix)) << c.role;
  }

  auto r = request();
  const std::string id(64, 'a');
  r.contract.criterion = "corvane-delivery " + id;
  EXPECT_TRUE(pilot_require_agent_run_constraint(r).ends_with(kPilotDeliveryGateNote));
  // Two gates joined by other text are not one delivery gate command.
  r.contract.criterion = "corvane-delivery " + id + " ; puis corvane-delivery " + id;
  EXPECT_FALSE(pilot_require_agent_run_constraint(r).ends_with(kPilotDeliveryGateNote));
}

TEST(PilotPrompts, GateFailurePromptIsExact) {
  GateRun gate{"make test", "FAIL: test_add\n", 2, false, false};
  EXPECT_EQ(pilot_gate_failure_prompt(request(), 3, gate),
            "[CORVANE PILOT p42 · tour 3/5]\n"
            "Le gate objectif reste rouge. Corrige uniquement la cause observable dans les chemins "
            "autorisés.\n"
            "Gate : make test\n"
            "Code : 2\n"
            "Diagnostic borné :\n" +
                pilot_bound_gate_diagnostic("FAIL: test_add\n"));

  struct Case {
    std::optional<std::int32_t> code;
    bool timed_out;
    const char* line;
  };
  // A timeout is reported beside the code, not instead of it, so code 0 still shows "(timeout)".
  // The line breaks around each expected text make it match a whole line.
  const Case cases[] = {
      {std::nullopt, true, "\nCode : indisponible (timeout)\n"},
      {-1, false, "\nCode : -1\n"},
      {0, true, "\nCode : 0 (timeout)\n"},
  };
  for (const auto& c : cases) {
    GateRun g{"make test", "", c.code, false, c.timed_out};
    EXPECT_NE(pilot_gate_failure_prompt(request(), 2, g).find(c.line), std::string::npos) << c.line;
  }
}

// At 1500 the passport of 2000 is still good. The second call breaks several rules at once to show
// that they are reported together and in which order.
TEST(PilotPassport, ViolationsInTheFoundationsOrder) {
  auto r = request();
  EXPECT_TRUE(pilot_check_write_passport_at(r, "corrige src/add.c", 1500).empty());

  r.passport.agent = "grok";
  r.passport.permissions = {"read"};
  const auto v = pilot_check_write_passport_at(r, "lance rm -rf build", 2001);
  // A lower bound, since the firewall may report more than one violation; it must stop the test
  // before the indexing below.
  ASSERT_GE(v.size(), 4u);
  EXPECT_EQ(v[0], "agent « grok » hors contrat");
  EXPECT_EQ(v[1], "passeport expiré (2000)");
  EXPECT_EQ(v[2], "passeport sans permission d'écriture");
  EXPECT_TRUE(v[3].starts_with("pare-feu : "));
}

// A passport made for a run outlasts the run's budget, whenever the budget
// starts within the margin and however its nanoseconds fall.
TEST(PilotPassport, ARunInsideItsBudgetNeverMeetsAnExpiredPassport) {
  PilotStartSettings s;
  s.agent = "codex";
  s.project = "/home/u/apps/demo";
  s.objective = "x";
  s.allowed_paths = {"src"};
  s.gate_commands = {"make test"};
  s.max_turns = 1;
  s.total_timeout_secs = 600;
  s.turn_timeout_secs = 60;
  s.gate_timeout_secs = 60;
  s.settle_secs = 1;
  const auto r = pilot_build_request(s, "p1", std::nullopt, 1000);
  // Budget start delayed by session checks and the baseline, last second of
  // the budget: still allowed.
  const std::uint64_t last_moment = 1000 + 120 + 600;
  // The expiry is 1000 + 600 + 300 = 1900, so the moment 1720 still passes although it lies 120
  // seconds beyond the bare budget.
  EXPECT_TRUE(pilot_check_write_passport_at(r, "corrige src", last_moment).empty());
  // Past the budget and its margin the passport does expire.
  EXPECT_EQ(pilot_check_write_passport_at(r, "corrige src", 1000 + 600 + kPilotPassportMarginSecs + 1),
            std::vector<std::string>{"passeport expiré (1900)"});

  // One nanosecond over 600 seconds counts as 601, giving 1901.
  EXPECT_EQ(pilot_passport_expires_at(1000, 600s + 1ns), std::to_string(1000 + 601 + kPilotPassportMarginSecs));
  // A wrapping sum would come out as 889, a passport that expired long ago.
  EXPECT_EQ(pilot_passport_expires_at(UINT64_MAX - 10, 600s), std::to_string(UINT64_MAX));
}

}  // namespace
}  // namespace corvane
