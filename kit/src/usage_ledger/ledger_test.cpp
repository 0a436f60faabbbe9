/*
 * Exercises the usage ledger on temporary homes, where the only state passed from one step to the
 * next is the file on disk. Observations get there by two routes: an append, which normalises,
 * checks and stamps them, or `write_ledger`, which puts down prepared bytes so that a test can
 * choose times, damage and file size. The tail, summary and ranking are then read back and
 * compared with figures worked out by hand. An observation changed after `sample` built it must
 * pass through `sealed` again, or the reads drop it for a fingerprint that no longer matches.
 */
#include "usage_ledger/ledger.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <numeric>
#include <random>
#include <set>

#include "platform/clock.hpp"
#include "platform/files.hpp"
#include "platform/json.hpp"
#include "platform/process.hpp"
#include "platform/text.hpp"
#include "testing.hpp"
#include "usage_ledger/test_support.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using usage_test::lines_of;
using usage_test::run_input;
using usage_test::sample;
using usage_test::sealed;

// Splits the raw file at line feeds without judging the lines, so blank, junk and torn ones count
// too. A final line feed adds no empty entry: "a\nb\n" and "a\nb" both give two lines, so a caller
// who cares about the ending must look at the text itself.
std::vector<std::string> ledger_lines(const fs::path& home) {
  std::vector<std::string> out;
  std::string text = testing::read_text(usage_ledger_file(home));
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t lf = text.find('\n', at);
    out.push_back(text.substr(at, lf - at));
    if (lf == std::string::npos) break;
    at = lf + 1;
  }
  return out;
}

// Goes round the append: no lease, no normalising, no bounding. The folder has to be made first
// because no append has created it yet, and the former content of the ledger is replaced.
void write_ledger(const fs::path& home, const std::string& text) {
  fs::create_directories(usage_dir(home));
  testing::write_text(usage_ledger_file(home), text);
}

TEST(UsageLedger, AppendNormalisesWhatTheCallerGives) {
  testing::TempDir home;
  auto in = run_input();
  in.agents = {" Codex", "fable", "codex"};
  in.arrangement = "  ";
  // An unrecognised value is not an error for these fields. Surface and token kind fall back to
  // "unknown", while an unrecognised quota such as "full" becomes absent; "Healthy " is only
  // trimmed and lowered, so it survives.
  in.surface = "Operator";
  in.token_kind = "exact";
  in.quota_before = "Healthy ";
  in.quota_after = "full";
  in.execution_id = " Exec-7 ";
  in.started_at = 1000;
  in.finished_at = 1060;
  in.measured_prompt_tokens = 77;
  // `recorded_at` comes from the clock at the append and not from `finished_at`, which is 1060
  // here. Taking the time beforehand gives a lower bound that holds even if the second changes
  // during the call.
  const auto before = unix_now_secs();
  auto stored = usage_append_run_observation(home.path(), in);
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_EQ(stored->agents, (std::vector<std::string>{"codex", "fable"}));
  EXPECT_EQ(stored->arrangement, "codex+fable");
  EXPECT_EQ(stored->surface, "unknown");
  EXPECT_EQ(stored->token_kind, "unknown");
  EXPECT_EQ(stored->quota_before, "healthy");
  EXPECT_EQ(stored->quota_after, std::nullopt);
  EXPECT_EQ(stored->project_id, "projet-a");
  EXPECT_EQ(stored->execution_id, "exec-7");
  EXPECT_EQ(stored->elapsed_secs, 60u);
  EXPECT_EQ(stored->measured_prompt_tokens, 77u);
  EXPECT_FALSE(stored->task_sha256 || stored->comparison_key_sha256);
  EXPECT_TRUE(stored->observation_id.starts_with("uo"));
  // The id is "uo" followed by a decimal number that fits 64 bits.
  EXPECT_TRUE(text_parse_u64(stored->observation_id.substr(2)));
  EXPECT_GE(stored->recorded_at, before);
  // What the append returns is exactly what it wrote: serialising it again gives the same bytes,
  // plus the closing line feed.
  EXPECT_EQ(testing::read_text(usage_ledger_file(home.path())), usage_observation_line(*stored) + "\n");

  struct Elapsed {
    std::optional<std::uint64_t> started, finished;
    std::uint64_t elapsed;
  };
  // The times are unsigned, so an end before the start must give 0 and not wrap: 100 - 200 would
  // be a huge number. A missing start gives 0 as well.
  for (const auto& c : {Elapsed{200, 100, 0}, Elapsed{std::nullopt, 100, 0}, Elapsed{100, 100, 0}}) {
    in.started_at = c.started;
    in.finished_at = c.finished;
    EXPECT_EQ(usage_append_run_observation(home.path(), in)->elapsed_secs, c.elapsed);
  }
  in.started_at = unix_now_secs() - 5;  // ends now when no end is given
  in.finished_at.reset();
  EXPECT_GE(usage_append_run_observation(home.path(), in)->elapsed_secs, 5u);

  in.arrangement = " Fable + Codex!*";  // given: filtered, lowered, never rebuilt from the agents
  EXPECT_EQ(usage_append_run_observation(home.path(), in)->arrangement, "fable+codex");
  // Only a blank arrangement is rebuilt from the agents. "***" is not blank, so it counts as
  // given, and filtering then leaves it empty.
  in.arrangement = "***";
  EXPECT_EQ(usage_append_run_observation(home.path(), in)->arrangement, "");
}

TEST(UsageLedger, RefusedAppendsWriteNothing) {
  // The input is valid before each change, so the expected text belongs to the change alone.
  testing::TempDir home;
  const std::string task = sha256_hex("t");
  struct Case {
    const char* name;
    std::function<void(UsageObservationInput&)> change;
    std::optional<UsageComparisonContext> context;
    const char* text;
  };
  const std::vector<Case> cases = {
      {"nine agents", [](auto& in) { in.agents = {"a", "b", "c", "d", "e", "f", "g", "h", "i"}; }, {},
       "agents d'observation hors bornes"},
      {"no agent", [](auto& in) { in.agents.clear(); }, {}, "agents d'observation hors bornes"},
      {"agent of asterisks before an empty project",
       [](auto& in) {
         // Two faults at once pin the order of the checks: the agents are judged before the
         // project, so the agent's text is the one returned.
         in.agents = {"codex", "***"};
         in.project_id = "***";
       },
       {}, "agent d'observation vide"},
      {"empty project", [](auto& in) { in.project_id = " "; }, {}, "projet d'observation vide"},
      {"empty run", [](auto& in) { in.run_id = "/"; }, {}, "run d'observation vide"},
      {"empty execution", [](auto& in) { in.execution_id = ""; }, {}, "execution d'observation vide"},
      {"unknown intent", [](auto& in) { in.intent = "build"; }, {}, "intention d'observation inconnue"},
      {"unknown cost status", [](auto& in) { in.monthly_cost_status = "Known"; }, {},
       "statut de coût mensuel inconnu"},
      {"capitals in the task fingerprint", [](auto&) {}, UsageComparisonContext{"ABC" + task.substr(3), task},
       "empreinte SHA-256 d'observation invalide"},
      {"short contract fingerprint", [](auto&) {}, UsageComparisonContext{task, task.substr(1)},
       "empreinte SHA-256 d'observation invalide"},
  };
  for (const auto& c : cases) {
    auto in = run_input();
    c.change(in);
    auto r = usage_append_observation(home.path(), in, c.context);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.text) << c.name;
  }
  // A refusal leaves neither a ledger nor a lease file behind, even after every case has run
  // against the same home.
  EXPECT_FALSE(fs::exists(usage_ledger_file(home.path())));
  EXPECT_FALSE(fs::exists(usage_dir(home.path()) / ".usage-ledger.lease"));

  // The same agent written nine ways is one agent.
  auto in = run_input();
  // Nine entries would be out of bounds if counted as given. They pass because cleaning (spaces
  // and asterisks dropped, letters lowered) and removal of duplicates come before the count.
  in.agents = {"qwen", "QWEN", " qwen", "qwen ", "q*wen", "Qwen", "qWen", "\tqwen", "qwe n"};
  auto one = usage_append_run_observation(home.path(), in);
  ASSERT_TRUE(one) << one.error();
  EXPECT_EQ(one->agents, std::vector<std::string>{"qwen"});

  // A usage folder that cannot be made: the system's text, nothing written.
  testing::TempDir other;
  // A plain file takes the name the folder needs, so creating the folder fails whatever the user's
  // permissions are.
  testing::write_text(other / "usage", "a file");
  auto blocked = usage_append_run_observation(other.path(), run_input());
  ASSERT_FALSE(blocked);
  EXPECT_FALSE(blocked.error().empty());
}

// The fingerprints recomputed by an independent implementation from the
// written line.
TEST(UsageLedger, FingerprintsRecomputeInPythonFromTheWrittenLine) {
  testing::TempDir home;
  auto in = run_input();
  in.project_id = " Mon-Projet ";
  in.execution_id = "exec-9";
  in.quota_before = "LOW";
  in.measured_prompt_tokens = 120;
  // Accented text makes sure the hashes are taken over UTF-8 bytes. With a context given, the
  // stored observation also carries the two fingerprints and the comparison key derived from them
  // and the project.
  const UsageComparisonContext context{sha256_hex("la tâche"), sha256_hex("le contrat")};
  auto stored = usage_append_observation(home.path(), in, context);
  ASSERT_TRUE(stored) << stored.error();
  in.project_id = "autre";
  ASSERT_TRUE(usage_append_run_observation(home.path(), in));  // 22 keys, no comparison

  const auto script = home / "recompute.py";
  // The script fixes the fingerprint's format: keys sorted, no spaces, non-ASCII characters left
  // as they are, nulls kept. The 22 listed keys, plus the trio when all three are set, are its
  // whole input; `surface`, `arrangement` and `token_kind` are outside it. Absent values must be
  // written as null and not omitted, since the script indexes the keys directly. A change to any
  // of this makes ledgers already on disk unreadable.
  testing::write_text(script, R"(import hashlib, json, sys
keys = ["agents", "elapsed_secs", "execution_id", "failovers", "gate_runs", "gate_success",
        "human_interventions", "intent", "monthly_cost_status", "observation_id", "personal_paths_stored",
        "project_id", "quota_after", "quota_before", "raw_content_stored", "recorded_at", "retries", "run_id",
        "schema", "task_class", "terminal_status", "turns_total"]
trio = ["task_sha256", "project_contract_sha256", "comparison_key_sha256"]
for line in open(sys.argv[1], encoding="utf-8"):
    o = json.loads(line)
    d = {k: o[k] for k in keys}
    if all(o[k] is not None for k in trio):
        d.update({k: o[k] for k in trio})
        text = "corvane-comparison-v1\n%s\n%s\n%s" % (o["project_id"].strip().lower(), o["task_sha256"],
                                                      o["project_contract_sha256"])
        key = hashlib.sha256(text.encode()).hexdigest()
    else:
        key = "-"
    canon = json.dumps(d, sort_keys=True, separators=(",", ":"), ensure_ascii=False)
    print(len(d), hashlib.sha256(canon.encode()).hexdigest(), key)
)");
  auto out = run_command_with_timeout(
      Command("python3").arg(script.string()).arg(usage_ledger_file(home.path()).string()), 30s);
  ASSERT_TRUE(out) << out.error().display();
  ASSERT_EQ(out->exit_code, 0u) << out->stderr_bytes;
  const auto lines = ledger_lines(home.path());
  ASSERT_EQ(lines.size(), 2u);
  const auto second = usage_read_observation(lines[1]);
  ASSERT_TRUE(second);
  // The first line has 22 + 3 = 25 keys and a comparison key. The second was appended without a
  // context, so it keeps 22 keys and prints "-".
  EXPECT_EQ(out->stdout_bytes, fmt::format("25 {} {}\n22 {} -\n", stored->observation_sha256,
                                           *stored->comparison_key_sha256, second->observation_sha256));

  // Token counts are outside the fingerprint, the elapsed time is not.
  auto edited = [&](std::string_view from, std::string_view to) {
    std::string line = lines[0];
    const auto at = line.find(from);
    EXPECT_NE(at, std::string::npos);
    return line.replace(at, from.size(), to);
  };
  EXPECT_TRUE(usage_read_observation(edited("\"measured_prompt_tokens\":120", "\"measured_prompt_tokens\":999")));
  // Parsing and validating are separate steps: the edited line is still well formed, and only
  // validation recomputes the fingerprint and refuses it. The tail read below applies both and so
  // keeps just the untouched line.
  const auto slower = usage_parse_observation_line(edited("\"elapsed_secs\":0", "\"elapsed_secs\":1"));
  ASSERT_TRUE(slower);
  EXPECT_EQ(usage_validate_observation(*slower).error(), "empreinte d'observation incohérente");
  write_ledger(home.path(), edited("\"elapsed_secs\":0", "\"elapsed_secs\":1") + "\n" + lines[1] + "\n");
  EXPECT_EQ(usage_read_tail(home.path(), 10).size(), 1u);
}

TEST(UsageLedger, ConcurrentProcessesAndThreadsLoseNothing) {
  testing::TempDir home;
  constexpr int kProcs = 3, kThreads = 4, kEach = 8;
  // Each worker reports through its return value and carries on after a failed append, so one
  // failure does not lower the contention for the others.
  EXPECT_EQ(testing::run_contending(kProcs, kThreads, [&](int p, int t) {
              bool ok = true;
              for (int i = 0; i < kEach; ++i) {
                auto in = run_input();
                in.run_id = fmt::format("run-{}-{}-{}", p, t, i);
                ok &= usage_append_run_observation(home.path(), in).has_value();
              }
              return ok;
            }),
            0);
  const auto lines = ledger_lines(home.path());
  // 3 processes x 4 threads x 8 appends = 96 lines. A lost or interleaved write would show as a
  // wrong count or an unreadable line.
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kProcs * kThreads * kEach));
  std::set<std::string> ids, runs;
  for (const auto& line : lines) {
    auto o = usage_read_observation(line);
    ASSERT_TRUE(o) << line;
    ids.insert(o->observation_id);
    runs.insert(o->run_id);
  }
  // Ids must differ across processes as well as threads, although many of these appends fall in
  // the same second.
  EXPECT_EQ(ids.size(), lines.size());
  EXPECT_EQ(runs.size(), lines.size());
  // Once all writers are done, neither the lease nor a temporary file may remain beside the
  // ledger.
  for (const auto& entry : fs::directory_iterator(usage_dir(home.path()))) {
    EXPECT_EQ(entry.path().filename(), "observations.jsonl");
  }
}

TEST(UsageLedger, TornLastLineCostsOnlyItself) {
  testing::TempDir home;
  auto first = usage_append_run_observation(home.path(), run_input());
  ASSERT_TRUE(first);
  const auto ledger = usage_ledger_file(home.path());
  const std::string whole = usage_observation_line(*first);
  // Imitates a writer stopped halfway: half a line and no line feed. Without the line feed that
  // the next append puts first, the new observation would be glued to this fragment and both would
  // be lost.
  testing::write_text(ledger, testing::read_text(ledger) + whole.substr(0, whole.size() / 2));
  auto in = run_input();
  in.run_id = "run-2";
  auto second = usage_append_run_observation(home.path(), in);
  ASSERT_TRUE(second);
  const auto lines = ledger_lines(home.path());
  ASSERT_EQ(lines.size(), 3u);  // first, torn, second
  EXPECT_EQ(lines[1], whole.substr(0, whole.size() / 2));
  EXPECT_EQ(lines[2], usage_observation_line(*second));
  EXPECT_TRUE(testing::read_text(ledger).ends_with("\n"));
  const auto tail = usage_read_tail(home.path(), 10);
  ASSERT_EQ(tail.size(), 2u);
  // The two appends may or may not share a second. On equal seconds the file order puts the first
  // one in front, otherwise the newer "run-2" leads, so the check picks whichever entry is not
  // "run-2".
  EXPECT_EQ(tail[0].run_id == "run-2" ? tail[1] : tail[0], *first);
}

TEST(UsageLedger, TailKeepsTheNewestValidOfTheLastLines) {
  testing::TempDir home;
  // 600 valid lines in shuffled order of time, two per second.
  std::vector<UsageObservation> all;
  // Seconds run from 1000 to 1299, each used twice. The newest 500 observations therefore cover
  // 250 seconds, 1050 to 1299, which is why the tail must end at 1050.
  for (std::uint64_t i = 0; i < 600; ++i) {
    auto o = sample(1'000 + i / 2, fmt::format("p{}", i % 3));
    o.observation_id = fmt::format("uo{}", i);
    // The id is part of the fingerprint, so changing it calls for a new seal.
    all.push_back(sealed(o));
  }
  std::shuffle(all.begin(), all.end(), std::mt19937(7));
  write_ledger(home.path(), lines_of(all));
  // Asks for 5000 to show that the limit is capped at 500. As the file is shuffled, taking its
  // last 500 lines without sorting by time would fail here.
  auto tail = usage_read_tail(home.path(), 5000);
  ASSERT_EQ(tail.size(), 500u);
  EXPECT_EQ(tail.back().recorded_at, 1'050u);
  EXPECT_TRUE(std::is_sorted(tail.begin(), tail.end(),
                             [](const auto& a, const auto& b) { return a.recorded_at > b.recorded_at; }));
  // Same second: file order.
  for (std::size_t i = 0; i + 1 < tail.size(); ++i) {
    // Neighbours of different seconds are already covered by the sort check; only ties say
    // something about stability.
    if (tail[i].recorded_at != tail[i + 1].recorded_at) continue;
    auto pos = [&](const UsageObservation& o) { return std::find(all.begin(), all.end(), o) - all.begin(); };
    EXPECT_LT(pos(tail[i]), pos(tail[i + 1]));
  }
  EXPECT_EQ(usage_ledger_summary(home.path()).count, 500u);
  const auto ranking = usage_agent_ranking(home.path(), 4);
  ASSERT_EQ(ranking.size(), 1u);
  EXPECT_EQ(ranking[0].trials, 500u);
  EXPECT_EQ(usage_read_tail(home.path(), 0).size(), 1u);
  EXPECT_EQ(usage_read_tail(home.path(), 7).size(), 7u);

  // Only the last 5000 lines are read: an observation before them, however
  // new, is not seen.
  auto early = sample(9'999'999, "early");
  std::string text = lines_of({early});
  // The filler is 2500 junk lines and 2500 blank ones. Blank lines have to count towards the 5000:
  // if they were skipped, only 2502 lines would remain and the early observation would come back
  // into view.
  for (int i = 0; i < 5000; ++i) text += i % 2 ? "\n" : "junk\n";
  text += lines_of({sample(5)});
  write_ledger(home.path(), text);
  tail = usage_read_tail(home.path(), 10);
  ASSERT_EQ(tail.size(), 1u);
  EXPECT_EQ(tail[0].recorded_at, 5u);
}

TEST(UsageLedger, BadLinesAreLeftOutAndABadByteBlanksTheReads) {
  testing::TempDir home;
  auto wrong = sample(20);
  wrong.elapsed_secs = 99;  // fingerprint no longer matches
  const std::string good = lines_of({sample(10), sample(30, "q", {"qwen"})});
  const std::string torn = usage_observation_line(sample(40)).substr(0, 100);
  // After the two good lines come a blank one, a line with a wrong fingerprint ended by CR LF, and
  // a torn one without an ending. Each is skipped on its own and the good lines still count.
  write_ledger(home.path(), good + "\n" + usage_observation_line(wrong) + "\r\n" + torn);
  EXPECT_EQ(usage_read_tail(home.path(), 10).size(), 2u);

  // Unlike a bad line, a byte that is not UTF-8 voids the whole read, so the two good lines
  // disappear too. Summary and ranking then behave as for an empty ledger, without an error.
  write_ledger(home.path(), good + "\xff\n");
  EXPECT_TRUE(usage_read_tail(home.path(), 10).empty());
  const auto summary = usage_ledger_summary(home.path());
  EXPECT_EQ(summary, usage_summarize({}));
  EXPECT_EQ(summary.ready_for_ml_reason, "besoin d'au moins 30 observations sur 2 projets (actuel: 0 obs / 0 projets)");
  EXPECT_TRUE(usage_agent_ranking(home.path(), 4).empty());

  testing::TempDir empty;
  EXPECT_TRUE(usage_read_tail(empty.path(), 10).empty());
  EXPECT_EQ(usage_ledger_summary(empty.path()).count, 0u);
}

TEST(UsageLedger, SummaryCountsAndReadiness) {
  auto obs = [](std::uint64_t t, std::string project, std::vector<std::string> agents, bool gate,
                std::string status, std::uint64_t elapsed) {
    auto o = sample(t, std::move(project), std::move(agents), gate, std::move(status));
    // The elapsed time is changed without sealing again. That works because `usage_summarize`
    // takes the list as given; the same observations read from a ledger would be dropped.
    o.elapsed_secs = elapsed;
    return o;
  };
  std::vector<UsageObservation> list = {
      obs(1, "a", {"codex", "qwen"}, true, "succeeded", 10),
      obs(2, "a", {" Fable "}, false, "failed", 21),
      obs(3, "b", {"qwen"}, true, "cancelled", 5),
      obs(4, "B", {"phi", "qwen"}, false, "paused", 0),
  };
  list[0].arrangement = "duo";
  list[1].token_kind = "measured";
  list[1].measured_prompt_tokens = 100;
  list[1].measured_generated_tokens = 7;
  list[2].token_kind = "measured";  // absent counts add nothing
  list[3].measured_prompt_tokens = 1000;  // not measured: left out
  auto s = usage_summarize(list);
  EXPECT_EQ(s.schema, "corvane.usage-ledger.v1");
  // "paused" is counted here but in none of the three status figures, so succeeded, failed and
  // cancelled need not add up to the count.
  EXPECT_EQ(s.count, 4u);
  EXPECT_EQ(s.succeeded, 1u);
  EXPECT_EQ(s.failed, 1u);
  EXPECT_EQ(s.cancelled, 1u);
  EXPECT_EQ(s.projects, 3u);  // "b" and "B" differ
  EXPECT_EQ(s.mean_elapsed_secs, 9u);  // 36 / 4
  EXPECT_EQ(s.measured_token_observations, 2u);
  EXPECT_EQ(s.measured_prompt_tokens_total, 100u);
  EXPECT_EQ(s.measured_generated_tokens_total, 7u);
  // A run is a cloud run as soon as one agent is: codex with qwen counts, and so does " Fable ",
  // since the name is trimmed and lowered first. Runs without any cloud agent are the local-only
  // ones.
  EXPECT_EQ(s.cloud_runs, 2u);
  EXPECT_EQ(s.local_only_runs, 2u);
  EXPECT_EQ(s.cloud_gate_success, 1u);
  EXPECT_EQ(s.cloud_mean_elapsed_secs, 15u);  // 31 / 2
  EXPECT_EQ(s.arrangements, 4u);  // "duo", " Fable ", "qwen", "phi+qwen"
  EXPECT_FALSE(s.ready_for_ml);

  // Readiness on the ledger itself.
  struct Ready {
    int count, projects;
    bool ready;
  };
  // Both thresholds are inclusive and both are needed: 29 observations fail despite 5 projects, 30
  // fail with a single project, and 30 with 2 just pass.
  for (const auto& c : {Ready{29, 5, false}, Ready{30, 1, false}, Ready{30, 2, true}}) {
    testing::TempDir home;
    std::vector<UsageObservation> many;
    for (int i = 0; i < c.count; ++i) many.push_back(sample(100 + i, fmt::format("p{}", i % c.projects)));
    write_ledger(home.path(), lines_of(many));
    s = usage_ledger_summary(home.path());
    EXPECT_EQ(s.ready_for_ml, c.ready) << c.count << "/" << c.projects;
    EXPECT_EQ(s.ready_for_ml_reason,
              c.ready ? "seuil minimal d'observations comparables atteint ; validation hors echantillon encore requise"
                      : fmt::format("besoin d'au moins 30 observations sur 2 projets (actuel: {} obs / {} projets)",
                                    c.count, c.projects));
  }
}

TEST(UsageLedger, RankingByWilsonLowerBound) {
  testing::TempDir home;
  std::vector<UsageObservation> list;
  std::uint64_t t = 1;
  // Nine wins in ten give a lower bound near 0.596, while grok's single win gives only about
  // 0.207. Codex therefore ranks first although grok's rate is 1.0: few trials weigh less.
  for (int i = 0; i < 10; ++i) list.push_back(sample(t++, "p", {"codex"}, i < 9));
  list.push_back(sample(t++, "p", {"grok", "grok"}, true));  // one trial, however often listed
  // "xcorrect_y" must vanish as well, so the test markers are looked for anywhere in the name and
  // not just at its start.
  list.push_back(sample(t++, "p", {"correct_stub", "broken_stub", "xcorrect_y"}, true));
  // Same record for a local and two cloud agents: local first, then by id.
  list.push_back(sample(t++, "p", {"qwen", "zeta", "kimi"}, false));
  write_ledger(home.path(), lines_of(list));
  const auto ranking = usage_agent_ranking(home.path(), 16);
  std::vector<std::string> order;
  for (const auto& r : ranking) order.push_back(r.agent);
  // The last three have no win in one trial and a lower bound of 0, so only the tie-breaks order
  // them. Zeta coming after kimi shows that it does not count as local either.
  EXPECT_EQ(order, (std::vector<std::string>{"codex", "grok", "qwen", "kimi", "zeta"}));
  EXPECT_NEAR(ranking[0].wilson_lo, 0.596, 0.001);
  EXPECT_NEAR(ranking[0].wilson_hi, 0.982, 0.001);
  EXPECT_DOUBLE_EQ(ranking[0].rate, 0.9);
  EXPECT_EQ(ranking[0].trials, 10u);
  EXPECT_EQ(ranking[0].wins, 9u);
  EXPECT_EQ(ranking[1].trials, 1u);
  EXPECT_NEAR(ranking[1].wilson_lo, 0.207, 0.001);
  EXPECT_DOUBLE_EQ(ranking[1].wilson_hi, 1.0);
  EXPECT_TRUE(ranking[2].local);
  EXPECT_FALSE(ranking[3].local);
  // A tolerance is used because the bound is a difference of two nearly equal floating-point
  // values and may miss zero by rounding.
  EXPECT_NEAR(ranking[4].wilson_lo, 0.0, 1e-12);

  // Limits: 0 counts as 1, more than 16 as 16.
  list.clear();
  // Makes 40 agents, agent00 to agent39, each with one win in one trial. With everything equal the
  // id decides, and the two-digit padding keeps text order the same as number order.
  for (int i = 0; i < 5; ++i) {
    std::vector<std::string> agents;
    for (int k = 0; k < 8; ++k) agents.push_back(fmt::format("agent{:02}", i * 8 + k));
    list.push_back(sample(t++, "p", agents, true));
  }
  write_ledger(home.path(), lines_of(list));
  EXPECT_EQ(usage_agent_ranking(home.path(), 0).size(), 1u);
  EXPECT_EQ(usage_agent_ranking(home.path(), 40).size(), 16u);
  EXPECT_EQ(usage_agent_ranking(home.path(), 3).size(), 3u);
  EXPECT_EQ(usage_agent_ranking(home.path(), 0)[0].agent, "agent00");
}

TEST(UsageLedger, CloudAgents) {
  // The last two names need Unicode rules: a no-break space and an em space are trimmed, and the
  // Kelvin sign lowers to a plain "k". Handling ASCII alone would miss both.
  for (const char* cloud : {"grok", " KIMI\t", "Fable", "codex", "\u00A0Codex\u2003", "gro\u212A"}) {
    EXPECT_TRUE(usage_is_cloud_agent(cloud)) << cloud;
  }
  // The whole name has to match, so "codex2" and "grok-cli" are not cloud agents.
  for (const char* other : {"", " ", "qwen", "codex2", "cuda", "grok-cli"}) {
    EXPECT_FALSE(usage_is_cloud_agent(other)) << other;
  }
}

// A ledger far past its reading window is cut down to what the reads see,
// through a whole-file rewrite: the summary and the ranking stay the same.
TEST(UsageLedger, BoundingKeepsWhatTheReadsSee) {
  testing::TempDir home;
  std::vector<UsageObservation> list;
  std::mt19937 rng(3);
  for (int i = 0; i < 10'200; ++i) {
    // Times are drawn at random, with many equal seconds, so file order and time order differ. The
    // rewrite must keep the file order, or ties would come out differently in the tail compared
    // below. The fixed seed makes each run the same.
    auto o = sample(1'000 + rng() % 3'000, fmt::format("p{}", i % 7),
                    {i % 3 ? "codex" : "qwen", fmt::format("a{}", i % 11)}, i % 4 != 0,
                    i % 5 ? "succeeded" : "failed");
    o.observation_id = fmt::format("uo{}", i);
    list.push_back(sealed(o));
  }
  std::string text = lines_of(list);
  // Adds three bad lines, counting the blank one and the torn end: 10,203 lines in all, above the
  // bound of 10,000. The last 5000 then hold 4,997 valid observations.
  text += "junk line\n\n";
  text += usage_observation_line(list[3]).substr(0, 40);  // torn at the end
  write_ledger(home.path(), text);
  const auto ledger = usage_ledger_file(home.path());
  const auto summary = usage_ledger_summary(home.path());
  const auto ranking = usage_agent_ranking(home.path(), 16);
  const auto tail = usage_read_tail(home.path(), 500);

  // Called directly, without the lease its callers must hold; that is acceptable here only because
  // nothing else uses this temporary home.
  auto bounded = detail::usage_bound_ledger_locked(ledger);
  ASSERT_TRUE(bounded);
  EXPECT_TRUE(*bounded);
  const auto lines = ledger_lines(home.path());
  EXPECT_EQ(lines.size(), 4'997u);  // the valid ones of the last 5000 lines
  EXPECT_EQ(usage_ledger_summary(home.path()), summary);
  EXPECT_EQ(usage_agent_ranking(home.path(), 16), ranking);
  EXPECT_EQ(usage_read_tail(home.path(), 500), tail);
  // A second call finds 4,997 lines, below the bound, and leaves the file alone. The cut goes well
  // under the limit, so a full ledger is not rewritten at every append.
  EXPECT_FALSE(*detail::usage_bound_ledger_locked(ledger));

  // Through an append: the file shrinks and keeps the new observation last.
  write_ledger(home.path(), text);
  auto stored = usage_append_run_observation(home.path(), run_input());
  ASSERT_TRUE(stored);
  const auto after = ledger_lines(home.path());
  // The count shows that the new line is part of the window being cut: the last 5000 lines hold
  // it, the three bad ones and 4,996 older observations, so 4,997 remain. Bounding first and
  // appending afterwards would give 4,998.
  EXPECT_EQ(after.size(), 4'997u);
  EXPECT_EQ(after.back(), usage_observation_line(*stored));

  // A small ledger is left alone.
  write_ledger(home.path(), lines_of({sample(1), sample(2)}));
  EXPECT_FALSE(*detail::usage_bound_ledger_locked(ledger));
  EXPECT_EQ(ledger_lines(home.path()).size(), 2u);
}

}  // namespace
}  // namespace corvane
