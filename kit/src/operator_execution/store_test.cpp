/*
 * Runs the execution store against a real temporary home. Most tests lay files down with put,
 * which goes round the store's own checks, and then look at them through the listing, the load,
 * the lookup by request or the update. That makes it possible to plant wrong names, broken
 * contents, links and FIFOs as an outside writer could. The folder index and the mutex behind the
 * store belong to the whole process, so the test that breaks the mutex does so in a child process.
 */
#include "operator_execution/store.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "operator_execution/test_support.hpp"
#include "platform/files.hpp"
#include "platform/folder_index.hpp"
#include "platform/json.hpp"
#include "testing.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using testing::sample_execution;

// GoogleTest builds a new fixture object for each test, so each one gets its own home. The
// executions folder is not there until put or the store creates it, which the test without a
// folder relies on.
struct OperatorExecutionStoreTest : ::testing::Test {
  testing::TempDir home;
  fs::path dir() const { return operator_execution_dir(home.path()); }
  // Written as the outside executor would, under any file name.
  void put(const OperatorExecution& e, const std::string& name = "") const {
    // Needed because the file is written directly, without the store that would otherwise create
    // the folder.
    fs::create_directories(dir());
    // Nothing is validated here, and a given name may disagree with the record's execution_id. By
    // default the file is named as the store would name it.
    testing::write_text(dir() / (name.empty() ? e.execution_id + ".execution" : name), operator_execution_to_json(e));
  }
  // Identifiers only, in listing order, so that a comparison checks both the selection and the
  // sorting.
  std::vector<std::string> listed_ids(std::size_t limit = 50) const {
    std::vector<std::string> ids;
    for (const auto& e : operator_execution_list(home.path(), limit)) ids.push_back(e.execution_id);
    return ids;
  }
};

// The suffix is added after the whole identifier. Replacing the extension instead would turn "a.b"
// into "a.execution" and let it collide with the execution "a".
TEST_F(OperatorExecutionStoreTest, PathsAppendTheirSuffix) {
  EXPECT_EQ(operator_execution_path(home.path(), "a.b"), home.path() / "operator/executions/a.b.execution");
  EXPECT_EQ(operator_execution_stop_path(home.path(), "a.b"), home.path() / "operator/executions/a.b.stop");
}

// Only a and ab are valid records under a proper name. They share the same updated_at, so the
// descending execution_id decides and ab comes first.
TEST_F(OperatorExecutionStoreTest, ListingKeepsOnlyValidExecutionFilesInOrder) {
  auto a = sample_execution("a");
  auto ab = sample_execution("ab");
  put(a);
  put(ab);
  // The extension is compared with its case, so a valid record under this name is still left out.
  put(sample_execution("x"), "x.EXECUTION");
  auto foreign = sample_execution("foreign");
  // Well-formed JSON under a proper name, dropped by validation alone.
  foreign.schema = "corvane-operator-execution-v2";
  put(foreign);
  put(sample_execution("bak"), "bak.execution.bak");
  put(sample_execution("tmp"), ".execution-12.tmp");
  // A name made only of the suffix counts as having no extension.
  put(sample_execution("dot"), ".execution");
  testing::write_text(dir() / "a.stop", "cancel\n");
  testing::write_text(dir() / "junk.execution", "pas du JSON");
  // The name fits but the entry is a directory, which cannot be read as a regular file.
  fs::create_directories(dir() / "y.execution");
  fs::create_directories(dir() / "handoffs");
  fs::create_directories(dir() / ".operator-executions.lease");
  // Nobody writes to this FIFO, so an ordinary blocking open would hang the listing, and the load
  // further down.
  ASSERT_EQ(::mkfifo((dir() / "fifo.execution").c_str(), 0600), 0);

  EXPECT_EQ(listed_ids(), (std::vector<std::string>{"ab", "a"}));
  EXPECT_TRUE(operator_execution_list(home.path(), 0).empty());

  // A newer record under another file name is listed under its content.
  auto renamed = sample_execution("c");
  // 50 seconds newer, which puts c ahead of ab and a, although its file name plays no part in the
  // order.
  renamed.updated_at += 50;
  put(renamed, "autre-nom.execution");
  EXPECT_EQ(listed_ids(), (std::vector<std::string>{"c", "ab", "a"}));
  // The load goes by file name and does not compare identifiers, so asking for one name can return
  // a record with another. The update does compare them.
  EXPECT_EQ(operator_execution_load(home.path(), "autre-nom").value().execution_id, "c");
  EXPECT_FALSE(operator_execution_load(home.path(), "fifo"));
}

// Reading from a home without the folder gives empty answers and no errors. The update differs: it
// must create the folder to hold its lease there before it can find that the record is missing.
TEST_F(OperatorExecutionStoreTest, NoFolderGivesNothing) {
  EXPECT_TRUE(operator_execution_list(home.path(), 10).empty());
  EXPECT_FALSE(operator_execution_load(home.path(), "a"));
  EXPECT_FALSE(operator_execution_find_for_request(home.path(), "req-1"));
  auto update = operator_execution_update(home.path(), "a");
  ASSERT_FALSE(update);
  EXPECT_EQ(update.error(), "execution Operator introuvable");
  EXPECT_TRUE(fs::is_directory(dir()));
  // The lease has been given back and leaves no entry behind.
  EXPECT_EQ(testing::entry_names(dir()), (std::set<std::string>{}));
}

// The cut has to come after the sort; cutting first would keep whichever 200 files the file system
// happened to give.
TEST_F(OperatorExecutionStoreTest, ListCutsAfterSortingAndFindSearchesTheWholeFolder) {
  fs::create_directories(dir());
  for (int i = 0; i < 205; ++i) {
    // Zero-padded numbers, so each identifier has a fixed width. The request number matches the
    // execution number.
    auto e = sample_execution(fmt::format("exec-{:03}", i), fmt::format("req-{:03}", i));
    e.updated_at += static_cast<std::uint64_t>(i);
    put(e);
  }
  const auto list = operator_execution_list(home.path(), 500);
  // min(500, 200, 205) is 200: from exec-204 down to exec-005, with exec-000 to exec-004 cut off.
  ASSERT_EQ(list.size(), 200u);
  EXPECT_EQ(list.front().execution_id, "exec-204");
  EXPECT_EQ(list.back().execution_id, "exec-005");
  // The oldest is outside the 200 newest and is still found to be stopped.
  EXPECT_EQ(operator_execution_find_for_request(home.path(), " req-000 ").value().execution_id, "exec-000");
  EXPECT_FALSE(operator_execution_find_for_request(home.path(), "req-999"));
  // Not a valid identifier because of the inner space, so the lookup answers before it visits the
  // folder.
  EXPECT_FALSE(operator_execution_find_for_request(home.path(), "req 000"));
}

// The listing reads a file again whenever it may have changed since it was
// last read: rewritten in the same instant, or rewritten in place with the
// same size and its modification time put back; a file gone leaves it.
TEST_F(OperatorExecutionStoreTest, ListingSeesEveryRewriteOfAFile) {
  auto e = sample_execution("e");
  // The three reasons used in this test all have seven letters, so the file size never gives a
  // rewrite away.
  e.reason = "premier";
  put(e);
  ASSERT_EQ(operator_execution_list(home.path(), 5).at(0).reason, "premier");
  e.reason = "seconde";
  put(e);
  EXPECT_EQ(operator_execution_list(home.path(), 5).at(0).reason, "seconde");

  // Long settled for the index: only the change time can tell.
  FolderIndexClockAheadForTests ahead(std::chrono::seconds(10));
  const fs::path file = dir() / "e.execution";
  // Listed once more under the advanced clock, so that the index holds a settled entry before the
  // rewrite it has to notice.
  ASSERT_EQ(operator_execution_list(home.path(), 5).at(0).reason, "seconde");
  struct stat before {};
  ASSERT_EQ(::stat(file.c_str(), &before), 0);
  e.reason = "dernier";
  struct stat after {};
  // Timestamps can be coarser than the time between two writes. The rewrite is repeated until the
  // change time really differs, or the test would ask the index to see something that left no
  // trace.
  do {
    put(e);
    ASSERT_EQ(::stat(file.c_str(), &after), 0);
  } while (after.st_ctim.tv_sec == before.st_ctim.tv_sec && after.st_ctim.tv_nsec == before.st_ctim.tv_nsec);
  // utimensat expects the access time first, then the modification time. Putting them back does
  // not put back the change time, which no caller can set this way.
  const timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  // Confirms the setup: same size and same modification time, so that a wrong result below can
  // only come from ignoring the change time.
  ASSERT_EQ(fs::file_size(file), static_cast<std::uintmax_t>(before.st_size));
  EXPECT_EQ(operator_execution_list(home.path(), 5).at(0).reason, "dernier");

  fs::remove(file);
  // A removed file must leave the index too; a kept entry would go on showing an execution that no
  // longer exists.
  EXPECT_TRUE(operator_execution_list(home.path(), 5).empty());
  EXPECT_FALSE(operator_execution_find_for_request(home.path(), e.request_id));
}

// An entry is looked at through a link as the file it leads to: a file
// replaced by a link, the link's target rewritten, then gone.
TEST_F(OperatorExecutionStoreTest, ListingFollowsALinkToItsTarget) {
  const FolderIndexClockAheadForTests ahead(std::chrono::seconds(10));
  auto e = sample_execution("e");
  e.reason = "dans le dossier";
  put(e);
  // Puts the regular file into the index first, so that the swap for a link is a change to a known
  // entry.
  ASSERT_EQ(operator_execution_list(home.path(), 5).at(0).reason, "dans le dossier");

  testing::TempDir elsewhere;
  const fs::path target = elsewhere / "e.execution";
  e.reason = "cible";
  testing::write_text(target, operator_execution_to_json(e));
  const fs::path link = dir() / "e.execution";
  // create_symlink fails on a name that is taken, so the file has to go first.
  fs::remove(link);
  fs::create_symlink(target, link);
  EXPECT_EQ(operator_execution_list(home.path(), 5).at(0).reason, "cible");

  e.reason = "cible reecrite";
  // Only the target changes here and the link itself stays the same, so looking at the link's own
  // times would miss the rewrite.
  testing::write_text(target, operator_execution_to_json(e));
  EXPECT_EQ(operator_execution_list(home.path(), 5).at(0).reason, "cible reecrite");

  // The link stays in the folder but leads nowhere, and counts as no execution at all.
  fs::remove(target);
  EXPECT_TRUE(operator_execution_list(home.path(), 5).empty());
}

// On equal times e-old would win, being the greater identifier. Finding e-new therefore proves
// that updated_at is compared first.
TEST_F(OperatorExecutionStoreTest, FindTakesTheLastUpdatedExecutionOfTheRequest) {
  auto older = sample_execution("e-old", "req-7");
  auto newer = sample_execution("e-new", "req-7");
  newer.updated_at += 10;
  put(older);
  put(newer);
  put(sample_execution("e-other", "req-8"));
  EXPECT_EQ(operator_execution_find_for_request(home.path(), "req-7").value().execution_id, "e-new");
}

// The reason is planted raw on disk. Each way of reading has to return it redacted, while the file
// keeps its bytes, since a read never writes back.
TEST_F(OperatorExecutionStoreTest, ReadsRedactTheReasonAndLeaveTheFile) {
  auto e = sample_execution("exec-1", "req-1");
  e.reason = "echec: password=hunter2 dans /home/alice/projet";
  put(e);
  const std::string on_disk = testing::read_text(operator_execution_path(home.path(), "exec-1"));
  // The load, the lookup and the listing are three separate entry points. The padded identifier
  // also checks that the load trims what it is given.
  for (const auto& read : {operator_execution_load(home.path(), "  exec-1\t"),
                           operator_execution_find_for_request(home.path(), "req-1"),
                           std::optional(operator_execution_list(home.path(), 5).at(0))}) {
    ASSERT_TRUE(read);
    EXPECT_EQ(read->reason->find("hunter2"), std::string::npos) << *read->reason;
    EXPECT_EQ(read->reason->find("/home/alice"), std::string::npos) << *read->reason;
  }
  EXPECT_EQ(testing::read_text(operator_execution_path(home.path(), "exec-1")), on_disk);
}

// The first store creates the folder and the file, the second replaces an existing file, which is
// the case where a temporary file and a backup could stay behind.
TEST_F(OperatorExecutionStoreTest, StoreReplacesWholeAndLeavesNoBackup) {
  auto e = sample_execution();
  auto first = operator_execution_store(home.path(), e);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, operator_execution_path(home.path(), "exec-1"));
  e.stage = "build";
  ASSERT_TRUE(operator_execution_store(home.path(), e));
  // Exactly one entry: both the ".tmp" and the ".bak" names are gone once the replacement is done.
  EXPECT_EQ(testing::entry_names(dir()), (std::set<std::string>{"exec-1.execution"}));
  const std::string text = testing::read_text(*first);
  EXPECT_TRUE(text.starts_with("{\n  \"schema\""));
  EXPECT_TRUE(text.ends_with("\n}"));
  EXPECT_EQ(operator_execution_load(home.path(), "exec-1").value(), e);

  auto invalid = e;
  // One above the limit of four launches. Validation runs before any file is touched, so the
  // stored record must still be the previous one.
  invalid.launch_attempts = 5;
  EXPECT_EQ(operator_execution_store(home.path(), invalid).error(), "budget de lancement depasse");
  EXPECT_EQ(operator_execution_load(home.path(), "exec-1").value(), e);
}

TEST_F(OperatorExecutionStoreTest, TemporaryNameIsNeverFollowedAndFailedRenameKeepsTheFile) {
  auto e = sample_execution();
  ASSERT_TRUE(operator_execution_store(home.path(), e));
  const fs::path target = operator_execution_path(home.path(), "exec-1");
  const std::string before = testing::read_text(target);

  // A link planted at the temporary name is not written through.
  testing::write_text(home.path() / "victim", "intact");
  // This is the very name that stamp 42 gives, which is why the stamped variant is called: the
  // normal one picks a number the test cannot foresee.
  fs::create_symlink(home.path() / "victim", dir() / ".execution-42.tmp");
  e.stage = "build";
  // Exclusive creation fails on a name already taken, even by a link, so neither the link's target
  // nor the execution file is touched.
  EXPECT_FALSE(operator_execution_store_stamped(home.path(), e, 42));
  EXPECT_EQ(testing::read_text(home.path() / "victim"), "intact");
  EXPECT_EQ(testing::read_text(target), before);
  // Cleared away so that the exact folder listing at the end speaks only of the failed rename.
  fs::remove(dir() / ".execution-42.tmp");

  // The final rename fails: the execution file stays, nothing is left over.
  auto failed = replace_file_keeping_reader_view(dir() / ".execution-7.tmp", target);
  // The temporary file with number 7 was never created, so the rename has no source and must fail.
  ASSERT_FALSE(failed);
  EXPECT_FALSE(failed.error().display().empty());
  EXPECT_EQ(testing::read_text(target), before);
  // The backup link made for the replacement must not survive the failure either.
  EXPECT_EQ(testing::entry_names(dir()), (std::set<std::string>{"exec-1.execution"}));
}

// The time is passed in, so updated_at can be compared exactly. The padding around the identifier
// is trimmed before the file is looked up.
TEST_F(OperatorExecutionStoreTest, UpdateMarksTheCancellationRequest) {
  auto e = sample_execution("exec-1");
  e.reason = "en cours";
  put(e);
  auto updated = operator_execution_update_at(home.path(), " exec-1 ", 1'700'000'300);
  ASSERT_TRUE(updated) << updated.error();
  EXPECT_EQ(updated->status, "cancelling");
  EXPECT_EQ(updated->stage, "cancelling");
  EXPECT_EQ(updated->reason, "annulation demandee");
  EXPECT_EQ(updated->updated_at, 1'700'000'300u);
  // Built from the original with only four fields changed, so comparing whole records shows that
  // the update leaves the others alone.
  auto expected = e;
  expected.status = expected.stage = "cancelling";
  expected.reason = "annulation demandee";
  expected.updated_at = 1'700'000'300;
  EXPECT_EQ(*updated, expected);
  const Json on_disk = Json::parse(testing::read_text(operator_execution_path(home.path(), "exec-1")));
  // The file is rewritten as a whole, with unset optionals present as null, so the full count of
  // keys has to be there.
  EXPECT_EQ(on_disk.size(), 36u);
  EXPECT_EQ(on_disk["reason"], "annulation demandee");
  EXPECT_EQ(testing::entry_names(dir()),
            (std::set<std::string>{"exec-1.execution"}));

  // Refused by the identifier rule before any lock is taken.
  EXPECT_EQ(operator_execution_update(home.path(), "exec 1").error(), "identifiant execution invalide");
}

TEST_F(OperatorExecutionStoreTest, UpdateLeavesEndedRecordsAndRefusesOthersFiles) {
  auto done = sample_execution("done");
  // An ended status, for which the update returns the record as it stands instead of marking it.
  done.status = done.stage = "succeeded";
  put(done);
  const std::string before = testing::read_text(operator_execution_path(home.path(), "done"));
  // Success, not an error: the caller recognises from the returned status that the execution had
  // already ended.
  EXPECT_EQ(operator_execution_update(home.path(), "done").value(), done);
  EXPECT_EQ(testing::read_text(operator_execution_path(home.path(), "done")), before);

  // The file "alias" holds execution "victim": writing it back would land
  // in victim's file.
  put(sample_execution("victim"), "alias.execution");
  EXPECT_EQ(operator_execution_update(home.path(), "alias").error(), "execution Operator corrompue");
  EXPECT_FALSE(fs::exists(operator_execution_path(home.path(), "victim")));

  // Readable JSON but without the required keys, so it is reported as corrupt, not as missing.
  testing::write_text(operator_execution_path(home.path(), "junk"), "{}");
  EXPECT_EQ(operator_execution_update(home.path(), "junk").error(), "execution Operator corrompue");
  ASSERT_EQ(::mkfifo(operator_execution_path(home.path(), "fifo").c_str(), 0600), 0);
  // An entry that cannot be read as a regular file is reported as missing, and the update must not
  // hang on it while holding the locks.
  EXPECT_EQ(operator_execution_update(home.path(), "fifo").error(), "execution Operator introuvable");
}

TEST_F(OperatorExecutionStoreTest, BrokenLockStopsTheUpdateButNotTheListing) {
  // Written before the child process starts, so that the child finds a record to list and to
  // update.
  put(sample_execution("exec-1"));
  // A broken mutex stays broken for the process, so this happens in a child, which exits with 0
  // only if both answers are right. The listing goes on without the mutex because it only reads;
  // the update must refuse, as its read, change and write would no longer be serialised.
  EXPECT_EXIT(
      {
        operator_execution_lock_break_for_tests();
        const bool listed = operator_execution_list(home.path(), 5).size() == 1;
        auto update = operator_execution_update(home.path(), "exec-1");
        const bool refused = !update && update.error() == "verrou d'execution Operator indisponible";
        std::_Exit(listed && refused ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace corvane
