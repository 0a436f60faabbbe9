/*
 * Runs the turns of one file against a scripted Ollama double and real gate commands in temporary
 * projects, then checks the ledger lines made from outcomes. The fixture points OLLAMA_HOST at the
 * double, each test scripts the replies, and the requests the double recorded show how many calls
 * were made and with which prompts. Replies carry fixed counters, so token totals can be worked
 * out by hand. The ledger test needs no model: it fills outcomes itself and reads the stored lines
 * back.
 */
#include <gtest/gtest.h>

#include "local_construct/test_project.hpp"
#include "ollama_double.hpp"
#include "usage_ledger/ledger.hpp"

namespace corvane {
namespace {
using testing::fenced;
using testing::OllamaDouble;
using testing::ScopedEnv;
using testing::TestProject;

// One scripted reply. With counted false both counters are missing, which makes the counted call
// fail and the plain call follow. Two counted replies add up to 24 prompt and 60 generated tokens.
Json generation(const std::string& response, bool counted = true) {
  Json body = {{"model", "qwen2.5:latest"}, {"response", response}, {"done", true}};
  if (counted) {
    body["prompt_eval_count"] = 12;
    body["eval_count"] = 30;
  }
  return {{"json", body}};
}

// The list may be shorter than the calls made: the last reply is served again, as when one reply
// answers five turns below.
void answer_in_turn(const OllamaDouble& server, const std::vector<Json>& answers) {
  server.script({{"routes", {{"POST /api/generate", answers}}}});
}

// The body of a raw request (after the blank line).
std::string body_of(const std::string& raw) { return raw.substr(raw.find("\r\n\r\n") + 4); }

// Member order matters: the server must exist before host reads its address, and the variable is
// put back before the server goes away.
struct Turns : ::testing::Test {
  OllamaDouble server;
  ScopedEnv host{"OLLAMA_HOST", server.host()};
  TestProject p;
};

// The first answer lacks "ok", so the script prints the file's absolute path and exits with 1; the
// second answer passes and is promoted.
TEST_F(Turns, RepairTurnShowsTheRedactedGateOutputAndSumsTheCounts) {
  p.write("scripts/check.py",
          "import sys\n"
          "t = open('src/a.txt').read()\n"
          "if 'ok' not in t:\n"
          "    print('contenu refusé dans ' + __import__('os').path.abspath('src/a.txt'))\n"
          "    sys.exit(1)\n");
  answer_in_turn(server, {generation(fenced("mauvais")), generation(fenced("ok"))});
  auto out = local_construct_file_turns(p.request("src/a.txt", "python3 scripts/check.py"));
  ASSERT_TRUE(out) << out.error();
  EXPECT_TRUE(out->gate.passed);
  EXPECT_TRUE(out->promoted);
  EXPECT_EQ(out->turns_used, 2u);
  EXPECT_EQ(out->gate_runs, 2u);
  EXPECT_EQ(out->token_kind, "measured");
  EXPECT_EQ(out->prompt_tokens, 24u);
  EXPECT_EQ(out->generated_tokens, 60u);
  EXPECT_EQ(testing::read_text(p.at("src/a.txt")), "ok");
  const auto raw = server.requests();
  ASSERT_EQ(raw.size(), 2u);
  const auto first = Json::parse(body_of(raw[0]));
  const auto second = Json::parse(body_of(raw[1]));
  EXPECT_EQ(first["system"], kLocalConstructSystemPrompt);
  EXPECT_EQ(first["prompt"], local_construct_prompt("écris le fichier", "src/a.txt", std::nullopt));
  // The absolute path printed by the gate reaches the model as <path>, and the line feed that
  // print adds is trimmed away.
  EXPECT_EQ(second["prompt"],
            local_construct_prompt("écris le fichier", "src/a.txt", std::string("contenu refusé dans <path>")));
}

TEST_F(Turns, TurnsAreClampedAndAllUsedWhenTheGateNeverPasses) {
  struct Case {
    std::uint32_t max;
    std::size_t calls;
  };
  // Below, inside and above the range: 0 runs one turn, 2 runs two, 9 stops at five.
  for (const Case c : {Case{0, 1}, Case{2, 2}, Case{9, 5}}) {
    TestProject fresh;
    answer_in_turn(server, {generation(fenced("x"))});
    // The server is shared by the three cases, so calls are counted as a difference.
    const auto before = server.requests().size();
    // Nothing creates src/absent.txt, so this gate fails whatever the model answers.
    auto request = fresh.request("src/a.txt", "test -f src/absent.txt");
    request.max_turns = c.max;
    auto out = local_construct_file_turns(request);
    ASSERT_TRUE(out) << out.error();
    EXPECT_FALSE(out->gate.passed);
    EXPECT_FALSE(out->promoted);
    EXPECT_EQ(out->turns_used, c.calls);
    EXPECT_EQ(server.requests().size() - before, c.calls) << c.max;
    // The target did not exist before the turn, so putting it back means removing it.
    EXPECT_FALSE(fresh.exists("src/a.txt"));
  }
}

TEST_F(Turns, SuppliedAnswerRunsOneTurnWithoutTheModel) {
  auto request = p.request("src/a.txt", "test -f src/absent.txt");
  // Blank on purpose: it is accepted while an answer is supplied, and refused once the answer is
  // reset at the end of the test.
  request.objective = "  ";
  request.supplied_answer = fenced("fourni");
  auto out = local_construct_file_turns(request);
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->turns_used, 1u);
  EXPECT_EQ(out->token_kind, "unknown");
  EXPECT_EQ(out->prompt_tokens, std::nullopt);
  EXPECT_TRUE(server.requests().empty());
  request.supplied_answer.reset();
  EXPECT_EQ(local_construct_file_turns(request).error(), "objectif vide");
}

TEST_F(Turns, UncountedAnswerFallsBackToThePlainCallAndOnlyMeasuredTurnsCount) {
  // Turn 1: the counted call lacks its counters, the plain call answers;
  // turn 2: counted.
  answer_in_turn(server, {generation(fenced("a"), false), generation(fenced("a"), false), generation(fenced("b"))});
  auto request = p.request("src/a.txt", "test -f src/absent.txt");
  request.max_turns = 2;
  auto out = local_construct_file_turns(request);
  ASSERT_TRUE(out) << out.error();
  // Two requests for the first turn and one for the second.
  EXPECT_EQ(server.requests().size(), 3u);
  EXPECT_EQ(out->token_kind, "measured");
  EXPECT_EQ(out->prompt_tokens, 12u);
  EXPECT_EQ(out->generated_tokens, 30u);
}

TEST_F(Turns, BothModelCallsFailingOrAnAnswerWithoutFenceEndTheFile) {
  // The single 500 reply serves both the counted and the plain call, so the error carries both
  // messages.
  answer_in_turn(server, {{{"status", 500}, {"json", {{"error", "panne"}}}}});
  auto failed = local_construct_file_turns(p.request("src/a.txt", "test -s src/a.txt"));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("Ollama : ")) << failed.error();
  EXPECT_NE(failed.error().find(" (aussi : "), std::string::npos) << failed.error();
  // An answer without a fence is an error of the staged turn, not a failed gate, so no repair turn
  // follows.
  answer_in_turn(server, {generation("juste du texte")});
  EXPECT_EQ(local_construct_file_turns(p.request("src/a.txt", "test -s src/a.txt")).error(),
            "aucun bloc de code fencé (```) trouvé dans la réponse");
  EXPECT_FALSE(p.exists("src/a.txt"));
}

// The dry outcome passed its gate without being promoted and counts as succeeded; the repaired one
// has neither a passing gate nor a promotion and counts as failed.
TEST(LocalConstructObservation, OneLedgerLinePerOutcomeWithTheConstructionValues) {
  testing::TempDir home;
  LocalConstructOutcome dry;
  dry.turns_used = 1;
  dry.gate_runs = 1;
  dry.gate.passed = true;
  dry.dry_run = true;
  LocalConstructOutcome repaired;
  repaired.turns_used = 3;
  // Differs from turns_used so that a mix-up shows: retries must come from the turns (3 - 1 = 2),
  // not from the gate runs.
  repaired.gate_runs = 4;
  repaired.token_kind = "measured";
  repaired.prompt_tokens = 40;
  repaired.generated_tokens = 90;
  ASSERT_TRUE(local_construct_record_observation(home.path(), dry, "local-construct-ui", 100, 130));
  ASSERT_TRUE(local_construct_record_observation(home.path(), repaired, "local-construct-ui", 100, 130));
  auto stored = usage_read_tail(home.path(), 10);
  ASSERT_EQ(stored.size(), 2u);
  for (const auto& o : stored) {
    EXPECT_EQ(o.run_id, "local-130");
    EXPECT_EQ(o.project_id, "local-construct-ui");
    EXPECT_EQ(o.surface, "local_construct");
    EXPECT_EQ(o.intent, "consult_then_build");
    EXPECT_EQ(o.task_class, "simple");
    EXPECT_EQ(o.agents, std::vector<std::string>{"qwen"});
    EXPECT_EQ(o.human_interventions, 1u);
    EXPECT_EQ(o.quota_before, "unlimited");
    EXPECT_EQ(o.monthly_cost_status, "not_applicable");
    // 130 - 100, worked out from the two times given.
    EXPECT_EQ(o.elapsed_secs, 30u);
  }
  // Told apart by their turns, so the checks do not depend on the order in which the ledger
  // returns its lines.
  const auto& d = stored[0].turns_total == 1 ? stored[0] : stored[1];
  const auto& r = stored[0].turns_total == 1 ? stored[1] : stored[0];
  EXPECT_EQ(d.terminal_status, "succeeded");
  EXPECT_TRUE(d.gate_success);
  EXPECT_EQ(d.retries, 0u);
  EXPECT_EQ(d.token_kind, "unknown");
  EXPECT_EQ(d.measured_prompt_tokens, std::nullopt);
  EXPECT_EQ(r.terminal_status, "failed");
  EXPECT_EQ(r.retries, 2u);
  EXPECT_EQ(r.gate_runs, 4u);
  EXPECT_EQ(r.measured_prompt_tokens, 40u);
  EXPECT_EQ(r.measured_generated_tokens, 90u);
}

}  // namespace
}  // namespace corvane
