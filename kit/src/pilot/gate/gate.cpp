/*
 * Refuses gate commands by a chain of checks that stops at the first failure, so the order of the
 * checks decides which message the caller gets. The text is trimmed once; delivery commands then
 * leave for their own parser, while the others pass through length, shell syntax, inline code, the
 * text classifier and finally the list of executables. A list of gates is accepted only if each
 * command passes, and is then moved unchanged into the set.
 */
#include "pilot/gate/gate.hpp"

#include <fmt/format.h>

#include "control/control.hpp"
#include "platform/text.hpp"

namespace corvane {
namespace {

constexpr std::string_view kSingleCommand = "le gate doit être une commande unique, sans opérateur shell";

constexpr std::string_view kShellOperators[] = {"&&", "||", ";", "|", "`", "$(", ">", "<"};
constexpr std::string_view kInlineCode[] = {"python -c", "python3 -c", "node -e", "ruby -e"};

// Tested in order on the ASCII-lowered command; a trailing blank is part of
// the prefix, so "make" alone is not a gate while "pytest" alone is.
constexpr std::string_view kAllowedPrefixes[] = {
    "cargo ",  "npm ",   "pnpm ",       "yarn ",          "bun ",       "deno ",   "uv ",
    "tox",     "pytest", "python ",     "python3 ",       "node ",      "go test", "dotnet test",
    "mvn ",    "gradle ", "./gradlew ", "zig build test", "swift test", "phpunit", "composer test",
    "make ",   "cmake ", "ctest",       "git diff",       "git status", "test ",
};

// Expects lowered text, since the prefixes are lower case. A "./" script with "../" in it falls
// through to the prefix list.
bool allowed_executable(std::string_view lowered) {
  // A project script, as long as it does not climb out of the project.
  if (lowered.starts_with("./") && lowered.find("../") == std::string_view::npos) return true;
  for (auto prefix : kAllowedPrefixes) {
    if (lowered.starts_with(prefix)) return true;
  }
  return false;
}

}  // namespace

Result<void> pilot_validate_gate_command(std::string_view command) {
  const std::string t = text_trim_ws(command);
  // The prefix is tested without its trailing blank, so "corvane-deliveryX" gets the parser's
  // refusal rather than the executable one.
  if (t.size() >= 16 && t.starts_with("corvane-delivery")) {
    auto id = delivery_parse_gate_command(t);
    if (!id) return std::unexpected(id.error());
    return {};
  }
  if (t.empty() || t.size() > kGateCommandMaxBytes) {
    return std::unexpected(std::string("commande de gate vide ou trop longue"));
  }
  // The explicit length 3 keeps the NUL in the search set; a plain literal would end before it.
  if (t.find_first_of(std::string_view("\n\r\0", 3)) != std::string::npos) {
    return std::unexpected(std::string(kSingleCommand));
  }
  for (auto op : kShellOperators) {
    if (t.find(op) != std::string::npos) return std::unexpected(std::string(kSingleCommand));
  }
  const std::string lowered = ascii_lower(t);
  for (auto prefix : kInlineCode) {
    if (lowered.starts_with(prefix)) {
      return std::unexpected(std::string("le code inline est interdit dans un gate"));
    }
  }
  // Runs before the executable check, so "./x.sh git push" is refused for its content although its
  // script would be allowed.
  const auto categories = control_classify_text(t);
  if (!categories.empty()) {
    std::string labels;
    for (auto category : categories) {
      if (!labels.empty()) labels += ", ";
      labels += control_category_label(category);
    }
    return std::unexpected(fmt::format("gate refusé par le pare-feu : {}", labels));
  }
  if (!allowed_executable(lowered)) return std::unexpected(std::string("exécutable de gate non autorisé"));
  return {};
}

Result<GateSet> pilot_validate_gates(std::filesystem::path work_dir, std::vector<std::string> commands) {
  if (commands.empty()) return std::unexpected(std::string("aucun gate fourni"));
  for (const auto& command : commands) {
    if (auto ok = pilot_validate_gate_command(command); !ok) return std::unexpected(ok.error());
  }
  return GateSet{std::move(work_dir), std::move(commands)};
}

}  // namespace corvane
