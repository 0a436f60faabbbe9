/*
 * Runs delivery checks in a separate worker process that shares nothing with its launcher but the
 * delivery folder. The launcher writes a job file, starts the worker with the job's queued_at, and
 * reaps it on a detached thread. The worker reads the phase from that file, runs the checks and
 * leaves a finished marker under the same number. Cancelling also works through files: a numbered
 * request, then a decision for the running attempts it covers.
 */
#include "delivery/launch.hpp"

#include <charconv>

#include <fmt/format.h>
#include <mutex>
#include <thread>

#include "delivery/checks.hpp"
#include "delivery/contract.hpp"
#include "delivery/files.hpp"
#include "delivery/run.hpp"
#include "delivery/scans.hpp"
#include "delivery/status.hpp"
#include "delivery/view.hpp"
#include "platform/clock.hpp"
#include "platform/text.hpp"
#include "platform/lease.hpp"
#include "platform/process.hpp"

namespace corvane {

namespace fs = std::filesystem;

namespace {

// Seconds added to the time of queuing: a job queued at second 1000 carries the deadline 1070.
constexpr std::uint64_t kJobGraceSecs = 70;
// The most bytes the worker reads from a job file; a longer one ends the job with an error.
constexpr std::size_t kJobLimit = 1'024;

std::mutex program_mutex;
std::optional<fs::path> program_override;

// The override is copied under the lock. Without one, the link in /proc names the running
// executable, whatever the working folder or PATH.
Result<fs::path> worker_program() {
  {
    std::lock_guard lock(program_mutex);
    if (program_override) return *program_override;
  }
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec || self.empty()) return std::unexpected(std::string("DELIVERY-CHECK: CLI indisponible"));
  return self;
}

// A null error marks a job that ran to its end. The marker is never replaced, so a second one for
// the same job is an error and the first stands.
Result<void> publish_finished(const fs::path& folder, std::uint64_t queued_at, Json error) {
  Json marker = Json::object();
  marker["error"] = std::move(error);
  return delivery_write_json_new(folder / delivery_check_finished_name(queued_at), marker);
}

}  // namespace

void delivery_set_worker_program_for_tests(std::optional<fs::path> program) {
  std::lock_guard lock(program_mutex);
  program_override = std::move(program);
}

Result<Json> delivery_launch_check(const fs::path& home, std::string_view delivery_id, bool baseline) {
  auto loaded = delivery_load_contract(home, delivery_id);
  if (!loaded) return std::unexpected(loaded.error());
  const fs::path& folder = loaded->folder;
  // Makes the "verifying" test and the queuing one step across processes.
  auto lease = lease_lock_acquire(folder, "delivery-check-launch");
  if (!lease) return std::unexpected(lease.error());
  auto view = delivery_load_view(home, delivery_id, *loaded);
  if (!view) return std::unexpected(view.error());
  Json answer = Json::object();
  answer["delivery_id"] = std::string(delivery_id);
  // A check is already under way, so no job is queued and the answer carries no deadline.
  if (view->status == delivery_status::kVerifying) {
    answer["started"] = false;
    answer["deduplicated"] = true;
    return json_sorted_keys(answer);
  }

  CheckJob job;
  job.queued_at = unix_now_nanos();
  job.phase = baseline ? "baseline" : "candidate";
  job.deadline = unix_now_secs() + kJobGraceSecs;
  // The job has to be on disk before the worker starts, since reading it is the worker's first
  // step.
  if (auto written = delivery_write_json_new(folder / delivery_check_job_name(job.queued_at), job); !written) {
    return std::unexpected(written.error());
  }
  auto program = worker_program();
  if (!program) return std::unexpected(program.error());

  Command command(program->string());
  command.arg("delivery").arg("check-worker").arg(std::string(delivery_id)).arg(std::to_string(job.queued_at));
  command.set_env("CORVANE_HOME", home.string());
  SpawnOptions options;
  options.in = Stdio::Null;
  options.out = Stdio::Null;
  options.err = Stdio::Null;
  // In a session of its own the worker is cut off from the caller's terminal and outlives its
  // hangup.
  options.new_session = true;
  auto child = Child::spawn(command, options);
  if (!child) {
    // No worker exists to end this job, so the launcher writes the marker in its place.
    if (auto marked = publish_finished(folder, job.queued_at, "worker_unavailable"); !marked) {
      return std::unexpected(marked.error());
    }
    return std::unexpected(std::string("DELIVERY-CHECK: lancement impossible"));
  }
  // One thread owns the worker until it is reaped; its status is not ours.
  std::thread([worker = std::move(*child)]() mutable { (void)worker.wait(); }).detach();
  answer["started"] = true;
  answer["deduplicated"] = false;
  answer["deadline"] = job.deadline;
  return json_sorted_keys(answer);
}

Result<void> delivery_cancel_checks(const fs::path& home, std::string_view delivery_id) {
  auto loaded = delivery_load_contract(home, delivery_id);
  if (!loaded) return std::unexpected(loaded.error());
  const fs::path& folder = loaded->folder;
  const std::uint64_t n = unique_timestamp_nanos();
  // Twenty digits hold the largest 64-bit number, and the zero padding makes names sort in numeric
  // order.
  if (auto written = delivery_write_new_file(folder / fmt::format("cancel-request-{:020}", n), "cancelled");
      !written) {
    return std::unexpected(written.error());
  }
  for (std::string_view phase : {"baseline", "candidate"}) {
    auto latest = delivery_load_receipt(folder, phase, delivery_id);
    if (!latest) return std::unexpected(latest.error());
    if (!*latest || (*latest)->status != delivery_status::kRunning) continue;
    auto attempt = text_parse_u64((*latest)->attempt_id);
    // An attempt numbered after the request is left alone: request 500 cancels attempt 400 but not
    // 600.
    if (!attempt || *attempt > n) continue;
    // When the run decided first, its result stands.
    if (auto decided = delivery_publish_decision(folder, (*latest)->attempt_id, true); !decided) {
      return std::unexpected(decided.error());
    }
  }
  return {};
}

int delivery_check_worker(const fs::path& home, std::string_view delivery_id, std::string_view queued_text) {
  auto queued_at = text_parse_u64(queued_text);
  auto folder = delivery_dir_for_id(home, delivery_id);
  // Without a valid number and folder there is nowhere to put a marker, so only the exit status
  // tells.
  if (!queued_at || !folder) return 2;
  // The job file names the phase; a job that cannot be read ends with its error.
  std::string error;
  // The steps form one chain that stops at the first error. A job whose own queued_at differs from
  // the number in its file name is refused.
  auto bytes = delivery_read_file_limited(*folder / delivery_check_job_name(*queued_at), kJobLimit);
  if (!bytes) {
    error = bytes.error();
  } else if (auto job = CheckJob::deserialize(*bytes); !job || job->queued_at != *queued_at) {
    error = "DELIVERY-CHECK: etat invalide";
  } else if (auto ran = delivery_run_checks(home, delivery_id, job->phase, kDeliveryMaxBudget, std::nullopt,
                                            *queued_at);
             !ran) {
    error = ran.error();
  }
  auto marked = publish_finished(*folder, *queued_at, error.empty() ? Json(nullptr) : Json(error));
  // Zero means the checks could run and the marker was written. It says nothing of their verdict,
  // which is not looked at here.
  return marked && error.empty() ? 0 : 1;
}

}  // namespace corvane
