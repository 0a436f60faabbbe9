#pragma once
// The desktop side of a supervised client run: a private control folder, the
// supervisor started with python3, a lease renewed every 200 ms, the stop
// file and time limit watched every 40 ms, the receipt and the captured
// outputs read back, a cancel when needed, and the folder removed at the end.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "official_cli/core/target.hpp"
#include "platform/error.hpp"
#include "platform/process.hpp"

namespace corvane {

// The supervisor program (Python 3) handed whole to python3 on its command
// line.
std::string_view official_cli_supervisor_source();

inline constexpr std::size_t kWslAckLimit = 2048;
inline constexpr std::chrono::milliseconds kWslLeaseValidity{3000};

// Removes a folder tree, ignoring every error.
void remove_dir_tree_quietly(const std::filesystem::path& folder);

// A regular file (no symlink) of at most `limit` bytes: "fichier WSL non
// regulier ou hors limite"; grown past the limit while read: "sortie WSL hors
// limite". A missing file keeps its NotFound error.
IoResult<std::string> read_bounded_regular_file(const std::filesystem::path& path,
                                                std::size_t limit);

// The control folder of one run; removed with everything in it when dropped.
class WslRunFolder {
 public:
  // A new private folder `corvane-cli-wsl-<32 hex>` under `parent` with a
  // fresh 64-hex run token, both from 48 random bytes.
  static IoResult<WslRunFolder> create(const std::filesystem::path& parent);

  WslRunFolder(WslRunFolder&& other) noexcept;
  WslRunFolder& operator=(WslRunFolder&& other) noexcept;
  WslRunFolder(const WslRunFolder&) = delete;
  WslRunFolder& operator=(const WslRunFolder&) = delete;
  ~WslRunFolder();

  const std::filesystem::path& path() const { return path_; }
  const std::string& token() const { return token_; }
  std::uint64_t lease_sequence() const { return sequence_; }

 private:
  friend IoResult<void> wsl_write_lease(WslRunFolder& folder);
  WslRunFolder() = default;
  std::filesystem::path path_;
  std::string token_;
  std::uint64_t sequence_ = 0;
};

// Writes the next lease (valid 3 s) through lease.next and a rename.
IoResult<void> wsl_write_lease(WslRunFolder& folder);

struct WslAck {
  std::uint32_t version = 1;
  std::string token;
  std::string reason;
  std::optional<std::int32_t> exit_code;
  bool descendants_reaped = false;
};

// No receipt yet (nullopt), the receipt of this run, or an error (a foreign
// token gives "ACK WSL hors invocation").
IoResult<std::optional<WslAck>> wsl_read_ack(const WslRunFolder& folder);

// What the one-shot run hands over.
struct OfficialCliWslRequest {
  std::string agent;    // normalised
  std::string command;  // claude, codex or grok
  std::string folder;   // the client's working folder
  std::vector<std::string> args;
  std::string prompt;
  std::chrono::steady_clock::time_point start;
  std::chrono::nanoseconds limit{0};
  std::optional<std::filesystem::path> cancel_marker;
};

// The started supervisor and its folder. Dropping it cancels first unless the
// supervisor confirmed that every descendant was reaped, then reaps the
// supervisor and removes the folder.
class WslSupervisedChild {
 public:
  WslSupervisedChild(Child child, WslRunFolder folder)
      : child_(std::move(child)), folder_(std::move(folder)) {}
  WslSupervisedChild(const WslSupervisedChild&) = delete;
  WslSupervisedChild& operator=(const WslSupervisedChild&) = delete;
  ~WslSupervisedChild();

  Child& child() { return child_; }
  WslRunFolder& folder() { return folder_; }
  bool confirmed = false;
  bool cancel_requested = false;

 private:
  Child child_;
  WslRunFolder folder_;
};

CliResult<OfficialCliOutput> wsl_collect_supervised(WslSupervisedChild& child,
                                                    const OfficialCliWslRequest& request);
// True when the supervisor confirmed that every descendant was reaped.
bool wsl_cancel_supervised(WslSupervisedChild& child);

// Runs the client under the supervisor; the control folder lives in the
// private temporary folder and never outlives the call.
CliResult<OfficialCliOutput> official_cli_wsl_run(const OfficialCliWslRequest& request);

// The supervisor's command for a control folder: python3 in isolated mode
// with the program text and the folder's path.
Command wsl_supervisor_command(const std::string& control_folder);

}  // namespace corvane
