/*
 * Exercises the fallback from a direct Ollama request to curl, from whole requests down to the
 * functions that decide, merge and build arguments. The fixture leaves the default address without
 * a listener, so the direct attempt is refused, and puts a fake curl first on PATH that logs its
 * arguments and talks to the HTTP double. Tests pick the fake's behaviour through an environment
 * variable, then compare the result, its time or the logged calls. The last three tests call the
 * helper functions directly and start no process.
 */
#include "ollama/request.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <sstream>

#include "ollama/operations.hpp"
#include "ollama_double.hpp"
#include "testing.hpp"

namespace corvane {
namespace {

using corvane::testing::OllamaDouble;
using corvane::testing::ScopedEnv;
using corvane::testing::TempDir;
using namespace std::chrono_literals;

// A successful connection means something already listens on the loopback port.
bool default_port_in_use() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(11434);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool used = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return used;
}

// The default address with nothing listening on it, OLLAMA_HOST unset, and
// the stand-in curl first on PATH, pointed at the double.
class OllamaFallback : public ::testing::Test {
 protected:
  // A listener on the default port would answer the direct attempt, and the fallback under test
  // would not run. Skipping in SetUp also skips the test's body.
  void SetUp() override {
    if (default_port_in_use()) GTEST_SKIP() << "127.0.0.1:11434 est occupé sur cette machine";
  }

  // The log holds one argument per line and "--" after a call. The lines "a", "b", "--" first give
  // {a, b} and an empty list opened by the separator; the empty tail is then dropped, which leaves
  // one call. An empty log gives no call at all.
  std::vector<std::vector<std::string>> curl_calls() const {
    std::vector<std::vector<std::string>> calls(1);
    std::istringstream in(corvane::testing::read_text(dir_ / "curl.log"));
    for (std::string line; std::getline(in, line);) {
      if (line == "--") {
        calls.emplace_back();
        continue;
      }
      calls.back().push_back(line);
    }
    if (calls.back().empty()) calls.pop_back();
    return calls;
  }

  // server_ and dir_ come before the variables because port_ and log_ are built from them, and
  // members are initialised in the order they are declared.
  OllamaDouble server_;
  TempDir dir_;
  // No value means the variable is removed, not emptied: the fallback is refused as soon as it
  // exists.
  ScopedEnv host_{"OLLAMA_HOST", std::nullopt};
  // Put in front of the old PATH, not in its place, so other programs can still be found.
  ScopedEnv path_{"PATH", (corvane::testing::doubles_dir() / "ollama" / "bin").string() + ":" +
                              std::getenv("PATH")};
  ScopedEnv log_{"CORVANE_FAKE_CURL_LOG", (dir_ / "curl.log").string()};
  ScopedEnv port_{"CORVANE_FAKE_CURL_PORT", std::to_string(server_.port())};
};

TEST_F(OllamaFallback, RefusedConnectionGoesThroughCurlWithNearlyTheWholeBudget) {
  // The refusal is immediate, so nearly all of the 8 s is left for curl. A little under 8 s
  // truncates to the 7 in --max-time below, and connecting is capped at 5.
  auto got = ollama_http_request("127.0.0.1:11434", "GET", "/api/tags", "", 3s, 8s, std::nullopt);
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_NE(got->find("qwen2.5:latest"), std::string::npos);
  const auto calls = curl_calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0], (std::vector<std::string>{"--silent", "--show-error", "--fail-with-body",
                                                "--request", "GET", "--connect-timeout", "5",
                                                "--max-time", "7", "http://127.0.0.1:11434/api/tags"}));
}

TEST_F(OllamaFallback, PostBodyTravelsOnStandardInput) {
  // The prompt has non-ASCII characters, to show that the body reaches the server unchanged
  // through the pipe.
  auto got = ollama_http_request("127.0.0.1:11434", "POST", "/api/generate",
                                 ollama_generation_body("qwen2.5:latest", "dis « bonjour »", ""), 3s,
                                 8s, std::nullopt);
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_NE(got->find("\"response\""), std::string::npos);
  // One request, not two: the direct attempt went to the default port, where the double does not
  // listen.
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_TRUE(requests[0].ends_with(
      R"({"model":"qwen2.5:latest","prompt":"dis « bonjour »","system":"","stream":false})"));
  const auto calls = curl_calls();
  ASSERT_EQ(calls.size(), 1u);
  // Ends at "@-", the ninth argument, so the body is seen to be absent from the command line; the
  // time limits that follow are covered elsewhere.
  const std::vector<std::string> head(calls[0].begin(), calls[0].begin() + 9);
  EXPECT_EQ(head, (std::vector<std::string>{"--silent", "--show-error", "--fail-with-body",
                                            "--request", "POST", "--header",
                                            "Content-Type: application/json", "--data-binary", "@-"}));
}

TEST_F(OllamaFallback, BothSidesRefusingGiveTheMergedText) {
  // The double refuses the unknown model with a 404: curl --fail-with-body exits 22.
  ScopedEnv mode("CORVANE_FAKE_CURL_MODE", "fail");
  auto got = ollama_http_request("127.0.0.1:11434", "POST", "/api/show", R"({"model":"absent"})", 8s,
                                 16s, std::nullopt);
  ASSERT_FALSE(got);
  // The direct side failed with a refused connection, but the merged error has a kind of its own,
  // and its text quotes the curl side alone.
  EXPECT_EQ(got.error().kind, ErrorKind::NotFound);
  EXPECT_EQ(got.error().display(),
            "Ollama ou le modèle demandé est indisponible sur Windows et dans WSL (pont Ollama WSL "
            "refusé : curl: (7) Failed to connect to 127.0.0.1 port 11434 after 0 ms: Couldn't "
            "connect to server)");
}

TEST_F(OllamaFallback, ListModelsNamesTheHostWhenBothSidesFail) {
  ScopedEnv mode("CORVANE_FAKE_CURL_MODE", "fail");
  auto got = ollama_list_models(ollama_endpoint(""));
  ASSERT_FALSE(got);
  // The texts are nested: the listing wraps the merged error, which wraps curl's message. Only the
  // two ends are compared.
  EXPECT_TRUE(got.error().starts_with("Ollama injoignable sur 127.0.0.1:11434 (Ollama ou le modèle "
                                      "demandé est indisponible sur Windows et dans WSL (pont"))
      << got.error();
  EXPECT_TRUE(got.error().ends_with(") ; lance Ollama (`ollama serve`) puis réessaie")) << got.error();
}

TEST_F(OllamaFallback, CurlPastItsBudgetIsKilledAsWslTimeOut) {
  ScopedEnv mode("CORVANE_FAKE_CURL_MODE", "hang");
  const auto start = std::chrono::steady_clock::now();
  // The direct refusal takes almost no time, so curl gets close to 1.5 s and the supervising loop
  // has to end it.
  auto got = ollama_http_request("127.0.0.1:11434", "GET", "/api/tags", "", 1s, 1500ms, std::nullopt);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, ErrorKind::TimedOut);
  ASSERT_TRUE(got.error().unresponsive);
  EXPECT_EQ(got.error().unresponsive->who, UnresponsivePeer::Wsl);
  // The text shows what was left of the 1.5 s, not the total, so its decimal depends on how long
  // the direct attempt took and is not compared.
  EXPECT_TRUE(got.error().display().starts_with("WSL ne répond pas (délai de 1.")) << got.error().display();
  // The hanging curl would never end by itself.
  EXPECT_LT(took, 20s);
}

TEST_F(OllamaFallback, ListModelsNamesWslWhenTheFallbackRunsOutOfTime) {
  ScopedEnv mode("CORVANE_FAKE_CURL_MODE", "hang");
  // Takes about 8 s, the listing's full total, since the hanging curl uses up all that remains.
  auto got = ollama_list_models(ollama_endpoint(""));
  ASSERT_FALSE(got);
  // Unlike the plain time-out text, this one names the total of 8 s and not curl's share of it.
  EXPECT_EQ(got.error(),
            "WSL ne répond pas : Ollama n'a pas répondu sur 127.0.0.1:11434 sous Windows et le repli par WSL "
            "n'a pas abouti en 8 s au total ; ouvre la distribution WSL une fois (`wsl`) ou lance Ollama sous "
            "Windows (`ollama serve`), puis réessaie");
}

TEST_F(OllamaFallback, CancelMarkerStopsCurlToo) {
  ScopedEnv mode("CORVANE_FAKE_CURL_MODE", "hang");
  TempDir marker_dir;
  const auto marker = marker_dir / "stop";
  // Writes the marker only after curl shows up in the log, so the cancellation falls in the second
  // attempt and not in the direct one. The wait gives up after 2000 turns of 10 ms, about 20 s,
  // and writes the marker anyway so the thread always ends.
  std::thread later([&] {
    // Once curl runs: the fallback is under way.
    for (int i = 0; i < 2000 && curl_calls().empty(); ++i) std::this_thread::sleep_for(10ms);
    corvane::testing::write_text(marker, "stop\n");
  });
  auto got = ollama_http_request("127.0.0.1:11434", "GET", "/api/tags", "", 3s, 20s, marker);
  // Joined before the first assertion: a failed ASSERT returns from the test, and destroying a
  // thread that is still joinable ends the whole program.
  later.join();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, ErrorKind::Interrupted);
  EXPECT_EQ(got.error().display(), "mission annulée");
}

TEST_F(OllamaFallback, NoSecondAttemptWhenOllamaHostIsSetOrForAnotherHost) {
  {
    // The value is the default address itself, so the variable's presence alone must prevent the
    // second attempt.
    ScopedEnv host("OLLAMA_HOST", "127.0.0.1:11434");
    auto got = ollama_http_request("127.0.0.1:11434", "GET", "/api/tags", "", 3s, 8s, std::nullopt);
    EXPECT_FALSE(got);
  }
  // A 404 with an "error" body would lead to a second attempt at the default address. OLLAMA_HOST
  // is unset again here, so the host is the one thing that prevents it.
  server_.script({{"routes", {{"*", {{"status", 404}, {"json", {{"error", "absent"}}}}}}}});
  auto other = ollama_http_request(server_.host(), "GET", "/api/tags", "", 3s, 8s, std::nullopt);
  // The exchange succeeds in spite of the status: the direct side returns the body and leaves the
  // refusal to its caller.
  ASSERT_TRUE(other);
  EXPECT_EQ(*other, R"({"error": "absent"})");
  EXPECT_TRUE(curl_calls().empty());
}

TEST_F(OllamaFallback, NoSecondAttemptBelowHalfASecondOfBudget) {
  // Even an instant refusal leaves at most 400 ms, below the 500 ms minimum, so the direct error
  // comes back with its own kind instead of the merged one.
  auto got = ollama_http_request("127.0.0.1:11434", "GET", "/api/tags", "", 3s, 400ms, std::nullopt);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, ErrorKind::ConnectionRefused);
  EXPECT_TRUE(curl_calls().empty());
}

TEST(OllamaSecondAttempt, OnlyForTheDefaultAddressAfterAFailureAnEmptyBodyOrARefusal) {
  using R = OllamaResult<std::string>;
  // Builds a failed outcome of the given kind. Its text does not matter to the decision.
  const auto failed = [](ErrorKind kind) { return R(std::unexpected(OllamaError::message(kind, "x"))); };
  struct Case {
    const char* name;
    std::string host;
    R direct;
    bool wanted;
  };
  // The first five rows vary the direct outcome's failure and content, the sixth is a usable
  // answer, and the last changes the host alone: "localhost" is not taken for the default address.
  const Case cases[] = {
      {"refused connection", "127.0.0.1:11434", failed(ErrorKind::ConnectionRefused), true},
      {"direct time-out", "127.0.0.1:11434",
       R(std::unexpected(OllamaError::timed_out({UnresponsivePeer::Ollama, 3s}))), true},
      {"cancelled", "127.0.0.1:11434", failed(ErrorKind::Interrupted), false},
      {"blank body", "127.0.0.1:11434", R(std::string(" \n\t ")), true},
      {"missing model", "127.0.0.1:11434", R(std::string(R"({"error":"model 'x' not found"})")), true},
      {"an answer", "127.0.0.1:11434", R(std::string(R"({"response":"oui"})")), false},
      {"another host", "localhost:11434", failed(ErrorKind::ConnectionRefused), false},
  };
  {
    // Needed because the decision reads the real environment, which might have the variable set
    // where the tests run.
    ScopedEnv unset("OLLAMA_HOST", std::nullopt);
    for (const auto& c : cases) EXPECT_EQ(ollama_wants_second_attempt(c.host, c.direct), c.wanted) << c.name;
  }
  // The same outcome as the first row, which wanted a second attempt; now the variable alone turns
  // it into a no.
  ScopedEnv set("OLLAMA_HOST", "127.0.0.1:11434");
  EXPECT_FALSE(ollama_wants_second_attempt("127.0.0.1:11434", failed(ErrorKind::ConnectionRefused)));
}

TEST(OllamaMergeAttempts, DirectTimeOutWinsOverALaterRefusal) {
  const auto direct_timeout =
      OllamaResult<std::string>(std::unexpected(OllamaError::timed_out({UnresponsivePeer::Ollama, 3s})));
  const auto refused = OllamaResult<std::string>(
      std::unexpected(OllamaError::message(ErrorKind::Other, "pont Ollama WSL refusé : x")));
  const auto wsl_timeout =
      OllamaResult<std::string>(std::unexpected(OllamaError::timed_out({UnresponsivePeer::Wsl, 4s})));
  const auto body = OllamaResult<std::string>(std::string("{}"));
  // A refusal by the model server is a successful outcome holding an "error" body, so it does not
  // count as a direct failure in the merge.
  const auto direct_error = OllamaResult<std::string>(std::string(R"({"error":"absent"})"));

  // One direct time-out against three second outcomes: an answer replaces it, a refusal leaves it
  // standing, and a WSL time-out takes its place.
  EXPECT_EQ(*ollama_merge_attempts(direct_timeout, body), "{}");
  EXPECT_EQ(ollama_merge_attempts(direct_timeout, refused).error().display(),
            "Ollama ne répond pas (délai de 3.0 s atteint)");
  EXPECT_EQ(ollama_merge_attempts(direct_timeout, wsl_timeout).error().display(),
            "WSL ne répond pas (délai de 4.0 s atteint)");
  // With no time-out on either side the merged text applies, and "absent" from the direct body
  // does not appear in it.
  const auto merged = ollama_merge_attempts(direct_error, refused);
  EXPECT_EQ(merged.error().kind, ErrorKind::NotFound);
  EXPECT_EQ(merged.error().display(),
            "Ollama ou le modèle demandé est indisponible sur Windows et dans WSL (pont Ollama WSL "
            "refusé : x)");
}

TEST(OllamaCurlArguments, BudgetSecondsAreClampedAndTruncated) {
  struct Case {
    std::chrono::nanoseconds budget;
    std::string connect, max;
  };
  // 700 ms truncates to 0 and is raised to 1 in both places. 7.9 s gives 7 with connecting capped
  // at 5, 3 s passes through unchanged, and 360 s shows that only the connection limit has a
  // ceiling.
  const Case cases[] = {{700ms, "1", "1"}, {7900ms, "5", "7"}, {3s, "3", "3"}, {360s, "5", "360"}};
  for (const auto& c : cases) {
    const auto args = ollama_curl_arguments("127.0.0.1:11434", "GET", "/api/tags", c.budget);
    // A GET has no header or body arguments, so the connection limit sits at index 6 and the
    // overall limit at 8. A POST would move both by four.
    ASSERT_EQ(args.size(), 10u);
    EXPECT_EQ(args[6], c.connect);
    EXPECT_EQ(args[8], c.max);
  }
}

}  // namespace
}  // namespace corvane
