/*
 * Drives the Ollama operations against an in-process HTTP double and pins the exact request
 * bodies, counters and French error texts they give. A test scripts the double's answers, calls an
 * operation, then reads the outcome and sometimes the requests the double recorded. The fixture
 * points OLLAMA_HOST at the double, which also rules out the curl fallback, so failures come from
 * the direct exchange alone. Two tests at the end use no server and check pure functions on model
 * names and temperatures.
 */
#include "ollama/operations.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "ollama_double.hpp"
#include "testing.hpp"

namespace corvane {
namespace {

using corvane::testing::OllamaDouble;
using corvane::testing::ScopedEnv;
using namespace std::chrono_literals;

// The double reached through OLLAMA_HOST, so no second attempt is made.
class OllamaOperations : public ::testing::Test {
 protected:
  // The host comes from OLLAMA_HOST at the time of the call, so an endpoint built after the
  // variable changes goes elsewhere. An empty model name is enough for listing, which needs just
  // the host.
  OllamaEndpoint endpoint(std::string model = "qwen2.5:latest") const { return ollama_endpoint(model); }
  // Recorded requests are raw HTTP text, so the body starts four characters after the start of the
  // first blank line. The index counts requests in the order the double received them, and one
  // that never arrived makes at() throw and fails the test.
  std::string body_of(std::size_t i) const {
    const auto raw = server_.requests().at(i);
    return raw.substr(raw.find("\r\n\r\n") + 4);
  }
  // Must stay declared before host_, whose initialiser calls server_.host(). Destruction runs the
  // other way, so the variable is restored before the double goes away.
  OllamaDouble server_;
  ScopedEnv host_{"OLLAMA_HOST", server_.host()};
};

TEST_F(OllamaOperations, GenerationBodiesAreCompactAndOrdered) {
  // The tab and the quotes in the prompt must come out as JSON escapes, since the comparison below
  // is made on the bytes sent and not on parsed JSON.
  auto plain = ollama_generate(endpoint(), "dis\t\"oui\"", "sois bref");
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_EQ(*plain, "réponse de qwen2.5:latest");
  EXPECT_EQ(body_of(0),
            R"({"model":"qwen2.5:latest","prompt":"dis\t\"oui\"","system":"sois bref","stream":false})");

  // 200 thousandths are written as the number 0.2, and an absent prediction limit leaves the key
  // out instead of sending null.
  auto det = ollama_generate_deterministic(endpoint(), "p", "s", 1704, 200, std::nullopt, 5s, std::nullopt);
  ASSERT_TRUE(det) << det.error();
  EXPECT_EQ(body_of(1), R"({"model":"qwen2.5:latest","prompt":"p","system":"s","stream":false,)"
                        R"("options":{"temperature":0.2,"seed":1704}})");
  // 2000 is the highest accepted temperature and is written as 2, without a decimal point. Here
  // num_predict is given, so it follows the seed.
  auto limited = ollama_generate_deterministic(endpoint(), "p", "s", 1, 2000, 64, 5s, std::nullopt);
  ASSERT_TRUE(limited) << limited.error();
  EXPECT_TRUE(body_of(2).ends_with(R"("options":{"temperature":2,"seed":1,"num_predict":64}})"));
}

TEST_F(OllamaOperations, CountedGenerationsReadBothCounters) {
  // Sets just the two counters; the double still supplies its usual response text, as the first
  // expectation shows.
  server_.script({{"prompt_eval_count", 12}, {"eval_count", 30}});
  auto counted = ollama_generate_counted(endpoint(), "p", "");
  ASSERT_TRUE(counted) << counted.error();
  EXPECT_EQ(counted->response, "réponse de qwen2.5:latest");
  EXPECT_EQ(counted->prompt_eval_count, 12u);
  EXPECT_EQ(counted->eval_count, 30u);

  // Replaces the whole answer of the route, so prompt_eval_count is really absent. A missing
  // counter is an error that names it, not a count of zero.
  server_.script({{"routes", {{"POST /api/generate", {{"json", {{"response", "x"}, {"eval_count", 3}}}}}}}});
  auto missing = ollama_generate_counted_bounded(endpoint(), "p", "", 5s, std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "compteur Ollama absent : prompt_eval_count");
}

TEST_F(OllamaOperations, UnreadableAnswersNameTheForm) {
  // Long enough to force a cut: the error shows 160 characters of the answer, the 12 of "pas du
  // json " and then 148 of the 200 x.
  const std::string long_text(200, 'x');
  server_.script({{"routes", {{"POST /api/generate", {{"body", "pas du json " + long_text}}}}}});
  auto plain = ollama_generate(endpoint(), "p", "");
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error(), "réponse illisible: pas du json " + std::string(148, 'x'));
  // The bounded and deterministic forms report an unreadable answer with a fixed text of their own
  // and quote nothing of it.
  EXPECT_EQ(ollama_generate_counted_bounded(endpoint(), "p", "", 5s, std::nullopt).error(),
            "réponse Ollama illisible");
  EXPECT_EQ(ollama_generate_deterministic(endpoint(), "p", "", 1, 0, std::nullopt, 5s, std::nullopt).error(),
            "réponse Ollama déterministe illisible");
  // A refusal has no "response": the first forms show its start.
  server_.script(Json::object());
  // The double's refusal is valid JSON but has no "response", so plain generation treats it as
  // unreadable and quotes it whole, being shorter than the cut.
  auto refused = ollama_generate(endpoint("absent"), "p", "");
  EXPECT_EQ(refused.error(), R"(réponse illisible: {"error": "model 'absent' not found"})");
}

TEST_F(OllamaOperations, BoundedGenerationTimesOutOrIsCancelled) {
  // The headers arrive and the body never does, so the limit has to cover reading the body as well
  // as connecting.
  server_.script({{"routes", {{"POST /api/generate", {{"stall_after_headers", true}}}}}});
  // The text names the caller's 2 s and not the doubled total, because no second attempt follows
  // here.
  auto stalled = ollama_generate_counted_bounded(endpoint(), "p", "", 2s, std::nullopt);
  ASSERT_FALSE(stalled);
  EXPECT_EQ(stalled.error(), "Ollama ne répond pas (délai de 2.0 s atteint)");

  corvane::testing::TempDir dir;
  // The marker exists before the call and its content is empty: its presence is what cancels. The
  // route still stalls, so without the marker this call would end as a time-out after 5 s.
  corvane::testing::write_text(dir / "stop", "");
  auto cancelled = ollama_generate_counted_bounded(endpoint(), "p", "", 5s, dir / "stop");
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error(), "mission annulée");
}

TEST_F(OllamaOperations, TemperatureAboveTwoThousandSendsNothing) {
  // One thousandth above the range. The refusal comes before any exchange, which the empty request
  // list confirms.
  auto got = ollama_generate_deterministic(endpoint(), "p", "", 1, 2001, std::nullopt, 5s, std::nullopt);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "température Ollama expérimentale hors bornes");
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(OllamaOperations, PreflightReturnsOllamasOwnRefusal) {
  EXPECT_TRUE(ollama_show_model(endpoint()));
  auto missing = ollama_show_model(endpoint("absent:latest"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "model 'absent:latest' not found");
  // A body of white space counts as empty and gets its own text, apart from the refusal above.
  server_.script({{"routes", {{"POST /api/show", {{"body", " \n "}}}}}});
  EXPECT_EQ(ollama_show_model(endpoint()).error(), "réponse Ollama vide pendant le préflight");
  EXPECT_EQ(body_of(0), R"({"model":"qwen2.5:latest"})");
}

TEST_F(OllamaOperations, ListModelsReadsEntriesAndRefusals) {
  // Five entries of which three survive. The fractional and the negative size give no size, and
  // the numeric parameter_size gives none either, yet their models are kept. The entry whose
  // "name" is 12 is dropped although it has a text "model", because "model" counts only when
  // "name" is absent.
  server_.script({{"models",
                   Json::array({{{"name", "qwen2.5:latest"}, {"size", 4683087332}, {"details", {{"parameter_size", "7.6B"}}}},
                                {{"model", "phi4:14b"}, {"size", 1.5}},
                                {{"name", 12}, {"model", "skipped"}},
                                {{"name", "nomic-embed-text"}, {"size", -1}, {"details", {{"parameter_size", 137}}}},
                                "not an object"})}});
  auto models = ollama_list_models(endpoint(""));
  ASSERT_TRUE(models) << models.error();
  ASSERT_EQ(models->size(), 3u);
  EXPECT_EQ((*models)[0].name, "qwen2.5:latest");
  EXPECT_EQ((*models)[0].size, 4683087332u);
  EXPECT_EQ((*models)[0].parameter_size, "7.6B");
  EXPECT_EQ((*models)[1].name, "phi4:14b");
  EXPECT_FALSE((*models)[1].size);
  EXPECT_EQ((*models)[2].name, "nomic-embed-text");
  EXPECT_FALSE((*models)[2].size);
  EXPECT_FALSE((*models)[2].parameter_size);

  struct Case {
    Json answer;
    std::string want;
  };
  const std::string long_text(200, 'y');
  // In order: JSON that is not an object, "models" that is not an array, an "error" text that wins
  // over a valid list, and text that is not JSON. The last is cut at 160 characters without
  // trimming: the space, the brace and 158 of the 200 y.
  const Case cases[] = {
      {{{"body", "[1,2]"}}, "réponse Ollama /api/tags sans liste de modèles"},
      {{{"json", {{"models", {{"name", "x"}}}}}}, "réponse Ollama /api/tags sans liste de modèles"},
      {{{"json", {{"error", "occupé"}, {"models", Json::array()}}}}, "Ollama /api/tags a refusé : occupé"},
      {{{"body", " {" + long_text}}, "réponse Ollama /api/tags illisible :  {" + std::string(158, 'y')},
  };
  for (const auto& c : cases) {
    server_.script({{"routes", {{"GET /api/tags", c.answer}}}});
    auto got = ollama_list_models(endpoint(""));
    ASSERT_FALSE(got) << c.want;
    EXPECT_EQ(got.error(), c.want);
  }
  // An "error" that is not text is no refusal, so the empty list beside it is a success with no
  // models.
  server_.script({{"routes", {{"GET /api/tags", {{"json", {{"error", 1}, {"models", Json::array()}}}}}}}});
  auto empty = ollama_list_models(endpoint(""));
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_TRUE(empty->empty());
}

TEST_F(OllamaOperations, ListModelsTimeOutAndUnreachableTexts) {
  server_.script({{"routes", {{"GET /api/tags", {{"stall_after_headers", true}}}}}});
  auto slow = ollama_list_models(endpoint(""));
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error(), "Ollama ne répond pas sur " + server_.host() +
                              " (pas de réponse en 3 s) ; vérifie qu'Ollama tourne (`ollama serve`) "
                              "et n'est pas bloqué, puis réessaie");
  // Overrides the fixture's variable until the test ends. The endpoint is built after it so that
  // it picks up the closed port.
  ScopedEnv closed("OLLAMA_HOST", "127.0.0.1:1");
  auto down = ollama_list_models(ollama_endpoint(""));
  ASSERT_FALSE(down);
  // The middle of the text is the system's own reason and can vary, so only its two ends are
  // compared.
  EXPECT_TRUE(down.error().starts_with("Ollama injoignable sur 127.0.0.1:1 (")) << down.error();
  EXPECT_TRUE(down.error().ends_with(") ; lance Ollama (`ollama serve`) puis réessaie"));
}

TEST_F(OllamaOperations, LocalModelProbe) {
  // The probe takes no endpoint; it finds the double through OLLAMA_HOST.
  auto ready = operator_local_model_probe("qwen", std::string("qwen2.5:latest"));
  EXPECT_EQ(ready.member_id, "qwen");
  EXPECT_EQ(ready.status, "ready");
  EXPECT_TRUE(ready.available);
  auto absent = operator_local_model_probe("phi", std::string("phi4:14b"));
  EXPECT_EQ(absent.status, "not_available");
  EXPECT_FALSE(absent.available);
  // A member without a model must be answered without asking Ollama, so the request count may not
  // move.
  const auto before = server_.requests().size();
  EXPECT_EQ(operator_local_model_probe("cuda", std::nullopt).status, "not_available");
  EXPECT_EQ(server_.requests().size(), before);
}

TEST(OllamaModels, UsableForChat) {
  // The pairs fix where a family name counts: "bge" at the start or after a slash rules a model
  // out, but inside "my-bge-model" it does not, while "rerank" counts in the middle of a name.
  // Case is ignored, as "nomic-EMBED-text" shows.
  const std::pair<const char*, bool> cases[] = {
      {"qwen2.5:latest", true},       {"nomic-EMBED-text", false}, {"bge-m3", false},
      {"all-minilm:l6", false},       {"jina/bge-large", false},   {"ns/paraphrase-multilingual", false},
      {"xrerank-v2", false},          {"my-bge-model", true},
  };
  for (const auto& [name, usable] : cases) {
    EXPECT_EQ(ollama_usable_chat_models(OllamaModel{name, std::nullopt, std::nullopt}), usable) << name;
  }
}

TEST(OllamaModels, TemperatureText) {
  // Trailing zeros of the fraction go and leading ones stay: 1250 gives 1.25 and 5 gives 0.005,
  // not 0.5.
  const std::pair<std::uint16_t, const char*> cases[] = {
      {0, "0"}, {1000, "1"}, {2000, "2"}, {700, "0.7"}, {1250, "1.25"}, {5, "0.005"}, {1500, "1.5"}, {200, "0.2"}};
  for (const auto& [milli, text] : cases) EXPECT_EQ(ollama_temperature_text(milli), text) << milli;
}

}  // namespace
}  // namespace corvane
