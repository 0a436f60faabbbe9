#include "pilot/panes/discovery.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "execution_profile/screen_text.hpp"
#include "pilot/tmux/tmux.hpp"
#include "platform/process.hpp"
#include "platform/text.hpp"
#include "platform/wsl.hpp"

namespace corvane {
namespace {

constexpr std::string_view kFieldSeparator = "|||CORVANE|||";
constexpr std::string_view kListFormat =
    "#{pane_id}|||CORVANE|||#{session_name}:#{window_index}.#{pane_index}|||CORVANE|||"
    "#{pane_current_path}|||CORVANE|||#{pane_current_command}|||CORVANE|||#{pane_dead}";

std::vector<std::string_view> split_fields(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t start = 0;
  for (;;) {
    auto at = line.find(kFieldSeparator, start);
    if (at == std::string_view::npos) {
      fields.push_back(line.substr(start));
      return fields;
    }
    fields.push_back(line.substr(start, at - start));
    start = at + kFieldSeparator.size();
  }
}

// Where the tmux client that tmux_command starts looks for its server, by
// tmux's own rules: the "-S" socket, else the server named by $TMUX, else
// "default" in the folder tmux-<uid> of the first of $TMUX_TMPDIR and /tmp
// that resolves. Nothing where tmux could answer anything but "no server":
// a relative or too long name, or a folder it would make, or refuse.
std::optional<std::string> tmux_socket_path() {
  std::string path;
  const char* inside = std::getenv("TMUX");
  if (const char* socket = std::getenv(kTmuxSocketEnv); socket && *socket) {
    path = socket;
  } else if (inside && *inside && *inside != ',') {
    path = inside;
    path.resize(std::min(path.find(','), path.size()));
  } else {
    std::string folder;
    for (const char* tmp : {static_cast<const char*>(std::getenv("TMUX_TMPDIR")), "/tmp/"}) {
      if (tmp == nullptr || *tmp == '\0') continue;
      if (char* real = ::realpath(tmp, nullptr)) {
        folder = real;
        std::free(real);
        break;
      }
    }
    if (folder.empty()) return std::nullopt;
    folder += "/tmux-" + std::to_string(::getuid());
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid() ||
        (st.st_mode & S_IRWXO) != 0) {
      return std::nullopt;
    }
    path = folder + "/default";
  }
  if (!path.starts_with('/') || path.size() >= sizeof(sockaddr_un::sun_path)) return std::nullopt;
  return path;
}

// tmux would answer that no server runs, known without starting it: the
// bridge runs tools on this host, tmux is there, and its server socket does
// not exist. A server that runs, or any doubt, leaves the answer to tmux.
bool tmux_server_absent() {
  const auto socket = tmux_socket_path();
  if (!socket) return false;
  struct stat st {};
  if (::lstat(socket->c_str(), &st) == 0 || errno != ENOENT) return false;
  return program_in_search_path("tmux", wsl_login_path()).has_value();
}

// realpath(3) here; its errno when it fails.
std::optional<std::string> realpath_here(const std::string& path, int& error) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  error = errno;
  if (resolved == nullptr) return std::nullopt;
  std::string out(resolved);
  std::free(resolved);
  return out;
}

// What `realpath -- <path>` of GNU coreutils prints, found without starting
// it, since the distribution's tools run on this host: links followed, "."
// and ".." taken after them, every component but the last existing. A
// missing last component stays as written, trailing slashes dropped; a link
// to nowhere in its place is followed into its target, missing in turn.
// The answer is the path itself, untrimmed.
std::optional<std::string> realpath_as_the_tool(std::string path) {
  constexpr int kMostLinks = 40;  // the kernel's own bound on a chain
  for (int link = 0; link <= kMostLinks; ++link) {
    int error = 0;
    if (auto whole = realpath_here(path, error)) return whole;
    if (error != ENOENT) return std::nullopt;
    const auto end = path.find_last_not_of('/');
    if (end == std::string::npos) return std::nullopt;
    const auto slash = path.rfind('/', end);
    const std::size_t from = slash == std::string::npos ? 0 : slash + 1;
    const std::string last = path.substr(from, end + 1 - from);
    if (last == "." || last == "..") return std::nullopt;
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    const auto parent = realpath_here(folder, error);
    if (!parent) return std::nullopt;
    const std::string joined = (*parent == "/" ? "" : *parent) + "/" + last;
    struct stat st {};
    if (::lstat(joined.c_str(), &st) != 0) {
      if (errno == ENOENT) return joined;
      return std::nullopt;
    }
    if (!S_ISLNK(st.st_mode)) return std::nullopt;  // it came meanwhile
    std::string target(static_cast<std::size_t>(PATH_MAX), '\0');
    const ssize_t n = ::readlink(joined.c_str(), target.data(), target.size());
    if (n <= 0 || static_cast<std::size_t>(n) >= target.size()) return std::nullopt;
    target.resize(static_cast<std::size_t>(n));
    path = target.starts_with('/') ? target : (*parent == "/" ? "" : *parent) + "/" + target;
  }
  return std::nullopt;
}

}  // namespace

bool tmux_server_known_absent() { return tmux_server_absent(); }

Result<std::vector<TmuxPane>> tmux_parse_pane_listing(const ProcessOutput& out) {
  if (out.exit_code != 0) {
    const std::string err = utf8_lossy(out.stderr_bytes);
    const std::string_view said = screen_trim(err);
    if (err.find("no server running") != std::string::npos) return std::vector<TmuxPane>{};
    // A server without any session (kept by "exit-empty off", or met between
    // another client's short-lived session and its exit), or one that went
    // away while answering: neither has a pane.
    if (said == "no current target" || said == "server exited unexpectedly") return std::vector<TmuxPane>{};
    if (err.find("No such file or directory") != std::string::npos &&
        (err.starts_with("error connecting to ") || err.starts_with("failed to connect to "))) {
      return std::vector<TmuxPane>{};
    }
    return std::unexpected(std::string(said));
  }
  const std::string text = utf8_lossy(out.stdout_bytes);
  std::vector<TmuxPane> panes;
  for (auto line : screen_lines(text)) {
    auto fields = split_fields(line);
    if (fields.size() != 5 || fields[4] == "1") continue;
    if (auto valid = tmux_validate_target(fields[0]); !valid) return std::unexpected(valid.error());
    panes.push_back({std::string(fields[0]), std::string(fields[1]), std::string(fields[2]),
                     std::string(fields[3])});
  }
  std::stable_sort(panes.begin(), panes.end(),
                   [](const TmuxPane& a, const TmuxPane& b) { return a.label < b.label; });
  return panes;
}

Result<std::vector<TmuxPane>> tmux_list_panes() {
  // Every poll of the page lists the panes: without a server, no child.
  if (tmux_server_absent()) return std::vector<TmuxPane>{};
  auto out = pilot_run_tmux({"list-panes", "-a", "-F", kListFormat}, "tmux indisponible");
  if (!out) return std::unexpected(out.error());
  return tmux_parse_pane_listing(*out);
}

KeptPaneListing tmux_list_panes_kept() {
  return KeptPaneListing(new Result<std::vector<TmuxPane>>(tmux_list_panes()));
}

PaneListingThen tmux_list_panes_then(std::span<const std::string> more, std::string_view mark) {
  // Each listing is made where it is kept (see KeptPaneListing).
  using Listing = Result<std::vector<TmuxPane>>;
  if (tmux_server_absent()) return {KeptPaneListing(new Listing(std::vector<TmuxPane>{})), std::nullopt};
  Command run = tmux_command({"list-panes", "-a", "-F", kListFormat, ";"});
  for (const auto& piece : more) run.arg(piece);
  auto out = pilot_run_tool(std::move(run), kTmuxLimitSecs, "tmux indisponible");
  if (!out) return {KeptPaneListing(new Listing(std::unexpected(out.error()))), std::nullopt};
  const std::string line = std::string(mark) + "\n";
  const std::size_t at = out->stdout_bytes.find(line);
  // Without the mark the listing itself did not finish: read as it stands.
  if (at == std::string::npos || (at > 0 && out->stdout_bytes[at - 1] != '\n'))
    return {KeptPaneListing(new Listing(tmux_parse_pane_listing(*out))), std::nullopt};
  std::optional<std::string> rest;
  if (out->exit_code == 0) rest = out->stdout_bytes.substr(at);
  out->stdout_bytes.resize(at);
  out->stderr_bytes.clear();
  out->exit_code = 0;
  return {KeptPaneListing(new Listing(tmux_parse_pane_listing(*out))), std::move(rest)};
}

std::vector<std::string> ascii_words(std::string_view text) {
  std::vector<std::string> words;
  std::string cur;
  for (char c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      cur.push_back(c);
    } else if (!cur.empty()) {
      words.push_back(std::move(cur));
      cur.clear();
    }
  }
  if (!cur.empty()) words.push_back(std::move(cur));
  return words;
}

std::optional<std::string> detect_pane_agent(const TmuxPane& pane) {
  const auto command = ascii_words(pane.current_command);
  const auto label = ascii_words(pane.label);
  auto has = [&](std::string_view w) { return std::find(command.begin(), command.end(), w) != command.end(); };
  if (has("fable") || has("claude")) return "fable";
  if (has("grok")) return "grok";
  if (has("kimi")) return "kimi";
  if (has("codex")) return "codex";
  if (has("node")) {
    const bool worker = !label.empty() && label.front() == "corvane" &&
                        std::find(label.begin(), label.end(), "codex") != label.end();
    if (worker) return "codex";
  }
  return std::nullopt;
}

std::optional<std::string> wsl_realpath(std::string_view path) {
  auto linux_path = wsl_path_from_windows(path);
  if (!linux_path) return std::nullopt;
  return realpath_as_the_tool(std::move(*linux_path));
}

std::optional<std::vector<std::string>> path_components(std::string_view path) {
  if (path.empty() || path.front() != '/') return std::nullopt;
  const bool drive = path.size() >= 7 && path.starts_with("/mnt/") && path[6] == '/';
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    auto slash = path.find('/', start);
    auto part = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (part == "..") return std::nullopt;
    if (!part.empty() && part != ".") parts.push_back(drive ? ascii_lower(part) : std::string(part));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return parts;
}

bool path_within_ancestor(std::string_view path, std::string_view ancestor) {
  CanonicalFolders folders;
  return folders.within(path, ancestor);
}

const std::optional<std::string>& CanonicalFolders::resolve(std::string_view path) { return resolved(path).real; }

const CanonicalFolders::Resolved& CanonicalFolders::resolved(std::string_view path) {
  auto at = resolved_.find(path);
  if (at != resolved_.end()) return at->second;
  auto linux_path = wsl_path_from_windows(path);
  Resolved answer{linux_path ? real(*linux_path) : std::nullopt, std::nullopt};
  if (answer.real) answer.components = path_components(*answer.real);
  return resolved_.emplace(std::string(path), std::move(answer)).first->second;
}

// Project folders lie side by side under a few folders: a plain entry of a
// folder already resolved costs one lstat instead of a readlink per
// component. Anything else (a link, "." or "..", a trailing slash, a
// missing entry) is resolved whole, so the answer is realpath_as_the_tool's.
const std::optional<std::string>& CanonicalFolders::real(const std::string& linux_path) {
  auto at = real_.find(linux_path);
  if (at != real_.end()) return at->second;
  std::optional<std::string> answer;
  const std::string_view path = linux_path;
  const auto slash = path.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (path.starts_with('/') && !last.empty() && last != "." && last != "..") {
    const auto& parent = real(slash == 0 ? std::string("/") : std::string(path.substr(0, slash)));
    if (parent) {
      std::string joined = (*parent == "/" ? "" : *parent) + "/" + std::string(last);
      struct stat st {};
      if (::lstat(joined.c_str(), &st) == 0 && !S_ISLNK(st.st_mode)) answer = std::move(joined);
    }
  }
  if (!answer) answer = realpath_as_the_tool(linux_path);
  return real_.emplace(linux_path, std::move(answer)).first->second;
}

bool CanonicalFolders::within(std::string_view path, std::string_view ancestor) {
  const auto& inner = resolved(path).components;
  const auto& outer = resolved(ancestor).components;
  if (!inner || !outer || outer->size() > inner->size()) return false;
  return std::equal(outer->begin(), outer->end(), inner->begin());
}

std::optional<std::string> find_pane_for_project(std::string_view folder,
                                                 std::span<const ProjectProfile> projects) {
  CanonicalFolders folders;
  return find_pane_for_project(folder, projects, folders);
}

std::optional<std::string> find_pane_for_project(std::string_view folder, std::span<const ProjectProfile> projects,
                                                 CanonicalFolders& folders) {
  const ProjectProfile* best = nullptr;
  for (const auto& project : projects) {
    if (!project.configured || !folders.within(folder, project.local_path)) continue;
    if (!best || project.local_path.size() >= best->local_path.size()) best = &project;
  }
  if (!best) return std::nullopt;
  return best->id;
}

namespace {

// A Linux path read as it is written at every step: no Windows form, no
// drive whose case is folded.
bool plain_linux_path(std::string_view path) {
  return path.starts_with('/') && !path.starts_with("//") && !path.starts_with("/mnt/") &&
         path.find('\\') == std::string_view::npos;
}

struct EntryId {
  dev_t device;
  ino_t inode;
  bool operator==(const EntryId&) const = default;
};

// The entries of a canonical folder and of each of its parents.
std::vector<EntryId> folder_and_parents(std::string_view real) {
  std::vector<EntryId> out;
  std::string path(real);
  for (;;) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) out.push_back({st.st_dev, st.st_ino});
    if (path == "/") break;
    const auto slash = path.rfind('/');
    path.resize(slash == 0 ? 1 : slash);
  }
  return out;
}

}  // namespace

std::optional<std::string> find_pane_for_project(std::string_view folder, std::span<const ProjectProfile> projects,
                                                 std::span<const FileStamp> seen, CanonicalFolders& folders) {
  const auto& real = folders.resolve(folder);
  if (seen.size() != projects.size() || !real || !plain_linux_path(*real)) {
    return find_pane_for_project(folder, projects, folders);
  }
  // A project holding the pane resolves to the pane's folder or one of its
  // parents, component by component; being a canonical folder, that is the
  // same entry as the project's folder. The others need no resolving.
  const std::vector<EntryId> parents = folder_and_parents(*real);
  const ProjectProfile* best = nullptr;
  for (std::size_t i = 0; i < projects.size(); ++i) {
    const ProjectProfile& project = projects[i];
    if (!project.configured) continue;
    if (plain_linux_path(project.local_path) &&
        std::find(parents.begin(), parents.end(), EntryId{seen[i].device, seen[i].inode}) == parents.end()) {
      continue;
    }
    if (!folders.within(folder, project.local_path)) continue;
    if (!best || project.local_path.size() >= best->local_path.size()) best = &project;
  }
  if (!best) return std::nullopt;
  return best->id;
}

}  // namespace corvane
