// The rules a target path follows and the way a file is taken out of a
// model's answer.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "local_construct/local_construct.hpp"
#include "platform/text.hpp"

namespace corvane {

// The rules run in order and the first refusal is returned. They look at a trimmed view that is
// not handed back, so the caller still holds the path with its blanks and `./`.
Result<void> local_construct_check_path(std::string_view path, const std::vector<std::string>& allowed_prefixes) {
  std::string_view p = text_trim_ws_view(path);
  while (p.starts_with("./")) p.remove_prefix(2);
  if (p.empty()) return std::unexpected(std::string("chemin cible vide"));
  if (p.front() == '/' || p.front() == '\\') return std::unexpected(std::string("chemin absolu interdit"));
  // Two dots in a row are refused anywhere, so `src/a..b.rs` fails like a real parent step.
  if (p.find("..") != std::string_view::npos) return std::unexpected(std::string("remontée de chemin (`..`) interdite"));
  if (p.find('\0') != std::string_view::npos) return std::unexpected(std::string("chemin invalide"));
  for (const auto& prefix : allowed_prefixes) {
    std::string_view bare = prefix;
    while (bare.ends_with('/')) bare.remove_suffix(1);
    // With the prefix `src/`, the bare form also accepts `src` itself, while `srcx/a.rs` matches
    // neither test.
    if (p == bare || p.starts_with(prefix)) return {};
  }
  return std::unexpected(fmt::format("chemin hors préfixes autorisés ({})", fmt::join(allowed_prefixes, ", ")));
}

std::optional<LocalFencedBlock> local_construct_first_block(std::string_view answer) {
  constexpr std::string_view kFence = "```";
  std::size_t from = 0;
  for (;;) {
    const std::size_t open = answer.find(kFence, from);
    if (open == std::string_view::npos) return std::nullopt;
    const std::size_t info_end = answer.find('\n', open + kFence.size());
    if (info_end == std::string_view::npos) return std::nullopt;
    const std::size_t close = answer.find(kFence, info_end + 1);
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view body = answer.substr(info_end + 1, close - info_end - 1);
    while (body.ends_with('\n')) body.remove_suffix(1);
    if (text_trim_ws_view(body).empty()) {
      // Resuming after the closing fence keeps that fence from being read as the opening of the
      // next block.
      from = close + kFence.size();
      continue;
    }
    LocalFencedBlock block;
    const auto info = text_trim_ws_view(answer.substr(open + kFence.size(), info_end - open - kFence.size()));
    // An opening fence without a tag leaves the language unset rather than empty.
    if (!info.empty()) block.language = std::string(info);
    block.body = std::string(body);
    return block;
  }
}

}  // namespace corvane
