#include "pilot/tmux/tmux.hpp"

#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "platform/wsl.hpp"

namespace corvane {

Command tmux_command(std::initializer_list<std::string_view> args) {
  // Every poll of the page starts a few: one program start each, not two.
  Command cmd = wsl_command_direct("tmux");
  if (const char* socket = std::getenv(kTmuxSocketEnv); socket && *socket) {
    cmd.arg("-S").arg(socket);
  }
  for (auto a : args) cmd.arg(std::string(a));
  return cmd;
}

Result<ProcessOutput> pilot_run_tool(Command command, std::uint64_t limit_secs,
                                     std::string_view label) {
  // On this host the bridge may start a tool through `env`, which reports a
  // tool it cannot start with status 127 (absent) or 126 (not executable)
  // instead of failing to start: treat that as the start failure it is.
  const bool bridged = command.program == "env";
  auto out = run_command_with_timeout(std::move(command), std::chrono::seconds(limit_secs));
  if (!out) return std::unexpected(fmt::format("{} : {}", label, out.error().display()));
  if (bridged && (out->exit_code == 127 || out->exit_code == 126) &&
      out->stderr_bytes.starts_with("env: ")) {
    const int code = out->exit_code == 127 ? ENOENT : EACCES;
    return std::unexpected(fmt::format("{} : {}", label, IoError::from_errno(code).display()));
  }
  return std::move(*out);
}

Result<ProcessOutput> pilot_run_tmux(std::initializer_list<std::string_view> args,
                                     std::string_view label) {
  return pilot_run_tool(tmux_command(args), kTmuxLimitSecs, label);
}

void tmux_kill_session(std::string_view session) {
  const std::string exact = "=" + std::string(session);
  (void)pilot_run_tmux({"kill-session", "-t", exact}, "tmux indisponible");
}

Result<void> tmux_validate_target(std::string_view target) {
  if (target.empty() || target.size() > 120) return std::unexpected("cible tmux invalide");
  for (unsigned char c : target) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_' || c == '.' || c == ':' || c == '@' || c == '%';
    if (!ok) return std::unexpected("cible tmux invalide");
  }
  return {};
}

std::optional<std::chrono::nanoseconds> pilot_time_left(
    std::chrono::steady_clock::time_point start, std::chrono::nanoseconds budget) {
  const auto elapsed = std::chrono::steady_clock::now() - start;
  if (elapsed >= budget) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::nanoseconds>(budget - elapsed);
}

bool pilot_cancel_requested(const std::optional<std::filesystem::path>& marker) {
  if (!marker) return false;
  std::error_code ec;
  const bool found = std::filesystem::exists(*marker, ec);
  return !ec && found;
}

}  // namespace corvane
