#pragma once
// The two-step contract of every provider channel: a submission bound to a
// run nonce, then the collection of that same nonce. Plain records; the
// channels themselves live with their owners.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace corvane {

struct ProviderRequest {
  std::chrono::nanoseconds timeout{0};
  std::string prompt;
  std::string system;  // empty for panes and official clients
  std::string run_nonce;
  std::optional<std::filesystem::path> cancel_marker;
  bool build = false;    // every channel refuses it (consultation only)
  bool bounded = false;  // the generation itself honours timeout and marker
};

struct ProviderCollectRequest {
  std::chrono::nanoseconds deadline{0};
  std::chrono::nanoseconds settle{0};
  std::chrono::nanoseconds poll_interval{0};
  std::string run_nonce;
  std::optional<std::filesystem::path> cancel_marker;
  bool current_only = false;
};

enum class TokenSource : std::uint8_t {
  OllamaCounters = 0,
  CharsOverFour = 1,
  NoReliableCounter = 2,
};

struct ProviderCollection {
  std::optional<std::uint64_t> prompt_tokens;
  std::optional<std::uint64_t> output_tokens;
  std::optional<std::uint64_t> estimated_tokens;
  std::string token_note;
  TokenSource token_source = TokenSource::NoReliableCounter;
  std::string text;
};

}  // namespace corvane
