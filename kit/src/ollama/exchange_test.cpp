/*
 * Pins what callers may rely on from the Ollama endpoint lookup, the response parser and the
 * single HTTP exchange. The endpoint and parser tests work on values alone. Most exchange tests
 * start their own OllamaDouble, give it a script where the default answer will not do, call
 * ollama_direct_exchange on its address, then check the returned body, the error or the request
 * bytes the double recorded. With a double per test, neither scripts nor recorded requests carry
 * over.
 */
#include "ollama/exchange.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "ollama_double.hpp"
#include "testing.hpp"

namespace corvane {
namespace {

using corvane::testing::OllamaDouble;
using corvane::testing::ScopedEnv;
using namespace std::chrono_literals;

TEST(OllamaEndpoint, TakesOllamaHostUnchangedElseTheDefault) {
  {
    // Clears the variable for this block, so that a value set on the developer's machine cannot
    // hide the default.
    ScopedEnv env("OLLAMA_HOST", std::nullopt);
    const auto e = ollama_endpoint("qwen2.5:latest");
    EXPECT_EQ(e.host, "127.0.0.1:11434");
    EXPECT_EQ(e.model, "qwen2.5:latest");
  }
  {
    // The surrounding spaces and the scheme must both survive: the lookup neither trims nor
    // validates, and a bad value shows up only when a request is made.
    ScopedEnv env("OLLAMA_HOST", " http://localhost ");
    EXPECT_EQ(ollama_endpoint("").host, " http://localhost ");
  }
}

// Whole seconds keep their decimal too: 180 s is shown as 180.0, and 2500 ms as 2.5.
TEST(OllamaEndpoint, UnresponsiveTextHasOneDecimal) {
  EXPECT_EQ((Unresponsive{UnresponsivePeer::Ollama, 180s}).display(),
            "Ollama ne répond pas (délai de 180.0 s atteint)");
  EXPECT_EQ((Unresponsive{UnresponsivePeer::Wsl, 2500ms}).display(),
            "WSL ne répond pas (délai de 2.5 s atteint)");
}

TEST(OllamaHttpResponse, ParsesPlainAndChunkedBodies) {
  struct Case {
    std::string raw;
    std::string body;
  };
  // The announced length of 99 fits none of the bodies below, so these cases also show that the
  // parser returns what arrived instead of enforcing Content-Length.
  const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 99\r\n\r\n";
  const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  // Chunk sizes are hexadecimal, may be padded and may carry a plus sign: " A " takes ten bytes. A
  // size that cannot be read acts as 0 and ends the body, keeping the chunks before it. The
  // literal "a\xff" "b" is split because the compiler would otherwise read b as a further hex
  // digit.
  const Case cases[] = {
      {ok + "{\"a\":1}", "{\"a\":1}"},
      {"HTTP/1.1 404 Not Found\r\n\r\n{\"error\":\"absent\"}", "{\"error\":\"absent\"}"},
      {chunked + "5\r\nhello\r\n0\r\n\r\n", "hello"},
      {chunked + "3\r\nhel\r\n+2\r\nlo\r\n0\r\n\r\n", "hello"},
      {chunked + " A \r\n0123456789\r\n0\r\n\r\n", "0123456789"},
      {chunked + "2\r\nab\r\n5;ext=1\r\nhello\r\n0\r\n\r\n", "ab"},  // an extension ends the body
      {chunked + "5\r\nhel", "hel"},                                  // cut short: what arrived
      {chunked + "zz\r\nhello\r\n", ""},
      {chunked + "ffffffffffffffffff\r\nhello\r\n", ""},  // beyond 64 bits counts as 0
      {"HTTP/1.1 200 OK\r\nTRANSFER-ENCODING: Chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n", "ok"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding:chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n",
       "2\r\nok\r\n0\r\n\r\n"},
      {ok + "a\xff" "b", "a\xEF\xBF\xBD" "b"},
      {"\r\n\r\n", ""},
  };
  for (const auto& c : cases) {
    auto got = ollama_parse_http_response(c.raw);
    // Stops the test here on failure, since the next line dereferences the result.
    ASSERT_TRUE(got) << c.raw;
    EXPECT_EQ(*got, c.body) << c.raw;
  }
  // The third text has a line end before "ok" but no blank line, so its headers never finish.
  for (std::string bad : {"", "abc", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nok"}) {
    auto got = ollama_parse_http_response(bad);
    ASSERT_FALSE(got) << bad;
    EXPECT_EQ(got.error().kind, ErrorKind::InvalidData);
    EXPECT_EQ(got.error().display(), "réponse HTTP sans en-tête");
  }
}

// Compares whole requests, so a changed header order or an added header fails here. The length 26
// counts the bytes of the JSON body, and a GET still sends Content-Type and a length of 0.
TEST(OllamaDirectExchange, SendsTheExactRequestBytes) {
  OllamaDouble server;
  auto got = ollama_direct_exchange(server.host(), "POST", "/api/show", R"({"model":"qwen2.5:latest"})",
                                    5s, std::nullopt);
  ASSERT_TRUE(got) << got.error().display();
  auto get = ollama_direct_exchange(server.host(), "GET", "/api/tags", "", 5s, std::nullopt);
  ASSERT_TRUE(get) << get.error().display();
  const auto requests = server.requests();
  // Must hold before the two entries are indexed below.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0], "POST /api/show HTTP/1.1\r\nHost: " + server.host() +
                             "\r\nContent-Type: application/json\r\nContent-Length: 26\r\n"
                             "Connection: close\r\n\r\n{\"model\":\"qwen2.5:latest\"}");
  EXPECT_EQ(requests[1], "GET /api/tags HTTP/1.1\r\nHost: " + server.host() +
                             "\r\nContent-Type: application/json\r\nContent-Length: 0\r\n"
                             "Connection: close\r\n\r\n");
}

// Whatever address localhost resolves to for the connection, the header has to repeat the caller's
// text.
TEST(OllamaDirectExchange, HostHeaderCarriesTheNameAsGiven) {
  OllamaDouble server;
  const std::string host = "localhost:" + std::to_string(server.port());
  auto got = ollama_direct_exchange(host, "GET", "/api/tags", "", 5s, std::nullopt);
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_NE(server.requests().at(0).find("\r\nHost: " + host + "\r\n"), std::string::npos);
}

TEST(OllamaDirectExchange, ErrorStatusBodiesAndChunkedAnswersAreReturned) {
  OllamaDouble server;
  // The 404 answer must come back as a success holding its body. The other route sends one JSON
  // text in three chunks 30 ms apart, so the reader has to continue across pauses and join the
  // pieces.
  server.script({{"routes",
                  {{"POST /api/show", {{"status", 404}, {"json", {{"error", "model 'x' not found"}}}}},
                   {"POST /api/generate",
                    {{"chunks", {"{\"response\":", "\"bon", "jour\"}"}}, {"chunk_delay_ms", 30}}}}}});
  auto missing = ollama_direct_exchange(server.host(), "POST", "/api/show", "{}", 5s, std::nullopt);
  ASSERT_TRUE(missing) << missing.error().display();
  EXPECT_EQ(*missing, R"({"error": "model 'x' not found"})");
  auto chunked = ollama_direct_exchange(server.host(), "POST", "/api/generate", "{}", 5s, std::nullopt);
  ASSERT_TRUE(chunked) << chunked.error().display();
  EXPECT_EQ(*chunked, R"({"response":"bonjour"})");
}

TEST(OllamaDirectExchange, StalledAnswerTimesOutAtTheLimit) {
  OllamaDouble server;
  server.script({{"routes", {{"*", {{"stall_after_headers", true}}}}}});
  const auto start = std::chrono::steady_clock::now();
  auto got = ollama_direct_exchange(server.host(), "POST", "/api/generate", "{}", 2s, std::nullopt);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, ErrorKind::TimedOut);
  EXPECT_EQ(got.error().display(), "Ollama ne répond pas (délai de 2.0 s atteint)");
  // Callers tell the client's own time-out from other failures by this value, so its presence is
  // checked before its fields are read.
  ASSERT_TRUE(got.error().unresponsive);
  EXPECT_EQ(got.error().unresponsive->who, UnresponsivePeer::Ollama);
  EXPECT_EQ(got.error().unresponsive->after, 2s);
  // At the limit: the double would stall for as long as it is let.
  EXPECT_GE(took, 2s);
  // A loose upper bound: it tolerates a slow machine yet still shows that the limit ended the
  // wait.
  EXPECT_LT(took, 20s);
}

TEST(OllamaDirectExchange, CancelMarkerStopsBeforeTheFirstRead) {
  OllamaDouble server;
  corvane::testing::TempDir dir;
  // An empty file is enough, because only the existence of the path counts. It is created before
  // the call, so the first look at the marker already finds it.
  corvane::testing::write_text(dir / "cancel", "");
  auto got = ollama_direct_exchange(server.host(), "POST", "/api/generate", "{}", 5s, dir / "cancel");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, ErrorKind::Interrupted);
  EXPECT_EQ(got.error().display(), "mission annulée");
}

TEST(OllamaDirectExchange, ShortOrHeaderlessAnswersAreRefused) {
  OllamaDouble server;
  // Neither raw answer contains a blank line: the second ends after one complete header. The
  // parser's refusal has to reach the caller with its text unchanged.
  server.script({{"routes", {{"GET /api/tags", {{"raw", "abc"}}},
                             {"GET /api/ps", {{"raw", "HTTP/1.1 200 OK\r\nX: y\r\n"}}}}}});
  for (const char* path : {"/api/tags", "/api/ps"}) {
    auto got = ollama_direct_exchange(server.host(), "GET", path, "", 5s, std::nullopt);
    ASSERT_FALSE(got) << path;
    EXPECT_EQ(got.error().display(), "réponse HTTP sans en-tête") << path;
  }
}

TEST(OllamaDirectExchange, BadAddressesFailAtTheRequest) {
  // In turn: a scheme in front, no port, a port that is not a number, and a name under .invalid, a
  // domain reserved so that it never resolves. Only failure is required, because kind and text may
  // vary with the system.
  for (const char* host : {"http://127.0.0.1", "127.0.0.1", "127.0.0.1:notaport",
                           "nonexistent.invalid:11434"}) {
    auto got = ollama_direct_exchange(host, "GET", "/api/tags", "", 2s, std::nullopt);
    EXPECT_FALSE(got) << host;
  }
}

}  // namespace
}  // namespace corvane
