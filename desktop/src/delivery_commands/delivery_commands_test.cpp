// The deliveries view's commands on real deliveries: real Git for the
// export, scripted save dialogs, the running mission of this process.
#include "delivery_commands/delivery_commands.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <ctime>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "delivery/review.hpp"
#include "delivery/test_fixture.hpp"
#include "delivery_export/export.hpp"
#include "delivery_worker/worker.hpp"
#include "interactive_testing.hpp"
#include "ollama_double.hpp"
#include "operator/transitions.hpp"
#include "operator_lane/operator_lane.hpp"
#include "orchestration/build_go.hpp"
#include "platform/clock.hpp"
#include "platform/wsl.hpp"
#include "run_state/engine_records.hpp"
#include "run_state/mission_state.hpp"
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

// A delivery whose candidate was edited and passed its checks.
struct Verified {
  // Members are built in the order they stand: the view needs the workspace and the input, and the
  // folder needs the view. Moving one above what it uses would read an unbuilt member.
  Workspace ws;
  DeliveryInput input = ws.input();
  DeliveryView view = delivery_create(ws.home.path(), input).value();
  fs::path folder = ws.folder(view);
  std::string fixed;

  // The order matters: the failed baseline receipt names the digest before the edit, and the
  // passed candidate receipt names the digest after it. The view is loaded again in between to get
  // that second digest.
  Verified() {
    const std::string base = *view.current_sha256;
    publish_receipt(folder, consistent_receipt(view.id, input.scenarios, "baseline", 10, "failed", base));
    // The CRLF ending is deliberate: the export test looks for it in the saved patch to show that
    // the bytes were not converted.
    write_text(folder / "candidate/css/style.css", "body { color: green; }\r\n");
    fixed = *delivery_load_view(home(), view.id).value().current_sha256;
    publish_receipt(folder, consistent_receipt(view.id, input.scenarios, "candidate", 20, "passed", fixed));
  }
  const fs::path& home() const { return ws.home.path(); }
  fs::path export_dir() const { return folder / "exports" / fixed; }
};

// The same, accepted.
struct Accepted : Verified {
  testing::ScopedDialogs dialogs;
  testing::TempDir out;

  // value() throws on a refusal, so no test goes on with a delivery that was not accepted.
  Accepted() { delivery_accept_copy(home(), view.id, fixed).value(); }
  Result<bool> export_patch() const { return delivery_export_patch_command(home(), view.id, fixed); }
};

// Four exports of one accepted delivery: dismissed, saved, aimed at an impossible path, and asked
// without a scripted answer. The published export has to outlive them all unchanged.
TEST(DeliveryExportPatch, DismissThenSaveThenAnUnwritableFolder) {
  Accepted a;
  const std::string save_shown = "save:Exporter le patch verifie\n" + delivery_patch_file_name(a.view.id);
  EXPECT_EQ(delivery_patch_file_name(a.view.id), "corvane-" + a.view.id.substr(0, 8) + ".patch");

  // An empty path is the scripted form of a dismissed dialog. It must give false and not an error.
  a.dialogs.dialogs->push(std::optional<fs::path>());
  auto dismissed = a.export_patch();
  ASSERT_TRUE(dismissed) << dismissed.error();
  EXPECT_FALSE(*dismissed);
  ASSERT_TRUE(fs::exists(a.export_dir() / "changes.patch"));
  // Kept to compare after the second export: equal text shows that the first publication was found
  // again and not written anew.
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
  // Both calls show the same title and proposed name, so the dialog is asked again even though the
  // export already exists.
  EXPECT_EQ(a.dialogs.dialogs->shown(), (std::vector<std::string>{save_shown, save_shown}));

  // A regular file where the chosen folder should be; the export stays.
  write_text(a.out / "plain", "x");
  // The parent of this path is the regular file "plain", so nothing can be created below it,
  // whatever rights the test runs with.
  a.dialogs.dialogs->push(std::optional<fs::path>(a.out / "plain" / "saved.patch"));
  auto refused = a.export_patch();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "DELIVERY-EXPORT: enregistrement impossible");
  EXPECT_TRUE(fs::exists(a.export_dir() / "changes.patch"));

  // No display: the dialog's refusal, nothing written; an existing file is
  // kept whole when its replacement cannot be written.
  auto no_display = a.export_patch();
  // The three scripted answers are used up by now, so this call gets the no-display refusal.
  ASSERT_FALSE(no_display);
  EXPECT_EQ(no_display.error(), kNoDisplayDialogText);
  // Only the saved patch and the plain file may remain; any other entry would be a temporary file
  // left behind by a write.
  int leftovers = 0;
  for (const auto& e : fs::directory_iterator(a.out.path())) leftovers += e.path().filename() != "saved.patch" &&
                                                                            e.path().filename() != "plain";
  EXPECT_EQ(leftovers, 0);
}

// On a file system without RENAME_NOREPLACE (renameat2 answers EINVAL, as
// on NFS), through the commands of the shipped program: the accepted copy's
// export is published, then found again and never replaced.
// The verified copy accepted through the shipped program as on NFS; the
// arguments of its export.
std::string accept_without_noreplace(const Verified& v) {
  const std::string args = Json{{"id", v.view.id}, {"expectedSha256", v.fixed}}.dump();
  auto accepted = testing::invoke_cli_launched(CORVANE_WITHOUT_NOREPLACE, v.home(), "delivery_accept", args);
  // EXPECT and not ASSERT, since ASSERT returns without a value and this function returns its
  // arguments. Callers therefore test HasFailure before they go on.
  EXPECT_EQ(accepted.status, 0u) << accepted.answer;
  EXPECT_EQ(Json::parse(accepted.answer).at("status"), "accepted");
  return args;
}

// The command ends in an error here, yet the export must be complete: publication comes before the
// dialog. A second call must leave the folder listing as it was.
TEST(DeliveryExportPatch, PublishedWithoutNoReplace) {
  Verified v;
  const fs::path launcher = CORVANE_WITHOUT_NOREPLACE;
  const std::string args = accept_without_noreplace(v);
  ASSERT_FALSE(::testing::Test::HasFailure());
  // Published before the save dialog, which has no display to open on here.
  const Json refused = std::string(kNoDisplayDialogText);
  auto exported = testing::invoke_cli_launched(launcher, v.home(), "delivery_export_patch", args);
  EXPECT_EQ(Json::parse(exported.answer), refused) << exported.answer;
  ASSERT_TRUE(fs::exists(v.export_dir() / "notification.json")) << exported.answer;
  EXPECT_TRUE(read_text(v.export_dir() / "changes.patch").find("color: green") != std::string::npos);
  // Taken between the two calls, so that an entry added, lost or changed in the listing by the
  // second one shows up below.
  const auto published = testing::tree_listing(v.export_dir());
  auto again = testing::invoke_cli_launched(launcher, v.home(), "delivery_export_patch", args);
  EXPECT_EQ(Json::parse(again.answer), refused) << again.answer;
  EXPECT_EQ(testing::tree_listing(v.export_dir()), published);
  // No staging folder left beside the export.
  for (const auto& e : fs::directory_iterator(v.folder)) {
    EXPECT_FALSE(e.path().filename().string().starts_with("export-")) << e.path();
  }
}

// Sets an entry's own times an hour back, as a process killed that long ago
// left it.
void make_an_hour_old(const fs::path& path) {
  // 3600 seconds before now. The same value serves as access and modification time.
  const timespec past{::time(nullptr) - 3600, 0};
  const timespec times[2] = {past, past};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// An export killed an hour ago between claiming its final folder and moving
// into it (without RENAME_NOREPLACE a folder is moved onto an empty folder
// made first): the empty claim and the staging folder beside it.
void leave_cut_publication(const Verified& v) {
  // Creates the final folder and leaves it empty, which is the claim without its content.
  fs::create_directories(v.export_dir());
  write_text(v.folder / "export-1/changes.patch", "diff --git a/css/style.css b/css/style.css\n");
  write_text(v.folder / "export-1/notification.json", "{}\n");
  // Aged last: writing the two files above updates the folder's modification time, so an earlier
  // call would be undone by them.
  make_an_hour_old(v.folder / "export-1");
  make_an_hour_old(v.export_dir());
}

// The hyphen matters: the "exports" folder of finished exports does not start with "export-" and
// is not counted.
std::set<std::string> stagings(const fs::path& folder) {
  std::set<std::string> out;
  for (const auto& name : testing::entry_names(folder)) {
    if (name.starts_with("export-")) out.insert(name);
  }
  return out;
}

// An empty final folder must not pass for a finished export. The call has to fill it, save the
// patch and clear away the old staging folder.
TEST(DeliveryExportPatch, PublishedOverTheEmptyClaimOfACutExport) {
  Accepted a;
  leave_cut_publication(a);
  const fs::path target = a.out / "saved.patch";
  a.dialogs.dialogs->push(std::optional<fs::path>(target));
  auto saved = a.export_patch();
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_TRUE(*saved);
  EXPECT_NE(read_text(target).find("color: green"), std::string::npos);
  EXPECT_EQ(read_text(target), read_text(a.export_dir() / "changes.patch"));
  EXPECT_TRUE(fs::exists(a.export_dir() / "notification.json"));
  // Covers both the hour-old export-1 and whatever staging folder this export used itself.
  EXPECT_TRUE(stagings(a.folder).empty());
}

// The same through the shipped program, as on NFS.
TEST(DeliveryExportPatch, PublishedWithoutNoReplaceOverTheEmptyClaimOfACutExport) {
  // Starts from Verified and not Accepted, because the acceptance too has to go through the
  // launched program.
  Verified v;
  const fs::path launcher = CORVANE_WITHOUT_NOREPLACE;
  const std::string args = accept_without_noreplace(v);
  ASSERT_FALSE(::testing::Test::HasFailure());
  leave_cut_publication(v);
  auto exported = testing::invoke_cli_launched(launcher, v.home(), "delivery_export_patch", args);
  // Published before the save dialog, which has no display to open on here.
  EXPECT_EQ(Json::parse(exported.answer), Json(std::string(kNoDisplayDialogText))) << exported.answer;
  EXPECT_NE(read_text(v.export_dir() / "changes.patch").find("color: green"), std::string::npos);
  // Files being there is not enough: the stored export is checked again as a whole and must carry
  // the acceptance.
  EXPECT_TRUE(delivery_verify_stored_export(v.home(), v.view.id, v.fixed).value().accepted);
  EXPECT_TRUE(stagings(v.folder).empty());
}

// Drives the reassembly with scripted chunks, without a workspace, so that malformed and endless
// readers can be played.
TEST(DeliveryExportPatch, ReassemblyRefusals) {
  struct Case {
    std::vector<Json> chunks;
    std::uint64_t patch_bytes;
    std::string expected;  // empty: the patch "abcd"
  };
  // Two cases succeed and four are refused. In the fifth, "abc" ends with 3 bytes where 4 were
  // announced; in the sixth, an empty text without eof must stop the loop at once.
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
          // Past the end, the last chunk is given again, so a loop that fails to stop would spin
          // instead of reading out of range.
          return c.chunks.at(std::min(next++, c.chunks.size() - 1));
        },
        c.patch_bytes);
    if (c.expected.empty()) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(*r, "abcd");
      // The second offset is 2, the length of "ab": the reader is asked by bytes gathered and not
      // by chunk number.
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

// Follows one mission through unmarked, running and cancelling, then shows that another digest or
// a poisoned record takes the marks away.
TEST(DeliveryList, MarksTheRunningOperatorMission) {
  Workspace ws;
  ScopedEngineRecordsForTests engines;
  const DeliveryView bound = ws.create();
  const DeliveryView other = ws.create(false);
  const auto request = ws.link_mission(bound);
  const Json unmarked = delivery_list_command(ws.home.path());
  // Keeps three outcomes apart: the status of a linked mission, "no mission" for a view without
  // one, and "missing" for a view that is not in the list.
  const auto status_of = [&](const Json& list, const std::string& id) {
    for (const auto& v : list) {
      if (v["id"] == id) return v["mission"].is_null() ? Json("no mission") : v["mission"]["execution_status"];
    }
    return Json("missing");
  };
  // A linked request alone gives no live status; that needs a running mission in this process.
  EXPECT_TRUE(status_of(unmarked, bound.id).is_null());
  EXPECT_EQ(status_of(unmarked, other.id), "no mission");

  testing::TempDir run;
  const fs::path stop = run / "stop";
  (void)orch_mission_state().with(
      [&](std::optional<OrchMissionRun>& m) {
        // Carries the request id and digest of the bound delivery. The stop file is only named
        // here and does not exist yet.
        m = OrchMissionRun{"mission-1", stop, 1, 2, request.request_id, request.request_sha256};
        return 0;
      },
      "x");
  EXPECT_EQ(status_of(delivery_list_command(ws.home.path()), bound.id), "running");
  // The list looks only at whether the file exists, so its content plays no part in this test.
  write_text(stop, "stop");
  const Json cancelling = delivery_list_command(ws.home.path());
  EXPECT_EQ(status_of(cancelling, bound.id), "cancelling");
  EXPECT_EQ(status_of(cancelling, other.id), "no mission");

  // Another digest: not this mission.
  (void)orch_mission_state().with([&](std::optional<OrchMissionRun>& m) { m->operator_request_sha256 = "x"; return 0; }, "x");
  // The whole list equals the first one: the earlier marks lived in the answers and were not
  // stored with the delivery.
  EXPECT_EQ(delivery_list_command(ws.home.path()), unmarked);

  orch_mission_state().poison();
  EXPECT_EQ(delivery_list_command(ws.home.path()), unmarked);
}

// Runs the refusals first, while the mission is live, so that a wrong stop would be seen, and only
// then the one matching call.
TEST(DeliveryCancelMission, ChecksTheDeliverysOwnMissionThenStopsIt) {
  Workspace ws;
  ScopedEngineRecordsForTests engines;
  ScopedOperatorLaneForTests lane;
  ScopedBuildGoStateForTests go;
  const DeliveryView bound = ws.create();
  const DeliveryView bare = ws.create(false);
  const auto request = ws.link_mission(bound);
  const fs::path stop = ws.home / "orchestra" / "m1.stop";
  // The mission has to be reserved with the same request identity, since the stop is asked for by
  // request and not by delivery.
  ASSERT_TRUE(orch_mission_reserve(
      OrchMissionRun{"m1", stop, 1, 2, request.request_id, request.request_sha256}));
  const auto cancel = [&](const DeliveryView& v, std::string id, std::string sha) {
    return delivery_cancel_mission_command(ws.home.path(), v.id, id, sha);
  };
  // Reads the status through the list command, so the test sees what the page would see.
  const auto status_of_bound = [&] {
    for (const auto& v : delivery_list_command(ws.home.path()))
      if (v["id"] == bound.id) return v["mission"]["execution_status"];
    return Json("missing");
  };

  struct Refusal {
    const DeliveryView* view;
    std::string id, sha, error;
  };
  // The first case has the right identity but a delivery without a mission. The others each change
  // one half of the pair, which shows that neither the id nor the digest is enough alone.
  const std::vector<Refusal> refusals = {
      {&bare, request.request_id, request.request_sha256, "DELIVERY-MISSION: aucune mission liee"},
      {&bound, request.request_id, std::string(64, 'f'), "DELIVERY-MISSION: identite de mission differente"},
      {&bound, "op1800000000000000002", request.request_sha256, "DELIVERY-MISSION: identite de mission differente"},
      // Exact comparison: no trimming.
      {&bound, " " + request.request_id, request.request_sha256, "DELIVERY-MISSION: identite de mission differente"},
  };
  for (const auto& r : refusals) {
    auto out = cancel(*r.view, r.id, r.sha);
    ASSERT_FALSE(out) << r.id;
    EXPECT_EQ(out.error(), r.error);
  }
  // Nothing was stopped: the request waits, the mission runs unsignalled.
  EXPECT_EQ(operator_request_load(ws.home.path(), request.request_id), request);
  // The stop file is the signal to the mission, so its absence shows that no refusal went as far
  // as stopping.
  EXPECT_FALSE(fs::exists(stop));
  EXPECT_EQ(status_of_bound(), "running");

  // An unknown delivery: the workspace's own text.
  const auto unknown = delivery_cancel_mission_command(ws.home.path(), std::string(64, 'c'), request.request_id,
                                                       request.request_sha256);
  ASSERT_FALSE(unknown);
  // Compared with the loader's own error, so the command may not reword it.
  EXPECT_EQ(unknown.error(), delivery_load_view(ws.home.path(), std::string(64, 'c')).error());

  auto stopped = cancel(bound, request.request_id, request.request_sha256);
  ASSERT_TRUE(stopped) << stopped.error();
  // A stop asked for is kept apart from a stop confirmed: cancel_requested is true while
  // stop_confirmed is still false.
  EXPECT_EQ(stopped->dump(), Json({{"request_id", request.request_id},
                                   {"request_sha256", request.request_sha256},
                                   {"cancel_requested", true},
                                   {"stop_confirmed", false},
                                   {"status", "declined"}})
                                 .dump());
  EXPECT_EQ(read_text(stop), "stop\n");
  // The file written by the cancel is the one the list looks for, which ties the two commands
  // together.
  EXPECT_EQ(status_of_bound(), "cancelling");
}

// The Linux tools' search path for the length of a test.
struct LoginPath {
  // The destructor removes the override even when an ASSERT leaves the test early, so later tests
  // do not inherit this path.
  explicit LoginPath(const std::string& path) { wsl_override_login_path(path); }
  ~LoginPath() { wsl_override_login_path(std::nullopt); }
};

// The same call is made twice with the same team. First codex is held at its question and only a
// report comes back; once both workers are ready, a request is filed.
TEST(DeliveryPrepareMission, FilesTheRequestOnlyOnceBothWorkersCanWrite) {
  testing::PrivateTmux tmux;
  LoginPath path{tmux.bin().string() + ":/usr/bin:/bin"};
  testing::OllamaDouble ollama;
  // Points at the double, so the result does not depend on a server running on the machine.
  testing::ScopedEnv host("OLLAMA_HOST", ollama.host());
  ollama.script({{"models", Json::array({{{"name", "qwen2.5:latest"}}})}});
  tmux.script("codex", "start trust\n");  // codex opens on its folder-trust question
  Workspace ws;
  testing::ScopedEnv home_env("CORVANE_HOME", ws.home.path().string());
  const DeliveryView view = ws.create();
  publish_receipt(ws.folder(view),
                  consistent_receipt(view.id, ws.input().scenarios, "baseline", 10, "failed", *view.current_sha256));
  const std::vector<std::string> team = {"fable", "codex"};
  // Counts the mission entries in the delivery's own folder: 0 while blocked, 1 once filed.
  const auto missions = [&] {
    int n = 0;
    for (const auto& name : testing::entry_names(ws.folder(view))) n += name.starts_with("mission-");
    return n;
  };

  // A blocked team is a successful result: the schema and request_prepared tell it from a filed
  // mission, so both are checked.
  auto blocked = delivery_prepare_mission_command(ws.home.path(), view.id, team);
  ASSERT_TRUE(blocked) << blocked.error();
  EXPECT_EQ(blocked->at("schema"), "corvane.delivery-worker-preflight.v1") << blocked->dump();
  EXPECT_EQ(blocked->at("request_prepared"), false);
  ASSERT_EQ(blocked->at("workers").size(), 2u);
  EXPECT_EQ(blocked->at("workers")[1].at("agent"), "codex");
  EXPECT_EQ(blocked->at("workers")[1].at("write_ready"), false);
  // Looks at every request of the home, so one filed under another delivery would be noticed too.
  EXPECT_TRUE(operator_request_list_all(ws.home.path()).empty());
  EXPECT_EQ(missions(), 0);

  // The user answers the question; both workers stay open and are found again.
  tmux.control("codex", "goto ready");
  for (const auto& agent : team) {
    // Readiness comes some time after the answer is given, so it is polled every 100 ms. Each
    // agent has its own 15 seconds.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    for (;;) {
      auto worker = delivery_open_worker(ws.home.path(), view.id, agent);
      if (worker && worker->write_ready) break;
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << agent << " never became ready";
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  auto filed = delivery_prepare_mission_command(ws.home.path(), view.id, team);
  ASSERT_TRUE(filed) << filed.error();
  // The schema has changed from the worker report to the mission, which shows that the second
  // branch was taken.
  ASSERT_EQ(filed->at("schema"), "corvane.delivery-mission.v1") << filed->dump();
  const auto request = operator_request_load(ws.home.path(), filed->at("request_id").get<std::string>());
  ASSERT_TRUE(request);
  EXPECT_EQ(request->status, "pending");
  EXPECT_EQ(missions(), 1);
  // Opening was asked for many times above, yet codex may have started only once: an open worker
  // is found again and not launched twice.
  int starts = 0;
  for (const auto& e : tmux.log("codex")) starts += e["event"] == "start";
  EXPECT_EQ(starts, 1);
}

TEST(DeliveryCommandsCli, EmptyListRefusedInputAndTheTwoClientRule) {
  testing::TempDir home;
  auto list = testing::invoke_cli(home.path(), "delivery_list");
  EXPECT_EQ(list.status, 0u) << list.answer;
  // No deliveries must give an empty array and not null, so the page can go through the answer
  // without a special case.
  EXPECT_EQ(Json::parse(list.answer), Json::array());

  Json input = delivery_testing::sample_input().to_json();
  // Spoils one member of a valid input. The missing "deliveries" folder below shows that the
  // refusal comes before anything is created.
  input["input"] = 1;
  auto prepare = testing::invoke_cli(home.path(), "delivery_prepare", Json{{"input", input}}.dump());
  EXPECT_NE(prepare.status, 0u);
  EXPECT_FALSE(fs::exists(home / "deliveries"));

  // The two names differ and the pair is still refused, so distinct agent names alone do not
  // satisfy this rule.
  auto mission = testing::invoke_cli(home.path(), "delivery_prepare_mission",
                                     Json{{"id", std::string(64, 'a')}, {"agents", {"fable", "kimi"}}}.dump());
  EXPECT_NE(mission.status, 0u);
  EXPECT_EQ(Json::parse(mission.answer), "DELIVERY-MCP: deux clients distincts requis");

  // The stop is wired: an unknown delivery answers the workspace's text.
  auto stop = testing::invoke_cli(home.path(), "delivery_cancel_mission",
                                  Json{{"id", std::string(64, 'a')}, {"requestId", "op1"}, {"requestSha256", "x"}}.dump());
  EXPECT_NE(stop.status, 0u);
  EXPECT_EQ(Json::parse(stop.answer), delivery_load_view(home.path(), std::string(64, 'a')).error());
}

// The process running a check killed while its browser runs: the next check
// is taken at once and reaches its verdict, and the killed check's judge,
// driver and browser all end with it.
TEST(DeliveryVerify, SlowCheckAfterAKilledProcess) {
  Workspace ws;
  auto input = ws.input();
  Json steps = Json::array();
  // Three waits of 1000 ms keep the check busy for about 3 seconds, which leaves time to see the
  // browser and kill the process during the run.
  for (int i = 0; i < 3; ++i) steps.push_back(Json{{"op", "wait"}, {"ms", 1000}});
  steps.push_back(Json{{"op", "selector_visible"}, {"selector", "#go"}});
  input.scenarios = {Json{{"schema", "corvane.web-tests.v1"}, {"steps", steps}}};
  const DeliveryView view = delivery_create(ws.home.path(), input).value();
  const std::string args = Json{{"id", view.id}, {"baseline", false}}.dump();
  // The process id keeps this mark apart from that of another test run on the same machine.
  const std::string mark = fmt::format("killed-{}", ::getpid());

  // Set up before the launch. The mark is an environment variable, which child processes normally
  // inherit, so they can be recognised after their parent is gone.
  testing::ProcessWatch watch("CORVANE_TEST_CHECK", mark);
  auto killed = Child::spawn(Command(testing::corvane_bin().string())
                                 .arg("invoke")
                                 .arg("delivery_verify")
                                 .arg(args)
                                 .set_env("CORVANE_HOME", ws.home.path().string())
                                 .set_env("CORVANE_TEST_CHECK", mark),
                             {.in = Stdio::Null, .out = Stdio::Null, .err = Stdio::Null});
  ASSERT_TRUE(killed);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  // Waits for the browser to be seen, up to 120 seconds. A kill before that would show nothing
  // about the browser ending with its check.
  while (watch.seen("chrom") == 0 && std::chrono::steady_clock::now() < deadline) {
    watch.sample();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_GE(watch.seen("chrom"), 1u) << "no browser started";
  ::kill(killed->pid(), SIGKILL);
  (void)killed->wait();
  // The page shows it cut short and offers the check again.
  EXPECT_EQ(delivery_load_view(ws.home.path(), view.id).value().status, "interrupted");

  // Runs under another mark, so its own processes are not taken for survivors of the killed check.
  auto again = testing::invoke_cli(ws.home.path(), "delivery_verify", args, std::nullopt,
                                   {{"CORVANE_TEST_CHECK", "again"}});
  ASSERT_EQ(again.status, 0u) << again.answer;
  // A verdict of its own, whatever the machine's pace let the browser judge.
  const Json answer = Json::parse(again.answer);
  // Any finished status will do: the test asks that the check reaches an end, not that the page
  // passes.
  EXPECT_NE(answer.at("candidate").at("status"), "running") << again.answer;
  // One scenario was given, so exactly one check is expected; the killed run must not add another.
  EXPECT_EQ(answer.at("candidate").at("checks").size(), 1u) << again.answer;
  EXPECT_EQ(watch.alive_after_settling(), 0u) << watch.describe();
}

}  // namespace
}  // namespace corvane
