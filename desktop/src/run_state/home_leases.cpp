/*
 * Tells this process what work other living processes run on a state home, and words the answer of
 * a stop that finds nothing of its own. The lease decides whether work runs and under which pid;
 * the JSON note beside it only adds kind, run id and start. Readers therefore ask for the live
 * holder first and use the note only when its pid agrees. Nothing is cached, so each call reads
 * the disk again.
 */
#include "run_state/home_leases.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "platform/files.hpp"
#include "platform/home.hpp"
#include "platform/lease.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;

constexpr std::array<std::string_view, 4> kEngineKinds = {"mission", "pilot", "plan", kBuildKind};
constexpr std::array<std::string_view, 2> kLocalWorkKinds = {"coop", "arena"};

bool lease_holds(HomeLease lease, std::string_view kind) {
  const auto has = [&](const auto& kinds) { return std::find(kinds.begin(), kinds.end(), kind) != kinds.end(); };
  return lease == HomeLease::Engine ? has(kEngineKinds) : has(kLocalWorkKinds);
}

// The work as a stop's refusal names it: article, words, run id.
std::string work_words(HomeLease lease, const WorkElsewhere& work) {
  // A missing kind becomes an empty string, which matches no case below and keeps the general
  // words for the lease.
  const std::string kind = work.kind.value_or("");
  std::string_view words = lease == HomeLease::Engine ? "un travail" : "un travail local";
  if (kind == "mission") words = "une mission Ruvezidoz";
  else if (kind == "pilot") words = "une boucle Pilote";
  else if (kind == "plan") words = "un Work Plan";
  else if (kind == kBuildKind) words = "une construction";
  else if (kind == "coop") words = "un Vudizuz local";
  else if (kind == "arena") words = "une Dovir locale";
  if (!work.run_id) return std::string(words);
  return fmt::format("{} {}", words, *work.run_id);
}

Json work_json(const WorkElsewhere& work) {
  Json j = Json::object();
  j["kind"] = json_optional(work.kind);
  j["runId"] = json_optional(work.run_id);
  j["startedAt"] = json_optional(work.started_at);
  j["pid"] = json_optional(work.pid);
  return j;
}

}  // namespace

fs::path engine_lease_folder(const fs::path& home) { return home / "engine"; }

// Claims and lookups must use the same name: a process with another name for the lease would not
// see its holder.
std::string_view home_lease_name(HomeLease lease) { return lease == HomeLease::Engine ? "engine" : "local-work"; }

fs::path home_lease_note_path(const fs::path& home, HomeLease lease) {
  return engine_lease_folder(home) / (lease == HomeLease::Engine ? "engine.json" : "local-work.json");
}

std::optional<HomeLeaseNote> home_lease_note_read(const fs::path& home, HomeLease lease) {
  // A note over 4096 bytes is dropped whole, never parsed from a cut text.
  auto text = read_file_bounded(home_lease_note_path(home, lease), 4096, true);
  if (!text || text->over_limit) return std::nullopt;
  auto parsed = json_parse_strict(text->bytes);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const Json* engine = json_find(*parsed, "engine");
  const Json* run = json_find(*parsed, "runId");
  const Json* pid = json_find(*parsed, "pid");
  const Json* started = json_find(*parsed, "startedAt");
  if (!engine || !run || !pid || !engine->is_string() || !run->is_string() || !pid->is_number_unsigned())
    return std::nullopt;
  // Checked before the narrowing below, which would turn 4294967338 into pid 42.
  if (pid->get<std::uint64_t>() > 0xffffffffu) return std::nullopt;
  HomeLeaseNote note{pid->get<std::uint32_t>(), engine->get<std::string>(), run->get<std::string>(), std::nullopt};
  // A kind of the other lease voids the whole note, such as "coop" read from engine.json.
  if (!lease_holds(lease, note.kind)) return std::nullopt;
  // A start that is missing or of another type costs only itself; the note still counts.
  if (started && started->is_number_unsigned()) note.started_at = started->get<std::uint64_t>();
  return note;
}

void home_lease_note_write(const fs::path& home, HomeLease lease, std::string_view kind, std::string_view run_id,
                           std::uint64_t started_at) {
  Json note = Json::object();
  // The key is "engine" under both leases, so a workshop's note holds "engine": "coop", and the
  // reader looks for that same key.
  note["engine"] = std::string(kind);
  note["runId"] = std::string(run_id);
  note["pid"] = static_cast<std::uint32_t>(::getpid());
  note["startedAt"] = started_at;
  (void)write_file_in_place(home_lease_note_path(home, lease), json_compact(note), 0600, false);
}

std::optional<WorkElsewhere> work_elsewhere(const fs::path& home, HomeLease lease) {
  const auto holder = lease_live_holder(engine_lease_folder(home), home_lease_name(lease));
  if (!holder) return std::nullopt;
  // A holder without a pid passes this test and is reported as work elsewhere, with every field
  // empty.
  if (holder->pid && *holder->pid == static_cast<std::uint32_t>(::getpid())) return std::nullopt;
  WorkElsewhere work{.pid = holder->pid};
  if (!holder->pid) return work;
  // The lease is taken before its note is written, so an earlier holder's note can still lie
  // there. With pid 42 on the lease and 17 in the note, only pid 42 is reported.
  if (auto note = home_lease_note_read(home, lease); note && note->pid == *holder->pid) {
    work.kind = std::move(note->kind);
    work.run_id = std::move(note->run_id);
    work.started_at = note->started_at;
  }
  return work;
}

Json work_elsewhere_json(const fs::path& home) {
  Json list = Json::array();
  for (const auto lease : {HomeLease::Engine, HomeLease::LocalWork}) {
    if (auto work = work_elsewhere(home, lease)) list.push_back(work_json(*work));
  }
  if (list.empty()) return Json(nullptr);
  return list;
}

std::string nothing_to_stop_text(HomeLease lease, std::string_view empty_text) {
  const auto work = work_elsewhere(state_home_dir(), lease);
  if (!work) return std::string(empty_text);
  std::string text = work_words(lease, *work) + " en cours dans un autre processus";
  if (work->pid) text += fmt::format(" (pid {})", *work->pid);
  return text;
}

}  // namespace corvane
