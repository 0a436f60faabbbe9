#pragma once
// The judge's runs of Linux tools: each judgement works in a scratch folder of
// its own and every tool runs bounded in time and in resources.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.hpp"
#include "platform/process.hpp"

namespace corvane {

// A new folder "j-<nanoseconds>" under `base` (missing parents made). Created
// exclusively: when the name exists (another judgement, here or in another
// process, took it) the next unique nanosecond value is tried, so no two
// judgements ever share a folder.
IoResult<std::filesystem::path> judge_make_scratch_folder(const std::filesystem::path& base);

// Removes a scratch folder with everything in it; false when some of it stays.
bool judge_remove_scratch_folder(const std::filesystem::path& folder);

struct JudgeToolOutcome {
  enum class Kind : std::uint8_t { finished, timed_out, failed };
  Kind kind = Kind::failed;
  ProcessOutput output;  // finished
  std::string error;     // failed: a French or operating-system text

  // Finished with exit status 0.
  bool succeeded() const { return kind == Kind::finished && output.exit_code == 0; }
};

// Bytes of each output stream kept from a judged tool: a program that floods
// its output is read to its end without filling this process's memory.
inline constexpr std::size_t kJudgeOutputKeep = 8u << 20;

// What every judged tool runs under: CPU seconds just above the time limit,
// a file-size cap, no core dump, and a data-segment bound roomy enough for
// rustc, node, python3 and Chromium.
ResourceLimits judge_tool_limits(std::chrono::nanoseconds limit);

// Runs `program` (a name found through the distribution's PATH, or a Linux
// path) in `folder` with the arguments, under the time limit and
// judge_tool_limits, keeping kJudgeOutputKeep bytes of each stream. `env`
// adds or removes variables for the tool.
JudgeToolOutcome judge_run_wsl_tool(
    std::string_view program, std::string_view folder, const std::vector<std::string>& args,
    std::chrono::nanoseconds limit,
    const std::vector<std::pair<std::string, std::optional<std::string>>>& env = {});

}  // namespace corvane
