/*
 * Checks the parsing of session lines, the edges of the live window and the choice of files in the
 * agents folder. Parsing and window are tested on plain values, and listing on a temporary home
 * filled with valid, damaged and foreign names.
 */
#include "session/session.hpp"

#include <gtest/gtest.h>

#include "testing.hpp"

namespace corvane {

// GoogleTest finds this by the namespace of its argument, so it has to stay in corvane itself;
// inside the unnamed namespace it would not be found.
void PrintTo(const AgentSession& s, std::ostream* os) {
  *os << '{' << s.id << ", " << s.model << ", " << s.project << ", " << s.cwd << ", " << s.last_seen << '}';
}

namespace {

using corvane::testing::TempDir;
using corvane::testing::write_text;

TEST(AgentSessions, ParseKeysAsWritten) {
  const auto s = session_parse("fable", "model=qwen2.5:latest\nproject=demo\nlast_seen=100\n");
  EXPECT_EQ(s, (AgentSession{"fable", "qwen2.5:latest", "demo", "", 100}));

  struct Case {
    const char* text;
    AgentSession expected;
  };
  // A value runs from the first "=", so "model=a=b" gives "a=b", and a carriage return at the line
  // end is dropped. For a repeated key the last line wins even when it is empty.
  // 18446744073709551616 is 2^64, one more than the field can hold, and reads as 0.
  const Case cases[] = {
      {"model=a=b\r\ncwd=/w\r\n", {"x", "a=b", "", "/w", 0}},
      {"model = m\nModel=m\n model=m\n", {"x", "", "", "", 0}},
      {"model=first\nmodel=\nproject=p\nproject=q", {"x", "", "q", "", 0}},
      {"last_seen= 42 \t", {"x", "", "", "", 42}},
      {"last_seen=+7", {"x", "", "", "", 7}},
      {"last_seen=1e3", {"x", "", "", "", 0}},
      {"last_seen=18446744073709551616", {"x", "", "", "", 0}},
      {"last_seen=5\nlast_seen=", {"x", "", "", "", 0}},
      {"last_seen =5\nother=1\n\n", {"x", "", "", "", 0}},
  };
  for (const auto& c : cases) EXPECT_EQ(session_parse("x", c.text), c.expected) << c.text;
}

TEST(AgentSessions, LiveWindow) {
  struct Case {
    std::uint64_t last_seen, now;
    bool live;
  };
  // The window includes its edge: 100 - 70 = 30 is live, 100 - 69 = 31 is not.
  for (const Case c : {Case{70, 100, true}, Case{69, 100, false}, Case{200, 100, true}, Case{0, 30, true},
                       Case{0, 31, false}}) {
    AgentSession s;
    s.last_seen = c.last_seen;
    EXPECT_EQ(session_seen_within(s, c.now, kSessionLiveWindowSecs), c.live) << c.last_seen << " " << c.now;
  }
}

TEST(AgentSessions, ListReadsOnlySessionFilesSortedById) {
  TempDir home;
  EXPECT_TRUE(sessions_list(home.path()).empty());  // no agents folder
  const auto agents = home / "agents";
  std::filesystem::create_directories(agents);
  write_text(agents / "fable.session", "model=m1\nlast_seen=100\n");
  write_text(agents / "fab.session", "model=m2\n");
  write_text(agents / ".session", "project=p\n");
  write_text(agents / "bad.session", "model=\xff\n");  // not UTF-8: defaults
  write_text(agents / "x.session.bak", "model=m\n");
  write_text(agents / "y.SESSION", "model=m\n");
  write_text(agents / "notes.txt", "model=m\n");
  // A folder with the right suffix is listed too: reading it as a file fails, which leaves its
  // defaults.
  std::filesystem::create_directories(agents / "dir.session");

  const auto list = sessions_list(home.path());
  std::vector<std::string> ids;
  for (const auto& s : list) ids.push_back(s.id);
  // The file named just ".session" has an empty id and so sorts first. The suffix must match in
  // case and stand at the end, which leaves out "y.SESSION" and "x.session.bak".
  EXPECT_EQ(ids, (std::vector<std::string>{"", "bad", "dir", "fab", "fable"}));
  EXPECT_EQ(list[0].project, "p");
  EXPECT_EQ(list[1], (AgentSession{"bad", "", "", "", 0}));
  EXPECT_EQ(list[4].model, "m1");
  EXPECT_EQ(list[4].last_seen, 100u);
}

}  // namespace
}  // namespace corvane
