#pragma once
// Test-only: one command through the shipped program, `corvane invoke` on a
// state home, one process per command.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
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

}  // namespace corvane::testing
