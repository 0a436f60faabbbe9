/*
 * Checks the plan binding from digest to stored receipt. The first tests rebuild the digest input
 * by hand and compare the JSON layout, so a change of format shows up even if the code agrees with
 * itself. The others write into a fresh temporary folder per case and check that the first receipt
 * survives: on a repeated write, after its content changed, when another writer gets in before the
 * move, and under real threads.
 */
#include "runner/core/work_plan.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "platform/clock.hpp"
#include "runner/core/test_support.hpp"
#include "testing.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using corvane::testing::read_text;
using corvane::testing::TempDir;
using corvane::testing::write_text;

using corvane::testing::team;

// A separate copy of the digest's field format, so the expected hash does not rely on the code
// under test. Lengths count bytes, not characters: "tâche" is 6 because "â" takes two bytes in
// UTF-8.
std::string field(std::string_view s) {
  std::string out;
  const std::uint64_t n = s.size();
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((n >> shift) & 0xff));
  return out + std::string(s);
}

TEST(WorkPlan, BindingOfOneAgentAndOfNone) {
  const auto solo = runner_build_work_plan_v2("  tâche  ", team({"codex"}), false);
  EXPECT_EQ(solo.identity, "corvane.work-plan.v2");
  EXPECT_EQ(solo.task_sha256, sha256_hex("tâche"));
  EXPECT_EQ(solo.assignment_count, 1u);
  EXPECT_TRUE(solo.assignment_contracts_distinct);
  // The digest fed by hand: identity, trimmed task, mode, eight fields per lot.
  const std::string fed = field("corvane.work-plan.v2") + field("tâche") + field("consultation") + field("1") +
                          field("1") + field("codex") + field("standalone") + field("livraison complète") +
                          field("Traite la mission complète de bout en bout.") +
                          field("Une réponse complète respectant l'intégralité de la mission.") + field("1");
  EXPECT_EQ(solo.sha256, sha256_hex(fed));
  EXPECT_EQ(solo.sha256, runner_build_work_plan_v2("tâche", team({"codex"}), false).sha256);

  // With no lots the digest covers just the identity, task and mode, and the receipt writes the
  // list as "[]" on one line.
  const auto none = runner_build_work_plan_v2("t", {}, true);
  EXPECT_EQ(none.assignment_count, 0u);
  EXPECT_TRUE(none.assignment_contracts_distinct);
  EXPECT_EQ(none.sha256, sha256_hex(field("corvane.work-plan.v2") + field("t") + field("judged_artifact")));
  EXPECT_EQ(runner_plan_receipt_bytes(none).value(),
            "{\n  \"identity\": \"corvane.work-plan.v2\",\n  \"sha256\": \"" + none.sha256 +
                "\",\n  \"taskSha256\": \"" + sha256_hex("t") +
                "\",\n  \"assignmentCount\": 0,\n  \"assignmentContractsDistinct\": true,\n  \"assignments\": []\n}");
}

TEST(WorkPlan, ModesDifferAndTheReceiptKeepsItsLayout) {
  const auto consult = runner_build_work_plan_v2("jeu \"canvas\"", team({"codex", "fable"}), false);
  const auto judged = runner_build_work_plan_v2("jeu \"canvas\"", team({"codex", "fable"}), true);
  // The mode enters the digest alone: the task hash stays equal, and the receipt has no member
  // that names the mode.
  EXPECT_NE(consult.sha256, judged.sha256);
  EXPECT_EQ(consult.task_sha256, judged.task_sha256);
  const auto bytes = runner_plan_receipt_bytes(consult).value();
  EXPECT_TRUE(bytes.starts_with("{\n  \"identity\": \"corvane.work-plan.v2\",\n  \"sha256\": \""));
  // "fable" comes first although it was passed second, because lots are listed by ordinal and it
  // wins Foundation.
  EXPECT_NE(bytes.find("\"assignmentCount\": 2,\n  \"assignmentContractsDistinct\": true,\n  \"assignments\": [\n"
                       "    {\n      \"agent\": \"fable\",\n      \"ordinal\": 1,\n      \"total\": 2,\n"
                       "      \"role\": \"socle et contrats\",\n      \"scope\": \"Produis le socle minimal"),
            std::string::npos);
  EXPECT_TRUE(bytes.ends_with("\n    }\n  ]\n}"));
  // A name that is not UTF-8 cannot be serialised.
  auto bad = runner_build_work_plan_v2("t", team({"a\xff", "b"}), false);
  // Planning and hashing take the byte 0xff as it is; the failure appears only when the JSON is
  // written.
  EXPECT_EQ(runner_plan_receipt_bytes(bad).error(), "sérialisation du plan de travail impossible");
}

TEST(WorkPlan, ReceiptIsWriteOnce) {
  TempDir dir;
  const auto binding = runner_build_work_plan_v2("tâche", team({"codex", "qwen"}), false);
  const fs::path path = dir.path() / ("work-plan-" + binding.sha256.substr(0, 16) + ".json");
  ASSERT_TRUE(runner_write_plan_receipt(dir.path(), binding));
  const auto bytes = read_text(path);
  EXPECT_EQ(bytes, runner_plan_receipt_bytes(binding).value());
  EXPECT_EQ(bytes.back(), '}');

  // Moving a new file into place would change the inode, and rewriting the old one would change
  // its modification time, so both must hold still.
  struct stat before{}, after{};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  ASSERT_TRUE(runner_write_plan_receipt(dir.path(), binding));
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);

  std::string changed = bytes;
  // Flips one bit and keeps the length, so the refusal must come from comparing content, not from
  // the size limit.
  changed[changed.size() / 2] ^= 1;
  write_text(path, changed);
  auto refused = runner_write_plan_receipt(dir.path(), binding);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "un reçu de plan incompatible existe déjà pour cette empreinte");
  EXPECT_EQ(read_text(path), changed);
  // No temporary file is left behind.
  std::size_t entries = 0;
  // The iterator also returns names that start with a dot, so a leftover ".work-plan-….tmp" would
  // raise the count.
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1u);
  // A missing run folder is an error; writing does not create it.
  EXPECT_FALSE(runner_write_plan_receipt(dir.path() / "absent", binding));
}

// A faster writer sealed other bytes between the check and the move: its
// receipt stays and this writer gets the collision.
TEST(WorkPlan, MoveNeverReplacesAFasterWritersReceipt) {
  TempDir dir;
  const auto binding = runner_build_work_plan_v2("course", team({"codex"}), false);
  const auto bytes = runner_plan_receipt_bytes(binding).value();
  const fs::path path = dir.path() / runner_plan_receipt_name(binding);
  // Planting a file and calling the sealing half directly skips the existence check, which
  // reproduces the lost race without needing threads.
  write_text(path, "{}");
  auto collided = runner_seal_plan_receipt(dir.path(), binding, bytes);
  ASSERT_FALSE(collided);
  EXPECT_EQ(collided.error(), "collision de reçu de plan avec un contenu différent");
  EXPECT_EQ(read_text(path), "{}");
  // Losing to a writer of the same bytes is success, since the wanted receipt is in place.
  write_text(path, bytes);
  EXPECT_TRUE(runner_seal_plan_receipt(dir.path(), binding, bytes));
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1u);
}

// Writers of other bytes under the same name race; the first receipt stays
// and every later one is refused.
TEST(WorkPlan, RacingWritersOfOtherBytesLeaveTheFirstReceipt) {
  for (int round = 0; round < 20; ++round) {
    TempDir dir;
    const auto binding = runner_build_work_plan_v2("course", team({"codex", "qwen"}), false);
    constexpr int kWriters = 4;
    std::vector<WorkPlanBinding> variants(kWriters, binding);
    // Only the scope changes while `sha256` stays, so the variants aim at one file name with
    // different bytes.
    for (int i = 0; i < kWriters; ++i) variants[i].assignments[0].scope += std::to_string(i);
    // Holds the threads until all have been created, so that their writes overlap as much as
    // possible.
    std::atomic<bool> go{false};
    // Sized before the threads start: each writes its own slot, so no lock is needed, and the
    // slots are read only after the joins.
    std::vector<Result<void>> results(kWriters);
    std::vector<std::thread> threads;
    for (int i = 0; i < kWriters; ++i) {
      // `i` is captured by value because the loop variable changes while the threads run.
      threads.emplace_back([&, i] {
        while (!go.load()) std::this_thread::yield();
        results[i] = runner_write_plan_receipt(dir.path(), variants[i]);
      });
    }
    go = true;
    for (auto& t : threads) t.join();
    int winners = 0;
    std::string winner_bytes;
    for (int i = 0; i < kWriters; ++i) {
      if (results[i]) {
        ++winners;
        winner_bytes = runner_plan_receipt_bytes(variants[i]).value();
      } else {
        // Which message a loser gets depends on timing: the incompatible receipt if its first
        // check already saw the file, the collision if its move failed.
        EXPECT_TRUE(results[i].error() == "collision de reçu de plan avec un contenu différent" ||
                    results[i].error() == "un reçu de plan incompatible existe déjà pour cette empreinte")
            << results[i].error();
      }
    }
    // Exactly one can win because all four contents differ; writers of equal bytes would all
    // report success.
    ASSERT_EQ(winners, 1);
    EXPECT_EQ(read_text(dir.path() / runner_plan_receipt_name(binding)), winner_bytes);
  }
}

}  // namespace
}  // namespace corvane
