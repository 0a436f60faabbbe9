/*
 * Checks the file bus from the outside: how a subject becomes part of a file name, what the
 * message text looks like, which files an agent's inbox lists, and how the text parses back. The
 * home must be opened before anything is sent, as sending into a missing folder answers NotFound.
 */
#include "bus/bus.hpp"

#include <gtest/gtest.h>

#include "platform/home.hpp"
#include "testing.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;

TEST(Bus, SubjectSlugs) {
  struct Case {
    std::string subject, slug;
  };
  // Spaces and underscores turn into dashes one for one, so two spaces give two, while the colon,
  // the accented letter and the brackets vanish. Outer dashes are trimmed, the result stops at 40
  // characters, and an empty one becomes "msg".
  for (const auto& c : {Case{"Revue finale", "revue-finale"},
                        Case{"Plan_B: étape 2 (urgent)", "plan-b-tape-2-urgent"},
                        Case{"--Bonjour--", "bonjour"}, Case{"!!!", "msg"}, Case{"", "msg"},
                        Case{std::string(60, 'A'), std::string(40, 'a')},
                        Case{"a  b", "a--b"}}) {
    EXPECT_EQ(bus_subject_slug(c.subject), c.slug) << c.subject;
  }
}

TEST(Bus, FileNameAndRendering) {
  BusMessage m{"chef", "fable", "Revue finale", "corps", "17", 42};
  EXPECT_EQ(bus_message_file_name(m), "TO-FABLE-revue-finale-42.md");
  EXPECT_EQ(bus_message_render(m),
            "De: chef   Pour: fable   Date(unix): 17\nSujet: Revue finale\n\n---\n\ncorps\n");
  m.to.reset();
  EXPECT_EQ(bus_message_file_name(m), "GLOBAL-revue-finale-42.md");
  EXPECT_TRUE(bus_message_render(m).starts_with("De: chef   Pour: TOUS   "));
}

TEST(Bus, SendListAndMarkers) {
  testing::TempDir dir;
  const auto home = dir / "home";
  ASSERT_TRUE(home_open(home));
  auto b = bus_send(home, "chef", "fable", "b sujet", "deux");
  auto a = bus_send(home, "chef", "FABLE", "a sujet", "un");
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(bus_send(home, "chef", "codex", "x", "y"));
  testing::write_text(bus_dir(home) / "TO-FABLE-x-1.md", "");
  testing::write_text(bus_dir(home) / "TO-FABLE-x-1.md.done", "");
  testing::write_text(bus_dir(home) / "TO-FABLE-x-1.txt", "");
  testing::write_text(bus_dir(home) / "GLOBAL-x-1.md", "");
  // Lower-case "fable" finds the TO-FABLE files. The codex message, the one with a marker, the
  // marker itself, the .txt file and the broadcast are left out, leaving two.
  auto inbox = bus_list_inbox(home, "fable");
  ASSERT_TRUE(inbox);
  ASSERT_EQ(inbox->size(), 2u);
  EXPECT_EQ((*inbox)[0], *a);  // slug order, not sending order
  EXPECT_EQ((*inbox)[1], *b);
  auto parsed = bus_message_parse(testing::read_text(*b));
  EXPECT_EQ(parsed.from, "chef");
  EXPECT_EQ(parsed.subject, "b sujet");
  EXPECT_EQ(parsed.body, "deux");
  EXPECT_EQ(bus_done_marker_path("/x/TO-FABLE-revue-finale-42.md"),
            fs::path("/x/TO-FABLE-revue-finale-42.md.done"));
}

TEST(Bus, WriteNeedsTheFolder) {
  testing::TempDir dir;
  auto r = bus_send(dir / "missing", "chef", "fable", "s", "b");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::NotFound);
}

TEST(Bus, ParseEdgeCases) {
  // The sender ends at the first run of three spaces, and neither separator line stays in the
  // body.
  auto p = bus_message_parse("De: a   b   Pour: x\r\nSujet:  S \n\n---\n\n---\nreste\n");
  EXPECT_EQ(p.from, "a");
  EXPECT_EQ(p.subject, "S");
  EXPECT_EQ(p.body, "reste");
  auto none = bus_message_parse("  juste du texte \n");
  EXPECT_EQ(none.from, "");
  EXPECT_EQ(none.subject, "");
  EXPECT_EQ(none.body, "juste du texte");
}

}  // namespace
}  // namespace corvane
