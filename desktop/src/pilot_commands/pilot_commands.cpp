// The Pilote view's start and history. `pilot_start` checks everything
// before it reserves the pilot record, runs the loop on its blocking-pool
// worker and always clears the record and the stop file afterwards.
#include <array>
#include <exception>
#include <filesystem>
#include <system_error>

#include "pilot_commands/pilot_commands.hpp"
#include "lib/command_args.hpp"
#include "lib/command_registry.hpp"
#include "orchestration/copy_guard.hpp"
#include "orchestration/sessions.hpp"
#include "orchestration/sinks.hpp"
#include "pilot/gate/gate.hpp"
#include "pilot/receipts/receipts.hpp"
#include "pilot/receipts/recorded_run.hpp"
#include "pilot/run/start.hpp"
#include "platform/clock.hpp"
#include "platform/home.hpp"
#include "platform/record.hpp"
#include "platform/text.hpp"
#include "platform/user_folder.hpp"
#include "platform/wsl.hpp"
#include "provider/panes/terminal.hpp"
#include "run_state/pilot_state.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;

// Ties the reader to its registration below and is the struct name that type errors quote.
constexpr std::string_view kRecord = "PilotStartRequest";
// The order is a contract: read_field picks the type by index, and the array form of a request
// fills the fields by position. A field inserted in the middle shifts both.
constexpr std::array<std::string_view, 11> kFields = {
    "agent",         "target",           "project",         "objective",       "allowedPaths", "gateCommands",
    "maxTurns",      "totalTimeoutSecs", "turnTimeoutSecs", "gateTimeoutSecs", "settleSecs"};
constexpr std::size_t kPilotHistoryRows = 12;

// Indexes follow kFields: 0 to 3 are texts, 4 and 5 lists of texts, 6 a 32-bit count, and 7 to 10
// whole seconds in 64 bits.
Result<Json> read_field(std::size_t index, const Json& value) {
  if (index < 4) {
    auto text = read_arg_text(value);
    if (!text) return std::unexpected(text.error());
    return Json(*text);
  }
  if (index < 6) {
    if (!value.is_array()) return std::unexpected(json_type_mismatch(value, "a sequence"));
    // Each item is checked here so that pilot_start_command can later convert the list to strings
    // without a throw. An empty list passes this stage.
    for (const auto& item : value) {
      if (auto text = read_arg_text(item); !text) return std::unexpected(text.error());
    }
    return value;
  }
  if (index == 6) {
    auto turns = read_arg_u32(value);
    if (!turns) return std::unexpected(turns.error());
    return Json(*turns);
  }
  const auto secs = json_u64(value);
  // The integer test refuses a float such as 30.0, whatever json_u64 makes of it.
  if (!secs || !value.is_number_integer()) return std::unexpected(json_type_mismatch(value, "u64"));
  return Json(*secs);
}

// Gives an object with every key of kFields present and typed, whether the request came as an
// object or as an array. Fields are read in kFields order and the first problem wins:
// {"agent":"codex"} fails on `target`, the second field.
Result<Json> read_pilot_start_request(const Json& value) {
  auto members = record_members(value, kFields, kRecord, RecordArrayForm::Exact, 0);
  if (!members) return std::unexpected(std::move(members.error()));
  Json out = Json::object();
  for (std::size_t i = 0; i < kFields.size(); ++i) {
    const auto key = kFields[i];
    const Json* field = (*members)[i];
    // A null pointer means the member is absent. A JSON null is a present member and goes to
    // read_field, which judges it by type.
    if (field == nullptr) return std::unexpected(fmt::format("missing field `{}`", key));
    auto read = read_field(i, *field);
    if (!read) return std::unexpected(read.error());
    out[std::string(key)] = std::move(*read);
  }
  return out;
}

Json outcome_json(const PilotOutcome& outcome) {
  Json j = Json::object();
  j["runId"] = outcome.run_id;
  j["success"] = outcome.success();
  j["reason"] = std::string(outcome.reason.name());
  j["turns"] = outcome.turns;
  j["gateRuns"] = outcome.gate_runs;
  return j;
}

// The record and the stop file of a started run go away whatever ends it.
struct StartedRun {
  std::string run_id;
  fs::path stop_file;
  // Removal uses the error_code form because a destructor must not throw, and a run that was not
  // asked to stop may have no file to remove.
  ~StartedRun() {
    pilot_run_slot_clear(run_id);
    std::error_code ec;
    fs::remove(stop_file, ec);
  }
};

}  // namespace

Result<Json> read_pilot_start_request_for_tests(const Json& value) { return read_pilot_start_request(value); }

// Expects the object built by read_pilot_start_request: the `at` and `get` calls stand outside the
// try block and would throw on a missing or mistyped field. A refusal before the reservation
// returns with no record to clear. A loop that ends without success is still a value, with success
// false and a reason; errors are for runs that could not start or were interrupted by an
// exception.
Result<Json> pilot_start_command(const Json& req) {
  const std::string agent = req.at("agent").get<std::string>();
  const std::string trimmed_agent = text_trim_ws(agent);
  const std::string target = text_trim_ws(req.at("target").get<std::string>());
  // Comes first among the checks, so a bad project is reported before the target session is looked
  // at.
  auto resolved = user_project_folder(req.at("project").get<std::string>());
  if (!resolved) return std::unexpected(resolved.error());
  const fs::path project = std::move(*resolved);
  if (auto own = orch_check_delivery_copy(state_home_dir(), project); !own) return std::unexpected(own.error());
  if (auto session = resolve_project_sessions(trimmed_agent, target, true, project.string(), std::nullopt);
      !session) {
    return std::unexpected(session.error());
  }

  // One id links the stop file, the reserved record, the panel events and the outcome returned to
  // the caller.
  const std::string run_id = pilot_new_run_id();
  auto prepared = state_home_prepared();
  if (!prepared) return std::unexpected(prepared.error());
  const fs::path home = *prepared;
  auto stop_file = pilot_stop_file(home, run_id);
  if (!stop_file) return std::unexpected(stop_file.error());

  // Takes every request field except the target, which goes to the provider terminal below.
  PilotStartSettings settings;
  settings.agent = agent;
  settings.project = project;
  settings.objective = req.at("objective").get<std::string>();
  settings.allowed_paths = req.at("allowedPaths").get<std::vector<std::string>>();
  settings.gate_commands = req.at("gateCommands").get<std::vector<std::string>>();
  settings.max_turns = req.at("maxTurns").get<std::uint32_t>();
  settings.total_timeout_secs = req.at("totalTimeoutSecs").get<std::uint64_t>();
  settings.turn_timeout_secs = req.at("turnTimeoutSecs").get<std::uint64_t>();
  settings.gate_timeout_secs = req.at("gateTimeoutSecs").get<std::uint64_t>();
  settings.settle_secs = req.at("settleSecs").get<std::uint64_t>();
  const PilotRequest request = pilot_build_request(settings, run_id, *stop_file, unix_now_secs());
  if (auto valid = pilot_validate_request(request); !valid) return std::unexpected(valid.error());
  // The loop receives these validated gates, not the raw command strings.
  auto gates = pilot_validate_gates(project, settings.gate_commands);
  if (!gates) return std::unexpected(gates.error());

  const ProviderTerminal terminal = provider_terminal_new(agent, target);
  // Two different failures: an error means the check itself failed, while write_ready false means
  // the check answered and its detail says why the terminal cannot be used.
  auto readiness = provider_terminal_check_ready(terminal, true);
  if (!readiness) return std::unexpected(readiness.error().message);
  if (!readiness->write_ready) {
    return std::unexpected("session " + agent + " non prête pour la construction : " + readiness->detail);
  }
  auto live = provider_terminal_check_alive(terminal);
  if (!live) return std::unexpected(live.error());

  // Decides between concurrent starts. Two callers may both pass the checks above, but while a run
  // is active the later one is refused here with that run's id.
  if (auto reserved = pilot_run_start_guard(PilotRun{run_id, *stop_file, agent, 0}); !reserved) {
    return std::unexpected(reserved.error());
  }
  // Declared right after the reservation and outside the try block, so each exit from here on,
  // including both catch paths, clears the record. Placed earlier, it would also run the cleanup
  // for a refused start.
  StartedRun started{run_id, *stop_file};
  // Exceptions become error results, so the caller has a single failure path.
  try {
    PilotPanelSink sink{.home = home, .run_id = run_id, .project_id = pilot_project_short_name(project), .agent = agent};
    auto recorded = pilot_run_recorded(home, request, *live, *gates, pilot_panel_callback(std::move(sink)));
    return outcome_json(recorded.outcome);
  } catch (const std::exception& e) {
    return std::unexpected(std::string("thread pilote interrompu : ") + e.what());
  } catch (...) {
    return std::unexpected(std::string("thread pilote interrompu : erreur inconnue"));
  }
}

// The page's history row of a receipt.
constexpr RecordField kHistoryRowFields[] = {
    CORVANE_RECORD_FIELDS_CAMEL(PilotReceipt, run_id, agent, project, reason, success, turns, gate_runs, finished_at)};
// Rows carry camel-case keys in the order of the field list, and a test compares the exact text,
// so reordering the fields changes the answer.
constexpr RecordTable<PilotReceipt> kHistoryRow{{.fields = kHistoryRowFields, .name = "PilotReceipt"}};

// Keeps the order pilot_list_receipts gives, and yields an empty array when there are no receipts.
Json pilot_history_json(const fs::path& home) {
  Json out = Json::array();
  for (const auto& r : pilot_list_receipts(home, kPilotHistoryRows)) out.push_back(record_to_json(kHistoryRow, r));
  return out;
}

// The reader is registered under kRecord and turns the raw argument into the checked object that
// pilot_start's body fetches as "request". The state home is looked up at each pilot_history call,
// not at registration.
void register_pilot_commands(CommandRegistry& registry) {
  registry.set_record_reader(kRecord, read_pilot_start_request);
  registry.set_body("pilot_start", [](const CommandArgs& args) { return pilot_start_command(args.record("request")); });
  registry.set_body("pilot_history",
                    [](const CommandArgs&) -> Result<Json> { return pilot_history_json(state_home_dir()); });
}

}  // namespace corvane
