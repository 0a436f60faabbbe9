/*
 * Builds the command line options for a managed worker: a fixed set per client, then the optional
 * model, then the optional effort in that client's own spelling. Model and mode both go through
 * profile_value_check before they are added, and the launch profile attestation uses the same
 * check on its parts.
 */
#include "pilot/panes/launch.hpp"

#include <algorithm>

#include "execution_profile/screen_text.hpp"
#include "platform/text.hpp"

namespace corvane {

// Compares bytes with ASCII ranges, so the locale plays no part and a letter such as "é" is
// refused. Blanks and quotes are refused too, and the length is counted in bytes.
Result<void> profile_value_check(std::string_view value, std::string_view label) {
  const bool ok = !value.empty() && value.size() <= 96 &&
                  std::all_of(value.begin(), value.end(), [](char c) {
                    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                           c == '+' || c == '-' || c == '.' || c == ':' || c == '[' || c == ']' || c == '_';
                  });
  if (!ok) return std::unexpected(std::string(label) + " de profil invalide");
  return {};
}

Result<std::vector<std::string>> worker_launch_arguments(std::string_view agent_name,
                                                         const std::optional<std::string>& model,
                                                         const std::optional<std::string>& mode) {
  const std::string agent = ascii_lower(screen_trim(agent_name));
  std::vector<std::string> args;
  // Holds the effort words of the chosen client. They are compared exactly: "minimal" works for
  // codex alone, "max" fails for grok, and "High" or "default" fails for all three.
  std::vector<std::string_view> efforts;
  if (agent == "fable") {
    args = {"--permission-mode", "auto"};
    efforts = {"low", "medium", "high", "xhigh", "max"};
  } else if (agent == "codex") {
    args = {"--ask-for-approval", "never", "--sandbox", "workspace-write", "--no-alt-screen"};
    efforts = {"minimal", "low", "medium", "high", "xhigh", "max"};
  } else if (agent == "grok") {
    args = {"--permission-mode", "default", "--minimal", "--no-alt-screen"};
    efforts = {"low", "medium", "high", "xhigh"};
  } else {
    return std::unexpected("aucun profil worker lecture/écriture n'est défini pour cet agent");
  }
  if (model) {
    if (auto ok = profile_value_check(*model, "modèle"); !ok) return std::unexpected(ok.error());
    args.push_back("--model");
    args.push_back(*model);
  }
  if (mode) {
    if (auto ok = profile_value_check(*mode, "mode"); !ok) return std::unexpected(ok.error());
    if (std::find(efforts.begin(), efforts.end(), *mode) == efforts.end()) {
      return std::unexpected("mode non supporté par ce client officiel");
    }
    if (agent == "fable") {
      args.push_back("--effort");
      args.push_back(*mode);
    } else if (agent == "codex") {
      args.push_back("--config");
      // Codex takes the effort as a quoted configuration value: "high" becomes
      // model_reasoning_effort="high" in a single argument after --config.
      args.push_back("model_reasoning_effort=\"" + *mode + "\"");
    } else {
      args.push_back("--reasoning-effort");
      args.push_back(*mode);
    }
  }
  return args;
}

}  // namespace corvane
