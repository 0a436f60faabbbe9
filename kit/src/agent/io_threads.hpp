#pragma once
// One short-lived thread per pipe: each body feeds one input, drains one
// output or waits for one process, owns its descriptor and closes it before
// it ends. None of them takes a lock; they report through a channel, an
// atomic flag or their return value.
//
// The foundation's process runner has its own stream readers
// (`OutputReader`, platform/process.hpp); these bodies serve the official
// client collectors, the Ollama curl fallback, the Hermes probe and agent,
// and the delivery check workers.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "agent/channel.hpp"
#include "platform/error.hpp"
#include "platform/process.hpp"

namespace corvane {

// Reports on the collector channel of one official client run.
enum class CliCollectorSide : std::uint8_t { Input = 0, Output = 1, Error = 2 };
struct CliCollectorMessage {
  CliCollectorSide side = CliCollectorSide::Input;
  // Input side: an empty string on success. Output sides: the bytes read.
  IoResult<std::string> result;
};

using StopFlag = std::shared_ptr<std::atomic<bool>>;

// Official client collector threads alive in the whole process. Admission
// raises the count only while it is at most kCliCollectorAdmitMax, so at
// most 96 collectors live at once (three per native run).
inline constexpr std::size_t kCliCollectorAdmitMax = 95;
std::atomic<std::size_t>& live_cli_collectors();
// False when 96 collectors are already live.
bool cli_collector_admit();
void cli_collector_release();

inline constexpr std::size_t kCliStdinPiece = 512;

// Writes the prompt to the client's standard input in pieces of at most 512
// bytes, testing the stop flag before each piece ("CLI arrêtée" when set),
// closes the input, sends message 0 and lowers the live collector count.
void cli_stdin_writer(int fd, std::string prompt, StopFlag stop,
                      Sender<CliCollectorMessage> channel);

// Writes the whole body to curl's standard input and closes it; a write
// error is ignored.
void curl_stdin_writer(int fd, std::string body);

// Which stream a curl reader drained.
enum class StreamSide : std::uint8_t { Output = 1, Error = 2 };
struct StreamReport {
  StreamSide side = StreamSide::Output;
  IoResult<std::string> result;
};
// Reads the stream to its end and sends the bytes or the read error; a
// channel whose receiver has gone is ignored.
void curl_stream_reader(int fd, StreamSide side, Sender<StreamReport> channel);

inline constexpr std::size_t kHermesProbeStdoutLimit = 1024 * 1024;
inline constexpr std::size_t kHermesStderrLimit = 64 * 1024;

// The Hermes probe's standard output (at most 1 MiB) and standard error (at
// most 64 KiB). A read error ends the read and is dropped; the bytes read
// before it are kept. What lies beyond
// the limit is read and discarded, so the probe never stalls on a full pipe.
std::string hermes_probe_stdout_reader(int fd);
std::string hermes_probe_stderr_reader(int fd);

// Reads and discards a Hermes agent's standard error, keeping count of at
// most 64 KiB in reads of at most 4 KiB; sets `seen` on the first non-empty
// read. Past the budget the rest is still drained (and ignored) so the agent
// never blocks on its standard error.
void hermes_stderr_drain(int fd, std::shared_ptr<std::atomic<bool>> seen);

// Waits without limit for a detached worker and then releases its handles.
void detached_child_waiter(Child child);

// Reads up to `limit` bytes kept from `fd`, then keeps draining to the end
// without keeping more; closes `fd`. A read error ends the read.
IoResult<std::string> read_stream_capped(int fd, std::size_t limit, std::size_t chunk = 8192);
// The same, but a read error only ends the read: the bytes kept so far are
// the result.
std::string read_stream_kept(int fd, std::size_t limit, std::size_t chunk = 8192);

}  // namespace corvane
