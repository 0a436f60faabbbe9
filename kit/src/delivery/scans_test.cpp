/*
 * Tests for picking entries out of a delivery folder listing, for rendering eligibility rows,
 * check details and optional text, and for looking up a stored review. Most scans run on listings
 * built in memory, so entry order, unreadable entries and names that are not UTF-8 can be set
 * exactly; only the folder listing and review tests touch the disk, each in its own temporary
 * folder. Several cases change one object step by step, so their assertions depend on the order
 * they are written in.
 */
#include "delivery/scans.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "delivery/view.hpp"
#include "testing.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;

// Marks each name readable and keeps the given order, which the tie and ordering cases rely on.
// "/d" serves only as the parent in the expected paths.
DeliveryListing listing_of(std::initializer_list<std::string> names) {
  DeliveryListing listing{"/d", {}};
  for (const auto& n : names) listing.entries.push_back({true, n});
  return listing;
}

TEST(CheckJobScan, NumericChoiceLaterWinsOnTies) {
  struct Case {
    DeliveryListing listing;
    std::optional<std::pair<std::uint64_t, std::string>> expected;
  };
  // Both orders of 9 and 10 are given, so neither position nor byte order can produce the right
  // answer by luck. 18446744073709551615 is 2^64-1; one more must be refused, not wrapped to 0.
  // The names expected to give nothing share one listing, so accepting a single one of them fails
  // the case.
  const std::vector<Case> cases{
      {listing_of({"check-queued-10.json", "check-queued-9.json"}), std::pair{10u, "check-queued-10.json"}},
      {listing_of({"check-queued-9.json", "check-queued-10.json"}), std::pair{10u, "check-queued-10.json"}},
      {listing_of({"check-queued-7.json", "check-queued-007.json"}), std::pair{7u, "check-queued-007.json"}},
      {listing_of({"check-queued-007.json", "check-queued-+7.json"}), std::pair{7u, "check-queued-+7.json"}},
      {listing_of({"check-queued-18446744073709551615.json", "check-queued-5.json"}),
       std::pair{UINT64_MAX, "check-queued-18446744073709551615.json"}},
      {listing_of({"check-queued-.json", "check-queued-+.json", "check-queued--1.json",
                   "check-queued-18446744073709551616.json", "check-queued-1.JSON", "check-queued-1a.json",
                   "check-queued-++1.json", "check-queued- 1.json", "check-finished-4.json"}),
       std::nullopt},
      {listing_of({}), std::nullopt},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto got = delivery_latest_check_job(cases[i].listing);
    ASSERT_EQ(got.has_value(), cases[i].expected.has_value()) << "case " << i;
    // Two empty results already match, and reading through an empty optional would be undefined.
    if (!got) continue;
    EXPECT_EQ(got->number, cases[i].expected->first) << "case " << i;
    EXPECT_EQ(got->path, fs::path("/d") / cases[i].expected->second) << "case " << i;
  }
  // Unreadable entries are passed over.
  DeliveryListing unreadable = listing_of({"check-queued-3.json"});
  // The unreadable entry carries the greater number, so a scan that ignored the flag would answer
  // 9.
  unreadable.entries.push_back({false, "check-queued-9.json"});
  EXPECT_EQ(delivery_latest_check_job(unreadable)->number, 3u);
}

// Unlike the check job scan, digits are compared as bytes: "9" beats "10" because '9' is greater
// than '1'. Names with equally many digits still sort by number, and "mission-.json" loses because
// '.' is below '0'.
TEST(MissionScan, ByteOrderOfNames) {
  EXPECT_EQ(*delivery_latest_mission_file(listing_of({"mission-b.json", "mission-B.json"})), "/d/mission-b.json");
  EXPECT_EQ(*delivery_latest_mission_file(listing_of({"mission-9.json", "mission-10.json"})), "/d/mission-9.json");
  EXPECT_EQ(*delivery_latest_mission_file(listing_of({"mission-1700000000000000001.json",
                                                      "mission-1700000000000000002.json", "mission-.json"})),
            "/d/mission-1700000000000000002.json");
  EXPECT_FALSE(delivery_latest_mission_file(listing_of({"mission.json", "mission-1.JSON", "mission-\xff.json"})));
}

TEST(PrefixScan, ListingOrderAndUtf8) {
  auto got = delivery_json_files_with_prefix(
      listing_of({"attempt-candidate-2.json", "attempt-baseline-1.json", "attempt-candidate-\xff.json",
                  "attempt-candidate-1.json.5.tmp", "attempt-candidate-1.json", "Attempt-candidate-3.json"}),
      "attempt-candidate-");
  // 2 stays ahead of 1, which shows that the result follows the listing and is not sorted.
  EXPECT_EQ(got, (std::vector<fs::path>{"/d/attempt-candidate-2.json", "/d/attempt-candidate-1.json"}));
}

TEST(FolderListing, RealFolder) {
  testing::TempDir dir;
  testing::write_text(dir / "check-queued-1.json", "{}");
  fs::create_directory(dir / "sub");
  auto listing = delivery_list_folder(dir.path());
  ASSERT_TRUE(listing);
  // The subfolder counts as an entry too. Only the count is checked, since the system fixes no
  // order.
  EXPECT_EQ(listing->entries.size(), 2u);
  EXPECT_FALSE(delivery_list_folder(dir / "missing"));
}

TEST(RunningReceipt, GreatestStartCandidateOnTies) {
  Receipt baseline, candidate;
  baseline.phase = "baseline";
  candidate.phase = "candidate";
  baseline.status = candidate.status = "running";
  baseline.started_at = candidate.started_at = 100;
  // The receipts are converted to temporary optionals that last until the end of this expression,
  // so the returned pointer is used at once and not stored.
  EXPECT_EQ(delivery_latest_running_receipt(baseline, candidate)->phase, "candidate");
  baseline.started_at = 101;
  EXPECT_EQ(delivery_latest_running_receipt(baseline, candidate)->phase, "baseline");
  // The baseline still has the later start, 101 against 100, so only the capital letter can make
  // it lose.
  baseline.status = "Running";
  EXPECT_EQ(delivery_latest_running_receipt(baseline, candidate)->phase, "candidate");
  candidate.status = "passed";
  EXPECT_EQ(delivery_latest_running_receipt(baseline, candidate), nullptr);
  EXPECT_EQ(delivery_latest_running_receipt(std::nullopt, std::nullopt), nullptr);
}

TEST(CollectViews, FirstFiveHundredReadableEntries) {
  DeliveryListing listing{"/home/deliveries", {}};
  listing.entries.push_back({false, "unreadable"});
  // Zero padding to 64 characters makes byte order agree with numeric order, which the ascending
  // check on ids below needs.
  for (int i = 0; i < 600; ++i) listing.entries.push_back({true, fmt::format("{:064}", i)});
  // The unreadable entry sits at index 0, so index 3 is number 2. Its bad name still uses one of
  // the 500 places, but the loader is never asked for it.
  listing.entries[3].name = "\xff";
  std::atomic<int> asked{0};  // the loader runs on several threads
  auto views = delivery_collect_views(listing, [&](std::string_view id) -> Result<DeliveryView> {
    ++asked;
    if (id == fmt::format("{:064}", 7)) return std::unexpected(std::string("DELIVERY-CONTRACT: contrat modifie"));
    DeliveryView v;
    v.id = std::string(id);
    return v;
  });
  EXPECT_EQ(asked.load(), 499);  // 500 counted, one of them not UTF-8
  // 499 loads less the refused number 7. The assertion ends the test on a mismatch, before front()
  // and back() could be called on an empty vector.
  ASSERT_EQ(views.size(), 498u);
  // Listing order, whichever thread loaded each view.
  for (std::size_t i = 1; i < views.size(); ++i) EXPECT_LT(views[i - 1].id, views[i].id);
  EXPECT_EQ(views.front().id, fmt::format("{:064}", 0));
  // Numbers 0 to 499 fill the 500 places; neither the bad name nor the failed load lets number 500
  // in.
  EXPECT_EQ(views.back().id, fmt::format("{:064}", 499));
}

// `all` sets three flags together, while `bound` sets the last one separately so that a binding
// problem can be tested alone.
OperatorAgentEligibility row(std::string id, std::string state, bool all = true, bool bound = true) {
  return {std::move(id), "subscription", std::move(state), all, all, all, bound};
}

TEST(WorkerAdvice, StateFirstThenBooleans) {
  // States are matched exactly: "Quota_dialog" is not recognised, so the flags decide, and as they
  // are all true the client is reported ready. With "ready" and `bound` false, the advice turns to
  // the binding instead.
  const std::vector<std::pair<OperatorAgentEligibility, std::string>> cases{
      {row("codex", "user_draft"), "Conserver ou terminer le brouillon humain dans le client avant la mission."},
      {row("codex", "auth_dialog"), "Se connecter dans le client, puis rafraichir."},
      {row("codex", "authentication"), "Se connecter dans le client, puis rafraichir."},
      {row("codex", "trust_dialog"), "Confirmer la confiance de cette copie dans le client, puis rafraichir."},
      {row("codex", "quota_dialog"),
       "Traiter le dialogue de quota du fournisseur ; aucun forfait modifie automatiquement."},
      {row("codex", "approval_dialog"), "Traiter la demande d'approbation deja affichee dans le client."},
      {row("codex", "ready"), "Client pret ; verifier les autres prerequis de l'equipe."},
      {row("codex", "ready", true, false),
       "Verifier le client dedie et son rattachement a cette copie, puis rafraichir."},
      {row("codex", "Quota_dialog"), "Client pret ; verifier les autres prerequis de l'equipe."},
  };
  for (const auto& [r, expected] : cases) {
    auto advice = delivery_worker_advice(std::vector{r});
    ASSERT_EQ(advice.size(), 1u);
    EXPECT_EQ(advice[0]["next_action"], expected) << r.state;
  }
  // The second row has false flags as well as a quota dialog; the quota advice must still win,
  // because the state is considered first.
  const std::vector rows{row("fable", "ready"), row("grok", "quota_dialog", false)};
  // Comparing the whole text also pins the key order and the exact set of keys, which comparing
  // single fields would miss.
  EXPECT_EQ(json_compact(delivery_worker_advice(rows)[1]),
            R"({"agent":"grok","consultation_ready":false,"injection_performed":false,"managed_worker":false,)"
            R"("next_action":"Traiter le dialogue de quota du fournisseur ; aucun forfait modifie automatiquement.",)"
            R"("project_bound":true,"state":"quota_dialog","write_ready":false})");
  EXPECT_EQ(delivery_eligibility_summary(rows), (std::vector<std::string>{"fable: ready", "grok: quota_dialog"}));
  EXPECT_TRUE(delivery_eligibility_summary({}).empty());
  EXPECT_TRUE(delivery_worker_advice({}).empty());
}

TEST(SmallRenderings, DetailsAndOptionalText) {
  Check a, b, c;
  a.detail = "un";
  c.detail = "trois";
  // `b` has an empty detail but keeps its place, so two separators meet and leave two spaces
  // between the semicolons.
  EXPECT_EQ(delivery_join_check_details(std::vector{a, b, c}), "un ;  ; trois");
  EXPECT_EQ(delivery_join_check_details(std::vector{a}), "un");
  EXPECT_EQ(delivery_join_check_details({}), "");
  // Absent text becomes JSON null, which stays distinct from an empty string.
  EXPECT_EQ(optional_text_value(std::nullopt), Json(nullptr));
  EXPECT_EQ(optional_text_value(std::string("x")), Json("x"));
}

TEST(ViewReview, OnlyAMatchingReviewCounts) {
  testing::TempDir dir;
  const std::string id(64, 'a'), sha(64, 'c');
  const std::string name = "accepted-" + sha + ".json";
  EXPECT_FALSE(delivery_view_review(dir.path(), id, std::nullopt));
  // A hash is given but no review has been written yet, so a missing file must yield no review.
  EXPECT_FALSE(delivery_view_review(dir.path(), id, sha));
  const LocalReview review{id, sha, "00000000000000000001", 5};
  testing::write_text(dir / name, json_pretty(review.to_json()));
  EXPECT_EQ(*delivery_view_review(dir.path(), id, sha), review);
  // The file is found through the hash, but its content names another delivery, so it does not
  // count.
  EXPECT_FALSE(delivery_view_review(dir.path(), std::string(64, 'b'), sha));
  // The file name still carries the hash of c's while the content carries one of d's; the name
  // alone is not enough.
  testing::write_text(dir / name, json_pretty(LocalReview{id, std::string(64, 'd'), "1", 5}.to_json()));
  EXPECT_FALSE(delivery_view_review(dir.path(), id, sha));
  // The matching review again, followed by 2048 spaces. JSON permits trailing whitespace, so the
  // refusal comes from the added length and not from the content.
  testing::write_text(dir / name, json_pretty(review.to_json()) + std::string(2048, ' '));
  EXPECT_FALSE(delivery_view_review(dir.path(), id, sha));
}

}  // namespace
}  // namespace corvane
