/*
 * Turns the Ollama HTTP calls into typed results: text generation, a model check, the list of
 * installed models and a readiness row. The public generation functions differ in options, limits
 * and strictness, then share one private function that sends the body and reads the fields.
 * Generation and the model check search the answer as text, whereas the model list is parsed as
 * strict JSON. Failures come back as French messages ready to show, except in the readiness probe,
 * which reduces them to a status.
 */
#include "ollama/operations.hpp"

#include <fmt/format.h>

#include "ollama/json_text.hpp"
#include "ollama/request.hpp"
#include "platform/text.hpp"

namespace corvane {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

// Caps how much of an unreadable answer is quoted in an error, counted in characters so that an
// accented letter is not cut.
constexpr std::size_t kShownChars = 160;
constexpr nanoseconds kGenerateLimit = seconds(180);
constexpr nanoseconds kGenerateTotal = seconds(360);

// Saturates at the largest duration, because doubling beyond it would overflow a signed count,
// which is undefined behaviour.
nanoseconds twice(nanoseconds limit) {
  if (limit > nanoseconds::max() / 2) return nanoseconds::max();
  return limit * 2;
}

// Selects the wording used when the answer has no readable text and, for Plain, drops the need for
// token counters.
enum class Form { Plain, Counted, Bounded, Deterministic };

Result<OllamaGeneration> generate(const OllamaEndpoint& endpoint, const std::string& body,
                                  nanoseconds limit, nanoseconds total,
                                  const std::optional<std::filesystem::path>& cancel_marker,
                                  Form form) {
  auto answer = ollama_http_request(endpoint.host, "POST", "/api/generate", body, limit, total,
                                    cancel_marker);
  if (!answer) return std::unexpected(answer.error().display());
  // An answer holding only an "error" text has no "response" key, so it ends in the unreadable
  // case below. Plain and Counted then show its beginning, while the other two forms give a fixed
  // message.
  auto response = ollama_json_string_field(*answer, "response");
  if (!response) {
    switch (form) {
      case Form::Plain:
      case Form::Counted:
        return std::unexpected(
            fmt::format("réponse illisible: {}", ollama_first_chars(*answer, kShownChars)));
      case Form::Bounded: return std::unexpected(std::string("réponse Ollama illisible"));
      case Form::Deterministic:
        return std::unexpected(std::string("réponse Ollama déterministe illisible"));
    }
  }
  OllamaGeneration out;
  out.response = std::move(*response);
  // Plain leaves before the counters are read, so an answer without them is still accepted.
  if (form == Form::Plain) return out;
  // For the other forms a missing counter fails the whole call, even though the text was read. A
  // negative, quoted or overflowing counter is reported as absent too.
  auto prompt_count = ollama_json_number_field(*answer, "prompt_eval_count");
  if (!prompt_count) return std::unexpected(std::string("compteur Ollama absent : prompt_eval_count"));
  auto eval_count = ollama_json_number_field(*answer, "eval_count");
  if (!eval_count) return std::unexpected(std::string("compteur Ollama absent : eval_count"));
  out.prompt_eval_count = *prompt_count;
  out.eval_count = *eval_count;
  return out;
}

}  // namespace

std::string ollama_temperature_text(std::uint16_t milli) {
  // Whole values end here: 1000 gives "1". What remains has a nonzero fraction, so the loop that
  // strips zeros below cannot empty the string.
  if (milli % 1000 == 0) return std::to_string(milli / 1000);
  // Padding to three digits keeps the leading zeros: 5 becomes "005" and gives 0.005, while 700
  // becomes "700" and gives 0.7. Integer arithmetic keeps rounding noise out of the request.
  std::string fraction = fmt::format("{:03}", milli % 1000);
  while (fraction.back() == '0') fraction.pop_back();
  return fmt::format("{}.{}", milli / 1000, fraction);
}

std::string ollama_model_body(std::string_view model) {
  return fmt::format("{{\"model\":{}}}", ollama_json_quote(model));
}

// The body has to end with the single brace that closes the object, because
// ollama_generate_deterministic removes that last character to append its options. With stream set
// to false, the server sends one JSON object instead of a series of fragments.
std::string ollama_generation_body(std::string_view model, std::string_view prompt,
                                   std::string_view system) {
  return fmt::format("{{\"model\":{},\"prompt\":{},\"system\":{},\"stream\":false}}",
                     ollama_json_quote(model), ollama_json_quote(prompt), ollama_json_quote(system));
}

// Returns the text alone, under the fixed limits and with no cancel marker.
Result<std::string> ollama_generate(const OllamaEndpoint& endpoint, std::string_view prompt,
                                    std::string_view system) {
  auto g = generate(endpoint, ollama_generation_body(endpoint.model, prompt, system), kGenerateLimit,
                    kGenerateTotal, std::nullopt, Form::Plain);
  if (!g) return std::unexpected(g.error());
  return std::move(g->response);
}

// Runs under the same limits as ollama_generate, but fails when either token counter is missing.
Result<OllamaGeneration> ollama_generate_counted(const OllamaEndpoint& endpoint,
                                                 std::string_view prompt, std::string_view system) {
  return generate(endpoint, ollama_generation_body(endpoint.model, prompt, system), kGenerateLimit,
                  kGenerateTotal, std::nullopt, Form::Counted);
}

// The caller sets the limit and the overall budget follows as its double: 60 s allows 120 s in
// total.
Result<OllamaGeneration> ollama_generate_counted_bounded(
    const OllamaEndpoint& endpoint, std::string_view prompt, std::string_view system,
    nanoseconds limit, const std::optional<std::filesystem::path>& cancel_marker) {
  return generate(endpoint, ollama_generation_body(endpoint.model, prompt, system), limit,
                  twice(limit), cancel_marker, Form::Bounded);
}

Result<OllamaGeneration> ollama_generate_deterministic(
    const OllamaEndpoint& endpoint, std::string_view prompt, std::string_view system,
    std::uint32_t seed, std::uint16_t temperature_milli, std::optional<std::uint32_t> num_predict,
    nanoseconds limit, const std::optional<std::filesystem::path>& cancel_marker) {
  // The temperature comes in thousandths, so 2000 means 2.0 and is still accepted. The check comes
  // before any request is sent.
  if (temperature_milli > 2000) {
    return std::unexpected(std::string("température Ollama expérimentale hors bornes"));
  }
  std::string body = ollama_generation_body(endpoint.model, prompt, system);
  body.pop_back();  // the closing brace: options follow
  body += fmt::format(",\"options\":{{\"temperature\":{},\"seed\":{}",
                      ollama_temperature_text(temperature_milli), seed);
  // Without a value the key is left out altogether, which leaves the output length to the server.
  if (num_predict) body += fmt::format(",\"num_predict\":{}", *num_predict);
  // This text does not go through fmt, so both braces are real: one closes the options, the other
  // the body. With temperature 700, seed 42 and 64 tokens the body ends in
  // "options":{"temperature":0.7,"seed":42,"num_predict":64}}.
  body += "}}";
  return generate(endpoint, body, limit, twice(limit), cancel_marker, Form::Deterministic);
}

Result<void> ollama_show_model(const OllamaEndpoint& endpoint) {
  auto answer = ollama_http_request(endpoint.host, "POST", "/api/show",
                                    ollama_model_body(endpoint.model), seconds(8), seconds(16),
                                    std::nullopt);
  if (!answer) return std::unexpected(answer.error().display());
  // A refusal can arrive as an ordinary answer, so a successful exchange alone does not show that
  // the model exists. The server's own text becomes the error.
  if (auto error = ollama_json_string_field(*answer, "error")) return std::unexpected(*error);
  if (text_trim_ws(*answer).empty()) {
    return std::unexpected(std::string("réponse Ollama vide pendant le préflight"));
  }
  return {};
}

std::optional<OllamaModel> ollama_model_from_json(const Json& entry) {
  if (!entry.is_object()) return std::nullopt;
  const Json* name = json_find(entry, "name");
  // "model" is tried only when "name" is absent. A "name" that is not a string rejects the entry.
  if (!name) name = json_find(entry, "model");
  if (!name || !name->is_string()) return std::nullopt;
  OllamaModel model;
  model.name = name->get<std::string>();
  // Size and details are optional: without them the model is still returned, with those fields
  // left at their defaults.
  if (const Json* size = json_find(entry, "size")) model.size = json_u64(*size);
  if (const Json* details = json_find(entry, "details")) {
    if (const Json* p = json_find(*details, "parameter_size"); p && p->is_string()) {
      model.parameter_size = p->get<std::string>();
    }
  }
  return model;
}

// Entries without a usable name are skipped and the others keep their order. A value that is not
// an array gives an empty list, so a caller who must tell the two apart checks first, as
// ollama_list_models does.
std::vector<OllamaModel> ollama_models_from_json(const Json& models) {
  std::vector<OllamaModel> out;
  if (!models.is_array()) return out;
  for (const auto& entry : models) {
    if (auto m = ollama_model_from_json(entry)) out.push_back(std::move(*m));
  }
  return out;
}

Result<std::vector<OllamaModel>> ollama_list_models(const OllamaEndpoint& endpoint) {
  // The 3 s and 8 s are repeated as text in the messages below, so they have to be changed
  // together.
  auto answer = ollama_http_request(endpoint.host, "GET", "/api/tags", "", seconds(3), seconds(8),
                                    std::nullopt);
  if (!answer) {
    const OllamaError& e = answer.error();
    // Has to come before the general time-out case, which would otherwise also catch this one and
    // blame Ollama instead of WSL.
    if (e.kind == ErrorKind::TimedOut && e.unresponsive && e.unresponsive->who == UnresponsivePeer::Wsl) {
      return std::unexpected(fmt::format(
          "WSL ne répond pas : Ollama n'a pas répondu sur {} sous Windows et le repli par WSL n'a "
          "pas abouti en 8 s au total ; ouvre la distribution WSL une fois (`wsl`) ou lance Ollama "
          "sous Windows (`ollama serve`), puis réessaie",
          endpoint.host));
    }
    if (e.kind == ErrorKind::TimedOut) {
      return std::unexpected(fmt::format(
          "Ollama ne répond pas sur {} (pas de réponse en 3 s) ; vérifie qu'Ollama tourne (`ollama "
          "serve`) et n'est pas bloqué, puis réessaie",
          endpoint.host));
    }
    return std::unexpected(fmt::format(
        "Ollama injoignable sur {} ({}) ; lance Ollama (`ollama serve`) puis réessaie", endpoint.host,
        e.display()));
  }
  auto value = json_parse_strict(text_trim_ws(*answer));
  if (!value) {
    return std::unexpected(fmt::format("réponse Ollama /api/tags illisible : {}",
                                       ollama_first_chars(*answer, kShownChars)));
  }
  // Looked at before the list, so that the server's reason is shown rather than a complaint about
  // missing models.
  if (const Json* error = json_find(*value, "error"); error && error->is_string()) {
    return std::unexpected(fmt::format("Ollama /api/tags a refusé : {}", error->get<std::string>()));
  }
  // An empty array is a success: the server answers but has no model installed.
  if (const Json* models = json_find(*value, "models"); models && models->is_array()) {
    return ollama_models_from_json(*models);
  }
  return std::unexpected(std::string("réponse Ollama /api/tags sans liste de modèles"));
}

// Filters by name alone. "embed" and "rerank" exclude a model wherever they occur, even before a
// slash, while the prefixes count only at the start of the last path segment. "team/BGE-M3" is
// lowered, cut to "bge-m3" and refused.
bool ollama_usable_chat_models(const OllamaModel& model) {
  const std::string name = ascii_lower(model.name);
  if (name.find("embed") != std::string::npos || name.find("rerank") != std::string::npos) return false;
  const auto slash = name.rfind('/');
  const std::string_view base =
      slash == std::string::npos ? std::string_view(name) : std::string_view(name).substr(slash + 1);
  for (std::string_view prefix : {"bge-", "all-minilm", "paraphrase-multilingual"}) {
    if (base.starts_with(prefix)) return false;
  }
  return true;
}

LocalModelReadiness operator_local_model_probe(std::string_view member_id,
                                               const std::optional<std::string>& model) {
  // Starts from the negative answer, so a missing model returns at once without any request.
  LocalModelReadiness row{std::string(member_id), "not_available", false};
  if (!model) return row;
  // Each failure, from an unreachable server to an unknown model, gives the same status and its
  // message is dropped. The endpoint is looked up on each call, so a changed OLLAMA_HOST takes
  // effect at the next probe.
  if (ollama_show_model(ollama_endpoint(*model))) {
    row.status = "ready";
    row.available = true;
  }
  return row;
}

}  // namespace corvane
