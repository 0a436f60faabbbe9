/*
 * Records usage observations as lines of a ledger file and derives summaries and agent rankings
 * from its recent lines. An append takes a lease, normalises and validates the input, adds one
 * line and then shortens the file if it has grown too long, still under that lease. Reads take no
 * lease: they load a bounded tail, skip invalid lines and sort the rest newest first. Summary and
 * ranking are worked out again from that tail on each call, so lines that have left it no longer
 * count.
 */
#include "usage_ledger/ledger.hpp"

#include "platform/saturating.hpp"
#include "platform/stats.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <map>
#include <set>

#include "agent_catalog/catalog.hpp"
#include "platform/clock.hpp"
#include "platform/files.hpp"
#include "platform/lease.hpp"
#include "platform/text.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;

// A garbage line of gigabytes must not make every read swallow it.
constexpr std::size_t kUsageReadBytesMax = 64u << 20;
// No valid line is this short (its key names alone take about 500 bytes), so
// a file below kUsageBoundLines times this cannot need bounding and the
// append skips counting its lines.
constexpr std::uint64_t kUsageLineBytesFloor = 256;

constexpr std::array<std::string_view, 3> kTokenKinds = {"measured", "estimated", "unknown"};

// The agents' order shows in the result: codex and fable give "codex+fable". The append therefore
// sorts them before calling this.
std::string join_agents(const std::vector<std::string>& agents) { return fmt::format("{}", fmt::join(agents, "+")); }

// Falls back to the joined agents when the given text is blank. Otherwise unsuitable characters
// are dropped, and the length limit counts the characters kept, not those read. A text made up
// entirely of dropped characters gives an empty result, not the fallback.
std::string normalize_arrangement(std::string_view given, const std::vector<std::string>& agents) {
  const std::string trimmed = text_trim_ws(given);
  if (trimmed.empty()) return join_agents(agents);
  std::string out;
  for (char c : trimmed) {
    if (out.size() >= kUsageArrangementMax) break;
    if (usage_arrangement_char(c)) out += c;
  }
  return ascii_lower(out);
}

// Matches exactly, including case; a value outside the set is replaced, not refused, so it does
// not cost the caller the observation.
template <std::size_t N>
std::string kept_or_unknown(const std::array<std::string_view, N>& set, std::string_view value) {
  return std::find(set.begin(), set.end(), value) != set.end() ? std::string(value) : std::string("unknown");
}

// One valid observation of the read window, with where its line lies.
struct WindowLine {
  std::size_t offset = 0;  // the line without its line feed and final carriage return
  std::size_t size = 0;
  UsageObservation observation;
};

// The ledger's last lines and their valid observations, in file order.
struct Window {
  // The offsets in the lines refer to this text, so it must not change once parse_window has run.
  std::string bytes;
  std::vector<WindowLine> lines;
};

void parse_window(Window& w) {
  std::size_t at = 0;
  while (at < w.bytes.size()) {
    std::size_t lf = w.bytes.find('\n', at);
    // A last line without a line feed is still read; the position then moves past the end and the
    // loop stops.
    if (lf == std::string::npos) lf = w.bytes.size();
    std::string_view line(w.bytes.data() + at, lf - at);
    // Drops the carriage return of a CRLF ending from the size while the offset stays put. After a
    // two-byte line ended by CRLF, the next line starts at offset 4.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Blank and invalid lines are skipped without an error, so one bad line does not hide its
    // neighbours.
    if (auto o = line.empty() ? std::nullopt : usage_read_observation(line)) {
      w.lines.push_back(WindowLine{at, line.size(), std::move(*o)});
    }
    at = lf + 1;
  }
}

// What every read sees: a window that is not UTF-8 gives nothing, as a whole.
void read_window(const fs::path& ledger, Window& w) {
  auto tail = read_tail_lines(ledger, kUsageReadLines, kUsageReadBytesMax);
  // Leaves the window empty on a failed read too, so callers see a missing ledger and an
  // unreadable one alike as having no observations.
  if (!tail || !text_is_valid_utf8(tail->bytes)) return;
  w.bytes = std::move(tail->bytes);
  parse_window(w);
}

// A limit of 0 is raised to 1, and larger ones are cut to the given maximum.
std::size_t clamp_limit(std::size_t limit, std::size_t most) { return limit == 0 ? 1 : std::min(limit, most); }

// Stays at the largest value instead of wrapping to 0, which would make a busy agent look untried.
std::uint32_t saturating_inc(std::uint32_t a) { return a == std::numeric_limits<std::uint32_t>::max() ? a : a + 1; }

}  // namespace

fs::path usage_dir(const fs::path& home) { return home / "usage"; }
fs::path usage_ledger_file(const fs::path& home) { return usage_dir(home) / "observations.jsonl"; }

bool usage_is_cloud_agent(std::string_view agent) {
  const std::string trimmed = text_trim_ws(agent);
  const bool ascii = std::all_of(trimmed.begin(), trimmed.end(), [](char c) { return (c & 0x80) == 0; });
  const std::string lowered = ascii ? ascii_lower(trimmed) : text_to_lower(trimmed);
  return lowered == "grok" || lowered == "kimi" || lowered == "fable" || lowered == "codex";
}

// Returns the observation as it was stored, after normalising. Any error up to the validation
// returns before the ledger is written.
Result<UsageObservation> usage_append_observation(const fs::path& home, const UsageObservationInput& input,
                                                  const std::optional<UsageComparisonContext>& context) {
  // Held until the function returns, so it covers both the append and the rewrite that may follow.
  // A line appended by another process during that rewrite would otherwise be lost.
  auto lease = lease_lock_acquire_below(home, usage_dir(home), kUsageLeaseName);
  if (!lease) return std::unexpected(lease.error());

  const std::uint64_t finished_at = input.finished_at.value_or(unix_now_secs());
  UsageObservation o;
  for (const auto& agent : input.agents) {
    auto id = usage_normalize_id(agent, "agent");
    if (!id) return std::unexpected(id.error());
    o.agents.push_back(std::move(*id));
  }
  // Duplicates are removed only between neighbours, so sorting has to come first. With ids already
  // in normal form, fable, codex, fable becomes codex, fable, and the default arrangement no
  // longer depends on the input order.
  std::sort(o.agents.begin(), o.agents.end());
  o.agents.erase(std::unique(o.agents.begin(), o.agents.end()), o.agents.end());
  o.arrangement = normalize_arrangement(input.arrangement, o.agents);
  o.surface = usage_known_surface(input.surface) ? input.surface : std::string("unknown");
  if (context) {
    // Both hashes are checked before they are copied or used for the comparison key.
    if (auto r = usage_check_sha256(context->task_sha256); !r) return std::unexpected(r.error());
    if (auto r = usage_check_sha256(context->project_contract_sha256); !r) return std::unexpected(r.error());
  }
  o.schema = std::string(kUsageObservationSchema);
  o.observation_id = fmt::format("uo{}", unique_timestamp_nanos());
  o.recorded_at = unix_now_secs();
  auto project = usage_normalize_id(input.project_id, "projet");
  if (!project) return std::unexpected(project.error());
  o.project_id = std::move(*project);
  auto run = usage_normalize_id(input.run_id, "run");
  if (!run) return std::unexpected(run.error());
  o.run_id = std::move(*run);
  if (input.execution_id) {
    auto execution = usage_normalize_id(*input.execution_id, "execution");
    if (!execution) return std::unexpected(execution.error());
    o.execution_id = std::move(*execution);
  }
  if (context) {
    o.task_sha256 = context->task_sha256;
    o.project_contract_sha256 = context->project_contract_sha256;
    // Built from the normalised project id, so spellings that normalise alike share one key.
    o.comparison_key_sha256 = usage_comparison_key(o.project_id, context->task_sha256, context->project_contract_sha256);
  }
  if (input.quota_before) o.quota_before = usage_normalize_quota(*input.quota_before);
  if (input.quota_after) o.quota_after = usage_normalize_quota(*input.quota_after);
  o.token_kind = kept_or_unknown(kTokenKinds, input.token_kind);
  // A start from 100 to a finish at 160 gives 60. A missing start, or one after the finish, gives
  // 0, since the unsigned subtraction would otherwise wrap to a huge duration.
  o.elapsed_secs =
      input.started_at && *input.started_at <= finished_at ? finished_at - *input.started_at : 0;
  o.measured_prompt_tokens = input.measured_prompt_tokens;
  o.measured_generated_tokens = input.measured_generated_tokens;
  o.intent = input.intent;
  o.task_class = input.task_class;
  o.terminal_status = input.terminal_status;
  o.monthly_cost_status = input.monthly_cost_status;
  o.turns_total = input.turns_total;
  o.gate_runs = input.gate_runs;
  o.retries = input.retries;
  o.failovers = input.failovers;
  o.human_interventions = input.human_interventions;
  o.gate_success = input.gate_success;
  o.raw_content_stored = false;
  o.personal_paths_stored = false;
  // The fingerprint comes after the other fields are set and before validation. A field added to
  // the record belongs above this line; set below it, it would not be part of the fingerprint.
  o.observation_sha256 = usage_observation_fingerprint(o);
  if (auto valid = usage_validate_observation(o); !valid) return std::unexpected(valid.error());

  const fs::path ledger = usage_ledger_file(home);
  // The line and its line feed go out in one append, so the next observation starts on a line of
  // its own.
  if (auto w = append_line(ledger, usage_observation_line(o) + '\n'); !w) {
    return std::unexpected(w.error().display());
  }
  // The observation is stored: a failed bounding is tried again at the next
  // append and must not make the caller think its run went unrecorded.
  (void)detail::usage_bound_ledger_locked(ledger);
  return o;
}

Result<UsageObservation> usage_append_run_observation(const fs::path& home, const UsageObservationInput& input) {
  return usage_append_observation(home, input, std::nullopt);
}

// The sort is stable, so observations recorded in the same second keep their file order, the
// earlier line first.
std::vector<UsageObservation> usage_read_tail(const fs::path& home, std::size_t limit) {
  Window w;
  read_window(usage_ledger_file(home), w);
  std::vector<UsageObservation> out;
  out.reserve(w.lines.size());
  for (auto& line : w.lines) out.push_back(std::move(line.observation));
  std::stable_sort(out.begin(), out.end(),
                   [](const UsageObservation& a, const UsageObservation& b) { return a.recorded_at > b.recorded_at; });
  // Cut after sorting, so the newest remain. Taking the smaller of the two sizes keeps an empty
  // ledger empty even though the limit is at least 1.
  out.resize(std::min(out.size(), clamp_limit(limit, kUsageTailMax)));
  return out;
}

UsageLedgerSummary usage_summarize(const std::vector<UsageObservation>& observations) {
  UsageLedgerSummary s;
  // Holds views into the observations passed in, which outlive the set. The arrangements below
  // need real strings because some are built on the spot.
  std::set<std::string_view> projects;
  std::set<std::string> arrangements;
  // The sum is wider than the values: a few durations near the 64-bit limit would overflow a
  // 64-bit total and spoil the mean.
  unsigned __int128 elapsed = 0;
  unsigned __int128 cloud_elapsed = 0;
  for (const auto& o : observations) {
    ++s.count;
    if (o.terminal_status == "succeeded") ++s.succeeded;
    if (o.terminal_status == "failed") ++s.failed;
    if (o.terminal_status == "cancelled") ++s.cancelled;
    projects.insert(o.project_id);
    elapsed += o.elapsed_secs;
    // Token totals take in measured observations alone. A missing count adds 0, though the
    // observation still counts as measured.
    if (o.token_kind == "measured") {
      ++s.measured_token_observations;
      s.measured_prompt_tokens_total =
          saturating_add_u64(s.measured_prompt_tokens_total, o.measured_prompt_tokens.value_or(0));
      s.measured_generated_tokens_total =
          saturating_add_u64(s.measured_generated_tokens_total, o.measured_generated_tokens.value_or(0));
    }
    // One cloud agent is enough: a run shared by codex and a local agent counts as a cloud run,
    // with its full duration.
    if (std::any_of(o.agents.begin(), o.agents.end(), [](const std::string& a) { return usage_is_cloud_agent(a); })) {
      ++s.cloud_runs;
      if (o.gate_success) ++s.cloud_gate_success;
      cloud_elapsed += o.elapsed_secs;
    } else {
      ++s.local_only_runs;
    }
    // An empty arrangement counts under its joined agents, so it is not a separate kind next to a
    // line that spells the same agents out.
    arrangements.insert(o.arrangement.empty() ? join_agents(o.agents) : o.arrangement);
  }
  s.projects = projects.size();
  s.arrangements = arrangements.size();
  // Whole-number division rounds down: 10 s and 15 s give a mean of 12. No observations give 0
  // instead of a division by zero.
  s.mean_elapsed_secs = s.count ? static_cast<std::uint64_t>(elapsed / s.count) : 0;
  s.cloud_mean_elapsed_secs = s.cloud_runs ? static_cast<std::uint64_t>(cloud_elapsed / s.cloud_runs) : 0;
  constexpr std::uint64_t kMinObservations = 30;
  constexpr std::uint64_t kMinProjects = 2;
  // Both limits must be met: 30 observations from one project are not enough, nor are 29 from two.
  s.ready_for_ml = s.count >= kMinObservations && s.projects >= kMinProjects;
  s.ready_for_ml_reason =
      s.ready_for_ml ? std::string("seuil minimal d'observations comparables atteint ; validation hors echantillon encore requise")
                     : fmt::format("besoin d'au moins {} observations sur {} projets (actuel: {} obs / {} projets)",
                                   kMinObservations, kMinProjects, s.count, s.projects);
  return s;
}

// The tail read caps its limit at kUsageTailMax, so the summary covers no more than that many
// observations.
UsageLedgerSummary usage_ledger_summary(const fs::path& home) {
  return usage_summarize(usage_read_tail(home, kUsageReadLines));
}

// Counts trials and wins per agent over the recent lines; an observation with two agents gives
// each of them a trial, and a win to each if it succeeded.
std::vector<UsageAgentRank> usage_agent_ranking(const fs::path& home, std::size_t limit) {
  std::map<std::string, UsageAgentRank> by_agent;
  for (const auto& o : usage_read_tail(home, kUsageReadLines)) {
    for (auto it = o.agents.begin(); it != o.agents.end(); ++it) {
      // One trial per observation, even where a hand-written line repeats an agent.
      if (std::find(o.agents.begin(), it, *it) != it) continue;
      auto& rank = by_agent[*it];
      rank.trials = saturating_inc(rank.trials);
      if (o.gate_success) rank.wins = saturating_inc(rank.wins);
    }
  }
  std::vector<UsageAgentRank> ranking;
  for (auto& [agent, rank] : by_agent) {
    // Matches these markers anywhere in the name, not just at its start. Such agents vanish from
    // the ranking but take no trials away from others.
    if (agent.find("correct_") != std::string::npos || agent.find("broken_") != std::string::npos) continue;
    rank.agent = agent;
    rank.rate = rank.trials ? static_cast<double>(rank.wins) / rank.trials : 0.0;
    // The interval's lower end rewards evidence as well as success: at the usual confidence
    // levels, 1 win in 1 trial ranks below 90 in 100 despite its higher rate.
    std::tie(rank.wilson_lo, rank.wilson_hi) = wilson_interval(rank.wins, rank.trials);
    const auto entry = agent_catalog_find(agent);
    // An agent missing from the catalogue counts as not local.
    rank.local = entry && (entry->kind == AgentKind::Local || entry->kind == AgentKind::GpuWorker);
    ranking.push_back(std::move(rank));
  }
  // Agent names are unique here, as they were map keys, so the last comparison settles any tie and
  // the order is the same on each call.
  std::sort(ranking.begin(), ranking.end(), [](const UsageAgentRank& a, const UsageAgentRank& b) {
    if (a.wilson_lo != b.wilson_lo) return a.wilson_lo > b.wilson_lo;
    if (a.wins != b.wins) return a.wins > b.wins;
    if (a.trials != b.trials) return a.trials > b.trials;
    if (a.local != b.local) return a.local;
    return a.agent < b.agent;
  });
  ranking.resize(std::min(ranking.size(), clamp_limit(limit, kUsageRankingMax)));
  return ranking;
}

namespace detail {

// The caller must hold the ledger's lease, as the file is read and then replaced. Gives true after
// a rewrite, false when none was needed.
IoResult<bool> usage_bound_ledger_locked(const fs::path& ledger) {
  struct stat st {};
  if (::stat(ledger.c_str(), &st) != 0) return std::unexpected(IoError::last());
  if (static_cast<std::uint64_t>(st.st_size) < kUsageBoundLines * kUsageLineBytesFloor) return false;
  // Counting stops at the bound: only the tail is scanned, never parsed.
  auto counted = read_tail_lines(ledger, kUsageBoundLines, 2 * kUsageReadBytesMax);
  if (!counted) return std::unexpected(counted.error());
  // The tail reached back to the start of the file, so the ledger is within its bound and stays
  // untouched.
  if (counted->whole_file) return false;
  counted->bytes.clear();
  // The valid observations of the lines every read looks at, so the summary
  // and the ranking stay as they were. A line that is not UTF-8 is dropped
  // here like any invalid line; it alone no longer blanks the reads.
  auto tail = read_tail_lines(ledger, kUsageReadLines, kUsageReadBytesMax);
  if (!tail) return std::unexpected(tail.error());
  Window w;
  w.bytes = std::move(tail->bytes);
  // Parsed directly and not through read_window, which gives an empty window for text that is not
  // UTF-8; the rewrite would then wipe the ledger.
  parse_window(w);
  std::string kept;
  kept.reserve(w.bytes.size());
  for (const auto& line : w.lines) {
    // Copies the original bytes instead of writing the observation anew, so a kept line stays as
    // it was recorded. Each gets a plain line feed, even a last line that had none, so that the
    // next append cannot run into it.
    kept.append(w.bytes, line.offset, line.size);
    kept += '\n';
  }
  if (auto r = write_file_whole(ledger, kept); !r) return std::unexpected(r.error());
  return true;
}

}  // namespace detail
}  // namespace corvane
