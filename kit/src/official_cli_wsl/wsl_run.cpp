/*
 * Runs a client under a Python supervisor started through WSL and talks to it only through files
 * in a private folder. The run writes the configuration, the input and a first lease, starts the
 * supervisor, then polls for its receipt while renewing the lease. If the caller dies, renewal
 * stops and the supervisor ends the client by itself. The token ties lease, cancel request and
 * receipt to one run. A failed collect is followed by a cancel, whose result tells the caller
 * whether the descendants are confirmed gone.
 */
#include "official_cli_wsl/wsl_run.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <limits>
#include <thread>

#include "platform/clock.hpp"
#include "platform/files.hpp"
#include "platform/json.hpp"
#include "platform/record.hpp"
#include "platform/wsl.hpp"

namespace corvane {
namespace fs = std::filesystem;
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kPass = 40ms;
// Checked once per pass, so a renewal happens on the first pass after 200 ms. It must stay well
// under the lease validity, or a short delay here would end the client.
constexpr auto kLeaseEvery = 200ms;
// Time given to the supervisor to stop the client, reap its descendants and leave a receipt before
// it is signalled.
constexpr auto kCancelWait = 6s;
// After SIGTERM the supervisor needs its own clean-up time to reap.
constexpr auto kTerminateGrace = 3s;

// The included file supplies the string literal itself, so the script is part of the program and
// needs no installed copy.
constexpr std::string_view kSupervisor =
#include "official_cli_wsl/supervisor_source.inc"
    ;

// Shared by every set-up failure up to the start of the child.
const char* const kUnavailable =
    "supervision WSL indisponible ; Python 3.9+, procfs et repertoire temporaire accessibles "
    "requis";
const char* const kInvalid = "ACK ou collecte WSL invalide";

// Writes `name` through `<stem>.next`, removing the old file first so the
// rename never fails on it.
IoResult<void> replace_control(const fs::path& folder, std::string_view stem,
                               std::string_view bytes) {
  const std::string next = std::string(stem) + ".next";
  const fs::path json_path = folder / (std::string(stem) + ".json");
  ::unlink((folder / next).c_str());
  // The final name appears only through the rename, after the content is complete, so a reader
  // finds a whole file or none.
  if (auto w = write_file_synced(folder, next, bytes); !w) return w;
  ::unlink(json_path.c_str());
  if (::rename((folder / next).c_str(), json_path.c_str()) != 0) {
    return std::unexpected(IoError::last());
  }
  return {};
}

// Ends the supervisor process: a termination signal first, so that it still
// kills and reaps its descendants, then SIGKILL when it does not go.
void terminate_supervisor(Child& child) {
  // A pid of 0 or below would make `kill` signal a whole group of processes instead of one child.
  if (child.reaped() || child.pid() <= 0) return;
  ::kill(child.pid(), SIGTERM);
  auto state = child.wait_for(kTerminateGrace);
  if (state && state->has_value()) return;
  // Reached when the grace time runs out or the wait fails; the `wait` after it collects the
  // killed child.
  child.kill_group();
  (void)child.wait();
}

}  // namespace

std::string_view official_cli_supervisor_source() { return kSupervisor; }

void remove_dir_tree_quietly(const fs::path& folder) {
  // A folder object that was moved from has an empty path and owns nothing.
  if (folder.empty()) return;
  // Errors are dropped because this runs in destructors and in a `noexcept` move, where none may
  // escape.
  std::error_code ec;
  fs::remove_all(folder, ec);
}

// Reads a file that another process writes, so its type and size are checked before opening, its
// type again on the open descriptor, and its length once more by the read itself.
IoResult<std::string> read_bounded_regular_file(const fs::path& path, std::size_t limit) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::unexpected(IoError::last());
  auto refused = [] {
    return io_error_from_message(ErrorKind::InvalidData, "fichier WSL non regulier ou hors limite");
  };
  if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > limit) {
    return std::unexpected(refused());
  }
  // Refuses a symbolic link put in place since `lstat`, and does not block if the name has become
  // a pipe.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::unexpected(IoError::last());
  struct stat opened {};
  if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)) {
    ::close(fd);
    return std::unexpected(refused());
  }
  // One byte more than allowed, so growth after the size check shows: with a limit of 131072,
  // getting 131073 bytes means too long, and 131072 is still accepted.
  std::string bytes(limit + 1, '\0');
  std::size_t got = 0;
  while (got < bytes.size()) {
    ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved before `close`, which may change `errno`.
      auto e = IoError::last();
      ::close(fd);
      return std::unexpected(e);
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (got > limit) {
    return std::unexpected(io_error_from_message(ErrorKind::FileTooLarge, "sortie WSL hors limite"));
  }
  bytes.resize(got);
  return bytes;
}

IoResult<WslRunFolder> WslRunFolder::create(const fs::path& parent) {
  // One draw gives both values: 16 bytes become the 32 digits of the folder name, the other 32 the
  // 64 digits of the token. The token is therefore not derivable from the visible name.
  const std::string random = random_bytes(48);
  WslRunFolder folder;
  const fs::path path = parent / ("corvane-cli-wsl-" + hex_encode_lower(std::string_view(random).substr(0, 16)));
  if (::mkdir(path.c_str(), 0700) != 0) return std::unexpected(IoError::last());
  // Set only after `mkdir` succeeds. Otherwise the destructor would delete an existing folder that
  // this object did not create.
  folder.path_ = path;
  folder.token_ = hex_encode_lower(std::string_view(random).substr(16, 32));
  return folder;
}

// The new object starts with an empty path, so the assignment has nothing to remove first.
WslRunFolder::WslRunFolder(WslRunFolder&& other) noexcept { *this = std::move(other); }

WslRunFolder& WslRunFolder::operator=(WslRunFolder&& other) noexcept {
  if (this != &other) {
    remove_dir_tree_quietly(path_);
    // `exchange` guarantees an empty path in the source; a plain move leaves its value
    // unspecified, and its destructor could then remove the folder now owned here.
    path_ = std::exchange(other.path_, fs::path());
    token_ = std::move(other.token_);
    sequence_ = other.sequence_;
  }
  return *this;
}

WslRunFolder::~WslRunFolder() { remove_dir_tree_quietly(path_); }

IoResult<void> wsl_write_lease(WslRunFolder& folder) {
  // Rises with each lease and stops at the maximum rather than wrapping to 0.
  if (folder.sequence_ < std::numeric_limits<std::uint64_t>::max()) ++folder.sequence_;
  // Wall clock time, since the supervisor is another process and compares the expiry with its own
  // reading.
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) {
    return std::unexpected(io_error_from_message(ErrorKind::Other, "horloge avant 1970"));
  }
  const auto ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
  const std::uint64_t validity = kWslLeaseValidity.count();
  // Caps the sum, because a wrapped value would look like a lease long expired.
  const std::uint64_t expires = ms > std::numeric_limits<std::uint64_t>::max() - validity
                                    ? std::numeric_limits<std::uint64_t>::max()
                                    : ms + validity;
  Json lease = Json::object();
  lease["expires_ms"] = expires;
  lease["sequence"] = folder.sequence_;
  lease["token"] = folder.token_;
  return replace_control(folder.path_, "lease", json_compact(lease));
}

namespace {

// The supervisor's receipt; every refusal reads "ACK WSL illisible".
constexpr RecordTexts kAckTexts{.shape = "ACK WSL illisible", .member = "ACK WSL illisible",
                                .unknown = "ACK WSL illisible"};
constexpr RecordField kAckFields[] = {
    CORVANE_RECORD_FIELDS(WslAck, version, token, reason, exit_code, descendants_reaped)};
// A receipt with an unknown member is refused like a malformed one.
constexpr RecordTable<WslAck> kAck{
    {.fields = kAckFields, .name = "WslAck", .texts = &kAckTexts, .refuse_unknown = true}};

}  // namespace

// Has three results: empty while there is no receipt yet, the receipt, or an error for one that is
// unreadable or belongs to another run.
IoResult<std::optional<WslAck>> wsl_read_ack(const WslRunFolder& folder) {
  auto bytes = read_bounded_regular_file(folder.path() / "ack.json", kWslAckLimit);
  if (!bytes) {
    if (bytes.error().kind() == ErrorKind::NotFound) return std::optional<WslAck>();
    return std::unexpected(bytes.error());
  }
  auto ack = record_parse(kAck, *bytes);
  if (!ack) return std::unexpected(io_error_from_message(ErrorKind::InvalidData, ack.error()));
  if (ack->version != 1 || ack->token != folder.token()) {
    return std::unexpected(io_error_from_message(ErrorKind::InvalidData, "ACK WSL hors invocation"));
  }
  return std::optional<WslAck>(std::move(*ack));
}

WslSupervisedChild::~WslSupervisedChild() {
  // Covers paths that leave without a confirmed end. The body runs before the members are
  // destroyed, so the control folder still exists for the cancel request.
  if (!confirmed) (void)wsl_cancel_supervised(*this);
  // The child's handles close with it; the folder goes with `folder_`.
}

// Returns true only when the supervisor has ended and its receipt says the descendants were
// reaped. The work is done once: a second call after an unconfirmed attempt returns false
// immediately, so the destructor does not wait again.
bool wsl_cancel_supervised(WslSupervisedChild& supervised) {
  if (supervised.confirmed) return true;
  if (supervised.cancel_requested) return false;
  supervised.cancel_requested = true;
  WslRunFolder& folder = supervised.folder();
  Json cancel = Json::object();
  cancel["token"] = folder.token();
  (void)replace_control(folder.path(), "cancel", json_compact(cancel));

  Child& child = supervised.child();
  bool answer = false;
  auto state = child.wait_for(kCancelWait);
  if (state && state->has_value()) {
    auto ack = wsl_read_ack(folder);
    if (ack && *ack && (*ack)->descendants_reaped) {
      supervised.confirmed = true;
      answer = true;
    }
  }
  ::unlink((folder.path() / "lease.json").c_str());
  // Returns at once if the child was already reaped. Otherwise, with the lease file gone, it gets
  // up to 3 s after SIGTERM, so a cancel can take about 9 s before SIGKILL.
  terminate_supervisor(child);
  return answer;
}

// Each pass looks at the cancel marker, the time limit, the receipt and the child, in that order,
// then renews the lease. Success needs both a receipt and an ended supervisor.
CliResult<OfficialCliOutput> wsl_collect_supervised(WslSupervisedChild& supervised,
                                                    const OfficialCliWslRequest& request) {
  WslRunFolder& folder = supervised.folder();
  Child& child = supervised.child();
  auto invalid = [] { return std::unexpected(cli_error(kInvalid)); };
  auto last_lease = Clock::now();
  for (;;) {
    if (request.cancel_marker) {
      struct stat st {};
      // `lstat` does not follow links, so even a link to nothing counts as a cancel request.
      if (::lstat(request.cancel_marker->c_str(), &st) == 0) {
        return std::unexpected(cli_error("annulation CLI demandee", OfficialCliErrorKind::Cancelled));
      }
    }
    if (Clock::now() - request.start >= request.limit) {
      return std::unexpected(
          cli_error("delai de consultation CLI atteint", OfficialCliErrorKind::TimedOut));
    }
    auto ack = wsl_read_ack(folder);
    if (!ack) return invalid();
    if (*ack) {
      const WslAck& receipt = **ack;
      if (!receipt.descendants_reaped) return std::unexpected(cli_error("nettoyage WSL incomplet"));
      auto state = child.try_wait();
      if (!state) return invalid();
      // A receipt can appear just before the process exits; until it does, the loop goes on and
      // keeps the lease alive.
      if (state->has_value()) {
        // Set before the reason is examined: even when the run failed, the clean-up is proven, so
        // the later cancel call returns true without doing anything.
        supervised.confirmed = true;
        const std::string& reason = receipt.reason;
        if (reason == "completed") {
          if (!receipt.exit_code) return invalid();
          auto out = read_bounded_regular_file(folder.path() / "stdout.bin", kOfficialCliMaxBytes);
          auto err = read_bounded_regular_file(folder.path() / "stderr.bin", kOfficialCliMaxBytes);
          if (!out || !err) return invalid();
          OfficialCliOutput output;
          output.stdout_bytes = std::move(*out);
          output.stderr_bytes = std::move(*err);
          output.exit_code = *receipt.exit_code;
          return output;
        }
        if (reason == "deadline") {
          return std::unexpected(cli_error("superviseur WSL expire", OfficialCliErrorKind::TimedOut));
        }
        if (reason == "cancelled") {
          return std::unexpected(cli_error("superviseur WSL annule", OfficialCliErrorKind::Cancelled));
        }
        if (reason == "lease_expired") {
          return std::unexpected(cli_error("bail WSL expire ; consultation interrompue"));
        }
        if (reason == "output_overflow") return std::unexpected(cli_error("sortie CLI hors limite"));
        // Receives every other reason, such as the "launch_error" of a client that could not
        // start.
        return std::unexpected(cli_error("superviseur WSL refuse ou CLI non demarree"));
      }
    } else {
      auto state = child.try_wait();
      if (!state) return invalid();
      if (state->has_value()) {
        // The receipt may have been written between the first read and the moment the exit was
        // seen, so an ended child gets a second look before it is called silent.
        auto again = wsl_read_ack(folder);
        if (!again) return invalid();
        if (*again) continue;  // handled on the next pass
        return std::unexpected(cli_error(
            request.agent + " : superviseur WSL termine sans ACK ; verifier Python 3.9+ et procfs"));
      }
    }
    if (Clock::now() - last_lease >= kLeaseEvery) {
      if (!wsl_write_lease(folder)) return invalid();
      last_lease = Clock::now();
    }
    std::this_thread::sleep_for(kPass);
  }
}

Command wsl_supervisor_command(const std::string& control_folder) {
  Command command = wsl_command("python3");
  // `-I` keeps Python from using its environment variables and the user's own packages. The script
  // is passed as text, followed by the control folder as its only argument.
  command.arg("-I").arg("-c").arg(std::string(kSupervisor)).arg(control_folder);
  return command;
}

CliResult<OfficialCliOutput> official_cli_wsl_run(const OfficialCliWslRequest& request) {
  auto unavailable = [] { return std::unexpected(cli_error(kUnavailable)); };
  auto parent = user_private_temp_dir();
  if (!parent) return unavailable();
  auto created = WslRunFolder::create(*parent);
  if (!created) return unavailable();
  // From here each early return removes the folder through its destructor.
  WslRunFolder folder = std::move(*created);

  auto cwd = wsl_path_from_windows(request.folder);
  if (!cwd) return unavailable();
  auto control = wsl_path_from_windows(folder.path().string());
  if (!control) return unavailable();
  Command command = wsl_supervisor_command(*control);

  // Last look at the limit and the cancel marker before the files are written and a process is
  // started.
  if (auto stop = official_cli_check_deadline(request.start, request.limit, request.cancel_marker,
                                              request.agent)) {
    return std::unexpected(*stop);
  }

  // The supervisor receives what is left, not the full limit: 30 s with 1.2 s already spent gives
  // 28800 ms.
  const auto elapsed = Clock::now() - request.start;
  std::uint64_t timeout_ms = 0;
  if (elapsed < request.limit) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(request.limit - elapsed);
    timeout_ms = static_cast<std::uint64_t>(left.count());
  }
  Json config = Json::object();
  Json argv = Json::array();
  argv.push_back(request.command);
  for (const auto& a : request.args) argv.push_back(a);
  config["argv"] = std::move(argv);
  config["cwd"] = *cwd;
  config["timeout_ms"] = timeout_ms;
  config["token"] = folder.token();
  config["version"] = 1;
  std::string config_text;
  try {
    config_text = json_compact(config);
  } catch (...) {
    return unavailable();  // a text that is not UTF-8
  }
  // For other agents `input.bin` is still created, but empty, as grok takes its prompt from a file
  // named in its arguments.
  const bool feeds_prompt = request.agent == "fable" || request.agent == "codex";
  // Everything must exist before the spawn. The lease comes last so that little of its validity is
  // lost to the other writes.
  if (!write_file_synced(folder.path(), "config.json", config_text) ||
      !write_file_synced(folder.path(), "input.bin", feeds_prompt ? request.prompt : "") ||
      !wsl_write_lease(folder)) {
    return unavailable();
  }

  SpawnOptions options;
  options.in = Stdio::Null;
  options.out = Stdio::Null;
  options.err = Stdio::Null;
  auto spawned = Child::spawn(command, options);
  if (!spawned) return unavailable();

  // Takes over both the child and the folder, so from here its destructor also stops the
  // supervisor before the files go.
  WslSupervisedChild supervised(std::move(*spawned), std::move(folder));
  auto collected = wsl_collect_supervised(supervised, request);
  if (collected) return collected;
  const bool confirmed = wsl_cancel_supervised(supervised);
  OfficialCliError error = collected.error();
  // The kind of the error is kept; only the text tells whether the end of the descendants was
  // confirmed.
  error.message += confirmed ? " ; arret des descendants WSL confirme par ACK"
                             : " ; arret des descendants WSL non atteste";
  return std::unexpected(std::move(error));
}

}  // namespace corvane
