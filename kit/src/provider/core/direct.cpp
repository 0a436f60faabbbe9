/*
 * Runs contributions that need no screen: a question to a local Ollama model, a seeded repair
 * generation, or a single run of an official client. On the Ollama path, submission does the whole
 * generation and parks the answer with its nonce in an OllamaDirectPending; collection then hands
 * it over once, to the same nonce. The official path builds a prompt, opens a runner, runs it and
 * collects under one fresh nonce. Failures keep their text, and two classifiers read that text and
 * the cancel marker to tell a cancellation or a timeout from a plain failure.
 */
#include "provider/core/direct.hpp"

#include "official_cli/oneshot/oneshot.hpp"
#include "ollama/operations.hpp"
#include "platform/text.hpp"
#include "provider/core/prompt.hpp"

namespace corvane {
namespace {

constexpr std::uint16_t kRepairTemperature = 200;

bool contains(std::string_view text, std::string_view needle) {
  return text.find(needle) != std::string_view::npos;
}

ProviderCollection counted_collection(const OllamaGeneration& g) {
  ProviderCollection c;
  c.prompt_tokens = g.prompt_eval_count;
  c.output_tokens = g.eval_count;
  c.token_note = "compteurs fournis par Ollama";
  c.token_source = TokenSource::OllamaCounters;
  c.text = text_trim_ws(g.response);
  return c;
}

ProviderCollection estimated_collection(const std::string& response) {
  ProviderCollection c;
  // Counts the response as received, before trimming, so surrounding blanks weigh in: 18
  // characters give 4. The separate estimated_tokens field keeps this guess apart from real
  // counters.
  c.estimated_tokens = text_char_count(response) / 4;
  c.token_note = "estimation historique caractères/4";
  c.token_source = TokenSource::CharsOverFour;
  c.text = text_trim_ws(response);
  return c;
}

}  // namespace

OllamaDirectPending ollama_direct_pending(const OllamaDirectProvider& provider) {
  return OllamaDirectPending{ollama_endpoint(provider.model), std::nullopt, std::nullopt};
}

CliResult<ProviderReadiness> provider_ollama_direct_preflight(const OllamaDirectProvider& provider,
                                                              bool build) {
  if (build) {
    // A build request gets a normal value, not an error, and returns before the server is
    // contacted. The caller has to read write_ready and status to see the refusal.
    return ProviderReadiness{"Ollama direct n'expose que la consultation", true, false,
                             OfficialCliErrorKind::Failed};
  }
  // One lookup of the model covers both conditions, as it needs a server that answers and a model
  // it knows.
  if (auto shown = ollama_show_model(ollama_endpoint(provider.model)); !shown) {
    return std::unexpected(cli_error(shown.error()));
  }
  return ProviderReadiness{"runtime et modèle Ollama prêts", true, false, OfficialCliErrorKind::Ready};
}

CliResult<void> provider_ollama_direct_submit(const OllamaDirectProvider& provider,
                                              OllamaDirectPending& pending,
                                              const ProviderRequest& request) {
  (void)provider;
  if (auto valid = validate_run_nonce(request.run_nonce); !valid) return valid;
  if (request.build) return std::unexpected(cli_error("construction Ollama directe non supportée"));
  // Emptying the slot before generating means that a failed generation leaves nothing to collect,
  // rather than the answer of an earlier run. The two refusals above return before this point and
  // leave the slot as it was.
  pending.answer.reset();
  pending.run_nonce.reset();
  const auto refused = [&](const std::string& text) {
    // The Ollama calls fail with bare text, so the kind is derived here from that text and the
    // marker.
    return std::unexpected(cli_error(text, provider_error_kind_from_text(text, request.cancel_marker)));
  };
  ProviderCollection collection;
  // The bounded form passes the timeout and marker into the generation and does not retry. The
  // other form passes neither, and a failure of the counted call leads to a second, plain request;
  // if that fails too, its error is the one reported.
  if (request.bounded) {
    auto g = ollama_generate_counted_bounded(pending.endpoint, request.prompt, request.system,
                                             request.timeout, request.cancel_marker);
    if (!g) return refused(g.error());
    collection = counted_collection(*g);
  } else if (auto g = ollama_generate_counted(pending.endpoint, request.prompt, request.system)) {
    collection = counted_collection(*g);
  } else {
    // A server that does not count still answers the plain form.
    auto plain = ollama_generate(pending.endpoint, request.prompt, request.system);
    if (!plain) return refused(plain.error());
    collection = estimated_collection(*plain);
  }
  // Answer and nonce are stored together once the generation has succeeded, so a filled slot has
  // an owner.
  pending.answer = std::move(collection);
  pending.run_nonce = request.run_nonce;
  return {};
}

CliResult<ProviderCollection> provider_ollama_direct_collect(OllamaDirectPending& pending,
                                                             const ProviderCollectRequest& request) {
  if (auto valid = validate_run_nonce(request.run_nonce); !valid) return std::unexpected(valid.error());
  if (!pending.answer) return std::unexpected(cli_error("aucune réponse Ollama à collecter"));
  // A wrong nonce leaves the slot untouched, so the rightful one can still collect afterwards. An
  // empty optional also compares unequal to a string.
  if (pending.run_nonce != request.run_nonce) {
    return std::unexpected(cli_error("réponse Ollama liée à un autre run_nonce"));
  }
  // Moves the answer out before clearing the slot, which makes the collection single-use: a second
  // call with the same nonce finds no answer.
  ProviderCollection answer = std::move(*pending.answer);
  pending.answer.reset();
  pending.run_nonce.reset();
  return answer;
}

CliResult<ProviderCollection> provider_ollama_direct_contribute(
    std::string_view model, std::string_view prompt, std::string_view system,
    std::string_view run_nonce, std::chrono::nanoseconds limit,
    const std::optional<std::filesystem::path>& cancel_marker, bool bounded) {
  const OllamaDirectProvider provider{std::string(model)};
  OllamaDirectPending pending = ollama_direct_pending(provider);
  ProviderRequest request{limit,        std::string(prompt), std::string(system), std::string(run_nonce),
                          cancel_marker, false,              bounded};
  if (auto submitted = provider_ollama_direct_submit(provider, pending, request); !submitted) {
    return std::unexpected(submitted.error());
  }
  // The generation has already finished by now, so the direct collection reads just the nonce from
  // this request; the durations have no effect on it.
  ProviderCollectRequest collect{limit, std::chrono::nanoseconds(0), std::chrono::nanoseconds(0),
                                 std::string(run_nonce), cancel_marker, true};
  return provider_ollama_direct_collect(pending, collect);
}

std::pair<std::uint32_t, std::uint16_t> provider_deterministic_settings(std::string_view key) {
  constexpr std::string_view kRepair = "-repair-";
  // The first marker in the key counts. For "a-repair-1-repair-5" the rest is "1-repair-5", whose
  // "-" is no digit, so the result is the base seed with the repair temperature.
  const auto at = key.find(kRepair);
  if (at == std::string_view::npos) return {kDeterministicBaseSeed, 0};
  std::string_view rest = key.substr(at + kRepair.size());
  if (rest.starts_with('+')) rest.remove_prefix(1);
  std::uint64_t n = 0;
  bool ok = !rest.empty();
  for (char c : rest) {
    // Testing n before the next digit keeps the 64-bit product from overflowing, however long the
    // key: "99999999999" stops at its eleventh digit. Leading zeros are harmless, so "00000000008"
    // still reads as 8.
    if (c < '0' || c > '9' || n > UINT32_MAX) {
      ok = false;
      break;
    }
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (ok && n <= UINT32_MAX && n >= 1 && n <= 8) {
    return {kDeterministicBaseSeed + static_cast<std::uint32_t>(n), kRepairTemperature};
  }
  // A malformed or out-of-range number is not an error: "-repair-9" falls back to seed 1701 but
  // keeps temperature 200.
  return {kDeterministicBaseSeed, kRepairTemperature};
}

Result<DeterministicAnswer> provider_ollama_repair(std::string_view model, std::string_view prompt,
                                                   std::string_view system, std::string_view key,
                                                   std::chrono::nanoseconds limit,
                                                   const std::optional<std::filesystem::path>& cancel_marker) {
  const auto [seed, temperature] = provider_deterministic_settings(key);
  auto g = ollama_generate_deterministic(ollama_endpoint(model), prompt, system, seed, temperature,
                                         std::nullopt, limit, cancel_marker);
  if (!g) return std::unexpected("Ollama déterministe : " + g.error());
  // Saturates like contribution_tokens_from_counts: UINT64_MAX and 1 give UINT64_MAX, not 0.
  const std::uint64_t tokens = g->prompt_eval_count > UINT64_MAX - g->eval_count
                                   ? UINT64_MAX
                                   : g->prompt_eval_count + g->eval_count;
  return DeterministicAnswer{text_trim_ws(g->response), tokens};
}

std::expected<std::string, ContributionFailure> provider_official_cli_contribute(
    std::string_view agent, const std::filesystem::path& project_dir, std::string_view team,
    std::string_view task, bool artifact, std::chrono::nanoseconds limit,
    const std::optional<std::filesystem::path>& cancel_marker, const WorkAssignment& assignment) {
  // The same nonce goes into the prompt, the run and the collection, which ties the three steps
  // together.
  const std::string nonce = provider_make_run_nonce();
  std::string prompt = build_team_contribution_prompt(team, task, artifact, nonce, std::nullopt, assignment);
  // An agent without an official client stops here, before any run starts.
  auto runner = official_cli_runner_open(agent, project_dir.string());
  if (!runner) return std::unexpected(contribution_failure(runner.error()));
  OfficialCliPending pending;
  ProviderRequest request{limit, std::move(prompt), "", nonce, cancel_marker, false, true};
  if (auto ran = official_cli_run_once(*runner, pending, request); !ran) {
    return std::unexpected(contribution_failure(ran.error()));
  }
  ProviderCollectRequest collect{limit, std::chrono::milliseconds(1), std::chrono::milliseconds(1), nonce,
                                 cancel_marker, true};
  auto collected = official_cli_collect(pending, collect);
  if (!collected) return std::unexpected(contribution_failure(collected.error()));
  return std::move(collected->text);
}

OfficialCliErrorKind provider_error_kind_from_text(std::string_view text,
                                                   const std::optional<std::filesystem::path>& cancel_marker) {
  // The marker outranks the text: even a message about a "délai" becomes Cancelled while the
  // marker is there.
  if (ollama_cancel_requested(cancel_marker)) return OfficialCliErrorKind::Cancelled;
  if (contains(text, "annul")) return OfficialCliErrorKind::Cancelled;
  // Matches the accented word as written. ascii_lower leaves "É" alone, so "DÉLAI dépassé" would
  // not match even if lowered; it ends as Failed.
  if (contains(text, "délai") || contains(text, "timeout-")) return OfficialCliErrorKind::TimedOut;
  if (contains(ascii_lower(text), "timed out")) return OfficialCliErrorKind::TimedOut;
  return OfficialCliErrorKind::Failed;
}

AgentRunState classify_contribution_failure(const OfficialCliError& error,
                                            const std::optional<std::filesystem::path>& cancel_marker) {
  // A kind that is already precise wins over the marker, so a TimedOut error stays Timeout even if
  // a cancellation was requested. The other kinds, Busy or UsageLimit for instance, go on to the
  // marker and the message.
  if (error.kind == OfficialCliErrorKind::TimedOut) return AgentRunState::Timeout;
  if (error.kind == OfficialCliErrorKind::Cancelled) return AgentRunState::Cancelled;
  if (ollama_cancel_requested(cancel_marker)) return AgentRunState::Cancelled;
  if (contains(error.message, "annul")) return AgentRunState::Cancelled;
  if (contains(error.message, "délai")) return AgentRunState::Timeout;
  if (contains(ascii_lower(error.message), "timed out")) return AgentRunState::Timeout;
  return AgentRunState::Failed;
}

}  // namespace corvane
