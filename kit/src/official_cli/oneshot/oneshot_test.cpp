// One-shot runs end to end: the runner, the real supervisor and the client
// doubles found first on the login PATH.
#include "official_cli/oneshot/oneshot.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "official_cli/testing_doubles.hpp"
#include "platform/clock.hpp"
#include "platform/json.hpp"
#include "testing.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::read_text;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_text;

// Gives each test its own folder tree and points the environment at it, so runs neither share
// state nor touch the real home. A test scripts a client double, sends a question through `ask`,
// then reads back what the double logged. After the test, `TearDown` checks the temporary folder
// for leftovers.
class OfficialCliOneShot : public ::testing::Test {
 protected:
  // Declared first because the paths below are initialised from it in declaration order.
  TempDir root;
  fs::path home = root.path() / "home";
  fs::path tmp = root.path() / "tmp";
  fs::path doubles = root.path() / "doubles";
  fs::path project = root.path() / "project";
  // Optional because the variables can be set only in `SetUp`, once the folders they name exist.
  std::optional<ScopedEnv> home_env, tmp_env, doubles_env;

  void SetUp() override {
    for (const auto& d : {home, tmp, doubles, project}) fs::create_directories(d);
    home_env.emplace("CORVANE_HOME", home.string());
    tmp_env.emplace("TMPDIR", tmp.string());
    doubles_env.emplace("ONESHOT_DOUBLE_DIR", doubles.string());
  }

  // No prompt file and no control folder outlive a run.
  void TearDown() override {
    std::vector<std::string> left;
    // Any file left under `tmp` counts as a leftover, but a folder counts only with the supervised
    // run's prefix, so the parent folders made on the way may stay.
    for (const auto& entry : fs::recursive_directory_iterator(tmp)) {
      if (!entry.is_directory()) left.push_back(entry.path().string());
      else if (entry.path().filename().string().starts_with("corvane-cli-wsl-")) left.push_back(entry.path().string());
    }
    // The streamed `left.front()` is evaluated only when the check fails, so it is not reached
    // with an empty list.
    EXPECT_TRUE(left.empty()) << left.front();
  }

  // Keyed by the client's program, not the agent: the script for agent fable is `claude.json`.
  void script(const std::string& program, const std::string& json) {
    write_text(doubles / (program + ".json"), json);
  }

  // Parses the doubles' log, one JSON record per line in start order. A missing log gives an empty
  // list, which is how tests show that no client was started.
  std::vector<Json> calls() {
    std::vector<Json> out;
    if (!fs::exists(doubles / "calls.jsonl")) return out;
    std::string text = read_text(doubles / "calls.jsonl");
    std::size_t start = 0;
    while (start < text.size()) {
      auto nl = text.find('\n', start);
      // `nl - start` leaves the line feed out of the parsed text, and the next record starts just
      // after it.
      out.push_back(Json::parse(text.substr(start, nl - start)));
      start = nl + 1;
    }
    return out;
  }

  // The prompt must contain "nonce-42" to be accepted by a run; tests of that check pass a text
  // without it on purpose.
  ProviderRequest request(std::string prompt, std::chrono::nanoseconds timeout = 30s) {
    ProviderRequest r;
    r.timeout = timeout;
    r.run_nonce = "nonce-42";
    r.prompt = std::move(prompt);
    return r;
  }

  // Chains open, run and collect as a caller would, handing back the first error. The slot is
  // local, so no answer passes from one call to the next.
  CliResult<ProviderCollection> ask(const std::string& agent, const ProviderRequest& r) {
    auto runner = official_cli_runner_open(agent, project.string());
    if (!runner) return std::unexpected(runner.error());
    OfficialCliPending pending;
    if (auto run = official_cli_run_once(*runner, pending, r); !run) {
      return std::unexpected(run.error());
    }
    ProviderCollectRequest collect;
    collect.run_nonce = r.run_nonce;
    collect.current_only = true;
    return official_cli_collect(pending, collect);
  }
};

// The loop order fixes the log order, so `log[0]` is fable's client, `log[1]` codex's and `log[2]`
// grok's.
TEST_F(OfficialCliOneShot, ArgumentListsAndStandardInputPerClient) {
  const std::string prompt = "Question nonce-42 : que fait ce projet ?\n";
  for (const char* agent : {"fable", "codex", "grok"}) {
    auto answer = ask(agent, request(prompt));
    ASSERT_TRUE(answer.has_value()) << agent << ": " << answer.error().message;
    EXPECT_EQ(answer->token_note, "CLI officielle sans compteur de tokens fiable");
    EXPECT_EQ(answer->token_source, TokenSource::NoReliableCounter);
    // With no reliable counter the three counts must stay unset, not zero.
    EXPECT_FALSE(answer->prompt_tokens || answer->output_tokens || answer->estimated_tokens);
  }
  const auto log = calls();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0]["program"], "claude");
  EXPECT_EQ(log[0]["argv"], Json({"--print", "--permission-mode", "plan", "--tools", "Read,Grep,Glob",
                                  "--no-session-persistence", "--output-format", "text"}));
  EXPECT_EQ(log[0]["stdin"], prompt);
  EXPECT_EQ(log[1]["program"], "codex");
  EXPECT_EQ(log[1]["argv"], Json({"exec", "--sandbox", "read-only", "--skip-git-repo-check", "-"}));
  EXPECT_EQ(log[1]["stdin"], prompt);
  EXPECT_EQ(log[2]["program"], "grok");
  // Grok's list is 13 fixed arguments plus the prompt path. The path changes with each run, so the
  // first 13 are compared as a block and the last one is checked by its prefix.
  const Json& argv = log[2]["argv"];
  ASSERT_EQ(argv.size(), 14u);
  EXPECT_EQ(Json(std::vector<Json>(argv.begin(), argv.end() - 1)),
            Json({"--permission-mode", "plan", "--deny", "Bash", "--deny", "Edit", "--deny", "Write",
                  "--no-subagents", "--disable-web-search", "--output-format", "json",
                  "--prompt-file"}));
  const std::string prompt_path = argv.back();
  // Being under `tmp`, the prompt file is also covered by the leftover check in `TearDown`.
  EXPECT_TRUE(prompt_path.starts_with(tmp.string() + "/corvane-")) << prompt_path;
  EXPECT_TRUE(fs::path(prompt_path).filename().string().starts_with("corvane-cli-"));
  EXPECT_EQ(log[2]["stdin"], "");  // grok's input file is empty
  // Compares the content the double logged while it ran, as the file itself is gone once the run
  // ends.
  EXPECT_EQ(log[2]["prompt_file"], prompt);
  for (const auto& call : log) EXPECT_EQ(call["cwd"], project.string());
  // Neither claude nor codex is told where the prompt file is.
  for (int i : {0, 1}) EXPECT_EQ(log[i]["argv"].dump().find("corvane-cli-"), std::string::npos);
}

TEST_F(OfficialCliOneShot, AnswersComeBackCleaned) {
  // Of the four lines, the blank one and the authorization header are dropped; the two kept lose
  // their indentation and carriage return, giving "Bonjour\nfin".
  script("claude", R"({"answer": "  Bonjour\r\n\r\n  Authorization: Bearer t0k\r\n  fin"})");
  auto fable = ask("fable", request("nonce-42"));
  ASSERT_TRUE(fable.has_value()) << fable.error().message;
  EXPECT_EQ(fable->text, "Bonjour\nfin");

  // The echoed prompt has an accented letter, so this also shows that non-ASCII text survives the
  // prompt file and the cleaning.
  script("grok", R"({"echo": true})");
  auto grok = ask("grok", request("écho nonce-42"));
  ASSERT_TRUE(grok.has_value()) << grok.error().message;
  EXPECT_EQ(grok->text, "écho nonce-42");
}

TEST_F(OfficialCliOneShot, OneByteOverTheOutputCapIsRefusedAndNothingSurvives) {
  const std::string marker = "7351.25";
  // 131073 is the cap of 131072 plus one. The unusual sleep length serves as a marker:
  // `count_processes` compares whole argument lists, so another sleep is not counted by mistake.
  script("codex", R"({"flood_stdout": 131073, "detach_sleep": ")" + marker + R"(", "linger": 30})");
  auto answer = ask("codex", request("nonce-42"));
  ASSERT_FALSE(answer.has_value());
  // The first half comes from the collect step, the second is added once the supervisor's receipt
  // confirms the clean-up.
  EXPECT_EQ(answer.error().message, "sortie CLI hors limite ; arret des descendants WSL confirme par ACK");
  EXPECT_EQ(answer.error().kind, OfficialCliErrorKind::Failed);
  EXPECT_EQ(testing::count_processes({"sleep", marker}), 0);
}

TEST_F(OfficialCliOneShot, OutputAtTheCapIsAccepted) {
  // 131071 letters and the line feed make exactly 131072 bytes. The line feed is then trimmed, so
  // the answer has 131071.
  script("claude", R"({"answer": ")" + std::string(131071, 'a') + R"("})");  // plus its line feed
  auto answer = ask("fable", request("nonce-42"));
  ASSERT_TRUE(answer.has_value()) << answer.error().message;
  EXPECT_EQ(answer->text.size(), 131071u);
}

TEST_F(OfficialCliOneShot, DetachedSleepIsGoneAfterTheAnswer) {
  const std::string marker = "6143.5";
  // The client succeeds here, so the background sleep must be removed on the normal path too, not
  // only after an error.
  script("claude", R"({"detach_sleep": ")" + marker + R"(", "answer": "fait"})");
  auto answer = ask("fable", request("nonce-42"));
  ASSERT_TRUE(answer.has_value()) << answer.error().message;
  EXPECT_EQ(answer->text, "fait");
  EXPECT_EQ(testing::count_processes({"sleep", marker}), 0);
}

TEST_F(OfficialCliOneShot, UsageLimitPausesTheAgentForFortyEightHours) {
  script("codex", R"({"usage_limit": true})");
  auto answer = ask("codex", request("nonce-42"));
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().kind, OfficialCliErrorKind::UsageLimit);
  EXPECT_EQ(answer.error().message, "codex : quota CLI saturé ; relance après refill, sans reset");
  // The pause is a file named after the agent, holding its end as Unix seconds.
  const auto pause = home / "cli-quota" / "codex.until";
  ASSERT_TRUE(fs::exists(pause));
  const auto end = std::stoull(read_text(pause));
  // 172800 is 48 × 3600; the 5 second tolerance absorbs the time between the write and this check.
  EXPECT_NEAR(static_cast<double>(end), static_cast<double>(unix_now_secs() + 172800), 5.0);

  // The name is normalised to find the pause, yet the message repeats it exactly as given, spaces
  // included.
  auto next = official_cli_runner_open(" Codex ", project.string());
  ASSERT_FALSE(next.has_value());
  EXPECT_EQ(next.error().message, "CLI officielle introuvable pour  Codex ");
  EXPECT_EQ(calls().size(), 1u);  // the paused client was never started again
  // A pause holds for one agent only.
  EXPECT_TRUE(official_cli_runner_open("fable", project.string()).has_value());
}

TEST_F(OfficialCliOneShot, MissingLoginIsAnAuthenticationError) {
  script("grok", R"({"no_login": true})");
  auto answer = ask("grok", request("nonce-42"));
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().kind, OfficialCliErrorKind::Authentication);
  // No clean-up suffix here: the supervised run itself completed, and the error comes from reading
  // its output.
  EXPECT_EQ(answer.error().message, "grok : authentification CLI requise");
}

TEST_F(OfficialCliOneShot, HangingClientTimesOutAndIsStopped) {
  script("claude", R"({"hang": 4242.5})");
  const auto started = std::chrono::steady_clock::now();
  auto answer = ask("fable", request("nonce-42", 2s));
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().kind, OfficialCliErrorKind::TimedOut);
  // Only the ending is compared, since the time limit may be noticed first by the waiting side or
  // by the supervisor, each with its own wording.
  EXPECT_TRUE(answer.error().message.ends_with(" ; arret des descendants WSL confirme par ACK"))
      << answer.error().message;
  // Stopped long before the client's own hour.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 60s);
}

TEST_F(OfficialCliOneShot, CancelMarkerDuringTheRunCancels) {
  script("codex", R"({"hang": 30})");
  auto r = request("nonce-42");
  r.cancel_marker = root.path() / "cancel";
  std::thread canceller([&] {
    // Once the client runs (it logs its call first thing).
    const auto until = std::chrono::steady_clock::now() + 20s;
    // A marker written too early would be caught before the client starts and would test another
    // path. The 20 second bound keeps the thread from waiting forever if the client never runs.
    while (!fs::exists(doubles / "calls.jsonl") && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(20ms);
    }
    // The content is empty because the existence of the file alone is the cancel request.
    write_text(*r.cancel_marker, "");
  });
  auto answer = ask("codex", r);
  // Joined before the assertions: a fatal one returns from the test, and destroying a joinable
  // thread would end the program.
  canceller.join();
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().kind, OfficialCliErrorKind::Cancelled);
  EXPECT_EQ(answer.error().message,
            "annulation CLI demandee ; arret des descendants WSL confirme par ACK");
}

TEST_F(OfficialCliOneShot, FailedClientExit) {
  script("codex", R"({"stderr": "boom", "exit": 2})");
  auto answer = ask("codex", request("nonce-42"));
  ASSERT_FALSE(answer.has_value());
  // The message carries the exit code but not the client's standard error text.
  EXPECT_EQ(answer.error().message, "codex : CLI officielle terminée en erreur (exit code: 2)");
}

TEST_F(OfficialCliOneShot, RequestChecksComeInOrderAndEmptyTheSlot) {
  auto runner = official_cli_runner_open("codex", project.string());
  ASSERT_TRUE(runner.has_value());
  OfficialCliPending pending;
  // Starts with a filled slot to show that even a refused request drops the previous answer and
  // nonce.
  pending.answer = ProviderCollection{};
  pending.run_nonce = "old";

  // Breaks two rules at once, build mode and size, so the message shows which check comes first.
  auto build = request(std::string(131073, 'x') + "nonce-42");
  build.build = true;
  auto r = official_cli_run_once(*runner, pending, build);
  EXPECT_EQ(r.error().message, "construction CLI one-shot interdite");
  EXPECT_FALSE(pending.answer || pending.run_nonce);

  // This prompt also lacks the nonce, so the size check must come before the nonce check.
  EXPECT_EQ(official_cli_run_once(*runner, pending, request(std::string(131073, 'x'))).error().message,
            "prompt CLI hors limite");
  // Exactly at the limit passes the size check (and fails the nonce check).
  EXPECT_EQ(official_cli_run_once(*runner, pending, request(std::string(131072, 'x'))).error().message,
            "prompt CLI non lié au run_nonce");
  // The nonce is compared with its case.
  EXPECT_EQ(official_cli_run_once(*runner, pending, request("NONCE-42")).error().message,
            "prompt CLI non lié au run_nonce");
  // An empty nonce would be found in every prompt, so it has to be refused by itself.
  auto empty = request("anything");
  empty.run_nonce.clear();
  EXPECT_EQ(official_cli_run_once(*runner, pending, empty).error().message,
            "prompt CLI non lié au run_nonce");

  auto cancelled = request("nonce-42");
  cancelled.cancel_marker = root.path() / "already";
  write_text(*cancelled.cancel_marker, "");
  auto c = official_cli_run_once(*runner, pending, cancelled);
  EXPECT_EQ(c.error().kind, OfficialCliErrorKind::Cancelled);
  // Covers the whole test: each refusal above happened before any client was launched.
  EXPECT_TRUE(calls().empty());  // nothing was started
}

TEST_F(OfficialCliOneShot, CollectGivesTheAnswerOnceForItsOwnNonce) {
  auto runner = official_cli_runner_open("fable", project.string());
  ASSERT_TRUE(runner.has_value());
  OfficialCliPending pending;
  ProviderCollectRequest collect;
  collect.run_nonce = "nonce-42";
  collect.current_only = true;

  script("claude", R"({"exit": 1})");
  ASSERT_FALSE(official_cli_run_once(*runner, pending, request("nonce-42")).has_value());
  // A failed run leaves the slot without a nonce, so the mismatch is reported rather than a
  // missing answer.
  EXPECT_EQ(official_cli_collect(pending, collect).error().message,
            "collect CLI lié à un autre run_nonce");

  // Without a script the double exits normally with its default answer.
  fs::remove(doubles / "claude.json");
  ASSERT_TRUE(official_cli_run_once(*runner, pending, request("nonce-42")).has_value());
  // The two refused collects must not use up the answer, which the later valid one still receives.
  auto historic = collect;
  historic.current_only = false;
  EXPECT_EQ(official_cli_collect(pending, historic).error().message,
            "collect CLI historique interdit ; current_only requis");
  auto other = collect;
  other.run_nonce = "nonce-43";
  EXPECT_EQ(official_cli_collect(pending, other).error().message,
            "collect CLI lié à un autre run_nonce");
  auto first = official_cli_collect(pending, collect);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->text, "réponse de claude");
  // The nonce stays in the slot after a collect and only the answer leaves, hence this message and
  // not the mismatch.
  EXPECT_EQ(official_cli_collect(pending, collect).error().message, "aucune sortie CLI en attente");
}

TEST_F(OfficialCliOneShot, NativeProgramRunsWithCollectors) {
  auto runner = official_cli_runner_open("codex", project.string());
  ASSERT_TRUE(runner.has_value());
  // Opened normally first to obtain the target, then switched by hand to a program started without
  // the supervisor.
  runner->native_program = (testing::oneshot_doubles_dir() / "codex").string();
  OfficialCliPending pending;
  script("codex", R"({"echo": true})");
  ASSERT_TRUE(official_cli_run_once(*runner, pending, request("natif nonce-42")).has_value());
  // Read straight from the slot, as the run alone fills it.
  EXPECT_EQ(pending.answer->text, "natif nonce-42");
  EXPECT_EQ(calls().at(0)["stdin"], "natif nonce-42");
}

TEST(OfficialCliArguments, PromptPathIsCheckedBeforeTheAgent) {
  EXPECT_EQ(official_cli_arguments("kimi", "/tmp/p.txt").error(),
            "aucune CLI officielle de consultation pour cet agent");
  // Both the agent and the path are wrong, so the message shows that the path is checked first.
  EXPECT_EQ(official_cli_arguments("kimi", "").error(), "fichier de prompt CLI invalide");
  EXPECT_EQ(official_cli_arguments("fable", "").error(), "fichier de prompt CLI invalide");
  // The agent name is trimmed and lowercased before the lookup.
  EXPECT_EQ(official_cli_arguments(" GROK ", "/tmp/p.txt")->back(), "/tmp/p.txt");
}

}  // namespace
}  // namespace corvane
