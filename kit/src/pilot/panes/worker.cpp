/*
 * Starts an agent client in a detached tmux session and marks the session's pane with two pane
 * options, one for the agent and one for the model and mode. Opening validates its input, then
 * looks for a pane of that session name: one whose options match the request is handed back, one
 * with other options is refused. Otherwise the session is created, polled until its client runs in
 * the requested folder, then sealed. Nothing is remembered in this process, so the options are the
 * only record between calls, and the code that writes them must build the same text as the code
 * that compares them.
 */
#include "pilot/panes/worker.hpp"

#include <algorithm>
#include <filesystem>
#include <thread>

#include "execution_profile/screen_text.hpp"
#include "pilot/panes/launch.hpp"
#include "pilot/tmux/tmux.hpp"
#include "platform/text.hpp"
#include "platform/wsl.hpp"

namespace corvane {
namespace {

// With the 100 ms pause this bounds the wait for a new pane to about 4 s (40 x 100 ms), plus the
// time the tmux calls take.
constexpr int kPanePasses = 40;
constexpr auto kPanePause = std::chrono::milliseconds(100);

// Plain ranges, so the locale has no say and the bytes of a UTF-8 letter such as "é" are not
// alphanumeric.
bool ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// The colon has to stay out because find_session_pane takes the text before ":" in a pane label as
// the session name.
bool valid_session_name(std::string_view name) {
  return !name.empty() &&
         std::all_of(name.begin(), name.end(), [](char c) { return ascii_alnum(c) || c == '_' || c == '-'; });
}

// A Windows absolute path (drive or share) or a Linux one.
bool absolute_path(std::string_view path) {
  if (path.starts_with('/') || path.starts_with("\\\\")) return true;
  // Three characters are the least that names a drive root, as in "C:/". "C:" and "C:x" are
  // refused, since Windows resolves them against the drive's current folder. Digits are taken out
  // of ascii_alnum to leave letters only.
  return path.size() >= 3 && ascii_alnum(path[0]) && !(path[0] >= '0' && path[0] <= '9') && path[1] == ':' &&
         (path[2] == '\\' || path[2] == '/');
}

// Stricter than absolute_path: with no colon, backslash or space allowed, a client given as
// "C:/x/claude" passes that check and is refused by this one.
bool client_path_chars(std::string_view path) {
  return std::all_of(path.begin(), path.end(),
                     [](char c) { return ascii_alnum(c) || c == '-' || c == '.' || c == '/' || c == '_'; });
}

// tmux ends a printed option value with a newline, so without the trim no comparison with a label
// would succeed.
std::string trimmed(const std::string& bytes) { return std::string(screen_trim(utf8_lossy(bytes))); }

}  // namespace

std::optional<TmuxPane> find_session_pane(std::span<const TmuxPane> panes, std::string_view session) {
  // The colon makes the match cover the whole name: "w" finds "w:0.0" but not "w2:0.0".
  const std::string prefix = std::string(session) + ":";
  for (const auto& pane : panes) {
    if (pane.label.starts_with(prefix)) return pane;
  }
  return std::nullopt;
}

Result<std::string> worker_profile_label(std::string_view agent_name) {
  // Normalised before it goes into the label, so " Fable" matches a pane sealed for "fable".
  const std::string agent = ascii_lower(screen_trim(agent_name));
  // Called only for its verdict on the agent. With neither model nor mode passed, the arguments it
  // builds are thrown away.
  if (auto args = worker_launch_arguments(agent, std::nullopt, std::nullopt); !args) {
    return std::unexpected(args.error());
  }
  if (agent == "grok") return std::string("write:grok:permissions-default-v1");
  return "write:" + agent;
}

Result<bool> pane_is_managed_worker(std::string_view target, std::string_view agent) {
  if (auto valid = tmux_validate_target(target); !valid) return std::unexpected(valid.error());
  auto out = pilot_run_tmux({"show-options", "-p", "-v", "-t", target, kWorkerOption},
                            "profil worker tmux illisible");
  if (!out) return std::unexpected(out.error());
  // A pane that does not exist ends here as well, as false and not as an error. The label comes
  // later, so an unknown agent is reported only when the option could be read.
  if (out->exit_code != 0) return false;
  auto label = worker_profile_label(agent);
  if (!label) return std::unexpected(label.error());
  return trimmed(out->stdout_bytes) == *label;
}

Result<void> set_pane_worker_profile(std::string_view target, std::string_view agent) {
  if (auto valid = tmux_validate_target(target); !valid) return std::unexpected(valid.error());
  // Built before tmux is run, so an unknown agent leaves the pane's option as it was.
  auto label = worker_profile_label(agent);
  if (!label) return std::unexpected(label.error());
  auto out = pilot_run_tmux({"set-option", "-p", "-t", target, kWorkerOption, *label},
                            "profil worker tmux indisponible");
  if (!out) return std::unexpected(out.error());
  if (out->exit_code != 0) return std::unexpected("impossible de sceller le profil worker tmux");
  return {};
}

Result<std::string> execution_profile_option_value(const std::optional<std::string>& model,
                                                   const std::optional<std::string>& mode) {
  // Only an absent value becomes "default": model "opus" without a mode gives "opus:default",
  // while an empty string goes through the check and is an error.
  if (model) {
    if (auto ok = profile_value_check(*model, "modèle"); !ok) return std::unexpected(ok.error());
  }
  if (mode) {
    if (auto ok = profile_value_check(*mode, "mode"); !ok) return std::unexpected(ok.error());
  }
  return model.value_or("default") + ":" + mode.value_or("default");
}

namespace {
// The option read shared by the reader and the match: exit status and text.
Result<std::pair<bool, std::string>> show_execution_profile(std::string_view target) {
  auto out = pilot_run_tmux({"show-options", "-p", "-v", "-t", target, kExecutionProfileOption},
                            "profil tmux illisible");
  if (!out) return std::unexpected(out.error());
  // The exit status is kept beside the text because an option that is unset and one set to nothing
  // both print no value, and the match treats them differently.
  return std::pair{out->exit_code == 0, trimmed(out->stdout_bytes)};
}
}  // namespace

Result<std::optional<std::string>> read_pane_execution_profile(std::string_view target) {
  if (auto valid = tmux_validate_target(target); !valid) return std::unexpected(valid.error());
  auto shown = show_execution_profile(target);
  if (!shown) return std::unexpected(shown.error());
  if (!shown->first || shown->second.empty()) return std::optional<std::string>{};
  return std::optional<std::string>{shown->second};
}

Result<bool> pane_execution_profile_matches(std::string_view target, const std::optional<std::string>& model,
                                            const std::optional<std::string>& mode) {
  if (auto valid = tmux_validate_target(target); !valid) return std::unexpected(valid.error());
  auto expected = execution_profile_option_value(model, mode);
  if (!expected) return std::unexpected(expected.error());
  auto shown = show_execution_profile(target);
  if (!shown) return std::unexpected(shown.error());
  // A pane without the option counts as launched with no model and no mode. An option that is set
  // but empty skips this line and compares "" below, which equals no expected value.
  if (!shown->first) return *expected == "default:default";
  return shown->second == *expected;
}

Result<void> set_pane_execution_profile(std::string_view target, const std::optional<std::string>& model,
                                        const std::optional<std::string>& mode) {
  if (auto valid = tmux_validate_target(target); !valid) return std::unexpected(valid.error());
  auto value = execution_profile_option_value(model, mode);
  if (!value) return std::unexpected(value.error());
  auto out = pilot_run_tmux({"set-option", "-p", "-t", target, kExecutionProfileOption, *value},
                            "profil tmux indisponible");
  if (!out) return std::unexpected(out.error());
  if (out->exit_code != 0) return std::unexpected("impossible de sceller le profil d'exécution tmux");
  return {};
}

namespace {
// tmux lists a new pane as soon as it has forked the pane's process; until
// that process has started the client it is a copy of the tmux server, and
// the pane's command reads as tmux's own.
constexpr std::string_view kTmuxOwnCommand = "tmux";

// True when the listed pane already reports `folder` as its own: tmux lists
// a new pane before its client has moved there (empty, or the server's folder).
bool pane_in_folder(const TmuxPane& pane, std::string_view folder) {
  namespace fs = std::filesystem;
  // Tested first so that an unknown folder just means "not yet" and never reaches the path
  // conversion.
  if (pane.current_path.empty()) return false;
  std::error_code ec;
  // Both sides are made canonical, so a symbolic link or ".." in the requested folder does not
  // make the same directory look different. A path that cannot be resolved counts as no match.
  const auto actual = fs::canonical(wsl_path_to_windows(pane.current_path), ec);
  if (ec) return false;
  const auto wanted = fs::canonical(wsl_path_to_windows(folder), ec);
  return !ec && actual == wanted;
}

// The new session's pane, once listed in `folder` with its client running,
// sealed with the worker label and the launch profile. A pane not there yet
// after every pass is sealed as it is; the caller compares the folders.
Result<TmuxPane> seal_new_session(std::string_view session, std::string_view agent, std::string_view folder,
                                  const std::optional<std::string>& model, const std::optional<std::string>& mode) {
  for (int pass = 0; pass < kPanePasses; ++pass) {
    auto listed = tmux_list_panes();
    if (!listed) return std::unexpected(listed.error());
    auto pane = find_session_pane(*listed, session);
    const bool settled = pane && pane_in_folder(*pane, folder) && pane->current_command != kTmuxOwnCommand;
    // Dropping an unsettled pane sends the loop to the pause and another listing. On the last pass
    // (39 + 1 = 40) it is kept and sealed as it stands.
    if (pane && !settled && pass + 1 < kPanePasses) pane.reset();
    if (pane) {
      // The two seals are separate tmux calls, so the second can fail with the first already
      // written; the caller closes the session in that case.
      if (auto sealed = set_pane_worker_profile(pane->target, agent); !sealed) {
        return std::unexpected(sealed.error());
      }
      if (auto sealed = set_pane_execution_profile(pane->target, model, mode); !sealed) {
        return std::unexpected(sealed.error());
      }
      // This is the listing taken before the seals, so its folder and command are the ones just
      // tested.
      return *pane;
    }
    std::this_thread::sleep_for(kPanePause);
  }
  return std::unexpected("session créée mais panneau tmux non détecté");
}
}  // namespace

Result<TmuxPane> tmux_open_worker_session(std::string_view session, std::string_view agent,
                                          std::string_view client_path, std::string_view folder,
                                          const std::optional<std::string>& model,
                                          const std::optional<std::string>& mode) {
  namespace fs = std::filesystem;
  if (!valid_session_name(session)) return std::unexpected("nom de session tmux invalide");
  std::error_code ec;
  // The error_code overload makes an unreadable or missing path read as "not a file" instead of
  // throwing.
  if (!absolute_path(client_path) || !fs::is_regular_file(wsl_path_to_windows(client_path), ec)) {
    return std::unexpected("client officiel introuvable");
  }
  if (!client_path_chars(client_path)) {
    return std::unexpected("chemin du client incompatible avec le lanceur borné");
  }
  if (!absolute_path(folder) || !fs::is_directory(wsl_path_to_windows(folder), ec)) {
    return std::unexpected("dossier de session invalide");
  }
  // Computed before the panes are listed, so a bad agent, model or mode is refused even if a
  // matching session already exists.
  auto args = worker_launch_arguments(agent, model, mode);
  if (!args) return std::unexpected(args.error());

  auto panes = tmux_list_panes();
  if (!panes) return std::unexpected(panes.error());
  // Reuse compares agent, model and mode only. The folder and the client path are not compared, so
  // the returned pane may be in another folder.
  if (auto existing = find_session_pane(*panes, session)) {
    auto managed = pane_is_managed_worker(existing->target, agent);
    if (!managed) return std::unexpected(managed.error());
    bool same = *managed;
    if (same) {
      auto matches = pane_execution_profile_matches(existing->target, model, mode);
      if (!matches) return std::unexpected(matches.error());
      same = *matches;
    }
    if (!same) {
      return std::unexpected("une session homonyme existe avec un autre profil Corvane ; ferme-la avant de la recréer");
    }
    return *existing;
  }

  // Needed only for a new session, so a conversion error cannot affect reuse.
  auto linux_folder = wsl_path_from_windows(folder);
  if (!linux_folder) return std::unexpected(linux_folder.error());
  Command create = tmux_command({"new-session", "-d", "-s", session, "-c", *linux_folder, client_path});
  // Each argument is added as its own word after the client path, in the order
  // worker_launch_arguments gave.
  for (auto& a : *args) create.arg(a);
  auto out = pilot_run_tool(std::move(create), kTmuxLimitSecs, "tmux indisponible");
  if (!out) return std::unexpected(out.error());
  if (out->exit_code != 0) return std::unexpected("session tmux non créée : " + trimmed(out->stderr_bytes));

  // The session exists from here: one that cannot be sealed is closed again,
  // so no unmarked client is left running.
  auto pane = seal_new_session(session, agent, folder, model, mode);
  // The result of the kill is ignored, so the caller gets the sealing error that led here.
  if (!pane) tmux_kill_session(session);
  return pane;
}

// Seals a new pane as "default:default"; on reuse it also accepts a labelled pane whose profile
// option is unset.
Result<TmuxPane> tmux_open_worker_session_default(std::string_view session, std::string_view agent,
                                                  std::string_view client_path, std::string_view folder) {
  return tmux_open_worker_session(session, agent, client_path, folder, std::nullopt, std::nullopt);
}

}  // namespace corvane
