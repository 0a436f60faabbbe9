/*
 * Turns a page request into a local model construction and one summary record. The reader checks
 * each known key and fills absent optional ones with null, so the command body can call `at` on
 * all seven without testing for presence. The body checks the folder, the targets and the
 * objective in that order, passes a build request to `local_construct_build`, records an
 * observation per outcome and folds the outcomes into the answer. Registration ties the reader to
 * the record's name and the body to the command's name.
 */
#include "local_construct_commands/local_construct_commands.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <array>
#include <filesystem>
#include <limits>

#include "lib/command_registry.hpp"
#include "local_construct/local_construct.hpp"
#include "orchestration/copy_guard.hpp"
#include "platform/clock.hpp"
#include "platform/home.hpp"
#include "platform/record.hpp"
#include "platform/text.hpp"
#include "platform/user_folder.hpp"

namespace corvane {
namespace {
namespace fs = std::filesystem;

constexpr std::string_view kRecord = "LocalConstructUiRequest";
// The order carries meaning: `read_field` picks a type by index and `kRequired` counts from the
// front. A key added or moved here needs both adjusted.
constexpr std::array<std::string_view, 7> kFields = {"projectPath", "relativePath", "objective", "model",
                                                     "gate",        "maxTurns",     "dryRun"};
constexpr std::size_t kRequired = 3;  // the first three
constexpr std::string_view kDefaultModel = "qwen2.5:latest";
constexpr std::string_view kDefaultGate = "cargo test";
constexpr std::string_view kProjectLabel = "local-construct-ui";
constexpr std::size_t kGateOutputChars = 500;

Result<Json> read_field(std::size_t index, const Json& value) {
  // The three readers return different value types; the lambda brings them to one `Result<Json>`
  // and passes their error on unchanged.
  auto lift = [](auto r) -> Result<Json> {
    if (!r) return std::unexpected(std::move(r.error()));
    return Json(std::move(*r));
  };
  if (index < 5) return lift(read_arg_text(value));
  if (index == 5) return lift(read_arg_u32(value));
  return lift(read_arg_bool(value));
}

// The comma-separated targets, trimmed, empty pieces dropped.
std::vector<std::string> split_targets(std::string_view text) {
  std::vector<std::string> out;
  std::size_t from = 0;
  for (;;) {
    const std::size_t comma = text.find(',', from);
    // "a,,b" gives the pieces "a", "" and "b", and the middle one is dropped. With no comma left,
    // `npos` as the length takes the rest of the text.
    const auto piece = text_trim_ws_view(text.substr(from, comma == std::string_view::npos ? comma : comma - from));
    if (!piece.empty()) out.emplace_back(piece);
    // Returning only after the last piece is stored means a text without commas still yields one
    // target, and a blank text yields an empty list.
    if (comma == std::string_view::npos) return out;
    from = comma + 1;
  }
}

// The optional text when present and not blank, else the default.
std::string text_or_default(const Json& value, std::string_view fallback) {
  // Trimming only serves the blank test: a text that passes is returned with its outer spaces.
  if (value.is_string() && !text_trim_ws_view(value.get_ref<const std::string&>()).empty())
    return value.get<std::string>();
  return std::string(fallback);
}

std::uint32_t saturating_add(std::uint32_t a, std::uint32_t b) {
  // The room left is compared before adding, because the unsigned sum would wrap. With a at
  // 4294967290 the room is 5, so adding 10 gives the maximum.
  return b > std::numeric_limits<std::uint32_t>::max() - a ? std::numeric_limits<std::uint32_t>::max() : a + b;
}

// Needs at least one outcome, since it reads `back()`. Turns and bytes are summed and `promoted`
// holds only if it does for each file; the gate, the paths, the language and the token counts come
// from the last outcome.
Json summary(const std::vector<LocalConstructOutcome>& outcomes, const std::string& model) {
  const auto& last = outcomes.back();
  bool promoted = true;
  std::uint32_t turns = 0;
  std::uint64_t bytes = 0;
  std::vector<std::string> paths;
  for (const auto& o : outcomes) {
    promoted = promoted && o.promoted;
    turns = saturating_add(turns, o.turns_used);
    bytes += o.bytes_written;
    paths.push_back(o.relative_path);
  }
  Json out = Json::object();
  out["promoted"] = promoted;
  out["dryRun"] = last.dry_run;
  out["gatePassed"] = last.gate.passed;
  out["turnsUsed"] = turns;
  out["relativePath"] = fmt::format("{}", fmt::join(paths, ","));
  out["finalPath"] = last.final_path.string();
  out["stagedPath"] = last.staged_path.string();
  out["bytesWritten"] = bytes;
  out["language"] = json_optional(last.language);
  out["tokenKind"] = last.token_kind;
  out["measuredPromptTokens"] = json_optional(last.prompt_tokens);
  out["measuredGeneratedTokens"] = json_optional(last.generated_tokens);
  // The cut counts characters, not bytes, so accented gate output is not split inside a letter.
  out["gateOutput"] = truncate_chars(last.gate.output, kGateOutputChars);
  out["model"] = model;
  return out;
}

}  // namespace

Result<Json> read_local_construct_ui_request(const Json& value) {
  auto members = record_members(value, kFields, kRecord, RecordArrayForm::None, 0);
  if (!members) return std::unexpected(std::move(members.error()));
  // A key the page repeated never reaches here: the argument's reader refused it.
  Json out = Json::object();
  for (std::size_t i = 0; i < kFields.size(); ++i) {
    const std::string key(kFields[i]);
    const Json* found = (*members)[i];
    // Null means absent for optional keys only. A null in a required key goes on to `read_field`
    // and is judged there as a value of the wrong or right type.
    if (!found || (i >= kRequired && found->is_null())) {
      if (i < kRequired) return std::unexpected(fmt::format("missing field `{}`", key));
      out[key] = nullptr;
      continue;
    }
    auto field = read_field(i, *found);
    if (!field) return std::unexpected(field.error());
    out[key] = std::move(*field);
  }
  return out;
}

Result<Json> local_construct_run_command(const Json& request) {
  const std::string typed = text_trim_ws(request.at("projectPath").get<std::string>());
  // Tested before the path is resolved, since a relative path such as "." would resolve against
  // the folder of this process.
  if (auto refusal = user_folder_relative_refusal(typed)) return std::unexpected(std::move(*refusal));
  // Resolved once and checked as resolved: the construction writes below
  // this folder even if the typed path (a link) is turned elsewhere while the
  // model answers.
  const auto project = user_project_folder(typed);
  if (!project) return std::unexpected(std::string("chemin de projet introuvable"));
  if (auto own = orch_check_delivery_copy(state_home_dir(), *project); !own) return std::unexpected(own.error());
  const auto targets = split_targets(request.at("relativePath").get<std::string>());
  // Counted after blank pieces are dropped, so " , ," is refused here as having no target.
  if (targets.empty())
    return std::unexpected(std::string("chemin relatif requis (1–3 fichiers, séparés par des virgules)"));
  if (targets.size() > kLocalConstructMaxTargets)
    return std::unexpected(std::string("maximum 3 fichiers par construction locale"));
  const std::string objective = text_trim_ws(request.at("objective").get<std::string>());
  if (objective.empty()) return std::unexpected(std::string("objectif requis"));

  LocalConstructRequest build;
  build.project = *project;
  // Only the first target goes into the request; the full list travels as the second argument of
  // the build.
  build.relative_path = targets.front();
  build.objective = objective;
  build.model = text_or_default(request.at("model"), kDefaultModel);
  build.gates = {text_or_default(request.at("gate"), kDefaultGate)};
  build.allowed_prefixes = {"src/", "tests/", "scripts/"};
  build.gate_time_limit = std::chrono::seconds(180);
  const Json& turns = request.at("maxTurns");
  // Null gives 3 turns, 0 is raised to 1, and a larger number is held at
  // `kLocalConstructMaxTurns`.
  build.max_turns = std::clamp<std::uint32_t>(turns.is_null() ? 3 : turns.get<std::uint32_t>(), 1,
                                              kLocalConstructMaxTurns);
  // An absent `dryRun` arrives as null, which is not a boolean, and so means false.
  build.dry_run = request.at("dryRun").is_boolean() && request.at("dryRun").get<bool>();

  const std::uint64_t start = unix_now_secs();
  auto outcomes = local_construct_build(build, targets);
  // A failed build leaves here, before the ledger loop, so it records no observation.
  if (!outcomes) return std::unexpected(outcomes.error());
  const std::uint64_t end = unix_now_secs();
  const auto home = state_home_dir();
  for (const auto& outcome : *outcomes) {
    // The page gets its result even when the ledger cannot take the line.
    (void)local_construct_record_observation(home, outcome, kProjectLabel, start, end);
  }
  // `summary` reads the last outcome, so an empty list has to stop here.
  if (outcomes->empty()) return std::unexpected(std::string("aucune construction produite"));
  return summary(*outcomes, build.model);
}

void register_local_construct_commands(CommandRegistry& registry) {
  registry.set_record_reader(kRecord, read_local_construct_ui_request);
  registry.set_body("local_construct_run",
                    [](const CommandArgs& args) -> Result<Json> { return local_construct_run_command(args.record("request")); });
}

}  // namespace corvane
