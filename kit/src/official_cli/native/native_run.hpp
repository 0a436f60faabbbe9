#pragma once
// A client started directly as a local process, with one collector thread
// per pipe so that neither side ever blocks the other; the run waits for
// their reports in slices of at most 80 ms and checks its time limit and
// cancel marker between slices.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/io_threads.hpp"
#include "official_cli/core/target.hpp"
#include "platform/error.hpp"

namespace corvane {

struct OfficialCliNativeRequest {
  std::string agent;  // normalised
  std::filesystem::path folder;
  std::string program;
  std::vector<std::string> args;
  std::string prompt;
  std::chrono::steady_clock::time_point start;
  std::chrono::nanoseconds limit{0};
  std::optional<std::filesystem::path> cancel_marker;
  std::size_t stdout_limit = kOfficialCliMaxBytes;
};

CliResult<OfficialCliOutput> official_cli_run_native(const OfficialCliNativeRequest& request);

// Reads the pipe to its end in 8 KiB pieces; strict: more than `limit`
// bytes is "sortie CLI hors limite"; lenient: the excess is dropped while the
// pipe keeps being drained. The stop flag ends the read ("CLI arrêtée").
// The pipe is closed in every case.
IoResult<std::string> read_pipe_bounded(int fd, const StopFlag& stop, bool strict,
                                        std::size_t limit);

// Kind Busy for an error of the would-block kind, else Failed.
OfficialCliError official_cli_error_from_io(const IoError& error);

}  // namespace corvane
