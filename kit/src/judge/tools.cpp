#include "judge/tools.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include "platform/clock.hpp"
#include "platform/wsl.hpp"

namespace corvane {

IoResult<std::filesystem::path> judge_make_scratch_folder(const std::filesystem::path& base) {
  std::error_code ec;
  std::filesystem::create_directories(base, ec);
  if (ec) return std::unexpected(IoError::from_errno(ec.value()));
  for (;;) {
    auto folder = base / fmt::format("j-{}", unique_timestamp_nanos());
    if (::mkdir(folder.c_str(), 0700) == 0) return folder;
    if (errno != EEXIST) return std::unexpected(IoError::last());
  }
}

bool judge_remove_scratch_folder(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
  return !ec && !std::filesystem::exists(std::filesystem::symlink_status(folder, ec));
}

ResourceLimits judge_tool_limits(std::chrono::nanoseconds limit) {
  const auto whole = std::chrono::ceil<std::chrono::seconds>(limit).count();
  ResourceLimits limits;
  limits.cpu_seconds = static_cast<std::uint64_t>(std::max<std::int64_t>(whole, 0)) + 1;
  limits.file_size_bytes = 256ull << 20;
  limits.data_bytes = 4ull << 30;
  limits.no_core_dump = true;
  return limits;
}

JudgeToolOutcome judge_run_wsl_tool(
    std::string_view program, std::string_view folder, const std::vector<std::string>& args,
    std::chrono::nanoseconds limit,
    const std::vector<std::pair<std::string, std::optional<std::string>>>& env) {
  JudgeToolOutcome outcome;
  auto command = wsl_command_in_dir(program, folder);
  if (!command) {
    outcome.error = command.error();
    return outcome;
  }
  for (const auto& a : args) command->arg(a);
  for (const auto& [key, value] : env) command->env.emplace_back(key, value);
  command->limits = judge_tool_limits(limit);
  // A judged tool never outlives the check that waits for it: a killed
  // application takes it down (the browser judge's driver sees its input
  // close and ends, and the browser dies with the driver).
  command->end_with_parent = true;
  command->capture_limit = kJudgeOutputKeep;
  auto ran = run_command_with_timeout(std::move(*command), limit);
  if (ran) {
    outcome.kind = JudgeToolOutcome::Kind::finished;
    outcome.output = std::move(*ran);
  } else if (ran.error().kind() == ErrorKind::TimedOut) {
    outcome.kind = JudgeToolOutcome::Kind::timed_out;
  } else {
    outcome.error = ran.error().display();
  }
  return outcome;
}

}  // namespace corvane
