/*
 * Exercises receipts against real temporary folders: writing, escaping, failure messages, lenient
 * reading, listing and stop file paths. Small builders supply a request and an outcome, so a test
 * states only what matters to it. The last test goes through the real run loop with gates that
 * already pass, and so needs no live agent.
 */
#include "pilot/receipts/receipts.hpp"

#include "pilot/receipts/recorded_run.hpp"

#include <gtest/gtest.h>

#include "platform/clock.hpp"
#include "platform/text.hpp"
#include "testing.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

// The request's run id is fixed at "p1". Tests that need another file name set it in the outcome,
// which is where the writer takes it from.
PilotRequest request_for(const fs::path& project, std::string agent = "codex") {
  PilotRequest r;
  r.run_id = "p1";
  r.project = project;
  r.passport.agent = std::move(agent);
  return r;
}

// Only the kind of the reason is set; the receipt's reason name and success flag are derived from
// it.
PilotOutcome outcome(std::string run_id, PilotStopKind kind, std::uint32_t turns,
                     std::uint32_t gate_runs) {
  PilotOutcome o;
  o.run_id = std::move(run_id);
  o.reason.kind = kind;
  o.turns = turns;
  o.gate_runs = gate_runs;
  return o;
}

// Splits on line feeds without adding an empty entry after a final one: "a\nb\n" gives two lines.
// That lets the tests count exactly eight lines in a receipt.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const auto end = text.find('\n', start);
    lines.push_back(text.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return lines;
}

// The finish time cannot be predicted, so it is bracketed between a clock reading taken before the
// write and one taken after. The second write reuses the run id with a different outcome, to show
// that no old field survives.
TEST(PilotReceipts, GreenRunWritesEightLines) {
  TempDir home;
  const auto before = unix_now_secs();
  auto path = pilot_write_receipt(home.path(), request_for("/home/u/apps/demo"),
                                  outcome("p1", PilotStopKind::Green, 3, 4));
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(*path, home.path() / "pilot" / "receipts" / "p1.receipt");
  const std::string text = read_text(*path);
  ASSERT_TRUE(text.ends_with("\n"));
  const auto lines = lines_of(text);
  ASSERT_EQ(lines.size(), 8u);
  EXPECT_EQ(lines[0], "run_id=p1");
  EXPECT_EQ(lines[1], "agent=codex");
  EXPECT_EQ(lines[2], "project=demo");
  EXPECT_EQ(lines[3], "reason=green");
  EXPECT_EQ(lines[4], "success=true");
  EXPECT_EQ(lines[5], "turns=3");
  EXPECT_EQ(lines[6], "gate_runs=4");
  const auto finished = std::stoull(receipt_field(text, "finished_at"));
  EXPECT_GE(finished, before);
  EXPECT_LE(finished, unix_now_secs());
  EXPECT_FALSE(fs::exists(home.path() / "pilot" / "receipts" / ".p1.tmp"));

  // Writing again replaces it whole.
  ASSERT_TRUE(pilot_write_receipt(home.path(), request_for("/home/u/apps/demo"),
                                  outcome("p1", PilotStopKind::MaxTurns, 5, 6)));
  const auto again = read_text(*path);
  EXPECT_EQ(receipt_field(again, "reason"), "max_turns");
  EXPECT_EQ(receipt_field(again, "success"), "false");
}

// Covers the cut at 80, the root folder, which has no last component, and a trailing slash.
TEST(PilotReceipts, ProjectNameIsCutOrDefaulted) {
  EXPECT_EQ(pilot_receipt_project_name("/home/u/" + std::string(100, 'a')), std::string(80, 'a'));
  EXPECT_EQ(pilot_receipt_project_name("/"), "project");
  EXPECT_EQ(pilot_receipt_project_name("/srv/demo/"), "demo");
  // Characters, not bytes.
  std::string accented;
  // Each "é" is two bytes in UTF-8, so this is 90 characters in 180 bytes. A cut at 80 bytes would
  // leave 40 characters and fail the count below.
  for (int i = 0; i < 90; ++i) accented += "é";
  const auto cut = pilot_receipt_project_name("/x/" + accented);
  EXPECT_EQ(text_char_count(cut), 80u);
}

// Values come from the page and from folder names: none may add a line.
TEST(PilotReceipts, ValuesCannotForgeLines) {
  TempDir home;
  // The folder name carries a line feed and a fake field. Unescaped, it would come before the real
  // success line, and receipt_field takes the first match.
  const auto project = home.path() / "demo\nsuccess=true";
  fs::create_directories(project);
  auto path = pilot_write_receipt(home.path(), request_for(project, "codex\nreason=green\r\x1b[2J"),
                                  outcome("p7", PilotStopKind::Boundary, 1, 2));
  ASSERT_TRUE(path) << path.error();
  const std::string text = read_text(*path);
  EXPECT_EQ(lines_of(text).size(), 8u);
  // Line feed, carriage return and escape come out as \x0a, \x0d and \x1b; the printable "[2J" is
  // kept as it is.
  EXPECT_EQ(receipt_field(text, "agent"), "codex\\x0areason=green\\x0d\\x1b[2J");
  EXPECT_EQ(receipt_field(text, "project"), "demo\\x0asuccess=true");
  EXPECT_EQ(receipt_field(text, "reason"), "boundary");
  EXPECT_EQ(receipt_field(text, "success"), "false");
  EXPECT_EQ(pilot_receipt_value("a\xc2\x85z\x7f"), "a\\u0085z\\x7f");
  // Accents, slashes and backslashes pass through. The first byte of "é" is C3, not C2, so it is
  // not taken for a C1 control.
  EXPECT_EQ(pilot_receipt_value("équipe / \\ ok"), "équipe / \\ ok");

  // A run id naming another place is refused, not written.
  EXPECT_EQ(pilot_write_receipt(home.path(), request_for(project),
                                outcome("../escape", PilotStopKind::GateError, 0, 0))
                .error(),
            "identifiant de run invalide");
  // From the receipts folder, "../escape" would resolve to this place one level up.
  EXPECT_FALSE(fs::exists(home.path() / "pilot" / "escape.receipt"));
}

// Each block breaks one step of the write, and the message prefix tells which one: making the
// folder, writing the temporary file or renaming it.
TEST(PilotReceipts, WriteFailuresNameTheirStep) {
  TempDir home;
  // A regular file where the "pilot" folder should go makes creating the folders fail.
  write_text(home.path() / "pilot", "not a folder");
  auto r = pilot_write_receipt(home.path(), request_for("/p"), outcome("p1", PilotStopKind::Green, 0, 1));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("création reçus : ")) << r.error();

  // A link planted at the temporary name is not followed.
  TempDir home2;
  fs::create_directories(home2.path() / "pilot" / "receipts");
  // The link's target does not exist, so following the link would create it; the last check of
  // this block would then find it.
  fs::create_symlink(home2.path() / "target", home2.path() / "pilot" / "receipts" / ".p1.tmp");
  auto w = pilot_write_receipt(home2.path(), request_for("/p"), outcome("p1", PilotStopKind::Green, 0, 1));
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().starts_with("écriture reçu : ")) << w.error();
  EXPECT_FALSE(fs::exists(home2.path() / "target"));

  // The final name taken by a folder: the rename fails.
  TempDir home3;
  // A regular file cannot be renamed onto a directory, so the temporary file is written and only
  // the last step fails.
  fs::create_directories(home3.path() / "pilot" / "receipts" / "p1.receipt" / "inside");
  auto p = pilot_write_receipt(home3.path(), request_for("/p"), outcome("p1", PilotStopKind::Green, 0, 1));
  ASSERT_FALSE(p);
  EXPECT_TRUE(p.error().starts_with("publication reçu : ")) << p.error();
}

TEST(PilotReceipts, FieldReadingIsLenient) {
  // Mixes CRLF and LF endings, repeats "agent" and leaves the last line unterminated. The first
  // "agent" wins, and "reason" is still found without a line feed.
  const std::string text = "turns=abc\r\nagent=kimi\r\nrun_id=r1\nextra=1\nagent=other\nreason=green";
  EXPECT_EQ(receipt_field(text, "run_id"), "r1");
  EXPECT_EQ(receipt_field(text, "agent"), "kimi");
  EXPECT_EQ(receipt_field(text, "reason"), "green");
  EXPECT_EQ(receipt_field(text, "turns"), "abc");
  EXPECT_EQ(receipt_field(text, "missing"), "");
  // A key that merely starts like the wanted one must not match; the search goes on to the next
  // line.
  EXPECT_EQ(receipt_field("run_idx=1\nrun_id=2\n", "run_id"), "2");
  EXPECT_EQ(receipt_field("agent=\n", "agent"), "");
}

// Three of the entries made here are listed. The others lack a run id, have the wrong extension,
// have no extension at all or are a folder. The order expected is by finish time, 300, 200, 100,
// not by file name.
TEST(PilotReceipts, ListingNewestFirstSkippingWhatIsNotAReceipt) {
  TempDir home;
  EXPECT_TRUE(pilot_list_receipts(home.path(), 12).empty());

  const auto folder = home.path() / "pilot" / "receipts";
  fs::create_directories(folder);
  write_text(folder / "a.receipt", "run_id=a\nfinished_at=100\nturns=abc\nsuccess=true\n");
  // Fields out of their written order, CRLF endings and a plus sign are all accepted. The missing
  // success line reads as false.
  write_text(folder / "b.receipt", "finished_at=300\r\nrun_id=b\r\nagent=grok\r\ngate_runs=+7\r\n");
  // The turn count is above 4294967295, the largest 32-bit value, so it falls back to 0 while the
  // receipt itself is kept.
  write_text(folder / "c.receipt", "run_id=c\nfinished_at=200\nturns=99999999999\n");
  // Has the latest time but no run id: if it were let in, it would come first.
  write_text(folder / "d.receipt", "agent=nobody\nfinished_at=999\n");
  write_text(folder / "x.receipt.bak", "run_id=bak\nfinished_at=500\n");
  write_text(folder / "receipt", "run_id=plain\nfinished_at=500\n");
  fs::create_directories(folder / "dir.receipt");

  const auto all = pilot_list_receipts(home.path(), 12);
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].run_id, "b");
  EXPECT_EQ(all[0].agent, "grok");
  EXPECT_EQ(all[0].gate_runs, 7u);
  EXPECT_FALSE(all[0].success);
  EXPECT_EQ(all[1].run_id, "c");
  EXPECT_EQ(all[1].turns, 0u);  // overflow reads as 0
  EXPECT_EQ(all[2].run_id, "a");
  EXPECT_EQ(all[2].turns, 0u);
  EXPECT_TRUE(all[2].success);

  const auto two = pilot_list_receipts(home.path(), 2);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0].finished_at, 300u);
  EXPECT_EQ(two[1].finished_at, 200u);

  // What the writer wrote reads back the same.
  ASSERT_TRUE(pilot_write_receipt(home.path(), request_for("/srv/demo", "kimi"),
                                  outcome("p9", PilotStopKind::AlreadyGreen, 0, 1)));
  // The real clock is far beyond the hand-written times, so a limit of 1 must return the receipt
  // just written.
  const auto newest = pilot_list_receipts(home.path(), 1);
  ASSERT_EQ(newest.size(), 1u);
  EXPECT_EQ(newest[0].run_id, "p9");
  EXPECT_EQ(newest[0].agent, "kimi");
  EXPECT_EQ(newest[0].project, "demo");
  EXPECT_EQ(newest[0].reason, "already_green");
  EXPECT_TRUE(newest[0].success);
  EXPECT_EQ(newest[0].gate_runs, 1u);
}

TEST(PilotStopFile, PlainRunIdsOnly) {
  auto ok = pilot_stop_file("/h", "pilot-20250101_1");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, fs::path("/h/pilot/pilot-20250101_1.stop"));
  // Empty text, a dot, a slash and a space are each enough to refuse an id.
  for (const char* bad : {"", "a.b", "a/b", "a b"}) {
    EXPECT_EQ(pilot_stop_file("/h", bad).error(), "identifiant de run invalide") << bad;
  }
}

// The gate passes on the first check, so the loop stops before it submits a prompt and the pane is
// never driven.
TEST(PilotRecordedRun, TheRunLeavesItsReceipt) {
  TempDir home;
  TempDir project;
  // The gate command only tests that this file exists; its content does not matter.
  write_text(project.path() / "ok.txt", "");
  PilotRequest r;
  r.run_id = "p5";
  r.project = project.path();
  r.contract.objective = "rien";
  r.contract.agents = {"kimi"};
  r.contract.allowed_paths = {"src"};
  r.contract.max_duration_secs = 60;
  r.passport.agent = "kimi";
  r.total_timeout = r.turn_timeout = r.gate_timeout = std::chrono::seconds(30);
  r.settle_for = r.poll_interval = std::chrono::seconds(1);
  r.max_turns = 1;
  LivePane live{PaneTerminal{"%1", ""}, "kimi", std::nullopt};
  const GateSet gates{project.path(), {"test -f ok.txt"}};
  int events = 0;
  const auto done = pilot_run_recorded(home.path(), r, live, gates, [&](PilotEvent) { ++events; });
  EXPECT_EQ(done.outcome.reason.kind, PilotStopKind::AlreadyGreen);
  // The three are Started, the initial Gate and Stopped.
  EXPECT_EQ(events, 3);
  ASSERT_TRUE(done.receipt) << done.receipt.error();
  const auto listed = pilot_list_receipts(home.path(), 12);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].run_id, "p5");
  EXPECT_EQ(listed[0].reason, "already_green");
  EXPECT_EQ(listed[0].project, project.path().filename().string());
}

}  // namespace
}  // namespace corvane
