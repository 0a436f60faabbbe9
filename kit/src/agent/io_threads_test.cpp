/*
 * Runs the pipe thread bodies on real pipes and checks what arrives at the other end, what is
 * reported and what the live collector count becomes. A typical test gives one pipe end to a body
 * in its own thread, works the other end itself or through a second body, joins, then examines the
 * result. The collector count is shared by the whole process, so tests compare it with a value
 * read beforehand and give back what they take.
 */
#include "agent/io_threads.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <thread>

namespace corvane {
namespace {

using namespace std::chrono_literals;

// Has no destructor that closes the ends: each test passes them to a body or helper that closes
// them, or closes them itself. A write end left open would keep the reader from ever seeing the
// end of the stream.
struct Pipe {
  int read = -1, write = -1;
  Pipe() {
    int fds[2];
    // Close-on-exec keeps both ends out of programs started by the process; an inherited write end
    // would also hold the stream open.
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    read = fds[0];
    write = fds[1];
  }
};

std::string read_all(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // An error ends the loop like the end of the stream, so the caller gets whatever was read
    // before it.
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

TEST(AgentChannel, ClosedOnceEverySenderIsGone) {
  auto [tx, rx] = make_channel<int>();
  auto second = tx.clone();
  std::optional<int> got;
  EXPECT_EQ(rx.recv_for(10ms, got), RecvStatus::Timeout);
  EXPECT_TRUE(second.send(7));
  // The message sent by the clone outlives it, and the channel stays open because `tx` is still
  // there.
  second.drop();
  EXPECT_EQ(rx.recv_for(10ms, got), RecvStatus::Message);
  EXPECT_EQ(*got, 7);
  tx.drop();
  EXPECT_EQ(rx.recv_for(1s, got), RecvStatus::Closed);
}

TEST(AgentIoThreads, StdinWriterStopsWithinOnePiece) {
  Pipe p;
  ASSERT_GE(::fcntl(p.write, F_SETPIPE_SZ, 4096), 4096);
  // The kernel may round the requested size up, so the bounds below use the capacity it really
  // set.
  const int capacity = ::fcntl(p.write, F_GETPIPE_SZ);
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto [tx, rx] = make_channel<CliCollectorMessage>();
  ASSERT_TRUE(cli_collector_admit());
  // Read after admission, so this value includes the writer's own slot and must be one lower at
  // the end.
  const auto live = live_cli_collectors().load();
  std::thread writer(cli_stdin_writer, p.write, std::string(10000, 'p'), stop, std::move(tx));
  // Until the pipe has no room for another piece: the writer waits on it.
  const auto full = [&] {
    int queued = 0;
    // With a capacity of 4096 this holds once more than 3584 bytes are queued, that is after the
    // eighth piece of 512.
    return ::ioctl(p.read, FIONREAD, &queued) == 0 &&
           static_cast<std::size_t>(queued) + kCliStdinPiece > static_cast<std::size_t>(capacity);
  };
  for (int i = 0; i < 5000 && !full(); ++i) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(full());
  // The flag is set before the pipe is emptied. A writer blocked in its ninth piece can finish
  // that piece, then sees the flag before the tenth: at most 4096 + 512 = 4608 bytes arrive.
  stop->store(true);
  const std::string received = read_all(p.read);
  writer.join();
  EXPECT_LE(received.size(), static_cast<std::size_t>(capacity) + kCliStdinPiece);
  EXPECT_LT(received.size(), 10000u);
  std::optional<CliCollectorMessage> message;
  ASSERT_EQ(rx.recv_for(1s, message), RecvStatus::Message);
  EXPECT_EQ(message->side, CliCollectorSide::Input);
  ASSERT_FALSE(message->result.has_value());
  EXPECT_EQ(message->result.error().display(), "CLI arrêtée");
  EXPECT_EQ(live_cli_collectors().load(), live - 1);
}

TEST(AgentIoThreads, EmptyPromptClosesTheInputAtOnce) {
  Pipe p;
  auto [tx, rx] = make_channel<CliCollectorMessage>();
  ASSERT_TRUE(cli_collector_admit());
  // A null stop flag is allowed and means that the writer cannot be stopped early.
  std::thread writer(cli_stdin_writer, p.write, std::string(), nullptr, std::move(tx));
  // Returns only when the write end is closed, so reaching the next line already shows that the
  // input was closed.
  EXPECT_EQ(read_all(p.read), "");
  writer.join();
  std::optional<CliCollectorMessage> message;
  ASSERT_EQ(rx.recv_for(1s, message), RecvStatus::Message);
  EXPECT_TRUE(message->result.has_value());
}

TEST(AgentIoThreads, CollectorAdmissionStopsAtNinetySix) {
  auto& live = live_cli_collectors();
  const auto before = live.load();
  int admitted = 0;
  while (cli_collector_admit()) ++admitted;
  // Starting from 0 live collectors, admissions succeed at counts 0 to 95, which makes 96.
  EXPECT_EQ(before + admitted, 96u);
  // The slots must go back, or later tests in the same process would be refused admission.
  for (int i = 0; i < admitted; ++i) cli_collector_release();
  EXPECT_EQ(live.load(), before);
}

TEST(AgentIoThreads, HermesStderrDrainSetsTheFlagAndNeverBlocksTheWriter) {
  Pipe p;
  auto seen = std::make_shared<std::atomic<bool>>(false);
  std::thread drain(hermes_stderr_drain, p.read, seen);
  // 100 KiB exceeds the 64 KiB budget, so the last 36 KiB go through the branch that reads without
  // counting.
  const std::string chunk(100 * 1024, 'e');
  ssize_t written = 0;
  while (written < static_cast<ssize_t>(chunk.size())) {
    ssize_t n = ::write(p.write, chunk.data() + written, chunk.size() - written);
    ASSERT_GT(n, 0);
    written += n;
  }
  ::close(p.write);
  drain.join();
  EXPECT_TRUE(seen->load());
}

TEST(AgentIoThreads, HermesProbeReaderKeepsTheFirstMebibyte) {
  Pipe p;
  std::string result;
  std::thread reader([&] { result = hermes_probe_stdout_reader(p.read); });
  std::string data(kHermesProbeStdoutLimit + 5000, 'a');
  // Markers on both sides of the cut: 'z' is the last byte to be kept and 'Q' the first to be
  // dropped, so a limit wrong by one changes the size or the last byte.
  data[kHermesProbeStdoutLimit - 1] = 'z';
  data[kHermesProbeStdoutLimit] = 'Q';
  std::size_t at = 0;
  while (at < data.size()) {
    ssize_t n = ::write(p.write, data.data() + at, data.size() - at);
    ASSERT_GT(n, 0);
    at += static_cast<std::size_t>(n);
  }
  ::close(p.write);
  reader.join();
  ASSERT_EQ(result.size(), kHermesProbeStdoutLimit);
  EXPECT_EQ(result.back(), 'z');
}

TEST(AgentIoThreads, CurlReaderWhoseClientIsGoneDropsItsResult) {
  Pipe p;
  std::thread reader;
  {
    auto [tx, rx] = make_channel<StreamReport>();
    // The reader cannot finish yet, because the write end is still open and nothing has been
    // written. Its send therefore happens after the receiver is destroyed at the end of this
    // block.
    reader = std::thread(curl_stream_reader, p.read, StreamSide::Output, std::move(tx));
  }  // the receiver has gone
  std::thread writer(curl_stdin_writer, p.write, std::string("body"));
  writer.join();
  reader.join();  // ends without error
  SUCCEED();
}

TEST(AgentIoThreads, CurlReaderSendsBytesOrError) {
  Pipe p;
  auto [tx, rx] = make_channel<StreamReport>();
  std::thread reader(curl_stream_reader, p.read, StreamSide::Error, std::move(tx));
  std::thread writer(curl_stdin_writer, p.write, std::string("hello"));
  writer.join();
  reader.join();
  std::optional<StreamReport> report;
  ASSERT_EQ(rx.recv_for(1s, report), RecvStatus::Message);
  EXPECT_EQ(report->side, StreamSide::Error);
  EXPECT_EQ(report->result.value(), "hello");
}

TEST(AgentIoThreads, DetachedWaiterReapsItsChild) {
  auto child = Child::spawn(Command("sh").arg("-c").arg("exit 0"), SpawnOptions{});
  ASSERT_TRUE(child.has_value());
  // Taken now because the child is moved into the thread below.
  const pid_t pid = child->pid();
  std::thread waiter(detached_child_waiter, std::move(*child));
  waiter.join();
  // Signal 0 delivers nothing and only tests whether the pid exists. A child that had exited
  // without being waited for would still be found.
  EXPECT_NE(::kill(pid, 0), 0);  // reaped: the pid is gone
}

}  // namespace
}  // namespace corvane
