#include "interactive_testing.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

namespace corvane::testing {
namespace fs = std::filesystem;

fs::path interactive_double_program() { return fs::path(CORVANE_INTERACTIVE_DOUBLE); }

void install_interactive_doubles(const fs::path& folder) {
  fs::create_directories(folder);
  for (const char* name : {"claude", "codex", "grok", "kimi"}) {
    std::error_code ec;
    // An old link must go first, since create_symlink throws when the name exists; the error_code
    // overload keeps this call from throwing.
    fs::remove(folder / name, ec);
    fs::create_symlink(interactive_double_program(), folder / name);
  }
}

void write_gated_project(const fs::path& folder) {
  fs::create_directories(folder / "src");
  write_text(folder / "src" / "value.txt", "0\n");
  write_text(folder / "gate.sh",
             "#!/bin/sh\n"
             "v=$(cat src/value.txt)\n"
             "[ \"$v\" = 42 ] && exit 0\n"
             "echo \"valeur attendue 42, lue $v\"\n"
             "exit 3\n");
  fs::permissions(folder / "gate.sh", fs::perms::owner_exec, fs::perm_options::add);
  Command git("sh");
  // The identity is set in the new repository, so the commit needs no global Git configuration.
  // The && chain stops at the first failing step and passes on its status.
  git.arg("-c").arg(
      "git init -q . && git config user.name t && git config user.email t@example.org && "
      "git add -A && git commit -qm init");
  git.cwd = folder;
  auto out = run_command_with_timeout(std::move(git), std::chrono::seconds(30));
  // ASSERT_TRUE returns from this function only; the caller carries on unless it checks for the
  // failure.
  ASSERT_TRUE(out && out->exit_code == 0) << "git init of " << folder;
}

PrivateTmux::PrivateTmux()
    : socket_env_("CORVANE_TMUX_SOCKET", (dir_.path() / "sock").string()) {
  install_interactive_doubles(bin());
}

PrivateTmux::~PrivateTmux() {
  Command kill("tmux");
  // Runs before the members are destroyed, so the socket's folder still exists. The result is
  // dropped because no server may ever have been started.
  kill.arg("-S").arg(socket().string()).arg("kill-server");
  (void)run_command_with_timeout(std::move(kill), std::chrono::seconds(8));
}

fs::path PrivateTmux::make_folder(const std::string& name) const {
  fs::path p = dir_.path() / "work" / name;
  fs::create_directories(p);
  return p;
}

ProcessOutput PrivateTmux::tmux(const std::vector<std::string>& args) const {
  Command cmd("tmux");
  cmd.arg("-S").arg(socket().string());
  for (const auto& a : args) cmd.arg(a);
  auto out = run_command_with_timeout(std::move(cmd), std::chrono::seconds(8));
  // Only a failure to run is recorded here; a nonzero exit status from tmux goes back to the
  // caller to judge.
  if (!out) {
    ADD_FAILURE() << "tmux could not run: " << out.error().display();
    return {};
  }
  return *out;
}

std::string PrivateTmux::start(const std::string& session, const fs::path& folder,
                               const std::vector<std::string>& argv) const {
  // -P with -F makes tmux print the new pane's id, which is read from standard output below.
  std::vector<std::string> args = {"new-session", "-d", "-P", "-F", "#{pane_id}", "-s", session,
                                   "-c", folder.string()};
  if (argv.size() == 1) {
    // A single word goes through "sh -c": exec keeps the program's name.
    args.push_back("exec " + argv.front());
  } else {
    args.insert(args.end(), argv.begin(), argv.end());
  }
  auto out = tmux(args);
  EXPECT_EQ(out.exit_code, 0u) << out.stderr_bytes;
  std::string id = out.stdout_bytes;
  while (!id.empty() && (id.back() == '\n' || id.back() == '\r')) id.pop_back();
  return id;
}

std::string PrivateTmux::start_client(const std::string& session, const std::string& client,
                                      const fs::path& folder,
                                      const std::vector<std::string>& args) const {
  std::vector<std::string> argv = {(bin() / client).string()};
  // Without extra arguments this leaves a single word, so start() takes its exec branch.
  argv.insert(argv.end(), args.begin(), args.end());
  return start(session, folder, argv);
}

std::string PrivateTmux::capture(const std::string& target) const {
  return tmux({"capture-pane", "-p", "-t", target}).stdout_bytes;
}

std::string PrivateTmux::wait_for(const std::string& target, const std::string& text,
                                  std::chrono::milliseconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::string screen;
  for (;;) {
    // Capturing before looking at the clock gives at least one try, even with a zero limit.
    screen = capture(target);
    if (screen.find(text) != std::string::npos) return screen;
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ADD_FAILURE() << "pane " << target << " never showed \"" << text << "\"; last screen:\n"
                << screen;
  return screen;
}

void PrivateTmux::script(const std::string& client, const std::string& text) const {
  write_text(bin() / (client + ".script"), text);
}

void PrivateTmux::control(const std::string& client, const std::string& text) const {
  // Written aside then renamed, so a double never reads half an order.
  const fs::path tmp = bin() / (client + ".control.tmp");
  write_text(tmp, text);
  fs::rename(tmp, bin() / (client + ".control"));
}

std::string PrivateTmux::show(const std::string& client, const std::string& target,
                              const std::string& text) {
  // A marker screen first, so the capture below cannot be the previous one;
  // each order is consumed before the next is written.
  const std::string n = std::to_string(++shown_);
  const std::string marker = "corvane-show-" + n;
  control(client, "screen " + marker + "\n" + marker + "\nend\ngoto " + marker + "\n");
  wait_for(target, marker);
  std::string body = text;
  // The closing "end" must stand on its own line: "abc" becomes "abc\n", while empty text needs
  // nothing added.
  if (!body.empty() && body.back() != '\n') body += '\n';
  control(client, "screen shown-" + n + "\n" + body + "end\ngoto shown-" + n + "\n");
  // A new limit, counted after the wait for the marker.
  const auto deadline = std::chrono::steady_clock::now() + kPaneWaitLimit;
  std::string last = capture(target);
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::string now = capture(target);
    // Drawn in one write; two equal captures without the marker are the fixture.
    if (now == last && now.find(marker) == std::string::npos) return now;
    if (std::chrono::steady_clock::now() >= deadline) {
      ADD_FAILURE() << "pane " << target << " never settled on the shown text; last screen:\n" << now;
      return now;
    }
    last = std::move(now);
  }
}

std::vector<Json> PrivateTmux::log(const std::string& client) const {
  std::vector<Json> events;
  // When the log file does not exist, the stream fails to open, the loop never runs and the result
  // is empty.
  std::ifstream in(bin() / (client + ".log"));
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    events.push_back(Json::parse(line));
  }
  return events;
}

}  // namespace corvane::testing
