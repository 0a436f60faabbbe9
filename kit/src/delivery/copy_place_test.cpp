// What a folder is to the deliveries, judged by place, and which Operator
// request is a delivery's own mission.
#include <gtest/gtest.h>

#include "delivery/mission.hpp"
#include "delivery/test_fixture.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using delivery_testing::Workspace;

TEST(DeliveryHoldingFolder, FoundByPlaceWhateverTheWayItIsNamed) {
  Workspace ws;
  const DeliveryView view = ws.create();
  const fs::path home = ws.home.path();
  const fs::path copy = ws.folder(view) / "candidate";
  testing::TempDir elsewhere;
  fs::create_directory_symlink(copy, elsewhere / "lien");
  fs::create_directories(home / "deliveries-old" / view.id);
  struct Case {
    fs::path folder;
    std::optional<std::string> holder;
  };
  const Case cases[] = {
      {copy, view.id},
      {copy / "css", view.id},
      {copy / "src" / "absent", view.id},  // not there yet: still the copy's
      {ws.folder(view), view.id},
      {copy.string() + "/", view.id},
      {home / "deliveries" / "x" / ".." / view.id / "candidate", view.id},
      {elsewhere / "lien", view.id},  // a link to the copy
      {elsewhere / "lien" / "css", view.id},
      {home / "deliveries", ""},
      {home / "deliveries" / "pas-un-id", ""},
      {home, std::nullopt},
      {home / "deliveries-old" / view.id, std::nullopt},
      {ws.source.path(), std::nullopt},
      {elsewhere.path(), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(delivery_holding_folder(home, c.folder), c.holder) << c.folder;
}

TEST(DeliveryMissionIsRequest, OnlyTheRequestItsMissionFileNames) {
  Workspace ws;
  const DeliveryView view = ws.create();
  const DeliveryView other = ws.create(false);
  EXPECT_FALSE(delivery_mission_is_request(ws.home.path(), view.id, "op1800000000000000001", std::string(64, 'a')));
  const auto request = ws.link_mission(view);
  EXPECT_TRUE(delivery_mission_is_request(ws.home.path(), view.id, request.request_id, request.request_sha256));
  EXPECT_FALSE(delivery_mission_is_request(ws.home.path(), view.id, request.request_id, std::string(64, 'f')));
  EXPECT_FALSE(delivery_mission_is_request(ws.home.path(), view.id, "op1800000000000000002", request.request_sha256));
  EXPECT_FALSE(delivery_mission_is_request(ws.home.path(), other.id, request.request_id, request.request_sha256));
  EXPECT_FALSE(delivery_mission_is_request(ws.home.path(), "..", request.request_id, request.request_sha256));
}

}  // namespace
}  // namespace corvane
