/*
 * Makes the model call of one workshop step and builds the texts sent at the reaction and
 * synthesis steps. coop_ask_model has two roads: with a stop file, one bounded call whose failure
 * is an error; without one, a counted call, then a plain one whose failure becomes the reply's
 * text. Successful answers pass through reply_text on both roads, and cancellation ends as the
 * kCoopCancelled error.
 */
#include <fmt/format.h>

#include <chrono>
#include <system_error>

#include "control/credentials.hpp"
#include "cooperate/cooperate.hpp"
#include "ollama/exchange.hpp"
#include "platform/text.hpp"

namespace corvane {
namespace {

// Searches for the bare ASCII stem, so lowering ASCII letters alone is enough: "ANNULÉE" matches
// whatever becomes of its É.
bool says_cancelled(std::string_view error) { return ascii_lower(error).find("annul") != std::string::npos; }

std::string pull_hint(std::string_view model, std::string_view error) {
  if (ascii_lower(error).find("not found") == std::string::npos) return "";
  return fmt::format(" ; installe-le avec : ollama pull {}", model);
}

bool stop_file_exists(const std::filesystem::path& stop_file) {
  // status() reports a missing file through ec as well, so an unset ec means the path exists; its
  // content is never read.
  std::error_code ec;
  (void)std::filesystem::status(stop_file, ec);
  return !ec;
}

// Every reply is an answer taken in: it reaches the page, the next prompts
// and the result, so its credential lines go here.
std::string reply_text(std::string_view response) {
  // Trims last, since dropping a first or last line can leave blank lines at the ends.
  return text_trim_ws(control_answer_without_credentials(response));
}

CoopReply counted_reply(const OllamaGeneration& g) {
  return {reply_text(g.response), g.prompt_eval_count, g.eval_count};
}

}  // namespace

Result<void> coop_check_cancelled(const std::optional<std::filesystem::path>& stop_file) {
  if (stop_file && stop_file_exists(*stop_file)) return std::unexpected(std::string(kCoopCancelled));
  return {};
}

Result<CoopReply> coop_ask_model(std::string_view model, std::string_view prompt, std::string_view system,
                                 const std::optional<std::filesystem::path>& stop_file) {
  const auto endpoint = ollama_endpoint(model);
  if (stop_file) {
    auto got = ollama_generate_counted_bounded(endpoint, prompt, system, std::chrono::seconds(180), stop_file);
    if (got) return counted_reply(*got);
    // Looks at the file again because the call's error need not mention the stop. An answer that
    // did arrive was already returned above, even if the file has appeared since.
    if (stop_file_exists(*stop_file) || says_cancelled(got.error()))
      return std::unexpected(std::string(kCoopCancelled));
    return std::unexpected(
        fmt::format("génération locale {} impossible : {}{}", model, got.error(), pull_hint(model, got.error())));
  }
  // The counted error is dropped and the prompt sent again without counters, so one step can cost
  // two requests.
  if (auto counted = ollama_generate_counted(endpoint, prompt, system)) return counted_reply(*counted);
  auto plain = ollama_generate(ollama_endpoint(model), prompt, system);
  if (plain) return CoopReply{reply_text(*plain), std::nullopt, std::nullopt};
  if (says_cancelled(plain.error())) return std::unexpected(std::string(kCoopCancelled));
  // Returned as a value: a caller that sees success may hold an error text, without counts.
  return CoopReply{fmt::format("(erreur : {} : {}{})", model, plain.error(), pull_hint(model, plain.error())),
                   std::nullopt, std::nullopt};
}

std::string coop_reaction_prompt(std::string_view task, const std::vector<CoopContribution>& drafts,
                                 std::string_view own_agent) {
  std::string out = fmt::format("TÂCHE :\n{}\n\nPROPOSITIONS DES AUTRES MODÈLES :\n", task);
  for (const auto& d : drafts) {
    // Compares agents, not models: another agent running the same model still has its draft shown.
    if (d.agent != own_agent) out += fmt::format("— {} : {}\n", d.agent, d.text);
  }
  out += "\nRéagis : ce qui manque, les erreurs, ta meilleure amélioration.";
  return out;
}

std::string coop_final_prompt(std::string_view task, const std::vector<CoopContribution>& drafts,
                              const std::vector<CoopContribution>& critiques) {
  std::string out = fmt::format("TÂCHE :\n{}\n\n", task);
  for (std::size_t i = 0; i < drafts.size(); ++i) {
    out += fmt::format("PROPOSITION {} ({}) :\n{}\n\n", i + 1, drafts[i].agent, drafts[i].text);
  }
  if (!critiques.empty()) {
    out += "CONCERTATION (remarques des modèles entre eux) :\n";
    for (const auto& c : critiques) out += fmt::format("— {} : {}\n", c.agent, c.text);
    out += "\n";
  }
  out += "Produis maintenant la meilleure réponse finale, en intégrant propositions et concertation.";
  return out;
}

}  // namespace corvane
