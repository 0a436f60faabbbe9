/*
 * Tests the launch arguments, the labels and the whole life of a worker session. The first two
 * tests are plain calls, while the session tests each build a PrivateTmux, open sessions with
 * client programs from its bin folder, and look at the result through raw tmux commands, the
 * client's log and the pane probe. Several of them guard against races between tmux listing a pane
 * and the client running in it, which is why they repeat openings or poll with a limit. Error
 * texts are compared word for word, so rewording a message in the code breaks them.
 */
#include "pilot/panes/worker.hpp"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "interactive_testing.hpp"
#include "pilot/panes/launch.hpp"
#include "pilot/panes/screen.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using corvane::testing::PrivateTmux;
using Args = std::vector<std::string>;
using Opt = std::optional<std::string>;

// The answer for an agent other than fable, codex or grok. It comes from the launch-argument check
// and passes unchanged through the label and the opening.
constexpr const char* kNoProfile = "aucun profil worker lecture/écriture n'est défini pour cet agent";
// Must stay identical to the text tmux_open_worker_session returns when the agent label or the
// launch profile differs.
constexpr const char* kSameName = "une session homonyme existe avec un autre profil Corvane ; ferme-la avant de la recréer";

// Whole argument lists are compared, so order counts. The codex mode travels inside one --config
// word with its own double quotes, unlike the separate flag and value used for fable and grok.
TEST(WorkerLaunch, ArgumentsPerClient) {
  struct Case {
    const char* agent;
    Opt model, mode;
    Args args;
  } ok[] = {
      {"fable", "opus", "high", {"--permission-mode", "auto", "--model", "opus", "--effort", "high"}},
      {" FABLE ", {}, {}, {"--permission-mode", "auto"}},
      {"codex", {}, "high",
       {"--ask-for-approval", "never", "--sandbox", "workspace-write", "--no-alt-screen", "--config",
        "model_reasoning_effort=\"high\""}},
      {"codex", {}, "minimal",
       {"--ask-for-approval", "never", "--sandbox", "workspace-write", "--no-alt-screen", "--config",
        "model_reasoning_effort=\"minimal\""}},
      {"grok", "grok-4", "xhigh",
       {"--permission-mode", "default", "--minimal", "--no-alt-screen", "--model", "grok-4", "--reasoning-effort",
        "xhigh"}},
      {"fable", "opus[1m]", {}, {"--permission-mode", "auto", "--model", "opus[1m]"}},
  };
  for (const auto& c : ok) {
    auto r = worker_launch_arguments(c.agent, c.model, c.mode);
    ASSERT_TRUE(r) << c.agent << ": " << r.error();
    EXPECT_EQ(*r, c.args) << c.agent;
  }
  // One row has an unknown agent together with a bad model and mode, and expects the agent's
  // error, which fixes the agent check as the first. "High" is refused although " FABLE " is
  // accepted: agent names are normalised, modes are not. "minimal" is valid for codex but not for
  // fable.
  struct Bad {
    const char* agent;
    Opt model, mode;
    const char* error;
  } bad[] = {
      {"kimi", {}, {}, kNoProfile},
      {"", {}, {}, kNoProfile},
      {"kimi", "bad model", "bad mode", kNoProfile},
      {"grok", {}, "max", "mode non supporté par ce client officiel"},
      {"fable", {}, "minimal", "mode non supporté par ce client officiel"},
      {"fable", {}, "High", "mode non supporté par ce client officiel"},
      {"fable", std::string(97, 'm'), {}, "modèle de profil invalide"},
      {"fable", "a/b", "high", "modèle de profil invalide"},
      {"fable", "", {}, "modèle de profil invalide"},
      {"codex", "gpt-5", "hi gh", "mode de profil invalide"},
  };
  for (const auto& c : bad) {
    auto r = worker_launch_arguments(c.agent, c.model, c.mode);
    ASSERT_FALSE(r) << c.agent;
    EXPECT_EQ(r.error(), c.error) << c.agent;
  }
  // The longest value accepted; the 97-character model in the table above is the first length
  // refused.
  EXPECT_TRUE(profile_value_check(std::string(96, 'a'), "modèle"));
  // The second parameter is the start of the message, so "profil de lancement" gives "profil de
  // lancement de profil invalide".
  EXPECT_EQ(profile_value_check("é", "profil de lancement").error(), "profil de lancement de profil invalide");
}

// An absent half reads "default", whereas an empty mode is an error. A bad model is reported even
// when the mode beside it is good.
TEST(WorkerLabels, LabelsAndOptionValues) {
  EXPECT_EQ(worker_profile_label(" Grok"), "write:grok:permissions-default-v1");
  EXPECT_EQ(worker_profile_label("fable"), "write:fable");
  EXPECT_EQ(worker_profile_label("CODEX"), "write:codex");
  EXPECT_EQ(worker_profile_label("kimi").error(), kNoProfile);
  EXPECT_EQ(execution_profile_option_value({}, {}), "default:default");
  EXPECT_EQ(execution_profile_option_value("opus", {}), "opus:default");
  EXPECT_EQ(execution_profile_option_value({}, "high"), "default:high");
  EXPECT_EQ(execution_profile_option_value("a b", "high").error(), "modèle de profil invalide");
  EXPECT_EQ(execution_profile_option_value("opus", "").error(), "mode de profil invalide");
  // Two panes belong to session "w", so the lookup has to return %2, the earlier one. "ma" begins
  // the label "main:0.0" but is not followed by a colon there, so it finds nothing.
  std::vector<TmuxPane> panes = {{"%1", "main:0.0", "/", "x"}, {"%2", "w:0.0", "/", "x"}, {"%3", "w:1.0", "/", "x"}};
  EXPECT_EQ(find_session_pane(panes, "w")->target, "%2");
  EXPECT_FALSE(find_session_pane(panes, "ma"));
}

// Most rows are valid up to one check and fail there, which pins the order of the messages. The
// first row is wrong in every field and must still report the session name.
TEST(WorkerSession, ChecksComeInOrder) {
  PrivateTmux tmux;
  const auto claude = (tmux.bin() / "claude").string();
  const auto folder = tmux.make_folder("proj").string();
  fs::create_directories(tmux.dir() / "odd dir");
  // Real copies under a path with a space and a name with a plus sign. They exist, so the
  // "introuvable" check lets them through and only the character check can refuse them.
  fs::copy_file(tmux.bin() / "claude", tmux.dir() / "odd dir" / "claude");
  fs::copy_file(tmux.bin() / "claude", tmux.dir() / "c+c");
  struct Case {
    std::string session, agent, client, folder;
    const char* error;
  } cases[] = {
      {"", "kimi", "", "", "nom de session tmux invalide"},
      {"a b", "fable", claude, folder, "nom de session tmux invalide"},
      {"a.b", "fable", claude, folder, "nom de session tmux invalide"},
      {"a:b", "fable", claude, folder, "nom de session tmux invalide"},
      {"séance", "fable", claude, folder, "nom de session tmux invalide"},
      {"w", "fable", "claude", folder, "client officiel introuvable"},
      {"w", "fable", claude + "-absent", folder, "client officiel introuvable"},
      {"w", "fable", folder, folder, "client officiel introuvable"},
      {"w", "fable", (tmux.dir() / "odd dir" / "claude").string(), folder,
       "chemin du client incompatible avec le lanceur borné"},
      {"w", "fable", (tmux.dir() / "c+c").string(), folder, "chemin du client incompatible avec le lanceur borné"},
      {"w", "fable", claude, "relative", "dossier de session invalide"},
      {"w", "fable", claude, folder + "/absent", "dossier de session invalide"},
      {"w", "fable", claude, claude, "dossier de session invalide"},
      {"w", "kimi", claude, folder, kNoProfile},
  };
  // The default opening passes neither model nor mode, so a model error needs the separate call
  // after the loop.
  for (const auto& c : cases) {
    auto r = tmux_open_worker_session_default(c.session, c.agent, c.client, c.folder);
    ASSERT_FALSE(r) << c.session << " " << c.client;
    EXPECT_EQ(r.error(), c.error) << c.session << " " << c.client;
  }
  // 97 characters is one over the limit. The agent, client and folder are good here, so the model
  // is the only thing to refuse.
  EXPECT_EQ(tmux_open_worker_session("w", "fable", claude, folder, std::string(97, 'x'), {}).error(),
            "modèle de profil invalide");
  // Nothing was started by a refused call.
  EXPECT_NE(tmux.tmux({"list-sessions"}).exit_code, 0u);
}

// Follows one session through opening, probing, reuse and refusal. The later steps depend on the
// pane sealed first as "write:fable" and "opus:high".
TEST(WorkerSession, OpensSealsReusesAndRefuses) {
  PrivateTmux tmux;
  const auto claude = (tmux.bin() / "claude").string();
  const auto folder = tmux.make_folder("proj");

  auto opened = tmux_open_worker_session("corvane-fable-w1", "fable", claude, folder.string(), "opus", "high");
  ASSERT_TRUE(opened) << opened.error();
  // The label is the session name, then window 0 and pane 0; find_session_pane relies on the part
  // up to the colon.
  EXPECT_EQ(opened->label, "corvane-fable-w1:0.0");
  // Read with raw tmux, so the newline is still there; the library functions trim it before
  // comparing.
  EXPECT_EQ(tmux.tmux({"show-options", "-p", "-v", "-t", opened->target, "@corvane_worker"}).stdout_bytes,
            "write:fable\n");
  EXPECT_EQ(read_pane_execution_profile(opened->target).value(), Opt("opus:high"));
  // An opening returns once the client's process is in place, which can be before it has drawn or
  // logged anything. Waiting for its screen comes before reading the log.
  tmux.wait_for(opened->target, "auto mode on");
  auto start = tmux.log("claude").front();
  EXPECT_EQ(start["argv"], Json::array({claude, "--permission-mode", "auto", "--model", "opus", "--effort", "high"}));
  // A process sees its working folder with symbolic links resolved, so the expected path is made
  // canonical too.
  EXPECT_EQ(start["cwd"], fs::canonical(folder).string());

  // The probe trusts the sealed pane as a managed worker.
  auto probe = pilot_probe_pane(opened->target, "fable");
  ASSERT_TRUE(probe) << probe.error();
  EXPECT_TRUE(probe->managed_worker);
  EXPECT_TRUE(probe->write_ready);
  EXPECT_EQ(probe->reason, "worker Corvane prêt pour consultation et construction");
  // The same pane asked about as codex is not managed, because its label is "write:fable" and not
  // "write:codex".
  EXPECT_FALSE(pilot_probe_pane(opened->target, "codex")->managed_worker);

  // Same request: the same pane, no second client.
  auto again = tmux_open_worker_session("corvane-fable-w1", " Fable", claude, folder.string(), "opus", "high");
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->target, opened->target);
  // Counts the start events in the client's log. A second one would mean that the repeated request
  // had launched another client instead of returning the pane.
  int starts = 0;
  for (const auto& e : tmux.log("claude")) starts += e["event"] == "start";
  EXPECT_EQ(starts, 1);

  // Another model, no model, another agent: refused.
  EXPECT_EQ(tmux_open_worker_session("corvane-fable-w1", "fable", claude, folder.string(), "sonnet", "high").error(),
            kSameName);
  // No model and no mode means "default:default", which differs from the sealed "opus:high".
  EXPECT_EQ(tmux_open_worker_session_default("corvane-fable-w1", "fable", claude, folder.string()).error(), kSameName);
  // Refused at the worker label already, so the launch profile is not compared.
  EXPECT_EQ(tmux_open_worker_session_default("corvane-fable-w1", "codex", (tmux.bin() / "codex").string(),
                                             folder.string())
                .error(),
            kSameName);
  // A same-named session that was never sealed is refused too.
  tmux.start_client("plain", "codex", folder, {"-x"});
  // The agent is the right one, but the pane has no worker option, so it does not count as
  // managed.
  EXPECT_EQ(tmux_open_worker_session_default("plain", "codex", (tmux.bin() / "codex").string(), folder.string()).error(),
            kSameName);
}

// tmux lists a new pane before it knows the folder of the client inside it;
// an opened session always tells its folder.
TEST(WorkerSession, OpenedPaneTellsItsFolder) {
  PrivateTmux tmux;
  const auto folder = tmux.make_folder("proj");
  // The race depends on timing and may not show in a single opening, so thirty sessions are opened
  // on the same server.
  for (int i = 0; i < 30; ++i) {
    const std::string session = "corvane-fable-w" + std::to_string(i);
    auto opened = tmux_open_worker_session_default(session, "fable", (tmux.bin() / "claude").string(), folder.string());
    ASSERT_TRUE(opened) << opened.error();
    // Compares the folder in the returned listing, which is the one seal_new_session tested. The
    // assertion stops at the first bad session and names it.
    ASSERT_EQ(opened->current_path, fs::canonical(folder).string()) << session;
  }
}

// tmux lists a new pane as soon as it has forked the pane's process, which
// moves to the folder and only then starts the client: a server with a large
// environment keeps it long in between. The opened pane is the client's.
TEST(WorkerSession, OpenedPaneRunsItsClient) {
  PrivateTmux tmux;
  // This session starts the server, which must be running before the environment file can be
  // loaded into it.
  tmux.start("keep", tmux.make_folder("k"), {"sleep", "600"});
  std::string environment;
  // The -g flag writes to the global environment, which tmux passes on to new panes. Putting the
  // 7000 settings in one file costs one tmux call instead of 7000.
  for (int i = 0; i < 7000; ++i) environment += "set-environment -g CORVANE_PAD_" + std::to_string(i) + " x\n";
  corvane::testing::write_text(tmux.dir() / "environment.conf", environment);
  ASSERT_EQ(tmux.tmux({"source-file", (tmux.dir() / "environment.conf").string()}).exit_code, 0);
  const auto folder = tmux.make_folder("proj");
  for (int i = 0; i < 3; ++i) {
    const std::string session = "corvane-fable-w" + std::to_string(i);
    auto opened = tmux_open_worker_session_default(session, "fable", (tmux.bin() / "claude").string(), folder.string());
    ASSERT_TRUE(opened) << opened.error();
    // A pane returned too early would show "tmux" here, the command of the forked process before
    // the client replaces it.
    EXPECT_EQ(opened->current_command, "claude") << session;
    EXPECT_EQ(detect_pane_agent(*opened), Opt("fable")) << session;
  }
}

// Unset and empty look the same to the reader but not to the match. Unset equals a default
// request, empty equals no request.
TEST(WorkerSession, MissingLaunchOptionMatchesOnlyADefaultRequest) {
  PrivateTmux tmux;
  const auto codex = (tmux.bin() / "codex").string();
  const auto folder = tmux.make_folder("proj").string();
  auto opened = tmux_open_worker_session_default("corvane-codex-w1", "codex", codex, folder);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(read_pane_execution_profile(opened->target).value(), Opt("default:default"));
  // With -u the option is removed altogether, while the worker label stays and still marks the
  // pane as managed.
  tmux.tmux({"set-option", "-p", "-u", "-t", opened->target, "@corvane_execution_profile"});
  EXPECT_EQ(read_pane_execution_profile(opened->target).value(), Opt());
  EXPECT_EQ(pane_execution_profile_matches(opened->target, {}, {}), true);
  EXPECT_EQ(pane_execution_profile_matches(opened->target, "gpt-5", {}), false);
  // Reuse succeeds on the worker label plus the rule that an unset profile stands for
  // "default:default".
  auto again = tmux_open_worker_session_default("corvane-codex-w1", "codex", codex, folder);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->target, opened->target);
  // A mode alone makes the expected value "default:high", which an unset option does not match.
  EXPECT_EQ(tmux_open_worker_session("corvane-codex-w1", "codex", codex, folder, {}, "high").error(), kSameName);

  // Sealing again rewrites the values; an empty option reads as none.
  ASSERT_TRUE(set_pane_execution_profile(opened->target, "gpt-5", "low"));
  EXPECT_EQ(pane_execution_profile_matches(opened->target, "gpt-5", "low"), true);
  // Sets the option to an empty value instead of removing it. tmux then reports success with no
  // text, so the match compares "" with "default:default" and fails.
  tmux.tmux({"set-option", "-p", "-t", opened->target, "@corvane_execution_profile", ""});
  EXPECT_EQ(read_pane_execution_profile(opened->target).value(), Opt());
  EXPECT_EQ(pane_execution_profile_matches(opened->target, {}, {}), false);

  // "%99" is well formed and passes the target check, so the failure comes from tmux finding no
  // such pane.
  EXPECT_EQ(set_pane_worker_profile("%99", "codex").error(), "impossible de sceller le profil worker tmux");
  EXPECT_EQ(set_pane_execution_profile("%99", {}, {}).error(), "impossible de sceller le profil d'exécution tmux");
  EXPECT_EQ(pane_is_managed_worker("no target", "codex").error(), "cible tmux invalide");
  // Reading the label of a missing pane gives false, while sealing it above is an error.
  EXPECT_EQ(pane_is_managed_worker("%99", "codex"), false);
}

// What the opening answers for a client that dies at once depends on when
// its death is seen, each answer right for its moment: before its pane is
// listed running, the pane is not detected; between the listing and a seal,
// that seal fails and the session is closed; after both seals, the sealed
// pane comes back and its session ends with the client. Either way no
// session of that name is left.
TEST(WorkerSession, ClientThatDiesAtOnce) {
  PrivateTmux tmux;
  // Makes the grok client exit right after it starts, so its death can fall before, between or
  // after the two seals.
  tmux.script("grok", "reset\nstart gone\nexit gone 3\n");
  // Another session keeps the server up once the worker's session has ended.
  tmux.start("keep", tmux.make_folder("k"), {"sleep", "600"});
  // The errors of the sealing stage. A failure to create the session at all has another text and
  // would fail the test.
  const std::set<std::string> failures = {"session créée mais panneau tmux non détecté",
                                          "impossible de sceller le profil worker tmux",
                                          "impossible de sceller le profil d'exécution tmux"};
  auto r = tmux_open_worker_session_default("corvane-grok-w1", "grok", (tmux.bin() / "grok").string(),
                                            tmux.make_folder("g").string());
  // Both outcomes are accepted, since the timing decides which one occurs. A returned pane must
  // still be the right session running grok, not a pane listed too early.
  if (r) {
    EXPECT_TRUE(r->label.starts_with("corvane-grok-w1:")) << r->label;
    EXPECT_EQ(r->current_command, "grok");
  } else {
    EXPECT_TRUE(failures.contains(r.error())) << r.error();
  }
  bool gone = false;
  // Waits at most 200 x 50 ms = 10 s and stops as soon as the session is gone. After a success it
  // may take a moment to end.
  for (int poll = 0; poll < 200 && !gone; ++poll) {
    // The "=" asks tmux for an exact session name; without it tmux also accepts a name that merely
    // begins this way.
    gone = tmux.tmux({"has-session", "-t", "=corvane-grok-w1"}).exit_code != 0;
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(gone);
}

// A managed fable worker whose only marker line is a menu is trusted when
// its screen shows auto mode; a busy one stays busy.
TEST(WorkerSession, ManagedWorkerRules) {
  PrivateTmux tmux;
  tmux.script("claude",
              "screen menu\nPick one\n❯\u00A01. Yes\n  2. No\n⏵⏵ auto mode on\nend\n"
              "set busy_ms 600000\non ready submit busy\n");
  auto opened = tmux_open_worker_session_default("corvane-fable-w2", "fable", (tmux.bin() / "claude").string(),
                                                 tmux.make_folder("f").string());
  ASSERT_TRUE(opened) << opened.error();
  // Waits for the client's normal screen, so that the control command reaches a client already
  // running.
  tmux.wait_for(opened->target, "? for shortcuts");
  tmux.control("claude", "goto menu");
  tmux.wait_for(opened->target, "Pick one");
  auto menu = pilot_probe_pane(opened->target, "fable");
  ASSERT_TRUE(menu) << menu.error();
  EXPECT_EQ(classify_pane_screen("fable", tmux.capture(opened->target)).state, "unknown");
  // The pane is 24 rows high and the screen 5 lines: blank rows fill the last 12.
  EXPECT_EQ(menu->state, "unknown");
  // Six rows leave no long run of blank lines under the menu, so its text falls within the last 12
  // rows.
  tmux.tmux({"resize-window", "-t", opened->target, "-y", "6"});
  // The menu is requested again so that it is drawn for the new height.
  tmux.control("claude", "goto menu");
  // The redraw takes a moment, so the probe is repeated for up to 100 x 50 ms = 5 s. The probe
  // after the loop supplies the values checked, whether or not the wait succeeded.
  for (int i = 0; i < 100 && pilot_probe_pane(opened->target, "fable")->state != "ready"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  menu = pilot_probe_pane(opened->target, "fable");
  EXPECT_EQ(menu->state, "ready");
  EXPECT_TRUE(menu->consultation_ready && menu->write_ready && menu->managed_worker);
  EXPECT_EQ(menu->reason, "worker Corvane prêt pour consultation et construction");

  // Managed and ready are separate answers: the seal on the pane still counts while the client is
  // busy, but writing is refused until it is done.
  tmux.control("claude", "goto busy");
  tmux.wait_for(opened->target, "esc to interrupt");
  auto busy = pilot_probe_pane(opened->target, "fable");
  EXPECT_EQ(busy->state, "busy");
  EXPECT_TRUE(busy->managed_worker);
  EXPECT_FALSE(busy->write_ready);
}

}  // namespace
}  // namespace corvane
