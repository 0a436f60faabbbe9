#include "official_cli/core/target.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <limits>

#include <fmt/format.h>

#include "platform/clock.hpp"
#include "platform/files.hpp"
#include "platform/home.hpp"
#include "platform/text.hpp"
#include "platform/wsl.hpp"

namespace corvane {
namespace fs = std::filesystem;

bool is_official_cli_target(std::string_view target) {
  return target.size() >= kOfficialCliTargetPrefix.size() &&
         target.starts_with(kOfficialCliTargetPrefix);
}

std::string official_cli_agent_name(std::string_view agent) {
  return ascii_lower(text_trim_ws(agent));
}

std::string normalize_agent_id(std::string_view agent) {
  return std::string(kOfficialCliTargetPrefix) + official_cli_agent_name(agent);
}

std::optional<std::string> official_cli_command_for_agent(std::string_view agent) {
  const std::string name = official_cli_agent_name(agent);
  if (name == "fable") return "claude";
  if (name == "codex") return "codex";
  if (name == "grok") return "grok";
  return std::nullopt;
}

std::optional<OfficialCliTarget> official_cli_resolve_target(std::string_view agent) {
  const std::string name = official_cli_agent_name(agent);
  if (official_cli_quota_blocked(name)) return std::nullopt;
  auto command = official_cli_command_for_agent(name);
  if (!command) return std::nullopt;
  if (!wsl_which(*command)) return std::nullopt;
  return OfficialCliTarget{name, *command};
}

bool official_cli_agent_is_identifier(std::string_view agent) {
  const std::string name = official_cli_agent_name(agent);
  if (name.empty() || name.size() > 64) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::optional<fs::path> official_cli_quota_path(std::string_view agent) {
  if (!official_cli_agent_is_identifier(agent)) return std::nullopt;
  return state_home_dir() / "cli-quota" / (official_cli_agent_name(agent) + ".until");
}

namespace {

std::optional<std::uint64_t> parse_pause_end(std::string_view raw) {
  if (!text_is_valid_utf8(raw)) return std::nullopt;
  std::string text = text_trim_ws(raw);
  std::string_view digits = text;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

}  // namespace

bool official_cli_quota_blocked(std::string_view agent) {
  auto path = official_cli_quota_path(agent);
  if (!path) return false;
  // A pause file is a few bytes; anything large is not one of ours.
  auto read = read_file_bounded(*path, 4096, true);
  if (!read || read->over_limit) return false;
  auto end = parse_pause_end(read->bytes);
  if (!end) return false;
  return unix_now_secs() < *end;
}

bool official_cli_usage_limit_hit(std::string_view text) {
  const std::string lower = ascii_lower(text);
  auto has = [&](std::string_view needle) { return lower.find(needle) != std::string::npos; };
  if (has("hit your usage limit")) return true;
  if (has("usage limit") && has("try again")) return true;
  if (has("hit your") && has(" limit")) return true;
  return false;
}

bool official_cli_record_quota_pause(std::string_view agent, std::string_view output) {
  if (!official_cli_usage_limit_hit(output)) return false;
  const std::uint64_t now = unix_now_secs();
  const std::uint64_t end = now > std::numeric_limits<std::uint64_t>::max() - kOfficialCliPauseSecs
                                ? std::numeric_limits<std::uint64_t>::max()
                                : now + kOfficialCliPauseSecs;
  if (auto path = official_cli_quota_path(agent)) {
    // Written whole through a rename: a reader never sees a half-written end.
    if (ensure_dirs_below(path->parent_path().parent_path(), path->parent_path())) {
      (void)write_file_whole(*path, fmt::format("{}\n", end));
    }
  }
  return true;
}

std::optional<OfficialCliError> official_cli_check_deadline(
    std::chrono::steady_clock::time_point start, std::chrono::nanoseconds limit,
    const std::optional<fs::path>& cancel_marker, std::string_view agent) {
  if (cancel_marker) {
    struct stat st {};
    if (::lstat(cancel_marker->c_str(), &st) == 0) {
      return cli_error(
          std::string(agent) +
              " : annulation de la consultation CLI demandee ; arret descendants WSL non atteste",
          OfficialCliErrorKind::Cancelled);
    }
  }
  if (std::chrono::steady_clock::now() - start >= limit) {
    return cli_error(std::string(agent) + " n'a pas terminé la CLI one-shot avant le délai",
                     OfficialCliErrorKind::TimedOut);
  }
  return std::nullopt;
}


}  // namespace corvane
