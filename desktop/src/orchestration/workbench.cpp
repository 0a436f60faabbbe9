/*
 * Sets up a local Git sandbox project under the user's WSL home and registers the built-in project
 * profiles that go with it. workbench_ensure finds the home, then takes the process mutex and a
 * lease in the state home before the locked part runs. That part works in a fixed order: folder,
 * seed files, Git repository with a first commit, then profiles. Each stage looks at what is
 * already there, so a repeated call picks up after an interrupted one. The first failure ends the
 * call and leaves the earlier stages in place.
 */
#include "orchestration/workbench.hpp"

#include <chrono>
#include <map>
#include <system_error>

#include "platform/error_text.hpp"
#include "platform/files.hpp"
#include "platform/lease.hpp"
#include "platform/sync.hpp"
#include "platform/wsl.hpp"

namespace corvane {

// Gate script written into the workbench as verify.py; it judges the current folder and exits 0
// when the four checks hold. HTML text is lowercased before the search, so its needles are
// lowercase, while game.js keeps its case and is searched for requestAnimationFrame. For example,
// an index.html with a canvas tag beside a game.js that calls requestAnimationFrame passes. A
// fresh workbench holds no HTML page and exits 1.
const std::string_view kWorkbenchVerifyPy = R"py(import pathlib, sys
folder = pathlib.Path.cwd()
pages = sorted(p for p in folder.iterdir() if p.is_file() and p.name.endswith(".html"))
if not pages:
    print("aucun fichier HTML produit")
    sys.exit(1)
text = "\n".join(p.read_text(encoding="utf-8", errors="ignore").lower() for p in pages)
game = folder / "game.js"
game_text = game.read_text(encoding="utf-8", errors="ignore") if game.exists() else ""
checks = {
    "canvas": "<canvas" in text,
    "javascript": "<script" in text or game.exists(),
    "animation": "requestanimationframe" in text or "requestAnimationFrame" in game_text,
    "controls": any(key in text for key in ("keydown", "pointermove", "touchmove")) or game.exists(),
}
print("vudizuz_web_game", checks)
sys.exit(0 if all(checks.values()) else 1)
)py";

namespace {

constexpr std::string_view kGitFailed = "initialisation Git de l'atelier impossible";
// Never delivered: the workbench commits are local only.
constexpr std::string_view kGitEmail = "atelier@corvane.invalid";

// Concurrent callers (project list, build, session launch, another instance)
// would otherwise race in `git init` and the first commit.
struct WorkbenchTag {};
PoisonMutex<WorkbenchTag>& workbench_mutex() { return process_mutex<WorkbenchTag>(); }

// Expects `rel` without a leading slash. "/home/a" and "projects/x" give "/home/a/projects/x"; a
// home of "/" gives "/projects/x" with no doubled slash.
std::string join_linux(std::string_view home, std::string_view rel) {
  std::string out(home);
  if (!out.ends_with('/')) out += '/';
  out += rel;
  return out;
}

// Keeps whatever already stands at `path`, so edits to the README or the gate script survive, and
// a changed built-in text does not reach an existing workbench.
Result<void> write_if_missing(const std::filesystem::path& path, std::string_view bytes) {
  std::error_code ec;
  (void)std::filesystem::symlink_status(path, ec);
  // symlink_status does not follow links, so even a dangling link counts as present and is not
  // written through.
  if (!ec) return {};
  auto written = write_file_whole(path, bytes, WholeWrite{.mode = 0644});
  if (!written) return std::unexpected(written.error().display());
  return {};
}

// Runs the steps in order and stops at the first failure, without undoing the ones before it. Each
// step needs a fresh Command because running one consumes it. The caller gets one fixed message,
// since run_command_20s drops Git's output.
Result<void> git_steps(std::string_view folder, const std::vector<std::vector<std::string>>& steps) {
  for (const auto& step : steps) {
    auto cmd = wsl_command_in_dir("git", folder);
    if (!cmd) return std::unexpected(cmd.error());
    if (!run_command_20s(std::move(*cmd), step)) return std::unexpected(std::string(kGitFailed));
  }
  return {};
}

// The caller must hold the workbench mutex and lease: the checks for existing files, repository
// and profiles are separate from the writes that follow them.
Result<void> workbench_ensure_locked(const std::filesystem::path& state_home, const std::string& home) {
  const std::string linux_dir = join_linux(home, "projects/corvane-workbench");
  const std::filesystem::path dir = wsl_path_to_windows(linux_dir);
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected(system_error_text(ec));
  if (auto r = write_if_missing(dir / "README.md", kWorkbenchReadme); !r) return r;
  if (auto r = write_if_missing(dir / "verify.py", kWorkbenchVerifyPy); !r) return r;

  // Without --global, `git config` writes to this repository alone, so the commit has an identity
  // even where the user has set none, and the user's own stays untouched. Both config steps and
  // the add must precede the commit.
  const std::vector<std::vector<std::string>> first_commit{
      {"config", "user.email", std::string(kGitEmail)},
      {"config", "user.name", "Corvane Local"},
      {"add", "README.md", "verify.py"},
      {"commit", "-m", "Initialise l'atelier priv\xC3\xA9 Corvane"},
  };
  if (!std::filesystem::exists(dir / ".git", ec)) {
    if (auto r = git_steps(dir.string(), {{"init"}}); !r) return r;
    if (auto r = git_steps(dir.string(), first_commit); !r) return r;
  } else {
    // An initialisation cut short leaves a repository without a commit; it
    // gets its first commit now, or every later baseline would fail.
    auto probe = wsl_command_in_dir("git", dir.string());
    if (!probe) return std::unexpected(probe.error());
    // This rev-parse fails when HEAD names no commit yet, which is the state `git init` leaves
    // behind.
    if (!run_command_20s(std::move(*probe), {"rev-parse", "--verify", "--quiet", "HEAD"})) {
      if (auto r = git_steps(dir.string(), first_commit); !r) return r;
    }
  }

  // Holds configured profiles only; an entry that is not configured does not stop a built-in from
  // being saved under the same id.
  std::map<std::string, ProjectProfile> existing;
  for (auto& p : projects_list(state_home)) {
    if (p.configured) existing.insert_or_assign(p.id, std::move(p));
  }
  for (auto& builtin : workbench_builtin_profiles(home)) {
    // The workbench folder was created above, but a sample whose folder is absent is skipped, not
    // created. Profile paths are in Linux form and need converting before the filesystem check.
    if (!std::filesystem::is_directory(wsl_path_to_windows(builtin.local_path), ec)) continue;
    if (auto it = existing.find(builtin.id); it != existing.end()) {
      const auto& path = it->second.local_path;
      // A stored path that begins with \\wsl gives way to the built-in profile and its Linux path.
      // With any other path, such as /home/a/projects/x, the stored profile stays as it is.
      const bool replaceable = path.starts_with("\\\\wsl");
      if (!replaceable) continue;
    }
    if (auto saved = project_save(state_home, std::move(builtin)); !saved) {
      return std::unexpected(saved.error());
    }
  }
  return {};
}

}  // namespace

// A command that cannot run, one that overruns and one that exits non-zero all come back as false,
// so callers cannot tell them apart.
bool run_command_20s(Command command, const std::vector<std::string>& args) {
  for (const auto& a : args) command.arg(a);
  auto out = run_command_with_timeout(std::move(command), std::chrono::seconds(20));
  return out && out->exit_code == 0;
}

// Builds the profiles without touching the disk; workbench_ensure_locked decides which get saved.
// The workbench's allowed paths leave out verify.py, the script its own gate runs.
std::vector<ProjectProfile> workbench_builtin_profiles(std::string_view wsl_home) {
  const std::vector<std::string> agents{"fable", "grok", "codex"};
  const std::vector<std::string> gates{"python3 verify.py"};
  auto profile = [&](std::string id, std::string name, std::string rel, std::vector<std::string> allowed,
                     std::string notes) {
    ProjectProfile p;
    p.id = std::move(id);
    p.name = std::move(name);
    p.kind = "app";
    p.local_path = join_linux(wsl_home, rel);
    p.allowed_paths = std::move(allowed);
    p.gates = gates;
    p.preferred_agents = agents;
    p.notes = std::move(notes);
    p.configured = true;
    return p;
  };
  return {
      profile(std::string(kWorkbenchId), "Vudizuz Corvane", "projects/corvane-workbench",
              {"index.html", "game.js", "styles.css", "README.md", "assets/"},
              "Bac \xC3\xA0 sable Git priv\xC3\xA9 pour prototypes et mini-jeux."),
      profile("loderunner-corvane", "Lode Runner Corvane", "projects/corvane-loderunner", {"game/"},
              "Bac a sable prive pour valider une construction multi-agent jouable."),
      profile("major-motion-corvane", "Vuvez Ivudid AZ", "projects/corvane-major-motion", {"game/", "README.md"},
              "Hommage Major Motion (Atari ST / Michtron 1986) \xE2\x80\x94 dogfood multi-agent."),
  };
}

Result<void> workbench_ensure(const std::filesystem::path& state_home) {
  auto home = wsl_home_linux();
  if (!home) return std::unexpected(std::string("dossier utilisateur du runtime indisponible"));
  // The helper is given a bool as its result type, and the value is dropped; only success or the
  // error text goes on to the caller.
  auto done = with_mutex_and_lease<bool>(workbench_mutex(), "atelier priv\xC3\xA9 indisponible", state_home, state_home,
                                         "workbench", [&]() -> Result<bool> {
                                           if (auto r = workbench_ensure_locked(state_home, *home); !r) {
                                             return std::unexpected(r.error());
                                           }
                                           return true;
                                         });
  if (!done) return std::unexpected(done.error());
  return {};
}

}  // namespace corvane
