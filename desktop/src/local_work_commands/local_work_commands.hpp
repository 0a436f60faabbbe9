#pragma once
// The local works of the page and the rankings: `run_task` (the workshop of
// local models), `run_arena` (the arena of three fixed arrangements), both in
// one local work frame (checks, run id, stop file, deadline, run slot,
// journal events, coded errors), and `leaderboard` / `suggest_arrangement`
// over the role ledger.
#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "platform/error.hpp"
#include "platform/json.hpp"
#include "platform/saturating.hpp"

namespace corvane {

struct CoopRunInput {
  std::string task;  // exactly as received
  std::vector<std::pair<std::string, std::string>> local_agents;  // (agent id, model tag)
  std::filesystem::path stop_file;
  std::filesystem::path home;
  std::string run_id;
  std::vector<std::string> agent_ids;
  std::uint64_t started_at = 0;
};

// The workshop's stages, one model call at a time; the `CoopResult` or the
// first error text. Emits the `coop:*` events and records one usage line.
Result<Json> coop_concertation_run(const CoopRunInput& input);

struct ArenaRunInput {
  std::filesystem::path home;  // its layout already ensured
  std::string task;
  std::filesystem::path stop_file;
  std::uint32_t runs = 3;
};

// The arena over qwen, qwen+phi, qwen+phi+mistral: the `ArenaResult`.
Result<Json> arena_worker_run(const ArenaRunInput& input);

Result<Json> run_task_command(const std::string& task);
Result<Json> run_arena_command(const std::string& task, std::uint32_t runs);
Json leaderboard_command();
Json suggest_arrangement_command();

}  // namespace corvane
