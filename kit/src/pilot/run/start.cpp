/*
 * Turns the desktop's start settings into a complete run request. One settings value often feeds
 * several places: the agent goes into contract and passport, and the total timeout sets the
 * contract's limit, the run's budget and the passport's expiry. Nothing is refused here, so the
 * result still has to go through pilot_validate_request.
 */
#include "pilot/run/start.hpp"

#include <chrono>
#include <limits>

#include "pilot/run/prompts.hpp"
#include "platform/clock.hpp"

namespace corvane {
namespace {

// Whole seconds as a duration, saturating far beyond any real budget.
std::chrono::nanoseconds secs(std::uint64_t value) {
  // The largest number of whole seconds that fits in signed 64-bit nanoseconds, 9223372036. A
  // larger value would overflow when the seconds become nanoseconds on return.
  constexpr std::uint64_t max_secs =
      static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) / 1'000'000'000u;
  return std::chrono::seconds(static_cast<std::int64_t>(value > max_secs ? max_secs : value));
}

}  // namespace

// A letter followed by digits satisfies pilot_run_id_is_valid.
std::string pilot_new_run_id() { return "p" + std::to_string(unique_timestamp_nanos()); }

std::string pilot_project_short_name(const std::filesystem::path& project) {
  std::string text = project.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  // With trailing slashes gone, "/home/u/demo/" yields "demo", while "/" leaves an empty name and
  // falls back to "project".
  const auto slash = text.rfind('/');
  std::string last = slash == std::string::npos ? text : text.substr(slash + 1);
  if (last.empty() || last == "." || last == "..") return "project";
  return last;
}

PilotRequest pilot_build_request(const PilotStartSettings& settings, std::string run_id,
                                 std::optional<std::filesystem::path> stop_file,
                                 std::uint64_t now_secs) {
  PilotRequest request;
  request.run_id = std::move(run_id);
  request.project = settings.project;

  request.contract.objective = settings.objective;
  request.contract.agents = {settings.agent};
  request.contract.allowed_paths = settings.allowed_paths;
  for (std::size_t i = 0; i < settings.gate_commands.size(); ++i) {
    if (i > 0) request.contract.criterion += kPilotCriterionSeparator;
    request.contract.criterion += settings.gate_commands[i];
  }
  // Taken from the same setting as the total timeout, so the contract cannot be shorter than the
  // budget.
  request.contract.max_duration_secs = settings.total_timeout_secs;

  request.total_timeout = secs(settings.total_timeout_secs);
  request.turn_timeout = secs(settings.turn_timeout_secs);
  request.gate_timeout = secs(settings.gate_timeout_secs);
  request.settle_for = secs(settings.settle_secs);
  request.poll_interval = std::chrono::seconds(1);

  request.passport.agent = settings.agent;
  request.passport.project = pilot_project_short_name(settings.project);
  request.passport.role = "pilot";
  request.passport.permissions = {"read", "write"};
  // Reads request.total_timeout, so it must come after the durations are set; before that the
  // budget would count as zero.
  request.passport.expires_at = pilot_passport_expires_at(now_secs, request.total_timeout);

  request.cancel_marker = std::move(stop_file);
  request.max_turns = settings.max_turns;
  request.require_agent_run = false;
  request.boundary_check = true;
  return request;
}

}  // namespace corvane
