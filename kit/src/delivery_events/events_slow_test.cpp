// A publisher killed while it holds the lease.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "delivery_events/events.hpp"
#include "delivery_events/test_support.hpp"
#include "platform/lease.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using namespace delivery_events_testing;
using testing::TempDir;
using testing::read_text;
using testing::write_text;

TEST(DeliveryEventsLease, KilledHolderBlocksUntilItsLeaseIsOldEnough) {
  TempDir home;
  const fs::path root = home / "deliveries";
  fs::create_directories(root);
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto lease = lease_lock_acquire(root, "delivery-events");
    const char c = lease ? '1' : '0';
    (void)::write(ready[1], &c, 1);
    ::pause();
    ::_exit(0);
  }
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, '1');
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ::close(ready[0]);
  ::close(ready[1]);

  const auto staging = make_staging(home.path(), hex_id(1));
  const auto final_dir = final_of(home.path(), hex_id(1), hex_id(2));
  EXPECT_EQ(error_of(delivery_events_publish_ready(home.path(), staging, final_dir, manifest_of(hex_id(1), hex_id(2)))),
            "verrou inter-processus delivery-events occupe; reessaie dans quelques secondes");
  EXPECT_FALSE(fs::exists(staging / "notification.json"));

  // The dead holder's lease, aged past the limit, is broken by the next taker.
  const fs::path owner = root / ".delivery-events.lease" / "owner";
  auto token = read_text(owner);
  write_text(owner, fmt::format("{}{}", unix_now_secs() - kLeaseStaleSecs - 5, token.substr(token.find(':'))));
  ASSERT_TRUE(delivery_events_publish_ready(home.path(), staging, final_dir, manifest_of(hex_id(1), hex_id(2))));
  EXPECT_TRUE(fs::exists(final_dir / "notification.json"));
  EXPECT_FALSE(fs::exists(root / ".delivery-events.lease"));
}

}  // namespace
}  // namespace corvane
