#pragma once
// A private tmux server per test, and the interactive client doubles
// (claude, codex, grok, kimi) installed into it. See README.md.
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/json.hpp"
#include "platform/process.hpp"
#include "testing.hpp"

namespace corvane::testing {

// The built double program (the symlinks point at it).
std::filesystem::path interactive_double_program();

// Links claude, codex, grok and kimi to the double inside `folder` (created
// when missing). Each name reads `<folder>/<name>.script`, logs to
// `<folder>/<name>.log` and takes live orders from `<folder>/<name>.control`.
void install_interactive_doubles(const std::filesystem::path& folder);

// The project of an end-to-end pilot run in `folder`: a committed Git
// worktree whose gate `./gate.sh` passes once `src/value.txt` holds 42 (it
// holds 0). A failing step fails the test.
void write_gated_project(const std::filesystem::path& folder);

// One private tmux server: a fresh folder holding its socket ("sock") and the
// doubles ("bin"). While the object lives, CORVANE_TMUX_SOCKET names that
// socket, so every pilot tmux command talks to this server only. The server
// and its panes are killed at the end. No server runs until a session starts.
class PrivateTmux {
 public:
  PrivateTmux();
  ~PrivateTmux();
  PrivateTmux(const PrivateTmux&) = delete;
  PrivateTmux& operator=(const PrivateTmux&) = delete;

  const std::filesystem::path& dir() const { return dir_.path(); }
  std::filesystem::path socket() const { return dir_.path() / "sock"; }
  // Folder of the installed doubles: bin() / "claude" is a client path.
  std::filesystem::path bin() const { return dir_.path() / "bin"; }
  // A fresh folder under dir() for a pane to work in.
  std::filesystem::path make_folder(const std::string& name) const;

  // Runs tmux on this server (8 s limit); a failure to run fails the test.
  ProcessOutput tmux(const std::vector<std::string>& args) const;
  // Starts a detached session running `argv` (exec'd directly, so tmux
  // reports argv[0]'s name as the pane's command) in `folder`; gives the
  // pane id ("%N").
  std::string start(const std::string& session, const std::filesystem::path& folder,
                    const std::vector<std::string>& argv) const;
  // Starts the double `client` ("claude", "codex", ...) with `args`.
  std::string start_client(const std::string& session, const std::string& client,
                           const std::filesystem::path& folder,
                           const std::vector<std::string>& args = {}) const;
  std::string capture(const std::string& target) const;
  // A safety net only: on a loaded two-core machine a pane can take seconds
  // to draw what a quiet one draws at once.
  static constexpr std::chrono::seconds kPaneWaitLimit{90};

  // Polls the pane until its capture contains `text`; gives the last capture
  // and records a test failure at the limit.
  std::string wait_for(const std::string& target, const std::string& text,
                       std::chrono::milliseconds limit = kPaneWaitLimit) const;

  // Script of a client double (replaces the file; read when the client starts).
  void script(const std::string& client, const std::string& text) const;
  // Live orders for running doubles of that name (directives or "goto SCREEN").
  void control(const std::string& client, const std::string& text) const;
  // The events the doubles of that name logged, one JSON object each.
  std::vector<Json> log(const std::string& client) const;

  // Makes the running double `client` in `target` draw `text` verbatim (no
  // line may be exactly "end"; at most the pane's height) and gives the
  // capture once the whole of it shows: a fixture seen through a real pane.
  std::string show(const std::string& client, const std::string& target, const std::string& text);

 private:
  TempDir dir_;
  ScopedEnv socket_env_;
  int shown_ = 0;
};

}  // namespace corvane::testing
