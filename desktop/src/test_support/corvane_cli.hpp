#pragma once
// Test-only: one command through the shipped program, `corvane invoke` on a
// state home, one process per command.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/process.hpp"

namespace corvane::testing {

inline std::filesystem::path corvane_bin() {
  if (const char* bin = std::getenv("CORVANE_BIN")) return bin;
  return std::filesystem::path(CORVANE_BINARY_DIR) / "desktop" / "corvane";
}

struct CliAnswer {
  std::uint32_t status = 0;
  std::string answer;
};

inline CliAnswer run_cli(Command cli) {
  auto out = run_command_with_timeout(std::move(cli), std::chrono::seconds(60));
  EXPECT_TRUE(out) << (out ? "" : out.error().display());
  if (!out) return {};
  return {out->exit_code, decode_output_trimmed(out->stdout_bytes)};
}

inline CliAnswer invoke_cli(const std::filesystem::path& home, const std::string& command,
                            const std::string& args = "", std::optional<std::filesystem::path> cwd = std::nullopt,
                            const std::vector<std::pair<std::string, std::string>>& env = {}) {
  const std::filesystem::path bin = corvane_bin();
  EXPECT_TRUE(std::filesystem::exists(bin)) << "programme absent : " << bin << " (cible corvane)";
  Command cli = Command(bin.string()).arg("invoke").arg(command).set_env("CORVANE_HOME", home.string());
  if (!args.empty()) cli.arg(args);
  for (const auto& [key, value] : env) cli.set_env(key, value);
  cli.cwd = std::move(cwd);
  return run_cli(std::move(cli));
}

// One `corvane invoke` started and left running; `finish` waits for its end
// and answers as invoke_cli does.
struct RunningCli {
  Child child;
  std::unique_ptr<OutputReader> out;

  CliAnswer finish() {
    auto code = child.wait();
    EXPECT_TRUE(code) << (code ? "" : code.error().display());
    auto bytes = out->join();
    EXPECT_TRUE(bytes) << (bytes ? "" : bytes.error().display());
    if (!code || !bytes) return {};
    return {*code, decode_output_trimmed(*bytes)};
  }
};

inline RunningCli start_cli(const std::filesystem::path& home, const std::string& command,
                            const std::string& args = "") {
  Command cli = Command(corvane_bin().string()).arg("invoke").arg(command).set_env("CORVANE_HOME", home.string());
  if (!args.empty()) cli.arg(args);
  auto child = Child::spawn(cli, {.in = Stdio::Null, .out = Stdio::Pipe, .err = Stdio::Null});
  if (!child) ADD_FAILURE() << child.error().display();
  RunningCli running{std::move(child.value()), nullptr};
  running.out = std::make_unique<OutputReader>(running.child.take_stdout());
  return running;
}

// The same started by `launcher` (which runs the program that follows it),
// and without a display: a dialog answers its refusal instead of opening.
inline CliAnswer invoke_cli_launched(const std::filesystem::path& launcher, const std::filesystem::path& home,
                                     const std::string& command, const std::string& args) {
  EXPECT_TRUE(std::filesystem::exists(launcher)) << "programme absent : " << launcher;
  return run_cli(Command(launcher.string())
                     .arg(corvane_bin().string())
                     .arg("invoke")
                     .arg(command)
                     .arg(args)
                     .set_env("CORVANE_HOME", home.string())
                     .remove_env("DISPLAY")
                     .remove_env("WAYLAND_DISPLAY"));
}

// `corvane serve` on the home until its start-up step has run (it prints its
// address after), then ended.
inline void serve_until_started(const std::filesystem::path& home) {
  auto child = Child::spawn(
      Command(corvane_bin().string()).arg("serve").arg("--port").arg("0").set_env("CORVANE_HOME", home.string()),
      {.in = Stdio::Null, .out = Stdio::Pipe, .err = Stdio::Null});
  ASSERT_TRUE(child) << child.error().display();
  const int out = child->take_stdout();
  std::string printed;
  char buf[512];
  while (printed.find("http://127.0.0.1:") == std::string::npos) {
    const ssize_t n = ::read(out, buf, sizeof buf);
    ASSERT_GT(n, 0) << printed;
    printed.append(buf, static_cast<std::size_t>(n));
  }
  ::close(out);
  child->kill_group();
  (void)child->wait();
}

}  // namespace corvane::testing
