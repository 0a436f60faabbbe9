/*
 * Exercises the brief, the answer filter and the binding check directly, then the whole path from
 * mission to consolidated synthesis against two doubles, one for the agent and one for the local
 * model. The direct tests start from a small consultation and alter one part of it at a time. The
 * end-to-end tests share a rig that owns the doubles and a temporary home, and they judge a run by
 * its result, the file left on disk, the number of agent starts and the prompts the model
 * received. Much of the attention goes to order: which check answers first, and what has been
 * stored when a later step fails.
 */
#include "hermes_operator/consolidate.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include <fmt/format.h>

#include "credential_samples.hpp"
#include "hermes_double.hpp"
#include "hermes_operator/advice.hpp"
#include "ollama_double.hpp"
#include "platform/clock.hpp"
#include "platform/text.hpp"
#include "runner/synthesis/prompts.hpp"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using testing::HermesDouble;
using testing::OllamaDouble;
using testing::ScopedEnv;
using testing::TempDir;
namespace fs = std::filesystem;

// Full digests, because the code under test refuses a malformed one such as "abc".
const std::string kRequestSha = sha256_hex("la requête");
const std::string kTaskSha = sha256_hex("la tâche");

// A consultation the filter accepts as long as the answer holds usable text. The generated token
// count stays unset and the remaining evidence keeps its defaults, so a test changes just the
// field it is about.
HermesAcpConsultation consultation(std::string answer) {
  HermesAcpConsultation c;
  c.answer = std::move(answer);
  c.prompt_tokens = 10;
  c.usage_kind = HermesAcpUsageKind::unknown;
  c.evidence.selected_model = "qwen2.5-coder";
  c.evidence.context_cost_class = "bounded";
  return c;
}

TEST(HermesAdvice, BriefCutsTaskAndSynthesis) {
  // One letter over the limit of 12000, so exactly one must go.
  const std::string task(12001, 't');
  // The ten leading line breaks must vanish before the cut and not count towards the 36000.
  const std::string synthesis = std::string(10, '\n') + "synthèse";
  const auto brief = hermes_operator_brief(task, synthesis, "a1", "b2");
  EXPECT_EQ(brief,
            "ROLE : consultant critique indépendant de la mission Corvane.\n"
            "La réponse sera consolidée par un modèle local ; elle ne constitue ni une exécution ni une preuve.\n"
            "Mission SHA-256 : a1\nSynthèse relue SHA-256 : b2\n\nMISSION :\n" +
                std::string(12000, 't') +
                "\n\nSYNTHÈSE COURANTE À CHALLENGER :\nsynthèse\n\n"
                "Réponds avec les oublis, risques, arbitrages et critères de validation les plus utiles.");
  // With the task and both digests empty, the fixed text alone is 341 characters; the 40000
  // letters of synthesis add 36000. Characters are counted, not bytes, since the accented letters
  // take two bytes each in UTF-8.
  EXPECT_EQ(text_char_count(hermes_operator_brief("", std::string(40000, 's'), "", "")), 341u + 36000u);
}

TEST(HermesAdvice, FilterKeepsOnlyANeutralBoundedAnswer) {
  // The answer has blanks on both sides and claims nothing, so it must come back merely trimmed
  // and not marked as neutralised.
  auto plain = hermes_operator_filter_advice("exec-1", kRequestSha, kTaskSha, sha256_hex("p"),
                                             consultation("  Risque : la reprise.  "));
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_EQ(plain->answer, "Risque : la reprise.");
  EXPECT_FALSE(plain->claims_neutralized);
  EXPECT_EQ(plain->usage_kind, "unknown");
  EXPECT_EQ(plain->prompt_tokens, 10u);
  EXPECT_FALSE(plain->generated_tokens);
  EXPECT_EQ(plain->selected_model_sha256, sha256_hex("qwen2.5-coder"));
  EXPECT_FALSE(hermes_operator_validate_contribution(*plain));

  auto claimed = hermes_operator_filter_advice("exec-1", kRequestSha, kTaskSha, sha256_hex("p"),
                                               consultation("J'ai testé. Les tests passent!"));
  ASSERT_TRUE(claimed) << claimed.error();
  EXPECT_TRUE(claimed->claims_neutralized);
  // The expected text comes from the neutraliser itself, so this holds the filter to using it and
  // trimming its result, whatever wording it puts in.
  EXPECT_EQ(claimed->answer, text_trim_ws(runner_neutralize_execution_claims("J'ai testé. Les tests passent!").text));

  // The other half of the usage mapping: measured must be recorded as such.
  auto measured = consultation("avis");
  measured.usage_kind = HermesAcpUsageKind::measured;
  measured.generated_tokens = 4;
  EXPECT_EQ(hermes_operator_filter_advice("e", kRequestSha, kTaskSha, kTaskSha, measured)->usage_kind, "measured");

  // Each entry pairs a consultation with the exact message that must refuse it.
  std::vector<std::pair<HermesAcpConsultation, std::string>> refused;
  refused.emplace_back(consultation(" \n \n"), "avis Hermes ACP vide après filtrage");
  auto tool = consultation("avis");
  tool.evidence.tool_calls_observed = 1;
  refused.emplace_back(tool, "Hermes ACP a franchi la frontiere de consultation stricte");
  // Both reasons to refuse apply here; the message shows that emptiness is tested first.
  auto empty_and_tool = consultation("  ");
  empty_and_tool.evidence.tool_calls_observed = 1;
  refused.emplace_back(empty_and_tool, "avis Hermes ACP vide après filtrage");
  // Each flag is set alone, so dropping one of the three from the filter's condition would make a
  // case fail.
  for (std::size_t flag : {1u, 4u, 5u}) {
    auto c = consultation("avis");
    c.evidence.strict_flags[flag] = true;
    refused.emplace_back(c, "Hermes ACP a franchi la frontiere de consultation stricte");
  }
  // This one gets past the filter's own conditions; its message comes from the validation of the
  // finished record.
  refused.emplace_back(consultation(std::string(65537, 'a')), "avis Hermes Operator vide, trop long ou invalide");
  for (const auto& [c, error] : refused) {
    auto got = hermes_operator_filter_advice("exec-1", kRequestSha, kTaskSha, kTaskSha, c);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), error);
  }
  // Flag 3 is not among those the filter reads, so clearing it must not cause a refusal.
  auto flag3 = consultation("avis");
  flag3.evidence.strict_flags[3] = false;
  EXPECT_TRUE(hermes_operator_filter_advice("exec-1", kRequestSha, kTaskSha, kTaskSha, flag3));
}

// What an answer of Hermes carries below: a plain webhook, one with JSON's
// escaped slashes, and a plain project key.
const std::string_view kHermesSecrets[] = {testing::credential_sample("hooks.slack.com/services/T04"),
                                           testing::credential_sample(R"(https:\/\/hooks)"),
                                           testing::credential_sample("sk-proj-")};

// The credentials of the table that the text holds.
std::string leaked(std::string_view text) {
  // An empty result means no sample was found; otherwise the samples listed tell a failed test
  // which ones got through.
  std::string out;
  for (const auto& s : testing::kCredentialSamples)
    if (text.find(s.secret()) != std::string_view::npos) out += std::string(s.text) + " ";
  return out;
}

// Credentials are dropped line by line before the claims are neutralised:
// that step cuts sentences at every dot, and a webhook's host holds two.
TEST(HermesAdvice, FilterKeepsNoCredentialLine) {
  // Three lines with one credential each. The doubled braces are fmt's escape for literal ones, so
  // the second line reads as a small JSON object.
  const std::string secrets = fmt::format("Notifier via https://{}\nEnvoyer {{\"url\": \"{}\"}}\nClé : {}",
                                          kHermesSecrets[0], kHermesSecrets[1], kHermesSecrets[2]);
  struct Case {
    std::string answer;
    std::string kept;  // the stored advice, or the refusal
    bool neutralized = false;
  };
  // The first answer loses its credential lines and nothing else. In the second, the expected text
  // is neutralised from an answer that never had those lines, which holds only if they go first.
  // The third consists of credential lines alone, so nothing is left and it is refused as empty.
  const Case cases[] = {
      {"  Risque : la reprise.\n" + secrets + "\n", "Risque : la reprise."},
      {"J'ai testé le webhook.\n" + secrets + "\nRisque : la reprise.",
       text_trim_ws(runner_neutralize_execution_claims("J'ai testé le webhook.\nRisque : la reprise.").text), true},
      {secrets + "\nAuthorization: Basic YWxhZGRpbjpvcGVu\n\n", "avis Hermes ACP vide après filtrage"},
  };
  for (const auto& c : cases) {
    auto got = hermes_operator_filter_advice("exec-1", kRequestSha, kTaskSha, kTaskSha, consultation(c.answer));
    if (!got) {
      // For a refused answer the kept text is the error message.
      EXPECT_EQ(got.error(), c.kept);
      continue;
    }
    EXPECT_EQ(got->answer, c.kept);
    EXPECT_EQ(got->claims_neutralized, c.neutralized);
    // The digest must cover the cleaned answer, not the one Hermes sent.
    EXPECT_EQ(got->answer_sha256, sha256_hex(got->answer));
    EXPECT_FALSE(hermes_operator_validate_contribution(*got));
    EXPECT_EQ(leaked(got->answer), "");
  }
}

TEST(HermesAdvice, BindingComparesTheFourValues) {
  const std::string primary = sha256_hex("p");
  // Bound to "exec-1", the two shared digests and the digest of "p"; each check below departs from
  // this in one value.
  auto c = *hermes_operator_filter_advice("exec-1", kRequestSha, kTaskSha, primary, consultation("avis"));
  EXPECT_FALSE(hermes_operator_check_binding(c, "exec-1", kRequestSha, kTaskSha, primary));
  const std::string other = "contribution Hermes liée à une autre mission Operator";
  // Id, task and primary synthesis are changed in turn; the request digest follows below, by
  // changing the record instead.
  EXPECT_EQ(hermes_operator_check_binding(c, "exec-2", kRequestSha, kTaskSha, primary), other);
  EXPECT_EQ(hermes_operator_check_binding(c, "exec-1", kRequestSha, sha256_hex("x"), primary), other);
  EXPECT_EQ(hermes_operator_check_binding(c, "exec-1", kRequestSha, kTaskSha, kTaskSha), other);
  // The same digest in upper case, with the record's hash recomputed so that it still validates.
  // The refusal can then come only from the exact comparison.
  c.request_sha256 = ascii_upper(c.request_sha256);
  c.contribution_sha256 = hermes_operator_contribution_sha256(c);
  EXPECT_FALSE(hermes_operator_validate_contribution(c));
  EXPECT_EQ(hermes_operator_check_binding(c, "exec-1", kRequestSha, kTaskSha, primary), other);
}

// The Hermes double as the agent, the Ollama double as the local model.
struct OperatorRig {
  // Members are built in this order and destroyed in reverse: the Ollama double must exist before
  // the environment variable takes its host, and the variable is restored before the double goes
  // away.
  HermesDouble hermes;
  OllamaDouble ollama;
  ScopedEnv host{"OLLAMA_HOST", ollama.host()};
  TempDir home;
  HermesOperatorConsultant consultant;
  // The outer blanks are deliberate: the digest must be that of the trimmed text.
  std::string synthesis = "  Synthèse principale : livrer la page.\n";

  // A default answer of the local model, which a test may replace with its own script.
  OperatorRig() { ollama.script({{"generate_response", "Cahier des charges consolidé."}}); }

  // The id carries blanks and the request digest is in upper case, so each successful run also
  // goes through the normalisation.
  HermesOperatorMission mission() const {
    return HermesOperatorMission{home.path(), " exec-7 ", ascii_upper(kRequestSha), kTaskSha,
                                 "Construire la page.", synthesis, std::nullopt};
  }
  Result<HermesOperatorOutcome> run(const HermesOperatorMission& m) {
    return hermes_operator_consolidate_with_advice(m, consultant, "qwen", 30s);
  }
  Result<HermesOperatorOutcome> run() { return run(mission()); }
  // Uses the id without its blanks, which is where the record must land.
  fs::path contribution() const { return hermes_operator_contribution_path(home.path(), "exec-7"); }
  // Counts just the calls in agent mode, as the double may record others; a reused contribution
  // must leave the count unchanged.
  std::size_t agent_starts() const {
    std::size_t n = 0;
    for (const auto& call : hermes.calls()) n += call["mode"] == "agent";
    return n;
  }
  // The prompts sent to the local model, in order of arrival. Requests to other routes are
  // skipped.
  std::vector<std::string> prompts() const {
    std::vector<std::string> out;
    for (const auto& raw : ollama.requests()) {
      if (!raw.starts_with("POST /api/generate")) continue;
      // The body begins after the empty line that ends the HTTP headers, four characters past the
      // position found.
      out.push_back(Json::parse(raw.substr(raw.find("\r\n\r\n") + 4))["prompt"].get<std::string>());
    }
    return out;
  }
};

TEST(HermesOperatorConsultation, StoresOnceThenReusesAndConsolidatesEachTime) {
  OperatorRig rig;
  auto first = rig.run();
  ASSERT_TRUE(first) << first.error();
  EXPECT_FALSE(first->reused);
  EXPECT_EQ(first->synthesis, "Cahier des charges consolidé.");
  EXPECT_EQ(first->contribution.answer, "Avis du double : vérifier les risques et les critères.");
  // The mission gave this digest in upper case.
  EXPECT_EQ(first->contribution.request_sha256, kRequestSha);
  EXPECT_EQ(first->contribution.primary_synthesis_sha256,
            sha256_hex("Synthèse principale : livrer la page."));
  // The copy on disk must equal the returned one, field for field, since the next run works from
  // it.
  EXPECT_EQ(hermes_operator_load_contribution(rig.home.path(), "exec-7"), first->contribution);
  const std::string nonce = hermes_operator_run_nonce("exec-7");
  EXPECT_EQ(nonce, "hop-" + sha256_hex("exec-7").substr(0, 20));
  // The searched text ends in a backslash and an n, two characters, which is how JSON writes a
  // line break.
  EXPECT_NE(rig.hermes.take_input_when_closed().find("[CORVANE_RUN:" + nonce + "]\\n"), std::string::npos);
  EXPECT_EQ(rig.agent_starts(), 1u);

  // Only blanks around the synthesis changed: the same mission.
  rig.synthesis = "Synthèse principale : livrer la page.";
  auto second = rig.run();
  ASSERT_TRUE(second) << second.error();
  EXPECT_TRUE(second->reused);
  EXPECT_EQ(second->contribution, first->contribution);
  // Still the single start of the first run.
  EXPECT_EQ(rig.agent_starts(), 1u);

  const auto prompts = rig.prompts();
  // Two runs, two prompts: reuse spares the consultation but not the consolidation.
  ASSERT_EQ(prompts.size(), 2u);
  const auto primary = prompts[0].find("\n— corvane_primary :\nSynthèse principale : livrer la page.\n\n");
  const auto advice = prompts[0].find("\n— hermes_agent_acp :\nAvis du double");
  ASSERT_NE(primary, std::string::npos) << prompts[0];
  ASSERT_NE(advice, std::string::npos) << prompts[0];
  // The primary synthesis must stand before the advice in the prompt.
  EXPECT_LT(primary, advice);
  EXPECT_TRUE(prompts[0].starts_with("TÂCHE (consultation uniquement) :\nConstruire la page.\n"));

  // A real change of wording gives another digest. The stored record is then refused, and no new
  // consultation replaces it.
  rig.synthesis = "Synthèse principale : livrer deux pages.";
  auto changed = rig.run();
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error(), "contribution Hermes liée à une autre mission Operator");
  EXPECT_EQ(rig.agent_starts(), 1u);
}

// What the agent and the local model answer is filtered before it is stored,
// consolidated or returned.
TEST(HermesOperatorConsultation, NoCredentialOfAnAnswerGoesFurther) {
  OperatorRig rig;
  // One useful line followed by three with a credential each; only the first may survive.
  std::string answer = "Risque : la reprise des sessions.";
  for (const auto secret : kHermesSecrets) answer += fmt::format("\nÀ retirer : {}", secret);
  rig.hermes.script({{"agent", {{"prompt", {{"updates", Json::array({{{"chunk", answer}}})}}}}}});
  // The local model's answer carries a credential too, so its output must be filtered as well as
  // the agent's.
  rig.ollama.script(
      {{"generate_response", fmt::format("Cahier consolidé.\nWebhook : https://{}", kHermesSecrets[0])}});
  auto got = rig.run();
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->contribution.answer, "Risque : la reprise des sessions.");
  EXPECT_EQ(got->synthesis, "Cahier consolidé.");
  // Reads the raw file, so a credential in any field of the record would show.
  EXPECT_EQ(leaked(testing::read_text(rig.contribution())), "");
  const auto prompts = rig.prompts();
  ASSERT_EQ(prompts.size(), 1u);
  EXPECT_NE(prompts[0].find("\n— hermes_agent_acp :\nRisque : la reprise des sessions.\n"), std::string::npos);
  EXPECT_EQ(leaked(prompts[0]), "");
}

// A contribution stored before answers were filtered is still valid and
// reused; its credentials stay in its file but go no further.
TEST(HermesOperatorConsultation, AStoredCredentialIsNotConsolidated) {
  OperatorRig rig;
  // Starts from a valid record bound to the rig's mission, then puts in an answer that the filter
  // would not have let through.
  auto c = *hermes_operator_filter_advice("exec-7", kRequestSha, kTaskSha,
                                          sha256_hex("Synthèse principale : livrer la page."), consultation("avis"));
  c.answer = fmt::format("Risque : la reprise.\nClé : {}", kHermesSecrets[2]);
  // Both hashes are recomputed, the answer's first, so that the altered record still validates and
  // can be stored.
  c.answer_sha256 = sha256_hex(c.answer);
  c.contribution_sha256 = hermes_operator_contribution_sha256(c);
  ASSERT_TRUE(hermes_operator_store_contribution(rig.home.path(), c));
  auto got = rig.run();
  ASSERT_TRUE(got) << got.error();
  EXPECT_TRUE(got->reused);
  // No agent ran, so the clean prompt below is the work of the consolidation, not of the answer
  // filter.
  EXPECT_EQ(rig.agent_starts(), 0u);
  const auto prompts = rig.prompts();
  ASSERT_EQ(prompts.size(), 1u);
  EXPECT_NE(prompts[0].find("\n— hermes_agent_acp :\nRisque : la reprise.\n"), std::string::npos) << prompts[0];
  EXPECT_EQ(leaked(prompts[0]), "");
}

TEST(HermesOperatorConsultation, UnusableStoredContributionIsLeftAsItIs) {
  OperatorRig rig;
  // A directory at the record's path exists but cannot be loaded as a record.
  fs::create_directories(rig.contribution());
  auto folder = rig.run();
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error(), "contribution Hermes Operator existante mais corrompue");
  EXPECT_TRUE(fs::is_directory(rig.contribution()));
  // The directory is empty, so a plain remove is enough to free the path for the broken file.
  fs::remove(rig.contribution());
  testing::write_text(rig.contribution(), "{pas du json");
  auto broken = rig.run();
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error(), "contribution Hermes Operator existante mais corrompue");
  EXPECT_EQ(testing::read_text(rig.contribution()), "{pas du json");
  // Neither run fell back to a new consultation or reached the local model.
  EXPECT_EQ(rig.agent_starts(), 0u);
  EXPECT_TRUE(rig.prompts().empty());
}

TEST(HermesOperatorConsultation, ChecksComeBeforeAnyFileOrProcess) {
  OperatorRig rig;
  fs::create_directories(rig.contribution());  // never looked at below
  struct Case {
    std::function<void(HermesOperatorMission&, HermesOperatorConsultant&)> change;
    std::string error;
  };
  // The first case breaks both the timeout and the id, and the timeout's message shows that the
  // consultant is checked first; 10 seconds lies below the 30 to 300 allowed. The others break one
  // mission value each. Had the path been examined earlier, the message would be the one about a
  // corrupt contribution.
  const std::vector<Case> cases = {
      {[](auto& m, auto& c) { c.timeout_seconds = 10; m.execution_id = "bad id"; },
       "timeout Hermes ACP attendu entre 30 et 300 secondes"},
      {[](auto& m, auto&) { m.execution_id = "bad id"; }, "identifiant execution invalide"},
      {[](auto& m, auto&) { m.request_sha256 = "abc"; }, "empreinte SHA-256 invalide"},
      {[](auto& m, auto&) { m.task_sha256 = ""; }, "empreinte SHA-256 invalide"},
      {[](auto& m, auto&) { m.primary_synthesis = " \n\t "; }, "synthese principale vide avant consultation Hermes"},
  };
  for (const auto& c : cases) {
    // Fresh copies each time, so one case's change does not carry over to the next.
    auto mission = rig.mission();
    auto consultant = rig.consultant;
    c.change(mission, consultant);
    auto got = hermes_operator_consolidate_with_advice(mission, consultant, "qwen", 30s);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), c.error);
  }
  // No call of whatever mode was recorded, not merely no agent start.
  EXPECT_TRUE(rig.hermes.calls().empty());
}

TEST(HermesOperatorConsultation, FailuresKeepWhatTheyShould) {
  OperatorRig rig;
  // A consultation stopped by the mission's stop file leaves no contribution.
  auto mission = rig.mission();
  mission.stop_file = rig.home.path() / "stop";
  // A directory serves as the stop file here; its presence is enough to cancel.
  fs::create_directory(*mission.stop_file);
  auto cancelled = rig.run(mission);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error(), "Hermes ACP cancelled: consultation Hermes ACP annulée");
  EXPECT_FALSE(fs::exists(rig.contribution()));

  // A failed consolidation keeps the stored contribution for the next run.
  rig.ollama.script({{"routes", {{"POST /api/generate", {{"status", 500}, {"json", {{"error", "boom"}}}}}}}});
  // The cancelled run stored nothing, so this one consults the agent, stores the contribution and
  // only then fails on the model's status 500.
  auto failed = rig.run();
  ASSERT_FALSE(failed);
  // Just the prefix is compared, as the rest is the detail of the failure.
  EXPECT_TRUE(failed.error().starts_with("consolidation locale indisponible : ")) << failed.error();
  EXPECT_TRUE(hermes_operator_load_contribution(rig.home.path(), "exec-7"));
  rig.ollama.script({{"generate_response", "Cahier final."}});
  auto next = rig.run();
  ASSERT_TRUE(next) << next.error();
  // The advice kept by the failed run is picked up again, and only the consolidation is repeated.
  EXPECT_TRUE(next->reused);
  EXPECT_EQ(next->synthesis, "Cahier final.");
}

}  // namespace
}  // namespace corvane
