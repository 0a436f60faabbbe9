#include "provider/core/direct.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "official_cli/testing_doubles.hpp"
#include "ollama_double.hpp"
#include "platform/json.hpp"
#include "testing.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using corvane::testing::OllamaDouble;
using corvane::testing::ScopedEnv;
using corvane::testing::TempDir;
using namespace std::chrono_literals;

class OllamaDirect : public ::testing::Test {
 protected:
  // The nonce also appears in the prompt, and bounded defaults to true, so a test must ask for the
  // unbounded path explicitly.
  ProviderRequest request(std::string nonce, bool bounded = true) const {
    return ProviderRequest{5s, "Dis bonjour " + nonce, "", nonce, std::nullopt, false, bounded};
  }
  ProviderCollectRequest collect(std::string nonce) const {
    return ProviderCollectRequest{5s, 0s, 0s, std::move(nonce), std::nullopt, true};
  }
  OllamaDouble server_;
  // Must stay declared after server_: members are built in declaration order, and this one needs
  // the address of a running server. Destruction runs in reverse, so the variable's scope ends
  // before the server does.
  ScopedEnv host_{"OLLAMA_HOST", server_.host()};
  OllamaDirectProvider provider_{"qwen2.5:latest"};
};

TEST_F(OllamaDirect, Preflight) {
  auto build = provider_ollama_direct_preflight(provider_, true);
  ASSERT_TRUE(build);
  EXPECT_EQ(build->detail, "Ollama direct n'expose que la consultation");
  EXPECT_TRUE(build->consultation_ready);
  EXPECT_FALSE(build->write_ready);
  EXPECT_EQ(build->status, OfficialCliErrorKind::Failed);
  // No request reached the server, which proves that the build answer comes before any lookup.
  EXPECT_TRUE(server_.requests().empty());

  auto ready = provider_ollama_direct_preflight(provider_, false);
  ASSERT_TRUE(ready) << ready.error().message;
  EXPECT_EQ(ready->detail, "runtime et modèle Ollama prêts");
  EXPECT_EQ(ready->status, OfficialCliErrorKind::Ready);

  // The server is up but does not know this model. Its message comes through unchanged, with the
  // default kind Failed.
  auto missing = provider_ollama_direct_preflight({"phi4:14b"}, false);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "model 'phi4:14b' not found");
  EXPECT_EQ(missing.error().kind, OfficialCliErrorKind::Failed);
}

TEST_F(OllamaDirect, SubmitThenCollectOnce) {
  // The blanks around the text check the trimming, and 12 and 30 reappear below as separate
  // counters and as their sum, 42.
  server_.script({{"generate_response", "  bonjour  \n"}, {"prompt_eval_count", 12}, {"eval_count", 30}});
  auto pending = ollama_direct_pending(provider_);
  ASSERT_TRUE(provider_ollama_direct_submit(provider_, pending, request("n1")));
  // Collecting with the wrong nonce first shows that the refusal does not consume the answer, as
  // the next collection succeeds.
  auto other = provider_ollama_direct_collect(pending, collect("n2"));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message, "réponse Ollama liée à un autre run_nonce");
  auto got = provider_ollama_direct_collect(pending, collect("n1"));
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->text, "bonjour");
  EXPECT_EQ(got->prompt_tokens, 12u);
  EXPECT_EQ(got->output_tokens, 30u);
  EXPECT_FALSE(got->estimated_tokens);
  EXPECT_EQ(got->token_note, "compteurs fournis par Ollama");
  EXPECT_EQ(got->token_source, TokenSource::OllamaCounters);
  EXPECT_EQ(contribution_tokens_from_counts(*got), 42u);
  // The slot was emptied by the successful collection, so repeating it fails although the nonce is
  // right.
  EXPECT_EQ(provider_ollama_direct_collect(pending, collect("n1")).error().message, "aucune réponse Ollama à collecter");
}

TEST_F(OllamaDirect, RefusalsBeforeAnythingIsSent) {
  auto pending = ollama_direct_pending(provider_);
  // The dot is outside the nonce alphabet.
  auto bad = request("n.1");
  EXPECT_EQ(provider_ollama_direct_submit(provider_, pending, bad).error().message, "run_nonce provider invalide");
  auto build = request("n1");
  build.build = true;
  EXPECT_EQ(provider_ollama_direct_submit(provider_, pending, build).error().message,
            "construction Ollama directe non supportée");
  // The slot is empty here too, yet the error is about the nonce, which shows that the nonce is
  // checked before the presence of an answer.
  EXPECT_EQ(provider_ollama_direct_collect(pending, collect("a b")).error().message, "run_nonce provider invalide");
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(OllamaDirect, UnboundedFallsBackToThePlainFormWithAnEstimate) {
  // The counted form fails (no counters); the plain one answers.
  server_.script({{"routes", {{"POST /api/generate", {{"json", {{"response", " douze caractères "}}}}}}}});
  // The last argument, false, selects the unbounded path, the one that may retry with the plain
  // form.
  auto got = provider_ollama_direct_contribute("qwen2.5:latest", "p", "", "n1", 5s, std::nullopt, false);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->text, "douze caractères");
  EXPECT_EQ(got->estimated_tokens, 4u);  // 18 characters as received
  EXPECT_FALSE(got->prompt_tokens);
  EXPECT_EQ(got->token_note, "estimation historique caractères/4");
  EXPECT_EQ(got->token_source, TokenSource::CharsOverFour);
  EXPECT_EQ(contribution_tokens_from_counts(*got), 4u);
  // One request for the counted form and one for the plain retry.
  EXPECT_EQ(server_.requests().size(), 2u);
}

TEST_F(OllamaDirect, BoundedTimeOutAndCancellationKinds) {
  server_.script({{"routes", {{"POST /api/generate", {{"stall_after_headers", true}}}}}});
  // The server sends its headers and then stalls, so the one-second limit has to end the exchange.
  // The resulting message contains "délai", from which the submission derives TimedOut; the
  // classifier then follows that kind.
  auto late = provider_ollama_direct_contribute("qwen2.5:latest", "p", "", "n1", 1s, std::nullopt, true);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message, "Ollama ne répond pas (délai de 1.0 s atteint)");
  EXPECT_EQ(late.error().kind, OfficialCliErrorKind::TimedOut);
  EXPECT_EQ(classify_contribution_failure(late.error(), std::nullopt), AgentRunState::Timeout);

  // A marker present when a generation fails for another reason wins.
  TempDir dir;
  corvane::testing::write_text(dir / "stop", "");
  // A body that is not JSON gives an error text without any of the cancellation or timeout words.
  server_.script({{"routes", {{"POST /api/generate", {{"body", "pas du json"}}}}}});
  // The submission receives no marker, so its error kind is Failed. The marker is given to the
  // classifier below, which finds the file and answers Cancelled.
  auto cancelled = provider_ollama_direct_contribute("qwen2.5:latest", "p", "", "n2", 5s, std::nullopt, true);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().kind, OfficialCliErrorKind::Failed);
  EXPECT_EQ(classify_contribution_failure(cancelled.error(), dir / "stop"), AgentRunState::Cancelled);
}

TEST(ProviderFailureKinds, FromTexts) {
  using K = OfficialCliErrorKind;
  // "annulée" matches through its stem "annul", and "Timed Out" matches after lowering. The
  // capital "DÉLAI" does not, because that word is searched for in its exact form.
  const std::pair<const char*, K> cases[] = {
      {"mission annulée", K::Cancelled},
      {"Ollama ne répond pas (délai de 2.0 s atteint)", K::TimedOut},
      {"DÉLAI dépassé", K::Failed},
      {"curl timeout-7", K::TimedOut},
      {"Connection Timed Out", K::TimedOut},
      {"model not found", K::Failed},
  };
  for (const auto& [text, kind] : cases) {
    EXPECT_EQ(provider_error_kind_from_text(text, std::nullopt), kind) << text;
  }
  TempDir dir;
  corvane::testing::write_text(dir / "stop", "");
  // The marker acts through the existence of its file: the same text gives Cancelled with "stop"
  // on disk and Failed with a path that leads nowhere.
  EXPECT_EQ(provider_error_kind_from_text("model not found", dir / "stop"), K::Cancelled);
  EXPECT_EQ(provider_error_kind_from_text("model not found", dir / "absent"), K::Failed);

  // With the text "x" the kind alone decides. The rows with a telling text have a kind other than
  // TimedOut or Cancelled, so they show the message taking over: UsageLimit with "TIMED OUT"
  // becomes Timeout.
  const std::tuple<K, const char*, AgentRunState> states[] = {
      {K::TimedOut, "x", AgentRunState::Timeout},       {K::Cancelled, "x", AgentRunState::Cancelled},
      {K::Busy, "x", AgentRunState::Failed},            {K::Failed, "opération annulée", AgentRunState::Cancelled},
      {K::Failed, "délai atteint", AgentRunState::Timeout}, {K::UsageLimit, "TIMED OUT", AgentRunState::Timeout},
      {K::Authentication, "login", AgentRunState::Failed},
  };
  for (const auto& [kind, text, state] : states) {
    EXPECT_EQ(classify_contribution_failure(cli_error(text, kind), std::nullopt), state) << text;
  }
}

TEST(ProviderDeterministic, SeedAndTemperatureFromTheKey) {
  // 1 to 8 shift the seed, and one leading "+" is accepted. Zero, nine, a trailing letter, an
  // empty number and an oversized one go back to seed 1701, still at temperature 200; a key
  // without "-repair-" gets temperature 0.
  const std::tuple<const char*, std::uint32_t, std::uint16_t> cases[] = {
      {"run-synth", 1701, 0},           {"run-repair-3", 1704, 200},   {"run-repair-9", 1701, 200},
      {"run-repair-0", 1701, 200},      {"run-repair-+2", 1703, 200},  {"run-repair-+", 1701, 200},
      {"run-repair-", 1701, 200},       {"run-repair-2x", 1701, 200},  {"run-repair-00000000008", 1709, 200},
      {"run-repair-99999999999", 1701, 200}, {"a-repair-1-repair-5", 1701, 200},
  };
  for (const auto& [key, seed, temperature] : cases) {
    EXPECT_EQ(provider_deterministic_settings(key), std::make_pair(seed, temperature)) << key;
  }
}

TEST(ProviderDeterministic, RepairSendsItsOptionsAndSaturatesTokens) {
  OllamaDouble server;
  ScopedEnv host("OLLAMA_HOST", server.host());
  // Adding 1 to UINT64_MAX would wrap to 0, so this pair tells saturation from a plain sum.
  server.script({{"generate_response", " réparé "}, {"prompt_eval_count", UINT64_MAX}, {"eval_count", 1}});
  auto got = provider_ollama_repair("qwen2.5:latest", "p", "s", "k-repair-3", 5s, std::nullopt);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->text, "réparé");
  EXPECT_EQ(got->tokens, UINT64_MAX);
  // Checks the end of the body actually sent: 200 thousandths are written as 0.2, and the 3 of the
  // key makes seed 1704.
  EXPECT_TRUE(server.requests().at(0).ends_with(R"("options":{"temperature":0.2,"seed":1704}})"));

  // The key takes the non-repair settings, and the error carries the prefix added by
  // provider_ollama_repair.
  auto refused = provider_ollama_repair("absent", "p", "s", "k-synth", 5s, std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Ollama déterministe : réponse Ollama déterministe illisible");
}

// The one-shot client doubles stand in for the official clients.
class OfficialContribution : public ::testing::Test {
 protected:
  // The file is named after the program, so each client has its own script, and a new call
  // replaces the previous one. The temporary stream closes at the end of the statement, so the
  // script is complete before a client starts.
  void script(const std::string& program, const Json& value) {
    std::ofstream(calls_ / (program + ".json")) << json_compact(value);
  }
  // One JSON value per line, one line per call. If the log does not exist, the loop ends at once
  // and the list is empty.
  std::vector<Json> calls() const {
    std::vector<Json> out;
    std::ifstream in(calls_ / "calls.jsonl");
    for (std::string line; std::getline(in, line);) out.push_back(Json::parse(line));
    return out;
  }
  WorkAssignment lot() const {
    WorkAssignment a;
    a.agent = "codex";
    a.role = "livraison complète";
    a.scope = "tout";
    a.deliverable = "une page";
    a.solo = true;
    return a;
  }
  TempDir calls_;
  TempDir home_;
  TempDir project_;
  // Declared after the folders because it reads a path from calls_ while being built; state_
  // depends on home_ in the same way.
  ScopedEnv dir_{"ONESHOT_DOUBLE_DIR", calls_.path().string()};
  ScopedEnv state_{"CORVANE_HOME", home_.path().string()};
};

TEST_F(OfficialContribution, AnswersWithTheTeamPromptAndNoSpool) {
  // The echo script makes the client return its prompt, so the checks on the answer below are
  // really checks on the prompt that was built.
  script("codex", {{"echo", true}});
  auto got = provider_official_cli_contribute("codex", project_.path(), "codex, qwen", "Une page", true, 60s,
                                              std::nullopt, lot());
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_TRUE(got->starts_with("[CORVANE · CONTRIBUTION D'ÉQUIPE]\nÉquipe : codex, qwen\nTâche : Une page")) << *got;
  EXPECT_NE(got->find("Produis le livrable mono-fichier complet"), std::string::npos);
  // "Transport obligatoire" belongs to the spool paragraph, which a direct run must not contain.
  EXPECT_EQ(got->find("Transport obligatoire"), std::string::npos);
  const auto c = calls();
  ASSERT_EQ(c.size(), 1u);
  // The client logs its working directory, which proves that it ran in the project folder.
  EXPECT_EQ(fs::path(c[0]["cwd"].get<std::string>()), project_.path());
}

TEST_F(OfficialContribution, FailuresCarryTheirState) {
  script("codex", {{"usage_limit", true}});
  // UsageLimit has no agent state of its own, so it ends as Failed through the default branch of
  // contribution_state_from_kind.
  auto limited = provider_official_cli_contribute("codex", project_.path(), "t", "k", false, 60s, std::nullopt, lot());
  ASSERT_FALSE(limited);
  EXPECT_EQ(limited.error().state, AgentRunState::Failed);

  // The client hangs for 30 while the limit below is 2 seconds, so the run must be cut short and
  // reported as Timeout, not Failed.
  script("grok", {{"hang", 30}});
  auto late = provider_official_cli_contribute("grok", project_.path(), "t", "k", false, 2s, std::nullopt, lot());
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().state, AgentRunState::Timeout) << late.error().message;

  // No official client exists for "qwen", so opening the runner fails before any run, and its
  // message reaches the caller unchanged.
  auto unknown = provider_official_cli_contribute("qwen", project_.path(), "t", "k", false, 2s, std::nullopt, lot());
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message, "CLI officielle introuvable pour qwen");
  EXPECT_EQ(unknown.error().state, AgentRunState::Failed);
}

}  // namespace
}  // namespace corvane
