#include "delivery/checks.hpp"

#include <gtest/gtest.h>

#include "delivery/status.hpp"
#include "delivery/test_fixture.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using delivery_testing::Fixture;
using testing::read_text;
using testing::write_text;

using delivery_testing::error_of;

const std::string kArtifact = sha256_hex("<p>candidate</p>");

TEST(LatestReceipt, ChoosesTheLastAttemptAndItsResult) {
  Fixture f;
  EXPECT_FALSE(*delivery_load_receipt(f.folder, "candidate", f.id));
  const auto older = f.receipt("candidate", 5, "failed", kArtifact);
  const auto newer = f.receipt("candidate", 10, "passed", kArtifact);
  f.publish(older);
  f.publish(newer, /*running_only=*/true);
  write_text(f.folder / "attempt-candidate-00000000000000000010.json.1.tmp", "{");  // a publication in progress
  auto running = delivery_load_receipt(f.folder, "candidate", f.id);
  ASSERT_TRUE(running && *running) << error_of(running);
  EXPECT_EQ((*running)->status, "running");
  EXPECT_TRUE((*running)->checks.empty());
  delivery_write_receipt_new(f.folder / delivery_result_name("candidate", newer.attempt_id), newer).value();
  EXPECT_EQ(**delivery_load_receipt(f.folder, "candidate", f.id), newer);
  EXPECT_FALSE(*delivery_load_receipt(f.folder, "baseline", f.id));
}

TEST(LatestReceipt, RefusalsCarryTheirTexts) {
  struct Case {
    std::function<void(const Fixture&)> craft;
    std::string expected;
  };
  const auto running_text = [](const Fixture& f, std::uint64_t attempt) {
    Receipt r = f.receipt("candidate", attempt, "running", kArtifact);
    r.checks.clear();
    return json_pretty(r.to_json());
  };
  const std::vector<Case> cases{
      {[&](const Fixture& f) {
         Receipt r = f.receipt("candidate", 1, "running", kArtifact);
         r.attempt_id = "0000000000000000001";
         write_text(f.folder / "attempt-candidate-0000000000000000001.json", json_pretty(r.to_json()));
       },
       "DELIVERY-RECEIPT: tentative invalide"},
      {[&](const Fixture& f) {
         f.publish(f.receipt("candidate", 1, "passed", kArtifact));
         write_text(f.folder / "attempt-candidate-x.json", "not a receipt");
       },
       "DELIVERY-RECEIPT"},
      {[&](const Fixture& f) {
         write_text(f.folder / "attempt-candidate-00000000000000000001.json", running_text(f, 1));
         Receipt wrong = f.receipt("baseline", 1, "failed", kArtifact);
         write_text(f.folder / "result-candidate-00000000000000000001.json", json_pretty(wrong.to_json()));
       },
       "DELIVERY-RECEIPT: identite incoherente"},
      {[&](const Fixture& f) {
         Json r = Json::parse(running_text(f, 1));
         r.erase("deadline");
         write_text(f.folder / "attempt-candidate-00000000000000000001.json", r.dump());
       },
       "DELIVERY-RECEIPT"},
      {[&](const Fixture& f) {
         write_text(f.folder / "attempt-candidate-00000000000000000001.json", running_text(f, 1) + "{}");
       },
       "DELIVERY-RECEIPT"},
      {[&](const Fixture& f) {
         Json r = Json::parse(running_text(f, 1));
         r["delivery_id"] = std::string(64, '0');
         write_text(f.folder / "attempt-candidate-00000000000000000001.json", r.dump());
       },
       "DELIVERY-RECEIPT: identite incoherente"},
      {[&](const Fixture& f) {
         write_text(f.folder / "attempt-candidate-00000000000000000001.json", std::string(65'537, ' '));
       },
       "DELIVERY-SIZE: fichier trop volumineux"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    Fixture f;
    cases[i].craft(f);
    EXPECT_EQ(error_of(delivery_load_receipt(f.folder, "candidate", f.id)), cases[i].expected) << "case " << i;
  }
  Fixture f;
  EXPECT_EQ(error_of(delivery_load_receipt(f.folder / "missing", "candidate", f.id)), "DELIVERY-READ");
}

TEST(AttemptClock, DeadlineAndInterruption) {
  using namespace std::chrono_literals;
  EXPECT_EQ(delivery_attempt_deadline(1000, 65s), 1066u);
  EXPECT_EQ(delivery_attempt_deadline(1000, 2500ms), 1003u);
  EXPECT_EQ(delivery_attempt_deadline(1000, 600s), 1066u);
  EXPECT_EQ(delivery_attempt_deadline(0, 65s), 66u);
  EXPECT_EQ(delivery_attempt_id(42), "00000000000000000042");
  EXPECT_EQ(delivery_attempt_id(UINT64_MAX), "18446744073709551615");
  Receipt running;
  running.status = "running";
  running.deadline = 1066;
  EXPECT_FALSE(delivery_attempt_interrupted(running, 1066));
  EXPECT_TRUE(delivery_attempt_interrupted(running, 1067));
  running.status = "Running";
  EXPECT_FALSE(delivery_attempt_interrupted(running, 2000));
}

TEST(CheckFromVerdict, CountsAndViewport) {
  const Json with = delivery_testing::scenario(true);
  const Json without = delivery_testing::scenario(false);
  JudgeVerdict judged{.detail = "3/3", .test_counts = JudgeTestCounts{3, 3}, .grade = JudgeGrade::ok};
  Check c = delivery_check_from_verdict(with, judged);
  EXPECT_EQ(json_compact(c.viewport), R"({"height":600,"width":800})");
  EXPECT_TRUE(c.eligible && c.passed && delivery_check_coherent(c));
  JudgeVerdict unjudged{.detail = "navigateur absent", .grade = JudgeGrade::no_code};
  c = delivery_check_from_verdict(without, unjudged);
  EXPECT_EQ(c.viewport, Json::object());
  EXPECT_FALSE(c.eligible || c.passed || delivery_check_coherent(c));
  EXPECT_EQ(c.checks_total, 0u);
  EXPECT_EQ(c.detail, "navigateur absent");
  JudgeVerdict zero{.detail = "0/0", .test_counts = JudgeTestCounts{0, 0}, .grade = JudgeGrade::tests};
  EXPECT_FALSE(delivery_check_from_verdict(with, zero).eligible);
}

TEST(FinalStatus, Precedence) {
  Check ok;
  ok.eligible = ok.passed = true;
  Check failed = ok;
  failed.passed = false;
  Check unjudged;
  const std::vector<Check> all_ok{ok, ok}, one_failed{ok, failed}, failed_and_unjudged{failed, unjudged};
  struct Case {
    AttemptEnd end;
    const std::vector<Check>* checks;
    std::string_view expected;
  };
  const std::vector<Case> cases{
      {{"running", false, true, false}, &all_ok, "passed"},
      {{"running", false, true, false}, &one_failed, "failed"},
      {{"running", false, true, false}, &failed_and_unjudged, "blocked_prerequisite"},
      {{"timeout", false, true, false}, &all_ok, "timeout"},
      {{"blocked_prerequisite", false, true, false}, &all_ok, "blocked_prerequisite"},
      {{"running", true, true, false}, &all_ok, "cancelled"},
      {{"timeout", true, true, false}, &all_ok, "cancelled"},
      {{"running", false, false, false}, &all_ok, "stale"},
      {{"running", true, false, false}, &all_ok, "stale"},
      {{"running", false, false, true}, &all_ok, "cancelled"},
      {{"cancelled", false, true, false}, &all_ok, "cancelled"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(delivery_final_status(cases[i].end, *cases[i].checks), cases[i].expected) << "case " << i;
  }
  EXPECT_TRUE(delivery_attempt_asks_cancel("cancelled", false));
  EXPECT_TRUE(delivery_attempt_asks_cancel("stale", true));
  EXPECT_FALSE(delivery_attempt_asks_cancel("stale", false));
}

// A delivery with a failed baseline, a passed candidate and its acceptance.
struct Exported {
  Fixture f;
  Receipt baseline = f.receipt("baseline", 1, "failed", f.contract.baseline_sha256);
  Receipt candidate = f.receipt("candidate", 2, "passed", kArtifact);
  LocalReview review{f.id, kArtifact, candidate.attempt_id, 1234};
  bool accepted = true;

  Exported() {
    f.publish(baseline);
    f.publish(candidate);
    delivery_write_local_review(f.folder / delivery_review_name(kArtifact), review).value();
  }
  Json checks() const { return ExportChecks{baseline, candidate, accepted ? std::optional(review) : std::nullopt}.to_value(); }
  std::string verify(const Json& value) const {
    return error_of(delivery_verify_export_checks(f.folder, f.contract, f.id, kArtifact, accepted, value));
  }
  void replace(const fs::path& path, const std::string& text) const {
    fs::remove(path);
    write_text(path, text);
  }
};

TEST(ExportChecksRules, KeptRecordsPass) {
  Exported e;
  EXPECT_EQ(e.verify(e.checks()), "");
  // Re-indented, keys in another order: still the same values.
  Json reordered = Json::object();
  reordered["local_review"] = e.review.to_json();
  reordered["candidate"] = e.candidate.to_json();
  reordered["baseline"] = e.baseline.to_json();
  EXPECT_EQ(e.verify(Json::parse(reordered.dump(7))), "");
  e.replace(e.f.folder / delivery_result_name("candidate", e.candidate.attempt_id), e.candidate.to_json().dump(3));
  EXPECT_EQ(e.verify(e.checks()), "");
  Exported technical;
  technical.accepted = false;
  EXPECT_EQ(technical.verify(technical.checks()), "");
}

TEST(ExportChecksRules, EveryRuleGivesItsText) {
  struct Case {
    std::function<Json(Exported&)> craft;
    std::string expected;
  };
  const auto patched = [](Exported& e, auto edit) {
    Json v = e.checks();
    edit(v);
    return v;
  };
  const auto republish_baseline = [](Exported& e, auto edit) {
    // A different baseline attempt, kept as the workspace keeps one.
    e.baseline = e.f.receipt("baseline", 3, "failed", e.f.contract.baseline_sha256);
    edit(e.baseline);
    e.f.publish(e.baseline);
    return e.checks();
  };
  const std::vector<Case> cases{
      {[&](Exported& e) { return patched(e, [](Json& v) { v["note"] = 1; }); }, "DELIVERY-EXPORT: controles incomplets"},
      {[&](Exported& e) { return patched(e, [](Json& v) { v.erase("candidate"); }); },
       "DELIVERY-EXPORT: controles incomplets"},
      {[&](Exported& e) { return patched(e, [](Json& v) { v["candidate"]["note"] = 1; }); },
       "DELIVERY-EXPORT: controles conserves modifies"},
      {[&](Exported& e) {
         e.accepted = false;
         return patched(e, [](Json& v) { v.erase("local_review"); });
       },
       "DELIVERY-EXPORT: controles conserves modifies"},
      {[&](Exported& e) {
         Json v = e.checks();
         v["local_review"] = nullptr;
         return v;
       },
       "DELIVERY-EXPORT: controles conserves modifies"},
      {[&](Exported& e) {
         return republish_baseline(e, [](Receipt& r) {
           r.status = "passed";
           for (auto& c : r.checks) c.checks_passed = 3, c.passed = true;
         });
       },
       "DELIVERY-EXPORT: controles incoherents"},
      {[&](Exported& e) { return republish_baseline(e, [](Receipt& r) { r.checks[1].passed = false; }); },
       "DELIVERY-EXPORT: controles incoherents"},
      {[&](Exported& e) { return republish_baseline(e, [](Receipt& r) { r.checks[1].checks_total = 0, r.checks[1].checks_passed = 0; }); },
       "DELIVERY-EXPORT: controles incoherents"},
      {[&](Exported& e) { return republish_baseline(e, [](Receipt& r) { r.checks[1].viewport = nullptr; }); },
       "DELIVERY-EXPORT: controles incoherents"},
      {[&](Exported& e) { return republish_baseline(e, [](Receipt& r) { r.checks.pop_back(); }); },
       "DELIVERY-EXPORT: controles incoherents"},
      {[&](Exported& e) {
         e.candidate.artifact_sha256 = sha256_hex("other");
         return e.checks();
       },
       "DELIVERY-EXPORT: controles incoherents"},
      {[&](Exported& e) {
         Receipt changed = e.candidate;
         changed.checks[0].detail = "retouche";
         e.replace(e.f.folder / delivery_result_name("candidate", changed.attempt_id), json_pretty(changed.to_json()));
         return e.checks();
       },
       "DELIVERY-EXPORT: controles conserves modifies"},
      {[&](Exported& e) {
         e.replace(e.f.folder / delivery_result_name("baseline", e.baseline.attempt_id), "{not json");
         return e.checks();
       },
       "DELIVERY-EXPORT: recu historique invalide"},
      {[&](Exported& e) {
         fs::remove(e.f.folder / delivery_result_name("baseline", e.baseline.attempt_id));
         return e.checks();
       },
       "DELIVERY-READ: fichier indisponible"},
      {[&](Exported& e) {
         e.review.checked_attempt_id = "0000000000000000002";
         return e.checks();
       },
       "DELIVERY-EXPORT: acceptation incoherente"},
      {[&](Exported& e) {
         e.review.checked_attempt_id = "000000000000000000002";
         return e.checks();
       },
       "DELIVERY-EXPORT: acceptation incoherente"},
      {[&](Exported& e) {
         e.review.checked_attempt_id = "0000000000000000000a";
         return e.checks();
       },
       "DELIVERY-EXPORT: acceptation incoherente"},
      {[&](Exported& e) {
         e.review.delivery_id = std::string(64, '0');
         return e.checks();
       },
       "DELIVERY-EXPORT: acceptation incoherente"},
      {[&](Exported& e) {
         e.review.accepted_at = 99;
         return e.checks();
       },
       "DELIVERY-EXPORT: acceptation conservee modifiee"},
      {[&](Exported& e) {
         e.replace(e.f.folder / delivery_review_name(kArtifact), "[");
         return e.checks();
       },
       "DELIVERY-EXPORT: acceptation illisible"},
      {[&](Exported& e) {
         e.review.checked_attempt_id = "00000000000000000003";
         e.replace(e.f.folder / delivery_review_name(kArtifact), json_pretty(e.review.to_json()));
         write_text(e.f.folder / "result-candidate-00000000000000000003.json", "{}");
         return e.checks();
       },
       "DELIVERY-EXPORT: controle accepte illisible"},
      {[&](Exported& e) {
         // The accepted attempt's file holds another attempt's receipt.
         e.review.checked_attempt_id = "00000000000000000003";
         e.replace(e.f.folder / delivery_review_name(kArtifact), json_pretty(e.review.to_json()));
         write_text(e.f.folder / "result-candidate-00000000000000000003.json", json_pretty(e.candidate.to_json()));
         return e.checks();
       },
       "DELIVERY-EXPORT: tentative acceptee incoherente"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    Exported e;
    const Json value = cases[i].craft(e);
    EXPECT_EQ(e.verify(value), cases[i].expected) << "case " << i;
  }
}

struct Manifest {
  Exported e;
  std::string patch = "diff --git a/index.html b/index.html\n-<p>baseline</p>\n+<p>candidate</p>\n";
  fs::path dir = e.f.folder / "exports" / kArtifact;
  std::vector<std::string> files{"index.html"};
  DeliveryExport manifest;

  Manifest() {
    fs::create_directories(dir / "candidate");
    write_text(dir / "candidate" / "index.html", "<p>candidate</p>");
    manifest.delivery_id = e.f.id;
    manifest.artifact_sha256 = kArtifact;
    manifest.baseline_sha256 = e.f.contract.baseline_sha256;
    manifest.patch_sha256 = sha256_hex(patch);
    manifest.patch_bytes = patch.size();
    manifest.files = files;
    manifest.relative_directory = "deliveries/" + e.f.id + "/exports/" + kArtifact;
    manifest.replay_sha256 = kArtifact;
    manifest.accepted = true;
  }
  std::string verify() const {
    return error_of(
        delivery_verify_manifest(manifest, e.f.contract, e.f.id, kArtifact, files, patch, dir / "candidate"));
  }
};

TEST(ManifestRules, EachRuleAndTheKeptCopy) {
  const std::string modified = "DELIVERY-EXPORT: artefact conserve modifie";
  EXPECT_EQ(Manifest().verify(), "");
  const std::vector<std::function<void(Manifest&)>> edits{
      [](Manifest& m) { m.patch[7] ^= 1; },
      [](Manifest& m) { m.patch += " "; m.manifest.patch_sha256 = sha256_hex(m.patch); },
      [](Manifest& m) { m.manifest.schema = "corvane.delivery-export.v2"; },
      [](Manifest& m) { m.manifest.delivery_id = std::string(64, '0'); },
      [](Manifest& m) { m.manifest.artifact_sha256 = sha256_hex("x"); },
      [](Manifest& m) { m.manifest.baseline_sha256 = sha256_hex("x"); },
      [](Manifest& m) { m.manifest.relative_directory += "/"; },
      [](Manifest& m) { m.manifest.apply_check_passed = false; },
      [](Manifest& m) { m.manifest.original_modified = true; },
      [](Manifest& m) { m.manifest.replay_sha256 = sha256_hex("x"); },
      [](Manifest& m) { m.manifest.files = {"index.html", "index.html"}; },
      [](Manifest& m) { write_text(m.dir / "candidate" / "index.html", "<p>edited</p>"); },
  };
  for (std::size_t i = 0; i < edits.size(); ++i) {
    Manifest m;
    edits[i](m);
    EXPECT_EQ(m.verify(), modified) << "edit " << i;
  }
  Manifest same;
  same.manifest.baseline_sha256 = same.e.f.contract.baseline_sha256;
  same.manifest.artifact_sha256 = same.manifest.baseline_sha256;
  EXPECT_EQ(same.verify(), modified);
  Manifest missing;
  fs::remove(missing.dir / "candidate" / "index.html");
  EXPECT_EQ(missing.verify(), "DELIVERY-READ: fichier indisponible");
}

}  // namespace
}  // namespace corvane
