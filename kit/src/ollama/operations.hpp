#pragma once
// What the rest of the program asks of local models: the installed models,
// the model preflight and four forms of non-streamed generation. Every
// failure is one French text.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ollama/exchange.hpp"
#include "platform/error.hpp"
#include "platform/json.hpp"

namespace corvane {

struct OllamaGeneration {
  std::string response;
  std::uint64_t prompt_eval_count = 0;
  std::uint64_t eval_count = 0;
};

struct OllamaModel {
  std::string name;
  std::optional<std::uint64_t> size;
  std::optional<std::string> parameter_size;
};

// GET /api/tags (3 s, 8 s in all). Only the endpoint's host matters.
Result<std::vector<OllamaModel>> ollama_list_models(const OllamaEndpoint& endpoint);
// Not an embedding or reranking model.
bool ollama_usable_chat_models(const OllamaModel& model);
// POST /api/show (8 s, 16 s): Ollama's own "error" text when it refuses.
Result<void> ollama_show_model(const OllamaEndpoint& endpoint);

// POST /api/generate, not streamed (180 s, 360 s).
Result<std::string> ollama_generate(const OllamaEndpoint& endpoint, std::string_view prompt,
                                    std::string_view system);
Result<OllamaGeneration> ollama_generate_counted(const OllamaEndpoint& endpoint,
                                                 std::string_view prompt, std::string_view system);
// The caller's limit L for the direct attempt, 2 × L in all, and a cancel marker.
Result<OllamaGeneration> ollama_generate_counted_bounded(
    const OllamaEndpoint& endpoint, std::string_view prompt, std::string_view system,
    std::chrono::nanoseconds limit, const std::optional<std::filesystem::path>& cancel_marker);
// With options: temperature in thousandths (0 to 2000), seed, optional
// prediction limit.
Result<OllamaGeneration> ollama_generate_deterministic(
    const OllamaEndpoint& endpoint, std::string_view prompt, std::string_view system,
    std::uint32_t seed, std::uint16_t temperature_milli, std::optional<std::uint32_t> num_predict,
    std::chrono::nanoseconds limit, const std::optional<std::filesystem::path>& cancel_marker);

// "0.7" for 700, "2" for 2000, "0.005" for 5.
std::string ollama_temperature_text(std::uint16_t milli);
// The request bodies, compact, keys in order.
std::string ollama_model_body(std::string_view model);
std::string ollama_generation_body(std::string_view model, std::string_view prompt,
                                   std::string_view system);

// Entries of the model list: an object with a text "name" (or, without
// "name", a text "model"); other entries yield nothing.
std::optional<OllamaModel> ollama_model_from_json(const Json& entry);
std::vector<OllamaModel> ollama_models_from_json(const Json& models);

// The readiness of one Operator catalog member backed by a local model. The
// Operator inventory fills the rest of its row.
struct LocalModelReadiness {
  std::string member_id;
  std::string status;  // "ready" or "not_available"
  bool available = false;
};
LocalModelReadiness operator_local_model_probe(std::string_view member_id,
                                               const std::optional<std::string>& model);

}  // namespace corvane
