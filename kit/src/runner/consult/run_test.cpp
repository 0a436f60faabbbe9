/*
 * Runs whole consultations against scripted doubles of the model server and the codex command
 * line, with a real bus folder, and checks what comes back, which events were emitted and what the
 * run left on disk and in the budgets. The fixture's hooks send bus replies or create files at a
 * chosen moment of the run, and the recorded events then prove the order of the phases. Scripts,
 * hooks and recorded events last until replaced, so a test with several runs resets them in
 * between. The later tests call the model thread and the outcome rules directly on hand-made
 * values.
 */
#include "runner/consult/run_test_fixture.hpp"

namespace corvane {
namespace {

using namespace corvane::consult_testing;

// Six messages reach chef and only the fifth counts. The others fail one rule each: kimi was sent
// no mission, "../x" is no known agent, one subject does not name the run, one body reaches the
// read limit and is taken as empty, and the last comes after grok's answer was already accepted.
// The oversized one must not use up grok's single answer.
TEST_F(ConsultationRun, BusAnswersCountOnlyFromAgentsSentAMission) {
  script_codex({{"usage_limit", true}});
  on_wait_ = [this] {
    const std::string id = mission_run_id(home_.path(), "grok");
    (void)bus_send(bus_, "kimi", "chef", "re#" + id, "kimi sans mission");
    (void)bus_send(bus_, "../x", "chef", "re#" + id, "hors catalogue");
    (void)bus_send(bus_, "grok", "chef", "autre sujet", "pas pour ce run");
    (void)bus_send(bus_, "grok", "chef", "re#" + id, std::string(kBusAnswerReadLimit, 'x'));  // read as empty
    (void)bus_send(bus_, "grok", "chef", "re#" + id, "première réponse de grok");
    (void)bus_send(bus_, "grok", "chef", "re#" + id, "seconde réponse de grok");
  };
  // codex fails (strict off); the wait still ends once grok has answered.
  ConsultationRequest request{"Une tâche", {"codex", "grok"}, "qwen", "", 300};
  ConsultationOptions options;
  options.project_dir = project_.path();
  options.target_bindings = {{"codex", "official-cli:codex"}};
  // A steady clock is not moved by changes to the system time, so the measured span can be relied
  // on.
  const auto started = std::chrono::steady_clock::now();
  auto got = runner_run_consultation(home_.path(), bus_, request, options, recorder());
  ASSERT_TRUE(got) << got.error();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 150s);  // long before the 300 s limit
  ASSERT_EQ(got->contributions.size(), 1u);
  EXPECT_EQ(got->contributions[0].agent, "grok");
  EXPECT_EQ(got->contributions[0].text, "première réponse de grok");
  // The lot given to codex has no answer, so the split of the work is not proven even though grok
  // delivered.
  EXPECT_EQ(got->work_marker, "corvane.unproven-work.v1");
  // Final text, two journals, work plan and grok's answer. The failed codex gets no answer file.
  EXPECT_EQ(files_in(run_dir(*got)).size(), 5u) << fmt::format("{}", fmt::join(files_in(run_dir(*got)), " "));
  // Seen from a run's folder, "../x" would lead to this path if a sender's name were used as a
  // path.
  EXPECT_FALSE(fs::exists(home_.path() / "runs" / "x"));
  // 24 characters divided by 4, so 6 is charged to grok. The failed codex and the ignored messages
  // cost nothing.
  EXPECT_EQ(budgets(), "grok\t?\t" + std::to_string(text_char_count("première réponse de grok") / 4) + "\n");
  for (const auto& e : events_) {
    EXPECT_FALSE(e.starts_with("response: kimi") || e.starts_with("response: ../x") || e.find("pas pour ce run") != std::string::npos ||
                 e.find("seconde") != std::string::npos)
        << e;
  }
  // A failure gives two neighbouring events: the state, then a bracketed notice where the answer
  // would have been.
  EXPECT_EQ(index_of("state: codex failed") + 1, index_of("response: codex (session tmux indisponible : "));
  // Nothing was marked as read.
  EXPECT_EQ(bus_list_inbox(bus_, "chef")->size(), 6u);
}

// A bus answer may come back while the team's threads still run, before the
// run starts waiting: it counts all the same, taken at the wait's first look
// whatever the time limit. What chef's inbox held before the first mission
// went out is never taken, even under this run's id.
TEST_F(ConsultationRun, BusAnswerBeforeTheWaitCounts) {
  on_event_ = [this](const std::string& e) {
    if (e.starts_with("state: qwen queued")) {
      // Grok has no mission to read the id from yet, so it is taken from the only folder under
      // runs. This needs a home in which no other run took place.
      const std::string id = fs::directory_iterator(home_.path() / "runs")->path().filename().string();
      (void)bus_send(bus_, "grok", "chef", "re#" + id, "avant la mission");
    }
    // At this point grok's mission is out and the wait has not begun, which the event positions
    // below confirm.
    if (e.starts_with("state: qwen settled"))
      (void)bus_send(bus_, "grok", "chef", "re#" + mission_run_id(home_.path(), "grok"), "réponse de grok");
  };
  ConsultationRequest request{"Une tâche", {"qwen", "grok"}, "", "", 2};
  auto got = runner_run_consultation(home_.path(), bus_, request, ConsultationOptions{}, recorder());
  ASSERT_TRUE(got) << got.error();
  std::map<std::string, std::string> texts;
  // Compared by agent, because this test does not depend on the order of collection.
  for (const auto& c : got->contributions) texts[c.agent] = c.text;
  EXPECT_EQ(texts, (std::map<std::string, std::string>{{"grok", "réponse de grok"}, {"qwen", "réponse de qwen2.5:latest"}}));
  // The position is checked first because the event right after it is read. That event must be
  // grok's answer, with nothing in between.
  const std::size_t waiting = index_of("phase: attente de 1 forfait(s) (max 2s)…");
  ASSERT_LT(waiting + 1, events_.size());
  EXPECT_LT(index_of("state: qwen settled"), waiting);
  EXPECT_EQ(events_[waiting + 1], "response: grok réponse de grok");
  EXPECT_EQ(read_text(run_dir(*got) / "reponse-grok.md"), "réponse de grok");
  for (const auto& e : events_) EXPECT_EQ(e.find("avant la mission"), std::string::npos) << e;
  // Both messages are still there: taking an answer does not remove it from the inbox.
  EXPECT_EQ(bus_list_inbox(bus_, "chef")->size(), 2u);
}

TEST_F(ConsultationRun, StrictFailures) {
  // A failed thread fails the run only after the other threads ended.
  // qwen answers only once codex has failed, however slow the machine.
  script_codex({{"usage_limit", true}});
  // This file ties the two agents together: the callback creates it when codex fails, and the
  // model server holds back qwen's answer until it exists. The order then does not depend on
  // timing.
  const auto codex_failed = tmp_.path() / "codex-failed";
  on_event_ = [&](const std::string& e) {
    if (e.starts_with("state: codex failed")) write_text(codex_failed, "");
  };
  ollama_.script({{"routes", {{"POST /api/generate", {{"hold_until", codex_failed.string()}, {"json", {{"response", "lente"}, {"done", true}, {"prompt_eval_count", 1}, {"eval_count", 1}}}}}}}});
  ConsultationRequest request{"Une tâche", {"qwen", "codex"}, "", "", 30};
  ConsultationOptions options;
  options.project_dir = project_.path();
  options.target_bindings = {{"codex", "official-cli:codex"}};
  options.strict = true;
  auto failed = runner_run_consultation(home_.path(), bus_, request, options, recorder());
  ASSERT_FALSE(failed);
  // In strict mode the run's error opens with the name of the agent that failed.
  EXPECT_TRUE(failed.error().starts_with("codex : ")) << failed.error();
  EXPECT_LT(index_of("state: codex failed"), index_of("state: qwen settled"));
  // The 19 characters are exactly "state: qwen settled"; whatever follows in that event is
  // ignored. As it is the last event, the run waited for qwen and then stopped without a
  // synthesis.
  EXPECT_EQ(events_.back().substr(0, 19), "state: qwen settled");
  // Even qwen's finished answer leaves no trace in the budgets.
  EXPECT_EQ(budgets(), "");

  // No transport: the GPU worker needs no target, yet has none.
  on_event_ = nullptr;
  events_.clear();
  // Strict is still on from the first half, so the missing transport becomes the error of the run.
  request.team = {"cuda"};
  auto lost = runner_run_consultation(home_.path(), bus_, request, options, recorder());
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error(), "cuda : transport de consultation indisponible");
  // The agent goes straight to failed, with no queued state before it and no wait or synthesis
  // after it.
  EXPECT_EQ(events_, (std::vector<std::string>{"state: cuda failed cuda : transport de consultation indisponible"}));
}

// Both requests are turned down before the run folder, the missions and the first event, so the
// caller has nothing to undo before asking again.
TEST_F(ConsultationRun, SetUpRefusalsWriteAndEmitNothing) {
  ConsultationOptions options;
  ConsultationRequest unknown{"t", {"qwen", "x"}, "", "", 30};
  EXPECT_EQ(runner_run_consultation(home_.path(), bus_, unknown, options, recorder()).error(), "agent inconnu : x");
  // The tests are not empty but hold only white space, which counts as having none.
  ConsultationRequest blank{"t", {"qwen"}, "", " \n ", 30};
  options.experimental_artefact = true;
  EXPECT_EQ(runner_run_consultation(home_.path(), bus_, blank, options, recorder()).error(),
            "un artefact expérimental exige des tests objectifs non vides");
  // Checked once for both refusals, since the recorded events were not cleared in between.
  EXPECT_TRUE(events_.empty());
  EXPECT_FALSE(fs::exists(home_.path() / "runs"));
  // The inbox of an unknown agent reads as an empty list, not as an error.
  EXPECT_TRUE(bus_list_inbox(bus_, "x")->empty());
  EXPECT_TRUE(ollama_.requests().empty());
}

TEST_F(ConsultationRun, OutcomeErrorsLeaveNoJournalAndChargeNothing) {
  const Json ok = {{"done", true}, {"prompt_eval_count", 1}, {"eval_count", 1}};
  // Copies the common fields and adds the text, so the cases differ only in what the model says.
  const auto answer = [&](std::string text) {
    Json j = ok;
    j["response"] = std::move(text);
    return Json{{"json", j}};
  };
  struct Case {
    std::string name;
    Json synthesis;
    std::string error;
  };
  // The synthesis can fail in three ways: the server refuses, the answer is only white space, or
  // nothing is left once the claims of having run something are taken out. In the last case both
  // sentences are such claims.
  const Case cases[] = {
      {"synthesis refused", {{"status", 500}, {"json", {{"error", "panne"}}}}, "synthèse locale indisponible : "},
      {"blank synthesis", answer(" \n "), "la synthèse locale est vide"},
      {"only claims", answer("J'ai testé. Les tests passent!"),
       "la synthèse de consultation ne contenait que des revendications d'exécution"},
  };
  script_codex({{"answer", "Contribution de codex."}});
  ConsultationOptions options;
  options.project_dir = project_.path();
  options.target_bindings = {{"codex", "official-cli:codex"}};
  for (const auto& c : cases) {
    // Codex answers through its command line, so this route serves the synthesis alone and the
    // failure cannot come from a contribution.
    ollama_.script({{"routes", {{"POST /api/generate", c.synthesis}}}});
    events_.clear();
    ConsultationRequest request{"Une tâche " + c.name, {"codex"}, "", "", 30};
    auto got = runner_run_consultation(home_.path(), bus_, request, options, recorder());
    ASSERT_FALSE(got) << c.name;
    EXPECT_TRUE(got.error().starts_with(c.error)) << c.name << ": " << got.error();
    // The run stops inside the synthesis phase: no final event follows.
    EXPECT_EQ(events_.back(), "phase: synthèse (qwen2.5:latest)…") << c.name;
  }
  // Three runs failed, and each left its own folder. The answer was stored before the synthesis
  // was tried, so it is kept, but there is no final text and no journal.
  for (const auto& run : fs::directory_iterator(home_.path() / "runs")) {
    const auto files = files_in(run.path());
    EXPECT_EQ(files.size(), 2u) << fmt::format("{}", fmt::join(files, " "));  // receipt and answer only
  }
  EXPECT_EQ(budgets(), "");

  // Some claims: the neutralising phase comes before Final, final.md holds the
  // neutralised text, and the judge sees it in the run folder.
  ollama_.script({{"routes", {{"POST /api/generate", answer("Il faut une grille. J'ai testé la grille.")}}}});
  events_.clear();
  // Stays without a value if the judge is never called, which an empty string could not tell apart
  // from an empty text.
  std::optional<std::string> judged;
  const RunnerJudge judge = [&](const fs::path& dir, std::string_view text, const std::optional<std::string>& tests) {
    // The final text must already be on disk when the judge is called, and be the same text it is
    // handed.
    EXPECT_EQ(read_text(dir / "final.md"), text);
    // The tests reach the judge with their outer spaces untouched, though blank ones are refused
    // at set-up.
    EXPECT_EQ(tests, std::optional<std::string>(" assert(1) "));
    judged = std::string(text);
    // One test passed out of one, which the journal's last column records as true.
    return judge_compiled_verdict("js", true, JudgeTestCounts{1, 1}, "ok");
  };
  ConsultationRequest request{"Une tâche", {"codex"}, "", " assert(1) ", 30};
  auto got = runner_run_consultation_judged(home_.path(), bus_, request, options, recorder(), judge);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(index_of("phase: synthèse : revendications d'exécution neutralisées") + 1, index_of("final: "));
  EXPECT_EQ(judged, got->final_text);
  // Only the sentence that claims a test was run is neutralised; the advice before it is kept.
  EXPECT_NE(got->final_text.find("Il faut une grille"), std::string::npos);
  EXPECT_EQ(got->work_marker, "corvane.solo-work.v3");
  EXPECT_TRUE(read_text(run_dir(*got) / "journal.tsv").ends_with("\ttrue\n"));
  // 22 characters make 5. The three failed runs above used codex as well and added nothing, since
  // the charge comes only with a successful outcome.
  EXPECT_EQ(budgets(), "codex\t?\t" + std::to_string(text_char_count("Contribution de codex.") / 4) + "\n");
}

TEST_F(ConsultationRun, NobodyAnswered) {
  // A limit of zero seconds still sends the mission and announces the wait, but grok has no time
  // to answer. That is a result, not an error.
  ConsultationRequest request{"Une tâche", {"grok"}, "", "", 0};
  auto got = runner_run_consultation(home_.path(), bus_, request, ConsultationOptions{}, recorder());
  ASSERT_TRUE(got) << got.error();
  // The list is complete: with no contribution there is neither a synthesis phase nor a final
  // event.
  EXPECT_EQ(events_, (std::vector<std::string>{
                         "response: grok ⏳ mission envoyée — en attente de la session « grok » (`corvane join grok`)",
                         "phase: attente de 1 forfait(s) (max 0s)…"}));
  EXPECT_EQ(got->final_text, "");
  EXPECT_EQ(got->work_marker, "corvane.unproven-work.v1");
  // The final file is written even when empty, so its presence does not show that somebody
  // answered.
  EXPECT_EQ(read_text(run_dir(*got) / "final.md"), "");
  // The list of contributions is empty, hence the blank lines in a row. The mean delay is 0 when
  // there is nothing to average.
  EXPECT_EQ(read_text(run_dir(*got) / "journal.md"),
            "# Mission #" + got->run_id + "\ntâche : Une tâche\néquipe : grok\n\n\nplan : " + got->plan_sha256 +
                " · réponses : 0 · tokens mesurés localement ou estimés cloud : ~0 · délai moyen 0s\n");
  EXPECT_TRUE(read_text(run_dir(*got) / "journal.tsv").ends_with("\tunknown\n"));
  EXPECT_TRUE(ollama_.requests().empty());
  const auto mission = bus_message_parse(read_text(bus_list_inbox(bus_, "grok")->front()));
  EXPECT_EQ(mission.from, "chef");
  EXPECT_TRUE(mission.body.starts_with("[MISSION #" + got->run_id + " — ÉQUIPE : grok]\n\nTÂCHE :\n"));
  // The command tells the agent to use the subject "re#" plus the run id, and that is the subject
  // by which a reply is matched to its run.
  EXPECT_TRUE(mission.body.ends_with("Réponds au chef :\n  CORVANE_ME=grok corvane send chef \"re#" + got->run_id +
                                     "\" \"<ta contribution>\""));
}

TEST_F(ConsultationRun, ArenaRunAndThrowingCallback) {
  // phi is not installed on the double: its thread fails and the run goes on.
  ConsultationRequest request{"Une tâche", {"qwen", "phi"}, "", "", 30};
  auto arena = runner_run_consultation_arena(home_.path(), bus_, request, ConsultationOptions{});
  ASSERT_TRUE(arena) << arena.error();
  ASSERT_EQ(arena->contributions.size(), 1u);
  // Two lots were given out and only one was answered.
  EXPECT_EQ(arena->work_marker, "corvane.unproven-work.v1");

  // The callback throws while qwen's thread runs: the thread is joined
  // (an unjoined thread would end the program) and the exception passes on.
  ollama_.script({{"routes", {{"POST /api/generate", {{"delay_ms", 800}}}}}});
  // Throws at phi's first event. Qwen's thread was started before and its answer is held back for
  // 800 ms, so it is still running when the exception leaves the callback.
  const RunnerCallback throwing = [&](RunnerEvent e) {
    if (text_of(e).starts_with("state: phi queued")) throw std::runtime_error("rappel en panne");
  };
  EXPECT_THROW((void)runner_run_consultation(home_.path(), bus_, request, ConsultationOptions{}, throwing),
               std::runtime_error);
}

TEST_F(ConsultationRun, LowBudgetFallsBackLocallyOrWarnsWhenStrict) {
  // The columns are agent, limit and amount spent. With 6000 of 10000 gone, codex already counts
  // as close to its limit.
  write_text(home_.path() / "budgets.tsv", "codex\t10000\t6000\n");
  script_codex({{"answer", "Contribution de codex."}});
  ConsultationRequest request{"Une tâche", {"codex"}, "", "", 30};
  ConsultationOptions options;
  options.project_dir = project_.path();
  options.target_bindings = {{"codex", "official-cli:codex"}};
  auto local = runner_run_consultation(home_.path(), bus_, request, options, recorder());
  ASSERT_TRUE(local) << local.error();
  // The replacement is announced right after qwen is queued, so the reader learns why an agent
  // outside the request appears.
  EXPECT_EQ(index_of("state: qwen queued") + 1, index_of("phase: ⚠️ codex proche de la limite → repli local qwen"));
  ASSERT_EQ(local->contributions.size(), 1u);
  EXPECT_EQ(local->contributions[0].agent, "qwen");
  EXPECT_EQ(local->work_marker, "corvane.unproven-work.v1");  // the lot stays codex's
  EXPECT_NE(read_text(run_dir(*local) / "journal.md").find("- qwen · lot non résolu : "), std::string::npos);
  // The local model costs nothing and codex was never asked, so the file is unchanged.
  EXPECT_EQ(budgets(), "codex\t10000\t6000\n");

  events_.clear();
  // Strict keeps the agent the request named: the low budget then only gives a warning, and codex
  // answers for its own lot, which makes the work solo.
  options.strict = true;
  auto strict = runner_run_consultation(home_.path(), bus_, request, options, recorder());
  ASSERT_TRUE(strict) << strict.error();
  EXPECT_EQ(events_.front(), "phase: ⚠️ codex : quota déclaré faible ; sélection explicite conservée");
  EXPECT_EQ(strict->contributions[0].agent, "codex");
  EXPECT_EQ(strict->work_marker, "corvane.solo-work.v3");
}

TEST_F(ConsultationRun, OllamaThreadOutcomes) {
  // The job is run on the test's own thread; the result holds either an answer or a failure, never
  // both.
  OllamaContributionJob job{"qwen2.5:latest", "prompt", "m1-qwen", "lot 1/1 · tout", std::nullopt, 30, true};
  auto answer = runner_thread_ollama(job);
  ASSERT_TRUE(std::holds_alternative<runner::ContributionAnswer>(answer));
  const auto& a = std::get<runner::ContributionAnswer>(answer);
  // The number reported by the model server, as the source below says, and not an estimate from
  // the length of the text.
  EXPECT_EQ(a.tokens, 42u);
  EXPECT_EQ(a.label, "lot 1/1 · tout");
  EXPECT_EQ(a.source, runner::ContributionSource::OllamaCount);

  // This model is not installed on the double, so the job fails instead of answering.
  job.model = "phi4:14b";
  auto missing = std::get<runner::ContributionFailure>(runner_thread_ollama(job));
  EXPECT_EQ(missing.kind, AgentRunState::Failed);
  // The marker exists before the job starts. The model is still the missing one, so the result
  // also shows that a cancellation is looked at before the model is.
  const fs::path marker = tmp_.path() / "cancel";
  write_text(marker, "cancel\n");
  job.cancel_marker = marker.string();
  EXPECT_EQ(std::get<runner::ContributionFailure>(runner_thread_ollama(job)).kind, AgentRunState::Cancelled);
}

// The marker vouches for the split only if there are lots, each lot's agent contributed, and no
// two lots overlap. One lot gives solo, several give partitioned, and anything else is unproven.
TEST(ConsultationOutcomeRules, WorkMarkers) {
  const auto lot = [](std::string agent, std::string role, std::string scope) {
    WorkAssignment a;
    a.agent = std::move(agent);
    a.role = std::move(role);
    a.scope = std::move(scope);
    return a;
  };
  const std::vector<WorkAssignment> solo{lot("fable", "r", "s")};
  const std::vector<WorkAssignment> three{lot("a", "r1", "s1"), lot("b", "r2", "s2"), lot("c", "r3", "s3")};
  // Roles differ but a and b share the scope s1, so the lots are not distinct although everybody
  // answered.
  const std::vector<WorkAssignment> shared{lot("a", "r1", "s1"), lot("b", "r2", "s1"), lot("c", "r3", "s3")};
  const std::vector<Contribution> all{{"a", "x", 1}, {"b", "x", 2}, {"c", "x", 3}};
  const std::vector<Contribution> fable{{"fable", "x", 0}};
  // Names are compared exactly, so a change of case means the lot has no answer.
  const std::vector<Contribution> fable_other_case{{"Fable", "x", 0}};
  EXPECT_EQ(runner_work_marker(solo, fable), "corvane.solo-work.v3");
  EXPECT_EQ(runner_work_marker(solo, fable_other_case), "corvane.unproven-work.v1");
  EXPECT_EQ(runner_work_marker(solo, {}), "corvane.unproven-work.v1");
  EXPECT_EQ(runner_work_marker(three, all), "corvane.partitioned-work.v3");
  EXPECT_EQ(runner_work_marker(shared, all), "corvane.unproven-work.v1");
  EXPECT_EQ(runner_work_marker({}, all), "corvane.unproven-work.v1");
}

TEST(ConsultationOutcomeRules, JudgeSuccess) {
  JudgeVerdict nothing;
  EXPECT_EQ(runner_judge_success(nothing), "unknown");
  JudgeVerdict counted;
  // No test passed out of none: once counts are present, an empty set of tests is a failure and
  // not "unknown".
  counted.test_counts = JudgeTestCounts{0, 0};
  EXPECT_EQ(runner_judge_success(judge_grade_verdict(counted)), "false");
  EXPECT_EQ(runner_judge_success(judge_compiled_verdict("rust", true, JudgeTestCounts{2, 2}, "ok")), "true");
  EXPECT_EQ(runner_judge_success(judge_compiled_verdict("rust", true, JudgeTestCounts{1, 2}, "tests")), "false");
  // A good grade alone proves nothing; it counts as success only once the verdict also says what
  // kind of thing was judged.
  JudgeVerdict ok_only;
  ok_only.grade = JudgeGrade::ok;
  EXPECT_EQ(runner_judge_success(ok_only), "unknown");
  ok_only.kind = "html";
  EXPECT_EQ(runner_judge_success(ok_only), "true");
}

TEST(ConsultationOutcomeRules, MeanDelayAndUnresolvedLots) {
  // The task ends with a space on purpose: the journal and the task key must both keep it.
  ConsultationRequest request{"t ", {"fable", "grok"}, "", "", 30};
  CollectedRun run;
  run.run_id = "m1";
  run.plan_sha256 = "ab";
  WorkAssignment a;
  a.agent = "fable";
  a.role = "socle";
  run.team["fable"] = a;
  // Kimi has a contribution but no entry in the team, so its line says the lot is unresolved
  // instead of naming a role.
  run.contributions = {{"fable", "x", 1}, {"kimi", "y", 2}};
  run.tokens_total = 9;
  // The mean is passed in: delays of 1 and 2 average 1.5, given here as 1 in whole seconds.
  EXPECT_EQ(runner_journal_markdown(request, run, 1),
            "# Mission #m1\ntâche : t \néquipe : fable, grok\n\n- fable · socle : 1s\n- kimi · lot non résolu : 2s\n\n"
            "plan : ab · réponses : 2 · tokens mesurés localement ou estimés cloud : ~9 · délai moyen 1s\n");
  // The total of 9 tokens shows only in the markdown; the two token columns come from fields this
  // run leaves at zero.
  EXPECT_EQ(runner_journal_table(request, run, 1, "unknown"),
            "arrangement\ttask_key\tcloud_tk\tlocal_tk\tdelay_s\tjudge_success\nfable+grok\t" + runner_task_key("t ") +
                "\t0\t0\t1\tunknown\n");
  // The key is made from the exact text, so two tasks that differ by one trailing space are kept
  // apart.
  EXPECT_NE(runner_task_key("t "), runner_task_key("t"));
}

}  // namespace
}  // namespace corvane
