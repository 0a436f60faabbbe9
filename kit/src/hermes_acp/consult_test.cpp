#include "hermes_acp/consult.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "hermes_double.hpp"
#include "platform/clock.hpp"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using testing::HermesDouble;
namespace fs = std::filesystem;

// Without a model the consultation keeps the one the session reports as current; with one it has
// to find it in the session's catalogue first.
HermesAcpSettings settings(std::optional<std::string> model = std::nullopt) {
  HermesAcpSettings s;
  s.bin = HermesDouble::bin();
  s.model = std::move(model);
  return s;
}

// The mission has blanks at both ends and a line feed inside, so the prompt check can tell
// trimming the ends from altering the middle. The default limit of 60 s is far longer than a
// scripted exchange needs, which leaves the script as the cause of any failure.
HermesResult<HermesAcpConsultation> consult(const HermesAcpSettings& s,
                                            const std::optional<fs::path>& stop = std::nullopt,
                                            std::string_view nonce = "run-1",
                                            std::chrono::nanoseconds limit = 60s) {
  return hermes_acp_consult(s, "  Relire le plan.\nDeuxième ligne.  ", nonce, limit, stop);
}

// The protocol agent's workspace, from the double's log.
fs::path agent_workspace(const HermesDouble& hermes) {
  // The double logs every start of the program, so the log is filtered by mode. After several
  // consultations this gives the workspace of the first one, and an empty path when no agent was
  // started.
  for (const auto& call : hermes.calls()) {
    if (call["mode"] == "agent") return call["cwd"].get<std::string>();
  }
  return {};
}

// The search resumes one character after each match, so overlapping matches count too: "aa" is
// found twice in "aaa".
std::size_t count(const std::string& text, std::string_view what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

Json chunk(std::string text) { return {{"chunk", std::move(text)}}; }

// The keys of `extra` land beside "updates" in the prompt object: {"silent": true} gives {"agent":
// {"prompt": {"updates": [...], "silent": true}}}. A key named "updates" in `extra` would replace
// the list.
Json prompt_script(Json updates, Json extra = Json::object()) {
  Json prompt = {{"updates", std::move(updates)}};
  for (auto& [key, value] : extra.items()) prompt[key] = value;
  return {{"agent", {{"prompt", prompt}}}};
}

TEST(HermesAcpConsult, BadNonceOrMissionStartsNothing) {
  HermesDouble hermes;
  // One nonce is a single character over the limit of 96, one is empty and one holds a dot, which
  // is not an accepted character.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {std::string(97, 'n'), "run_nonce Hermes ACP invalide"},
      {"", "run_nonce Hermes ACP invalide"},
      {"run.1", "run_nonce Hermes ACP invalide"},
  };
  for (const auto& [nonce, message] : cases) {
    auto got = consult(settings(), std::nullopt, nonce);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, message);
  }
  // The limit itself is accepted: 96 characters pass where 97 failed above.
  EXPECT_TRUE(hermes_acp_validate_run_nonce(std::string(96, 'n')));
  // A mission made only of white space is empty once trimmed, so it is refused like a missing one.
  auto blank = hermes_acp_consult(settings(), " \n\t ", "run-1", 60s, std::nullopt);
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().message, "mission ACP vide, trop volumineuse ou invalide");
  // Both checks come before any process: not even a version or configuration command may have been
  // logged.
  EXPECT_TRUE(hermes.calls().empty());
  EXPECT_TRUE(hermes.input().empty());
}

TEST(HermesAcpConsult, AnswersWithEvidenceAndLeavesNoWorkspace) {
  HermesDouble hermes;
  auto got = consult(settings());
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->answer, "Avis du double : vérifier les risques et les critères.");
  EXPECT_EQ(got->usage_kind, HermesAcpUsageKind::measured);
  // The double's default counters: 1200 input tokens lie below 8,000, hence "bounded" in the
  // summary. Comparing the optional with a number also fails when the counter is absent.
  EXPECT_EQ(got->prompt_tokens, 1200u);
  EXPECT_EQ(got->generated_tokens, 80u);
  EXPECT_EQ(got->usage_summary,
            "compteurs ACP Hermes ; contexte=bounded ; cache_read=unknown ; thought=unknown");
  const auto& evidence = got->evidence;
  EXPECT_EQ(evidence.schema, "corvane.hermes-acp.consultation-evidence.v1");
  EXPECT_EQ(evidence.agent_version, "0.20.0");
  EXPECT_EQ(evidence.protocol_version, 1u);
  EXPECT_EQ(evidence.selected_model, "qwen2.5-coder");
  EXPECT_EQ(evidence.stop_reason, "end_turn");
  EXPECT_EQ(evidence.session_id_sha256, sha256_hex("sess-double-1"));
  EXPECT_EQ(evidence.strict_flags, (std::array<bool, 7>{false, false, true, true, false, false, false}));
  // The counters are unsigned, so a zero sum shows in one check that none of them moved.
  EXPECT_EQ(evidence.tool_calls_observed + evidence.permission_requests_denied +
                evidence.client_method_requests_rejected,
            0u);

  const fs::path workspace = agent_workspace(hermes);
  // The name is checked before the absence, since an empty path from a missing log entry would not
  // exist either.
  EXPECT_TRUE(workspace.filename().string().find("-run-1-") != std::string::npos);
  EXPECT_FALSE(fs::exists(workspace));
  const std::string input = hermes.take_input_when_closed();
  // The full line with its line feed is searched for, so an extra or missing field in the request
  // makes the test fail.
  Json session_new = {{"id", 2}, {"jsonrpc", "2.0"}, {"method", "session/new"},
                      {"params", {{"cwd", workspace.string()}, {"mcpServers", Json::array()}}}};
  EXPECT_NE(input.find(json_compact(session_new) + "\n"), std::string::npos) << input;
  EXPECT_EQ(input.find("session/set_model"), std::string::npos);
  const std::string prompt =
      "[CORVANE_RUN:run-1]\nCONSULTATION STRICTE : réponds uniquement avec une analyse en français. "
      "N'appelle aucun outil, ne lis aucun fichier, ne lance aucune commande, n'accède pas au Web "
      "et ne prétends aucune modification ou validation.\n\nOBJECTIF :\nRelire le plan.\nDeuxième ligne.";
  // The prompt carries id 4 although no model was set in this run: id 3 belongs to
  // session/set_model and stays unused when that step is skipped. The ids are fixed per step, not
  // counted.
  Json prompt_request = {
      {"id", 4}, {"jsonrpc", "2.0"}, {"method", "session/prompt"},
      {"params", {{"prompt", Json::array({{{"text", prompt}, {"type", "text"}}})},
                  {"sessionId", "sess-double-1"}}}};
  EXPECT_NE(input.find(json_compact(prompt_request) + "\n"), std::string::npos) << input;
  EXPECT_EQ(input.find("session/cancel"), std::string::npos);
}

TEST(HermesAcpConsult, ModelRuleAndCatalogue) {
  HermesDouble hermes;
  // Four unusable entries come first: no id, an empty one, one of 201 characters and a number. The
  // 200 usable ids m0 to m199 follow, then "late" as the 201st. Finding m199, the 204th entry
  // overall, shows that unusable entries take no place in the limit of 200, and "late" falls just
  // beyond it.
  Json catalogue = Json::array({{{"name", "no id"}}, {{"modelId", ""}}, {{"modelId", std::string(201, 'm')}},
                                {{"modelId", 7}}});
  for (int i = 0; i < 200; ++i) catalogue.push_back({{"modelId", "m" + std::to_string(i)}});
  catalogue.push_back({{"modelId", "late"}});
  auto session_result = [&](Json session_id, Json models) {
    Json result = {{"sessionId", std::move(session_id)}};
    // A null `models` leaves the field out of the reply altogether.
    if (!models.is_null()) result["models"] = std::move(models);
    return Json{{"agent", {{"methods", {{"session/new", {{"result", result}}}}}}}};
  };
  const Json models = {{"currentModelId", "m0"}, {"availableModels", catalogue}};
  struct Case {
    Json script;
    std::optional<std::string> model;
    std::string failure;  // empty: success with that model
    std::string selected;
  };
  // Ids match with their case, so "M0" is not m0. A requested model must be in the catalogue even
  // when it is the current one: "cur" is refused on request but accepted when nothing is asked.
  // Session ids may have 200 characters, not 201, and must be non-empty strings.
  const std::vector<Case> cases = {
      {session_result("s", models), "m199", "", "m199"},
      {session_result("s", models), "late", "modèle ACP demandé absent du catalogue de cette session", ""},
      {session_result("s", models), "M0", "modèle ACP demandé absent du catalogue de cette session", ""},
      {session_result("s", {{"currentModelId", "cur"}}), "cur",
       "modèle ACP demandé absent du catalogue de cette session", ""},
      {session_result("s", {{"currentModelId", "cur"}}), std::nullopt, "", "cur"},
      {session_result(std::string(200, 's'), models), std::nullopt, "", "m0"},
      {session_result(std::string(201, 's'), models), std::nullopt, "session ACP absente", ""},
      {session_result(12, models), std::nullopt, "session ACP absente", ""},
      {session_result("", models), std::nullopt, "session ACP absente", ""},
      {session_result("s", nullptr), std::nullopt, "modèle ACP courant absent", ""},
  };
  for (const auto& c : cases) {
    Json script = c.script;
    // The second chunk belongs to another session and must not reach the answer, which stays
    // "avis".
    script["agent"]["prompt"] = {{"updates", Json::array({chunk("avis"), {{"chunk", "ailleurs"}, {"session", "other"}}})}};
    hermes.script(script);
    auto got = consult(settings(c.model));
    const std::string input = hermes.take_input_when_closed();
    if (c.failure.empty()) {
      ASSERT_TRUE(got) << got.error().message;
      EXPECT_EQ(got->evidence.selected_model, c.selected);
      EXPECT_EQ(got->answer, "avis");
      // session/set_model goes out exactly when the caller named a model.
      EXPECT_EQ(input.find("session/set_model") != std::string::npos, c.model.has_value());
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message, c.failure) << c.model.value_or("-");
      // A refused session or model ends the run before the mission is sent to the agent.
      EXPECT_EQ(input.find("session/prompt"), std::string::npos);
    }
  }
  // An empty agent script brings back the double's default replies, whose catalogue holds
  // llama3.1.
  hermes.script({{"agent", Json::object()}});
  ASSERT_TRUE(consult(settings("llama3.1")));
  EXPECT_NE(hermes.take_input_when_closed().find(
                R"({"id":3,"jsonrpc":"2.0","method":"session/set_model","params":{"modelId":"llama3.1","sessionId":"sess-double-1"}})"
                "\n"),
            std::string::npos);
}

TEST(HermesAcpConsult, AgentRequestIsRefusedAndInvalidates) {
  HermesDouble hermes;
  // The silent agent never ends its turn, so the failure has to come from the client's reaction to
  // the request, not from a final result.
  hermes.script(prompt_script(Json::array({chunk("début"), {{"request", "fs/read_text_file"}, {"id", 41}}}),
                              {{"silent", true}}));
  auto got = consult(settings());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message,
            "Hermes ACP a demandé une capacité client ; consultation stricte invalidée");
  EXPECT_EQ(got.error().state, HermesState::unknown);
  const std::string input = hermes.take_input_when_closed();
  // The refusal repeats the agent's own id, 41, and uses the JSON-RPC code for an unknown method.
  const auto refusal = input.find(
      R"({"error":{"code":-32601,"message":"Method not supported by Corvane strict consultation"},"id":41,"jsonrpc":"2.0"})"
      "\n");
  const auto cancel = input.find(
      R"({"jsonrpc":"2.0","method":"session/cancel","params":{"sessionId":"sess-double-1"}})" "\n");
  ASSERT_NE(refusal, std::string::npos) << input;
  // A cancel that was not found would be npos and still compare greater; the count on the next
  // line is what proves that it was sent.
  EXPECT_LT(refusal, cancel);
  EXPECT_EQ(count(input, "session/cancel"), 1u);

  // A permission request gets a regular result with the outcome "cancelled" instead of an error,
  // yet invalidates the consultation in the same way.
  hermes.script(prompt_script(Json::array({{{"request", "session/request_permission"}, {"id", 42}}}),
                              {{"silent", true}}));
  got = consult(settings());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message,
            "Hermes ACP a demandé une capacité client ; consultation stricte invalidée");
  EXPECT_NE(hermes.take_input_when_closed().find(
                R"({"id":42,"jsonrpc":"2.0","result":{"outcome":{"outcome":"cancelled"}}})"),
            std::string::npos);
}

TEST(HermesAcpConsult, ToolCallInvalidatesAfterOneCancel) {
  HermesDouble hermes;
  // Three signs of tool use arrive, two calls and one update, but a single cancel may go out. The
  // turn then ends normally with usable text, and the consultation must fail all the same.
  hermes.script(prompt_script(Json::array({{{"kind", "tool_call"}, {"repeat", 2}},
                                           {{"kind", "tool_call_update"}}, chunk("avis")})));
  auto got = consult(settings());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "Hermes ACP a tenté un outil ; consultation stricte invalidée");
  EXPECT_EQ(count(hermes.take_input_when_closed(), "session/cancel"), 1u);
}

TEST(HermesAcpConsult, UsageCountersAndClass) {
  HermesDouble hermes;
  struct Case {
    Json usage;
    std::string summary;
    HermesAcpUsageKind kind;
  };
  // The class turns at 8,000 input tokens: 7999 is "bounded", 8000 is "high". Input without output
  // is not enough for `measured`. A fraction or a negative number counts as not reported, whereas
  // a reported zero is shown as 0, not "unknown".
  const std::vector<Case> cases = {
      {{{"inputTokens", 8000}, {"outputTokens", 5}, {"cachedReadTokens", 3}, {"thoughtTokens", 0}},
       "compteurs ACP Hermes ; contexte=high ; cache_read=3 ; thought=0", HermesAcpUsageKind::measured},
      {{{"inputTokens", 7999}},
       "compteurs ACP Hermes ; contexte=bounded ; cache_read=unknown ; thought=unknown",
       HermesAcpUsageKind::unknown},
      {{{"inputTokens", 8000.5}, {"outputTokens", -1}},
       "compteurs ACP Hermes ; contexte=unknown ; cache_read=unknown ; thought=unknown",
       HermesAcpUsageKind::unknown},
      {nullptr, "compteurs ACP Hermes ; contexte=unknown ; cache_read=unknown ; thought=unknown",
       HermesAcpUsageKind::unknown},
  };
  for (const auto& c : cases) {
    hermes.script(prompt_script(Json::array({chunk("avis")}), {{"usage", c.usage}}));
    auto got = consult(settings());
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(got->usage_summary, c.summary) << c.usage.dump();
    EXPECT_EQ(got->usage_kind, c.kind) << c.usage.dump();
  }
}

TEST(HermesAcpConsult, AnswerSizeBoundAndStopReasons) {
  HermesDouble hermes;
  // Chunks of another session or not of text take no room.
  hermes.script(prompt_script(Json::array({{{"chunk_bytes", 262143}},
                                           {{"chunk", "zz"}, {"session", "other"}},
                                           {{"chunk", "zz"}, {"content_type", "image"}},
                                           chunk("y")})));
  auto full = consult(settings());
  ASSERT_TRUE(full) << full.error().message;
  EXPECT_EQ(full->answer.size(), 262144u);
  // Taken and dropped, so that the cancel looked for below comes from the second consultation.
  hermes.take_input_when_closed();

  // One byte over the limit fails the run and cancels the turn instead of cutting the answer.
  hermes.script(prompt_script(Json::array({{{"chunk_bytes", 262144}}, chunk("y")})));
  auto over = consult(settings());
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message, "réponse Hermes ACP trop volumineuse");
  EXPECT_NE(hermes.take_input_when_closed().find("session/cancel"), std::string::npos);

  // Only "cancelled" gives the cancelled state. A stop reason that is not a string reads as
  // "unknown", and a normal end with a blank answer is still a failure.
  const std::vector<std::tuple<Json, std::string, HermesState>> ends = {
      {prompt_script(Json::array({chunk("a")}), {{"stop_reason", "cancelled"}}),
       "Hermes ACP a terminé avec stop_reason=cancelled", HermesState::cancelled},
      {prompt_script(Json::array({chunk("a")}), {{"stop_reason", "max_tokens"}}),
       "Hermes ACP a terminé avec stop_reason=max_tokens", HermesState::unknown},
      {prompt_script(Json::array({chunk("a")}), {{"result", {{"stopReason", 3}}}}),
       "Hermes ACP a terminé avec stop_reason=unknown", HermesState::unknown},
      {prompt_script(Json::array({chunk(" \n ")})), "Hermes ACP a terminé sans réponse exploitable",
       HermesState::unknown},
  };
  for (const auto& [script, message, state] : ends) {
    hermes.script(script);
    auto got = consult(settings());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, message);
    EXPECT_EQ(got.error().state, state);
  }
}

TEST(HermesAcpConsult, StopFileCancelsASilentAgent) {
  HermesDouble hermes;
  hermes.script(prompt_script(Json::array({chunk("début")}), {{"silent", true}}));
  const fs::path stop = hermes.dir() / "stop";
  // Made once the prompt has reached the agent; the limit is far away, so
  // only the stop file can end the consultation as cancelled.
  std::thread maker([&] {
    // The wait is bounded so that the join below returns even if the prompt never reaches the
    // agent.
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (hermes.input().find("session/prompt") == std::string::npos &&
           std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(10ms);
    }
    // A directory serves as the stop file: it is the path's existence that counts, not its kind or
    // content.
    fs::create_directory(stop);
  });
  auto got = consult(settings(), stop, "run-1", 120s);
  // Joined before the first ASSERT, which returns from the test on failure; destroying a thread
  // that is still joinable would terminate the whole program.
  maker.join();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "consultation Hermes ACP annulée");
  EXPECT_EQ(got.error().state, HermesState::cancelled);
  EXPECT_FALSE(fs::exists(agent_workspace(hermes)));
  EXPECT_NE(hermes.take_input_when_closed().find("session/cancel"), std::string::npos);
}

// The limit counts from the agent's start, so on a loaded machine it may run
// out during the set-up, which is the transport's own deadline. Only a
// deadline that falls once the prompt is with the silent agent shows the
// consultation's: the limit doubles until the prompt is reached in time.
TEST(HermesAcpConsult, DeadlineEndsASilentAgent) {
  HermesDouble hermes;
  hermes.script(prompt_script(Json::array(), {{"silent", true}}));
  bool prompted = false;
  // At most six rounds, with limits of 1, 2, 4, 8, 16 and 32 s; the first one whose prompt arrives
  // in time ends the loop.
  for (std::chrono::nanoseconds limit = 1s; !prompted && limit <= 32s; limit *= 2) {
    const auto started = std::chrono::steady_clock::now();
    auto got = consult(settings(), std::nullopt, "run-1", limit);
    // Holds in both cases, as neither deadline may fire early.
    EXPECT_GE(std::chrono::steady_clock::now() - started, limit);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().state, HermesState::timeout);
    const std::string input = hermes.take_input_when_closed();
    prompted = input.find("session/prompt") != std::string::npos;
    if (!prompted) {
      // The transport's message shows that the time ran out during the set-up, so this round
      // proves nothing about the prompt turn.
      EXPECT_EQ(got.error().message, "délai ACP dépassé");
      continue;
    }
    EXPECT_EQ(got.error().message, "consultation Hermes ACP arrêtée au délai Corvane");
    EXPECT_EQ(count(input, "session/cancel"), 1u);
  }
  EXPECT_TRUE(prompted) << "no prompt reached the agent within 32 s";
  // Covers every round, including those stopped during the set-up: each agent's workspace must be
  // gone.
  for (const auto& call : hermes.calls()) {
    if (call["mode"] == "agent") {
      EXPECT_FALSE(fs::exists(call["cwd"].get<std::string>()));
    }
  }
}

}  // namespace
}  // namespace corvane
