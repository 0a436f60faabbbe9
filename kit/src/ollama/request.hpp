#pragma once
// The entry point of every Ollama request: the direct exchange first, then,
// for the default address only, a second attempt through curl inside the
// distribution with what is left of the total budget.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ollama/exchange.hpp"

namespace corvane {

// `limit` bounds the direct attempt, `total` both attempts together.
OllamaResult<std::string> ollama_http_request(
    std::string_view host, std::string_view method, std::string_view path,
    std::string_view body, std::chrono::nanoseconds limit, std::chrono::nanoseconds total,
    const std::optional<std::filesystem::path>& cancel_marker);

// The second attempt alone: curl run under the budget, supervised every
// 40 ms, killed at the budget or on the cancel marker.
OllamaResult<std::string> ollama_wsl_exchange(
    std::string_view host, std::string_view method, std::string_view path,
    std::string_view body, std::chrono::nanoseconds budget,
    const std::optional<std::filesystem::path>& cancel_marker);

// The default address with OLLAMA_HOST unset, and a direct outcome that
// failed (not cancelled), came back empty or holds an "error" value.
bool ollama_wants_second_attempt(std::string_view host, const OllamaResult<std::string>& direct);

// The outcome of both attempts: the second one's success, its time-out or
// cancellation; a direct time-out over another refusal; else both refused.
OllamaResult<std::string> ollama_merge_attempts(const OllamaResult<std::string>& direct,
                                                const OllamaResult<std::string>& second);

// The curl arguments after the program name, in order.
std::vector<std::string> ollama_curl_arguments(std::string_view host, std::string_view method,
                                               std::string_view path,
                                               std::chrono::nanoseconds budget);

}  // namespace corvane
