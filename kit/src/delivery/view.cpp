/*
 * Works out the state of a delivery from the files in its folder and turns it into text or JSON.
 * Loading a view starts from the contract, then collects the latest check job, both receipts and
 * fresh digests of the copies and the source into one Gathered value. status_from_rules picks a
 * first status from it, after which load_view_at applies the local acceptance and then the job, so
 * the order of those three steps decides the result. The load overloads differ in what the caller
 * already holds: a contract, the registered projects or an open folder. delivery_open_locked adds
 * the lease for callers that go on to act on the view.
 */
#include "delivery/view.hpp"

#include <fcntl.h>

#include <algorithm>

#include "delivery/checks.hpp"
#include "delivery/contract.hpp"
#include "delivery/files.hpp"
#include "delivery/mission.hpp"
#include "delivery/scans.hpp"
#include "delivery/status.hpp"
#include "platform/clock.hpp"
#include "platform/files.hpp"
#include "platform/lease.hpp"
#include "platform/text.hpp"

namespace corvane {

// For objective X and files a.html and b.css, the text is X, a blank line, then "Livraison", the
// id, and the sentence ending in "a.html, b.css.". An empty list leaves nothing between the colon
// and the full stop.
std::string delivery_view_task(std::string_view objective, std::string_view delivery_id,
                               std::span<const std::string> files) {
  std::string task(objective);
  task += "\n\nLivraison ";
  task += delivery_id;
  task += ". Corrige uniquement ces fichiers dans cette copie : ";
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (i > 0) task += ", ";
    task += files[i];
  }
  task +=
      ". Les gates externes sont les criteres de reception : ne les modifie pas. Conserve les fonctions existantes. "
      "Aucun deploiement ni modification du projet original.";
  return task;
}

std::vector<std::string> delivery_view_remaining(std::string_view status) {
  std::vector<std::string> out;
  // Every status but accepted keeps this entry, so a stale or stopped delivery lists it too.
  if (status != delivery_status::kAccepted) out.emplace_back("Acceptation locale du rendu et de la pertinence");
  out.emplace_back("Integration au projet original et publication non effectuees");
  out.emplace_back("Recette statique sur fichiers selectionnes ; pas de backend ni de dependances a installer");
  return out;
}

namespace {

// The file name comes from the digest of the current copy, so an edit to the copy makes the review
// drop out of sight, and restoring the same bytes brings it back.
std::optional<LocalReview> read_review(int dir, const std::filesystem::path& folder, std::string_view delivery_id,
                                       const std::optional<std::string>& current_sha256) {
  if (!current_sha256) return std::nullopt;
  auto bytes = delivery_read_file_at(dir, folder, delivery_review_name(*current_sha256), 2'048);
  if (!bytes) return std::nullopt;
  auto review = LocalReview::deserialize(*bytes);
  // The name is not enough: a review taken from another delivery, or renamed to this digest, is
  // rejected because the id and digest inside must match as well.
  if (!review || review->delivery_id != delivery_id || review->artifact_sha256 != *current_sha256) {
    return std::nullopt;
  }
  return std::move(*review);
}

}  // namespace

std::optional<LocalReview> delivery_view_review(const std::filesystem::path& folder, std::string_view delivery_id,
                                                const std::optional<std::string>& current_sha256) {
  // -1 selects reading by path, as this caller has no open descriptor of the folder.
  return read_review(-1, folder, delivery_id, current_sha256);
}

std::string delivery_view_text(const DeliveryView& view) { return json_compact(view.to_json()); }

std::string delivery_views_text(std::span<const DeliveryView> views) {
  Json list = Json::array();
  for (const auto& view : views) list.push_back(view.to_json());
  return json_compact(list);
}

}  // namespace corvane


namespace corvane {
namespace {

namespace s = delivery_status;

// The count must match exactly. all_of is true for an empty list, so without the size test a
// receipt with no checks would pass as consistent.
bool consistent_checks(const Receipt& receipt, std::size_t scenarios) {
  return receipt.checks.size() == scenarios &&
         std::all_of(receipt.checks.begin(), receipt.checks.end(), delivery_check_coherent);
}

// True for an empty list too, which is why callers pair it with consistent_checks.
bool all_passed(const Receipt& receipt) {
  return std::all_of(receipt.checks.begin(), receipt.checks.end(), [](const Check& c) { return c.passed; });
}

bool is_final(std::string_view status) {
  return status == s::kStale || status == s::kPassed || status == s::kFailed || delivery_status_is_stop(status);
}

// As delivery_view_review, through the folder held open in `dir`; a file the
// whole listing of the folder does not show is not looked for.
std::optional<LocalReview> review_at(int dir, const DeliveryListing& listing, std::string_view delivery_id,
                                     const std::optional<std::string>& current_sha256) {
  if (!current_sha256) return std::nullopt;
  const std::string name = delivery_review_name(*current_sha256);
  // One entry marked unreadable makes the listing inconclusive, so the read is then tried even if
  // the name was not seen.
  const bool listed = std::ranges::any_of(
      listing.entries, [&](const DeliveryListingEntry& entry) { return !entry.readable || entry.name == name; });
  if (!listed) return std::nullopt;
  return read_review(dir, listing.folder, delivery_id, current_sha256);
}

// The flags start at false, so a file that cannot be read counts against the delivery: an unread
// baseline is not intact, an unread source is not unchanged.
struct Gathered {
  std::optional<CheckJob> job;
  // Set once the end marker was both read and parsed; a marker that is not valid JSON counts as
  // absent.
  bool job_finished = false;
  Json finished_marker;
  std::optional<Receipt> baseline;
  std::optional<Receipt> candidate;
  // Empty when the candidate copy could not be read under the contract, which the rules report as
  // a scope violation.
  std::optional<std::string> current_sha256;
  bool source_unchanged = false;
  bool baseline_intact = false;
  bool reproduced = false;
  std::uint64_t now = 0;
  // The check runner's lease is left by a process that no longer runs.
  bool runner_gone = false;
};

// The first matching rule wins, so moving one changes results. A running check comes first, then
// the integrity of baseline, scope and source, then what the receipts say.
std::string status_from_rules(const Contract& contract, const Gathered& g) {
  const auto& B = g.baseline;
  const auto& C = g.candidate;
  const std::size_t scenarios = contract.input.scenarios.size();
  const std::string& baseline_sha = contract.baseline_sha256;
  // 1. A check under way.
  if (const Receipt* running = delivery_latest_running_receipt(B, C)) {
    // The comparison is strict: with a deadline of 1066 the check is still verifying at 1066 and
    // interrupted at 1067, unless its runner is already gone.
    return std::string(g.now > running->deadline || g.runner_gone ? s::kInterrupted : s::kVerifying);
  }
  if (!g.baseline_intact) return std::string(s::kBaselineChanged);
  if (!g.current_sha256) return std::string(s::kScopeViolation);
  if (!g.source_unchanged) return std::string(s::kSourceChanged);
  if (B && delivery_baseline_stop_applies(*B, C)) return B->status;
  // Measured against the baseline digest, so this is true for a candidate check that passed on the
  // unedited copy.
  const bool c_fully_passed = C && delivery_receipt_fully_passed(*C, scenarios, baseline_sha);
  if (B && delivery_receipt_fully_passed(*B, scenarios, baseline_sha) && *g.current_sha256 == baseline_sha &&
      (!C || c_fully_passed)) {
    return std::string(s::kAlreadySatisfied);
  }
  // Without a candidate receipt the baseline decides: a reproduced failure means an edit is
  // awaited, anything else that the fault was not shown yet.
  if (!C) return std::string(g.reproduced ? s::kAwaitingCandidate : s::kBaselineNotReproduced);
  if (delivery_status_is_stop(C->status)) return C->status;
  if (!g.reproduced) return std::string(s::kBaselineNotReproduced);
  // Tested before the candidate's verdict, because a pass or fail says nothing about bytes edited
  // since the check.
  if (*g.current_sha256 != C->artifact_sha256) return std::string(s::kStale);
  if (C->status == s::kPassed) {
    // The baseline has failed on its own bytes by this point, so a pass recorded for the same
    // digest contradicts it and makes the receipt inconsistent.
    const bool sound = consistent_checks(*C, scenarios) && all_passed(*C) && C->artifact_sha256 != baseline_sha;
    return std::string(sound ? s::kTechnicalChecksPassed : s::kReceiptInconsistent);
  }
  return C->status;
}

}  // namespace

bool delivery_status_is_stop(std::string_view status) {
  return status == s::kTimeout || status == s::kCancelled || status == s::kBlockedPrerequisite;
}

bool delivery_receipt_fully_passed(const Receipt& receipt, std::size_t scenarios, std::string_view sha256) {
  return consistent_checks(receipt, scenarios) && receipt.status == s::kPassed && all_passed(receipt) &&
         receipt.artifact_sha256 == sha256;
}

// Attempt ids are compared as text, which follows the numeric order as long as they have the same
// width. A baseline stopped at attempt 70 outranks a candidate at 55, and a candidate at 71 would
// lift the stop.
bool delivery_baseline_stop_applies(const Receipt& baseline, const std::optional<Receipt>& candidate) {
  return delivery_status_is_stop(baseline.status) && (!candidate || candidate->attempt_id < baseline.attempt_id);
}

bool delivery_job_has_result(const CheckJob& job, const std::optional<Receipt>& baseline,
                             const std::optional<Receipt>& candidate) {
  for (const auto* r : {&baseline, &candidate}) {
    if (!*r || (*r)->phase != job.phase || !is_final((*r)->status)) continue;
    const auto attempt = text_parse_u64((*r)->attempt_id);
    // Attempt numbers and queue times share one scale: for a job queued at 50, attempt 55 counts
    // as its result and attempt 30 belongs to earlier work. An id that does not parse is passed
    // over.
    if (attempt && *attempt >= job.queued_at) return true;
  }
  return false;
}

Result<DeliveryView> delivery_load_view(const std::filesystem::path& home, std::string_view delivery_id) {
  DeliverySourceProjects projects(home);
  return delivery_load_view(home, delivery_id, projects);
}

namespace {

// Declared ahead because the overloads below call it before its definition.
Result<DeliveryView> load_view_at(const std::filesystem::path& home, std::string_view delivery_id,
                                  const LoadedContract& loaded, DeliverySourceProjects& projects, int dir);

}  // namespace

Result<DeliveryView> delivery_load_view(const std::filesystem::path& home, std::string_view delivery_id,
                                        DeliverySourceProjects& projects, int root) {
  // The folder opened for the contract serves every read of the view.
  UniqueFd dir;
  auto loaded = delivery_load_contract(home, delivery_id, dir, root);
  if (!loaded) return std::unexpected(loaded.error());
  // `dir` closes when this function returns, so the view has to be complete by then.
  return load_view_at(home, delivery_id, *loaded, projects, dir.fd);
}

Result<DeliveryView> delivery_load_view(const std::filesystem::path& home, std::string_view delivery_id,
                                        const LoadedContract& loaded) {
  DeliverySourceProjects projects(home);
  return delivery_load_view(home, delivery_id, loaded, projects);
}

Result<DeliveryView> delivery_load_view(const std::filesystem::path& home, std::string_view delivery_id,
                                        const LoadedContract& loaded, DeliverySourceProjects& projects) {
  const UniqueFd dir(open_no_links(loaded.folder, O_RDONLY | O_DIRECTORY));
  return load_view_at(home, delivery_id, loaded, projects, dir.fd);
}

namespace {

// The view, each file of the folder read through `dir`, which holds it open
// (-1: by path).
Result<DeliveryView> load_view_at(const std::filesystem::path& home, std::string_view delivery_id,
                                  const LoadedContract& loaded, DeliverySourceProjects& projects, int dir) {
  const auto& folder = loaded.folder;
  const Contract& contract = loaded.contract;
  Gathered g;
  auto listing = delivery_list_folder_at(dir, folder);
  if (!listing) return std::unexpected(std::string("DELIVERY-CHECK: historique indisponible"));
  if (auto job_file = delivery_latest_check_job(*listing)) {
    // An unreadable or malformed job file fails the whole view, whereas a bad end marker just
    // leaves the job unfinished.
    auto bytes = delivery_read_file_at(dir, folder, job_file->path.filename().native(), 1'024);
    if (!bytes) return std::unexpected(bytes.error());
    auto job = CheckJob::deserialize(*bytes);
    if (!job) return std::unexpected(std::string("DELIVERY-CHECK: etat invalide"));
    g.job = std::move(*job);
    // The marker's name carries the queue time of this job, so the marker of an earlier job cannot
    // end it.
    if (auto marker = delivery_read_file_at(dir, folder, delivery_check_finished_name(g.job->queued_at), 4'096)) {
      if (auto parsed = json_parse_strict(*marker)) {
        g.job_finished = true;
        g.finished_marker = std::move(*parsed);
      }
    }
  }
  // One listing serves the job, both receipts and the mission.
  auto baseline = delivery_load_receipt(*listing, "baseline", delivery_id);
  if (!baseline) return std::unexpected(baseline.error());
  auto candidate = delivery_load_receipt(*listing, "candidate", delivery_id);
  if (!candidate) return std::unexpected(candidate.error());
  g.baseline = std::move(*baseline);
  g.candidate = std::move(*candidate);
  if (auto copy = delivery_read_candidate_at(dir, folder, contract)) {
    g.current_sha256 = static_snapshot_sha256(*copy);
  }
  if (const auto& source = projects.source_sha256(contract.input)) {
    g.source_unchanged = *source == contract.baseline_sha256;
  }
  if (auto copy = delivery_read_baseline_at(dir, folder, contract)) {
    g.baseline_intact = static_snapshot_sha256(*copy) == contract.baseline_sha256;
  }
  // One clock reading serves the receipt's deadline and the job's, so both are judged at the same
  // instant.
  g.now = unix_now_secs();
  // Only a check under way asks after its runner: listings stay as cheap as before.
  g.runner_gone = delivery_latest_running_receipt(g.baseline, g.candidate) && lease_holder_gone(folder, "delivery");
  const std::size_t scenarios = contract.input.scenarios.size();
  if (const auto& B = g.baseline) {
    // A reproduced fault needs a failed status, at least one failing check and the contract's own
    // bytes; a failed status over passing checks does not count.
    g.reproduced = consistent_checks(*B, scenarios) && B->status == s::kFailed && !all_passed(*B) &&
                   B->artifact_sha256 == contract.baseline_sha256;
  }

  DeliveryView view;
  view.status = status_from_rules(contract, g);
  view.local_review = review_at(dir, *listing, delivery_id, g.current_sha256);
  // A review lifts this one status. Beside any other, such as source_changed, it is loaded into
  // the view but does not alter the status.
  if (view.status == s::kTechnicalChecksPassed && view.local_review) view.status = s::kAccepted;
  if (g.job) {
    const CheckJob& job = *g.job;
    const bool job_has_result = delivery_job_has_result(job, g.baseline, g.candidate);
    // A worker that died between its result and its end marker did finish
    // its check: the result speaks, not the missing marker.
    if (!g.job_finished && !job_has_result) {
      // A check started after the job's deadline belongs to later work, so the abandoned job no
      // longer speaks. With a deadline of 1000, a receipt started at 1001 is enough.
      const bool newer_run = (g.baseline && g.baseline->started_at > job.deadline) ||
                             (g.candidate && g.candidate->started_at > job.deadline);
      // An open job replaces whatever the rules and the review gave, which is how a queued check
      // shows before it has written a receipt.
      if (!newer_run) view.status = g.now > job.deadline ? s::kInterrupted : s::kVerifying;
    }
    // An error in the marker means the job ended without running its check. A result that did
    // arrive outweighs it.
    if (g.job_finished && g.finished_marker.is_object() && !job_has_result) {
      const Json* error = json_find(g.finished_marker, "error");
      if (error && !error->is_null()) view.status = s::kBlockedPrerequisite;
    }
  }

  auto files = delivery_file_list(contract.input);
  if (!files) return std::unexpected(files.error());
  view.id = std::string(delivery_id);
  view.project_id = delivery_copy_project_id(delivery_id);
  view.source_project_id = contract.input.source_project_id;
  view.entrypoint = contract.input.entrypoint;
  view.objective = contract.input.objective;
  view.task = delivery_view_task(contract.input.objective, delivery_id, *files);
  // The moves empty `g`, so they must follow its last use by the rules, the review and the job.
  view.baseline = std::move(g.baseline);
  view.candidate = std::move(g.candidate);
  view.current_sha256 = std::move(g.current_sha256);
  view.source_unchanged = g.source_unchanged;
  // Built from the final status, after the overrides, or an accepted delivery could still list its
  // acceptance as pending.
  view.remaining = delivery_view_remaining(view.status);
  view.mission = delivery_load_mission(home, *listing, delivery_id);
  return view;
}

}  // namespace

Result<LockedDelivery> delivery_open_locked(const std::filesystem::path& home, std::string_view delivery_id) {
  auto loaded = delivery_load_contract(home, delivery_id);
  if (!loaded) return std::unexpected(loaded.error());
  auto lease = lease_lock_acquire(loaded->folder, "delivery");
  if (!lease) return std::unexpected(lease.error());
  // Loaded under the lease, since a view taken earlier could miss what the previous holder wrote.
  // The contract can be read before it because it does not change.
  auto view = delivery_load_view(home, delivery_id, *loaded);
  if (!view) return std::unexpected(view.error());
  return LockedDelivery{std::move(*loaded), std::move(*lease), std::move(*view)};
}

bool delivery_copy_checked(const DeliveryView& view, std::string_view expected_sha256) {
  const bool checked =
      view.status == delivery_status::kTechnicalChecksPassed || view.status == delivery_status::kAccepted;
  // Guards against acting on a copy edited after the page was shown: the status may be good again
  // for new bytes, but the digest then differs.
  return checked && view.current_sha256 && *view.current_sha256 == expected_sha256;
}

}  // namespace corvane
