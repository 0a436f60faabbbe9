#include "official_cli/core/interpret.hpp"

#include <array>
#include <vector>

#include <fmt/format.h>

#include "control/credentials.hpp"
#include "platform/json.hpp"
#include "platform/text.hpp"

namespace corvane {
namespace {

constexpr std::array<std::string_view, 9> kAuthPhrases = {
    "not logged in",   "not authenticated", "authentication required",
    "authentication failed", "please log in", "please login",
    "please sign in",  "invalid api key",   "missing api key",
};

bool is_ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// A negative code is shown as its 32-bit pattern, as for an exception code.
std::string exit_status_text(std::int32_t code) {
  if (code < 0) return fmt::format("exit code: 0x{:x}", static_cast<std::uint32_t>(code));
  return fmt::format("exit code: {}", code);
}

std::string remove_nul(std::string text) {
  std::erase(text, '\0');
  return text;
}

Result<std::optional<std::string>> optional_text(const Json& object, std::string_view key) {
  const Json* value = json_find(object, key);
  if (!value || value->is_null()) return std::optional<std::string>();
  if (!value->is_string()) return std::unexpected(std::string("champ grok invalide"));
  return std::optional<std::string>(value->get<std::string>());
}

CliResult<std::string> grok_answer(std::string_view raw_stdout) {
  auto read = grok_result_read(raw_stdout);
  if (!read) return std::unexpected(cli_error("grok : sortie JSON CLI vide ou invalide"));
  const GrokResult& r = *read;
  if (r.type && *r.type == "error") return std::unexpected(cli_error("grok : erreur CLI declaree"));
  if (!r.stop_reason) {
    return std::unexpected(cli_error("grok : fin de consultation non attestee"));
  }
  const std::string& stop = *r.stop_reason;
  if (stop == "end_turn") {
    if (r.text) return *r.text;
    return std::unexpected(cli_error("grok : texte de consultation absent"));
  }
  if (stop == "refusal" || stop == "content_filter") {
    return std::unexpected(cli_error("grok : consultation refusee"));
  }
  if (stop == "cancelled") {
    return std::unexpected(cli_error("grok : consultation annulee", OfficialCliErrorKind::Cancelled));
  }
  if (stop == "tool_use" || stop == "max_tokens" || stop == "max_turn_requests") {
    return std::unexpected(cli_error("grok : consultation incomplete"));
  }
  return std::unexpected(cli_error("grok : fin de consultation non attestee"));
}

}  // namespace

Result<GrokResult> grok_result_read(std::string_view bytes) {
  // White space around the object is allowed; the strict parser refuses
  // anything else after it and any repeated key.
  std::size_t begin = 0, end = bytes.size();
  while (begin < end && is_ascii_space(bytes[begin])) ++begin;
  while (end > begin && is_ascii_space(bytes[end - 1])) --end;
  if (begin == end) return std::unexpected(std::string("sortie grok vide"));
  auto parsed = json_parse_strict(bytes.substr(begin, end - begin));
  if (!parsed) return std::unexpected(parsed.error());
  if (!parsed->is_object()) return std::unexpected(std::string("sortie grok hors objet"));
  GrokResult out;
  auto text = optional_text(*parsed, "text");
  auto stop = optional_text(*parsed, "stopReason");
  auto type = optional_text(*parsed, "type");
  if (!text || !stop || !type) return std::unexpected(std::string("champ grok invalide"));
  out.text = std::move(*text);
  out.stop_reason = std::move(*stop);
  out.type = std::move(*type);
  return out;
}

bool official_cli_auth_failure(std::string_view text) {
  const std::string lower = ascii_lower(text);
  for (auto phrase : kAuthPhrases) {
    if (lower.find(phrase) != std::string::npos) return true;
  }
  return false;
}

std::string official_cli_filter_secret_lines(std::string_view text) {
  const std::string kept = control_answer_without_credentials(text);
  std::string out;
  for (std::size_t start = 0; start <= kept.size();) {
    std::size_t nl = kept.find('\n', start);
    if (nl == std::string::npos) nl = kept.size();
    std::string line = text_trim_ws(std::string_view(kept).substr(start, nl - start));
    start = nl + 1;
    if (line.empty()) continue;
    if (!out.empty()) out += '\n';
    out += line;
  }
  return out;
}

CliResult<std::string> official_cli_interpret_output(std::string_view agent,
                                                     const OfficialCliOutput& output) {
  const std::string out_text = text_utf8_lossy(output.stdout_bytes);
  const std::string err_text = text_utf8_lossy(output.stderr_bytes);
  const std::string combined = out_text + "\n" + err_text;

  if (official_cli_record_quota_pause(agent, combined)) {
    return std::unexpected(cli_error(
        std::string(agent) + " : quota CLI saturé ; relance après refill, sans reset",
        OfficialCliErrorKind::UsageLimit));
  }
  // A successful answer that merely quotes a login phrase is not a login
  // failure: only standard error counts then.
  if (official_cli_auth_failure(output.exit_code != 0 ? combined : err_text)) {
    return std::unexpected(cli_error(std::string(agent) + " : authentification CLI requise",
                                     OfficialCliErrorKind::Authentication));
  }
  if (output.exit_code != 0) {
    return std::unexpected(cli_error(fmt::format("{} : CLI officielle terminée en erreur ({})",
                                                 agent, exit_status_text(output.exit_code))));
  }
  if (output.input_error) {
    return std::unexpected(
        cli_error("écriture du prompt CLI interrompue : " + output.input_error->display()));
  }
  std::string answer;
  if (ascii_lower(agent) == "grok") {
    auto grok = grok_answer(output.stdout_bytes);
    if (!grok) return std::unexpected(grok.error());
    answer = std::move(*grok);
  } else {
    answer = out_text;
  }
  answer = official_cli_filter_secret_lines(remove_nul(std::move(answer)));
  if (answer.empty() || answer.size() > kOfficialCliMaxBytes) {
    return std::unexpected(cli_error("sortie CLI vide après nettoyage ou hors limite"));
  }
  return answer;
}

}  // namespace corvane
