/*
 * Lists tmux panes as agent rows, decides whether a given pane may serve a project, and opens
 * dedicated worker sessions. Listings go through one process-wide cache guarded by a mutex, which
 * a successful launch empties so that the new session shows at once. The check of a pane bypasses
 * that cache and asks tmux directly, since a decision must not rest on a listing up to two seconds
 * old. Official clients are reported separately from panes, so they remain visible when tmux
 * fails.
 */
#include "orchestration/sessions.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <system_error>

#include "diagnostics/redact.hpp"
#include "official_cli/core/target.hpp"
#include "orchestration/copy_guard.hpp"
#include "orchestration/workbench.hpp"
#include "pilot/panes/discovery.hpp"
#include "pilot/panes/screen.hpp"
#include "pilot/panes/worker.hpp"
#include "pilot/tmux/tmux.hpp"
#include "platform/error_text.hpp"
#include "platform/home.hpp"
#include "platform/sync.hpp"
#include "platform/text.hpp"
#include "platform/user_folder.hpp"
#include "platform/wsl.hpp"
#include "run_state/mission_state.hpp"

namespace corvane {
namespace {

// An empty listing means nothing is cached; the time has a meaning only while a listing is held.
struct PaneCache {
  std::optional<std::vector<PaneView>> listing;
  std::chrono::steady_clock::time_point taken{};
};

PoisonMutex<PaneCache>& pane_cache() { return process_mutex<PaneCache>(); }

// True when tmux no longer lists `target` as a live pane.
bool pane_gone(std::string_view target) {
  // If tmux cannot be asked, the answer is false: the caller then reports its original failure
  // instead of silently dropping a pane that may still be alive.
  auto panes = tmux_list_panes();
  return panes && std::none_of(panes->begin(), panes->end(), [&](const TmuxPane& p) { return p.target == target; });
}

Result<std::vector<PaneView>> list_pane_views() {
  const auto projects = projects_list(state_home_dir());
  auto panes = tmux_list_panes();
  if (!panes) return std::unexpected(panes.error());
  return pane_views_of(std::move(*panes), projects);
}

}  // namespace

Result<std::vector<PaneView>> pane_views_of(std::vector<TmuxPane> panes, std::span<const ProjectProfile> projects) {
  std::vector<PaneView> views;
  views.reserve(panes.size());
  for (auto& pane : panes) {
    // Copied first because the pane is moved into the resolver on the next line, and the name is
    // needed afterwards to ask whether it has gone.
    const std::string target = pane.target;
    auto view = resolve_pane_execution_profile(std::move(pane), projects);
    // A short-lived session (a subscription probe) can close between the
    // listing and its probe: that pane is simply no longer there, and must
    // not take the live sessions' rows down with it.
    if (!view && pane_gone(target)) continue;
    if (!view) return std::unexpected(view.error());
    views.push_back(std::move(*view));
  }
  return views;
}

Result<std::vector<PaneView>> pane_views_cached() {
  auto out = pane_cache().with(
      [](PaneCache& cache) -> Result<std::vector<PaneView>> {
        const auto now = std::chrono::steady_clock::now();
        if (cache.listing &&
            std::chrono::duration_cast<std::chrono::seconds>(now - cache.taken).count() <
                static_cast<std::int64_t>(kPaneCacheSecs)) {
          return *cache.listing;
        }
        // Listing while holding the lock makes simultaneous callers wait and then share this
        // result, rather than each starting its own round of tmux commands.
        auto fresh = list_pane_views();
        // A failure leaves the cache as it was. Any older listing there is already too old to be
        // served, so the next call tries tmux again.
        if (!fresh) return fresh;
        cache.listing = *fresh;
        // Timed after the listing, not with the earlier reading, so that a slow round of probes
        // does not use up the new listing's lifetime.
        cache.taken = std::chrono::steady_clock::now();
        return fresh;
      },
      kPaneCachePoisoned);
  if (!out) return std::unexpected(out.error());
  return std::move(*out);
}

// Emptying the listing is enough to force a new one; the stored time can stay, as it is not read
// without a listing.
void tmux_pane_cache_clear() {
  (void)pane_cache().with([](PaneCache& cache) { cache.listing.reset(); }, kPaneCachePoisoned);
}

// The checks run from the cheapest to the costliest: the target's form, its presence in tmux, the
// agent, the folder, the owner, and last the probe of the pane. The first one to fail gives the
// error, so their order also decides which message the user reads.
Result<void> resolve_project_sessions(std::string_view agent, std::string_view pane_id, bool write_required,
                                      const std::optional<std::string>& project_folder,
                                      const std::optional<std::string>& project_id) {
  if (auto valid = tmux_validate_target(pane_id); !valid) return valid;
  auto panes = tmux_list_panes();
  if (!panes) return std::unexpected(panes.error());
  // Points into the listing above, which therefore has to live until the end of the function.
  const TmuxPane* pane = nullptr;
  for (const auto& p : *panes) {
    if (p.target == pane_id) {
      pane = &p;
      break;
    }
  }
  if (pane == nullptr) return std::unexpected(fmt::format("panneau tmux introuvable pour {}", agent));
  const auto detected = detect_pane_agent(*pane);
  if (!detected || *detected != agent) {
    return std::unexpected(
        fmt::format("association refusée : le panneau {} ne correspond pas à {}", pane->label, agent));
  }
  // Being inside the folder is not yet ownership. With a project in "outer" and another in
  // "outer/inner", a pane in "outer/inner/src" passes this test for both.
  if (project_folder && !path_within_ancestor(pane->current_path, *project_folder)) {
    return std::unexpected(
        fmt::format("session {} refusée : elle n'est pas ouverte dans le projet sélectionné", agent));
  }
  if (project_id) {
    const auto projects = projects_list(state_home_dir());
    // Settles nested projects: in that example the owner is the inner project, so a request made
    // for the outer one is refused.
    const auto owner = find_pane_for_project(pane->current_path, projects);
    if (!owner || *owner != *project_id) {
      return std::unexpected(
          fmt::format("session {} refusée : elle appartient à un autre projet configuré", agent));
    }
  }
  auto probe = pilot_probe_pane(pane->target, agent);
  if (!probe) return std::unexpected(probe.error());
  // Readiness for consultation is required in both cases; readiness to write counts only when the
  // caller asks for it.
  if (probe->consultation_ready && (!write_required || probe->write_ready)) return {};
  return std::unexpected(fmt::format("session {} indisponible : {}", agent, probe->reason));
}

// Preconditions come first and tmux is touched late, so a refusal before the opening leaves no
// session behind. A running mission is tested before anything else.
Result<PaneView> orch_launch_session(std::string_view agent_text, const std::optional<std::string>& project_id) {
  auto running = orch_mission_running();
  if (!running) return std::unexpected(running.error());
  if (*running) return std::unexpected(std::string("arrête la mission active avant d'ouvrir une session"));

  const std::string agent = ascii_lower(text_trim_ws(agent_text));
  const auto client = official_cli_command_for_agent(agent);
  if (!client) return std::unexpected(std::string("cet agent ne possède pas de client officiel géré"));
  const auto client_path = wsl_which(*client);
  if (!client_path) {
    return std::unexpected(fmt::format("client {} non installé dans l'environnement de travail", *client));
  }
  // The error code keeps the directory test from throwing. When the test succeeds it also leaves
  // the code clear, which the comparison near the end relies on.
  std::error_code ec;
  const auto home = wsl_home_linux();
  if (!home || !std::filesystem::is_directory(wsl_path_to_windows(*home), ec)) {
    return std::unexpected(std::string("dossier utilisateur du runtime introuvable"));
  }
  const auto state_home = state_home_dir();
  if (auto layout = home_ensure_layout(state_home); !layout) return std::unexpected(layout.error().display());
  if (auto ensured = workbench_ensure(state_home); !ensured) return std::unexpected(ensured.error());

  // These defaults serve a launch without a project. A blank or unknown project id also keeps
  // them, so the session then opens in the home folder without a suffix.
  std::string folder = *home;
  std::string suffix;
  std::optional<std::filesystem::path> resolved;  // the project's folder, as checked
  if (project_id) {
    const std::string id = text_trim_ws(*project_id);
    if (!id.empty()) {
      if (auto profile = projects_find(state_home, id)) {
        // A delivery's workers are opened by its own mission's tool. The
        // folder checked is the one the session opens in: resolved once, so
        // a link turned elsewhere meanwhile moves nothing. One that does not
        // resolve is refused by the opening, as before.
        folder = profile->local_path;
        if (auto canonical = user_project_folder(folder)) {
          resolved = *canonical;
          folder = canonical->string();
        }
        if (auto own = orch_check_delivery_copy(state_home, wsl_path_to_windows(folder)); !own)
          return std::unexpected(own.error());
        // The suffix uses the id of the stored profile, so sessions of the same agent for two
        // projects get different names.
        suffix = "-" + profile->id;
      }
    }
  }
  // For agent "codex" and project "vudizuz-corvane" this gives
  // "corvane-codex-worker-vudizuz-corvane"; without a project it is "corvane-codex-worker".
  const std::string session = "corvane-" + agent + "-worker" + suffix;
  auto pane = tmux_open_worker_session_default(session, agent, *client_path, folder);
  if (!pane) return std::unexpected(pane.error());

  // The folder already resolved is reused as it is, because resolving it again could follow a link
  // that changed after the check. In that case the error code is not touched here and is still
  // clear.
  const auto wanted = resolved ? *resolved : std::filesystem::canonical(wsl_path_to_windows(folder), ec);
  if (ec) return std::unexpected(system_error_text(ec));
  const auto actual = std::filesystem::canonical(wsl_path_to_windows(pane->current_path), ec);
  if (ec) return std::unexpected(system_error_text(ec));
  // A session of this name may already exist in another folder, and opening reuses it. Comparing
  // canonical paths catches that, while two spellings of the same folder still match.
  if (wanted != actual) {
    return std::unexpected(
        std::string("la session dédiée existe dans un autre dossier ; ferme-la avant de la recréer"));
  }
  auto view = pilot_session_profile_probe(*pane);
  if (!view) return std::unexpected(view.error());
  // Without this, the page could be served a listing made before the session existed for up to two
  // seconds.
  tmux_pane_cache_clear();
  return view;
}

// The keys are written in the order the page's JSON shows them. A client blocked by quota keeps
// its row but cannot be consulted, and writing is refused in both states.
Json official_cli_readonly_label(std::string_view agent, std::string_view command, bool paused) {
  Json j = Json::object();
  j["kind"] = "official-cli";
  j["target"] = normalize_agent_id(agent);
  j["agentId"] = std::string(agent);
  j["label"] = std::string(command);
  j["state"] = paused ? "quota_blocked" : "ready";
  // The ready state says that the client is installed and not blocked; the text states that its
  // authentication was not checked.
  j["detail"] = paused ? "CLI officielle · lecture seule · quota temporairement bloquant"
                       : "CLI officielle · lecture seule · authentification non vérifiée";
  j["consultationReady"] = !paused;
  j["writeReady"] = false;
  j["managedWorker"] = false;
  return j;
}

std::vector<Json> official_cli_views() {
  std::vector<Json> out;
  for (std::string_view agent : {"fable", "grok", "codex"}) {
    const auto command = official_cli_command_for_agent(agent);
    // The quota is looked up only for an installed client, since a missing one gets no row at all.
    if (!command || !wsl_which(*command)) continue;
    out.push_back(official_cli_readonly_label(agent, *command, official_cli_quota_blocked(agent)));
  }
  return out;
}

Json inventory_error_text(const Result<std::vector<PaneView>>& panes, const std::vector<Json>& official) {
  Json j = Json::object();
  // Set before looking at the result, so a failed listing still answers with an empty array and
  // the reader need not handle a missing key.
  j["panes"] = Json::array();
  if (panes) {
    for (const auto& view : *panes) j["panes"].push_back(pane_view_to_json(view));
  }
  j["officialCli"] = official;
  // The failure text may quote local paths, so it is redacted before it leaves for the page.
  j["paneError"] = panes ? Json(nullptr) : Json(diag_redact_text(panes.error()));
  return j;
}

}  // namespace corvane
