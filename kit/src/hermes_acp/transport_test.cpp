/*
 * Tests the transport against a scripted double of the agent, run as a real child process over
 * real pipes. A test scripts the double, starts it, drives it with the acp_ functions, then
 * compares the messages and failures it gets, or the input the double logged. The script has to be
 * set before the start. Since the double logs on its own time, tests that compare its input first
 * call sync_with, whose answer shows that the earlier lines were read.
 */
#include "hermes_acp/transport.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "hermes_acp/preflight.hpp"
#include "hermes_double.hpp"
#include "platform/files.hpp"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using testing::HermesDouble;
using Clock = std::chrono::steady_clock;

// An agent of the double in a workspace of its own, released (stopped and its
// folder removed) at the end of the test.
struct Started {
  // Declared before the agent on purpose: members are destroyed in reverse order, so the agent is
  // ended before its working folder is removed.
  AcpWorkspace workspace;
  AcpAgent agent;
};

Started start_double(const std::optional<std::string>& profile = std::nullopt) {
  auto workspace = acp_scoped_workspace("test");
  EXPECT_TRUE(workspace);
  auto agent = acp_agent_start(HermesDouble::bin(), profile, workspace->path());
  EXPECT_TRUE(agent) << agent.error().message;
  return Started{std::move(*workspace), std::move(*agent)};
}

// Skips the empty slices of acp_next_message, so a caller gets a message or a failure, the latter
// at the deadline at the latest.
HermesResult<std::optional<Json>> next(AcpAgent& agent, std::chrono::seconds within = 10s) {
  const auto deadline = Clock::now() + within;
  for (;;) {
    auto message = acp_next_message(agent, deadline);
    if (!message || *message) return message;
  }
}

// A request the double answers with an error: once it is answered, every line
// sent before it has been read and logged.
void sync_with(AcpAgent& agent, std::uint64_t id) {
  ASSERT_TRUE(acp_send(agent, {{"id", id}, {"jsonrpc", "2.0"}, {"method", "sync"}}));
  auto answer = acp_wait_response(agent, id, Clock::now() + 10s);
  // The error answer goes through acp_failure_from_text, where it matches no row, hence the
  // general message below. A failure such as a timeout would carry another text and fail the test.
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message,
            "Hermes ACP a échoué ; consultez le Doctor sans exposer ses secrets");
}

// The exact line the handshake must write, keys sorted and no blanks. It uses id 1, so the tests
// give their own requests other ids.
const std::string kInitializeLine =
    R"({"id":1,"jsonrpc":"2.0","method":"initialize","params":{"clientCapabilities":{"auth":{"terminal":false},"fs":{"readTextFile":false,"writeTextFile":false},"terminal":false},"clientInfo":{"name":"corvane","version":"0.8.0"},"protocolVersion":1}})"
    "\n";

// Before its real answer the double sends two requests, a notification, a response whose id is the
// string "1" and a response to an unknown id. The handshake must get past all five and write
// replies to the two requests alone.
TEST(AcpTransport, AgentRequestsAreRefusedByteForByte) {
  HermesDouble hermes;
  hermes.script({{"agent",
                  {{"methods",
                    {{"initialize",
                      {{"frames",
                        Json::array({
                            {{"jsonrpc", "2.0"}, {"id", 7}, {"method", "session/request_permission"},
                             {"params", Json::object()}},
                            {{"jsonrpc", "2.0"}, {"id", "x-8"}, {"method", "fs/read_text_file"}},
                            {{"jsonrpc", "2.0"}, {"method", "session/update"}},
                            {{"jsonrpc", "2.0"}, {"id", "1"}, {"result", "not this one"}},
                            "{\"jsonrpc\":\"2.0\",\"id\":9,\"result\":null}\r\n",
                        })},
                       {"result",
                        {{"protocolVersion", 1},
                         {"agentInfo", {{"name", "hermes-agent"}, {"version", "0.20.0"}}},
                         {"agentCapabilities", {{"loadSession", true}}}}}}}}}}}});
  auto started = start_double();
  auto handshake = hermes_acp_initialize(started.agent, Clock::now() + 10s);
  ASSERT_TRUE(handshake) << handshake.error().message;
  EXPECT_TRUE(handshake->load_session);
  // Without this the log could be compared before the double has read the two refusals.
  sync_with(started.agent, 2);
  // Compares the whole input, so an extra reply to the notification or to one of the foreign
  // responses would show up here.
  EXPECT_EQ(hermes.input(),
            kInitializeLine +
                R"({"id":7,"jsonrpc":"2.0","result":{"outcome":{"outcome":"cancelled"}}})"
                "\n"
                R"({"error":{"code":-32601,"message":"Method not supported by Corvane strict consultation"},"id":"x-8","jsonrpc":"2.0"})"
                "\n"
                R"({"id":2,"jsonrpc":"2.0","method":"sync"})"
                "\n");
}

TEST(AcpTransport, NextMessageHandsOverNotificationsInOrder) {
  HermesDouble hermes;
  // The second frame has blanks around its JSON and ends in CR LF; JSON allows such whitespace, so
  // the strict parser must accept it.
  const Json frames = Json::array({Json{{"jsonrpc", "2.0"}, {"method", "session/update"}},
                                   "  {\"id\":3,\"result\":null} \r\n"});
  hermes.script({{"agent", {{"start", frames}}}});
  auto started = start_double();
  auto first = next(started.agent);
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((**first)["method"], "session/update");
  auto second = next(started.agent);
  ASSERT_TRUE(second && *second);
  // A null result is still a result: the call succeeds and hands over null.
  EXPECT_TRUE(acp_response_result(std::move(**second))->is_null());
}

// Each case puts one unusable line on the output, most of them followed by a good message that
// must not arrive.
TEST(AcpTransport, BadLinesEndTheChannel) {
  struct Case {
    Json start;
    std::string first_failure;
  };
  // Two quotes, the newline and 1,048,573 letters make exactly 1,048,576 bytes, the longest line
  // with its newline that the reader takes.
  const std::string just_fits = "\"" + std::string(kAcpMessageMax - 3, 'x') + "\"\n";
  // The lines are, in order: empty, plain text, two JSON values on one line, a string with a byte
  // that is not UTF-8, and one that is too long.
  const std::vector<Case> cases = {
      {Json::array({"\n", {{"id", 1}, {"result", 1}}}), "trame ACP invalide"},
      {Json::array({"starting up...\n", {{"id", 1}, {"result", 1}}}), "trame ACP invalide"},
      {Json::array({"{\"id\":1} {\"id\":2}\n"}), "trame ACP invalide"},
      {Json::array({{{"raw_hex", "7b2261223a2262ff227d0a"}}}), "trame ACP invalide"},  // {"a":"b\xFF"}
      {Json::array({{{"pad_line", kAcpMessageMax}}, "\n", {{"id", 1}, {"result", 1}}}),
       "trame ACP trop volumineuse"},
  };
  for (const auto& c : cases) {
    HermesDouble hermes;
    hermes.script({{"agent", {{"start", c.start}}}});
    auto started = start_double();
    auto failure = next(started.agent);
    ASSERT_FALSE(failure) << c.start.dump().substr(0, 80);
    EXPECT_EQ(failure.error(), (HermesFailure{c.first_failure, HermesState::unknown}));
    // The second call must find the channel closed: the reader stopped at the bad line and did not
    // go on to the message behind it.
    auto after = next(started.agent);
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error().message, "canal ACP fermé avant la réponse");
  }
  HermesDouble hermes;
  hermes.script({{"agent", {{"start", Json::array({just_fits})}}}});
  auto started = start_double();
  auto fits = next(started.agent);
  ASSERT_TRUE(fits && *fits);
  // Two less than the JSON text without its newline, because the parsed string has lost its
  // quotes.
  EXPECT_EQ((**fits).get<std::string>().size(), kAcpMessageMax - 3);
}

TEST(AcpTransport, RequestsOverTheLimitAreRefusedBeforeWriting) {
  HermesDouble hermes;
  auto started = start_double();
  // {"jsonrpc":"2.0","pad":"xx..."} sized to the byte.
  const std::size_t overhead = std::string(R"({"jsonrpc":"2.0","pad":""})").size();
  // The fixed part takes 26 bytes, so 1,048,550 letters bring the text to exactly 1,048,576 bytes;
  // the next message has one letter more.
  const Json fits = {{"jsonrpc", "2.0"}, {"pad", std::string(kAcpMessageMax - overhead, 'x')}};
  const Json over = {{"jsonrpc", "2.0"}, {"pad", std::string(kAcpMessageMax + 1 - overhead, 'x')}};
  // Sent first, so that any byte it let through would be counted in the size checked at the end.
  auto refused = acp_send(started.agent, over);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "requête ACP trop volumineuse");
  ASSERT_TRUE(acp_send(started.agent, fits));
  sync_with(started.agent, 5);
  const std::string input = hermes.input();
  // The accepted text and its newline, then the sync request and its newline, and nothing from the
  // refused message.
  EXPECT_EQ(input.size(), kAcpMessageMax + 1 + std::string(R"({"id":5,"jsonrpc":"2.0","method":"sync"})").size() + 1);
}

// Three scripts in turn: an agent that stays but does not give the awaited answer, one that exits
// at once, and one that exits while a process it started lives on.
TEST(AcpTransport, DeadlinesAndEndsOfTheAgent) {
  HermesDouble hermes;
  hermes.script({{"agent", {{"start", Json::array({{{"id", 1}, {"result", 1}}})}}}});
  {
    auto started = start_double();
    std::this_thread::sleep_for(200ms);  // the message is queued by now
    // A deadline already past wins over the queued message, which stays in the channel for the
    // next call.
    auto late = acp_next_message(started.agent, Clock::now() - 1ms);
    EXPECT_EQ(late.error(), (HermesFailure{"délai ACP dépassé", HermesState::timeout}));
    // The queued message has id 1, so the wait for 99 drops it and then runs through several
    // slices up to its deadline.
    auto waited = acp_wait_response(started.agent, 99, Clock::now() + 600ms);
    EXPECT_EQ(waited.error(), (HermesFailure{"délai ACP dépassé", HermesState::timeout}));
  }
  hermes.script({{"agent", {{"exit_at_start", 0}}}});
  {
    auto started = start_double();
    // With nobody left to hold the pipe, the reader meets the end of the stream and closes the
    // channel, so this is the answer and not the end of the process.
    EXPECT_EQ(next(started.agent).error().message, "canal ACP fermé avant la réponse");
    // The end of its output may be seen before its input is released: wait
    // until the agent has fully exited.
    ASSERT_TRUE(testing::process_group_gone(started.agent.pid()));
    // SIGPIPE is ignored: writing to the gone agent is a plain failure.
    auto write = acp_send(started.agent, {{"jsonrpc", "2.0"}, {"method", "x"}});
    EXPECT_EQ(write.error().message, "écriture ACP interrompue");
    acp_agent_stop(started.agent);
    // Stopping has closed the input, so the send is refused before any write and the message
    // differs from the one above.
    EXPECT_EQ(acp_send(started.agent, {{"jsonrpc", "2.0"}}).error().message,
              "Hermes ACP est déjà fermé");
  }
  hermes.script({{"agent", {{"grandchild", 41}, {"exit_at_start", 0}}}});
  {
    auto started = start_double();
    // The surviving process holds the writing end, so the reader never meets an end of stream; the
    // exit of the agent has to be noticed through try_wait.
    EXPECT_EQ(next(started.agent).error().message, "Hermes ACP s'est arrêté avant sa réponse");
    acp_agent_stop(started.agent);
    // The process left behind must go as well, which shows that stopping ends the group and not
    // just the agent.
    EXPECT_TRUE(testing::process_group_gone(started.agent.pid()));
  }
}

// The double started as the protocol agent and awaited until it has ended,
// with no frame reader yet: the test plays a reader that is late.
struct EndedAgent {
  AcpAgent agent;
  std::shared_ptr<AcpOutputEnd> output;
  // Kept here until a test hands it to a reader. If it were dropped earlier, the channel would
  // report closed instead of empty.
  Sender<AcpFrame> frames;
};

EndedAgent ended_agent() {
  Command command(HermesDouble::bin());
  command.arg("--safe-mode").arg("--ignore-rules").arg("acp");
  auto child = Child::spawn(command, SpawnOptions{Stdio::Pipe, Stdio::Pipe, Stdio::Null});
  EXPECT_TRUE(child);
  // Can finish with nobody reading, because the few bytes these scripts write fit in the pipe;
  // they stay there for the late reader.
  EXPECT_TRUE(child->wait());
  auto output = std::make_shared<AcpOutputEnd>(child->take_stdout());
  auto [sender, receiver] = make_channel<AcpFrame>();
  const int in = child->take_stdin();
  // No standard error pipe is opened, so no drain is needed, and a null flag simply makes
  // stderr_seen() false.
  return EndedAgent{AcpAgent(std::move(*child), in, output, std::move(receiver), nullptr),
                    output, std::move(sender)};
}

TEST(AcpTransport, AnEndedAgentIsHeardToTheEndOfItsOutput) {
  struct Case {
    // What the double does, then what the owner must hear. "half a line" has no newline, yet at
    // the end of the stream it is parsed and reported as invalid, not lost.
    Json agent;
    std::vector<std::string> heard;  // in order, once the reader runs; the last is a failure
  };
  const Json answer = {{"id", 1}, {"result", 7}};
  const std::vector<Case> cases = {
      {{{"start", Json::array({answer})}, {"exit_at_start", 0}},
       {answer.dump(), "canal ACP fermé avant la réponse"}},
      {{{"start", Json::array({"half a line"})}, {"exit_at_start", 1}}, {"trame ACP invalide"}},
      {{{"exit_at_start", 0}}, {"canal ACP fermé avant la réponse"}},
  };
  HermesDouble hermes;
  for (const auto& c : cases) {
    hermes.script({{"agent", c.agent}});
    auto ended = ended_agent();
    // However long the reader is kept from the pipe, the end of the agent
    // does not stand for what it wrote.
    for (int slice = 0; slice < 2; ++slice) {
      // Each call waits one slice, sees that the child has ended and still reports nothing yet,
      // because the pipe holds bytes or an unmet end of stream. The third case has only the
      // latter.
      auto early = acp_next_message(ended.agent, Clock::now() + 10s);
      ASSERT_TRUE(early) << c.agent.dump() << ": " << early.error().message;
      EXPECT_FALSE(*early);
    }
    // Only now does anything read the pipe; the reader takes over the sender, so the channel
    // closes when it is done.
    std::thread(acp_frame_reader, ended.output, std::move(ended.frames)).detach();
    for (std::size_t i = 0; i < c.heard.size(); ++i) {
      auto got = next(ended.agent);
      if (i + 1 < c.heard.size()) {
        ASSERT_TRUE(got && *got) << c.agent.dump();
        EXPECT_EQ((**got).dump(), c.heard[i]);
      } else {
        ASSERT_FALSE(got) << c.agent.dump();
        EXPECT_EQ(got.error().message, c.heard[i]);
      }
    }
    acp_agent_stop(ended.agent);
  }
  // Only an output held open by what the agent left behind, with nothing in
  // it, leaves the end of the agent as the answer.
  hermes.script({{"agent", {{"grandchild", 41}, {"exit_at_start", 0}}}});
  auto ended = ended_agent();
  // Here the poll finds no bytes and no hang-up, and the sender is still alive, so the second look
  // at the channel times out too. The failure comes after one slice, long before the 10 s.
  EXPECT_EQ(acp_next_message(ended.agent, Clock::now() + 10s).error().message,
            "Hermes ACP s'est arrêté avant sa réponse");
  acp_agent_stop(ended.agent);
  EXPECT_TRUE(testing::process_group_gone(ended.agent.pid()));
}

// Covers the choice of the fixed message and the rule that the agent's own words do not reach the
// caller.
TEST(AcpTransport, ErrorResponsesAreClassifiedNeverQuoted) {
  struct Case {
    Json response;
    HermesFailure want;
  };
  // The texts vary in case, mix words of two rows, or match none; the last entries also cover a
  // null error beside a result and a response with neither.
  const std::vector<Case> cases = {
      {{{"id", 4}, {"error", {{"code", 1}, {"message", "Rate Limit hit: secret-token-123"}}}},
       {"le provider Hermes ACP signale une limite de quota", HermesState::quota_dialog}},
      {{{"id", 4}, {"error", {{"message", "needs approval and auth"}}}},
       {"Hermes ACP attend ou refuse une permission", HermesState::approval_dialog}},
      {{{"id", 4}, {"error", {{"message", "missing api key"}}}},
       {"Hermes ACP a échoué ; consultez le Doctor sans exposer ses secrets", HermesState::unknown}},
      {{{"id", 4}, {"error", nullptr}, {"result", 1}},
       {"Hermes ACP a échoué ; consultez le Doctor sans exposer ses secrets", HermesState::unknown}},
      {{{"id", 4}, {"error", {{"message", "login first"}}}},
       {"Hermes ACP nécessite une authentification ou un modèle configuré",
        HermesState::authentication}},
      {{{"id", 4}, {"error", {{"message", "TIMED OUT"}}}},
       {"Hermes ACP signale un délai dépassé", HermesState::timeout}},
      {{{"id", 4}}, {"réponse ACP sans résultat", HermesState::unknown}},
  };
  for (const auto& c : cases) {
    // The whole failure is compared, so a message that carried "secret-token-123" along would not
    // be equal.
    EXPECT_EQ(acp_response_result(c.response).error(), c.want) << c.response.dump();
  }
  EXPECT_EQ(*acp_response_result({{"id", 4}, {"result", {1, 2}}}), Json::array({1, 2}));
}

TEST(AcpTransport, StderrFloodIsDrainedWhileTheAgentAnswers) {
  HermesDouble hermes;
  // Ten million bytes are far more than a pipe holds by default, so the double could not finish
  // writing them unless the drain thread kept reading.
  hermes.script({{"agent", {{"stderr_flood", 10'000'000}}}});
  auto started = start_double();
  // Waits up to 500 times 20 ms, that is 10 s, for the file that marks the end of the flood.
  for (int i = 0; i < 500 && !std::filesystem::exists(hermes.dir() / "stderr_flood.done"); ++i) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(std::filesystem::exists(hermes.dir() / "stderr_flood.done"));
  EXPECT_TRUE(started.agent.stderr_seen());
  // The handshake comes after the flood, to show that the standard output still works and the
  // agent was not left blocked.
  EXPECT_TRUE(hermes_acp_initialize(started.agent, Clock::now() + 10s));
}

TEST(AcpTransport, WorkspaceNamesAndCancel) {
  auto base = user_private_temp_dir();
  ASSERT_TRUE(base);
  auto folder = acp_temp_workspace("nonce42");
  ASSERT_TRUE(folder);
  EXPECT_EQ(folder->parent_path(), *base);
  // The last part of the name changes with each call, so only the beginning can be compared.
  EXPECT_TRUE(folder->filename().string().starts_with(
      "corvane-hermes-acp-" + std::to_string(::getpid()) + "-nonce42-"));
  EXPECT_TRUE(std::filesystem::is_empty(*folder));
  // acp_temp_workspace returns a bare path that nobody owns, so the test removes the folder
  // itself.
  std::filesystem::remove(*folder);
  // A slash in either position and the parent folder must be refused before anything is created.
  for (std::string_view label : {"../escape", "a/b", ".."}) {
    EXPECT_EQ(acp_temp_workspace(label).error().message,
              "impossible de créer l'espace temporaire ACP");
  }

  HermesDouble hermes;
  auto started = start_double();
  acp_send_cancel(started.agent, "sess-1");
  // A cancel gets no response to wait for; the answer to this later request shows that the double
  // has read it.
  sync_with(started.agent, 3);
  // Only the beginning is compared, since the sync request follows in the log.
  EXPECT_TRUE(hermes.input().starts_with(
      R"({"jsonrpc":"2.0","method":"session/cancel","params":{"sessionId":"sess-1"}})"
      "\n"));
}

}  // namespace
}  // namespace corvane
