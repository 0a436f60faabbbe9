// Exports of real deliveries: real Git for the patch and its replay, the
// system `git apply` on a plain copy of the baseline, the ready notification.
#include "delivery_export/export.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/magic.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>

#include "delivery/checks.hpp"
#include "delivery/review.hpp"
#include "delivery/test_fixture.hpp"
#include "delivery_events/events.hpp"
#include "diagnostics/journal.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using delivery_testing::consistent_receipt;
using delivery_testing::error_of;
using delivery_testing::publish_receipt;
using delivery_testing::Workspace;
using testing::read_text;
using testing::write_text;

const std::string kPng("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\x01\x02\xff\x00", 20);

// A site with a page, a stylesheet and a PNG image.
struct Site : Workspace {
  Site() { write_text(source / "logo.png", kPng); }
  DeliveryInput full_input() const {
    auto in = input();
    in.assets = {"css/style.css", "logo.png"};
    return in;
  }
};

using Edits = std::map<std::string, std::string>;

// A delivery whose baseline shows the defect and whose candidate, edited as
// `edits` says, passed its checks; `accept` records the local review.
struct Checked {
  Site site;
  DeliveryInput input = site.full_input();
  DeliveryView view = delivery_create(site.home.path(), input).value();
  fs::path folder = site.folder(view);
  std::string base = *view.current_sha256;
  std::string fixed;

  explicit Checked(const Edits& edits, bool accept = true) {
    publish_receipt(folder, consistent_receipt(view.id, input.scenarios, "baseline", 10, "failed", base));
    for (const auto& [path, text] : edits) write_text(folder / "candidate" / path, text);
    fixed = *delivery_load_view(home(), view.id).value().current_sha256;
    publish_receipt(folder, consistent_receipt(view.id, input.scenarios, "candidate", 20, "passed", fixed));
    if (accept) delivery_accept_copy(home(), view.id, fixed).value();
  }
  const fs::path& home() const { return site.home.path(); }
  fs::path export_dir() const { return folder / "exports" / fixed; }
  std::set<std::string> stagings() const {
    std::set<std::string> out;
    for (const auto& name : testing::entry_names(folder)) {
      if (name.starts_with("export-")) out.insert(name);
    }
    return out;
  }
};

// Every file below `dir`, relative, with its bytes.
std::map<std::string, std::string> tree(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) out[fs::relative(e.path(), dir).generic_string()] = read_text(e.path());
  }
  return out;
}

std::string read_whole_patch(const fs::path& home, const std::string& id, const std::string& sha,
                             std::vector<std::uint64_t>* offsets = nullptr) {
  std::string joined;
  std::uint64_t offset = 0;
  while (true) {
    auto chunk = delivery_read_patch_chunk(home, id, sha, offset);
    EXPECT_TRUE(chunk) << error_of(chunk);
    if (!chunk) return joined;
    EXPECT_EQ(chunk->offset, offset);
    joined += chunk->text;
    if (offsets) offsets->push_back(chunk->next_offset);
    if (chunk->eof) return joined;
    offset = chunk->next_offset;
  }
}

// Rewrites a stored file for the length of one check, then restores it.
template <class F>
void with_replaced(const fs::path& path, const std::string& text, F check) {
  const std::string before = read_text(path);
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
  write_text(path, text);
  check();
  write_text(path, before);
}

TEST(DeliveryExport, AcceptedCopyExportsAPatchThatReplaysByteForByteAndIsPublishedOnce) {
  std::string png = kPng;
  png[17] = '\x7f';
  Checked d(Edits{{"index.html", "<html><body><button id=\"go\">Total : 3</button></body></html>\n"},
             {"logo.png", png}});
  const auto manifest = delivery_export_verified(d.home(), d.view.id, d.fixed);
  ASSERT_TRUE(manifest) << error_of(manifest);

  EXPECT_EQ(testing::entry_names(d.export_dir()),
            (std::set<std::string>{"candidate", "changes.patch", "checks.json", "manifest.json", "notification.json"}));
  auto copy = tree(d.folder / "candidate");
  std::erase_if(copy, [](const auto& kv) { return kv.first.starts_with(".git/"); });
  EXPECT_EQ(tree(d.export_dir() / "candidate"), copy);
  EXPECT_TRUE(d.stagings().empty());
  EXPECT_EQ(manifest->schema, "corvane.delivery-export.v1");
  EXPECT_TRUE(manifest->accepted);
  EXPECT_EQ(manifest->files, (std::vector<std::string>{"css/style.css", "index.html", "logo.png"}));
  EXPECT_EQ(manifest->relative_directory, "deliveries/" + d.view.id + "/exports/" + d.fixed);
  const std::string patch = read_text(d.export_dir() / "changes.patch");
  EXPECT_EQ(manifest->patch_sha256, sha256_hex(patch));
  EXPECT_NE(patch.find("GIT binary patch"), std::string::npos);
  const auto checks = json_parse_strict(read_text(d.export_dir() / "checks.json")).value();
  EXPECT_TRUE(json_find(checks, "local_review")->is_object());

  // The system's own git apply on a plain copy of the baseline.
  testing::TempDir plain;
  const auto contract = Contract::deserialize(read_text(d.folder / "contract.json")).value();
  const auto baseline = delivery_read_baseline(d.folder, contract).value();
  for (const auto& [path, bytes] : baseline) {
    fs::create_directories((plain / path).parent_path());
    write_text(plain / path, bytes);
  }
  const std::string apply = "git -C '" + plain.path().string() + "' apply '" + (d.export_dir() / "changes.patch").string() + "'";
  ASSERT_EQ(std::system(apply.c_str()), 0);
  EXPECT_EQ(tree(plain.path()), tree(d.export_dir() / "candidate"));
  EXPECT_EQ(read_text(plain / "logo.png"), png);

  // The same digest again: verified, not rebuilt, no second notification.
  const auto again = delivery_export_verified(d.home(), d.view.id, d.fixed);
  ASSERT_TRUE(again) << error_of(again);
  EXPECT_EQ(*again, *manifest);
  EXPECT_EQ(delivery_events_read_journal(d.home()).value().size(), 1u);
  EXPECT_TRUE(d.stagings().empty());

  // Read in pieces, the patch comes back whole.
  EXPECT_EQ(read_whole_patch(d.home(), d.view.id, d.fixed), patch);
  const auto end = delivery_read_patch_chunk(d.home(), d.view.id, d.fixed, patch.size()).value();
  EXPECT_TRUE(end.eof);
  EXPECT_EQ(end.text, "");
  EXPECT_EQ(end.to_value().at("schema"), "corvane.delivery-patch-chunk.v1");
  EXPECT_EQ(error_of(delivery_read_patch_chunk(d.home(), d.view.id, d.fixed, patch.size() + 1)),
            "DELIVERY-EXPORT: offset UTF-8 invalide");

  std::string upper = d.fixed;
  upper[0] = 'A';
  EXPECT_EQ(error_of(delivery_verify_stored_export(d.home(), d.view.id, upper)), "DELIVERY-EXPORT: empreinte invalide");
}

TEST(DeliveryExport, TamperedStoredExportIsRefusedByTheNextExportAndChunk) {
  Checked d(Edits{{"index.html", "<html><body>corrige</body></html>\n"}});
  ASSERT_TRUE(delivery_export_verified(d.home(), d.view.id, d.fixed));
  const auto both_fail = [&](const std::string& text) {
    EXPECT_EQ(error_of(delivery_export_verified(d.home(), d.view.id, d.fixed)), text);
    EXPECT_EQ(error_of(delivery_read_patch_chunk(d.home(), d.view.id, d.fixed, 0)), text);
  };

  // A member added to a receipt inside checks.json.
  auto checks = json_parse_strict(read_text(d.export_dir() / "checks.json")).value();
  checks["candidate"]["extra"] = 1;
  with_replaced(d.export_dir() / "checks.json", checks.dump(),
                [&] { both_fail("DELIVERY-EXPORT: controles conserves modifies"); });

  // The delivery's own result file rewritten with another start time.
  const fs::path result = d.folder / delivery_result_name("candidate", delivery_attempt_id(20));
  auto receipt = json_parse_strict(read_text(result)).value();
  receipt["started_at"] = 999;
  with_replaced(result, receipt.dump(), [&] { both_fail("DELIVERY-EXPORT: controles conserves modifies"); });

  // An extra file in the stored candidate copy.
  write_text(d.export_dir() / "candidate/extra.js", "x");
  const auto scope_text = error_of(delivery_verify_stored_export(d.home(), d.view.id, d.fixed));
  EXPECT_TRUE(scope_text.starts_with("DELIVERY-SCOPE")) << scope_text;
  both_fail(scope_text);
  fs::remove(d.export_dir() / "candidate/extra.js");
  EXPECT_TRUE(delivery_read_patch_chunk(d.home(), d.view.id, d.fixed, 0));
}

TEST(DeliveryExport, RefusalsLeaveNoExportFolder) {
  // Checked but not accepted: exported with accepted false, no review kept.
  Checked d(Edits{{"index.html", "<html><body>corrige</body></html>\n"}}, /*accept=*/false);
  std::string other = d.fixed;
  other[0] = other[0] == '0' ? '1' : '0';
  EXPECT_EQ(error_of(delivery_export_verified(d.home(), d.view.id, other)),
            "DELIVERY-EXPORT: copie non verifiee ou perimee");
  EXPECT_FALSE(fs::exists(d.folder / "exports"));

  auto loaded = delivery_load_contract(d.home(), d.view.id).value();
  auto view = delivery_load_view(d.home(), d.view.id).value();
  const auto context = [&](const std::string& staging) {
    DeliveryExportContext c;
    c.staging = d.folder / staging;
    c.baseline = delivery_read_baseline(d.folder, loaded.contract).value();
    c.candidate = delivery_read_candidate(d.folder, loaded.contract).value();
    c.contract = loaded.contract;
    c.expected_sha256 = d.fixed;
    c.delivery_id = d.view.id;
    c.status = view.status;
    c.baseline_receipt = view.baseline;
    c.candidate_receipt = view.candidate;
    c.local_review = view.local_review;
    c.delivery_folder = d.folder;
    c.home = d.home();
    c.final_dir = d.export_dir();
    return c;
  };

  // A candidate identical to the baseline makes no patch.
  auto same = context("export-1");
  same.candidate = same.baseline;
  EXPECT_EQ(error_of(delivery_build_export(same)), "DELIVERY-EXPORT: patch vide ou trop volumineux");

  // The source project edited while the export ran.
  auto moved = context("export-2");
  const std::string source_page = read_text(d.site.source / "index.html");
  write_text(d.site.source / "index.html", "<html>edited meanwhile</html>\n");
  EXPECT_EQ(error_of(delivery_build_export(moved)), "DELIVERY-EXPORT: fichiers modifies pendant l'export");
  EXPECT_FALSE(fs::exists(d.export_dir()));
  EXPECT_TRUE(d.stagings().size() == 2u);  // a direct build leaves its staging to its caller
  write_text(d.site.source / "index.html", source_page);

  const auto manifest = delivery_export_verified(d.home(), d.view.id, d.fixed);
  ASSERT_TRUE(manifest) << error_of(manifest);
  EXPECT_FALSE(manifest->accepted);
  EXPECT_TRUE(json_parse_strict(read_text(d.export_dir() / "checks.json"))->at("local_review").is_null());
  // Accepted afterwards: the stored export stands as it was.
  delivery_accept_copy(d.home(), d.view.id, d.fixed).value();
  EXPECT_FALSE(delivery_export_verified(d.home(), d.view.id, d.fixed).value().accepted);
}

TEST(DeliveryExport, APatchLargerThanOneMebibyteIsKeptWhole) {
  std::string page;
  while (page.size() < 1'300'000) page += "<p>ligne de la page corrigee</p>\n";
  Checked d(Edits{{"index.html", page}});
  const auto manifest = delivery_export_verified(d.home(), d.view.id, d.fixed);
  ASSERT_TRUE(manifest) << error_of(manifest);
  EXPECT_GT(manifest->patch_bytes, 1'300'000u);
  EXPECT_EQ(read_text(d.export_dir() / "candidate/index.html"), page);
}

// Sets an entry's own times (a link's, not its target's) an hour back, as a
// process killed that long ago left it.
void make_an_hour_old(const fs::path& path) {
  const timespec past{::time(nullptr) - 3600, 0};
  const timespec times[2] = {past, past};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// What a publication killed an hour ago between claiming the final folder and
// moving into it left (without RENAME_NOREPLACE a folder is moved onto an
// empty folder made first): a staging folder beside an empty `exports/<sha>`.
void leave_cut_staging(const Checked& d, const std::string& staging) {
  write_text(d.folder / staging / "changes.patch", "diff --git a/index.html b/index.html\n");
  write_text(d.folder / staging / "notification.json", "{}\n");
  make_an_hour_old(d.folder / staging);
}

TEST(DeliveryExport, AClaimLeftEmptyByACutPublicationIsTakenOver) {
  Checked d(Edits{{"index.html", "<html><body>corrige</body></html>\n"}});
  fs::create_directories(d.export_dir());
  make_an_hour_old(d.export_dir());
  leave_cut_staging(d, "export-1");
  // Another cut export, whose staging holds a link to a folder elsewhere: the
  // link goes, never what it points to.
  testing::TempDir elsewhere;
  write_text(elsewhere / "kept.txt", "kept");
  fs::create_directories(d.folder / "export-2");
  fs::create_directory_symlink(elsewhere.path(), d.folder / "export-2/candidate");
  make_an_hour_old(d.folder / "export-2");
  // A fresh staging may be a live export's; other names are no staging.
  fs::create_directories(d.folder / "export-3/work");
  for (const std::string name : {"export-", "export-4x", "export"}) {
    fs::create_directories(d.folder / name);
    make_an_hour_old(d.folder / name);
  }
  make_an_hour_old(d.folder / "exports");

  const auto manifest = delivery_export_verified(d.home(), d.view.id, d.fixed);
  ASSERT_TRUE(manifest) << error_of(manifest);
  EXPECT_EQ(testing::entry_names(d.export_dir()),
            (std::set<std::string>{"candidate", "changes.patch", "checks.json", "manifest.json", "notification.json"}));
  EXPECT_EQ(delivery_verify_stored_export(d.home(), d.view.id, d.fixed).value(), *manifest);
  EXPECT_EQ(delivery_events_read_journal(d.home()).value().size(), 1u);
  EXPECT_EQ(d.stagings(), (std::set<std::string>{"export-", "export-3", "export-4x"}));
  EXPECT_TRUE(fs::is_directory(d.folder / "export-3/work"));
  EXPECT_TRUE(fs::is_directory(d.folder / "export"));
  EXPECT_EQ(read_text(elsewhere / "kept.txt"), "kept");
  std::set<std::string> journalled;
  for (const auto& e : diag_read_events(d.home(), 50)) {
    if (e.code == "stale_temp_removed") journalled.insert(e.message.substr(e.message.rfind('/') + 1));
  }
  EXPECT_EQ(journalled, (std::set<std::string>{"export-1", "export-2"}));
}

TEST(DeliveryExport, WhatStandsAtTheFinalPathOtherThanAnEmptyFolderIsNeverReplaced) {
  struct Case {
    std::string what;
    std::function<void(const Checked&, const fs::path& elsewhere)> place;
  };
  const std::vector<Case> cases = {
      {"a folder holding a file", [](const Checked& d, const fs::path&) { write_text(d.export_dir() / "x", ""); }},
      {"a folder holding an empty folder",
       [](const Checked& d, const fs::path&) { fs::create_directories(d.export_dir() / "candidate"); }},
      {"an empty file", [](const Checked& d, const fs::path&) { write_text(d.export_dir(), ""); }},
      {"a link to an empty folder",
       [](const Checked& d, const fs::path& elsewhere) {
         fs::create_directories(d.folder / "exports");
         fs::create_directory_symlink(elsewhere, d.export_dir());
       }},
      {"a finished export",
       [](const Checked& d, const fs::path&) { ASSERT_TRUE(delivery_export_verified(d.home(), d.view.id, d.fixed)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Checked d(Edits{{"index.html", "<html><body>corrige</body></html>\n"}});
    testing::TempDir elsewhere;
    c.place(d, elsewhere.path());
    make_an_hour_old(d.export_dir());
    leave_cut_staging(d, "export-1");
    const auto stored = delivery_verify_stored_export(d.home(), d.view.id, d.fixed);
    EXPECT_EQ(stored.has_value(), c.what == "a finished export") << error_of(stored);
    const auto before = testing::tree_listing(d.folder / "exports");
    const auto journal = delivery_events_read_journal(d.home());

    // Verified as it stands, exactly as a stored export is.
    const auto exported = delivery_export_verified(d.home(), d.view.id, d.fixed);
    EXPECT_EQ(error_of(exported), error_of(stored));
    if (stored) {
      EXPECT_EQ(exported.value(), *stored);
    }
    EXPECT_EQ(testing::tree_listing(d.folder / "exports"), before);
    EXPECT_TRUE(testing::entry_names(elsewhere.path()).empty());
    EXPECT_TRUE(delivery_events_read_journal(d.home()) == journal);
    EXPECT_TRUE(d.stagings().empty());
  }
}

// Runs `check` with inotify, then as when the system has none to give.
template <class F>
void with_and_without_inotify(F check) {
  {
    SCOPED_TRACE("avec inotify");
    check();
  }
  SCOPED_TRACE("sans inotify");
  const DeliveryPatchReadersWithoutInotify without;
  check();
}

// One reader proves the export once and cuts every chunk from the bytes it
// proved; a change of the export between two of its chunks is noticed, and
// the next chunk refused unless the export still proves the same patch.
TEST(DeliveryPatchReader, AChangeBetweenTwoChunksIsRefused) {
  std::string page;
  while (page.size() < 40'000) page += "<p>ligne de la page corrigee</p>\n";
  Checked d(Edits{{"index.html", page}});
  ASSERT_TRUE(delivery_export_verified(d.home(), d.view.id, d.fixed));
  const fs::path patch_path = d.export_dir() / "changes.patch";
  const std::string patch = read_text(patch_path);
  ASSERT_GT(patch.size(), 2 * kDeliveryChunkBytes);

  auto reader = DeliveryPatchReader::open(d.home(), d.view.id, d.fixed);
  ASSERT_TRUE(reader) << error_of(reader);
  EXPECT_EQ(reader->manifest().patch_bytes, patch.size());
  std::string joined;
  for (std::uint64_t offset = 0;;) {
    auto chunk = reader->chunk(offset);
    ASSERT_TRUE(chunk) << error_of(chunk);
    auto alone = delivery_read_patch_chunk(d.home(), d.view.id, d.fixed, offset);
    ASSERT_TRUE(alone) << error_of(alone);
    EXPECT_EQ(chunk->to_value(), alone->to_value());
    joined += chunk->text;
    if (chunk->eof) break;
    offset = chunk->next_offset;
  }
  EXPECT_EQ(joined, patch);

  const fs::path result = d.folder / delivery_result_name("candidate", delivery_attempt_id(20));
  auto receipt = json_parse_strict(read_text(result)).value();
  receipt["started_at"] = 999;
  std::string flipped = patch;
  flipped[patch.size() - 2] = flipped[patch.size() - 2] == 'p' ? 'q' : 'p';  // inside a chunk not read yet
  struct Case {
    std::string what;
    fs::path file;
    std::string text;
    std::string error;
  };
  const std::vector<Case> cases{
      {"a byte of the patch", patch_path, flipped, "DELIVERY-EXPORT: artefact conserve modifie"},
      {"the delivery's candidate result", result, receipt.dump(), "DELIVERY-EXPORT: controles conserves modifies"},
      {"a file added to the stored copy", d.export_dir() / "candidate/extra.js", "x", ""},
      {"the patch rewritten as it was", patch_path, patch, ""},
  };
  with_and_without_inotify([&] {
    for (const auto& c : cases) {
      auto r = DeliveryPatchReader::open(d.home(), d.view.id, d.fixed);
      ASSERT_TRUE(r) << c.what;
      const auto first = r->chunk(0);
      ASSERT_TRUE(first) << c.what;
      const bool added = !fs::exists(c.file);
      const std::string before = added ? "" : read_text(c.file);
      if (!added) fs::permissions(c.file, fs::perms::owner_read | fs::perms::owner_write);
      write_text(c.file, c.text);
      const auto second = r->chunk(first->next_offset);
      if (added) {
        EXPECT_TRUE(error_of(second).starts_with("DELIVERY-SCOPE")) << c.what << ": " << error_of(second);
        fs::remove(c.file);
      } else {
        EXPECT_EQ(error_of(second), c.error) << c.what;
        if (second) {
          EXPECT_EQ(second->text, patch.substr(first->next_offset, second->text.size())) << c.what;
        }
        write_text(c.file, before);
      }
    }
  });
}

// A page whose patch spans three chunks.
std::string three_chunk_page() {
  std::string page;
  while (page.size() < 40'000) page += "<p>ligne de la page corrigee</p>\n";
  return page;
}

// Writes `byte` at `at` of the file, in place: the same inode and size.
void write_byte(const fs::path& file, std::size_t at, char byte) {
  std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
  ASSERT_TRUE(f) << file;
  f.seekp(static_cast<std::streamoff>(at));
  f.put(byte);
  f.flush();
  ASSERT_TRUE(f) << file;
}

// Waits until every change made so far is behind the clock the kernel
// stamps changes with: a reader opened then trusts its looks at once.
void wait_past_changes_so_far() {
  const auto nanos = [](clockid_t clock) {
    timespec t{};
    ::clock_gettime(clock, &t);
    return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
  };
  const std::int64_t so_far = nanos(CLOCK_REALTIME);
  while (nanos(CLOCK_REALTIME_COARSE) <= so_far) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// Another byte of the same kind, so that the file stays JSON.
char other_byte(char c) {
  if (c >= '0' && c <= '9') return static_cast<char>('0' + (c - '0' + 1) % 10);
  return c == 'x' ? 'y' : 'x';
}

// Where `marker` ends in `file`.
std::size_t offset_after(const fs::path& file, std::string_view marker) {
  const auto at = read_text(file).find(marker);
  EXPECT_NE(at, std::string::npos) << file << ": " << marker;
  return at + marker.size();
}

// A verified export whose patch spans three chunks, where the tests change
// one byte of a file between two chunks.
struct ChunkedExport {
  Checked d{Edits{{"index.html", three_chunk_page()}}};
  bool verified = delivery_export_verified(d.home(), d.view.id, d.fixed).has_value();
  fs::path patch_path = d.export_dir() / "changes.patch";
  std::string patch = read_text(patch_path);
  fs::path result = d.folder / delivery_result_name("candidate", delivery_attempt_id(20));
};

// One byte changed between two chunks, and what the second chunk answers.
struct ChunkChange {
  std::string what;
  fs::path file;
  std::size_t at;
  std::string error;  // empty: the chunk is served
  bool rewritten_first = false;
  bool same_byte = false;
};

// A write through a hard link made outside the delivery raises no notice in
// its folders, yet it changes what the proof read: the next chunk of a reader
// opened before it is refused with the export's own text, and so is every
// chunk asked after it, whatever file the byte was changed in, even one
// rewritten as it was just before the reader opened. The reader trusts what
// it looked at from its first chunk on: the write is the only change left.
TEST(DeliveryPatchReader, AOneByteChangeThroughAHardLinkIsRefusedAtTheNextChunk) {
  ChunkedExport e;
  ASSERT_TRUE(e.verified);
  ASSERT_GT(e.patch.size(), 2 * kDeliveryChunkBytes);
  const auto& [d, verified, patch_path, patch, result] = e;
  const fs::path checks = d.export_dir() / "checks.json";
  const fs::path baseline_result = d.folder / delivery_result_name("baseline", delivery_attempt_id(10));
  const fs::path acceptance = d.folder / delivery_review_name(d.fixed);
  constexpr std::string_view kModified = "DELIVERY-EXPORT: artefact conserve modifie";
  constexpr std::string_view kChecks = "DELIVERY-EXPORT: controles conserves modifies";
  const std::vector<ChunkChange> cases{
      {"a byte of the patch not served yet", patch_path, patch.size() - 3, std::string(kModified)},
      {"a byte of the chunk already served", patch_path, offset_after(patch_path, "diff --git a/"), std::string(kModified)},
      {"the stored copy", d.export_dir() / "candidate/index.html", 5, std::string(kModified)},
      {"a receipt kept in checks.json", checks, offset_after(checks, "\"started_at\": "), std::string(kChecks)},
      {"the delivery's candidate result", result, offset_after(result, "\"started_at\": "), std::string(kChecks)},
      {"the delivery's baseline result", baseline_result, offset_after(baseline_result, "\"started_at\": "),
       std::string(kChecks)},
      {"the acceptance", acceptance, offset_after(acceptance, "\"accepted_at\": "),
       "DELIVERY-EXPORT: acceptation conservee modifiee"},
      {"the contract", d.folder / "contract.json", offset_after(d.folder / "contract.json", "\"objective\": \""),
       "DELIVERY-CONTRACT: contrat modifie"},
      {"checks.json just rewritten as it was", checks, offset_after(checks, "\"started_at\": "), std::string(kChecks),
       /*rewritten_first=*/true},
      {"the patch's byte written back as it was", patch_path, patch.size() - 3, "", false, /*same_byte=*/true},
  };
  testing::TempDir outside;
  const fs::path link = outside / "link";
  with_and_without_inotify([&] {
    for (const auto& c : cases) {
      fs::create_hard_link(c.file, link);
      const char was = read_text(link).at(c.at);
      wait_past_changes_so_far();
      if (c.rewritten_first) write_byte(link, c.at, was);
      auto reader = DeliveryPatchReader::open(d.home(), d.view.id, d.fixed);
      ASSERT_TRUE(reader) << c.what << ": " << error_of(reader);
      const auto first = reader->chunk(0);
      ASSERT_TRUE(first) << c.what << ": " << error_of(first);
      write_byte(link, c.at, c.same_byte ? was : other_byte(was));
      const auto second = reader->chunk(first->next_offset);
      EXPECT_EQ(error_of(second), c.error) << c.what;
      EXPECT_EQ(error_of(reader->chunk(first->next_offset)), c.error) << c.what << ": asked again";
      if (second) {
        EXPECT_EQ(second->text, patch.substr(first->next_offset, second->text.size())) << c.what;
      }
      write_byte(link, c.at, was);
      fs::remove(link);
      EXPECT_TRUE(reader->chunk(first->next_offset)) << c.what << ": the byte put back";
    }
  });
}

// A writable shared mapping of a whole file.
class SharedMapping {
 public:
  explicit SharedMapping(const fs::path& file) {
    const int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
    EXPECT_GE(fd, 0) << file;
    if (fd < 0) return;
    size_ = fs::file_size(file);
    void* at = ::mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close(fd);  // the mapping keeps the file open for writing
    EXPECT_NE(at, MAP_FAILED) << file;
    if (at != MAP_FAILED) bytes_ = static_cast<char*>(at);
  }
  SharedMapping(const SharedMapping&) = delete;
  SharedMapping& operator=(const SharedMapping&) = delete;
  ~SharedMapping() {
    if (bytes_) ::munmap(bytes_, size_);
  }
  char& operator[](std::size_t at) { return bytes_[at]; }

 private:
  char* bytes_ = nullptr;
  std::size_t size_ = 0;
};

bool on_tmpfs(const fs::path& path) {
  struct statfs st {};
  return ::statfs(path.c_str(), &st) == 0 && st.f_type == TMPFS_MAGIC;
}

// A write through a shared mapping raises no inotify event and moves the
// file's times only when it faults: on the first write through a new
// mapping, and on a page the mapping wrote before only once the kernel has
// written that page back, if ever. The next chunk is refused all the same,
// with inotify and without, whether the mapping was made between the two
// chunks or was held open, and already written through, since before the
// reader opened; and so where the writers cannot be told (no leases).
TEST(DeliveryPatchReader, AWriteThroughASharedMappingIsRefusedAtTheNextChunk) {
  ChunkedExport e;
  ASSERT_TRUE(e.verified);
  ASSERT_GT(e.patch.size(), 2 * kDeliveryChunkBytes);
  const auto& [d, verified, patch_path, patch, result] = e;
  constexpr std::string_view kModified = "DELIVERY-EXPORT: artefact conserve modifie";
  const std::vector<ChunkChange> cases{
      {"a byte of the patch not served yet", patch_path, patch.size() - 3, std::string(kModified)},
      {"a byte of the chunk already served", patch_path, offset_after(patch_path, "diff --git a/"), std::string(kModified)},
      {"the stored copy", d.export_dir() / "candidate/index.html", 5, std::string(kModified)},
      {"the delivery's candidate result", result, offset_after(result, "\"started_at\": "),
       "DELIVERY-EXPORT: controles conserves modifies"},
      {"the patch's byte written back as it was", patch_path, patch.size() - 3, "", false, /*same_byte=*/true},
  };
  for (const auto& c : cases) fs::permissions(c.file, fs::perms::owner_read | fs::perms::owner_write);
  // Where leases do not tell the writers, the stamps of the files do: a page
  // a mapping holds writable is taken back by its write-back, which tmpfs
  // lacks; a write through it there stays unseen.
  bool leases = true;
  const auto run = [&] {
    for (const bool held : {false, true}) {
      if (held && !leases && on_tmpfs(d.folder)) continue;
      for (const auto& c : cases) {
        const std::string what = c.what + (held ? " (mapping held open)" : " (mapping made between chunks)");
        std::optional<SharedMapping> mapping;
        const char was = read_text(c.file).at(c.at);
        if (held) {
          mapping.emplace(c.file);
          (*mapping)[c.at] = was;  // written through: the page is writable in the mapping
        }
        wait_past_changes_so_far();
        auto reader = DeliveryPatchReader::open(d.home(), d.view.id, d.fixed);
        ASSERT_TRUE(reader) << what << ": " << error_of(reader);
        const auto first = reader->chunk(0);
        ASSERT_TRUE(first) << what << ": " << error_of(first);
        if (!held) mapping.emplace(c.file);
        (*mapping)[c.at] = c.same_byte ? was : other_byte(was);
        const auto second = reader->chunk(first->next_offset);
        EXPECT_EQ(error_of(second), c.error) << what;
        EXPECT_EQ(error_of(reader->chunk(first->next_offset)), c.error) << what << ": asked again";
        if (second) {
          EXPECT_EQ(second->text, patch.substr(first->next_offset, second->text.size())) << what;
        }
        (*mapping)[c.at] = was;
        mapping.reset();
        EXPECT_TRUE(reader->chunk(first->next_offset)) << what << ": the byte put back";
      }
    }
  };
  with_and_without_inotify(run);
  SCOPED_TRACE("sans bail");
  leases = false;
  const DeliveryPatchReadersWithoutLeases without;
  with_and_without_inotify(run);
  EXPECT_TRUE(delivery_verify_stored_export(d.home(), d.view.id, d.fixed));
}

// The files keep their inodes when a folder on the way to them is moved
// aside and a link to it put in its place; the proof refuses the link.
TEST(DeliveryPatchReader, ALinkPutInPlaceOfAFolderOnTheWayIsRefused) {
  Checked d(Edits{{"index.html", three_chunk_page()}});
  ASSERT_TRUE(delivery_export_verified(d.home(), d.view.id, d.fixed));
  const fs::path exports = d.folder / "exports";
  const fs::path aside = d.folder / "exports-aside";
  with_and_without_inotify([&] {
    auto reader = DeliveryPatchReader::open(d.home(), d.view.id, d.fixed);
    ASSERT_TRUE(reader) << error_of(reader);
    const auto first = reader->chunk(0);
    ASSERT_TRUE(first) << error_of(first);
    fs::rename(exports, aside);
    fs::create_directory_symlink(aside, exports);
    const std::string refused = error_of(delivery_verify_stored_export(d.home(), d.view.id, d.fixed));
    EXPECT_EQ(refused, "DELIVERY-SCOPE: lien interdit");
    // Asked again, the chunk is refused again: a failed proof vouches for nothing.
    for (int call = 0; call < 2; ++call) EXPECT_EQ(error_of(reader->chunk(first->next_offset)), refused) << call;
    fs::remove(exports);
    fs::rename(aside, exports);
  });
}

// Another patch put in place with a manifest that names it (and without the
// notification, which an export may lack) proves as an export, but not as
// the one whose chunks were served: every chunk after it is refused.
TEST(DeliveryPatchReader, AnotherPatchThatProvesIsRefusedAtEveryChunk) {
  Checked d(Edits{{"index.html", three_chunk_page()}});
  ASSERT_TRUE(delivery_export_verified(d.home(), d.view.id, d.fixed));
  const fs::path patch_path = d.export_dir() / "changes.patch";
  const fs::path manifest_path = d.export_dir() / "manifest.json";
  const fs::path notification = d.export_dir() / std::string(kDeliveryNotificationFile);
  const std::string patch = read_text(patch_path);
  const std::string manifest = read_text(manifest_path);
  std::string other = patch;
  other[patch.size() - 3] = other_byte(patch[patch.size() - 3]);
  std::string other_manifest = manifest;
  const auto named = other_manifest.find(sha256_hex(patch));
  ASSERT_NE(named, std::string::npos);
  other_manifest.replace(named, 64, sha256_hex(other));
  testing::TempDir aside;
  with_and_without_inotify([&] {
    auto reader = DeliveryPatchReader::open(d.home(), d.view.id, d.fixed);
    ASSERT_TRUE(reader) << error_of(reader);
    const auto first = reader->chunk(0);
    ASSERT_TRUE(first) << error_of(first);
    write_text(patch_path, other);
    write_text(manifest_path, other_manifest);
    fs::rename(notification, aside / "notification.json");
    wait_past_changes_so_far();
    EXPECT_TRUE(delivery_verify_stored_export(d.home(), d.view.id, d.fixed));
    for (int call = 0; call < 2; ++call) {
      EXPECT_EQ(error_of(reader->chunk(first->next_offset)), "DELIVERY-EXPORT: artefact conserve modifie") << call;
    }
    write_text(patch_path, patch);
    write_text(manifest_path, manifest);
    fs::rename(aside / "notification.json", notification);
  });
}

// The inotify instances this process holds.
int inotify_instances() {
  int count = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (fs::read_symlink(entry.path(), ec) == "anon_inode:inotify") ++count;
  }
  return count;
}

// An inotify instance refused once (the process had no descriptor left) is
// asked for again by the next reader, not done without for good.
TEST(DeliveryPatchReaderDeathTest, AnInotifyInstanceRefusedOnceIsAskedForAgain) {
  if (const int probe = ::inotify_init1(IN_CLOEXEC); probe >= 0) {
    ::close(probe);
  } else {
    GTEST_SKIP() << "no inotify instance left on this machine";
  }
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        int code = 1;
        {
          Checked d(Edits{{"index.html", "<html><body>corrige</body></html>\n"}});
          if (!delivery_export_verified(d.home(), d.view.id, d.fixed)) std::exit(2);
          rlimit limits{};
          ::getrlimit(RLIMIT_NOFILE, &limits);
          const int lowest = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
          ::close(lowest);
          rlimit none = limits;
          none.rlim_cur = static_cast<rlim_t>(lowest);
          ::setrlimit(RLIMIT_NOFILE, &none);
          const bool refused = !DeliveryPatchReader::open(d.home(), d.view.id, d.fixed);
          ::setrlimit(RLIMIT_NOFILE, &limits);
          auto reader = DeliveryPatchReader::open(d.home(), d.view.id, d.fixed);
          if (refused && reader && inotify_instances() >= 1) code = 0;
        }
        std::exit(code);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(DeliveryPatchChunk, ATwoByteCharacterAcrossTheChunkLimitMovesTheCutBack) {
  // First find where the page's text starts in its patch, then pad it so
  // that "é" starts at byte 16,383 of the second patch.
  const auto page = [](std::size_t pad) { return std::string(pad, 'a') + "\xc3\xa9z\n"; };
  std::size_t pad = 17'000;
  {
    Checked probe(Edits{{"index.html", page(pad)}});
    ASSERT_TRUE(delivery_export_verified(probe.home(), probe.view.id, probe.fixed));
    const std::string text = read_text(probe.export_dir() / "changes.patch");
    const auto at = text.find("\xc3\xa9");
    ASSERT_NE(at, std::string::npos);
    pad = pad - (at - 16'383);
  }
  Checked d(Edits{{"index.html", page(pad)}});
  ASSERT_TRUE(delivery_export_verified(d.home(), d.view.id, d.fixed));
  const std::string patch = read_text(d.export_dir() / "changes.patch");
  ASSERT_EQ(patch.find("\xc3\xa9"), 16'383u);
  std::vector<std::uint64_t> offsets;
  EXPECT_EQ(read_whole_patch(d.home(), d.view.id, d.fixed, &offsets), patch);
  ASSERT_FALSE(offsets.empty());
  EXPECT_EQ(offsets[0], 16'383u);
  EXPECT_EQ(error_of(delivery_read_patch_chunk(d.home(), d.view.id, d.fixed, 16'384)),
            "DELIVERY-EXPORT: offset UTF-8 invalide");
}

}  // namespace
}  // namespace corvane
