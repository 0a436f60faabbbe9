/*
 * Builds the commands that run Linux tools under the user's login PATH and translates paths
 * between their Windows and Linux forms. The login PATH and the home each come from a login shell
 * run once, and the result is kept for the process. The home probe is itself built with
 * wsl_command, so it asks for the login PATH first. Overrides share one mutex and are looked at
 * before the probed values, so a set override starts no probe.
 */
#include "platform/wsl.hpp"

#include <cstdlib>
#include <filesystem>
#include <mutex>

#include <fmt/format.h>

#include "platform/text.hpp"

namespace corvane {
namespace {

// Applies to each probe: a first home lookup may wait for the PATH and then the home, about 16
// seconds in all.
constexpr auto kProbeLimit = std::chrono::seconds(8);

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  std::string_view s(v);
  if (!text_is_valid_utf8(s)) return std::nullopt;
  return std::string(s);
}

std::optional<std::string> probe_stdout(Command command) {
  auto out = run_command_with_timeout(std::move(command), kProbeLimit);
  if (!out || out->exit_code != 0) return std::nullopt;
  return decode_output_trimmed(out->stdout_bytes);
}

}  // namespace

// A value that is not valid UTF-8 counts as unset, but an empty one is kept.
std::string wsl_distro() { return env_text("CORVANE_WSL_DISTRO").value_or("Ubuntu"); }

namespace {
std::mutex login_path_mutex;
std::optional<std::string> login_path_override;
}  // namespace

std::string wsl_login_path() {
  {
    // The lock ends with this block, so a slow first probe does not hold up callers that set an
    // override.
    std::lock_guard lock(login_path_mutex);
    if (login_path_override) return *login_path_override;
  }
  // Concurrent first callers wait for a single probe. A failed probe is final too: the fallback
  // stays until the process ends.
  static const std::string path = [] {
    auto printed = probe_stdout(Command("sh").arg("-lc").arg("printf %s \"$PATH\""));
    if (!printed || printed->empty()) return std::string(kFallbackPath);
    return *printed;
  }();
  return path;
}

void wsl_override_login_path(std::optional<std::string> path) {
  std::lock_guard lock(login_path_mutex);
  login_path_override = std::move(path);
}

namespace {
const std::optional<std::string>& login_home() {
  static const std::optional<std::string> home = []() -> std::optional<std::string> {
    auto cmd = wsl_command("sh");
    cmd.arg("-lc").arg("printf %s \"$HOME\"");
    auto printed = probe_stdout(std::move(cmd));
    // Unlike the PATH, the home has no fallback: a failed probe or a value that is not absolute is
    // kept as nothing.
    if (!printed || printed->empty() || !printed->starts_with('/')) return std::nullopt;
    return printed;
  }();
  return home;
}
}  // namespace

Command wsl_command(std::string_view program) {
  Command cmd("env");
  cmd.arg("PATH=" + wsl_login_path()).arg(std::string(program));
  return cmd;
}

Command wsl_command_direct(std::string_view program) {
  const std::string path = wsl_login_path();
  auto found = program_in_search_path(program, path);
  if (!found) return wsl_command(program);
  Command cmd(std::move(*found));
  cmd.set_env("PATH", path);
  return cmd;
}

Result<Command> wsl_command_in_dir(std::string_view program, std::string_view folder) {
  auto linux_dir = wsl_path_from_windows(folder);
  if (!linux_dir) return std::unexpected(linux_dir.error());
  auto cmd = wsl_command(program);
  cmd.cwd = *linux_dir;
  return cmd;
}

Command wsl_command_plain(std::string_view program) { return Command(std::string(program)); }

namespace {
// Guarded by login_path_mutex, like the PATH override.
std::optional<std::string> login_home_override;
}  // namespace

void wsl_override_login_home(std::optional<std::string> home) {
  std::lock_guard lock(login_path_mutex);
  login_home_override = std::move(home);
}

std::optional<std::string> wsl_home_linux() {
  {
    std::lock_guard lock(login_path_mutex);
    if (login_home_override) return login_home_override;
  }
  return login_home();
}

std::optional<std::string> wsl_home_windows() {
  const auto home = wsl_home_linux();
  if (!home) return std::nullopt;
  return wsl_path_to_windows(*home);
}

std::string wsl_path_to_windows(std::string_view path) { return std::string(path); }

Result<std::string> wsl_path_from_windows(std::string_view path) {
  std::string normalised(path);
  // Done first so that one set of slash prefixes also matches shares written with backslashes.
  for (auto& c : normalised) {
    if (c == '\\') c = '/';
  }
  const std::string lower = ascii_lower(normalised);
  const std::string distro = ascii_lower(wsl_distro());
  for (const auto* prefix : {"//?/unc/wsl.localhost/", "//?/unc/wsl$/", "//wsl.localhost/", "//wsl$/"}) {
    const std::string full = std::string(prefix) + distro + "/";
    if (lower.starts_with(full)) return "/" + normalised.substr(full.size());
  }
  if (normalised.starts_with('/')) return normalised;
  const bool drive = normalised.size() >= 2 && normalised[1] == ':' &&
                     ((normalised[0] >= 'A' && normalised[0] <= 'Z') ||
                      (normalised[0] >= 'a' && normalised[0] <= 'z'));
  if (drive || normalised.empty()) {
    return std::unexpected(fmt::format("chemin WSL non traduisible : {}", path));
  }
  std::error_code ec;
  // Relative text is resolved against the process's working folder, then `.` and `..` are folded
  // without following links.
  auto absolute = std::filesystem::absolute(normalised, ec);
  if (ec) return std::unexpected(fmt::format("chemin WSL non traduisible : {}", path));
  return absolute.lexically_normal().string();
}

std::optional<std::string> wsl_which(std::string_view program) {
  if (program.empty()) return std::nullopt;
  for (char c : program) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_' || c == '.';
    // A slash is refused as well, so only bare names are searched for, not paths.
    if (!ok) return std::nullopt;
  }
  auto cmd = wsl_command("which");
  // `--` keeps a name that starts with a dash from being read as an option.
  cmd.arg("--").arg(std::string(program));
  auto printed = probe_stdout(std::move(cmd));
  if (!printed || printed->empty()) return std::nullopt;
  return printed;
}

// Only a real WSL distribution sets WSL_DISTRO_NAME; elsewhere the tools run
// on the Linux host itself and the label must not claim a bridge.
std::string wsl_bridge_label() {
  const char* inside = std::getenv("WSL_DISTRO_NAME");
  if (inside == nullptr || *inside == '\0') return "Hôte Linux";
  return "Pont WSL · " + wsl_distro();
}

}  // namespace corvane
