// The turns of one file with their token totals, and the usage observation
// of an outcome.
#include <fmt/format.h>

#include <limits>

#include "diagnostics/redact.hpp"
#include "local_construct/local_construct.hpp"
#include "ollama/operations.hpp"
#include "platform/saturating.hpp"
#include "platform/text.hpp"
#include "usage_ledger/ledger.hpp"

namespace corvane {
namespace {

}  // namespace

// A supplied answer would be the same text on a second turn, so max_turns is ignored for it.
// Otherwise 0 becomes 1 and 9 becomes 5. The result is at least 1, and local_construct_file_turns
// relies on that: its loop must run once before its final return.
std::uint32_t local_construct_allowed_turns(const LocalConstructRequest& request) {
  if (request.supplied_answer) return 1;
  return std::clamp<std::uint32_t>(request.max_turns, 1, kLocalConstructMaxTurns);
}

// The diagnostic is inserted as given, so the caller redacts and bounds it beforehand. A blank one
// leaves the first-turn prompt, with no repair request.
std::string local_construct_prompt(std::string_view objective, std::string_view relative_path,
                                   const std::optional<std::string>& diagnostic) {
  std::string prompt = fmt::format(
      "OBJECTIF :\n{}\n\nFICHIER CIBLE (relatif) : {}\nÉcris le contenu COMPLET de ce fichier, rien d'autre hors du "
      "fence.",
      text_trim_ws_view(objective), relative_path);
  if (diagnostic && !text_trim_ws_view(*diagnostic).empty()) {
    prompt += "\n\nLE GATE A ÉCHOUÉ. Corrige le fichier en tenant compte de ce diagnostic (borné) :\n";
    prompt += *diagnostic;
    prompt += "\nRéécris le fichier COMPLET corrigé.";
  }
  return prompt;
}

// The "…" comes on top of the limit: 600 characters after trimming pass unchanged, 601 become the
// first 600 plus "…".
std::string local_construct_bound_diagnostic(std::string_view text) {
  const std::string_view trimmed = text_trim_ws_view(text);
  if (text_char_count(trimmed) <= kLocalDiagnosticChars) return std::string(trimmed);
  return truncate_chars(trimmed, kLocalDiagnosticChars) + "…";
}

// Redaction comes before the cut: a path cut in two first could leave a fragment that the
// redaction no longer recognises.
std::string local_construct_gate_diagnostic(std::string_view gate_output) {
  return local_construct_bound_diagnostic(diag_redact_text(gate_output));
}

// A gate that still fails after the last turn is not an error: the last outcome comes back with
// gate.passed false. An error from the model or from a staged turn ends the file at once and drops
// the outcomes of earlier turns.
Result<LocalConstructOutcome> local_construct_file_turns(const LocalConstructRequest& request) {
  if (auto ok = local_construct_check_path(request.relative_path, request.allowed_prefixes); !ok)
    return std::unexpected(ok.error());
  // The objective feeds nothing but the prompt, which a supplied answer bypasses.
  if (text_trim_ws_view(request.objective).empty() && !request.supplied_answer)
    return std::unexpected(std::string("objectif vide"));

  const std::uint32_t turns = local_construct_allowed_turns(request);
  std::uint64_t prompt_total = 0;
  std::uint64_t generated_total = 0;
  // Stays true once one turn has been counted, so the totals may leave out uncounted turns: one
  // uncounted turn, then one of 12 and 30, gives 12 and 30, "measured".
  bool measured = false;
  std::optional<std::string> diagnostic;
  std::optional<LocalConstructOutcome> latest;

  for (std::uint32_t t = 1; t <= turns; ++t) {
    std::string answer;
    if (request.supplied_answer) {
      answer = *request.supplied_answer;
    } else {
      // Built afresh from the objective and the latest diagnostic; earlier answers are not sent
      // back to the model.
      const std::string prompt = local_construct_prompt(request.objective, request.relative_path, diagnostic);
      auto counted = ollama_generate_counted(ollama_endpoint(request.model), prompt, kLocalConstructSystemPrompt);
      if (counted) {
        answer = std::move(counted->response);
        prompt_total = saturating_add_u64(prompt_total, counted->prompt_eval_count);
        generated_total = saturating_add_u64(generated_total, counted->eval_count);
        measured = true;
      } else {
        // The same prompt is sent again without asking for counters, so one turn can cost two
        // requests. When both fail, the plain call's error comes first.
        auto plain = ollama_generate(ollama_endpoint(request.model), prompt, kLocalConstructSystemPrompt);
        if (!plain) return std::unexpected(fmt::format("Ollama : {} (aussi : {})", plain.error(), counted.error()));
        answer = std::move(*plain);
      }
    }

    auto outcome = local_construct_staged_turn(request, answer);
    if (!outcome) return std::unexpected(outcome.error());
    if (measured) {
      outcome->prompt_tokens = prompt_total;
      outcome->generated_tokens = generated_total;
    }
    outcome->token_kind = measured ? "measured" : "unknown";
    outcome->turns_used = t;
    outcome->gate_runs = t;
    // Looks at the gate and not at promoted, so a passing dry run ends here too.
    if (outcome->gate.passed) return std::move(*outcome);
    diagnostic = local_construct_gate_diagnostic(outcome->gate.output);
    latest = std::move(*outcome);
  }
  // Holds a value here: each pass of the loop either returned or filled it, and there was at least
  // one pass.
  return std::move(*latest);
}

Result<void> local_construct_record_observation(const std::filesystem::path& home,
                                                const LocalConstructOutcome& outcome,
                                                std::string_view project_label, std::uint64_t start,
                                                std::uint64_t end) {
  UsageObservationInput in;
  in.started_at = start;
  in.finished_at = end;
  in.measured_prompt_tokens = outcome.prompt_tokens;
  in.measured_generated_tokens = outcome.generated_tokens;
  in.project_id = std::string(project_label);
  // Derived from the end time alone, so outcomes recorded with the same end share a run id.
  in.run_id = fmt::format("local-{}", end);
  in.intent = "consult_then_build";
  in.task_class = "simple";
  in.agents = {"qwen"};
  // A dry run does not keep its file, so there a passing gate is enough; outside a dry run the
  // file must have been promoted.
  const bool succeeded = outcome.promoted || (outcome.dry_run && outcome.gate.passed);
  in.terminal_status = succeeded ? "succeeded" : "failed";
  in.monthly_cost_status = "not_applicable";
  in.token_kind = outcome.token_kind;
  in.surface = "local_construct";
  in.arrangement = "";
  in.quota_before = "unlimited";
  in.quota_after = "unlimited";
  in.turns_total = outcome.turns_used;
  in.gate_runs = outcome.gate_runs;
  // Three turns make two retries. The test for zero keeps the unsigned subtraction from wrapping
  // to a huge count.
  in.retries = outcome.turns_used > 0 ? outcome.turns_used - 1 : 0;
  in.failovers = 0;
  in.human_interventions = 1;
  in.gate_success = outcome.gate.passed;
  auto stored = usage_append_observation(home, in, std::nullopt);
  if (!stored) return std::unexpected(stored.error());
  return {};
}

}  // namespace corvane
