#pragma once
// The state home's two live leases of running work, in its engine folder:
// the engine lease (a mission, a pilot loop, a Work Plan run or a build) and
// the local-work lease (a workshop or an arena). Beside each, its holder
// writes a note naming its work, {"engine", "runId", "pid", "startedAt"},
// and removes it before it lets the lease go. Other processes on the home
// read them to refuse their own starts, to tell their page what runs
// elsewhere, and to answer a stop that finds nothing of their own.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json.hpp"

namespace corvane {

enum class HomeLease { Engine, LocalWork };

// A build runs as a plan, but its note names it as what it is.
inline constexpr std::string_view kBuildKind = "build";

// The folder of both leases and their notes.
std::filesystem::path engine_lease_folder(const std::filesystem::path& home);
std::string_view home_lease_name(HomeLease lease);
std::filesystem::path home_lease_note_path(const std::filesystem::path& home, HomeLease lease);

struct HomeLeaseNote {
  std::uint32_t pid = 0;
  std::string kind;  // "mission", "pilot", "plan", "build" (engine); "coop", "arena" (local work)
  std::string run_id;
  std::optional<std::uint64_t> started_at;  // absent from notes of older programs
};

// The note beside `lease`, when it reads whole and names a kind of work that
// lease holds.
std::optional<HomeLeaseNote> home_lease_note_read(const std::filesystem::path& home, HomeLease lease);
// Written by the lease's holder right after taking it. Only read while that
// process lives: no flush to disk; a reader that meets it half written reads
// it again. A failed write is dropped: the lease still excludes, others then
// name no run.
void home_lease_note_write(const std::filesystem::path& home, HomeLease lease, std::string_view kind,
                           std::string_view run_id, std::uint64_t started_at);

// Work that another living process runs on the home under one lease, read
// once and never waited for: kind, run id and start from its note, pid from
// the lease. A lease whose note is missing, unreadable or names another pid
// gives the pid alone (when the lease names one).
struct WorkElsewhere {
  std::optional<std::string> kind;
  std::optional<std::string> run_id;
  std::optional<std::uint64_t> started_at;
  std::optional<std::uint32_t> pid;
};
std::optional<WorkElsewhere> work_elsewhere(const std::filesystem::path& home, HomeLease lease);

// The `elsewhere` key of every status command: null while nothing runs in
// another process, else a list of one or two objects {"kind", "runId",
// "startedAt", "pid"} (values null where unknown), the engine's work first,
// then the local work's (a local work blocks no engine: both can run).
Json work_elsewhere_json(const std::filesystem::path& home);

// The refusal of a stop that finds nothing of its own to stop: while another
// process runs work under `lease` on the current state home, that work named
// with its process ("une boucle Pilote p1 en cours dans un autre processus
// (pid 42)"); otherwise `empty_text` as it is.
std::string nothing_to_stop_text(HomeLease lease, std::string_view empty_text);

}  // namespace corvane
