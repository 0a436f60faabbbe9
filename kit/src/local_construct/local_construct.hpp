#pragma once
// Local construction: a local Ollama model writes one to three files of a
// project until the project's gate passes. Each answer's file is written to
// the stage folder ".corvane/local-stage" of the project, copied over its
// target (the old file kept beside it as "{name}.corvane-bak") for the gate
// run, and kept only when the gate passes outside a dry run. Whatever
// happens, a target is never left half-changed: an error puts back every
// target already touched, and a failed restore is itself the error.
//
// Every place written lies under the project root (the canonical path of the
// project folder) and is reached without following a symbolic link: a
// project whose `src` or `.corvane` is a link would otherwise send files, and
// the rollback's deletions, outside it.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pilot/gates/gates.hpp"
#include "platform/error.hpp"

namespace corvane {

inline constexpr std::string_view kLocalStageDir = ".corvane/local-stage";
inline constexpr std::string_view kLocalBackupSuffix = ".corvane-bak";
inline constexpr std::uint32_t kLocalConstructMaxTurns = 5;
inline constexpr std::size_t kLocalConstructMaxTargets = 3;
// A failed gate's output shown to the model keeps at most this many characters.
inline constexpr std::size_t kLocalDiagnosticChars = 600;

inline constexpr std::string_view kLocalConstructSystemPrompt =
    "Tu es un agent de construction locale Corvane. Réponds UNIQUEMENT avec un fichier complet dans un "
    "bloc de code fencé Markdown (```lang ... ```). Pas de prose hors du bloc. Le fichier doit satisfaire "
    "le gate projet.";

struct LocalConstructRequest {
  std::filesystem::path project;
  std::string relative_path;
  std::string objective;
  std::string model;
  std::vector<std::string> gates;
  std::vector<std::string> allowed_prefixes;
  std::optional<std::string> supplied_answer;  // used as the answer; no model call
  std::chrono::nanoseconds gate_time_limit{std::chrono::seconds(180)};
  std::uint32_t max_turns = 3;  // 0 reads as 1, above 5 as 5
  bool dry_run = false;
};

struct LocalConstructOutcome {
  std::optional<std::uint64_t> prompt_tokens;
  std::optional<std::uint64_t> generated_tokens;
  std::string relative_path;
  std::filesystem::path staged_path;
  std::filesystem::path final_path;
  GateRun gate;
  std::string token_kind = "unknown";
  std::string model;
  std::optional<std::string> language;
  std::uint64_t bytes_written = 0;
  std::uint32_t turns_used = 0;
  std::uint32_t gate_runs = 0;
  bool promoted = false;
  bool dry_run = false;
};

struct LocalFencedBlock {
  std::optional<std::string> language;
  std::string body;

  friend bool operator==(const LocalFencedBlock&, const LocalFencedBlock&) = default;
};

// Trimmed and stripped of leading "./": not empty, not absolute, no "..",
// no NUL, under one of the prefixes (equal to it without its trailing "/",
// or starting with it as written).
Result<void> local_construct_check_path(std::string_view path,
                                        const std::vector<std::string>& allowed_prefixes);

// The first fenced block with a non-blank body; none when a fence has no
// line feed after it or is never closed.
std::optional<LocalFencedBlock> local_construct_first_block(std::string_view answer);

// One turn: the answer's block staged, copied over the target, the gate run,
// the target kept or put back.
Result<LocalConstructOutcome> local_construct_staged_turn(const LocalConstructRequest& request,
                                                          std::string_view answer);

// The turns of one file: asks the model, runs a staged turn, and while the
// gate fails asks again with the failed gate's bounded diagnostic.
Result<LocalConstructOutcome> local_construct_file_turns(const LocalConstructRequest& request);

// The construction run: one file directly, two or three files each built on
// its own in a dry run, then written together and judged by one gate run.
Result<std::vector<LocalConstructOutcome>> local_construct_build(const LocalConstructRequest& request,
                                                                 const std::vector<std::string>& targets);

// One usage observation of the usage ledger for one outcome.
Result<void> local_construct_record_observation(const std::filesystem::path& home,
                                                const LocalConstructOutcome& outcome,
                                                std::string_view project_label, std::uint64_t start,
                                                std::uint64_t end);

// The prompt of one turn; a non-blank diagnostic adds the repair request.
std::string local_construct_prompt(std::string_view objective, std::string_view relative_path,
                                   const std::optional<std::string>& diagnostic);
// A failed gate's output as the model sees it: redacted, trimmed, at most
// 600 characters (then "…").
std::string local_construct_gate_diagnostic(std::string_view gate_output);
// The trimming and the 600-character bound alone.
std::string local_construct_bound_diagnostic(std::string_view text);
// The turns a request allows: 1 with a supplied answer, else its maximum
// clamped to 1..5.
std::uint32_t local_construct_allowed_turns(const LocalConstructRequest& request);

}  // namespace corvane
