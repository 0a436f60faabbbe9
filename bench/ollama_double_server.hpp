#pragma once
// The Ollama double of testing/doubles run for a benchmark program: started
// on a free loopback port in a private folder, stopped with the object.
// `host` stays empty when the double could not start.
#include <poll.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "platform/files.hpp"
#include "platform/process.hpp"

namespace corvane {

struct BenchOllamaDouble {
  fs::path dir;
  std::unique_ptr<Child> child;
  int in_fd = -1;
  std::string host;

  BenchOllamaDouble() {
    // Sources are named relative to the build folder, two levels above the
    // benchmark program.
    fs::path here(__FILE__);
    if (here.is_relative()) here = fs::read_symlink("/proc/self/exe").parent_path().parent_path() / here;
    const fs::path script = here.parent_path().parent_path() / "testing" / "doubles" / "ollama" / "ollama_double.py";
    dir = make_private_temp_dir(fs::temp_directory_path(), "corvane-ollama-bench-").value();
    Command cmd(fs::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3");
    cmd.arg(script.string()).arg("--dir").arg(dir.string());
    child = std::make_unique<Child>(
        Child::spawn(cmd, SpawnOptions{Stdio::Pipe, Stdio::Pipe, Stdio::Inherit}).value());
    in_fd = child->take_stdin();
    const int out = child->take_stdout();
    std::string line;
    while (line.find('\n') == std::string::npos) {
      pollfd p{out, POLLIN, 0};
      if (::poll(&p, 1, 20000) <= 0) break;
      char buf[128];
      const ssize_t n = ::read(out, buf, sizeof buf);
      if (n <= 0) break;
      line.append(buf, static_cast<std::size_t>(n));
    }
    ::close(out);
    if (line.starts_with("PORT ")) host = "127.0.0.1:" + line.substr(5, line.find('\n') - 5);
  }
  // Replaces the double's script (read anew for each request).
  bool script(std::string_view json) const { return write_file_whole(dir / "script.json", json).has_value(); }

  ~BenchOllamaDouble() {
    ::close(in_fd);
    child->kill_group();
    (void)child->wait();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

}  // namespace corvane
