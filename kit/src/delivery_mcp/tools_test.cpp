/*
 * Drives the tools through delivery_tool_call, the way a caller would. A table of refusals runs
 * against an empty home and shows that the argument checks need no delivery and create none. A
 * second test shows that errors from the workspace reach the caller as they are. The last one
 * follows a delivery through preparation, listing, reading and a cancel request, comparing the
 * answers with the workspace's own view and with the files on disk.
 */
#include "delivery_mcp/tools.hpp"

#include <gtest/gtest.h>

#include "delivery/test_fixture.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using delivery_testing::Workspace;

// Tool names and error texts are written out in the cases rather than taken from the constants, so
// renaming a constant's value fails here.
struct Case {
  std::string tool;
  Json args;
  std::string error;
};

TEST(DeliveryTools, RefusalsNeedNoDelivery) {
  testing::TempDir home;
  // Serves as both delivery id and digest. No delivery exists in this home, so a case that got
  // past the argument checks would meet a workspace error instead of the expected text.
  const std::string id(64, 'a');
  // The order of the checks is part of what is tested. The first two names differ from a real one
  // by a trailing space and a capital letter, as names are compared exactly. {"action": "stop"}
  // lacks an id but reports the action, which is judged first. {"input": null} is present, so it
  // fails as an invalid contract and not as a missing input. For the mission, a non-text agent
  // fails as an invalid team before the count and the names are looked at.
  const std::vector<Case> cases = {
      {"corvane_delivery_get ", Json::object(), "DELIVERY-MCP: outil inconnu"},
      {"Corvane_delivery_get", Json::object(), "DELIVERY-MCP: outil inconnu"},
      {"corvane_delivery_get", Json{{"ID", id}}, "DELIVERY-MCP: argument inconnu"},
      // The unknown name wins over the missing required ones.
      {"corvane_delivery_export", Json{{"zzz", 1}}, "DELIVERY-MCP: argument inconnu"},
      {"corvane_delivery_check", Json{{"action", "cancel"}, {"input", 1}}, "DELIVERY-MCP: argument inconnu"},
      {"corvane_delivery_get", Json{{"artifact_sha256", id}, {"id", id}, {"offset", 32000001}},
       "DELIVERY-MCP: offset invalide"},
      {"corvane_delivery_get", Json{{"artifact_sha256", id}, {"id", id}, {"offset", -1}},
       "DELIVERY-MCP: offset invalide"},
      {"corvane_delivery_get", Json{{"artifact_sha256", id}, {"id", id}, {"offset", 1.5}},
       "DELIVERY-MCP: offset invalide"},
      {"corvane_delivery_get", Json{{"artifact_sha256", id}, {"id", id}, {"offset", "10"}},
       "DELIVERY-MCP: offset invalide"},
      {"corvane_delivery_get", Json{{"artifact_sha256", id}, {"offset", 0}}, "DELIVERY-MCP: id requis"},
      {"corvane_delivery_get", Json{{"artifact_sha256", 5}, {"id", id}}, "DELIVERY-MCP: artifact_sha256 requis"},
      {"corvane_delivery_get", Json{{"id", id}, {"offset", 0}}, "DELIVERY-MCP: empreinte du patch requise"},
      {"corvane_delivery_get", Json{{"id", 7}}, "DELIVERY-MCP: id requis"},
      {"corvane_delivery_check", Json{{"id", id}}, "DELIVERY-MCP: action requis"},
      {"corvane_delivery_check", Json{{"action", "Cancel"}, {"id", id}}, "DELIVERY-MCP: action inconnue"},
      {"corvane_delivery_check", Json{{"action", "stop"}}, "DELIVERY-MCP: action inconnue"},
      {"corvane_delivery_check", Json{{"action", "candidate"}}, "DELIVERY-MCP: id requis"},
      {"corvane_delivery_export", Json{{"expected_sha256", id}}, "DELIVERY-MCP: id requis"},
      {"corvane_delivery_export", Json{{"id", id}}, "DELIVERY-MCP: expected_sha256 requis"},
      {"corvane_delivery_prepare", Json::object(), "DELIVERY-MCP: input requis"},
      {"corvane_delivery_prepare", Json{{"input", nullptr}}, "DELIVERY-MCP: contrat invalide"},
      {"corvane_delivery_prepare", Json{{"input", Json{{"objective", "x"}}}}, "DELIVERY-MCP: contrat invalide"},
      {"corvane_delivery_prepare_mission", Json{{"agents", {"codex", "fable"}}}, "DELIVERY-MCP: id requis"},
      {"corvane_delivery_prepare_mission", Json{{"id", id}}, "DELIVERY-MCP: equipe requise"},
      {"corvane_delivery_prepare_mission", Json{{"agents", {"codex", 3}}, {"id", id}}, "DELIVERY-MCP: equipe invalide"},
      {"corvane_delivery_prepare_mission", Json{{"agents", "codex"}, {"id", id}}, "DELIVERY-MCP: equipe invalide"},
      {"corvane_delivery_prepare_mission", Json{{"agents", {"fable", "fable"}}, {"id", id}},
       "DELIVERY-MCP: deux clients distincts requis"},
      {"corvane_delivery_prepare_mission", Json{{"agents", {"fable", "kimi"}}, {"id", id}},
       "DELIVERY-MCP: deux clients distincts requis"},
      {"corvane_delivery_prepare_mission", Json{{"agents", {"codex"}}, {"id", id}},
       "DELIVERY-MCP: deux clients distincts requis"},
      {"corvane_delivery_prepare_mission", Json{{"agents", {"codex", "fable", "grok"}}, {"id", id}},
       "DELIVERY-MCP: deux clients distincts requis"},
      {"corvane_delivery_prepare_mission", Json{{"agents", {"grok", "codex"}}, {"id", id}, {"open_workers", "true"}},
       "DELIVERY-MCP: open_workers booleen requis"},
  };
  for (const auto& c : cases) {
    const auto r = delivery_tool_call(home.path(), c.tool, c.args);
    // A call that unexpectedly succeeds has to stop the test here, because error() may be read
    // only on a failed result. The arguments are printed, since many cases share a tool name.
    ASSERT_FALSE(r) << c.tool << " " << c.args.dump();
    EXPECT_EQ(r.error(), c.error) << c.tool << " " << c.args.dump();
  }
  // None of these refusals made a delivery folder.
  EXPECT_FALSE(fs::exists(home / "deliveries"));
}

TEST(DeliveryTools, WorkspaceErrorsPassThrough) {
  testing::TempDir home;
  const std::string id(64, 'b');
  // An offset of 32000000 passes the tool's own check and reaches the workspace.
  const auto chunk = delivery_tool_call(home.path(), "corvane_delivery_get",
                                        Json{{"artifact_sha256", id}, {"id", id}, {"offset", 32000000}});
  ASSERT_FALSE(chunk);
  // With a start position of 0, rfind looks for the prefix only at the beginning, so npos means
  // that the refusal did not come from the tool layer.
  EXPECT_EQ(chunk.error().rfind("DELIVERY-MCP", 0), std::string::npos) << chunk.error();
  // The error the workspace gives for this id serves as the reference, which spares the test from
  // fixing its wording.
  const auto load = delivery_load_view(home.path(), id);
  ASSERT_FALSE(load);
  // The two values take different paths: true stops at the delivery_load_view call made before any
  // worker is opened, false gets its error from delivery_prepare_mission_request. The caller must
  // see the same text either way, and no terminal is started by this test.
  for (const Json& open : {Json(true), Json(false)}) {
    const auto r = delivery_tool_call(home.path(), "corvane_delivery_prepare_mission",
                                      Json{{"agents", {"grok", "codex"}}, {"id", id}, {"open_workers", open}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), load.error());
  }
}

TEST(DeliveryTools, ListGetPrepareAndCancel) {
  Workspace ws;
  // No deliveries yet is a success with an empty array, not an error.
  const auto empty = delivery_tool_call(ws.home.path(), "corvane_delivery_get", Json::object());
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ(*empty, (Json{{"deliveries", Json::array()}}));

  const auto made = delivery_tool_call(ws.home.path(), "corvane_delivery_prepare", Json{{"input", ws.input().to_json()}});
  ASSERT_TRUE(made) << made.error();
  const std::string id = (*made)["id"].get<std::string>();
  // The view returned at creation must equal the one loaded afterwards, so a caller need not read
  // the delivery again.
  EXPECT_EQ(*made, delivery_load_view(ws.home.path(), id).value().to_value());

  // The array form of the input is read as well; same input, new nonce, new delivery.
  const Json as_array = Json::array({"site", "index.html", ws.input().objective, ws.input().scenarios,
                                     Json::array({"css/style.css"})});
  // Besides covering the array form, this makes the second delivery that the list below needs.
  ASSERT_TRUE(delivery_tool_call(ws.home.path(), "corvane_delivery_prepare", Json{{"input", as_array}}));

  const auto list = delivery_tool_call(ws.home.path(), "corvane_delivery_get", Json::object());
  ASSERT_TRUE(list);
  ASSERT_EQ((*list)["deliveries"].size(), 2u);
  // The list runs from the greater id to the smaller. The strict comparison also shows that the
  // two deliveries have different ids although their input is the same.
  EXPECT_GT((*list)["deliveries"][0]["id"].get<std::string>(), (*list)["deliveries"][1]["id"].get<std::string>());

  // With an id, the answer is the view itself, without the "deliveries" wrapper used for the list.
  const auto one = delivery_tool_call(ws.home.path(), "corvane_delivery_get", Json{{"id", id}});
  ASSERT_TRUE(one);
  EXPECT_EQ((*one)["id"], id);

  // No check was launched in this test, so this also shows that a cancel request is accepted when
  // nothing is running.
  const auto cancel =
      delivery_tool_call(ws.home.path(), "corvane_delivery_check", Json{{"action", "cancel"}, {"id", id}});
  ASSERT_TRUE(cancel) << cancel.error();
  // The dumped text is compared, which fixes the key order as well as the values. stop_confirmed
  // stays false because the tool does not wait for the stop.
  EXPECT_EQ(cancel->dump(), R"({"cancel_requested":true,"stop_confirmed":false})");
  bool request_written = false;
  // The answer alone would not prove that anything was done, so the delivery's folder is searched
  // for a file whose name starts with "cancel-request-". The |= keeps an earlier match when later
  // names differ.
  for (const auto& e : fs::directory_iterator(ws.folder(delivery_load_view(ws.home.path(), id).value())))
    request_written |= e.path().filename().string().rfind("cancel-request-", 0) == 0;
  EXPECT_TRUE(request_written);
}

}  // namespace
}  // namespace corvane
