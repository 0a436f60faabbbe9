#pragma once
// The live panes of the tmux server, the agent client running in each, and
// whether a pane's folder lies within a project folder.
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "platform/process.hpp"
#include "projects/project.hpp"

namespace corvane {

struct TmuxPane {
  std::string target;           // "#{pane_id}", such as "%3"
  std::string label;            // session:window.pane
  std::string current_path;     // the pane's folder (Linux path)
  std::string current_command;  // the program in the pane's foreground

  bool operator==(const TmuxPane&) const = default;
};

// Live panes sorted by label (bytes, stable). No server, no socket, a server
// without sessions or one gone while answering gives an empty list; tmux
// unable to run gives "tmux indisponible : <cause>"; another failure of tmux
// gives its trimmed standard error.
Result<std::vector<TmuxPane>> tmux_list_panes();
// tmux would answer that no server runs, known here without starting it
// (its socket is missing); false whenever in doubt. The listings above
// answer then without a run.
bool tmux_server_known_absent();
// The same listing, made where it is kept: GCC 12.2 at -O3 miscompiles
// moving a failed listing out of a temporary that is then destroyed (code
// hoisting reads the first word of the union once, as the vector's and the
// string's at the same time, before the string is moved; mod-ref then lets
// the temporary's destructor free that stale pointer). A listing handed
// between threads or kept in a view is made this way.
using KeptPaneListing = std::unique_ptr<const Result<std::vector<TmuxPane>>>;
KeptPaneListing tmux_list_panes_kept();
// The listing's reading of a finished `list-panes` run (used by the above
// and below).
Result<std::vector<TmuxPane>> tmux_parse_pane_listing(const ProcessOutput& out);
// One tmux run that lists the panes, then runs `more` (tmux commands joined
// by ";", the first printing the line `mark`). The listing is what came
// before that line; `more_output` is what followed, that line included, when
// the whole run answered, and nothing otherwise (a later command failed, or
// no server).
struct PaneListingThen {
  KeptPaneListing listing;
  std::optional<std::string> more_output;
};
PaneListingThen tmux_list_panes_then(std::span<const std::string> more, std::string_view mark);

// ASCII letters lowered, cut at every byte that is not an ASCII letter or
// digit, empty pieces dropped.
std::vector<std::string> ascii_words(std::string_view text);

// "fable", "codex", "grok", "kimi" or nothing; `claude` runs fable, and a
// `node` process counts as codex in a session named corvane-...-codex-....
std::optional<std::string> detect_pane_agent(const TmuxPane& pane);

// The path translated from its Windows form, then the answer of the
// distribution's `realpath -- <path>`, resolved in this process since the
// distribution is this host (no child); nothing on any failure.
std::optional<std::string> wsl_realpath(std::string_view path);
// Components of an absolute path ("." and empty ones dropped, lower case
// under /mnt/<drive>/); nothing for a relative path or one holding "..".
std::optional<std::vector<std::string>> path_components(std::string_view path);
// Both canonicalised, then component by component; any failure is false.
bool path_within_ancestor(std::string_view path, std::string_view ancestor);

// Folders canonicalised by wsl_realpath, each at most once for the life of
// the object, a failure included: one look at the panes asks about the same
// pane and project folders again and again, and every answer walks the
// folder's links. Keep one only as long as one answer about the panes.
class CanonicalFolders {
 public:
  // wsl_realpath's answer.
  const std::optional<std::string>& resolve(std::string_view path);
  // path_within_ancestor, with the folders resolved here.
  bool within(std::string_view path, std::string_view ancestor);

 private:
  struct Resolved {
    std::optional<std::string> real;
    std::optional<std::vector<std::string>> components;  // of `real`
  };
  const Resolved& resolved(std::string_view path);
  const std::optional<std::string>& real(const std::string& linux_path);
  std::map<std::string, Resolved, std::less<>> resolved_;                // by the path as asked
  std::map<std::string, std::optional<std::string>, std::less<>> real_;  // by its Linux form
};

// The id of the configured project whose folder holds `folder`, the longest
// folder text winning (the later one on a tie).
std::optional<std::string> find_pane_for_project(std::string_view folder,
                                                 std::span<const ProjectProfile> projects);
// The same with folders already resolved for other panes.
std::optional<std::string> find_pane_for_project(std::string_view folder, std::span<const ProjectProfile> projects,
                                                 CanonicalFolders& folders);
// The same, told the stamp of each project's folder (`seen`, beside
// `projects`, as projects_scan found them): a project whose folder is none
// of the pane's folder and its parents, by entry, cannot hold the pane, so
// only the others are resolved, and a pane costs a look at each of its
// parents however many projects there are. Stamps that do not match the
// projects one for one are not used.
std::optional<std::string> find_pane_for_project(std::string_view folder, std::span<const ProjectProfile> projects,
                                                 std::span<const FileStamp> seen, CanonicalFolders& folders);

}  // namespace corvane
