/*
 * Checks the workshop's building blocks in two layers. The first tests are pure: they feed names,
 * sizes, installed models and drafts to the functions and compare sizes, teams, notes, labels and
 * prompts with exact values. The CoopAsk tests then send real calls to a scripted Ollama double,
 * reached through OLLAMA_HOST, and follow each road of coop_ask_model through answers, failures
 * and cancellation. Scripts stay in force until the next one, so the order of steps inside a test
 * matters.
 */
#include "cooperate/cooperate.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <thread>

#include "credential_samples.hpp"
#include "ollama_double.hpp"
#include "testing.hpp"

namespace corvane {
namespace {

using corvane::testing::OllamaDouble;
using corvane::testing::ScopedEnv;
using corvane::testing::TempDir;

// Takes the size text before the byte count, the reverse of the order in which OllamaModel is
// filled, because most cases give only the text.
OllamaModel model(std::string name, std::optional<std::string> params = std::nullopt,
                  std::optional<std::uint64_t> bytes = std::nullopt) {
  return {std::move(name), bytes, std::move(params)};
}

TEST(CoopNames, SizesFromParameterTextTagAndFamily) {
  struct Case {
    std::string name;
    std::optional<double> size;
  };
  // A tag like 2x3b is expected to multiply out to 6, but the two mixtral tags are not: 46.7 and
  // 140.6 stand where the products would be 56 and 176. A tag without a size, or no tag, gives
  // nothing rather than zero.
  for (const auto& c : std::vector<Case>{{"qwen2.5:14b", 14},
                                         {"llama3.1:8b-instruct-q4_K_M", 8},
                                         {"mixtral:8x7b", 46.7},
                                         {"mixtral:8x22b", 140.6},
                                         {"foo:2x3b", 6},
                                         {"gemma3n:e4b", 4},
                                         {"qwen2.5:0.5b", 0.5},
                                         {"hf.co/Org/Qwen2.5:7B", 7},
                                         {"phi4:latest", std::nullopt},
                                         {"phi4", std::nullopt}}) {
    EXPECT_EQ(coop_tag_size(c.name), c.size) << c.name;
  }
  // The family default answers for a bare name or ":latest", in any letter case. A tag that names
  // a size, as in phi4:14b, gets no default even though the family is known.
  EXPECT_EQ(coop_default_size("phi4:latest"), 14.7);
  EXPECT_EQ(coop_default_size("Mistral"), 7.2);
  EXPECT_EQ(coop_default_size("phi4:14b"), std::nullopt);
  EXPECT_EQ(coop_parse_size_text(" 7.6B "), 7.6);
  // Sizes are in billions, so 500M reads as 0.5.
  EXPECT_EQ(coop_parse_size_text("500M"), 0.5);
  // A number without a unit is refused, and so are zero, negative, NaN and infinite sizes, some of
  // which a plain float parser would let through.
  for (std::string_view bad : {"", "b", "0b", "-1b", "7.6", "nanb", "infb"})
    EXPECT_EQ(coop_parse_size_text(bad), std::nullopt) << bad;
  // Neither parameter size, tag nor known family: the byte size decides.
  EXPECT_EQ(coop_installed_size(model("mystery", std::nullopt, 4'550'000'000ull)), 7.0);
}

TEST(CoopTeamSelection, DirectMatchesAndSubstitutesWithNotes) {
  const std::vector<CoopMember> planned = {{"qwen", "qwen2.5:latest"}, {"phi", "phi4:14b"}};
  // ":latest" is ignored on both sides; the installed name is kept.
  auto team = coop_select_team({{"qwen", "qwen2.5:latest"}, {"x", "qwen2.5"}},
                               {model("qwen2.5"), model("qwen2.5:latest")});
  ASSERT_TRUE(team) << team.error();
  // Both installed names match both members once ":latest" is ignored. The first installed one is
  // taken, even for qwen, whose planned text equals the second.
  EXPECT_EQ(team->members, (std::vector<CoopMember>{{"qwen", "qwen2.5"}, {"x", "qwen2.5"}}));
  EXPECT_TRUE(team->notes.empty());

  team = coop_select_team(planned, {model("qwen2.5:latest", "7.6B"), model("qwen2.5:14b", "14.8B"),
                                    model("phi4-mini:latest")});
  ASSERT_TRUE(team) << team.error();
  // Only the second member needs a substitute: qwen2.5:latest is installed, so the single note
  // belongs to phi.
  EXPECT_EQ(team->members[1], (CoopMember{"phi", "qwen2.5:14b"}));
  ASSERT_EQ(team->notes.size(), 1u);
  EXPECT_EQ(team->notes[0],
            "phi : modèle prévu phi4:14b absent, remplacé par qwen2.5:14b (installé, ~15B). "
            "Pour le modèle prévu : ollama pull phi4:14b");
  // These two scores explain the choice above: lower wins, and 0.083 for a 14.8B model of another
  // family beats 1.304 for phi4-mini, far from the planned 14.
  EXPECT_NEAR(coop_candidate_score(model("qwen2.5:14b", "14.8B"), 14, {}, {}, "phi4:14b"), 0.083, 1e-3);
  EXPECT_NEAR(coop_candidate_score(model("phi4-mini:latest"), 14, {}, {}, "phi4:14b"), 1.304, 1e-3);

  // The same family at its default size wins.
  team = coop_select_team(planned, {model("qwen2.5:latest"), model("qwen2.5:14b", "14.8B"),
                                    model("phi4-mini:latest"), model("phi4:latest")});
  ASSERT_TRUE(team);
  EXPECT_EQ(team->members[1].model, "phi4:latest");
  // Scores may go below zero; -0.127 is what puts phi4:latest ahead of the 0.083 of qwen2.5:14b.
  EXPECT_NEAR(coop_candidate_score(model("phi4:latest"), 14, {}, {}, "phi4:14b"), -0.127, 1e-3);

  // Two missing members and one usable model: both get it, each with a note.
  team = coop_select_team(planned, {model("gemma3:1b", std::nullopt, 0), model("nomic-embed-text")});
  ASSERT_TRUE(team);
  // A byte size of 0 does not spoil the size, which comes from the 1b tag. The embedding model is
  // passed over, though taking it would have avoided using gemma3:1b twice.
  EXPECT_EQ(team->members, (std::vector<CoopMember>{{"qwen", "gemma3:1b"}, {"phi", "gemma3:1b"}}));
  ASSERT_EQ(team->notes.size(), 2u);
  EXPECT_EQ(team->notes[0],
            "qwen : modèle prévu qwen2.5:latest absent, remplacé par gemma3:1b (installé, ~1.0B). "
            "Pour le modèle prévu : ollama pull qwen2.5:latest");
  team = coop_select_team(planned, {model("mystery-model")});
  ASSERT_TRUE(team);
  // Nothing gives this model a size, so the note leaves the figure out instead of showing a
  // made-up one.
  EXPECT_NE(team->notes[0].find("(installé). Pour"), std::string::npos);
  team = coop_select_team(planned, {model("tiny:0.5b")});
  // The size's wording follows its scale: 14.8 is shown as ~15B, 1 as ~1.0B and 0.5 as ~500M.
  EXPECT_NE(team->notes[0].find("(installé, ~500M)"), std::string::npos);
}

TEST(CoopTeamSelection, NoUsableModelListsThePulls) {
  const auto none = coop_select_team({{"qwen", "qwen2.5:latest"}, {"phi", "phi4:14b"}, {"q2", "qwen2.5:latest"}},
                                     {model("nomic-embed-text"), model("bge-m3"), model("x/mxbai-rerank")});
  ASSERT_FALSE(none);
  // Embedding and reranking models do not count as usable. Each missing model is listed once in
  // planned order, so the second qwen2.5:latest adds no second pull.
  EXPECT_EQ(none.error(),
            "aucun modèle local utilisable n'est installé dans Ollama. Installe les modèles prévus : "
            "ollama pull qwen2.5:latest ; ollama pull phi4:14b");
  // Having no usable model fails even when nobody is planned, and the message then ends right
  // after its colon. With a usable model, the same empty plan succeeds with an empty team.
  const auto empty = coop_select_team({}, {});
  ASSERT_FALSE(empty);
  EXPECT_TRUE(empty.error().ends_with(": "));
  const auto empty_team = coop_select_team({}, {model("qwen2.5")});
  ASSERT_TRUE(empty_team);
  EXPECT_TRUE(empty_team->members.empty() && empty_team->notes.empty());
}

TEST(CoopTeamSelection, MemberForAgentAndLabel) {
  const std::vector<CoopMember> members = {{"qwen", "qwen2.5:latest"}, {"phi", "phi4:14b"}};
  EXPECT_EQ(coop_member_for_agent(members, "phi"), members[1]);
  EXPECT_EQ(coop_member_for_agent(members, "nobody"), members[0]);
  EXPECT_EQ(coop_member_for_agent(members, std::nullopt), members[0]);
  EXPECT_EQ(coop_member_for_agent({}, "phi"), CoopMember{});
  // Members are given as qwen, phi and come out sorted, so the label does not depend on the team's
  // order. Repeated members collapse into one entry.
  EXPECT_EQ(coop_team_label(members), "phi.phi4-14b+qwen.qwen2.5-latest");
  EXPECT_EQ(coop_team_label({members[0], members[0]}), "qwen.qwen2.5-latest");
}

TEST(CoopPrompts, ReactionAndSynthesisAreByteExact) {
  const std::vector<CoopContribution> drafts = {{"qwen", "qwen2.5:latest", "A"}, {"phi", "phi4:14b", "B"}};
  EXPECT_EQ(coop_reaction_prompt("T", drafts, "qwen"),
            "TÂCHE :\nT\n\nPROPOSITIONS DES AUTRES MODÈLES :\n— phi : B\n"
            "\nRéagis : ce qui manque, les erreurs, ta meilleure amélioration.");
  // When the only draft is the agent's own, the heading stays with nothing under it.
  EXPECT_EQ(coop_reaction_prompt("T", {drafts[0]}, "qwen"),
            "TÂCHE :\nT\n\nPROPOSITIONS DES AUTRES MODÈLES :\n"
            "\nRéagis : ce qui manque, les erreurs, ta meilleure amélioration.");
  EXPECT_EQ(coop_final_prompt("T", drafts, {{"phi", "phi4:14b", "C"}}),
            "TÂCHE :\nT\n\nPROPOSITION 1 (qwen) :\nA\n\nPROPOSITION 2 (phi) :\nB\n\n"
            "CONCERTATION (remarques des modèles entre eux) :\n— phi : C\n\n"
            "Produis maintenant la meilleure réponse finale, en intégrant propositions et concertation.");
  // Without critiques the whole CONCERTATION section goes, heading included.
  EXPECT_EQ(coop_final_prompt("T", {drafts[0]}, {}),
            "TÂCHE :\nT\n\nPROPOSITION 1 (qwen) :\nA\n\n"
            "Produis maintenant la meilleure réponse finale, en intégrant propositions et concertation.");
  // size() counts bytes, and an accented letter takes two in UTF-8, so these figures exceed the
  // visible characters. Any edit to a system prompt must update them.
  EXPECT_EQ(kCoopProposalSystem.size(), 172u);
  EXPECT_EQ(kCoopReactionSystem.size(), 300u);
  EXPECT_EQ(kCoopSynthesisSystem.size(), 345u);
}

// Member order matters: host_ reads the address from ollama_, and stop_ is built from dir_. stop_
// is only a path; no file exists there until a test writes one.
class CoopAsk : public ::testing::Test {
 protected:
  OllamaDouble ollama_;
  ScopedEnv host_{"OLLAMA_HOST", ollama_.host()};
  TempDir dir_;
  std::filesystem::path stop_ = dir_.path() / "c1.stop";
};

TEST_F(CoopAsk, RepliesFailuresAndHints) {
  ollama_.script({{"generate_response", "  \n réponse \n"}});
  auto got = coop_ask_model("qwen2.5:latest", "p", "s", stop_);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->text, "réponse");
  // The script sets only the text; 12 and 30 are the double's own counters, passed through
  // unchanged.
  EXPECT_EQ(got->prompt_tokens, 12u);
  EXPECT_EQ(got->generated_tokens, 30u);

  ollama_.script({{"generate_response", " \t\n"}});
  got = coop_ask_model("qwen2.5:latest", "p", "s", std::nullopt);
  ASSERT_TRUE(got);
  // A blank answer is a success with an empty text, not a failure.
  EXPECT_EQ(got->text, "");

  // A missing model with a stop file: a failure naming the model. The bounded
  // client reports no Ollama text, so only the plain road can carry a hint.
  got = coop_ask_model("phi4:14b", "p", "s", stop_);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "génération locale phi4:14b impossible : réponse Ollama illisible");
  // Without a stop file both attempts fail and the reply carries the error
  // with the installation hint.
  got = coop_ask_model("phi4:14b", "p", "s", std::nullopt);
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->text.starts_with("(erreur : phi4:14b : réponse illisible: ")) << got->text;
  EXPECT_TRUE(got->text.ends_with(" ; installe-le avec : ollama pull phi4:14b)")) << got->text;
  EXPECT_FALSE(got->prompt_tokens);

  // The counted road fails (no counters), the plain one answers: no counts.
  ollama_.script({{"routes", {{"POST /api/generate", {{"json", {{"response", " sans compteurs "}}}}}}}});
  got = coop_ask_model("qwen2.5:latest", "p", "s", std::nullopt);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->text, "sans compteurs");
  EXPECT_FALSE(got->prompt_tokens || got->generated_tokens);

  // An Ollama error that says "annul" in any case is a cancellation.
  for (std::string_view error : {"Génération ANNULÉE", "annulation demandée"}) {
    // No stop file is given, so the wording of the error is the only sign of cancellation. Any
    // other error here would come back as a reply.
    ollama_.script({{"routes", {{"POST /api/generate", {{"status", 500}, {"json", {{"error", error}}}}}}}});
    got = coop_ask_model("qwen2.5:latest", "p", "s", std::nullopt);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), "vudizuz annulé") << error;
  }
}

// Whichever road the reply takes, its lines with a credential are gone and
// the others stay as written, inner blank line included.
TEST_F(CoopAsk, RepliesKeepNoCredentialLine) {
  // The sample has a blank at each end, an empty line inside and one credential line. Dropping
  // that line and trimming the ends must leave the empty line and the bullet's indent in place.
  const std::string answer =
      fmt::format(" Proposition :\n\n  Clé {}\n  - dire bonjour \n", corvane::testing::credential_sample("sk-proj-"));
  const Json counted = {{"generate_response", answer}};
  // Without counters the counted road fails and the plain one answers.
  const Json plain = {{"routes", {{"POST /api/generate", {{"json", {{"response", answer}}}}}}}};
  using Stop = std::optional<std::filesystem::path>;
  // One pair for each road: bounded with a stop file, counted without one, and plain after the
  // counted call fails.
  for (const auto& [script, stop] :
       {std::pair{counted, Stop(stop_)}, std::pair{counted, Stop()}, std::pair{plain, Stop()}}) {
    ollama_.script(script);
    const auto got = coop_ask_model("qwen2.5:latest", "p", "s", stop);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->text, "Proposition :\n\n  - dire bonjour") << script;
  }
}

TEST_F(CoopAsk, StopFileEndsTheWorkshopBeforeAndDuringACall) {
  EXPECT_TRUE(coop_check_cancelled(std::nullopt));
  // A path to a file that does not exist yet counts as no cancellation, like having no path.
  EXPECT_TRUE(coop_check_cancelled(stop_));
  ollama_.script({{"routes", {{"POST /api/generate", {{"delay_ms", 5000}}}}}});
  // Waits until the double has received the request, for at most 2000 steps of 10 ms, so that the
  // file appears during the call and not before it.
  std::thread stopper([&] {
    // During the call: once the double holds the request it answers late.
    for (int i = 0; i < 2000 && ollama_.requests().empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    corvane::testing::write_text(stop_, "");  // any content stops
  });
  const auto got = coop_ask_model("qwen2.5:latest", "p", "s", stop_);
  // Joined before the assertions: a failed ASSERT returns from the test, and destroying a thread
  // that is still joinable ends the program.
  stopper.join();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "vudizuz annulé");
  // The file stays in place after the call, so a later check between steps also reports the
  // cancellation.
  EXPECT_EQ(coop_check_cancelled(stop_).error(), "vudizuz annulé");
}

}  // namespace
}  // namespace corvane
