#pragma once
// The texts of a consultation: each agent's prompt from its work lot, the
// integrator prompt that hands every contribution to the local synthesis
// model, the detection and neutralising of claims of execution, and the
// consolidation of finished syntheses by the local model.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "runner/core/work_lots.hpp"

namespace corvane {

// One collected answer of a consultation.
struct Contribution {
  std::string agent;  // the thread's agent id, or the sender of a bus answer
  std::string text;
  std::uint64_t elapsed_s = 0;
};

// The system prompt of a consultation's synthesis and of the consolidation.
extern const std::string_view kConsultationSystemPrompt;
// The system prompt of the integrator in the experimental artefact mode.
extern const std::string_view kArtifactIntegratorSystemPrompt;

struct IntegratorPrompt {
  std::string prompt;
  std::string_view system;
};

std::string runner_contribution_prompt(std::string_view task, const WorkAssignment& assignment, bool experimental);
IntegratorPrompt runner_integrator_prompt(std::string_view task, std::span<const Contribution> contributions,
                                          bool experimental,
                                          const std::map<std::string, WorkAssignment>& assignments);

// True when the text, ASCII letters lowered, holds a claim of execution
// ("j'ai créé", "tests passent", "i tested"...).
bool runner_detect_execution_claim(std::string_view text);

struct NeutralizedText {
  std::string text;
  bool neutralized = false;
  bool kept_nothing = false;  // every piece claimed execution: `text` is the fixed fallback
};
// Drops every sentence that claims an execution (headings survive) and says
// so in a closing note; a text without claim comes back trimmed.
NeutralizedText runner_neutralize_execution_claims(std::string_view text);

struct ConsolidationSource {
  std::string name;  // 1 to 80 bytes of ASCII letters, digits, "-", "_", ".", ":"
  std::string text;
};

// The consolidation's time limit: the given one, at least 30 seconds.
std::chrono::nanoseconds runner_consolidation_limit(std::chrono::nanoseconds limit);

// One bounded generation of the local model (the synthesiser's catalog model
// tag, else its trimmed name) over every source, neutralised. The limit is
// at least 30 seconds.
Result<std::string> runner_consolidate_synthesis(std::string_view synthesizer, std::string_view task,
                                                 std::span<const ConsolidationSource> sources,
                                                 std::chrono::nanoseconds limit,
                                                 const std::optional<std::filesystem::path>& cancel_marker);

}  // namespace corvane
