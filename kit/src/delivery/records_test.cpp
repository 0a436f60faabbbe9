#include "delivery/records.hpp"

#include <gtest/gtest.h>

#include "delivery/contract.hpp"
#include "delivery/status.hpp"
#include "delivery/test_fixture.hpp"
#include "delivery/view.hpp"

namespace corvane {
namespace {

using delivery_testing::sample_input;

Json parsed(std::string_view text) { return json_parse_strict(text).value(); }

TEST(DeliveryCompactJson, NumbersKeepOneNotationForEveryValue) {
  // The layout of Python's repr: stored ids are computed with it.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"0.1", "0.1"},         {"1.5", "1.5"},         {"100.0", "100.0"},
      {"1e2", "100.0"},       {"1e15", "1000000000000000.0"},
      {"1e16", "1e+16"},      {"1.25e17", "1.25e+17"}, {"0.0001", "0.0001"},
      {"0.00001", "1e-05"},   {"-0.0", "-0.0"},       {"-2.5e-300", "-2.5e-300"},
      {"5e-324", "5e-324"},   {"1.7976931348623157e308", "1.7976931348623157e+308"},
      {"123456789.125", "123456789.125"},             {"-7", "-7"},
      {"18446744073709551615", "18446744073709551615"}, {"0", "0"}};
  for (const auto& [in, out] : cases) EXPECT_EQ(delivery_compact_json(parsed(in)), out) << in;
  EXPECT_EQ(delivery_compact_json(Json("a\"\\\x01\x1f\n\t\b\f\r/\x7f\xc3\xa9")),
            "\"a\\\"\\\\\\u0001\\u001f\\n\\t\\b\\f\\r/\x7f\xc3\xa9\"");
}

TEST(ContractRecord, CompactFormIsTheRecordInDeclaredOrder) {
  auto input = sample_input();
  input.scenarios[0] = Json::parse(R"({"z":{"b":[{"y":1,"x":0.5}],"a":"\u0001"},"schema":"s"})");
  for (bool with_assets : {false, true}) {
    if (with_assets) input.assets = {"b.js", "a.css"};
    Contract c;
    c.nonce = 42;
    c.input = input;
    c.baseline_sha256 = "b";
    EXPECT_EQ(*c.serialize(), delivery_compact_json(c.to_json()));
    EXPECT_EQ(input.serialize(), delivery_compact_json(input.to_json()));
    EXPECT_EQ(c.serialize()->substr(0, 44), R"({"schema":"corvane.delivery.v1","nonce":42,")");
  }
  EXPECT_EQ(input.serialize().substr(input.serialize().find("scenarios")),
            R"(scenarios":[{"schema":"s","z":{"a":"\u0001","b":[{"x":0.5,"y":1}]}},)"
            R"({"schema":"corvane.web-tests.v1","steps":[{"action":"click","selector":"#go"}]}],)"
            R"("assets":["b.js","a.css"]})");
}

TEST(DeliveryInputRecord, EmptyAssetsLeftOutAndArrayFormRead) {
  auto input = sample_input();
  EXPECT_FALSE(input.to_json().contains("assets"));
  input.assets = {"app.js"};
  EXPECT_EQ(input.to_json().back(), Json::array({"app.js"}));

  input.scenarios[0] = Json::parse(R"({"steps":[{"z":1,"a":2}],"schema":"s"})");
  EXPECT_EQ(delivery_compact_json(input.to_json()["scenarios"][0]), R"({"schema":"s","steps":[{"a":2,"z":1}]})");

  auto from_array = DeliveryInput::from_value(parsed(R"(["p","index.html","o",[{"b":1,"a":{"d":1,"c":2}}]])"));
  ASSERT_TRUE(from_array);
  EXPECT_TRUE(from_array->assets.empty());
  EXPECT_EQ(delivery_compact_json(from_array->scenarios[0]), R"({"a":{"c":2,"d":1},"b":1})");
  EXPECT_TRUE(DeliveryInput::from_value(parsed(R"(["p","index.html","o",[],["x.js"]])")));
}

TEST(DeliveryInputRecord, RefusesWhatTheMappingForbids) {
  for (const char* text : {
           R"(["p","index.html","o"])",
           R"(["p","index.html","o",[],[],1])",
           R"({"source_project_id":"p","entrypoint":"e","objective":"o","scenarios":[],"extra":1})",
           R"({"source_project_id":"p","entrypoint":"e","objective":"o"})",
           R"({"source_project_id":1,"entrypoint":"e","objective":"o","scenarios":[]})",
           R"({"source_project_id":"p","entrypoint":"e","objective":"o","scenarios":{}})",
           R"({"source_project_id":"p","entrypoint":"e","objective":"o","scenarios":[],"assets":[1]})",
           R"("text")",
       }) {
    EXPECT_FALSE(DeliveryInput::from_value(parsed(text))) << text;
  }
}

TEST(ContractRecord, ReaderRules) {
  const std::string input = R"({"source_project_id":"p","entrypoint":"index.html","objective":"o","scenarios":[]})";
  auto contract = [&](std::string nonce, std::string extra = "", std::string in = "") {
    return R"({"schema":"corvane.delivery.v1","nonce":)" + nonce + R"(,"input":)" + (in.empty() ? input : in) +
           R"(,"baseline_sha256":"b")" + extra + "}";
  };
  EXPECT_TRUE(Contract::deserialize(contract("18446744073709551615")));
  EXPECT_TRUE(Contract::deserialize(R"(["corvane.delivery.v1",5,["p","index.html","o",[]],"b"])"));
  for (const std::string& bad : {
           contract("1.0"), contract("-1"), contract("\"1\""), contract("1e3"), contract("18446744073709551616"),
           contract("1", R"(,"extra":true)"),
           contract("1", "", R"({"source_project_id":"p","entrypoint":"e","objective":"o","scenarios":[],"x":1})"),
           contract("1", R"(,"nonce":2)"), contract("1") + " {}",
           std::string(R"(["corvane.delivery.v1",5,["p","index.html","o",[]]])"),
       }) {
    EXPECT_FALSE(Contract::deserialize(bad)) << bad;
  }
  EXPECT_TRUE(Contract::deserialize(contract("1") + " \n\t"));
}

TEST(CheckJobRecord, SkipsUnknownMembersButNeedsAllThree) {
  auto job = CheckJob::deserialize(R"({"queued_at":0,"phase":"x","deadline":70,"note":1})");
  ASSERT_TRUE(job);
  EXPECT_EQ(job->phase, "x");
  EXPECT_EQ(job->deadline, 70u);
  EXPECT_TRUE(CheckJob::deserialize(R"([5,"baseline",75])"));
  EXPECT_FALSE(CheckJob::deserialize(R"({"queued_at":0,"phase":"baseline"})"));
  EXPECT_FALSE(CheckJob::deserialize(R"({"queued_at":0,"phase":"baseline","deadline":70,"deadline":71})"));
  EXPECT_EQ(delivery_check_job_name(0), "check-queued-0.json");
  EXPECT_EQ(json_pretty(job->to_json()), "{\n  \"queued_at\": 0,\n  \"phase\": \"x\",\n  \"deadline\": 70\n}");
}

std::string receipt_text(const std::string& started, const std::string& total = "3", const std::string& extra = "") {
  return R"({"schema":"corvane.delivery-receipt.v1","delivery_id":"d","attempt_id":"00000000000000000001",)"
         R"("phase":"candidate","artifact_sha256":"a","started_at":)" +
         started + R"(,"deadline":1066,"status":"passed","checks":[{"viewport":null,"eligible":true,)"
                   R"("passed":true,"checks_passed":3,"checks_total":)" +
         total + R"(,"detail":"ok"}])" + extra + "}";
}

TEST(ReceiptRecord, ReaderRules) {
  auto with_note = Receipt::deserialize(receipt_text("1000", "3", R"(,"note":"x")"));
  ASSERT_TRUE(with_note);
  EXPECT_FALSE(with_note->to_json().contains("note"));
  EXPECT_TRUE(with_note->checks[0].viewport.is_null());
  EXPECT_TRUE(Receipt::deserialize(receipt_text("18446744073709551615", "4294967295")));
  for (const std::string& bad : {receipt_text("1.5"), receipt_text("-1"), receipt_text("1000", "4294967296"),
                                 receipt_text("1000", "3.0"), receipt_text("1000") + "{}",
                                 std::string(R"({"schema":"corvane.delivery-receipt.v1"})")}) {
    EXPECT_FALSE(Receipt::deserialize(bad)) << bad;
  }
  // Without `deadline`.
  std::string text = receipt_text("1000");
  text.erase(text.find(R"("deadline":1066,)"), 16);
  EXPECT_FALSE(Receipt::deserialize(text));
}

TEST(ReceiptRecord, FileFormAndGenericValue) {
  Receipt r;
  r.delivery_id = "d";
  r.attempt_id = "00000000000000000001";
  r.phase = "baseline";
  r.artifact_sha256 = "a";
  r.status = "running";
  EXPECT_EQ(json_pretty(r.to_json()),
            "{\n  \"schema\": \"corvane.delivery-receipt.v1\",\n  \"delivery_id\": \"d\",\n"
            "  \"attempt_id\": \"00000000000000000001\",\n  \"phase\": \"baseline\",\n"
            "  \"artifact_sha256\": \"a\",\n  \"started_at\": 0,\n  \"deadline\": 0,\n"
            "  \"status\": \"running\",\n  \"checks\": []\n}");
  Check c;
  c.viewport = parsed(R"({"width":1,"height":2})");
  r.checks = {c};
  EXPECT_EQ(json_compact(r.to_json()["checks"][0]["viewport"]), R"({"height":2,"width":1})");
  EXPECT_EQ(r.to_value().begin().key(), "artifact_sha256");
}

TEST(ReviewAndExportRecords, UnknownMembersRefusedOrSkipped) {
  const std::string review =
      R"({"delivery_id":"d","artifact_sha256":"a","checked_attempt_id":"00000000000000000001","accepted_at":5)";
  EXPECT_TRUE(LocalReview::deserialize(review + "}"));
  EXPECT_FALSE(LocalReview::deserialize(review + R"(,"x":1})"));
  EXPECT_FALSE(LocalReview::deserialize(review + R"(,"accepted_at":6})"));
  EXPECT_FALSE(LocalReview::deserialize(R"({"delivery_id":"d","artifact_sha256":"a","checked_attempt_id":"1",)"
                                        R"("accepted_at":-5})"));

  DeliveryExport e;
  e.delivery_id = "d";
  e.files = {"index.html"};
  Json value = e.to_json();
  value["comment"] = "skipped";
  auto read = DeliveryExport::deserialize(json_pretty(value));
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, e);
  value.erase("accepted");
  EXPECT_FALSE(DeliveryExport::deserialize(json_compact(value)));
}

TEST(ExportChecksRecord, ReaderRules) {
  Receipt r;
  r.status = "passed";
  ExportChecks checks{r, r, std::nullopt};
  Json value = checks.to_value();
  EXPECT_TRUE(value["local_review"].is_null());
  EXPECT_TRUE(ExportChecks::from_value(value));
  Json missing_review = value;
  missing_review.erase("local_review");
  EXPECT_FALSE(ExportChecks::from_value(missing_review)->local_review);
  Json extra = value;
  extra["note"] = 1;
  EXPECT_FALSE(ExportChecks::from_value(extra));
  Json null_receipt = value;
  null_receipt["baseline"] = nullptr;
  EXPECT_EQ(ExportChecks::from_value(null_receipt).error(), "Receipt invalide : objet attendu");
  Json bad_review = value;
  bad_review["local_review"] = Json{{"delivery_id", "d"}};
  EXPECT_FALSE(ExportChecks::from_value(bad_review));

  // With several faults, the first member in order names the record's: a
  // receipt is read whole before the next member is looked for. Each case a
  // merge patch of the good value (null removes a member).
  const std::pair<Json, std::string> cases[] = {
      {{{"baseline", "x"}, {"candidate", nullptr}}, "Receipt invalide : objet attendu"},
      {{{"baseline", {{"status", nullptr}}}, {"candidate", nullptr}}, "Receipt invalide : membre status"},
      {{{"baseline", nullptr}, {"candidate", 1}}, "ExportChecks invalide : membre baseline"},
      {{{"candidate", "x"}, {"local_review", {{"delivery_id", "d"}}}}, "Receipt invalide : objet attendu"},
      {{{"local_review", {{"delivery_id", "d"}}}}, "LocalReview invalide : membre artifact_sha256"},
      {{{"baseline", "x"}, {"note", 1}}, "ExportChecks invalide : membre inconnu note"},
  };
  for (const auto& [patch, text] : cases) {
    Json j = value;
    j.merge_patch(patch);
    const auto read = ExportChecks::from_value(j);
    ASSERT_FALSE(read) << patch.dump();
    EXPECT_EQ(read.error(), text) << patch.dump();
  }
}

DeliveryView golden_view() {
  DeliveryView view;
  view.id = std::string(64, 'a');
  view.project_id = delivery_copy_project_id(view.id);
  view.source_project_id = "site";
  view.entrypoint = "index.html";
  view.objective = "Total juste";
  view.task = delivery_view_task(view.objective, view.id, std::vector<std::string>{"app.js", "index.html"});
  view.status = std::string(delivery_status::kAccepted);
  Receipt candidate;
  candidate.delivery_id = view.id;
  candidate.attempt_id = "00000000000000000002";
  candidate.phase = "candidate";
  candidate.artifact_sha256 = std::string(64, 'c');
  candidate.status = "passed";
  view.candidate = candidate;
  view.current_sha256 = std::string(64, 'c');
  view.source_unchanged = true;
  view.remaining = delivery_view_remaining(view.status);
  view.local_review = LocalReview{view.id, std::string(64, 'c'), "00000000000000000002", 9};
  view.mission = parsed(R"({"task":"t","request_id":"r","agents":["codex","grok"],"execution_id":null})");
  return view;
}

TEST(DeliveryViewRecord, GoldenOutputsDifferOnlyInKeyOrder) {
  const DeliveryView view = golden_view();
  const std::string aaa(64, 'a');
  EXPECT_EQ(view.project_id, "delivery-aaaaaaaaaaaaaaaaaaaaaaaa-corvane");
  EXPECT_EQ(view.task, "Total juste\n\nLivraison " + aaa +
                           ". Corrige uniquement ces fichiers dans cette copie : app.js, index.html. Les gates "
                           "externes sont les criteres de reception : ne les modifie pas. Conserve les fonctions "
                           "existantes. Aucun deploiement ni modification du projet original.");
  EXPECT_EQ(view.remaining, (std::vector<std::string>{
                                "Integration au projet original et publication non effectuees",
                                "Recette statique sur fichiers selectionnes ; pas de backend ni de dependances a "
                                "installer"}));
  EXPECT_EQ(delivery_view_remaining("stale").front(), "Acceptation locale du rendu et de la pertinence");
  EXPECT_EQ(delivery_view_task("o", "i", std::vector<std::string>{"index.html"}).find(", "), std::string::npos);

  const std::string page = delivery_view_text(view);
  const Json tool = view.to_value();
  std::vector<std::string> page_keys, tool_keys;
  const Json page_value = parsed(page);
  for (auto it = page_value.begin(); it != page_value.end(); ++it) page_keys.push_back(it.key());
  for (auto it = tool.begin(); it != tool.end(); ++it) tool_keys.push_back(it.key());
  EXPECT_EQ(page_keys, (std::vector<std::string>{"id", "project_id", "source_project_id", "entrypoint", "objective",
                                                  "task", "status", "baseline", "candidate", "current_sha256",
                                                  "source_unchanged", "remaining", "local_review", "mission"}));
  EXPECT_TRUE(std::is_sorted(tool_keys.begin(), tool_keys.end()));
  EXPECT_EQ(json_canonical(page_value), json_canonical(tool));
  EXPECT_NE(page, json_compact(tool));
  // Nested records: declared order in the page, sorted in the tool value.
  EXPECT_EQ(page_value["local_review"].begin().key(), "delivery_id");
  EXPECT_EQ(tool["local_review"].begin().key(), "accepted_at");
  EXPECT_EQ(page_value["mission"].begin().key(), "agents");
  EXPECT_TRUE(page_value["baseline"].is_null());
  EXPECT_EQ(page_value["task"], view.task);
  EXPECT_EQ(delivery_views_text(std::vector<DeliveryView>{view}), "[" + page + "]");
}

// Every delivery record written as the workspace writes it, compared with the
// bytes kept as fixtures, then read back equal.
TEST(DeliveryRecords, WrittenFormsMatchTheirFixturesAndReadBack) {
  using corvane::testing::expect_record_fixture;
  auto input = sample_input();
  input.objective = "Le total \"TTC\" s'affiche\tenfin ; é";
  input.assets = {"app.js", "style.css"};
  // Generic values are held with sorted keys, as the readers give them back.
  input.scenarios[1] = json_sorted_keys(parsed(R"({"z":[1.5,-2,1e20],"a":{"y":null,"b":true}})"));
  Contract contract;
  contract.nonce = 1'712'345'678'901'234'567;
  contract.input = input;
  contract.baseline_sha256 = std::string(64, 'b');
  expect_record_fixture("delivery-contract.json", contract.pretty());
  expect_record_fixture("delivery-contract.compact", *contract.serialize());
  expect_record_fixture("delivery-input.compact", input.serialize());
  EXPECT_EQ(Contract::deserialize(contract.pretty())->to_json(), contract.to_json());
  EXPECT_EQ(*DeliveryInput::from_value(input.to_json()), input);

  const CheckJob job{1'712'345'678'901'234'567, "candidate", 1'712'345'748};
  expect_record_fixture("delivery-check-job.json", json_pretty(job.to_json()));
  EXPECT_EQ(CheckJob::deserialize(json_pretty(job.to_json()))->to_json(), job.to_json());

  Receipt receipt;
  receipt.delivery_id = std::string(64, 'd');
  receipt.attempt_id = "01712345678901234567";
  receipt.phase = "candidate";
  receipt.artifact_sha256 = std::string(64, 'c');
  receipt.started_at = 1'712'345'678;
  receipt.deadline = 1'712'345'744;
  receipt.status = "failed";
  const Json viewport = json_sorted_keys(parsed(R"({"width":800,"height":600})"));
  receipt.checks = {Check{viewport, true, false, 2, 3, "2/3 controles"},
                    Check{Json(nullptr), false, false, 0, 0, "juge indisponible"}};
  expect_record_fixture("delivery-receipt.json", json_pretty(receipt.to_json()));
  expect_record_fixture("delivery-receipt.value.json", json_pretty(receipt.to_value()));
  EXPECT_EQ(*Receipt::deserialize(json_pretty(receipt.to_json())), receipt);
  EXPECT_EQ(*Receipt::from_value(receipt.to_value()), receipt);
  EXPECT_EQ(*Check::deserialize(json_compact(receipt.checks[0].to_json())), receipt.checks[0]);

  const LocalReview review{receipt.delivery_id, receipt.artifact_sha256, receipt.attempt_id, 1'712'345'999};
  expect_record_fixture("delivery-local-review.json", json_pretty(review.to_json()));
  EXPECT_EQ(*LocalReview::deserialize(json_pretty(review.to_json())), review);

  DeliveryExport manifest;
  manifest.delivery_id = receipt.delivery_id;
  manifest.artifact_sha256 = receipt.artifact_sha256;
  manifest.baseline_sha256 = contract.baseline_sha256;
  manifest.patch_sha256 = std::string(64, 'e');
  manifest.patch_bytes = 4096;
  manifest.files = {"app.js", "index.html"};
  manifest.relative_directory = "deliveries/" + manifest.delivery_id + "/exports/" + manifest.artifact_sha256;
  manifest.replay_sha256 = manifest.artifact_sha256;
  manifest.accepted = true;
  expect_record_fixture("delivery-export.json", json_pretty(manifest.to_json()));
  expect_record_fixture("delivery-export.value.json", json_pretty(manifest.to_value()));
  EXPECT_EQ(*DeliveryExport::deserialize(json_pretty(manifest.to_json())), manifest);

  for (bool accepted : {true, false}) {
    const ExportChecks checks{receipt, receipt, accepted ? std::optional(review) : std::nullopt};
    expect_record_fixture(accepted ? "delivery-export-checks.json" : "delivery-export-checks-unreviewed.json",
                          json_pretty(checks.to_value()));
    const auto read = ExportChecks::from_value(checks.to_value());
    ASSERT_TRUE(read);
    EXPECT_EQ(read->to_value(), checks.to_value());
  }

  DeliveryView view = golden_view();
  view.baseline = receipt;
  expect_record_fixture("delivery-view.json", delivery_view_text(view));
  expect_record_fixture("delivery-view.value.json", json_pretty(view.to_value()));
  view.baseline.reset();
  view.local_review.reset();
  view.mission.reset();
  view.current_sha256.reset();
  expect_record_fixture("delivery-view-sparse.json", delivery_view_text(view));
}

}  // namespace
}  // namespace corvane
