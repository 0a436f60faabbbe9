/*
 * Ties a build run to one named lease in the continuity folder. Taking, probing and clearing all
 * derive the name through build_lease_name, so they agree on the lease for a given run id.
 */
#include "orchestration/build_lease.hpp"

#include "continuity/record.hpp"
#include "platform/clock.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kPrefix = "build-";
// Another prefix for digests, so that no run id can name a digest's lease.
constexpr std::string_view kDigestPrefix = "buildsha-";

}  // namespace

std::string build_lease_name(std::string_view run_id) {
  std::string name = std::string(kPrefix) + std::string(run_id);
  if (lease_name_valid(name)) return name;
  // The digest is cut so that prefix and hex together stay within kLeaseNameMax characters.
  return std::string(kDigestPrefix) + sha256_hex(run_id).substr(0, kLeaseNameMax - kDigestPrefix.size());
}

Result<LeaseGuard> build_lease_take(const fs::path& home, std::string_view run_id) {
  const fs::path folder = continuity_dir(home);
  auto taken = lease_live_try_acquire_below(home, folder, build_lease_name(run_id));
  if (taken) return taken;
  // Asked only after a failed take, to tell a live holder from other failures, whose own error is
  // passed on.
  if (build_run_live(home, run_id)) return std::unexpected(std::string("construction déjà en cours dans un autre processus"));
  return std::unexpected(taken.error());
}

bool build_run_live(const fs::path& home, std::string_view run_id) {
  return lease_live_holder(continuity_dir(home), build_lease_name(run_id)).has_value();
}

void build_lease_clear_dead(const fs::path& home, std::string_view run_id) {
  (void)lease_remove_if_holder_gone(continuity_dir(home), build_lease_name(run_id));
}

}  // namespace corvane
