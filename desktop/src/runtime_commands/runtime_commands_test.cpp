// The workbench, the project list and the runtime probe. Workbench calls go
// through the shipped program so that each one sees its own fresh HOME.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <map>

#include "interactive_testing.hpp"
#include "orchestration/workbench.hpp"
#include "platform/files.hpp"
#include "platform/json.hpp"
#include "platform/wsl.hpp"
#include "runtime_commands/runtime_probe.hpp"
#include "test_support/corvane_cli.hpp"
#include "test_support/project_fixture.hpp"
#include "testing.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using testing::invoke_cli;

// A failure is recorded with EXPECT, since ASSERT cannot be used in a function that returns a
// value, so the calling test goes on. A non-zero exit still returns whatever was printed, and a
// command that yields no result returns an empty string.
std::string run_out(Command cmd) {
  auto out = run_command_with_timeout(std::move(cmd), std::chrono::seconds(300));
  EXPECT_TRUE(out && out->exit_code == 0) << cmd.display();
  return out ? decode_output_trimmed(out->stdout_bytes) : "";
}

// Output comes back trimmed, so callers compare it without a final newline. HOME is not set here,
// so git runs with the test's own environment and not with that of a Workbench.
std::string git(const fs::path& dir, std::vector<std::string> args) {
  Command cmd("git");
  cmd.cwd = dir;
  for (auto& a : args) cmd.arg(std::move(a));
  return run_out(std::move(cmd));
}

// An unreadable file gives a marker text, so a comparison fails with a visible value and the test
// carries on.
std::string slurp(const fs::path& p) { return read_file(p).value_or("<absent>"); }

// Size and modification time of every file below `dir`, .git included.
std::map<std::string, std::pair<std::uintmax_t, fs::file_time_type>> tree_stamp(const fs::path& dir) {
  std::map<std::string, std::pair<std::uintmax_t, fs::file_time_type>> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    // Keying by path makes two stamps comparable whatever order the iterator takes. An added,
    // removed or rewritten file changes the result; directories are not recorded.
    if (e.is_regular_file()) out[e.path().string()] = {e.file_size(), e.last_write_time()};
  }
  return out;
}

// One instance is one user: repeated calls on it see the same HOME and state directory, which is
// how the tests check what a second call does.
struct Workbench {
  testing::TempDir user;   // HOME
  testing::TempDir state;  // CORVANE_HOME
  fs::path dir() const { return user.path() / "projects" / "corvane-workbench"; }
  testing::CliAnswer call(const std::string& command = "project_list") const {
    return invoke_cli(state.path(), command, "", std::nullopt, {{"HOME", user.path().string()}});
  }
  Json rows() const {
    auto a = call();
    EXPECT_EQ(a.status, 0u) << a.answer;
    // An answer that does not parse becomes an empty array, so the size checks in the tests fail
    // without an exception.
    return json_parse_strict(a.answer).value_or(Json::array());
  }
};

std::vector<std::string> ids(const Json& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.at("id").get<std::string>());
  return out;
}

TEST(Workbench, FirstCallCreatesItSecondChangesNothingAndMissingFilesComeBack) {
  Workbench w;
  const Json rows = w.rows();
  ASSERT_EQ(rows.size(), 1u);
  // Comparing the compact text pins the order of the keys as well as their values. The path is
  // spliced in unescaped, which holds as long as it has no quote or backslash.
  EXPECT_EQ(json_compact(rows[0]),
            R"({"id":"vudizuz-corvane","name":"Vudizuz Corvane","kind":"app","localPath":")" + w.dir().string() +
                R"(","remoteAlias":"","remotePath":"","allowedPaths":["index.html","game.js","styles.css","README.md","assets/"],"gates":["python3 verify.py"],"preferredAgents":["fable","grok","codex"],"notes":"Bac à sable Git privé pour prototypes et mini-jeux.","configured":true,"gitReady":true})");
  EXPECT_EQ(slurp(w.dir() / "README.md").size(), 72u);
  EXPECT_EQ(slurp(w.dir() / "verify.py"), kWorkbenchVerifyPy);
  EXPECT_EQ(kWorkbenchVerifyPy.size(), 776u);
  EXPECT_EQ(git(w.dir(), {"log", "--format=%s"}), "Initialise l'atelier privé Corvane");
  EXPECT_EQ(git(w.dir(), {"ls-files"}), "README.md\nverify.py");
  // No corvane-loderunner folder exists in this home, so its profile must not be registered. The
  // profile test below creates that folder and expects the row.
  EXPECT_FALSE(fs::exists(w.state.path() / "projects" / "loderunner-corvane.project"));

  // The stamps cover .git and the profile files, so even a rewrite with identical bytes would show
  // through its modification time.
  const auto before = tree_stamp(w.user.path());
  const auto profiles = tree_stamp(w.state.path() / "projects");
  EXPECT_EQ(w.rows(), rows);
  EXPECT_EQ(tree_stamp(w.user.path()), before);
  EXPECT_EQ(tree_stamp(w.state.path() / "projects"), profiles);

  // The two files are treated differently: a deleted one is restored, an edited one keeps the
  // user's text. The commit count stays at 1, so the listing does not commit the edit either.
  fs::remove(w.dir() / "verify.py");
  ASSERT_TRUE(write_file_whole(w.dir() / "README.md", "mine\n"));
  EXPECT_EQ(w.rows(), rows);
  EXPECT_EQ(slurp(w.dir() / "verify.py"), kWorkbenchVerifyPy);
  EXPECT_EQ(slurp(w.dir() / "README.md"), "mine\n");
  EXPECT_EQ(git(w.dir(), {"rev-list", "--count", "HEAD"}), "1");
}

TEST(Workbench, ConcurrentCallsBothSucceedWithOneCommit) {
  Workbench w;
  // The async policy forces two threads; a deferred call would only start at get(), and the two
  // programs would then run one after the other instead of racing for the same HOME.
  auto first = std::async(std::launch::async, [&] { return w.call(); });
  auto second = std::async(std::launch::async, [&] { return w.call(); });
  const auto a = first.get();
  const auto b = second.get();
  EXPECT_EQ(a.status, 0u) << a.answer;
  EXPECT_EQ(b.status, 0u) << b.answer;
  EXPECT_EQ(a.answer, b.answer);
  EXPECT_EQ(git(w.dir(), {"rev-list", "--count", "HEAD"}), "1");
}

TEST(Workbench, ACutInitialisationIsFinishedAndACommittedOneLeftAlone) {
  Workbench w;
  fs::create_directories(w.dir());
  // A bare init leaves a repository without a commit, as a first call stopped halfway would. The
  // listing has to add the commit and the identity.
  git(w.dir(), {"init", "-q"});
  ASSERT_EQ(w.rows().size(), 1u);
  EXPECT_EQ(git(w.dir(), {"log", "--format=%s"}), "Initialise l'atelier privé Corvane");
  EXPECT_EQ(git(w.dir(), {"config", "user.name"}), "Corvane Local");

  ASSERT_TRUE(write_file_whole(w.dir() / "index.html", "<canvas>"));
  git(w.dir(), {"add", "index.html"});
  git(w.dir(), {"commit", "-qm", "mine"});
  // Once the repository has a commit of the user's own, another listing must leave HEAD where it
  // is.
  const auto head = git(w.dir(), {"rev-parse", "HEAD"});
  ASSERT_EQ(w.rows().size(), 1u);
  EXPECT_EQ(git(w.dir(), {"rev-parse", "HEAD"}), head);
}

TEST(Workbench, ProfilesAreRegisteredReplacedOnlyFromWslPathsAndListedInOrder) {
  Workbench w;
  const auto projects = w.user.path() / "projects";
  auto repo = [&](const std::string& name) {
    const auto dir = projects / name;
    fs::create_directories(dir);
    git(dir, {"init", "-q"});
    return dir.string();
  };
  // ASSERT_TRUE only leaves this lambda, not the test, so a failed save is reported and the lines
  // after it still run.
  auto save = [&](std::string id, std::string name, std::string path) {
    auto saved = project_save(w.state.path(), testing::app_profile(std::move(id), std::move(name), path));
    ASSERT_TRUE(saved) << saved.error();
  };
  // No profile is saved for this folder; the listing itself must register it, which gives the
  // loderunner-corvane row expected below.
  repo("corvane-loderunner");
  // A user's own sample profile in its Linux form is theirs; one still in the
  // Windows form of a WSL folder is replaced.
  save("major-motion-corvane", "Mine", repo("corvane-major-motion"));
  save("b1-corvane", "beta", repo("b1"));
  save("b2-corvane", "Beta", repo("b2"));
  save("z-corvane", "ZED", repo("z"));
  save("m-corvane", "mid", repo("m"));
  save("a-corvane", "Aardvark", repo("a"));
  // This profile and the next have git repositories, but their ids lack the "-corvane" ending, and
  // neither is listed. The nogit one has the ending but no repository, and is left out too.
  save("corvane", "Bare word", repo("bare"));
  save("other", "Other", repo("other"));
  fs::create_directories(projects / "nogit");
  save("nogit-corvane", "No git", (projects / "nogit").string());
  ProjectProfile old;
  old.id = "vudizuz-corvane";
  old.name = "Old";
  old.kind = "app";
  // Unescaped, this reads \\wsl.localhost\Ubuntu\old. Row 0 must then carry the new name and not
  // "Old".
  old.local_path = "\\\\wsl.localhost\\Ubuntu\\old";
  ASSERT_TRUE(write_file_whole(projects_dir(w.state.path()) / "vudizuz-corvane.project", project_render(old)));

  const Json rows = w.rows();
  // vudizuz-corvane leads although its id would sort near the end. The other rows ascend by id,
  // and the names saved above ascend too when case is ignored: Aardvark, beta, Beta, mid, Mine,
  // ZED.
  EXPECT_EQ(ids(rows), (std::vector<std::string>{"vudizuz-corvane", "a-corvane", "b1-corvane", "b2-corvane",
                                                 "loderunner-corvane", "m-corvane", "major-motion-corvane",
                                                 "z-corvane"}));
  EXPECT_EQ(rows[0].at("name"), "Vudizuz Corvane");
  EXPECT_EQ(rows[4].at("gates"), Json::array({"python3 verify.py"}));
  EXPECT_EQ(rows[6].at("name"), "Mine");
  // The profile names verify.py as its gate, yet the listing must not write that file into a
  // folder the user made.
  EXPECT_FALSE(fs::exists(projects / "corvane-loderunner" / "verify.py"));
}

TEST(Workbench, WithoutAUserHomeTheListFailsAndTheProbeSaysSo) {
  testing::TempDir state;
  auto a = invoke_cli(state.path(), "project_list", "", std::nullopt, {{"HOME", ""}});
  EXPECT_NE(a.status, 0u);
  EXPECT_NE(a.answer.find("dossier utilisateur du runtime indisponible"), std::string::npos) << a.answer;
  EXPECT_FALSE(fs::exists(state.path() / "projects"));
  auto s = invoke_cli(state.path(), "runtime_status", "", std::nullopt, {{"HOME", ""}});
  EXPECT_EQ(s.status, 0u);
  auto status = json_parse_strict(s.answer).value_or(Json::object());
  EXPECT_EQ(status.value("note", ""), "Dossier utilisateur du runtime indisponible");
  // The default is the opposite of the expected value, so a missing key fails the check.
  EXPECT_EQ(status.value("healthy", true), false);
}

TEST(Workbench, VerifyScriptJudgesTheHtmlOfItsFolder) {
  struct Case {
    std::map<std::string, std::string> files;
    std::string out;
    std::uint32_t status;
  };
  // Exit status 0 needs all four marks. Tags match in any case, but requestAnimationFrame must be
  // spelt exactly. A game.js beside the page satisfies both javascript and controls, even without
  // a key event in it. In the last case the script tag sits in sub/c.html and does not count, so
  // only the folder's own HTML is read.
  const std::vector<Case> cases{
      {{}, "aucun fichier HTML produit", 1},
      {{{"a.txt", "<canvas>"}}, "aucun fichier HTML produit", 1},
      {{{"index.html", "<CANVAS><Script>requestAnimationFrame keydown"}},
       "vudizuz_web_game {'canvas': True, 'javascript': True, 'animation': True, 'controls': True}", 0},
      {{{"index.html", "<canvas>"}, {"game.js", "requestAnimationFrame(loop)"}},
       "vudizuz_web_game {'canvas': True, 'javascript': True, 'animation': True, 'controls': True}", 0},
      {{{"index.html", "<canvas>"}, {"game.js", "requestanimationframe"}},
       "vudizuz_web_game {'canvas': True, 'javascript': True, 'animation': False, 'controls': True}", 1},
      {{{"a.html", "<canvas>"}, {"b.html", "pointermove"}, {"sub/c.html", "<script>"}},
       "vudizuz_web_game {'canvas': True, 'javascript': False, 'animation': False, 'controls': True}", 1},
  };
  for (const auto& c : cases) {
    testing::TempDir dir;
    ASSERT_TRUE(write_file_whole(dir.path() / "verify.py", kWorkbenchVerifyPy));
    for (const auto& [name, text] : c.files) {
      // Creates sub for "sub/c.html"; for plain names the parent is the existing temporary
      // directory and nothing happens.
      fs::create_directories((dir.path() / name).parent_path());
      ASSERT_TRUE(write_file_whole(dir.path() / name, text));
    }
    Command py("python3");
    py.arg("verify.py");
    py.cwd = dir.path();
    auto out = run_command_with_timeout(std::move(py), std::chrono::seconds(300));
    ASSERT_TRUE(out);
    EXPECT_EQ(decode_output_trimmed(out->stdout_bytes), c.out);
    EXPECT_EQ(out->exit_code, c.status) << c.out;
  }
}

TEST(Workbench, ACommandPastTwentySecondsOrFailingCountsAsFailed) {
  EXPECT_TRUE(run_command_20s(Command("sh"), {"-c", "exit 0"}));
  EXPECT_FALSE(run_command_20s(Command("sh"), {"-c", "exit 3"}));
  // A program that cannot be started gives the same false as one that exits with 3.
  EXPECT_FALSE(run_command_20s(Command("/nonexistent/tool"), {}));
}

// The probe reads the real user home, the state home of CORVANE_HOME and the
// tools of the login PATH, which each case sets.
class RuntimeProbe : public ::testing::Test {
 protected:
  // The user's home is probed once per process, with the full PATH.
  void SetUp() override { (void)wsl_home_linux(); }
  // Runs even when a test stops at an ASSERT, so a narrowed PATH does not leak into the next test.
  void TearDown() override { wsl_override_login_path(std::nullopt); }
  // A PATH holding only the named tools.
  void only_tools(const std::vector<std::string>& tools) {
    for (const auto& t : tools) {
      // The lookup has to come before the override below, which hides the real tool directories.
      auto real = wsl_which(t);
      ASSERT_TRUE(real) << t;
      fs::create_symlink(*real, bin_.path() / t);
    }
    wsl_override_login_path(bin_.path().string());
  }
  testing::TempDir home_;
  // Members are initialised in declaration order, and this one reads home_, so it must stay below
  // it.
  testing::ScopedEnv env_{"CORVANE_HOME", home_.path().string()};
  testing::TempDir bin_;
};

TEST_F(RuntimeProbe, NotesFollowTheFirstMissingPiece) {
  testing::PrivateTmux tmux;
  only_tools({"git", "which", "env"});
  RuntimeStatus s = runtime_probe();
  EXPECT_TRUE(s.git_ready);
  EXPECT_FALSE(s.tmux_installed);
  EXPECT_EQ(s.tmux_sessions, 0u);
  EXPECT_EQ(s.note, "tmux absent de l'environnement de travail");
  EXPECT_FALSE(s.healthy);

  wsl_override_login_path(std::nullopt);
  s = runtime_probe();
  // Having no open session changes the note but not the health, unlike the missing tmux above.
  EXPECT_EQ(s.note, "Runtime prêt · aucune session forfait ouverte");
  EXPECT_TRUE(s.healthy);
  EXPECT_EQ(s.host, "Linux natif");
  EXPECT_EQ(s.policy_digest.size(), 64u);
  EXPECT_EQ(s.policy_mode, "recommend_only");

  // The long sleep keeps each session alive while the probes below count them.
  tmux.start("one", tmux.dir(), {"sleep", "600"});
  tmux.start("two", tmux.dir(), {"sleep", "600"});
  s = runtime_probe();
  EXPECT_EQ(s.tmux_sessions, 2u);
  EXPECT_EQ(s.note, "Runtime prêt · sessions forfait détectées");

  // A broken policy takes precedence in the note: both sessions are still counted, but the note
  // names the policy and healthy turns false.
  ASSERT_TRUE(write_file_whole(home_.path() / "execution-policy.json", "{ not json"));
  const Json j = runtime_status_to_json(runtime_probe());
  EXPECT_EQ(j.at("policyReady"), false);
  EXPECT_EQ(j.at("policyDigest"), "");
  EXPECT_EQ(j.at("policyMode"), "invalid");
  EXPECT_EQ(j.at("policyProfiles"), 0);
  EXPECT_EQ(j.at("tmuxSessions"), 2);
  EXPECT_EQ(j.at("note"), "Politique modèle/mode/quota invalide");
  EXPECT_EQ(j.at("healthy"), false);
}

TEST(RuntimeProbeCount, SessionLinesAreCountedWhenNotBlank) {
  // Splits into "a", "b", an empty line and one of spaces; only the first two count, and the
  // carriage return does no harm.
  EXPECT_EQ(count_listed_sessions("a\r\nb\n\n  \n"), 2u);
  EXPECT_EQ(count_listed_sessions(""), 0u);
}

}  // namespace
}  // namespace corvane
