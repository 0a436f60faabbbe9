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

// Leaves the lease of a publisher killed while it held it; its owner token.
std::string killed_holder_lease(const fs::path& root) {
  int ready[2];
  EXPECT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    auto lease = lease_lock_acquire(root, "delivery-events");
    const char c = lease ? '1' : '0';
    (void)!::write(ready[1], &c, 1);
    ::pause();
    ::_exit(0);
  }
  char c = 0;
  EXPECT_EQ(::read(ready[0], &c, 1), 1);
  EXPECT_EQ(c, '1');
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ::close(ready[0]);
  ::close(ready[1]);
  return read_text(root / ".delivery-events.lease" / "owner");
}

// A holder proven gone leaves its lease to the next publisher at once.
TEST(DeliveryEventsLease, KilledHolderLeavesItsLeaseAtOnce) {
  TempDir home;
  const fs::path root = home / "deliveries";
  fs::create_directories(root);
  killed_holder_lease(root);
  const auto staging = make_staging(home.path(), hex_id(1));
  const auto final_dir = final_of(home.path(), hex_id(1), hex_id(2));
  ASSERT_TRUE(delivery_events_publish_ready(home.path(), staging, final_dir, manifest_of(hex_id(1), hex_id(2))));
  EXPECT_TRUE(fs::exists(final_dir / "notification.json"));
  EXPECT_FALSE(fs::exists(root / ".delivery-events.lease"));
}

// A holder that cannot be proven gone (its token names only its time, pid
// and stamp, as older holders write it) blocks until its lease is old enough.
TEST(DeliveryEventsLease, HolderNotProvenGoneBlocksUntilItsLeaseIsOldEnough) {
  TempDir home;
  const fs::path root = home / "deliveries";
  fs::create_directories(root);
  const auto token = killed_holder_lease(root);
  const auto third = token.find(':', token.find(':', token.find(':') + 1) + 1);
  const fs::path owner = root / ".delivery-events.lease" / "owner";
  write_text(owner, token.substr(0, third));

  const auto staging = make_staging(home.path(), hex_id(1));
  const auto final_dir = final_of(home.path(), hex_id(1), hex_id(2));
  const auto busy = error_of(delivery_events_publish_ready(home.path(), staging, final_dir,
                                                           manifest_of(hex_id(1), hex_id(2))));
  EXPECT_TRUE(busy.starts_with("verrou inter-processus delivery-events occupe; libre des que son detenteur a fini, "
                               "au plus tard dans "))
      << busy;
  EXPECT_FALSE(fs::exists(staging / "notification.json"));

  // Aged past the limit, it is broken by the next taker.
  write_text(owner, fmt::format("{}{}", unix_now_secs() - kLeaseStaleSecs - 5, token.substr(token.find(':'), third - token.find(':'))));
  ASSERT_TRUE(delivery_events_publish_ready(home.path(), staging, final_dir, manifest_of(hex_id(1), hex_id(2))));
  EXPECT_TRUE(fs::exists(final_dir / "notification.json"));
  EXPECT_FALSE(fs::exists(root / ".delivery-events.lease"));
}

}  // namespace
}  // namespace corvane
