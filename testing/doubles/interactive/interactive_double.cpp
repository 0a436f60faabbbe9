// A stand-in for the vendors' interactive clients (claude, codex, grok, kimi)
// inside a tmux pane. Installed under the client's name (a symlink to this
// program), it draws that client's screens, reacts to keys, pastes and
// submitted prompts, and follows a per-test script. See README.md.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "client_scripts.hpp"
#include "screen_layout.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using interactive_double::char_count;
using interactive_double::utf8_len;

// ---------------------------------------------------------------------------
// Script model

struct Action {
  // Say and Run keep their body in text, unexpanded until the action runs; code matters for Exit
  // alone. A screen's actions run in the order the script gave them.
  enum Kind { Say, Run, Exit, Clear } kind;
  std::string text;
  int code = 0;
};

// The maps are joined by screen name and nothing checks that a named screen exists. Repeating
// screen, after, on or set replaces the earlier entry, while say, run, clear and exit add to the
// screen's list, so replacing inherited actions needs a drop first.
struct Script {
  std::map<std::string, std::vector<std::string>> screens;
  std::string start;
  // The delay stays text because it may hold a {name}, which start_timer() expands on each entry.
  std::map<std::string, std::pair<std::string, std::string>> after;  // screen -> (ms, next)
  // The key is a name such as "up" or "any", a single typed character, "submit", or "submit:"
  // followed by the exact prompt.
  std::map<std::pair<std::string, std::string>, std::string> on;     // (screen, key) -> next
  std::map<std::string, std::vector<Action>> actions;
  std::map<std::string, std::string> vars;

  // This also discards the built-in screens and the defaults that load_script() put in vars.
  void reset() { *this = Script{}; }
};

std::string rstrip_cr(std::string s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n')) s.pop_back();
  return s;
}

std::string trim(std::string_view s) {
  std::size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) --e;
  return std::string(s.substr(b, e - b));
}

// Splits off the first blank-separated word; the rest keeps its inner blanks.
std::pair<std::string, std::string> take_word(std::string_view s) {
  // Just a space ends the word. "  a  b c" gives "a" and " b c": one separating space goes and the
  // second stays with the rest.
  std::string t = trim(s);
  auto sp = t.find(' ');
  if (sp == std::string::npos) return {t, ""};
  return {t.substr(0, sp), t.substr(sp + 1)};
}

// Applies script text; returns an error text or "" when every line was read.
std::string apply_script(Script& script, const std::string& text) {
  // Directives take effect as they are read, so an error part way down leaves the lines above it
  // applied.
  std::istringstream in(text);
  std::string raw;
  int number = 0;
  std::optional<std::string> open_screen;
  std::vector<std::string> lines;
  while (std::getline(in, raw)) {
    ++number;
    std::string line = rstrip_cr(raw);
    // Inside a screen block lines are kept as written, so blank lines, indentation and lines
    // starting with # are screen content. The block closes just on a line that is exactly "end",
    // without blanks around it.
    if (open_screen) {
      if (line == "end") {
        script.screens[*open_screen] = lines;
        open_screen.reset();
        lines.clear();
      } else {
        lines.push_back(line);
      }
      continue;
    }
    std::string t = trim(line);
    if (t.empty() || t[0] == '#') continue;
    auto [directive, rest] = take_word(t);
    auto bad = [&](const char* why) { return "line " + std::to_string(number) + ": " + why; };
    if (directive == "reset") {
      script.reset();
    } else if (directive == "screen") {
      if (rest.empty()) return bad("screen needs a name");
      open_screen = trim(rest);
    } else if (directive == "start") {
      if (rest.empty()) return bad("start needs a screen");
      script.start = trim(rest);
    } else if (directive == "set") {
      auto [name, value] = take_word(rest);
      if (name.empty()) return bad("set needs a name");
      // The value is stored with any quotes still on it; add_transcript() strips them for the
      // settings where blanks at the ends matter.
      script.vars[name] = value;
    } else if (directive == "after") {
      auto [screen, r1] = take_word(rest);
      auto [ms, next] = take_word(r1);
      if (screen.empty() || ms.empty() || trim(next).empty()) return bad("after SCREEN MS NEXT");
      script.after[screen] = {ms, trim(next)};
    } else if (directive == "on") {
      auto [screen, r1] = take_word(rest);
      // The key may be "submit:<text with blanks>": the next screen is the last word.
      std::string r = trim(r1);
      // "on menu submit:fix it done" leaves r as "submit:fix it done"; cutting at the last blank
      // gives the key "submit:fix it" and the next screen "done".
      auto sp = r.rfind(' ');
      if (screen.empty() || sp == std::string::npos) return bad("on SCREEN KEY NEXT");
      script.on[{screen, r.substr(0, sp)}] = r.substr(sp + 1);
    } else if (directive == "say" || directive == "run") {
      auto [screen, body] = take_word(rest);
      if (screen.empty()) return bad("say/run needs a screen");
      script.actions[screen].push_back(
          {directive == "say" ? Action::Say : Action::Run, body, 0});
    } else if (directive == "clear") {
      if (rest.empty()) return bad("clear needs a screen");
      script.actions[trim(rest)].push_back({Action::Clear, "", 0});
    } else if (directive == "exit") {
      auto [screen, code] = take_word(rest);
      if (screen.empty()) return bad("exit SCREEN CODE");
      // A missing or non-numeric code becomes 0.
      script.actions[screen].push_back({Action::Exit, "", code.empty() ? 0 : std::atoi(code.c_str())});
    } else if (directive == "drop") {
      // Forget everything a screen does: its text, timer, keys and actions.
      std::string screen = trim(rest);
      script.screens.erase(screen);
      script.after.erase(screen);
      script.actions.erase(screen);
      // Erasing returns the following iterator, which keeps the walk valid. Rules on other screens
      // that lead to the dropped one stay.
      for (auto it = script.on.begin(); it != script.on.end();) {
        it = it->first.first == screen ? script.on.erase(it) : std::next(it);
      }
    } else if (directive == "goto") {
      // Only meaningful in a control file; handled by the caller.
    } else {
      return bad("unknown directive");
    }
  }
  // An unclosed block is not stored, so an earlier screen of that name keeps its text.
  if (open_screen) return "screen " + *open_screen + " has no end line";
  return "";
}

// ---------------------------------------------------------------------------
// The client

struct Client {
  // Taken from the name the program was started under; it picks the built-in script and names the
  // .log, .script and .control files in dir.
  std::string name;
  fs::path dir;
  Script script;
  // While this is non-empty draw() shows it in place of the current screen, though keys, timers
  // and control files are still handled.
  std::string script_error;
  // Looked up before script.vars, so a command-line value beats a `set` of the same name.
  std::map<std::string, std::string> arg_vars;
  std::vector<std::string> argv;

  // May name a step that has actions or a timer but no text; the picture of the screen before it
  // then stays up.
  std::string current;
  // The common zero point for {elapsed}, {spinner} and the `after` timer.
  Clock::time_point entered_at = Clock::now();
  std::optional<Clock::time_point> after_deadline;
  // UTF-8 text typed or pasted but not yet submitted; a paste can put newlines in it.
  std::string composer;
  std::string last_prompt;
  std::deque<std::string> transcript;
  int numbered = 0;  // lines `set frame numbered` gave a number since the transcript was emptied
  // Asks the main loop for a redraw, so that a burst of keys from one read costs one draw.
  bool dirty = true;
  int rows = 24, cols = 80;
  // The whole output of the last frame, escape sequences included. Clearing it forces the next
  // draw() to write even if nothing changed.
  std::string last_drawn;
};

Client* g_client = nullptr;
termios g_saved_termios;
// Set once raw mode is on, and so once g_saved_termios holds real settings to go back to.
bool g_raw = false;
// Starts at 1 so that the first pass of the main loop reads the size and redraws as if the window
// had just changed.
volatile sig_atomic_t g_winch = 1;

// Ends bracketed paste and shows the cursor again, which draw() hides in every frame. It is
// registered with atexit and also called before an Exit action, so it must bear running twice.
void restore_terminal() {
  const char* leave = "\x1b[?2004l\x1b[?25h";
  (void)!::write(1, leave, std::strlen(leave));
  if (g_raw) ::tcsetattr(0, TCSANOW, &g_saved_termios);
}

// Appends one JSON object per line with a single write. The file is opened anew for each event in
// append mode, so several processes can share a log, and pid tells them apart. If it can't be
// opened the event is dropped and the client carries on.
void log_event(const Client& c, nlohmann::json event) {
  event["pid"] = ::getpid();
  std::string line = event.dump() + "\n";
  int fd = ::open((c.dir / (c.name + ".log")).c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  (void)!::write(fd, line.data(), line.size());
  ::close(fd);
}

// Computed names come first, then command-line values, then script settings, so a script can't
// override a name such as "input" or "cwd". An unknown name yields "", which {!name:text} treats
// as unset.
std::string var_value(const Client& c, const std::string& key) {
  if (key == "input") return c.composer;
  if (key == "last") return c.last_prompt;
  if (key == "cwd") {
    std::error_code ec;
    return fs::current_path(ec).string();
  }
  if (key == "name") return c.name;
  if (key == "elapsed") {
    auto s = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - c.entered_at).count();
    return std::to_string(s);
  }
  if (key == "spinner") {
    static const char* frames[] = {"⠋", "⠙", "⠹", "⠸", "⠼", "⠴", "⠦", "⠧", "⠇", "⠏"};
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - c.entered_at).count();
    // The frame changes every 100 ms and the cycle takes a second: at 1250 ms, 12 % 10 picks index
    // 2.
    return frames[(ms / 100) % 10];
  }
  if (key == "transcript") {
    // The lines are joined with newlines, which draw() splits again, so one {transcript} line in a
    // screen grows into as many rows as needed.
    std::string out;
    for (std::size_t i = 0; i < c.transcript.size(); ++i) {
      if (i) out += '\n';
      out += c.transcript[i];
    }
    return out;
  }
  if (auto it = c.arg_vars.find(key); it != c.arg_vars.end()) return it->second;
  if (auto it = c.script.vars.find(key); it != c.script.vars.end()) return it->second;
  return "";
}

// Limiting names to letters, digits and underscores is what lets other text in braces, such as
// {"a":1}, pass through expand() untouched.
bool known_var_name(const std::string& key) {
  if (key.empty()) return false;
  for (char ch : key) {
    if (!(std::isalnum(static_cast<unsigned char>(ch)) || ch == '_')) return false;
  }
  return true;
}

// {name}, {?name:text} (text when name is not empty) and {!name:text} (text
// when it is empty). Anything else between braces stays as written.
std::string expand(const Client& c, const std::string& text, int depth = 0) {
  // Inserted values are not scanned again, so a prompt that itself contains {name} appears
  // literally. Only the body of a conditional is expanded further.
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '{') {
      out += text[i++];
      continue;
    }
    // Find the matching close brace, allowing one level of nesting.
    std::size_t j = i + 1;
    // Braces are counted so that a conditional can hold placeholders: in "{?model:on {model}}" the
    // inner close brings level from 2 to 1 and the scan goes on to the last brace.
    int level = 1;
    while (j < text.size() && level > 0) {
      if (text[j] == '{') ++level;
      if (text[j] == '}') --level;
      if (level > 0) ++j;
    }
    // Without a closing brace the remaining text is copied as it stands, including any placeholder
    // inside it.
    if (j >= text.size()) {
      out += text.substr(i);
      break;
    }
    std::string inner = text.substr(i + 1, j - i - 1);
    // Conditionals are evaluated at depths 0 to 3; one nested deeper stays as written, which
    // bounds the recursion.
    if (!inner.empty() && (inner[0] == '?' || inner[0] == '!') && depth < 4) {
      auto colon = inner.find(':');
      std::string key = inner.substr(1, colon == std::string::npos ? std::string::npos : colon - 1);
      std::string body = colon == std::string::npos ? "" : inner.substr(colon + 1);
      if (known_var_name(key)) {
        const bool set = !var_value(c, key).empty();
        // The body is used when both sides agree. With model empty, "{!model:none}" has set false
        // and the test for '?' false, so "none" comes out, while "{?model:x}" yields nothing.
        if (set == (inner[0] == '?')) out += expand(c, body, depth + 1);
        i = j + 1;
        continue;
      }
    } else if (known_var_name(inner)) {
      out += var_value(c, inner);
      i = j + 1;
      continue;
    }
    // The whole group is copied and skipped, so a {name} nested inside braces that are not a
    // placeholder is not expanded either.
    out += text.substr(i, j - i + 1);
    i = j + 1;
  }
  return out;
}

// The result has at least one element: "" gives one empty line and "a\n" gives "a" and "".
// on_enter() relies on this when it takes front().
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> out;
  std::string cur;
  for (char ch : text) {
    if (ch == '\n') {
      out.push_back(cur);
      cur.clear();
    } else {
      cur += ch;
    }
  }
  out.push_back(cur);
  return out;
}

// Searches the unexpanded screen lines, so a spinner inside a conditional counts even while the
// condition hides it. The main loop redraws such screens on every pass without waiting for dirty.
bool screen_animated(const Client& c) {
  auto it = c.script.screens.find(c.current);
  if (it == c.script.screens.end()) return false;
  for (const auto& l : it->second) {
    if (l.find("{spinner}") != std::string::npos || l.find("{elapsed}") != std::string::npos) return true;
  }
  return false;
}

// A screen accepts typing and pastes just when its text contains "{input}" literally;
// "{?input:...}" alone does not count.
bool screen_takes_input(const Client& c) {
  auto it = c.script.screens.find(c.current);
  if (it == c.script.screens.end()) return false;
  for (const auto& l : it->second) {
    if (l.find("{input}") != std::string::npos) return true;
  }
  return false;
}

// Builds the whole frame as one string, then writes it only if it differs from the last one. That
// makes it cheap to call on every pass for an animated screen.
void draw(Client& c) {
  std::vector<std::string> lines;
  if (!c.script_error.empty()) {
    lines.push_back("interactive-double: script error " + c.script_error);
  } else {
    auto it = c.script.screens.find(c.current);
    if (it == c.script.screens.end()) return;  // an action-only step keeps the last screen
    // Unset gives "", which atoi reads as 0.
    const int indent = std::atoi(var_value(c, "wrap_indent").c_str());
    // Declared outside the loop so the frame state carries from one screen line to the next, until
    // close_frame() deals with what is left.
    bool framed = false;
    for (const auto& raw : it->second) {
      // An empty transcript would otherwise expand to "" and still take up one blank row.
      if (trim(raw) == "{transcript}" && c.transcript.empty()) continue;
      for (auto& line : split_lines(expand(c, raw))) interactive_double::lay_out(lines, line, c.cols, indent, framed);
    }
    interactive_double::close_frame(lines, c.cols, framed);
  }
  // When the content is too tall the bottom is kept: 30 lines in 24 rows lose the first 6.
  if (static_cast<int>(lines.size()) > c.rows) {
    lines.erase(lines.begin(), lines.end() - c.rows);
  }
  std::string out = "\x1b[?25l";
  for (int r = 0; r < c.rows; ++r) {
    // Each row is addressed by position instead of ending in a newline, which would scroll the
    // pane at the bottom row.
    out += "\x1b[" + std::to_string(r + 1) + ";1H";
    const std::string text = r < static_cast<int>(lines.size()) ? lines[r] : "";
    out += text;
    // Erasing from a cursor parked on the last column would eat that column.
    if (char_count(text) < c.cols) out += "\x1b[K";
  }
  // Leaves the cursor at the start of the last row with content, held between 1 and rows; with no
  // lines it goes to row 1.
  out += "\x1b[" + std::to_string(std::min<int>(c.rows, std::max<int>(1, lines.size()))) + ";1H";
  if (out == c.last_drawn) return;
  c.last_drawn = out;
  std::size_t done = 0;
  // A terminal write may take part of the frame, so the rest is sent until all of it is out.
  while (done < out.size()) {
    ssize_t n = ::write(1, out.data() + done, out.size() - done);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      std::exit(0);  // the pane is gone
    }
    done += static_cast<std::size_t>(n);
  }
}

// A setting's text; double quotes around it keep the blanks at its ends.
std::string unquoted(const std::string& value) {
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') return value.substr(1, value.size() - 2);
  return value;
}

// Styling is read from the settings now and stored with the line, so a later `set` affects new
// lines and leaves older ones as they are.
void add_transcript(Client& c, const std::string& text) {
  interactive_double::LineLayout layout;
  layout.frame = var_value(c, "frame");
  layout.margin_left = unquoted(var_value(c, "margin_left"));
  layout.margin_right = unquoted(var_value(c, "margin_right"));
  layout.gutter_mark = unquoted(var_value(c, "gutter_mark"));
  if (layout.gutter_mark.empty()) layout.gutter_mark = "\u2502";
  // Unset, these follow margin_left and gutter_mark; `set margin_first ""` draws nothing.
  if (const auto first = var_value(c, "margin_first"); !first.empty()) layout.margin_first = unquoted(first);
  if (const auto next = var_value(c, "gutter_next_mark"); !next.empty()) layout.gutter_next_mark = unquoted(next);
  layout.wrap_close = unquoted(var_value(c, "wrap_close"));
  layout.number_rows = var_value(c, "gutter_rows") == "on";
  const std::string first = var_value(c, "gutter_first");
  // Unset starts at 1 and a negative number becomes 0.
  const int first_number = first.empty() ? 1 : std::max(0, std::atoi(first.c_str()));
  for (auto& l : split_lines(text)) {
    // Numbered on from the first line since the transcript was last emptied.
    if (layout.frame == "numbered") layout.number = first_number + c.numbered++;
    c.transcript.push_back(interactive_double::mark_line(layout, l));
  }
  while (c.transcript.size() > 200) c.transcript.pop_front();
}

// Runs the command to its end and returns stdout and stderr together, without trailing newlines.
// The client handles no keys and draws nothing meanwhile. The command can read the last prompt and
// the current screen from its environment.
std::string run_shell(Client& c, const std::string& command, int& status) {
  ::setenv("CORVANE_DOUBLE_PROMPT", c.last_prompt.c_str(), 1);
  ::setenv("CORVANE_DOUBLE_SCREEN", c.current.c_str(), 1);
  int fds[2];
  if (::pipe(fds) != 0) {
    status = -1;
    return "";
  }
  pid_t pid = ::fork();
  if (pid == 0) {
    // The command gets an empty stdin so it can't swallow keys meant for the client.
    int null_fd = ::open("/dev/null", O_RDONLY);
    ::dup2(null_fd, 0);
    ::dup2(fds[1], 1);
    ::dup2(fds[1], 2);
    ::close(fds[0]);
    ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  // Reading ends when the last write end closes, which is why the parent has just closed its own.
  // A background process that keeps the output open keeps this waiting. Output is drained before
  // waitpid because a full pipe would block the command.
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
    if (n > 0) out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  int ws = 0;
  while (::waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
  }
  // A death by signal is reported the way shells do it: signal 9 gives 137.
  status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

void enter(Client& c, const std::string& screen, int depth = 0);

// The deadline counts from entered_at, not from now, so time spent in run actions is included:
// with a 500 ms delay and a 700 ms command, the step is already due when the command returns.
void start_timer(Client& c) {
  c.after_deadline.reset();
  auto it = c.script.after.find(c.current);
  if (it == c.script.after.end()) return;
  // Text that is not a number reads as 0, which makes the step instant.
  long ms = std::atol(expand(c, it->second.first).c_str());
  if (ms < 0) ms = 0;
  c.after_deadline = c.entered_at + std::chrono::milliseconds(ms);
}

void enter(Client& c, const std::string& screen, int depth) {
  // The deadline of the screen we stopped on stays set, so the main loop picks the chain up again
  // after it has had a chance to read input.
  if (depth > 64) return;  // a loop of instant steps in a script
  c.current = screen;
  c.entered_at = Clock::now();
  c.dirty = true;
  log_event(c, {{"event", "screen"}, {"name", screen}});
  // Drawn before the actions so the screen is visible while a run action blocks. The parameter may
  // refer into the script's own maps, so nothing called from here may change the script.
  draw(c);
  auto acts = c.script.actions.find(screen);
  if (acts != c.script.actions.end()) {
    for (const auto& a : acts->second) {
      switch (a.kind) {
        case Action::Say:
          add_transcript(c, expand(c, a.text));
          break;
        case Action::Clear:
          c.transcript.clear();
          c.numbered = 0;
          break;
        case Action::Run: {
          int status = 0;
          std::string out = run_shell(c, expand(c, a.text), status);
          // The log holds the command as the script wrote it, before expansion.
          log_event(c, {{"event", "run"}, {"command", a.text}, {"status", status}, {"output", out}});
          // Command output is added without expansion, so braces in it stay literal.
          if (!out.empty()) add_transcript(c, out);
          break;
        }
        case Action::Exit:
          log_event(c, {{"event", "exit"}, {"code", a.code}});
          restore_terminal();
          std::exit(a.code);
      }
    }
    // The actions may have added to the transcript after the draw above, so another one is due.
    c.dirty = true;
  }
  start_timer(c);
  // True just for a delay of 0, since the deadline is entered_at plus the delay; longer delays are
  // left to the main loop. A deadline exists only if the screen has an `after` entry, so the
  // lookup below finds one.
  if (c.after_deadline && *c.after_deadline <= c.entered_at) {
    enter(c, c.script.after[screen].second, depth + 1);
  }
}

// Looks up a key rule for the current screen and follows it.
bool follow(Client& c, const std::string& key) {
  auto it = c.script.on.find({c.current, key});
  if (it == c.script.on.end()) return false;
  // A rule may lead back to the same screen, which restarts its timer and runs its actions again.
  enter(c, it->second);
  return true;
}

// The key's own rule wins, then "any", then the built-in editing. A screen with an "any" rule
// therefore gets no backspace or ctrl-u editing of the composer.
void on_key(Client& c, const std::string& key) {
  log_event(c, {{"event", "key"}, {"key", key}, {"screen", c.current}});
  if (follow(c, key)) return;
  if (follow(c, "any")) return;
  if (key == "backspace") {
    if (!c.composer.empty()) {
      // Steps back over UTF-8 continuation bytes (10xxxxxx) to the lead byte, so deleting "é",
      // stored as C3 A9, removes both bytes.
      std::size_t i = c.composer.size() - 1;
      while (i > 0 && (static_cast<unsigned char>(c.composer[i]) & 0xC0) == 0x80) --i;
      c.composer.erase(i);
      c.dirty = true;
    }
  } else if (key == "ctrl-c" || key == "ctrl-u") {
    if (!c.composer.empty()) {
      c.composer.clear();
      c.dirty = true;
    }
  }
}

void on_enter(Client& c) {
  // With nothing but blanks typed, Enter is an ordinary key, so menus can bind "enter".
  if (trim(c.composer).empty()) {
    c.composer.clear();
    on_key(c, "enter");
    return;
  }
  const std::string text = c.composer;
  log_event(c, {{"event", "submit"}, {"text", text}, {"screen", c.current}});
  // A rule for this exact prompt, blanks at its ends ignored, takes precedence over the plain
  // "submit" rule.
  auto exact = c.script.on.find({c.current, "submit:" + trim(text)});
  auto any = c.script.on.find({c.current, "submit"});
  // Without either rule the submission is logged and the text stays in the composer.
  if (exact == c.script.on.end() && any == c.script.on.end()) return;
  const std::string next = exact != c.script.on.end() ? exact->second : any->second;
  // Set before enter() so the next screen's {last} and its commands see this prompt.
  c.last_prompt = text;
  c.composer.clear();
  // Prompts matched by an exact rule get no echo; the rest do unless the script says `set echo
  // off`.
  if (exact == c.script.on.end() && var_value(c, "echo") != "off") {
    auto lines = split_lines(text);
    std::string echo = "> " + lines.front();
    // A prompt "a\nb\nc" is echoed as "> a (+2 lines)".
    if (lines.size() > 1) echo += " (+" + std::to_string(lines.size() - 1) + " lines)";
    add_transcript(c, echo);
  }
  enter(c, next);
}

void on_text(Client& c, const std::string& text) {
  // A printable key with a rule of its own (a menu digit) is a key, not text.
  if (text.size() == 1 && c.script.on.count({c.current, text})) {
    on_key(c, text);
    return;
  }
  // Text is logged as ignored, so a test can tell that it reached a screen without a composer. An
  // "any" rule is not consulted for printable text.
  if (!screen_takes_input(c)) {
    log_event(c, {{"event", "ignored"}, {"text", text}, {"screen", c.current}});
    return;
  }
  c.composer += text;
  c.dirty = true;
}

// ---------------------------------------------------------------------------
// Input decoding: keys, UTF-8 text and bracketed pastes.

struct Decoder {
  // Bytes read but not yet decoded. Anything left here after a pass shortens the main loop's wait,
  // so an unfinished sequence is settled soon.
  std::string pending;
  bool in_paste = false;
  // The paste so far, as its body may span several reads.
  std::string paste;
};

// Returns false when the pending bytes end in an unfinished sequence.
bool decode(Client& c, Decoder& d, bool flush) {
  // Called with flush false after each read, so a sequence cut in two can wait for its other half,
  // and with flush true once input has gone quiet, when what is left must be taken as it is.
  std::string& b = d.pending;
  while (!b.empty()) {
    if (d.in_paste) {
      auto end = b.find("\x1b[201~");
      if (end == std::string::npos) {
        // Keep a possible partial end marker for the next read.
        std::size_t keep = std::min<std::size_t>(b.size(), 5);
        // The end marker is six bytes long, so at most its first five can be waiting at the end of
        // the buffer.
        d.paste += b.substr(0, b.size() - keep);
        b.erase(0, b.size() - keep);
        // The held bytes join the paste, but in_paste stays set: a slow paste goes on with the
        // next read.
        if (flush) {
          d.paste += b;
          b.clear();
        }
        return flush;
      }
      d.paste += b.substr(0, end);
      b.erase(0, end + 6);
      d.in_paste = false;
      std::string text;
      for (std::size_t i = 0; i < d.paste.size(); ++i) {
        // Carriage returns, which terminals send for line breaks in a paste, become newlines:
        // "a\r\nb\rc" turns into "a\nb\nc". Handled here, they don't submit the prompt as a typed
        // Enter would.
        if (d.paste[i] == '\r') {
          text += '\n';
          if (i + 1 < d.paste.size() && d.paste[i + 1] == '\n') ++i;
        } else {
          text += d.paste[i];
        }
      }
      d.paste.clear();
      log_event(c, {{"event", "paste"}, {"text", text}, {"screen", c.current}});
      if (screen_takes_input(c)) {
        c.composer += text;
        c.dirty = true;
      }
      continue;
    }
    unsigned char ch = static_cast<unsigned char>(b[0]);
    if (ch == 0x1b) {
      // A lone ESC is either the Escape key or the start of a sequence; only silence after it
      // settles which.
      if (b.size() == 1) {
        if (!flush) return false;
        b.clear();
        on_key(c, "escape");
        continue;
      }
      if (b[1] == '[') {
        // Parameters run up to a final byte between 0x40 and 0x7e. Taking the sequence whole keeps
        // unknown ones from leaking in as text: ESC [ 1 ; 5 C gives "1;5C", matches nothing and is
        // dropped.
        std::size_t i = 2;
        while (i < b.size() && !(b[i] >= 0x40 && b[i] <= 0x7e)) ++i;
        if (i >= b.size()) {
          if (!flush) return false;
          b.clear();
          continue;
        }
        std::string seq = b.substr(2, i - 2 + 1);
        b.erase(0, i + 1);
        if (seq == "200~") {
          d.in_paste = true;
        } else if (seq == "A") {
          on_key(c, "up");
        } else if (seq == "B") {
          on_key(c, "down");
        } else if (seq == "C") {
          on_key(c, "right");
        } else if (seq == "D") {
          on_key(c, "left");
        } else if (seq == "Z") {
          on_key(c, "backtab");
        }
        continue;
      }
      // The form arrow keys take when the terminal is in application cursor mode.
      if (b[1] == 'O') {
        if (b.size() < 3) {
          if (!flush) return false;
          b.clear();
          continue;
        }
        char k = b[2];
        b.erase(0, 3);
        if (k == 'A') on_key(c, "up");
        if (k == 'B') on_key(c, "down");
        if (k == 'C') on_key(c, "right");
        if (k == 'D') on_key(c, "left");
        continue;
      }
      // ESC before any other byte counts as Escape, and that byte is then decoded by itself: Alt+x
      // arrives as "escape" followed by the text "x".
      b.erase(0, 1);
      on_key(c, "escape");
      continue;
    }
    if (ch == '\r' || ch == '\n') {
      b.erase(0, 1);
      if (ch == '\r' && !b.empty() && b[0] == '\n') b.erase(0, 1);
      on_enter(c);
      continue;
    }
    // In raw mode Ctrl-C arrives as byte 0x03 instead of raising a signal, so the script decides
    // what it does. Control bytes without a name here are dropped.
    if (ch < 0x20 || ch == 0x7f) {
      b.erase(0, 1);
      switch (ch) {
        case 0x03: on_key(c, "ctrl-c"); break;
        case 0x04: on_key(c, "ctrl-d"); break;
        case 0x15: on_key(c, "ctrl-u"); break;
        case 0x09: on_key(c, "tab"); break;
        case 0x08:
        case 0x7f: on_key(c, "backspace"); break;
        default: break;
      }
      continue;
    }
    std::size_t n = utf8_len(ch);
    // Waits for the rest of a multi-byte character; on a flush the partial bytes are discarded.
    if (b.size() < n) {
      if (!flush) return false;
      b.clear();
      continue;
    }
    std::string text = b.substr(0, n);
    b.erase(0, n);
    on_text(c, text);
  }
  return true;
}

// ---------------------------------------------------------------------------

void read_size(Client& c) {
  winsize ws{};
  // If stdout is no terminal or reports a zero size, the previous values stay, 24 by 80 at first.
  if (::ioctl(1, TIOCGWINSZ, &ws) == 0 && ws.ws_row > 0 && ws.ws_col > 0) {
    c.rows = ws.ws_row;
    c.cols = ws.ws_col;
  }
}

// Values the client would take from its command line.
void read_arguments(Client& c, int argc, char** argv) {
  for (int i = 0; i < argc; ++i) c.argv.emplace_back(argv[i]);
  std::string args;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) args += ' ';
    args += argv[i];
  }
  c.arg_vars["args"] = args;
  // Each neighbouring pair of arguments is tested, so "--model x" is seen but "--model=x" is not.
  // When an option is repeated, the last one wins.
  for (int i = 1; i + 1 < argc; ++i) {
    std::string a = argv[i], v = argv[i + 1];
    if (a == "--model" || a == "-m") c.arg_vars["model"] = v;
    if (a == "--effort" || a == "--reasoning-effort") c.arg_vars["effort"] = v;
    if (a == "--permission-mode") c.arg_vars["permission"] = v;
    if (a == "--ask-for-approval") c.arg_vars["approval"] = v;
    if (a == "--sandbox") c.arg_vars["sandbox"] = v;
    // From `-c model_reasoning_effort="high"` this takes high, with or without the quotes.
    if ((a == "--config" || a == "-c") && v.starts_with("model_reasoning_effort=")) {
      std::string e = v.substr(std::strlen("model_reasoning_effort="));
      if (e.size() >= 2 && e.front() == '"' && e.back() == '"') e = e.substr(1, e.size() - 2);
      c.arg_vars["effort"] = e;
    }
  }
  // "auto" exists just in that mode, so a screen can test it with {?auto:text}, which checks for
  // non-empty and can't compare values.
  if (c.arg_vars.count("permission") && c.arg_vars["permission"] == "auto") c.arg_vars["auto"] = "1";
}

// Layers the script from general to specific: shared rules, defaults, the client's own rules, then
// the test's file. The order matters because later entries replace earlier ones.
void load_script(Client& c) {
  const std::string base(interactive_double::client_script(c.name));
  apply_script(c.script, std::string(interactive_double::common_script()));
  c.script.vars["permission"] = "default";
  c.script.vars["approval"] = "on-request";
  c.script.vars["sandbox"] = "read-only";
  apply_script(c.script, base);
  fs::path file;
  // A variable that is set but empty counts as unset.
  if (const char* env = std::getenv("CORVANE_DOUBLE_SCRIPT"); env && *env) {
    file = env;
  } else {
    file = c.dir / (c.name + ".script");
  }
  std::ifstream in(file, std::ios::binary);
  // Without a test script the client runs on its built-in screens.
  if (!in) return;
  std::stringstream ss;
  ss << in.rdbuf();
  c.script_error = apply_script(c.script, ss.str());
}

// A control file beside the script applies directives live; a line
// "goto SCREEN" (or a file holding only a screen name) switches screens.
void poll_control(Client& c) {
  const fs::path file = c.dir / (c.name + ".control");
  const fs::path taken = c.dir / (c.name + ".control." + std::to_string(::getpid()));
  // Renaming claims the file in one step: of several clients watching the same name one gets it,
  // and a writer can put down a new file at once. Failure is the normal case, since there is
  // mostly no file.
  if (::rename(file.c_str(), taken.c_str()) != 0) return;
  std::ifstream in(taken, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  in.close();
  ::unlink(taken.c_str());
  std::string text = ss.str();
  log_event(c, {{"event", "control"}, {"text", text}});
  std::vector<std::string> gotos;
  std::string rest;
  // Screen switches are set aside and made after every other directive, wherever they stand in the
  // file, so a goto can name a screen defined below it.
  for (auto& line : split_lines(text)) {
    auto [w, arg] = take_word(rstrip_cr(line));
    if (w == "goto") {
      gotos.push_back(trim(arg));
    } else {
      rest += line + "\n";
    }
  }
  auto t = trim(rstrip_cr(text));
  // "busy\n" trims to "busy" and becomes a goto. Any file of a single word is read this way, even
  // if the word is also a directive, such as reset.
  if (gotos.empty() && !t.empty() && t.find(' ') == std::string::npos && t.find('\n') == std::string::npos) {
    gotos.push_back(t);
    rest.clear();
  }
  std::string err = apply_script(c.script, rest);
  if (!err.empty()) c.script_error = err;
  c.dirty = true;
  // Several gotos are entered in turn, each with its log event and actions.
  for (auto& g : gotos) enter(c, g);
}

}  // namespace

int main(int argc, char** argv) {
  Client client;
  g_client = &client;
  std::string self = argc > 0 ? argv[0] : "claude";
  fs::path self_path(self);
  // A bare name says nothing about the folder, which is needed to find the script, log and control
  // files.
  if (self.find('/') == std::string::npos) {
    // Started through PATH: find the folder it came from.
    if (const char* path = std::getenv("PATH")) {
      std::stringstream ss(path);
      std::string part;
      while (std::getline(ss, part, ':')) {
        if (!part.empty() && ::access((fs::path(part) / self).c_str(), X_OK) == 0) {
          self_path = fs::path(part) / self;
          break;
        }
      }
    }
  }
  // The symlink is deliberately left unresolved: its own name selects the client, and its own
  // folder holds the files.
  client.name = self_path.filename().string();
  client.dir = fs::absolute(self_path).parent_path();
  read_arguments(client, argc, argv);
  load_script(client);
  {
    std::error_code ec;
    nlohmann::json start = {{"event", "start"}, {"name", client.name}, {"argv", client.argv},
                            {"cwd", fs::current_path(ec).string()}};
    log_event(client, start);
  }

  // With stdin not a terminal the client still runs, just without raw mode.
  if (::isatty(0) && ::tcgetattr(0, &g_saved_termios) == 0) {
    termios raw = g_saved_termios;
    ::cfmakeraw(&raw);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    if (::tcsetattr(0, TCSANOW, &raw) == 0) g_raw = true;
  }
  std::atexit(restore_terminal);
  struct sigaction sa {};
  // The handler only sets a flag. The signal also interrupts poll(), so the main loop gets to the
  // resize without waiting out its timeout.
  sa.sa_handler = [](int) { g_winch = 1; };
  ::sigaction(SIGWINCH, &sa, nullptr);
  const char* enter_modes = "\x1b[?2004h\x1b[H\x1b[2J";
  (void)!::write(1, enter_modes, std::strlen(enter_modes));
  // The first enter() draws at once, so the size must be known before it.
  read_size(client);

  std::string first = client.script.start;
  // Without a `start` line the first screen in name order is used, not the first in the script.
  if (first.empty() && !client.script.screens.empty()) first = client.script.screens.begin()->first;
  enter(client, first);

  Decoder decoder;
  for (;;) {
    if (g_winch) {
      // Cleared before the size is read, so a resize that arrives during the read is picked up on
      // the next pass.
      g_winch = 0;
      read_size(client);
      client.last_drawn.clear();
      client.dirty = true;
    }
    if (client.dirty || screen_animated(client)) {
      client.dirty = false;
      draw(client);
    }
    auto now = Clock::now();
    int timeout = 100;  // control file polling
    if (screen_animated(client)) timeout = std::min(timeout, 100);
    // How long a lone ESC may wait for more bytes before it is taken as the Escape key.
    if (!decoder.pending.empty()) timeout = std::min(timeout, 30);
    if (client.after_deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*client.after_deadline - now).count();
      // An overdue deadline gives 0, so poll() returns at once.
      timeout = std::min<int>(timeout, std::max<long>(0, left));
    }
    pollfd pfd{0, POLLIN, 0};
    int ready = ::poll(&pfd, 1, timeout);
    if (ready < 0 && errno != EINTR) break;
    if (ready > 0) {
      // Readable data is taken before a hangup is acted on, so input sent just before the terminal
      // closed is still handled.
      if (pfd.revents & POLLIN) {
        char buf[4096];
        ssize_t n = ::read(0, buf, sizeof buf);
        if (n == 0) break;
        if (n > 0) {
          decoder.pending.append(buf, static_cast<std::size_t>(n));
          decode(client, decoder, false);
        }
      } else if (pfd.revents & (POLLHUP | POLLERR | POLLNVAL)) {
        break;
      }
    } else if (ready == 0 && !decoder.pending.empty()) {
      decode(client, decoder, true);
    }
    // Input comes first: a key that changed the screen has also replaced or cleared this deadline,
    // so the old screen's timer can't fire after it.
    if (client.after_deadline && Clock::now() >= *client.after_deadline) {
      // Looked up afresh, because a control file may have dropped the rule or changed its target
      // since the timer started.
      auto it = client.script.after.find(client.current);
      client.after_deadline.reset();
      if (it != client.script.after.end()) enter(client, it->second.second);
    }
    poll_control(client);
  }
  return 0;
}
