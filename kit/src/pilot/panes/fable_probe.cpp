/*
 * Polls a tmux pane until its client shows the requested model and mode; for a managed fable
 * worker whose ready screen does not match, it also opens the "/status" view. The loop in
 * pilot_probe_fable_profile moves through two flags, opened then closed: type /status, match the
 * profile, send Escape, wait for a ready screen, return. attest_launch_profile merges what the
 * view shows with the launch value, which is read once before the loop. Keys go out through
 * open_fable_status and send_probe_key, and both check the target before they run tmux.
 */
#include "pilot/panes/fable_probe.hpp"

#include <thread>

#include "execution_profile/profile.hpp"
#include "execution_profile/screen_text.hpp"
#include "pilot/panes/launch.hpp"
#include "pilot/panes/worker.hpp"
#include "pilot/tmux/tmux.hpp"
#include "platform/text.hpp"

namespace corvane {
namespace {
constexpr auto kAfterKey = std::chrono::milliseconds(150);
constexpr auto kBetweenPasses = std::chrono::milliseconds(250);
}  // namespace

// Cuts at the first colon: "opus:high" gives "opus" and "high", and a further colon would stay in
// the mode part. A value the client does not show is filled from a named part, and a shown value
// that differs from a named part fails.
Result<ExecutionProfile> attest_launch_profile(const ExecutionProfile& shown, std::string_view launch) {
  const auto colon = launch.find(':');
  if (colon == std::string_view::npos) return std::unexpected("reçu de lancement du profil invalide");
  const std::string model_part(launch.substr(0, colon));
  const std::string mode_part(launch.substr(colon + 1));
  for (const auto& part : {model_part, mode_part}) {
    if (part == "default") continue;
    if (auto ok = profile_value_check(part, "profil de lancement"); !ok) return std::unexpected(ok.error());
  }
  ExecutionProfile p = shown;
  if (model_part == "default") {
    // The model has no fallback word, unlike the mode below: with "default" it has to be on the
    // screen.
    if (!p.model_id) return std::unexpected("le client n'affiche aucun modèle attestable");
  } else if (!p.model_id) {
    p.model_id = model_part;
  } else if (*p.model_id != model_part) {
    return std::unexpected("le modèle affiché diffère du profil de lancement Corvane");
  }
  if (mode_part == "default") {
    if (!p.mode_id) p.mode_id = "default";
  } else if (!p.mode_id) {
    p.mode_id = mode_part;
  } else if (*p.mode_id != mode_part) {
    return std::unexpected("le mode affiché diffère du profil de lancement Corvane");
  }
  // The branches above leave mode_id set on each path that gets here, so the dereference holds.
  // The effort is worked out again from it and replaces the shown one.
  p.effort = parse_effort_level(*p.mode_id);
  p.source = std::string(kSourceManagedClient);
  if (auto ok = execution_profile_validate(p); !ok) return std::unexpected(ok.error());
  return p;
}

Result<void> send_probe_key(std::string_view target, std::string_view key) {
  if (auto valid = tmux_validate_target(target); !valid) return std::unexpected(valid.error());
  if (key != "Escape" && key != "Enter") return std::unexpected("touche tmux non autorisée");
  auto out = pilot_run_tmux({"send-keys", "-t", target, key}, "sonde de profil tmux");
  if (!out) return std::unexpected(out.error());
  if (out->exit_code != 0) return std::unexpected("le client n'a pas accepté la sonde de profil");
  return {};
}

Result<void> open_fable_status(std::string_view target) {
  if (auto valid = tmux_validate_target(target); !valid) return std::unexpected(valid.error());
  // With -l tmux types the text literally, so Enter needs a call of its own: here it would be
  // typed as a word.
  auto out = pilot_run_tmux({"send-keys", "-t", target, "-l", "--", "/status"}, "sonde de profil Fable");
  if (!out) return std::unexpected(out.error());
  if (out->exit_code != 0) return std::unexpected("impossible d'ouvrir le statut borné de Fable");
  return send_probe_key(target, "Enter");
}

Result<PaneProbe> pilot_probe_fable_profile(std::string_view target, std::string_view agent,
                                            const std::optional<std::string>& model,
                                            const std::optional<std::string>& mode,
                                            std::chrono::nanoseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const bool fable = ascii_lower(agent) == "fable";
  std::optional<std::string> launch;
  if (fable) {
    auto read = read_pane_execution_profile(target);
    if (!read) return std::unexpected(read.error());
    launch = *read;
  }
  bool opened = false, closed = false;
  std::optional<ExecutionProfile> confirmed;
  for (;;) {
    auto probe = pilot_probe_pane(target, agent);
    if (!probe) return std::unexpected(probe.error());
    ExecutionProfile shown = probe->execution_profile;
    const bool viewing = fable && opened && !closed;
    // Until the view shows a model there is nothing to hold against the launch value.
    if (viewing && shown.model_id && launch) {
      auto attested = attest_launch_profile(shown, *launch);
      // A mismatch ends the probe at once instead of at the limit. The result of Escape is dropped
      // so that the attestation error is the one returned.
      if (!attested) {
        (void)send_probe_key(target, "Escape");
        return std::unexpected(attested.error());
      }
      shown = *attested;
    }
    // An unset shown value is unequal to any text, so a request for "opus" does not match a screen
    // that names no model.
    const bool matched = (!model || shown.model_id == *model) && (!mode || shown.mode_id == *mode);
    if (viewing && matched) {
      // Kept because later passes read the ordinary screen, which need not repeat what the view
      // showed.
      confirmed = shown;
      if (auto sent = send_probe_key(target, "Escape"); !sent) return std::unexpected(sent.error());
      closed = true;
      std::this_thread::sleep_for(kAfterKey);
      continue;
    }
    if (closed && probe->consultation_ready) {
      probe->execution_profile = *confirmed;
      return *probe;
    }
    if (probe->consultation_ready && matched) {
      probe->execution_profile = shown;
      return *probe;
    }
    // opened is never cleared, so /status is typed at most once, and only into a ready pane marked
    // as a managed worker.
    if (fable && !opened && probe->consultation_ready && probe->managed_worker) {
      if (auto sent = open_fable_status(target); !sent) return std::unexpected(sent.error());
      opened = true;
      std::this_thread::sleep_for(kAfterKey);
      continue;
    }
    // Tested after the success cases, so even a 1 ms limit gets one full pass. The passes that
    // open or close the view skip it through continue.
    if (std::chrono::steady_clock::now() >= deadline) {
      if (opened && !closed) (void)send_probe_key(target, "Escape");
      return std::unexpected("le client n'a pas confirmé le modèle et le mode demandés");
    }
    std::this_thread::sleep_for(kBetweenPasses);
  }
}

}  // namespace corvane
