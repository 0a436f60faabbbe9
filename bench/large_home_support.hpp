#pragma once
// The long-used state home of the poll benchmarks, filled once per program
// through the owners' writers (testing/fixtures): 500 deliveries and their
// projects, the workshop, 200 constructions waiting for resources whose runs
// name delivery projects, 1,000 Operator executions, 20 waiting requests and
// a journal of two full generations. CORVANE_HOME names it. No tmux server
// runs, hermes is absent and the desktop folder is empty, as on a new
// user's machine; Ollama and the official clients are whatever this machine
// has. A benchmark that includes it links corvane_large_home ("// libs:").
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench_support.hpp"
#include "dispatch_support.hpp"
#include "large_home.hpp"

namespace corvane::bench {

struct LargeBenchHome {
  BenchHome home{"large-home-"};
  fixtures::LargeHome made;
  LargeBenchHome() {
    auto filled = fixtures::fill_large_home(home.path);
    if (!filled) {
      std::fprintf(stderr, "maison de banc : %s\n", filled.error().c_str());
      std::abort();
    }
    made = std::move(*filled);
    ::setenv("CORVANE_HOME", home.path.c_str(), 1);
    ::setenv("CORVANE_TMUX_SOCKET", (home.path / "no-tmux.sock").c_str(), 1);
    ::setenv("CORVANE_HERMES_BIN", (home.path / "no-hermes").c_str(), 1);
    ::setenv("CORVANE_DESKTOP_RELAY_DIR", (home.path / "no-desk").c_str(), 1);
  }
};

inline const LargeBenchHome& large_home() {
  static const LargeBenchHome home;
  return home;
}

// One command through the dispatcher; the run stops with its error text.
inline void must_answer(const std::string& command, const Json& args = Json::object()) {
  const auto answer = dispatch_once(command, args);
  if (answer.ok) return;
  std::fprintf(stderr, "%s : %s\n", command.c_str(), answer.json.c_str());
  std::abort();
}

}  // namespace corvane::bench
