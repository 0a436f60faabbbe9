// The deliveries view's commands on real deliveries: real Git for the
// export, scripted save dialogs, the running mission of this process.
#include "delivery_commands/delivery_commands.hpp"

#include <gtest/gtest.h>

#include "delivery/review.hpp"
#include "delivery/test_fixture.hpp"
#include "delivery_export/export.hpp"
#include "operator/request_support_test.hpp"
#include "run_state/engine_records.hpp"
#include "test_support/corvane_cli.hpp"
#include "test_support/scripted_dialogs.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using delivery_testing::consistent_receipt;
using delivery_testing::publish_receipt;
using delivery_testing::Workspace;
using testing::read_text;
using testing::write_text;

// A delivery whose candidate was edited, passed its checks and was accepted.
struct Accepted {
  Workspace ws;
  DeliveryInput input = ws.input();
  DeliveryView view = delivery_create(ws.home.path(), input).value();
  fs::path folder = ws.folder(view);
  std::string fixed;
  testing::ScopedDialogs dialogs;
  testing::TempDir out;

  Accepted() {
    const std::string base = *view.current_sha256;
    publish_receipt(folder, consistent_receipt(view.id, input.scenarios, "baseline", 10, "failed", base));
    write_text(folder / "candidate/css/style.css", "body { color: green; }\r\n");
    fixed = *delivery_load_view(home(), view.id).value().current_sha256;
    publish_receipt(folder, consistent_receipt(view.id, input.scenarios, "candidate", 20, "passed", fixed));
    delivery_accept_copy(home(), view.id, fixed).value();
  }
  const fs::path& home() const { return ws.home.path(); }
  fs::path export_dir() const { return folder / "exports" / fixed; }
  Result<bool> export_patch() const { return delivery_export_patch_command(home(), view.id, fixed); }
};

TEST(DeliveryExportPatch, DismissThenSaveThenAnUnwritableFolder) {
  Accepted a;
  const std::string save_shown = "save:Exporter le patch verifie\n" + delivery_patch_file_name(a.view.id);
  EXPECT_EQ(delivery_patch_file_name(a.view.id), "corvane-" + a.view.id.substr(0, 8) + ".patch");

  a.dialogs.dialogs->push(std::optional<fs::path>());
  auto dismissed = a.export_patch();
  ASSERT_TRUE(dismissed) << dismissed.error();
  EXPECT_FALSE(*dismissed);
  ASSERT_TRUE(fs::exists(a.export_dir() / "changes.patch"));
  const auto notification = read_text(a.export_dir() / "notification.json");

  // Again: the same export, the dialog once more, the bytes as they are.
  const fs::path target = a.out / "saved.patch";
  a.dialogs.dialogs->push(std::optional<fs::path>(target));
  auto saved = a.export_patch();
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_TRUE(*saved);
  EXPECT_EQ(read_text(target), read_text(a.export_dir() / "changes.patch"));
  EXPECT_NE(read_text(target).find("\r\n"), std::string::npos);
  EXPECT_EQ(read_text(a.export_dir() / "notification.json"), notification);
  EXPECT_EQ(a.dialogs.dialogs->shown(), (std::vector<std::string>{save_shown, save_shown}));

  // A regular file where the chosen folder should be; the export stays.
  write_text(a.out / "plain", "x");
  a.dialogs.dialogs->push(std::optional<fs::path>(a.out / "plain" / "saved.patch"));
  auto refused = a.export_patch();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "DELIVERY-EXPORT: enregistrement impossible");
  EXPECT_TRUE(fs::exists(a.export_dir() / "changes.patch"));

  // No display: the dialog's refusal, nothing written; an existing file is
  // kept whole when its replacement cannot be written.
  auto no_display = a.export_patch();
  ASSERT_FALSE(no_display);
  EXPECT_EQ(no_display.error(), kNoDisplayDialogText);
  int leftovers = 0;
  for (const auto& e : fs::directory_iterator(a.out.path())) leftovers += e.path().filename() != "saved.patch" &&
                                                                            e.path().filename() != "plain";
  EXPECT_EQ(leftovers, 0);
}

TEST(DeliveryExportPatch, ReassemblyRefusals) {
  struct Case {
    std::vector<Json> chunks;
    std::uint64_t patch_bytes;
    std::string expected;  // empty: the patch "abcd"
  };
  const std::vector<Case> cases = {
      {{Json{{"text", "ab"}, {"eof", false}}, Json{{"text", "cd"}, {"eof", true}}}, 4, ""},
      // Any eof other than true asks for more.
      {{Json{{"text", "ab"}, {"eof", "true"}}, Json{{"text", "cd"}, {"eof", true}}}, 4, ""},
      {{Json{{"text", 7}, {"eof", true}}}, 1, "DELIVERY-EXPORT: fragment invalide"},
      {{Json{{"eof", true}}}, 0, "DELIVERY-EXPORT: fragment invalide"},
      {{Json{{"text", "abc"}, {"eof", true}}}, 4, "DELIVERY-EXPORT: patch incomplet"},
      {{Json{{"text", ""}}}, 4, "DELIVERY-EXPORT: patch incomplet"},
  };
  for (const auto& c : cases) {
    std::size_t next = 0;
    std::vector<std::uint64_t> offsets;
    auto r = delivery_reassemble_patch(
        [&](std::uint64_t offset) -> Result<Json> {
          offsets.push_back(offset);
          return c.chunks.at(std::min(next++, c.chunks.size() - 1));
        },
        c.patch_bytes);
    if (c.expected.empty()) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(*r, "abcd");
      EXPECT_EQ(offsets, (std::vector<std::uint64_t>{0, 2}));
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.expected);
    }
  }
  // A read error passes through unchanged.
  auto failed = delivery_reassemble_patch([](std::uint64_t) -> Result<Json> { return std::unexpected("DELIVERY-READ: x"); }, 0);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "DELIVERY-READ: x");
}

TEST(DeliveryList, MarksTheRunningOperatorMission) {
  Workspace ws;
  ScopedEngineRecordsForTests engines;
  const DeliveryView bound = ws.create();
  const DeliveryView other = ws.create(false);
  auto request = testing::pending_request("op1800000000000000001");
  request.project_id = bound.project_id;
  request = testing::refingerprinted(request);
  operator_request_store(ws.home.path(), request).value();
  delivery_write_json_new(ws.folder(bound) / "mission-00000000000000000001.json",
                          Json{{"request_id", request.request_id}, {"request_sha256", request.request_sha256}})
      .value();
  const Json unmarked = delivery_list_command(ws.home.path());
  const auto status_of = [&](const Json& list, const std::string& id) {
    for (const auto& v : list) {
      if (v["id"] == id) return v["mission"].is_null() ? Json("no mission") : v["mission"]["execution_status"];
    }
    return Json("missing");
  };
  EXPECT_TRUE(status_of(unmarked, bound.id).is_null());
  EXPECT_EQ(status_of(unmarked, other.id), "no mission");

  testing::TempDir run;
  const fs::path stop = run / "stop";
  (void)orch_mission_state().with(
      [&](std::optional<OrchMissionRun>& m) {
        m = OrchMissionRun{"mission-1", stop, 1, 2, request.request_id, request.request_sha256};
        return 0;
      },
      "x");
  EXPECT_EQ(status_of(delivery_list_command(ws.home.path()), bound.id), "running");
  write_text(stop, "stop");
  const Json cancelling = delivery_list_command(ws.home.path());
  EXPECT_EQ(status_of(cancelling, bound.id), "cancelling");
  EXPECT_EQ(status_of(cancelling, other.id), "no mission");

  // Another digest: not this mission.
  (void)orch_mission_state().with([&](std::optional<OrchMissionRun>& m) { m->operator_request_sha256 = "x"; return 0; }, "x");
  EXPECT_EQ(delivery_list_command(ws.home.path()), unmarked);

  orch_mission_state().poison();
  EXPECT_EQ(delivery_list_command(ws.home.path()), unmarked);
}

TEST(DeliveryCommandsCli, EmptyListRefusedInputAndTheTwoClientRule) {
  testing::TempDir home;
  auto list = testing::invoke_cli(home.path(), "delivery_list");
  EXPECT_EQ(list.status, 0u) << list.answer;
  EXPECT_EQ(Json::parse(list.answer), Json::array());

  Json input = delivery_testing::sample_input().to_json();
  input["input"] = 1;
  auto prepare = testing::invoke_cli(home.path(), "delivery_prepare", Json{{"input", input}}.dump());
  EXPECT_NE(prepare.status, 0u);
  EXPECT_FALSE(fs::exists(home / "deliveries"));

  auto mission = testing::invoke_cli(home.path(), "delivery_prepare_mission",
                                     Json{{"id", std::string(64, 'a')}, {"agents", {"fable", "kimi"}}}.dump());
  EXPECT_NE(mission.status, 0u);
  EXPECT_EQ(Json::parse(mission.answer), "DELIVERY-MCP: deux clients distincts requis");
}

}  // namespace
}  // namespace corvane
