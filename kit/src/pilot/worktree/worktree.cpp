/*
 * Works out what a piloted run changed in a Git worktree, by asking Git which paths differ from
 * HEAD and comparing file fingerprints taken at two moments. pilot_worktree_baseline comes first:
 * it checks the allowed paths, refuses symbolic links under them and records what each already
 * dirty path holds. pilot_worktree_changes and pilot_allowed_area_changed take that baseline, list
 * the changed paths again and judge them against it. The baseline is the only state carried
 * between the calls, and a failing Git command ends the call with its error.
 */
#include "pilot/worktree/worktree.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <set>

#include "pilot/tmux/tmux.hpp"
#include "platform/fnv1a.hpp"
#include "platform/process.hpp"
#include "platform/wsl.hpp"

namespace corvane {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kGitLabel = "git indisponible";
constexpr std::string_view kLinkRefused = "lien symbolique interdit dans le périmètre d'écriture : ";

// Git's output split at NUL (every command below runs with -z, so names with
// accents, blanks or line feeds come back as themselves).
std::vector<std::string> split_nul(std::string_view out) {
  // "a\0b\0" gives "a" and "b": after the last NUL nothing is left, so the loop ends without
  // adding an empty item. Empty output gives an empty list.
  std::vector<std::string> items;
  while (!out.empty()) {
    const auto end = out.find('\0');
    items.emplace_back(out.substr(0, end));
    if (end == std::string_view::npos) break;
    out.remove_prefix(end + 1);
  }
  return items;
}

// Closes the descriptor on every way out of file_fingerprint, failed reads included; a negative
// value means nothing was opened.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

Result<std::string> run_git(const fs::path& project_dir, const std::vector<std::string>& args) {
  auto command = wsl_command_in_dir("git", project_dir.string());
  if (!command) return std::unexpected(command.error());
  for (const auto& a : args) command->arg(a);
  auto out = pilot_run_tool(std::move(*command), kGitLimitSecs, kGitLabel);
  if (!out) return std::unexpected(out.error());
  if (out->exit_code != 0) return std::unexpected(decode_output_trimmed(out->stderr_bytes));
  return utf8_lossy(out->stdout_bytes);
}

Result<std::vector<std::string>> git_changed_paths(const fs::path& project_dir) {
  // Paths are taken as Git stores them: no quoting (-z, quotePath off) so an
  // accented name compares equal to itself, and no rename pairing, so moving
  // a file away still lists the path it left.
  auto tracked = run_git(project_dir, {"-c", "core.quotePath=false", "diff", "--relative",
                                       "--name-only", "--no-renames", "-z", "HEAD"});
  // A repository without a commit has no HEAD to compare with: Git fails here and its message
  // becomes the error.
  if (!tracked) return std::unexpected(tracked.error());
  auto untracked = run_git(project_dir, {"-c", "core.quotePath=false", "ls-files", "--others",
                                         "--exclude-standard", "-z"});
  if (!untracked) return std::unexpected(untracked.error());
  auto paths = split_nul(*tracked);
  auto more = split_nul(*untracked);
  paths.insert(paths.end(), std::make_move_iterator(more.begin()),
               std::make_move_iterator(more.end()));
  std::sort(paths.begin(), paths.end());
  // unique drops only neighbours, so the sort must come first. A file removed from the index but
  // kept on disk is in both lists: deleted for diff, untracked for ls-files.
  paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
  return paths;
}

Result<void> pilot_validate_allowed_path(std::string_view path) {
  // Refuses "C:\x" and also "c:x", which has no separator after the colon.
  const bool drive = path.size() >= 2 && path[1] == ':' &&
                     ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'));
  if (path.empty() || path.front() == '/' || path.front() == '\\' || drive) {
    return std::unexpected(std::string("les chemins autorisés doivent être relatifs"));
  }
  std::string_view rest = path;
  for (;;) {
    // Both separators split the path, so "a\..\b" is refused like "a/../b". Only a whole component
    // equal to ".." counts: "a..b" passes.
    const auto end = rest.find_first_of("/\\");
    if (rest.substr(0, end) == "..") {
      return std::unexpected(std::string("un chemin autorisé ne peut pas remonter avec .."));
    }
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return {};
}

bool path_within_allowed(std::string_view path, const std::vector<std::string>& allowed) {
  for (std::string_view a : allowed) {
    while (a.ends_with('/')) a.remove_suffix(1);
    if (path == a) return true;
    // The character after the prefix must be a slash: with "src" allowed, "src/main.txt" has one
    // at index 3 and matches, while "srcfoo/x" has an "f" there and does not.
    if (path.size() > a.size() && path.starts_with(a) && path[a.size()] == '/') return true;
  }
  return false;
}

FileFingerprint file_fingerprint(const fs::path& full_path) {
  struct stat st {};
  if (::lstat(full_path.c_str(), &st) != 0) return FileFingerprint::absent();
  if (S_ISLNK(st.st_mode)) {
    // One byte more than the reported length, so a full buffer reveals a cut target. For 12 bytes
    // the buffer is 13 and readlink returns 12, which is less, so the target is whole. If a longer
    // link has replaced it meanwhile, 13 comes back and the buffer doubles to 26.
    std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 256) + 1, '\0');
    for (;;) {
      const ssize_t n = ::readlink(full_path.c_str(), target.data(), target.size());
      // Still reported as a link, with an empty target, so that callers testing is_link refuse it.
      if (n < 0) return FileFingerprint::link({});
      if (static_cast<std::size_t>(n) < target.size()) {
        target.resize(static_cast<std::size_t>(n));
        return FileFingerprint::link(utf8_lossy(target));
      }
      target.resize(target.size() * 2);
    }
  }
  // Non-blocking open: a named pipe left in the worktree must not hang the
  // check; a folder fails at the first read and counts as absent.
  Fd file;
  // O_NOFOLLOW makes the open fail if a link has taken the file's place since lstat, so the
  // content behind a link is not hashed.
  file.fd = ::open(full_path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (file.fd < 0) return FileFingerprint::absent();
  std::uint64_t hash = kFnv1aOffsetBasis;
  std::uint64_t size = 0;
  std::array<unsigned char, 16 * 1024> block;
  for (;;) {
    const ssize_t n = ::read(file.fd, block.data(), block.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return FileFingerprint::absent();
    }
    if (n == 0) break;
    hash = fnv1a64_update(hash, {reinterpret_cast<const char*>(block.data()), static_cast<std::size_t>(n)});
    size += static_cast<std::uint64_t>(n);
  }
  return FileFingerprint::file(size, hash);
}

Result<WorktreeBaseline> pilot_worktree_baseline(const fs::path& project_dir,
                                                 const std::vector<std::string>& allowed_paths) {
  auto inside = run_git(project_dir, {"rev-parse", "--is-inside-work-tree"});
  if (!inside) return std::unexpected(inside.error());
  // Inside the .git folder the command succeeds but prints "false", so the exit code alone is not
  // enough.
  if (decode_output_trimmed(*inside) != "true") {
    return std::unexpected(std::string("le projet n'est pas un worktree Git"));
  }
  for (const auto& allowed : allowed_paths) {
    if (auto ok = pilot_validate_allowed_path(allowed); !ok) return std::unexpected(ok.error());
    // Literal pathspec: an allowed path is a folder or file name, never a
    // pattern or pathspec magic that would change what is inspected.
    auto listed = run_git(project_dir, {"--literal-pathspecs", "-c", "core.quotePath=false",
                                        "ls-files", "-s", "-z", "--", allowed});
    if (!listed) return std::unexpected(listed.error());
    // Reads the index because a committed, unmodified link does not differ from HEAD and would be
    // missing from git_changed_paths below.
    for (const auto& entry : split_nul(*listed)) {
      // "<mode> <object> <stage>\t<path>"; mode 120000 is a symbolic link.
      if (!entry.starts_with("120000 ")) continue;
      const auto tab = entry.find('\t');
      const std::string path = tab == std::string::npos ? std::string() : entry.substr(tab + 1);
      return std::unexpected(std::string(kLinkRefused) + path);
    }
  }
  auto changed = git_changed_paths(project_dir);
  if (!changed) return std::unexpected(changed.error());
  WorktreeBaseline baseline;
  baseline.project_dir = project_dir;
  baseline.allowed_paths = allowed_paths;
  for (auto& path : *changed) {
    // Taken before the branches, which move the path into one of the maps.
    auto print = file_fingerprint(project_dir / path);
    if (path_within_allowed(path, allowed_paths)) {
      // Catches what the index listing cannot show: an untracked link, or a tracked file replaced
      // by a link in the worktree.
      if (print.is_link()) return std::unexpected(std::string(kLinkRefused) + path);
      baseline.inside.emplace(std::move(path), std::move(print));
    } else {
      baseline.outside.emplace(std::move(path), std::move(print));
    }
  }
  return baseline;
}

Result<std::vector<std::string>> pilot_worktree_changes(const WorktreeBaseline& baseline) {
  auto changed = git_changed_paths(baseline.project_dir);
  if (!changed) return std::unexpected(changed.error());
  std::set<std::string> candidates(changed->begin(), changed->end());
  // A path dirty at the baseline and since put back to HEAD is no longer listed by Git; adding the
  // baseline's own paths lets that change be seen too.
  for (const auto& [path, _] : baseline.outside) candidates.insert(path);
  std::vector<std::string> offending;
  for (const auto& path : candidates) {
    const auto now = file_fingerprint(baseline.project_dir / path);
    if (path_within_allowed(path, baseline.allowed_paths)) {
      // Content changes are permitted here, but a link could lead writes out of the allowed area.
      if (now.is_link()) offending.push_back(path);
      continue;
    }
    const auto before = baseline.outside.find(path);
    // A path missing from the baseline matched HEAD or did not exist at the start, so being listed
    // now is itself a change. A recorded one offends only if its fingerprint differs.
    if (before == baseline.outside.end() || !(before->second == now)) offending.push_back(path);
  }
  return offending;  // already in byte order: std::set of std::string
}

Result<bool> pilot_allowed_area_changed(const WorktreeBaseline& baseline) {
  auto changed = git_changed_paths(baseline.project_dir);
  if (!changed) return std::unexpected(changed.error());
  // A path with no recorded fingerprint counts as different, which holds only for paths Git lists
  // now or the baseline recorded, the two sets passed in below.
  auto differs = [&](const std::string& path) {
    const auto before = baseline.inside.find(path);
    return before == baseline.inside.end() ||
           !(before->second == file_fingerprint(baseline.project_dir / path));
  };
  for (const auto& path : *changed) {
    if (path_within_allowed(path, baseline.allowed_paths) && differs(path)) return true;
  }
  // Covers recorded paths that Git has stopped listing, such as a dirty file restored to HEAD
  // during the run.
  for (const auto& [path, _] : baseline.inside) {
    if (differs(path)) return true;
  }
  return false;
}

}  // namespace corvane
