#pragma once
// Test harness for ollama_double.py: starts the double on a free loopback
// port in a private folder, scripts its answers and reads back the raw
// requests it received. Header-only; for test programs.
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/files.hpp"
#include "platform/json.hpp"
#include "platform/process.hpp"
#include "testing.hpp"

namespace corvane::testing {

class OllamaDouble {
 public:
  OllamaDouble() {
    const auto script = doubles_dir() / "ollama" / "ollama_double.py";
    // Debian's interpreter when present: a version manager's shim in front
    // of it can take seconds to start.
    Command cmd(std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3");
    cmd.arg(script.string()).arg("--dir").arg(dir_.path().string());
    auto child = Child::spawn(cmd, SpawnOptions{Stdio::Pipe, Stdio::Pipe, Stdio::Inherit});
    if (!child) throw std::runtime_error("double Ollama : " + child.error().display());
    child_ = std::make_unique<Child>(std::move(*child));
    stdin_fd_ = child_->take_stdin();
    out_fd_ = child_->take_stdout();
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (line.find('\n') == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) throw std::runtime_error("double Ollama : pas de port annoncé");
      pollfd p{out_fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[256];
      const ssize_t n = ::read(out_fd_, buf, sizeof buf);
      if (n <= 0) throw std::runtime_error("double Ollama : arrêté au démarrage");
      line.append(buf, static_cast<std::size_t>(n));
    }
    if (!line.starts_with("PORT ")) throw std::runtime_error("double Ollama : " + line);
    port_ = static_cast<unsigned>(std::stoul(line.substr(5)));
  }

  ~OllamaDouble() {
    if (stdin_fd_ >= 0) ::close(stdin_fd_);
    if (out_fd_ >= 0) ::close(out_fd_);
    if (child_) {
      // Closing standard input asks the double to stop; a stuck one is killed.
      auto state = child_->wait_for(std::chrono::seconds(1));
      if (!state || *state) return;
      child_->kill_group();
      (void)child_->wait();
    }
  }

  OllamaDouble(const OllamaDouble&) = delete;
  OllamaDouble& operator=(const OllamaDouble&) = delete;

  unsigned port() const { return port_; }
  // "127.0.0.1:<port>", the value for OLLAMA_HOST.
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
  const std::filesystem::path& dir() const { return dir_.path(); }

  // Replaces the script; the next request reads it.
  void script(const Json& value) const {
    auto w = write_file_whole(dir_.path() / "script.json", json_pretty(value));
    if (!w) throw std::runtime_error("script du double Ollama : " + w.error().display());
  }

  // The raw bytes of every request received so far, in arrival order.
  std::vector<std::string> requests() const {
    std::vector<std::filesystem::path> files;
    for (const auto& e : std::filesystem::directory_iterator(dir_.path() / "requests")) {
      if (e.path().extension() == ".raw") files.push_back(e.path());
    }
    std::sort(files.begin(), files.end());
    std::vector<std::string> out;
    for (const auto& f : files) out.push_back(read_text(f));
    return out;
  }

 private:
  TempDir dir_;
  std::unique_ptr<Child> child_;
  int stdin_fd_ = -1;
  int out_fd_ = -1;
  unsigned port_ = 0;
};

}  // namespace corvane::testing
