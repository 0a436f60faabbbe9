#include "delivery/review.hpp"

#include <fcntl.h>

#include <algorithm>

#include "delivery/contract.hpp"
#include "delivery/files.hpp"
#include "delivery/scans.hpp"
#include "delivery/status.hpp"
#include "delivery/view.hpp"
#include "judge/static_site.hpp"
#include "platform/clock.hpp"
#include "platform/files.hpp"

namespace corvane {

namespace fs = std::filesystem;

Result<DeliveryView> delivery_accept_copy(const fs::path& home, std::string_view delivery_id,
                                          std::string_view expected_sha256) {
  // The lease is held through the final reload: no check run changes the
  // copy in between.
  auto opened = delivery_open_locked(home, delivery_id);
  if (!opened) return std::unexpected(opened.error());
  const auto* loaded = &opened->loaded;
  const auto* view = &opened->view;
  if (!delivery_copy_checked(*view, expected_sha256)) {
    return std::unexpected(std::string("DELIVERY-REVIEW: copie non verifiee ou modifiee depuis son affichage"));
  }
  // Already accepted: the view just loaded under the lease is the answer.
  if (view->local_review) return std::move(opened->view);
  if (!view->candidate) return std::unexpected(std::string("DELIVERY-REVIEW: verification absente"));
  LocalReview review;
  review.delivery_id = std::string(delivery_id);
  review.artifact_sha256 = std::string(expected_sha256);
  review.checked_attempt_id = view->candidate->attempt_id;
  review.accepted_at = unix_now_secs();
  if (auto written = delivery_write_local_review(loaded->folder / delivery_review_name(expected_sha256), review);
      !written) {
    return std::unexpected(written.error());
  }
  return delivery_load_view(home, delivery_id, *loaded);
}

Result<std::string> delivery_preview_phase(const fs::path& home, std::string_view delivery_id,
                                           std::string_view phase) {
  auto loaded = delivery_load_contract(home, delivery_id);
  if (!loaded) return std::unexpected(loaded.error());
  Result<StaticSnapshot> copy = std::unexpected(std::string("DELIVERY-PHASE: phase inconnue"));
  if (phase == "baseline") {
    copy = delivery_read_baseline(loaded->folder, loaded->contract);
  } else if (phase == "candidate") {
    copy = delivery_read_candidate(loaded->folder, loaded->contract);
  }
  if (!copy) return std::unexpected(copy.error());
  return judge_render_static_site_preview(loaded->folder / "scratch", loaded->contract.input.entrypoint, *copy);
}

std::vector<DeliveryView> delivery_list_views(const fs::path& home) {
  // Held open for the whole pass: each delivery is opened from it, and a
  // link anywhere on its path leaves every view out, as the opens by path did.
  const UniqueFd root(open_no_links(delivery_root(home), O_RDONLY | O_NONBLOCK | O_DIRECTORY));
  if (root.fd < 0) return {};
  auto listing = delivery_list_folder_at(root.fd, delivery_root(home));
  if (!listing) return {};
  // The project profiles are read once for the whole list.
  DeliverySourceProjects projects(home);
  auto views = delivery_collect_views(
      *listing, [&](std::string_view id) { return delivery_load_view(home, id, projects, root.fd); });
  std::stable_sort(views.begin(), views.end(),
                   [](const DeliveryView& a, const DeliveryView& b) { return a.id > b.id; });
  return views;
}

}  // namespace corvane
