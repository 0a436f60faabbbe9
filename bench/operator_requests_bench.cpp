// modules: operator
// The Operator request listing over 200 closed, 1,000 expired and 19 open
// request files, against reading the same files unparsed (its baseline: what
// parsing and validation add); and one enqueue of a new request in that
// folder against one listing of it (counter "x_listing": an enqueue lists
// twice, so it should stay near 2).
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench_support.hpp"
#include "operator/queue.hpp"
#include "operator/request.hpp"
#include "platform/clock.hpp"
#include "platform/files.hpp"

namespace {

namespace fs = std::filesystem;
using namespace corvane;

constexpr int kClosed = 200;
constexpr int kExpired = 1'000;
constexpr int kOpen = 19;

// Fills a request whose digests match its own content. The order matters: the task digest feeds
// the dedupe fingerprint, and the request fingerprint comes last, once the other fields are set.
OperatorRequest request(int i, std::uint64_t created, std::string_view status) {
  OperatorRequest r;
  r.schema = std::string(kOperatorRequestSchema);
  r.request_id = fmt::format("op{:06}", i);
  r.project_id = "projet-demo";
  r.intent = "consult_only";
  r.task = fmt::format("Relire la section {} de la page d'accueil et proposer des corrections", i);
  r.task_sha256 = sha256_hex(r.task);
  r.selected_agents = {"fable", "qwen"};
  r.created_at = created;
  r.updated_at = created;
  // Lives 900 s from its creation, so the `created` argument alone decides whether a request has
  // expired.
  r.expires_at = created + 900;
  r.status = std::string(status);
  // Only consulted requests carry the ids of a consultation; pending and declined ones leave them
  // unset.
  if (status == operator_status::consulted) {
    r.consultation_id = fmt::format("journey-{}", i);
    r.consultation_run_id = fmt::format("run-{}", i);
  }
  r.revoke_token_sha256 = sha256_hex(r.request_id);
  r.dedupe_sha256 = operator_dedupe_fingerprint(r.project_id, r.intent, r.task_sha256, r.selected_agents,
                                                std::nullopt, std::nullopt);
  r.request_sha256 = operator_request_fingerprint(r);
  return r;
}

struct RequestFolder {
  bench::BenchHome home{"corvane-bench-operator-requests-"};
  // Copies of what was written, from which `restore` can rewrite a removed file with the same
  // content.
  std::vector<OperatorRequest> closed;

  RequestFolder() {
    const std::uint64_t now = unix_now_secs();
    fs::create_directories(operator_requests_dir(home.path));
    int id = 0;
    // These keep the status "pending" and are expired by their dates alone: the newest, i = 999,
    // ran out 98,101 s before `now`.
    for (int i = 0; i < kExpired; ++i) write(request(id++, now - 100'000 + static_cast<std::uint64_t>(i), "pending"));
    for (int i = 0; i < kClosed; ++i) {
      // Alternates 100 declined and 100 consulted requests, created between 5,000 and 4,801 s ago.
      closed.push_back(request(id++, now - 5'000 + static_cast<std::uint64_t>(i), i % 2 ? "consulted" : "declined"));
      write(closed.back());
    }
    // Created 10 s ago, so they stay open for another 890 s after the folder is built.
    for (int i = 0; i < kOpen; ++i) write(request(id++, now - 10, "pending"));
  }
  void write(const OperatorRequest& r) const {
    if (!write_file_in_place(operator_request_path(home.path, r.request_id), operator_request_text(r), 0600, false)) {
      std::abort();
    }
  }
  // Puts back the closed requests an enqueue's purge removed.
  void restore() const {
    for (const auto& r : closed) {
      if (!fs::exists(operator_request_path(home.path, r.request_id))) write(r);
    }
  }
};

RequestFolder& folder() {
  // One folder serves all three benchmarks, so the enqueue benchmark has to undo its changes after
  // each iteration.
  static RequestFolder f;
  return f;
}

// 200 + 1,000 + 19 = 1,219 files, the count the listing must return.
constexpr int kFiles = kClosed + kExpired + kOpen;

void BM_ReadRequestFilesOnly(benchmark::State& state) {
  const fs::path dir = operator_requests_dir(folder().home.path);
  for (auto _ : state) benchmark::DoNotOptimize(bench::read_folder_raw(dir));
  state.SetItemsProcessed(state.iterations() * kFiles);
}
BENCHMARK(BM_ReadRequestFilesOnly)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ListRequests(benchmark::State& state) {
  const fs::path& home = folder().home.path;
  for (auto _ : state) {
    auto all = operator_request_list_all(home);
    // Expects expired and closed requests in the result too; a request left behind by an enqueue
    // would also break this equality.
    if (all.size() != kFiles) state.SkipWithError("listing incomplet");
    benchmark::DoNotOptimize(all);
  }
  state.SetItemsProcessed(state.iterations() * kFiles);
}
BENCHMARK(BM_ListRequests)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_EnqueueAgainstListing(benchmark::State& state) {
  const auto& f = folder();
  // Takes the fastest of three listings, in seconds, as the unit for the counter; the huge start
  // value lets the first measurement replace it.
  double listing = 1e9;
  for (int i = 0; i < 3; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(operator_request_list_all(f.home.path));
    listing = std::min(listing, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  double total = 0;
  int n = 0;
  for (auto _ : state) {
    OperatorRequestSubmission s;
    s.project_id = "projet-demo";
    s.intent = "consult_only";
    // The number makes each task text, and with it the dedupe fingerprint, differ from that of the
    // previous iteration.
    s.task = fmt::format("Nouvelle relecture numero {} de la page", n);
    s.task_sha256 = sha256_hex(s.task);
    s.team = {"fable", "qwen"};
    s.now = unix_now_secs();
    s.ttl_secs = 600;
    s.dedupe_sha256 = operator_dedupe_fingerprint(s.project_id, s.intent, s.task_sha256, s.team, std::nullopt,
                                                  std::nullopt);
    // A separate clock around the enqueue alone: the benchmark's own time also includes building
    // the submission and its digests.
    const auto t0 = std::chrono::steady_clock::now();
    auto prepared = operator_request_enqueue(f.home.path, s);
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    ++n;
    // Stops the benchmark's timer so that the cleanup below is not counted.
    state.PauseTiming();
    if (!prepared) {
      state.SkipWithError(prepared.error().c_str());
      // Leaves before `prepared` is dereferenced below.
      break;
    }
    // Without this removal the open requests would grow by one per iteration, and later enqueues
    // would face a different folder.
    fs::remove(operator_request_path(f.home.path, prepared->request.request_id));
    f.restore();
    state.ResumeTiming();
  }
  // Mean enqueue time over the best listing time: 40 ms against 20 ms gives 2. The guard avoids
  // dividing by zero when no iteration ran.
  if (n > 0) state.counters["x_listing"] = total / n / listing;
}
BENCHMARK(BM_EnqueueAgainstListing)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
