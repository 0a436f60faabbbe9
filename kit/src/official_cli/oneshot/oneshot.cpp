/*
 * Puts one question to an agent's official client and keeps the answer until it is fetched.
 * Opening a runner fixes the target and the folder; official_cli_run_once then checks the request,
 * writes the prompt to a private file, runs the client through WSL or natively and interprets its
 * output. official_cli_collect hands the answer over. The two calls meet in OfficialCliPending,
 * where the run_nonce ties an answer to the request that produced it.
 */
#include "official_cli/oneshot/oneshot.hpp"

#include <unistd.h>

#include <fmt/format.h>

#include "official_cli/core/interpret.hpp"
#include "official_cli/native/native_run.hpp"
#include "official_cli_wsl/wsl_run.hpp"
#include "platform/clock.hpp"
#include "platform/files.hpp"
#include "platform/text.hpp"
#include "platform/wsl.hpp"

namespace corvane {
namespace fs = std::filesystem;

CliResult<OfficialCliRunner> official_cli_runner_open(std::string_view agent, std::string folder) {
  auto target = official_cli_resolve_target(agent);
  if (!target) return std::unexpected(cli_error("CLI officielle introuvable pour " + std::string(agent)));
  // No native program is set, which makes official_cli_run_once go through WSL.
  return OfficialCliRunner{std::move(*target), std::move(folder), std::nullopt};
}

Result<std::vector<std::string>> official_cli_arguments(std::string_view agent,
                                                        const fs::path& prompt_file) {
  std::string path;
  // A path that translates is used in its WSL form; any other is kept, with backslashes turned
  // into slashes.
  if (auto translated = wsl_path_from_windows(prompt_file.string())) {
    path = *translated;
  } else {
    path = prompt_file.string();
    for (auto& c : path) {
      if (c == '\\') c = '/';
    }
    // Emptied so that it falls into the refusal just below.
    if (!text_is_valid_utf8(path)) path.clear();
  }
  // Arguments are passed as C strings, so a NUL would cut the path short. The check applies to
  // each agent, even those whose arguments leave the path out.
  if (path.empty() || path.find('\0') != std::string::npos) {
    return std::unexpected(std::string("fichier de prompt CLI invalide"));
  }
  const std::string name = official_cli_agent_name(agent);
  if (name == "fable") {
    return std::vector<std::string>{"--print", "--permission-mode", "plan", "--tools",
                                    "Read,Grep,Glob", "--no-session-persistence",
                                    "--output-format", "text"};
  }
  if (name == "codex") {
    // The final dash makes codex read its prompt from standard input.
    return std::vector<std::string>{"exec", "--sandbox", "read-only", "--skip-git-repo-check", "-"};
  }
  if (name == "grok") {
    // grok is given the file's path, since the native run sends it no input.
    return std::vector<std::string>{"--permission-mode", "plan", "--deny", "Bash", "--deny", "Edit",
                                    "--deny", "Write", "--no-subagents", "--disable-web-search",
                                    "--output-format", "json", "--prompt-file", path};
  }
  return std::unexpected(std::string("aucune CLI officielle de consultation pour cet agent"));
}

namespace {

// The prompt file: a new file (exclusive, no symlink followed, mode 0600) in
// the private temporary folder, flushed to disk.
CliResult<fs::path> write_prompt_file(std::string_view prompt) {
  auto folder = user_private_temp_dir();
  if (!folder) return std::unexpected(cli_error(folder.error().display()));
  // The timestamp keeps the names of separate runs apart; should two collide, exclusive creation
  // refuses the second.
  const fs::path path = *folder / fmt::format("corvane-cli-{}.txt", unique_timestamp_nanos());
  auto written = write_file_once(path, prompt, 0600);
  if (!written) {
    // An existing file belongs to another run and must stay. After any other failure a partly
    // written prompt may be left, so it is removed.
    if (written.error().kind() != ErrorKind::AlreadyExists) ::unlink(path.c_str());
    return std::unexpected(cli_error(written.error().display()));
  }
  return path;
}

}  // namespace

CliResult<void> official_cli_run_once(const OfficialCliRunner& runner, OfficialCliPending& pending,
                                      const ProviderRequest& request) {
  // Cleared before the first check, so that a refused or failed run leaves no earlier answer to be
  // collected in its place.
  pending.answer.reset();
  pending.run_nonce.reset();
  if (request.build) return std::unexpected(cli_error("construction CLI one-shot interdite"));
  if (request.prompt.size() > kOfficialCliMaxBytes) {
    return std::unexpected(cli_error("prompt CLI hors limite"));
  }
  // The empty nonce needs its own test, because searching for an empty string succeeds in any
  // prompt.
  if (request.run_nonce.empty() || request.prompt.find(request.run_nonce) == std::string::npos) {
    return std::unexpected(cli_error("prompt CLI non lié au run_nonce"));
  }
  auto prompt_file = write_prompt_file(request.prompt);
  if (!prompt_file) return std::unexpected(prompt_file.error());

  const std::string& agent = runner.target.agent;
  // Wrapped in a lambda so that its early returns all pass the unlink below and the prompt file
  // does not stay behind.
  auto result = [&]() -> CliResult<std::string> {
    // Taken after the prompt file is written, so that the time spent on disk does not count
    // against the limit.
    const auto start = std::chrono::steady_clock::now();
    if (auto stop = official_cli_check_deadline(start, request.timeout, request.cancel_marker, agent)) {
      return std::unexpected(*stop);
    }
    auto args = official_cli_arguments(agent, *prompt_file);
    if (!args) return std::unexpected(cli_error(args.error()));
    CliResult<OfficialCliOutput> output;
    if (!runner.native_program) {
      output = official_cli_wsl_run(OfficialCliWslRequest{
          agent, runner.target.command, runner.folder, std::move(*args), request.prompt, start,
          request.timeout, request.cancel_marker});
    } else {
      output = official_cli_run_native(OfficialCliNativeRequest{
          agent, runner.folder, *runner.native_program, std::move(*args), request.prompt, start,
          request.timeout, request.cancel_marker, kOfficialCliMaxBytes});
    }
    if (!output) return std::unexpected(output.error());
    return official_cli_interpret_output(agent, *output);
  }();
  ::unlink(prompt_file->c_str());
  if (!result) return std::unexpected(result.error());

  // Reached only on success: the nonce and the answer are set together, and after a failure both
  // stay empty.
  pending.run_nonce = request.run_nonce;
  ProviderCollection answer;
  answer.token_note = std::string(kOfficialCliTokenNote);
  answer.token_source = TokenSource::NoReliableCounter;
  answer.text = std::move(*result);
  pending.answer = std::move(answer);
  return {};
}

CliResult<ProviderCollection> official_cli_collect(OfficialCliPending& pending,
                                                   const ProviderCollectRequest& request) {
  if (!request.current_only) {
    return std::unexpected(cli_error("collect CLI historique interdit ; current_only requis"));
  }
  // A mismatch returns before the answer is touched, so the rightful caller can still collect it.
  if (!pending.run_nonce || *pending.run_nonce != request.run_nonce) {
    return std::unexpected(cli_error("collect CLI lié à un autre run_nonce"));
  }
  if (!pending.answer) return std::unexpected(cli_error("aucune sortie CLI en attente"));
  // Moving out of an optional does not empty it, hence the reset. The nonce stays, so a second
  // collect is told that no output is waiting, not that the nonce is wrong.
  ProviderCollection answer = std::move(*pending.answer);
  pending.answer.reset();
  return answer;
}

}  // namespace corvane
