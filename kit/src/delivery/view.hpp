#pragma once
// The derived fields of a delivery view and its two outputs: the page's JSON
// text (keys in declared order) and the tools' value (keys sorted).
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "delivery/contract.hpp"
#include "delivery/records.hpp"
#include "platform/lease.hpp"
#include "platform/error.hpp"

namespace corvane {

// The instruction given to an agent working on the candidate copy.
std::string delivery_view_task(std::string_view objective, std::string_view delivery_id,
                               std::span<const std::string> files);

// What is left to do by hand: three texts, two once accepted.
std::vector<std::string> delivery_view_remaining(std::string_view status);

// accepted-<current_sha256>.json when it is a LocalReview of this delivery
// and this copy; none on any failure, without error.
std::optional<LocalReview> delivery_view_review(const std::filesystem::path& folder, std::string_view delivery_id,
                                                const std::optional<std::string>& current_sha256);

// The whole view of one delivery, derived afresh from its folder.
Result<DeliveryView> delivery_load_view(const std::filesystem::path& home, std::string_view delivery_id);
// The same with the registered projects of a pass over many deliveries, and
// the deliveries folder it holds open (as delivery_load_contract).
Result<DeliveryView> delivery_load_view(const std::filesystem::path& home, std::string_view delivery_id,
                                        DeliverySourceProjects& projects, int root = -1);
// The same from a contract the caller has already loaded: contract.json is
// written once and its id is its digest, so it is not read again.
Result<DeliveryView> delivery_load_view(const std::filesystem::path& home, std::string_view delivery_id,
                                        const LoadedContract& loaded);
Result<DeliveryView> delivery_load_view(const std::filesystem::path& home, std::string_view delivery_id,
                                        const LoadedContract& loaded, DeliverySourceProjects& projects);

// One consistent check per scenario, status "passed", every check passed,
// and the receipt's artifact is `sha256`.
bool delivery_receipt_fully_passed(const Receipt& receipt, std::size_t scenarios, std::string_view sha256);
// timeout, cancelled or blocked_prerequisite.
bool delivery_status_is_stop(std::string_view status);
// A stopped baseline decides while no newer candidate attempt exists.
bool delivery_baseline_stop_applies(const Receipt& baseline, const std::optional<Receipt>& candidate);
// A receipt of the job's phase, final, from an attempt started at or after
// the job was queued.
bool delivery_job_has_result(const CheckJob& job, const std::optional<Receipt>& baseline,
                             const std::optional<Receipt>& candidate);

// The contract, the delivery's "delivery" lease and its view, in that order;
// the lease is held while the result lives. The first failure is returned.
struct LockedDelivery {
  LoadedContract loaded;
  LeaseGuard lease;
  DeliveryView view;
};
Result<LockedDelivery> delivery_open_locked(const std::filesystem::path& home, std::string_view delivery_id);

// The copy passed its checks (accepted or not) and is still the one the page
// showed as `expected_sha256`.
bool delivery_copy_checked(const DeliveryView& view, std::string_view expected_sha256);

// The page's text of one view and of a list of views.
std::string delivery_view_text(const DeliveryView& view);
std::string delivery_views_text(std::span<const DeliveryView> views);

}  // namespace corvane
