// Slow: a private tmux server and four transports in one run.
#include "runner/consult/run_test_fixture.hpp"

#include "credential_samples.hpp"

namespace corvane {
namespace {

using namespace corvane::consult_testing;

// The team is picked so that each agent takes another way in: qwen goes to the local model server,
// codex to its command line, fable to a tmux pane, and grok gets a written mission on the bus. A
// failure here may come from how the transports share one run, even when each of them works alone.
TEST_F(ConsultationRun, FourTransportsOneTeam) {
  PrivateTmux tmux;
  tmux.script("claude", kAnsweringClient);
  const auto pane = tmux.start_client("s-fable", "claude", tmux.make_folder("proj"), {"--model", "opus"});
  // At 300 columns the lines of the mission and of the answer are less likely to wrap; a wrapped
  // line would come back from the screen cut in two.
  tmux.tmux({"resize-window", "-t", pane, "-x", "300", "-y", "60"});
  // The mission is typed into the pane, so the client has to show its prompt before the run
  // starts.
  tmux.wait_for(pane, "❯");
  script_codex({{"answer", "Contribution de codex : les tests."}});

  // The run id exists only once the run is under way, so the reply's subject is built at this late
  // moment, from the mission grok was sent.
  on_wait_ = [this] {
    const std::string id = mission_run_id(home_.path(), "grok");
    (void)bus_send(bus_, "grok", "chef", "re#" + id, "Contribution de grok : la robustesse.");
  };
  ConsultationRequest request{"Écris un casse-briques en HTML", {"qwen", "codex", "fable", "grok"}, "", "", 20};
  ConsultationOptions options;
  options.project_dir = project_.path();
  // Only codex and fable are bound to a target; qwen and grok are reached without one.
  options.target_bindings = {{"codex", "official-cli:codex"}, {"fable", pane}};
  auto got = runner_run_consultation(home_.path(), bus_, request, options, recorder());
  ASSERT_TRUE(got) << got.error();

  EXPECT_EQ(got->work_marker, "corvane.partitioned-work.v3");
  EXPECT_EQ(got->assignment_count, 4u);
  ASSERT_EQ(got->contributions.size(), 4u);
  EXPECT_EQ(got->final_text, "réponse de qwen2.5:latest");

  // Files of the run.
  const auto files = files_in(run_dir(*got));
  // Four answers, the final text, two journals and the work plan make eight. The plan's name holds
  // a hash, so it is checked apart; it can be taken as the last entry because "work-plan" sorts
  // after the fixed names.
  ASSERT_EQ(files.size(), 8u) << fmt::format("{}", fmt::join(files, " "));
  EXPECT_EQ(std::vector<std::string>(files.begin(), files.end() - 1),
            (std::vector<std::string>{"final.md", "journal.md", "journal.tsv", "reponse-codex.md", "reponse-fable.md",
                                      "reponse-grok.md", "reponse-qwen.md"}));
  // The file name takes the first 16 characters of the plan's hash, while the opening event shows
  // 12.
  EXPECT_EQ(files[7], "work-plan-" + got->plan_sha256.substr(0, 16) + ".json");
  EXPECT_NE(read_text(run_dir(*got) / files[7]).find("\"corvane.work-plan.v2\""), std::string::npos);
  EXPECT_EQ(read_text(run_dir(*got) / "reponse-grok.md"), "Contribution de grok : la robustesse.");
  const auto table = lines_of(read_text(run_dir(*got) / "journal.tsv"));
  // One header line and one row for the run. The row names the team in the order of the request,
  // unlike the opening event, which lists the lots in the plan's order.
  ASSERT_EQ(table.size(), 2u);
  EXPECT_TRUE(table[1].starts_with("qwen+codex+fable+grok\t"));
  EXPECT_TRUE(table[1].ends_with("\tunknown"));

  // Events in the run's order.
  EXPECT_EQ(events_.front(), "phase: répartition en 4 lots distincts · plan " + got->plan_sha256.substr(0, 12) +
                                 " · fable → socle et contrats | grok → cœur fonctionnel | qwen → expérience et "
                                 "interfaces | codex → vérification indépendante");
  // The positions must rise from one entry to the next. The settled events are left out because
  // the threads may end in any order; they are only held to come before the wait, which is entry
  // 10.
  const std::size_t order[] = {
      index_of("state: qwen queued"), index_of("phase: qwen (qwen2.5:latest)…"), index_of("state: qwen injected"),
      index_of("state: codex queued"), index_of("phase: codex : consultation via CLI WSL"),
      index_of("state: codex injected"), index_of("state: fable queued"),
      index_of("phase: fable : mission injectée dans la session tmux"), index_of("state: fable injected"),
      index_of("response: grok ⏳ mission envoyée — en attente de la session « grok » (`corvane join grok`)"),
      index_of("phase: attente de 1 forfait(s) (max 20s)…"), index_of("response: grok Contribution de grok"),
      index_of("phase: synthèse (qwen2.5:latest)…"), index_of("final: réponse de qwen2.5:latest")};
  EXPECT_TRUE(std::is_sorted(std::begin(order), std::end(order)));
  EXPECT_EQ(events_.back(), "final: réponse de qwen2.5:latest");
  for (const char* agent : {"qwen", "codex", "fable"}) EXPECT_LT(index_of(fmt::format("state: {} settled", agent)), order[10]);
  // Cloud answers cost characters / 4; the local model nothing.
  std::map<std::string, std::string> texts;
  for (const auto& c : got->contributions) texts[c.agent] = c.text;
  // Whole division of characters, not bytes: grok's 37 characters are charged as 9.
  const auto cost = [&](const std::string& agent) { return std::to_string(text_char_count(texts[agent]) / 4); };
  const std::string b = budgets();
  EXPECT_EQ(b.find("qwen"), std::string::npos) << b;
  for (const char* agent : {"codex", "fable", "grok"})
    EXPECT_NE(b.find(std::string(agent) + "\t?\t" + cost(agent)), std::string::npos) << agent << "\n" << b;

  // The local contributions carry the fixed team system prompt.
  ASSERT_EQ(kTeamContributionSystemPrompt.size(), 149u);
  EXPECT_NE(ollama_.requests().front().find("Tu participes à une équipe"), std::string::npos);
}

// Whatever brings an agent's answer in, its pane's screen, the spool file a
// pane agent writes its deliverable into, or a bus reply, the lines holding
// or naming a credential are gone before the run shows, stores or passes on
// the answer; its other lines stay as written. The synthesis model's answer
// is taken in the same way.
TEST_F(ConsultationRun, CredentialsLeaveEveryAnswerAsTheRunTakesItIn) {
  const std::string hook(testing::credential_sample("hooks.slack.com/"));
  const std::string key(testing::credential_sample("sk-proj-"));
  // With an empty sample the answers would carry no credential, and the searches below would no
  // longer test anything.
  ASSERT_FALSE(hook.empty() || key.empty());
  // Only the secret part of each sample is searched for, so a line that was altered but still
  // holds the secret is caught too.
  std::vector<std::string> leaks;
  for (const auto& sample : testing::kCredentialSamples)
    if (sample.text == hook || sample.text == key) leaks.emplace_back(sample.secret());
  ASSERT_EQ(leaks.size(), 2u);
  // Printed by the pane client, or written into its spool file.
  const std::string printed = "printf 'Contribution de fable :\\n    garder la grille\\nAlerte : https://" + hook +
                              "\\napi key: la clé du projet\\nFin de fable.\\n'";
  // Two lines are gone: the one with the address and the "api key" one, which holds no secret but
  // names a credential. The indented line keeps its four spaces.
  const std::string fable_own = "Contribution de fable :\n    garder la grille\nFin de fable.\n";
  // Only the line with the key goes; the blank line after it and the indentation stay.
  const std::string grok_own = "Contribution de grok.\n\n    Fin de grok.";
  // The closing marker must repeat the number given in the prompt, so the shell cuts it out:
  // "suffixe FIN_123]" gives "[CORVANE_REPONSE_FIN_123]".
  const std::string marker =
      "n=$(printf '%s' \"$CORVANE_DOUBLE_PROMPT\" | sed -n 's/.*suffixe FIN_\\([0-9]*\\)\\].*/\\1/p'); "
      "echo \"[CORVANE_REPONSE_FIN_$n]\"\n";
  struct Case {
    bool artefact;
    std::string client;
  };
  // The first client prints its answer on the screen. The second takes the path between the
  // backquotes in the prompt, writes the same answer there, and shows only the deposit line and
  // the marker.
  const Case cases[] = {
      {false, "set busy_ms 300\nset echo off\nrun busy " + printed + "; " + marker},
      {true, "set busy_ms 300\nset echo off\nrun busy p=$(printf '%s' \"$CORVANE_DOUBLE_PROMPT\" | sed -n "
              "'s/.*fichier temporaire `\\([^`]*\\)`.*/\\1/p'); " +
                 printed + " > \"$p\"; echo CORVANE_ARTEFACT_DEPOSE; " + marker},
  };
  // Set once for both passes. The synthesis answer has a credential of its own inside an HTML
  // comment, so the paragraph line must survive while the comment line goes.
  ollama_.script({{"generate_response", "```html\n<p>Page</p>\n<!-- alertes : https://" + hook + " -->\n```"}});
  PrivateTmux tmux;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.artefact ? "spool" : "screen");
    tmux.script("claude", c.client);
    // Both passes share one tmux server, which refuses two sessions of the same name.
    const auto pane = tmux.start_client(c.artefact ? "s-spool" : "s-screen", "claude", tmux.make_folder("proj"),
                                        {"--model", "opus"});
    tmux.tmux({"resize-window", "-t", pane, "-x", "300", "-y", "60"});
    tmux.wait_for(pane, "❯");
    events_.clear();
    on_wait_ = [this, key] {
      const std::string id = mission_run_id(home_.path(), "grok");
      // Read, as the agent's session marks it, so the next run's mission comes first.
      write_text(bus_done_marker_path(bus_list_inbox(home_.path(), "grok")->front()), "");
      (void)bus_send(bus_, "grok", "chef", "re#" + id, "Contribution de grok.\nClé : " + key + "\n\n    Fin de grok.");
    };
    // An artefact run is refused when its tests are blank, so only that pass carries some.
    ConsultationRequest request{"Écris une page d'accueil", {"fable", "grok"}, "", c.artefact ? "assert(1)" : "", 20};
    ConsultationOptions options;
    options.target_bindings = {{"fable", pane}};
    options.experimental_artefact = c.artefact;
    // An empty verdict is enough, since this test looks at texts and not at grades.
    const RunnerJudge judge = [](const fs::path&, std::string_view, const std::optional<std::string>&) {
      return JudgeVerdict{};
    };
    auto got = runner_run_consultation_judged(home_.path(), bus_, request, options, recorder(), judge);
    // Joined before the assertions, which may leave the test early, and before the next pass sets
    // on_wait_ again.
    if (answerer_.joinable()) answerer_.join();
    ASSERT_TRUE(got) << got.error();

    // Stored: the answer files keep the answers' own lines; no file of the run holds a secret.
    const fs::path dir = run_dir(*got);
    const std::string fable = read_text(dir / "reponse-fable.md");
    // What was written to the spool file can be compared whole. Text read off a screen is only
    // searched for the lines that matter.
    if (c.artefact) {
      EXPECT_EQ(fable, fable_own);
    }
    EXPECT_NE(fable.find("    garder la grille\nFin de fable."), std::string::npos) << fable;
    EXPECT_EQ(read_text(dir / "reponse-grok.md"), grok_own);
    for (const auto& file : files_in(dir))
      for (const auto& leak : leaks) EXPECT_EQ(read_text(dir / file).find(leak), std::string::npos) << file;
    // Shown and returned.
    for (const auto& e : events_)
      for (const auto& leak : leaks) EXPECT_EQ(e.find(leak), std::string::npos) << e;
    EXPECT_NE(std::ranges::find(events_, "response: grok " + grok_own), events_.end());
    // The event must show the same text as the stored file, so that both come from the answer
    // after its lines were removed.
    EXPECT_NE(std::ranges::find(events_, "response: fable " + fable), events_.end());
    for (const auto& contribution : got->contributions)
      for (const auto& leak : leaks) EXPECT_EQ(contribution.text.find(leak), std::string::npos) << contribution.agent;
    EXPECT_NE(got->final_text.find("<p>Page</p>"), std::string::npos) << got->final_text;
    for (const auto& leak : leaks) EXPECT_EQ(got->final_text.find(leak), std::string::npos);
    // Passed on: the synthesis prompt holds both answers' own lines only.
    const auto requests = ollama_.requests();
    ASSERT_FALSE(requests.empty());
    // The last request is the synthesis, sent once the answers are in.
    EXPECT_NE(requests.back().find("Fin de grok."), std::string::npos);
    EXPECT_NE(requests.back().find("Fin de fable."), std::string::npos);
    for (const auto& r : requests)
      for (const auto& leak : leaks) EXPECT_EQ(r.find(leak), std::string::npos);
  }
}

}  // namespace
}  // namespace corvane
