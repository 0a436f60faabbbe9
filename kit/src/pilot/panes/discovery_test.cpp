#include "pilot/panes/discovery.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <thread>

#include "interactive_testing.hpp"
#include "pilot/tmux/tmux.hpp"
#include "platform/process.hpp"
#include "platform/wsl.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using corvane::testing::PrivateTmux;
using corvane::testing::ScopedEnv;
using corvane::testing::TempDir;

std::string row(const std::string& id, const std::string& label, const std::string& dead = "0") {
  return id + "|||CORVANE|||" + label + "|||CORVANE|||/w|||CORVANE|||claude|||CORVANE|||" + dead + "\n";
}

TEST(PaneListing, ReadingTheListOutput) {
  ProcessOutput out;
  out.stdout_bytes = row("%3", "s:2.0") + row("%4", "s:10.0") + row("%5", "dead:0.0", "1") +
                     "%6|||CORVANE|||four|||CORVANE|||a|||CORVANE|||b\r\n" +
                     "%7|||CORVANE|||six|||CORVANE|||a|||CORVANE|||b|||CORVANE|||0|||CORVANE|||x\n" +
                     row("%8", "a:0.0").substr(0, row("%8", "a:0.0").size() - 1) + "\r\n";
  auto panes = tmux_parse_pane_listing(out);
  ASSERT_TRUE(panes) << panes.error();
  ASSERT_EQ(panes->size(), 3u);
  EXPECT_EQ((*panes)[0], (TmuxPane{"%8", "a:0.0", "/w", "claude"}));
  EXPECT_EQ((*panes)[1].label, "s:10.0");  // bytes: "1" sorts before "2"
  EXPECT_EQ((*panes)[2].label, "s:2.0");

  out.stdout_bytes = row("%1", "a:0.0") + row("bad id", "b:0.0");
  EXPECT_EQ(tmux_parse_pane_listing(out).error(), "cible tmux invalide");

  ProcessOutput failed;
  failed.exit_code = 1;
  const std::pair<std::string, std::optional<std::string>> errors[] = {
      {"no server running on /tmp/tmux-1000/default\n", std::nullopt},
      {"error connecting to /tmp/x/sock (No such file or directory)\n", std::nullopt},
      {"failed to connect to server: No such file or directory\n", std::nullopt},
      {"no current target\n", std::nullopt},
      {"server exited unexpectedly\n", std::nullopt},
      {"error connecting to /tmp/x/sock (Permission denied)\n", "error connecting to /tmp/x/sock (Permission denied)"},
      {"  can't find session: x \n", "can't find session: x"},
  };
  for (const auto& [err, want] : errors) {
    failed.stderr_bytes = err;
    auto r = tmux_parse_pane_listing(failed);
    if (want) {
      ASSERT_FALSE(r) << err;
      EXPECT_EQ(r.error(), *want);
    } else {
      ASSERT_TRUE(r) << err;
      EXPECT_TRUE(r->empty());
    }
  }
}

TEST(PaneListing, LiveServer) {
  PrivateTmux tmux;
  // No server yet, then no socket folder at all: both are an empty list.
  auto none = tmux_list_panes();
  ASSERT_TRUE(none) << none.error();
  EXPECT_TRUE(none->empty());
  {
    ScopedEnv nowhere(kTmuxSocketEnv, (tmux.dir() / "missing" / "sock").string());
    auto missing = tmux_list_panes();
    ASSERT_TRUE(missing) << missing.error();
    EXPECT_TRUE(missing->empty());
  }

  const auto work = tmux.make_folder("p");
  const auto first = tmux.start_client("corvane-codex-w1", "codex", work, {"-x"});
  tmux.tmux({"set-option", "-g", "remain-on-exit", "on"});
  tmux.tmux({"new-window", "-t", "corvane-codex-w1:10", "-c", work.string(), "node", "-e",
             "setInterval(() => {}, 1000)"});
  tmux.tmux({"new-window", "-t", "corvane-codex-w1:2", "true", "gone"});
  tmux.tmux({"new-session", "-d", "-s", "work", "-c", work.string(), "node", "-e", "setInterval(() => {}, 1000)"});

  std::vector<TmuxPane> panes;
  for (int i = 0; i < 100; ++i) {
    auto listed = tmux_list_panes();
    ASSERT_TRUE(listed) << listed.error();
    panes = *listed;
    const bool settled = panes.size() == 3 && panes[1].current_command == "node" &&
                         panes[2].current_command == "node" && panes[0].current_command == "codex";
    if (settled) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(panes.size(), 3u);  // the pane of `true` is dead and left out
  EXPECT_EQ(panes[0].label, "corvane-codex-w1:0.0");
  EXPECT_EQ(panes[0].target, first);
  EXPECT_EQ(panes[0].current_path, fs::canonical(work).string());
  EXPECT_EQ(panes[1].label, "corvane-codex-w1:10.0");
  EXPECT_EQ(panes[2].label, "work:0.0");
  EXPECT_EQ(detect_pane_agent(panes[0]), "codex");
  EXPECT_EQ(detect_pane_agent(panes[1]), "codex");  // node in a codex worker session
  EXPECT_EQ(detect_pane_agent(panes[2]), std::nullopt);
}

// A socket whose server hangs up on every client, as a server does when it
// exits while a client asks.
class HangingUpServer {
 public:
  explicit HangingUpServer(const fs::path& at) : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = at.string();
    EXPECT_LT(path.size(), sizeof(addr.sun_path));
    path.copy(addr.sun_path, sizeof(addr.sun_path) - 1);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
    thread_ = std::thread([this] {
      for (int client; (client = ::accept(fd_, nullptr, nullptr)) >= 0;) ::close(client);
    });
  }
  ~HangingUpServer() {
    ::shutdown(fd_, SHUT_RDWR);  // ends the accept
    thread_.join();
    ::close(fd_);
  }
  HangingUpServer(const HangingUpServer&) = delete;
  HangingUpServer& operator=(const HangingUpServer&) = delete;

 private:
  int fd_;
  std::thread thread_;
};

// A server without any session (kept up by "exit-empty off", or met between
// another client's short-lived session and its exit) and a server that goes
// away while answering have no pane: an empty list, not tmux unavailable.
TEST(PaneListing, ServersWithoutPanes) {
  {
    PrivateTmux tmux;
    const auto up = tmux.tmux({"-f", "/dev/null", "start-server", ";", "set-option", "-g", "exit-empty", "off"});
    ASSERT_EQ(up.exit_code, 0) << up.stderr_bytes;
    ASSERT_EQ(tmux.tmux({"list-sessions"}).exit_code, 0);  // the server answers
    auto listed = tmux_list_panes();
    ASSERT_TRUE(listed) << listed.error();
    EXPECT_TRUE(listed->empty());
  }
  {
    PrivateTmux tmux;
    HangingUpServer gone(tmux.socket());
    EXPECT_EQ(tmux.tmux({"list-panes", "-a"}).stderr_bytes, "server exited unexpectedly\n");
    auto listed = tmux_list_panes();
    ASSERT_TRUE(listed) << listed.error();
    EXPECT_TRUE(listed->empty());
  }
}

// Without a server the listing is known without starting tmux, and it is
// exactly tmux's own answer; wherever tmux might say something else, tmux
// is asked.
TEST(PaneListing, NoServerIsKnownWithoutStartingTmux) {
  TempDir tmp;
  const fs::path folder = tmp.path() / ("tmux-" + std::to_string(::getuid()));
  fs::create_directories(folder);
  fs::create_directories(tmp.path() / "empty-bin");
  // Read once per process, by a child of its own: not counted below.
  (void)wsl_login_path();
  struct Case {
    std::string what;
    std::optional<std::string> socket;  // CORVANE_TMUX_SOCKET
    fs::perms folder_perms;
    std::optional<std::string> login_path;  // replaces the login PATH
    bool child;                             // tmux (or the bridge) started
    bool empty;                             // else an error text
  };
  const std::vector<Case> cases{
      {"named socket absent", (tmp.path() / "none" / "sock").string(), fs::perms::owner_all, {}, false, true},
      {"default socket absent", std::nullopt, fs::perms::owner_all, {}, false, true},
      {"default folder open to others", std::nullopt, fs::perms::all, {}, true, false},
      {"relative named socket", "relative/sock", fs::perms::owner_all, {}, true, true},
      {"tmux not on the login path", (tmp.path() / "none" / "sock").string(), fs::perms::owner_all,
       (tmp.path() / "empty-bin").string(), true, false},
  };
  for (const auto& c : cases) {
    ScopedEnv socket(kTmuxSocketEnv, c.socket);
    ScopedEnv inside("TMUX", std::nullopt);
    ScopedEnv tmpdir("TMUX_TMPDIR", tmp.path().string());
    fs::permissions(folder, c.folder_perms);
    if (c.login_path) wsl_override_login_path(c.login_path);
    const std::uint64_t before = process_spawn_count();
    auto listed = tmux_list_panes();
    const bool child = process_spawn_count() != before;
    auto asked = pilot_run_tmux({"list-panes", "-a"}, "tmux indisponible");
    wsl_override_login_path(std::nullopt);
    EXPECT_EQ(child, c.child) << c.what;
    EXPECT_EQ(listed.has_value() && listed->empty(), c.empty) << c.what << ": " << (listed ? "" : listed.error());
    // What tmux itself answers.
    if (asked) {
      auto told = tmux_parse_pane_listing(*asked);
      EXPECT_EQ(told.has_value(), listed.has_value()) << c.what;
      if (told && listed) {
        EXPECT_EQ(*told, *listed) << c.what;
      }
    } else {
      EXPECT_FALSE(listed) << c.what;
    }
  }
}

TEST(PaneAgent, Detection) {
  struct Case {
    const char* command;
    const char* label;
    std::optional<std::string> agent;
  } cases[] = {
      {"claude", "x:0.0", "fable"},
      {"claude-code", "x:0.0", "fable"},
      {"codex fable", "x:0.0", "fable"},
      {"Grok", "x:0.0", "grok"},
      {"kimi-cli", "x:0.0", "kimi"},
      {"codex", "x:0.0", "codex"},
      {"node", "corvane-codex-w1:0.0", "codex"},
      {"node", "CORVANE-CODEX:1.0", "codex"},
      {"node", "work:0.0", std::nullopt},
      {"node", "my-corvane-codex:0.0", std::nullopt},
      {"bash", "corvane-codex-w1:0.0", std::nullopt},
      {"claudette", "x:0.0", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detect_pane_agent(TmuxPane{"%1", c.label, "/", c.command}), c.agent) << c.command << " " << c.label;
  }
  EXPECT_EQ(ascii_words("corvane-codex-w1:0.0"), (std::vector<std::string>{"corvane", "codex", "w1", "0", "0"}));
  EXPECT_EQ(ascii_words("Éa_B/c"), (std::vector<std::string>{"a", "b", "c"}));
}

TEST(PanePaths, ComponentsAndContainment) {
  using V = std::vector<std::string>;
  EXPECT_EQ(path_components("/a//./b/"), (V{"a", "b"}));
  EXPECT_EQ(path_components("/mnt/c/Users/A"), (V{"mnt", "c", "users", "a"}));
  EXPECT_EQ(path_components("/mnt/cd/Users"), (V{"mnt", "cd", "Users"}));
  EXPECT_EQ(path_components("/"), V{});
  EXPECT_FALSE(path_components("a/b"));
  EXPECT_FALSE(path_components(""));
  EXPECT_FALSE(path_components("/a/../b"));

  TempDir dir;
  const auto parent = dir / "Proj";
  const auto child = parent / "src";
  fs::create_directories(child);
  fs::create_symlink(child, dir / "link");
  EXPECT_TRUE(path_within_ancestor(child.string(), child.string()));
  EXPECT_TRUE(path_within_ancestor(child.string(), parent.string()));
  EXPECT_TRUE(path_within_ancestor((dir / "link").string(), parent.string()));
  EXPECT_FALSE(path_within_ancestor(parent.string(), child.string()));
  EXPECT_FALSE(path_within_ancestor((dir / "Proj2").string(), parent.string()));
  EXPECT_FALSE(path_within_ancestor(child.string(), (dir / "proj").string()));  // case counts here
  EXPECT_EQ(wsl_realpath((dir / "link").string()), fs::canonical(child).string());
}

// What the distribution's `realpath -- <path>` prints for the translated
// path, its line end removed; nothing when it fails or when the path has no
// Linux form.
std::optional<std::string> realpath_tool_answer(std::string_view path) {
  auto linux_path = wsl_path_from_windows(path);
  if (!linux_path) return std::nullopt;
  Command cmd = wsl_command("realpath");
  cmd.arg("--").arg(*linux_path);
  auto out = run_command_with_timeout(std::move(cmd), std::chrono::seconds(kTmuxLimitSecs));
  EXPECT_TRUE(out) << "realpath could not run";
  if (!out || out->exit_code != 0) return std::nullopt;
  std::string printed = out->stdout_bytes;
  if (printed.ends_with('\n')) printed.pop_back();
  return printed;
}

// Folders are resolved without a child, with the very answers the tool
// gives, on a real tree: links (absolute, relative, chained, dangling,
// looping), ".." taken after a link, a missing last component, trailing
// slashes, files, odd names and the Windows forms the bridge translates.
TEST(PanePaths, ResolvedInProcessAsTheToolAnswers) {
  ScopedEnv distro("CORVANE_WSL_DISTRO", "Debian");
  TempDir dir;
  const std::string t = dir.path().string();
  fs::create_directories(dir / "d" / "sub");
  fs::create_directories(dir / "sp ace");
  fs::create_directories(dir / "trail ");
  fs::create_directories(dir / "ünï");
  corvane::testing::write_text(dir / "f", "x");
  fs::create_symlink(dir / "d" / "sub", dir / "abs");
  fs::create_symlink("d/sub", dir / "rel");
  fs::create_symlink("abs", dir / "chain");
  fs::create_symlink("..", dir / "d" / "up");
  fs::create_symlink(dir / "nowhere", dir / "dang");
  fs::create_symlink("../gone/deeper", dir / "d" / "dang-deep");
  fs::create_symlink("../nowhere-rel", dir / "d" / "dang-rel");
  fs::create_symlink("dang", dir / "dang-chain");
  fs::create_symlink(dir / "nowhere-dir" / "", dir / "dang-slash");
  fs::create_symlink("f", dir / "to-file");
  fs::create_symlink("loop-b", dir / "loop-a");
  fs::create_symlink("loop-a", dir / "loop-b");

  std::string windows = t;
  for (auto& c : windows) c = c == '/' ? '\\' : c;
  const std::vector<std::string> paths = {
      t + "/d", t + "/d/", t + "//d/./sub//", t + "/d/sub/..", t + "/d/../d/sub", t + "/.", t + "/d/sub/../..",
      t + "/f", t + "/f/", t + "/f/.", t + "/f/x", t + "/to-file", t + "/to-file/",
      t + "/missing", t + "/missing/", t + "/missing//", t + "/missing/x", t + "/missing/.", t + "/missing/..",
      t + "/d/missing/../sub", t + "/d/sub/missing", t + "/f/missing",
      t + "/abs", t + "/abs/", t + "/abs/..", t + "/abs/../sub", t + "/abs/../../d", t + "/rel", t + "/rel/..",
      t + "/chain", t + "/chain/..", t + "/d/up", t + "/d/up/d/up/d", t + "/d/up/..", t + "/d/up/missing",
      t + "/dang", t + "/dang/", t + "/dang/x", t + "/dang/..", t + "/d/dang-deep", t + "/d/dang-rel",
      t + "/dang-chain", t + "/dang-slash", t + "/dang-slash/", t + "/loop-a", t + "/loop-a/x",
      t + "/sp ace", t + "/trail ", t + "/trail /", t + "/ünï", t + "/ünï/missing",
      "/", "//", "///", "/.", "/..", "//d-missing-at-root", "/proc/self/..",
      "\\\\wsl.localhost\\Debian" + windows + "\\d\\sub", "\\\\wsl$\\debian" + windows + "\\abs\\..",
      "\\\\?\\UNC\\wsl.localhost\\Debian" + windows + "\\missing", "\\\\wsl.localhost\\Other" + windows,
      windows + "\\rel", "C:\\Users\\a", "c:/Users", "", "relative-missing", "d/../..",
  };
  std::vector<std::optional<std::string>> resolved;
  const std::uint64_t before = process_spawn_count();
  for (const auto& path : paths) resolved.push_back(wsl_realpath(path));
  EXPECT_EQ(process_spawn_count() - before, 0u);
  for (std::size_t i = 0; i < paths.size(); ++i) {
    EXPECT_EQ(resolved[i], realpath_tool_answer(paths[i])) << "path: [" << paths[i] << "]";
  }
  // Resolved together, each folder above a path resolved at most once, in
  // either order: the same answers.
  CanonicalFolders forward, backward;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    EXPECT_EQ(forward.resolve(paths[i]), resolved[i]) << "path: [" << paths[i] << "]";
    const std::size_t j = paths.size() - 1 - i;
    EXPECT_EQ(backward.resolve(paths[j]), resolved[j]) << "path: [" << paths[j] << "]";
  }
  // Spot checks of what the tool answers, in case the tool ever changes.
  const std::string real = fs::canonical(dir.path()).string();
  EXPECT_EQ(wsl_realpath(t + "/missing/"), real + "/missing");
  EXPECT_EQ(wsl_realpath(t + "/abs/.."), real + "/d");
  EXPECT_EQ(wsl_realpath(t + "/dang-chain"), real + "/nowhere");
  EXPECT_EQ(wsl_realpath(t + "/trail "), real + "/trail ");
  EXPECT_EQ(wsl_realpath(t + "/missing/x"), std::nullopt);
  EXPECT_EQ(wsl_realpath(t + "/loop-a"), std::nullopt);
}

TEST(PaneProject, DeepestFolderWinsLaterOnATie) {
  TempDir dir;
  fs::create_directories(dir / "a" / "b" / "c");
  fs::create_directories(dir / "x");
  auto project = [&](std::string id, fs::path path, bool configured = true) {
    ProjectProfile p;
    p.id = std::move(id);
    p.local_path = path.string();
    p.configured = configured;
    return p;
  };
  const auto pane = (dir / "a" / "b" / "c").string();
  std::vector<ProjectProfile> projects = {project("outer", dir / "a"), project("inner", dir / "a" / "b"),
                                          project("other", dir / "x")};
  EXPECT_EQ(find_pane_for_project(pane, projects), "inner");
  // "a/b" and "a/." are equally long: the later one in the list wins.
  const fs::path dotted = (dir / "a").string() + "/.";
  projects = {project("inner", dir / "a" / "b"), project("dotted", dotted)};
  EXPECT_EQ(find_pane_for_project(pane, projects), "dotted");
  projects = {project("dotted", dotted), project("inner", dir / "a" / "b")};
  EXPECT_EQ(find_pane_for_project(pane, projects), "inner");
  projects = {project("unset", dir / "a", false)};
  EXPECT_EQ(find_pane_for_project(pane, projects), std::nullopt);
  EXPECT_EQ(find_pane_for_project((dir / "x").string(), {}), std::nullopt);
  // A folder whose name ends in a blank is another folder than the one
  // without it: the answer is the path itself, never trimmed.
  fs::create_directories(dir / "x ");
  projects = {project("other", dir / "x")};
  EXPECT_EQ(find_pane_for_project((dir / "x ").string(), projects), std::nullopt);
  EXPECT_EQ(find_pane_for_project((dir / "x").string(), projects), "other");

  // However many projects and panes ask, no child is started; a folder
  // resolved once keeps its answer for the life of the memo.
  projects = {project("outer", dir / "a"), project("inner", dir / "a" / "b"), project("gone", dir / "gone" / "x")};
  CanonicalFolders folders;
  const std::uint64_t before = process_spawn_count();
  EXPECT_EQ(find_pane_for_project(pane, projects, folders), "inner");
  EXPECT_EQ(find_pane_for_project(pane, projects, folders), "inner");
  EXPECT_FALSE(folders.within(pane, (dir / "gone" / "x").string()));
  EXPECT_EQ(process_spawn_count() - before, 0u);
  EXPECT_EQ(folders.resolve((dir / "a").string()), fs::canonical(dir / "a").string());
}

// Told the stamps of the project folders, a pane's project is the one found
// by resolving every project folder: through a link to the folder or to one
// of its parents, nested and dotted folders, a pane reached through a link,
// a pane beside every project, a missing one, and stamps that do not match
// the projects one for one.
TEST(PaneProject, FolderStampsFindTheSameProject) {
  TempDir dir;
  fs::create_directories(dir / "a" / "b" / "c");
  fs::create_directories(dir / "x");
  fs::create_symlink(dir / "a", dir / "link-a");
  fs::create_symlink(dir / "a" / "b", dir / "x" / "to-b");
  auto project = [&](std::string id, const fs::path& path, bool configured = true) {
    ProjectProfile p;
    p.id = std::move(id);
    p.local_path = path.string();
    p.configured = configured;
    return p;
  };
  const std::vector<std::vector<ProjectProfile>> tables = {
      {project("outer", dir / "a"), project("inner", dir / "a" / "b"), project("other", dir / "x")},
      {project("alias", dir / "link-a"), project("inner", dir / "a" / "b")},
      {project("inner", dir / "a" / "b"), project("dotted", (dir / "a").string() + "/.")},
      {project("to-b", dir / "x" / "to-b"), project("outer", dir / "a")},
      {project("unset", dir / "a" / "b", false), project("outer", dir / "a")},
      {project("root", fs::path("/")), project("other", dir / "x")},
  };
  const std::vector<fs::path> panes = {dir / "a" / "b" / "c", dir / "a",          dir / "link-a" / "b",
                                       dir / "x" / "to-b",   dir / "x",          dir.path(),
                                       dir / "missing",       dir / "a" / "gone"};
  for (const auto& projects : tables) {
    std::vector<FileStamp> stamps;
    for (const auto& p : projects) {
      struct stat st {};
      ASSERT_EQ(::stat(p.local_path.c_str(), &st), 0) << p.local_path;
      stamps.push_back(FileStamp::of(st));
    }
    CanonicalFolders folders;
    for (const auto& pane : panes) {
      const auto expected = find_pane_for_project(pane.string(), projects);
      EXPECT_EQ(find_pane_for_project(pane.string(), projects, stamps, folders), expected)
          << pane << " among " << projects.front().id;
      EXPECT_EQ(find_pane_for_project(pane.string(), projects, std::span(stamps).first(1), folders), expected);
    }
  }
}

}  // namespace
}  // namespace corvane
